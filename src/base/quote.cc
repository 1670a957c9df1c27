// %q quoting: texts in messages stay on one line and show exactly which bytes they hold.
#include "base/quote.h"

#include "base/utf8.h"

namespace qs {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, most significant first and zero-padded; 0x85 with 4 gives
// "0085".
void append_hex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

void append_byte_escape(std::string& out, unsigned char b) {
  out.append("\\x");
  append_hex(out, b, 2);
}

// Appends the escape for an ASCII character, or returns false when it needs none.
bool append_ascii_escape(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return true;
    case '\\':
      out.append("\\\\");
      return true;
    case '\a':
      out.append("\\a");
      return true;
    case '\b':
      out.append("\\b");
      return true;
    case '\f':
      out.append("\\f");
      return true;
    case '\n':
      out.append("\\n");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    case '\v':
      out.append("\\v");
      return true;
    default:
      break;
  }
  const auto b = static_cast<unsigned char>(c);
  // Other C0 controls and DEL become \x escapes; 0x1B becomes \x1b.
  if (b < 0x20 || b == 0x7F) {
    append_byte_escape(out, b);
    return true;
  }
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = decode_utf8(text, i);
    // A byte that does not start valid UTF-8 is shown as \xNN, so the exact bytes stay visible.
    if (r.rune == kInvalidRune) {
      append_byte_escape(out, static_cast<unsigned char>(text[i]));
    } else if (r.rune < 0x80) {
      if (!append_ascii_escape(out, text[i])) out.push_back(text[i]);
    } else if (r.rune <= 0x9F) {
      out.append("\\u");
      append_hex(out, r.rune, 4);
    } else {
      // Other characters are copied as their original UTF-8 bytes.
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace qs
