// Listing lines for LIST (the "ls -l" form clients parse), NLST, and the RFC 3659 facts of MLSD
// and MLST.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "vfs/vfs.h"

namespace qs::ftpd::engine {

// "-rw-r--r-- 1 ftp ftp 1234 Jan 02 15:04 name": the year instead of the time for files not
// changed within half a year of `now`.
std::string list_line(const vfs::FileInfo& info, std::string_view name, Timestamp now);

// "type=file;size=1234;modify=20250102150405;perm=rwadf; name" (RFC 3659 section 7.2). `type`
// is "file", "dir", "cdir" or "pdir"; perm tells what the account may try, from `can_*`.
struct FactPerms {
  bool read = false;
  bool write = false;
  bool remove = false;
  bool list = false;
};
std::string mlsx_line(const vfs::FileInfo& info, std::string_view type, std::string_view name,
                      const FactPerms& perms);

// YYYYMMDDHHMMSS in UTC (RFC 3659 section 2.3), as MDTM answers and MFMT reads.
std::string fact_time(Timestamp t);
// Reads YYYYMMDDHHMMSS, optionally with fractional seconds, as UTC.
std::optional<Timestamp> parse_fact_time(std::string_view text);

}  // namespace qs::ftpd::engine
