// The JSON encoder. Its layout and escaping follow one fixed pattern so that every file, API
// answer, webhook body and event line the program writes reads the same byte for byte.
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace qs {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned code) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Characters of U+0080 and above: only the line and paragraph separators are escaped, because
// JavaScript treats them as line ends inside string literals.
void append_non_ascii(std::string& out, std::string_view s, size_t& i) {
  const DecodedRune r = decode_utf8(s, i);
  if (r.rune == kInvalidRune) {
    out.append("\\ufffd");
  } else if (r.rune == 0x2028 || r.rune == 0x2029) {
    append_unicode_escape(out, r.rune);
  } else {
    out.append(s.substr(i, r.size));
  }
  i += r.size;
}

void append_ascii(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    // Kept out of HTML contexts the JSON may be embedded in.
    case '<':
    case '>':
    case '&':
      append_unicode_escape(out, static_cast<unsigned char>(c));
      return;
    default:
      break;
  }
  if (static_cast<unsigned char>(c) < 0x20)
    append_unicode_escape(out, static_cast<unsigned char>(c));
  else
    out.push_back(c);
}

// Shortest text that reads back as `d`: plain decimals for ordinary magnitudes, exponent form
// for very small and very large ones, with a negative exponent written without a leading zero.
// The plain form is built from the shortest digits, padded with zeros: the exact binary value
// (123456789012345683968) would read back too, but is longer to say than 123456789012345680000.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, res.ptr - buf);
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+'), exp_text.data() + exp_text.size(),
                  exponent);

  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(mantissa).push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int abs_exp = exponent < 0 ? -exponent : exponent;
    // Positive exponents keep at least two digits; negative ones lose the padding zero.
    if (abs_exp < 10 && exponent > 0) out.push_back('0');
    out.append(std::to_string(abs_exp));
    return;
  }

  std::string digits;
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (std::signbit(d)) out.push_back('-');
  if (exponent < 0) {
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    return;
  }
  const size_t int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out.append(digits).append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len).push_back('.');
    out.append(digits, int_len);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      append_ascii(out, s[i]);
      ++i;
    } else {
      append_non_ascii(out, s, i);
    }
  }
  out.push_back('"');
}

void JsonWriter::newline_and_indent() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(static_cast<size_t>(indent_) * stack_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline_and_indent();
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // A key outside an object is a caller's mistake; it is written as a value would be so the
  // output stays inspectable rather than undefined.
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  if (stack_.empty()) return *this;
  const bool was_empty = stack_.back().empty;
  stack_.pop_back();
  if (!was_empty) newline_and_indent();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (stack_.empty()) return *this;
  const bool was_empty = stack_.back().empty;
  stack_.pop_back();
  if (!was_empty) newline_and_indent();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  before_value();
  append_double(out_, d);
  return *this;
}

JsonWriter& JsonWriter::value(const Timestamp& t) {
  before_value();
  out_.push_back('"');
  append_rfc3339(out_, t);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t n) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t n) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::number_text(std::string_view digits) {
  before_value();
  out_.append(digits);
  return *this;
}

}  // namespace qs
