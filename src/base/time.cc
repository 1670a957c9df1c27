// RFC 3339 time stamps. Calendar arithmetic is done on whole seconds with floor division so that
// instants before 1970 format like any other, and every range is checked before it is multiplied.
#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/quote.h"

namespace qs {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity where C++ division truncates toward zero. floor_div(-1,
// 1'000'000'000) is -1, not 0, so one nanosecond before 1970 lies in second -1 with a fraction of
// 999999999.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes a non-negative value in decimal, padded with leading zeros to at least `width` digits: 7
// with width 2 gives "07". A wider value is never cut, and 24 bytes hold any 64-bit value.
void append_digits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Only an offset of exactly zero gives "Z". -19800 seconds gives -330 minutes and "-05:30". An
// offset of 30 seconds gives 0 minutes and "+00:00".
void append_offset(std::string& out, int32_t offset_seconds) {
  // Seconds of an offset are not representable in the text and are dropped, as minutes are
  // truncated toward zero.
  int32_t minutes = offset_seconds / 60;
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  append_digits(out, minutes / 60, 2);
  out.push_back(':');
  append_digits(out, minutes % 60, 2);
}

}  // namespace

Timestamp Timestamp::now() {
  return local(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

// The offset is the one the local zone had at `when`, read from tm_gmtoff, so a summer instant
// gets the summer offset. If localtime_r fails, the stamp is shown in UTC.
Timestamp Timestamp::local(SysNanos when) {
  // Floor, not truncation, so an instant before 1970 with a fraction maps to the second that
  // contains it.
  const time_t secs =
      static_cast<time_t>(floor_div(when.time_since_epoch().count(), kNanosPerSecond));
  struct tm tm {};
  if (::localtime_r(&secs, &tm) == nullptr) return Timestamp{when, 0};
  return Timestamp{when, static_cast<int32_t>(tm.tm_gmtoff)};
}

void append_rfc3339(std::string& out, const Timestamp& t) {
  const int64_t ns = t.when.time_since_epoch().count();
  // Adding the offset gives the wall-clock second in the stamp's own zone. The fraction comes from
  // the UTC instant and does not depend on the offset.
  const int64_t secs = floor_div(ns, kNanosPerSecond) + t.offset_seconds;
  // Because of the floor division, frac always lies in 0..999999999, even for negative instants.
  const int64_t frac = ns - floor_div(ns, kNanosPerSecond) * kNanosPerSecond;
  const int64_t day = floor_div(secs, kSecondsPerDay);
  // tod lies in 0..86399 for the same reason, so the hour, minute and second below need no sign
  // handling.
  const int64_t tod = secs - day * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{day}}};

  const int year = static_cast<int>(ymd.year());
  // A negative year gets a sign in front of a four-digit magnitude: year -5 gives "-0005".
  if (year < 0) out.push_back('-');
  append_digits(out, year < 0 ? -static_cast<int64_t>(year) : year, 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, tod / 3600, 2);
  out.push_back(':');
  append_digits(out, tod / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, tod % 60, 2);
  if (frac != 0) {
    // Trailing zeros are cut and the width shrinks with them. 500000000 becomes 5 with width 1,
    // written ".5". 1500 becomes 15 with width 7, written ".0000015".
    int64_t digits = frac;
    int width = 9;
    while (digits % 10 == 0) {
      digits /= 10;
      --width;
    }
    out.push_back('.');
    append_digits(out, digits, width);
  }
  append_offset(out, t.offset_seconds);
}

std::string format_rfc3339(const Timestamp& t) {
  std::string out;
  // 35 is the longest common form: 19 characters of date and time, a dot and nine digits, and a
  // six-character offset.
  out.reserve(35);
  append_rfc3339(out, t);
  return out;
}

namespace {

// One cursor, pos_, moves forward over text_. Each helper advances it only when it matches, so
// read() can chain helpers with || for alternatives such as 'T' or 't' and with ! for failure.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  Result<Timestamp> read() {
    int year, month, day, hour, minute, second;
    if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') ||
        !number(2, day) || !(literal('T') || literal('t')) || !number(2, hour) || !literal(':') ||
        !number(2, minute) || !literal(':') || !number(2, second)) {
      return malformed();
    }
    int64_t frac = 0;
    // A dot must be followed by a valid fraction. Without a dot the fraction stays 0.
    if (literal('.') && !fraction(frac)) return malformed();
    int32_t offset = 0;
    if (!(literal('Z') || literal('z'))) {
      // The sign is looked at before the literal('+') || literal('-') step consumes it.
      const bool negative = pos_ < text_.size() && text_[pos_] == '-';
      int off_hour, off_minute;
      if (!(literal('+') || literal('-')) || !number(2, off_hour) || !literal(':') ||
          !number(2, off_minute)) {
        return malformed();
      }
      if (off_hour > 23 || off_minute > 59) return fail_with("time zone offset out of range");
      offset = (off_hour * 3600 + off_minute * 60) * (negative ? -1 : 1);
    }
    if (pos_ != text_.size()) return malformed();

    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // The month check runs before ymd.ok(), so month 13 is reported as a bad month rather than a
    // bad day. For a valid month, ok() catches days such as February 30.
    if (month < 1 || month > 12) return fail_with("month out of range");
    if (!ymd.ok()) return fail_with("day out of range");
    if (hour > 23) return fail_with("hour out of range");
    if (minute > 59) return fail_with("minute out of range");
    if (second > 59) return fail_with("second out of range");

    const int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // "1970-01-01T01:00:00+01:00" gives 3600 - 3600 = 0 seconds. The year has only four digits, so
    // this sum stays far inside int64.
    const int64_t secs = day_count * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    // The earliest representable instant has a fraction, so the whole-second part alone may
    // lie outside the range while the sum does not.
    const __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + frac;
    // int64 nanoseconds reach only about the years 1677 to 2262, so a valid text such as year 2300
    // fails here.
    if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
      return fail_with("year outside the supported range");
    }
    return Timestamp{SysNanos{nanoseconds{static_cast<int64_t>(ns)}}, offset};
  }

 private:
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Only ASCII '0' to '9' count, so signs and spaces stop a number.
  bool digit(int& d) {
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
    d = text_[pos_++] - '0';
    return true;
  }

  // Needs exactly `width` digits: "25-" fails as a year, and "02025" leaves a digit that the next
  // literal refuses.
  bool number(int width, int& value) {
    value = 0;
    for (int i = 0; i < width; ++i) {
      int d;
      if (!digit(d)) return false;
      value = value * 10 + d;
    }
    return true;
  }

  // One to nine digits after the dot, scaled to nanoseconds.
  bool fraction(int64_t& ns) {
    // "5" gives 500000000. A tenth digit fails, so more than nine digits is malformed rather than
    // rounded.
    int count = 0;
    ns = 0;
    for (int d; digit(d);) {
      if (++count > 9) return false;
      ns = ns * 10 + d;
    }
    if (count == 0) return false;
    for (int i = count; i < 9; ++i) ns *= 10;
    return true;
  }

  std::unexpected<Error> fail_with(std::string_view reason) const {
    // Every message quotes the whole input and has kind invalid.
    return fail("parsing time " + quote(text_) + ": " + std::string(reason), ErrorKind::invalid);
  }
  std::unexpected<Error> malformed() const {
    return fail_with("not in the form 2006-01-02T15:04:05.999999999Z07:00");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
  return Rfc3339Reader(text).read();
}

}  // namespace qs
