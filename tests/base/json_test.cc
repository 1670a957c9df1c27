/*
 * Tests for the streaming JSON writer and its string escaping. Calls to open and close containers,
 * keys, fields and values chain on one writer, which lays out nested output either compactly or
 * indented. The tests cover layout, escaping of special and invalid UTF-8 bytes, number
 * formatting, timestamps, raw number text and tolerance of unbalanced closing calls.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace qs {
namespace {

using namespace std::chrono_literals;

// Builds the same mixed document for both layouts: a one-element array, empty containers, nesting,
// null and integers at both ends of the range.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("a").begin_array().value(1).end_array();
  w.key("b").begin_object().end_object();
  w.key("c").begin_array().end_array();
  w.key("d").begin_array();
  w.begin_object().field("x", true).field("y", "z").end_object();
  w.null();
  w.begin_array().value(-2).value(uint64_t{18446744073709551615u}).end_array();
  w.end_array();
  w.field("e", 1.5);
  w.end_object();
}

TEST(JsonWriter, IndentedLayoutIsThatOfAPrettyPrinter) {
  // The argument is the indent width. Empty containers stay on one line as {} and [].
  JsonWriter w(2);
  write_sample(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": [\n"
            "    1\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"x\": true,\n"
            "      \"y\": \"z\"\n"
            "    },\n"
            "    null,\n"
            "    [\n"
            "      -2,\n"
            "      18446744073709551615\n"
            "    ]\n"
            "  ],\n"
            "  \"e\": 1.5\n"
            "}");
}

TEST(JsonWriter, CompactLayoutHasNoBlanks) {
  // With no indent width, the writer emits no spaces or newlines at all.
  JsonWriter w;
  write_sample(w);
  EXPECT_EQ(
      w.take(),
      R"({"a":[1],"b":{},"c":[],"d":[{"x":true,"y":"z"},null,[-2,18446744073709551615]],"e":1.5})");
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(JsonWriter(2).begin_object().end_object().str(), "{}");
  EXPECT_EQ(JsonWriter(2).value("x").str(), "\"x\"");
  EXPECT_EQ(JsonWriter().integer(std::numeric_limits<int64_t>::min()).str(),
            "-9223372036854775808");
  EXPECT_EQ(JsonWriter().value(int8_t{-5}).str(), "-5");
  EXPECT_EQ(JsonWriter().value(uint16_t{65535}).str(), "65535");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Each byte that is not part of a valid sequence becomes one replacement character.
      {"\xff", R"("\ufffd")"},
      {"x\xe2\x82y", R"("x\ufffd\ufffdy")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // cut short at the end
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(JsonWriter().value(c.in).str(), c.out);
  }
  // Keys get the same escaping as values.
  EXPECT_EQ(JsonWriter().begin_object().key("<k>").value(1).end_object().str(),
            R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, FloatsInShortestExactForm) {
  struct Case {
    double in;
    std::string out;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123.456, "123.456"},
      {-0.00012, "-0.00012"},
      {9.999999999999999e20, "999999999999999900000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {2.5e100, "2.5e+100"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonWriter().value(c.in).str(), c.out) << c.out;
}

TEST(JsonWriter, TimesAndNumberTextAndMapOrder) {
  // The second field is an offset of 3600 seconds, written as +01:00, and the half second prints
  // as ".5" with no trailing zeros.
  const Timestamp t{SysNanos{1738364399s + 500ms}, 3600};
  std::map<std::string, int> attrs{{"user", 1}, {"bytes", 2}, {"Zed", 3}};
  JsonWriter w;
  // number_text inserts the given text as it is, so "12.50" keeps its trailing zero.
  w.begin_object().field("time", t).key("n").number_text("12.50").key("attrs").begin_object();
  // std::map iterates in byte order, so "Zed" comes before lowercase keys.
  for (const auto& [k, v] : attrs) w.field(k, v);
  w.end_object().end_object();
  EXPECT_EQ(
      w.str(),
      R"({"time":"2025-01-31T23:59:59.5+01:00","n":12.50,"attrs":{"Zed":3,"bytes":2,"user":1}})");
}

TEST(JsonWriter, UnbalancedEndsDoNotBreakTheWriter) {
  JsonWriter w(2);
  w.end_object().end_array();
  w.begin_array().value(1).end_array().end_array();
  // Closing calls with nothing open do nothing, so the output holds only the one balanced array.
  EXPECT_EQ(w.str(), "[\n  1\n]");
}

}  // namespace
}  // namespace qs
