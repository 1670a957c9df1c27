// Secure random values from OpenSSL's generator, which is seeded from the kernel.
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace qs {

// Fills a zeroed string in place. On a failed call only the first queued OpenSSL error goes into
// the message, and the bytes already drawn are dropped. With n of zero, RAND_bytes is never called
// and the result is the empty string.
Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // RAND_bytes takes an int length.
  for (size_t done = 0; done < n;) {
    // Lengths above INT_MAX are drawn in pieces: n = 2^31 + 5 takes INT_MAX bytes, then 6.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(p + done, chunk) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return fail(std::string("reading secure random bytes: ") + reason);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::string> random_hex(size_t n) {
  return hex_encode(TRY(random_bytes(n)));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high nibble first: 0x3c gives "3c".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace qs
