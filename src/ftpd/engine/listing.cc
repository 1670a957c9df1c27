// Listing lines: what each entry of LIST, NLST, MLSD and MLST looks like.
#include "ftpd/engine/listing.h"

#include <fmt/format.h>

#include <chrono>

namespace qs::ftpd::engine {

namespace {

// Indexed by month minus one, as civil gives months 1 to 12.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first character is d for a folder, l for a link and - otherwise; the nine bits from 0400
// down to 0001 follow, so mode 0100644 gives "-rw-r--r--".
std::string mode_text(uint32_t mode) {
  std::string out;
  out += S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? rwx[i] : '-';
  return out;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Floors to whole seconds, so the fraction is dropped, and splits the time into calendar date and
// time of day.
Civil civil(Timestamp t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t.when);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count())};
}

}  // namespace

// An ls -l style line with fixed owner and group "ftp"; an nlink of 0 is shown as 1.
std::string list_line(const vfs::FileInfo& info, std::string_view name, Timestamp now) {
  const Civil c = civil(info.mtime);
  const auto age = now.when - info.mtime.when;
  // Recent means modified less than 182 days before now and no more than a day after it: recent
  // entries show "HH:MM", older or future ones the year right-aligned in five columns.
  const bool recent = age < std::chrono::days(182) && age > -std::chrono::days(1);
  const std::string when =
      recent ? fmt::format("{:02}:{:02}", c.hour, c.minute) : fmt::format("{:>5}", c.year);
  return fmt::format("{} {} ftp ftp {:>12} {} {:02} {} {}", mode_text(info.mode),
                     info.nlink ? info.nlink : 1, info.size, kMonths[c.month - 1], c.day, when,
                     name);
}

// Fourteen digits, YYYYMMDDHHMMSS, with no fraction.
std::string fact_time(Timestamp t) {
  const Civil c = civil(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Needs at least 14 digits; an optional fraction is padded to nanoseconds, so "20240101120000.5"
// adds 500000000 ns.
std::optional<Timestamp> parse_fact_time(std::string_view text) {
  if (text.size() < 14) return std::nullopt;
  int v[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (int j = 0; j < widths[i]; ++j, ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  std::chrono::nanoseconds frac{0};
  if (at < text.size()) {
    // A fraction must be a dot with one to nine digits after it; any other trailing text is
    // refused.
    if (text[at] != '.' || at + 1 == text.size() || text.size() - at - 1 > 9) return std::nullopt;
    int64_t n = 0;
    size_t digits = 0;
    for (++at; at < text.size(); ++at, ++digits) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      n = n * 10 + (text[at] - '0');
    }
    for (; digits < 9; ++digits) n *= 10;
    frac = std::chrono::nanoseconds(n);
  }
  using namespace std::chrono;
  const year_month_day ymd{year(v[0]), month(unsigned(v[1])), day(unsigned(v[2]))};
  // ok() refuses dates such as month 13 or 30 February; a second of 60 is allowed and rolls into
  // the next minute.
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 60) return std::nullopt;
  const auto when = sys_days(ymd) + hours(v[3]) + minutes(v[4]) + seconds(v[5]) + frac;
  return Timestamp::utc(time_point_cast<nanoseconds>(when));
}

std::string mlsx_line(const vfs::FileInfo& info, std::string_view type, std::string_view name,
                      const FactPerms& perms) {
  // Directories get c, m, d, e, l and f; files get a, w, d, f and r, each only when the matching
  // permission is set.
  std::string p;
  if (info.is_dir()) {
    if (perms.write) p += "cm";
    if (perms.remove) p += 'd';
    if (perms.list) p += "el";
    if (perms.write) p += 'f';
  } else {
    if (perms.write) p += "aw";
    if (perms.remove) p += 'd';
    if (perms.write) p += 'f';
    if (perms.read) p += 'r';
  }
  std::string out = fmt::format("type={};", type);
  if (!info.is_dir()) out += fmt::format("size={};", info.size);
  out += fmt::format("modify={};perm={}; {}", fact_time(info.mtime), p, name);
  return out;
}

}  // namespace qs::ftpd::engine
