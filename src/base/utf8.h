// UTF-8 decoding with one rule for bad input everywhere: a byte that does not start a valid,
// shortest-form sequence of a scalar value counts as one invalid character on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace qs {

struct DecodedRune {
  char32_t rune;  // kInvalidRune when the byte at the position is not valid UTF-8
  size_t size;    // bytes consumed, at least 1
};

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the character that begins at `s[pos]`; `pos` must be below s.size().
constexpr DecodedRune decode_utf8(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(pos + 1)) return {kInvalidRune, 1};
    return {((b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 would be overlong below A0; ED would be a surrogate from A0 on.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(pos + 1, lo, hi) || !cont(pos + 2)) return {kInvalidRune, 1};
    return {((b0 & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90 on.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(pos + 1, lo, hi) || !cont(pos + 2) || !cont(pos + 3)) return {kInvalidRune, 1};
    return {((b0 & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) | ((byte(pos + 2) & 0x3F) << 6) |
                (byte(pos + 3) & 0x3F),
            4};
  }
  return {kInvalidRune, 1};
}

// Unicode's White_Space property, so that a text made of no-break spaces counts as blank too.
constexpr bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// `s` without Unicode white space at either end; bytes that are not UTF-8 are never trimmed.
constexpr std::string_view trim_space(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_utf8(s, i);
    if (r.rune == kInvalidRune || !is_unicode_space(r.rune)) {
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

}  // namespace qs
