// Time stamps with a zone offset, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qs {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant and the offset from UTC it is shown in. Two stamps compare by instant only.
struct Timestamp {
  SysNanos when{};
  int32_t offset_seconds = 0;  // east of UTC

  // Now, in the machine's local zone.
  static Timestamp now();
  // `when`, shown in the machine's local zone as it was at that instant.
  static Timestamp local(SysNanos when);
  static Timestamp utc(SysNanos when) { return Timestamp{when, 0}; }

  bool is_zero() const { return when == SysNanos{}; }
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.when == b.when; }
  friend auto operator<=>(const Timestamp& a, const Timestamp& b) { return a.when <=> b.when; }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no dot when none remain),
// "Z" for a zero offset and "+hh:mm"/"-hh:mm" otherwise: 2025-01-31T23:59:59.5+01:00.
std::string format_rfc3339(const Timestamp& t);
void append_rfc3339(std::string& out, const Timestamp& t);

// Reads the form format_rfc3339 writes, also with a lower-case "t" or "z" and with any number
// of fractional digits up to nine. The offset is kept.
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace qs
