// Secure random values from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qs {

// `n` random bytes.
Result<std::string> random_bytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> random_hex(size_t n);
// Lower-case hexadecimal of arbitrary bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace qs
