// The activity log in memory: every event numbered, the newest kept, each handed to a listener.
#pragma once

#include <cstdint>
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

class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  explicit Buffer(int capacity);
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

 private:
  friend class EntryHandler;
  void add(Entry entry);
  size_t window_start() const;  // index of the first visible entry; mu_ held

  mutable std::mutex mu_;
  int capacity_;
  std::vector<Entry> entries_;  // oldest first; fewer than 2 × capacity_
  uint64_t last_id_ = 0;
  std::function<void(const Entry&)> notify_;
};

// A new, empty buffer with the given capacity.
std::shared_ptr<Buffer> New(int capacity);

}  // namespace qs::logbuf
