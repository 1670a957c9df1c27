// OpenSSL's error queue and memory BIOs.
#include "keys/ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace qs::keys {

std::string ssl_reason(std::string_view fallback) {
  // OpenSSL's key decoders add a bare "unsupported" on top of the reason that explains it.
  unsigned long code = 0;
  // Drains the whole queue: the first entry is kept, but a key-decoder entry gives way to a later
  // entry from another library.
  while (const unsigned long next = ERR_get_error()) {
    if (code == 0 ||
        (ERR_GET_LIB(code) == ERR_LIB_OSSL_DECODER && ERR_GET_LIB(next) != ERR_LIB_OSSL_DECODER)) {
      code = next;
    }
  }
  if (code == 0) return std::string(fallback);
  // Some codes have no registered reason text; those fall back to the full formatted error string.
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error ssl_error(std::string_view context, ErrorKind kind) {
  std::string message(context);
  message.append(": ").append(ssl_reason());
  return Error(std::move(message), kind);
}

Result<BioPtr> memory_reader(std::string_view text) {
  // BIO_new_mem_buf takes an int length, so a longer text would be cut by the cast.
  if (text.size() > INT_MAX)
    return fail("text too large for a memory buffer", ErrorKind::too_large);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(ssl_error("making a memory buffer"));
  return bio;
}

std::string memory_contents(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool at_end_of_pem() {
  const unsigned long code = ERR_peek_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

Result<bool> has_private_key_block(std::string_view pem, std::string_view context) {
  BioPtr bio = TRY(memory_reader(pem));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Fails both at the clean end of input and on a damaged block; the check after the loop tells
    // these apart.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const bool is_key = std::string_view(name).ends_with("PRIVATE KEY");
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Decoded block bytes may be key material, so they are wiped before release.
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    if (is_key) return true;
  }
  if (!at_end_of_pem()) return fail(ssl_error(context, ErrorKind::invalid));
  // Clears the expected no-start-line error so a later ssl_reason does not report it.
  ERR_clear_error();
  return false;
}

}  // namespace qs::keys
