// The one JSON encoder: every JSON text the program writes comes from here.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace qs {

// Writes JSON in order, compact or indented. Callers write record keys in declaration order and
// apply their own omission rules; map keys must be written in ascending byte order by the
// caller (std::map gives that).
//
// Strings: `"`, `\` and control characters escaped (\n, \r, \t, else \u00XX); `<`, `>`, `&`
// as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028, \u2029; bytes that are not valid
// UTF-8 as \ufffd. Numbers: integers in decimal; floating point in the shortest form that
// reads back exactly (exponent form below 1e-6 and from 1e21 on), non-finite values as null.
// Times: RFC 3339 text (format_rfc3339).
//
// With an indent of n > 0 the layout is that of a pretty printer with n spaces per level:
// each member or element on its own line, "key": value with one blank after the colon, empty
// objects and arrays as {} and []. With 0 everything is on one line without blanks.
class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(double d);
  JsonWriter& value(const Timestamp& t);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T n) {
    if constexpr (std::is_signed_v<T>) return integer(static_cast<int64_t>(n));
    else return unsigned_integer(static_cast<uint64_t>(n));
  }
  JsonWriter& integer(int64_t n);
  JsonWriter& unsigned_integer(uint64_t n);
  JsonWriter& null();
  // A number kept as its decimal text (as read from a file); written unchanged.
  JsonWriter& number_text(std::string_view digits);

  // key(name) followed by value(v).
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_and_indent();

  struct Level {
    bool array;
    bool empty;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string, quotes included, escaped as JsonWriter does.
void append_json_string(std::string& out, std::string_view s);

}  // namespace qs
