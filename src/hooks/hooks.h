// Webhooks: every chosen event is posted as JSON, optionally signed, to each configured address.
// One worker per address with its own bounded queue, so a slow or broken receiver delays only
// its own deliveries and never the thread that logs. Failed deliveries are tried twice more;
// outcomes are kept in a short list for the administration page, and failures and overflows are
// reported as events at most once a minute per webhook.
//
// Every operation takes the dispatcher as a shared pointer that may be null and then does
// nothing (Results gives an empty list).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "log/log.h"
#include "logbuf/logbuf.h"

namespace qs::hooks {

// One delivery outcome.
struct Result {
  Timestamp Time;        // when the outcome was recorded
  std::string Event;     // the event's name
  std::string Host;      // host of the hook's address, with its port if it has one
  bool OK = false;       // the receiver answered 200 to 299
  int64_t Status = 0;    // the last status received; 0 when no answer came
  std::string Error;     // for no answer: the reason, shortened; empty otherwise
  int64_t Attempts = 0;  // 1 to 3

  // {"time":..,"event":..,"host":..,"ok":..,"status":..,"error":..,"attempts":..}; "status"
  // left out when 0 and "error" when empty.
  void write_json(JsonWriter& w) const;
  std::string json() const;
};

// Where the dispatcher reads the time and how it waits between attempts. Replaceable so that
// retries and the once-a-minute reports are tested without waiting.
struct Options {
  // The wall clock; Timestamp::now when empty.
  std::function<Timestamp()> now;
  // Waits `d` unless `stop` is raised first; gives false when it was. A stop-aware wait on the
  // steady clock when empty.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
};

class Dispatcher;

// A dispatcher without hooks whose requests name themselves "quaystone/<version>". Without a
// logger, reports go as JSON lines to standard error.
std::shared_ptr<Dispatcher> New(std::string_view version, std::optional<log::Logger> log = {},
                                Options options = {});

// Makes the workers match the enabled hooks: an unchanged hook keeps its worker, queue and
// report times; a changed, removed or disabled one is cancelled at once, its request in flight
// abandoned and its queue lost. Does nothing once closed.
void Configure(const std::shared_ptr<Dispatcher>& d, const std::vector<config::HookConfig>& hooks);

// Queues `entry` for every hook that wants its event, counting a drop where a queue is full.
// Never waits, logs or sends: it is called on the logging thread with the log buffer locked.
// Events beginning with "hook_" are never delivered.
void Deliver(const std::shared_ptr<Dispatcher>& d, const logbuf::Entry& entry);

// The recent outcomes, at most 30, newest first.
std::vector<Result> Results(const std::shared_ptr<Dispatcher>& d);

// Stops every worker: each first sends what its queue still holds, all within one `grace`
// time, after which whatever is left is abandoned. Only the first call does anything.
void Close(const std::shared_ptr<Dispatcher>& d, std::chrono::milliseconds grace);

// "sha256=" and the lower-case hexadecimal HMAC-SHA256 of `body` keyed with `secret`.
std::string Sign(std::string_view secret, std::string_view body);

}  // namespace qs::hooks
