// The activity log: every event numbered, the newest kept in memory, each handed to a listener
// and, when switched on, appended to the event files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "log/log.h"

namespace qs::logbuf {

// One event.
struct Entry {
  uint64_t ID = 0;  // strictly increasing in order of arrival, from 1
  Timestamp Time;
  std::string Level;  // the level's name: "INFO", "WARN", "ERROR", ...
  std::string Event;  // the event name
  std::map<std::string, log::Value> Attrs;

  // {"id":..,"time":..,"level":..,"event":..,"attrs":{..}}; "attrs" left out when empty.
  void write_json(JsonWriter& w) const;
  std::string json() const;
};

// Where and how long the event files are kept.
struct Keep {
  std::string Dir;                     // the folder of the event files; empty: not kept
  std::chrono::nanoseconds MaxAge{0};  // files last changed longer ago are removed; 0: no limit
  int64_t MaxBytes = 0;                // the most all event files may hold together; 0: no limit
};

// The wall clock, replaceable so that rotation and age limits can be tested without waiting.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Store;

class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  explicit Buffer(int capacity);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // The log handler that numbers every record into this buffer and passes it on to `next`.
  std::shared_ptr<log::Handler> Handler(std::shared_ptr<log::Handler> next);

  // Sets how many of the newest entries are visible (1 when n <= 0), dropping older ones.
  void SetCapacity(int n);
  // Makes `fn` the one listener for every later entry; it runs on the logging thread with the
  // buffer locked, so it must return quickly and must neither log nor call the buffer.
  void Notify(std::function<void(const Entry&)> fn);

  // The visible entries with an ID above `id`, oldest first; only the newest `max` of them.
  std::vector<Entry> After(uint64_t id, int max) const;
  // Walking from the newest visible entry back, up to `n` entries that `filter` accepts,
  // newest first. The filter runs with the buffer locked and must not call it.
  std::vector<Entry> Recent(int n, const std::function<bool(const Entry&)>& filter) const;

  // Switches the event files on, off (empty Dir) or, for the folder already in use, to new
  // limits. A new folder gets a new file numbered after the ones there; the files refill the
  // buffer when nothing has been logged yet, and what was logged while they were off is
  // written to the new file. On failure the buffer goes on without event files.
  Status Keep(const logbuf::Keep& keep);
  // Calls `fn` for every entry of the whole log, oldest first: from the event files when they
  // are kept, else from memory. The files are read without holding the buffer, so logging goes
  // on meanwhile. Returns the first error of reading or of `fn`.
  Status Each(const std::function<Status(const Entry&)>& fn) const;
  // Ends the event files; the buffer goes on in memory. The error is that of closing the file.
  Status Close();
  // Replaces the clock that rotation and pruning go by.
  void SetClock(Clock clock);

 private:
  friend class EntryHandler;
  void add(Entry entry);
  size_t window_start() const;  // index of the first visible entry; mu_ held
  void load(const std::vector<std::filesystem::path>& paths);  // mu_ held

  mutable std::mutex mu_;
  int capacity_;
  std::vector<Entry> entries_;  // oldest first; fewer than 2 × capacity_
  uint64_t last_id_ = 0;
  std::unique_ptr<Store> store_;  // none while the event files are off
  uint64_t saved_ = 0;            // the newest ID already handed to a store
  Clock clock_;
  std::function<void(const Entry&)> notify_;
};

// A new, empty buffer with the given capacity.
std::shared_ptr<Buffer> New(int capacity);

}  // namespace qs::logbuf
