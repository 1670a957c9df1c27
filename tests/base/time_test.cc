#include "base/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include "support/fixtures.h"

namespace qs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

SysNanos at(year_month_day day, nanoseconds since_midnight = 0ns) {
  return SysNanos{sys_days{day}} + since_midnight;
}

struct FormatCase {
  SysNanos when;
  int32_t offset;
  std::string text;
};

const FormatCase kFormatCases[] = {
    {SysNanos{}, 0, "1970-01-01T00:00:00Z"},
    {at(2025y / 1 / 31, 22h + 59min + 59s + 500ms), 3600, "2025-01-31T23:59:59.5+01:00"},
    {at(2025y / 1 / 31, 23h + 59min + 59s + 123456789ns), 0, "2025-01-31T23:59:59.123456789Z"},
    {at(2024y / 2 / 29, 12h + 120ms), -(5 * 3600 + 30 * 60), "2024-02-29T06:30:00.12-05:30"},
    // Before 1970: the fraction counts forward from the whole second below the instant.
    {SysNanos{-1ns}, 0, "1969-12-31T23:59:59.999999999Z"},
    {SysNanos{-1500ms}, 0, "1969-12-31T23:59:58.5Z"},
    {at(1900y / 3 / 1, 1us), -(5 * 3600 + 30 * 60), "1900-02-28T18:30:00.000001-05:30"},
    {at(1969y / 12 / 31, 23h), 3600, "1970-01-01T00:00:00+01:00"},
    {SysNanos{nanoseconds::max()}, 0, "2262-04-11T23:47:16.854775807Z"},
    {SysNanos{nanoseconds::min()}, 0, "1677-09-21T00:12:43.145224192Z"},
};

TEST(Time, FormatsAndParsesBack) {
  for (const FormatCase& c : kFormatCases) {
    const Timestamp t{c.when, c.offset};
    EXPECT_EQ(format_rfc3339(t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message();
    EXPECT_EQ(back->when, c.when) << c.text;
    EXPECT_EQ(back->offset_seconds, c.offset) << c.text;
  }
}

TEST(Time, AppendAddsToExistingText) {
  std::string out = "at ";
  append_rfc3339(out, Timestamp::utc(SysNanos{1s}));
  EXPECT_EQ(out, "at 1970-01-01T00:00:01Z");
}

TEST(Time, ParsesLowerCaseLettersAndShortFractions) {
  const SysNanos base = at(2025y / 1 / 31, 23h + 59min + 59s);
  struct Case {
    std::string text;
    SysNanos when;
    int32_t offset;
  };
  for (const Case& c : {
           Case{"2025-01-31t23:59:59z", base, 0},
           Case{"2025-01-31T23:59:59.1Z", base + 100ms, 0},
           Case{"2025-01-31T23:59:59.000000001Z", base + 1ns, 0},
           Case{"2025-01-31T23:59:59.500+00:00", base + 500ms, 0},
           Case{"2025-02-01T05:29:59+05:30", base, 19800},
           Case{"2025-01-31T23:59:59-00:00", base, 0},
       }) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->when, c.when) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

TEST(Time, RefusesEverythingElseWithAClearError) {
  const std::string kInvalid[] = {
      "",
      "2025-01-31",
      "2025-01-31T23:59:59",
      "2025-01-31 23:59:59Z",
      "2025-1-31T23:59:59Z",
      "+2025-01-31T23:59:59Z",
      "02025-01-31T23:59:59Z",
      "2025-00-10T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-31T24:00:00Z",
      "2025-01-31T23:60:00Z",
      "2025-01-31T23:59:60Z",
      "2025-01-31T23:59:59.Z",
      "2025-01-31T23:59:59.1234567891Z",
      "2025-01-31T23:59:59,5Z",
      "2025-01-31T23:59:59+24:00",
      "2025-01-31T23:59:59+01:60",
      "2025-01-31T23:59:59+0100",
      "2025-01-31T23:59:59+01",
      "2025-01-31T23:59:59Z ",
      " 2025-01-31T23:59:59Z",
      "2025-01-31T23:59:59ZZ",
      "2025-01-31T23:59:59+01:00Z",
      std::string("2025-01-31T23:59:59\0Z", 21),
      "2025-01-31T23:59:5\xef\xbc\x99Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-12T00:47:16.854775808+01:00",
  };
  for (const std::string& text : kInvalid) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().kind(), ErrorKind::invalid);
    EXPECT_TRUE(t.error().message().starts_with("parsing time \"")) << t.error().message();
  }
  EXPECT_EQ(parse_rfc3339("2025-02-30T00:00:00Z").error().message(),
            "parsing time \"2025-02-30T00:00:00Z\": day out of range");
}

// Re-reads the zone once the variables set in a test are restored.
struct ZoneReload {
  ~ZoneReload() { ::tzset(); }
};

TEST(Time, LocalUsesTheZoneInForceAtThatInstant) {
  ZoneReload reload;
  testing::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  ::tzset();
  const Timestamp winter = Timestamp::local(at(2025y / 1 / 15, 12h));
  const Timestamp summer = Timestamp::local(at(2025y / 7 / 15, 12h));
  EXPECT_EQ(format_rfc3339(winter), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(format_rfc3339(summer), "2025-07-15T14:00:00+02:00");

  testing::ScopedEnv india("TZ", "IST-5:30");
  ::tzset();
  const Timestamp now = Timestamp::now();
  EXPECT_EQ(now.offset_seconds, 19800);
  EXPECT_TRUE(format_rfc3339(now).ends_with("+05:30"));
}

TEST(Time, ComparesByInstantOnly) {
  const Timestamp utc = Timestamp::utc(at(2025y / 1 / 1));
  const Timestamp shifted{utc.when, 3600};
  EXPECT_EQ(utc, shifted);
  EXPECT_LT(utc, Timestamp::utc(utc.when + 1ns));
  EXPECT_TRUE(Timestamp{}.is_zero());
  EXPECT_FALSE(utc.is_zero());
}

}  // namespace
}  // namespace qs
