// The event files behind the activity log: numbered JSON-lines files in one folder, appended one
// entry at a time, rotated, pruned by age and size, and read back line by line. Used only by
// the Buffer, under its mutex; nothing here locks or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logbuf/logbuf.h"

namespace qs::logbuf {

using SysTime = std::chrono::system_clock::time_point;

// The longest line read back from an event file, without its LF. A longer one ends the reading
// of that file, since nothing after it can be trusted to start on a line boundary.
inline constexpr size_t kMaxLine = 1 << 20;

// The event files of a folder, ordered by number (the same as by name for eight-digit numbers),
// and the highest number among them (0 when there are none).
struct SegmentList {
  std::vector<std::filesystem::path> paths;
  uint64_t last = 0;
};
Result<SegmentList> segments(const std::filesystem::path& dir);

// "events-" + the number in eight or more digits + ".jsonl".
std::string segment_name(uint64_t number);

// One line of an event file as an entry; nothing when the line is damaged or has no event.
// Numbers in attributes are kept as their decimal text.
std::optional<Entry> decode_entry(std::string_view line);

// Calls `fn` with every entry of the file, in order, skipping damaged lines. Returns the error
// of opening or reading (a line over kMaxLine included) or the first error of `fn`; the entries
// before it have been delivered.
Status read_segment(const std::filesystem::path& path, const std::function<Status(Entry)>& fn);

// The open event-file store.
class Store {
 public:
  // A store over the folder `keep.Dir` (which exists), whose files so far end at number `last`;
  // it opens the file numbered last + 1 at once.
  static Result<std::unique_ptr<Store>> open(const logbuf::Keep& keep, uint64_t last, SysTime now);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const logbuf::Keep& keep() const { return keep_; }
  void set_limits(std::chrono::nanoseconds max_age, int64_t max_bytes);

  // Appends the entry as one line. A failure loses the entry for the file only; it is reported
  // on standard error at most once a minute, never through the logger, since the logger feeds
  // this very store.
  void write(const Entry& entry, SysTime now);
  // Opens the next numbered file and makes it current; on failure the current one stays.
  Status rotate(SysTime now);
  // Removes files past the age limit, then the oldest while the total is over the size limit;
  // empty earlier files always; never the current file. Never fails: what it cannot inspect or
  // remove stays.
  void prune(SysTime now);
  // Closes the current file; the store is unusable afterwards.
  Status close();

 private:
  explicit Store(const logbuf::Keep& keep, uint64_t seq) : keep_(keep), seq_(seq) {}
  Status append(std::string_view line);
  void report(const Error& err, SysTime now);

  logbuf::Keep keep_;
  int fd_ = -1;
  uint64_t seq_;
  int64_t size_ = 0;
  SysTime started_{};
  SysTime last_prune_{};
  SysTime last_err_{};
};

}  // namespace qs::logbuf
