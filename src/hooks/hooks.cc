// The webhook dispatcher: one worker thread per hook, each with its own queue and its own curl
// handle, so that idle connections to a receiver are reused between deliveries.
#include "hooks/hooks.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/random.h"
#include "base/utf8.h"
#include "hooks/detail.h"
#include "hooks/queue.h"
#include "log/events.h"

namespace qs::hooks {
namespace {

using namespace std::chrono_literals;
namespace events = log::events;

// Each hook's queue size; once it is full, further entries are counted as drops.
constexpr size_t kQueueSize = 256;
// Results kept in memory; record drops the oldest beyond this.
constexpr size_t kResultsKept = 30;
// Limit on a whole request, connecting included.
constexpr long kRequestLimitMs = 10'000;
// Answer bodies are read and thrown away up to this many bytes, and beyond that the transfer ends.
constexpr size_t kAnswerRead = 65'536;
// Drop and failure warnings come at most once per this period per hook.
constexpr std::chrono::seconds kReportEvery = 60s;
// The waits before attempts 2 and 3.
constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits = {1s, 5s};

void init_curl() {
  static std::once_flag once;
  // curl_global_init must run once before any handle; call_once keeps concurrent New calls from
  // repeating it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The default Options sleep: waits `d` unless stop is requested, returning false when stopped so
// send gives up. The predicate is always false, so only the time or the stop ends the wait.
bool stoppable_sleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Header values come from event names; a line break in one must not start a header of its own.
std::string header_safe(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Keeps bytes from 0x20 up except DEL, so CR, LF and tab are dropped, while bytes of UTF-8
    // text pass.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

// What one request came to: a status, or no answer and the transport's reason.
struct Outcome {
  // When answered is false, status means nothing and reason says why.
  bool answered = false;
  long status = 0;
  std::string reason;
};

struct ReadState {
  size_t read = 0;
  bool too_long = false;
};

// curl's write callback. Returning less than `len` makes curl end with CURLE_WRITE_ERROR, which
// post still reads as answered. E.g. 40 KiB read, then a 30 KiB chunk: 70 KiB > 64 KiB, so it
// stops.
size_t discard_answer(char*, size_t size, size_t n, void* user) {
  auto* st = static_cast<ReadState*>(user);
  const size_t len = size * n;
  if (st->read + len > kAnswerRead) {
    st->too_long = true;
    return 0;  // ends the transfer; the status is already known
  }
  st->read += len;
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer, so a cancel ends a request in flight.
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

class Dispatcher;

// One hook's queue and the task that delivers it.
struct Worker {
  Worker(Dispatcher& d, config::HookConfig hook);
  // Stops the task and closes the queue. `thread`, declared last, is destroyed first, so it joins
  // while the other members still exist.
  ~Worker() {
    thread.request_stop();
    queue.close();
  }

  void run(std::stop_token stop);
  void send(const logbuf::Entry& entry, std::stop_token stop);
  Outcome post(std::string_view event, const std::string& body, std::stop_token stop);
  void report_dropped();
  // An empty `events` optional means the hook takes every event.
  bool wants(std::string_view event) const { return !events || events->contains(event); }

  void cancel() { thread.request_stop(); }
  // Waits for the end of the task until `deadline`; true when it ended.
  bool wait_done(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(done_mu);
    return done_cv.wait_until(lock, deadline, [&] { return done; });
  }
  bool is_done() {
    std::lock_guard lock(done_mu);
    return done;
  }

  // The dispatcher must outlive the task; its destructor cancels and joins every worker.
  Dispatcher& d;
  const config::HookConfig hook;
  std::optional<std::set<std::string, std::less<>>> events;  // none: every event
  detail::BoundedQueue<logbuf::Entry> queue{kQueueSize};
  // Incremented by deliver on other threads, read and zeroed by the task.
  std::atomic<uint64_t> dropped{0};
  // Touched only by the worker's own task.
  Timestamp last_drop, last_fail;
  CurlHandle curl;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::jthread thread;  // last, so that everything above exists when it starts
};

class Dispatcher {
 public:
  Dispatcher(std::string user_agent, log::Logger log, Options options)
      : user_agent_(std::move(user_agent)), log_(std::move(log)), options_(std::move(options)) {
    // Defaults for the clock and sleep when Options leaves them empty.
    if (!options_.now) options_.now = Timestamp::now;
    if (!options_.sleep) options_.sleep = stoppable_sleep;
  }

  // Every worker ever started ends here: cancelled ones notice within about a second, as curl
  // asks its progress function at least that often.
  ~Dispatcher() {
    std::vector<std::shared_ptr<Worker>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [url, w] : workers_) all.push_back(w);
      workers_.clear();
      all.insert(all.end(), retired_.begin(), retired_.end());
      retired_.clear();
    }
    // All workers are cancelled first so they end in parallel. Dropping the last references then
    // joins each one.
    for (auto& w : all) w->cancel();
    all.clear();  // joins
  }

  void configure(const std::vector<config::HookConfig>& hooks) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Retired workers whose tasks have ended are dropped here; each join returns at once.
    std::erase_if(retired_, [](const auto& w) { return w->is_done(); });
    std::map<std::string, std::shared_ptr<Worker>> next;
    for (const auto& hook : hooks) {
      if (hook.Disabled) continue;
      // A worker is kept only when its URL and all its settings are unchanged. Otherwise a new one
      // starts, and the old one is cancelled below.
      if (auto it = workers_.find(hook.URL);
          it != workers_.end() && detail::same_hook(it->second->hook, hook)) {
        next[hook.URL] = std::move(it->second);
        workers_.erase(it);
      } else if (!next.contains(hook.URL)) {
        next[hook.URL] = std::make_shared<Worker>(*this, hook);
      }
    }
    // What is left in workers_ was removed or changed in the new settings.
    for (auto& [url, w] : workers_) {
      w->cancel();
      retired_.push_back(std::move(w));
    }
    workers_ = std::move(next);
  }

  void deliver(const logbuf::Entry& entry) {
    // The dispatcher's own reports are hook_ events; passing them on could feed each failure back
    // as a new delivery.
    if (entry.Event.starts_with(events::kHookPrefix)) return;
    std::shared_lock lock(mu_);
    for (const auto& [url, w] : workers_) {
      if (!w->wants(entry.Event)) continue;
      // try_push never waits; a full queue counts a drop for that hook.
      if (!w->queue.try_push(entry)) w->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::vector<Result> results() const {
    std::lock_guard lock(res_mu_);
    // Reversed, so the newest result comes first.
    return {results_.rbegin(), results_.rend()};
  }

  void close(std::chrono::milliseconds grace) {
    std::map<std::string, std::shared_ptr<Worker>> taken;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      taken = std::move(workers_);
      workers_.clear();
      for (auto& [url, w] : taken) w->queue.close();
    }
    // One deadline is shared by all workers, so `grace` bounds the whole wait, not each worker's.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& [url, w] : taken) {
      // Stops waiting at the first worker still busy when the deadline passes; all are cancelled
      // below either way.
      if (!w->wait_done(deadline)) break;
    }
    std::lock_guard lock(mu_);
    for (auto& [url, w] : taken) {
      // Cancelling a task that has already ended does nothing. The retired workers are joined in
      // the destructor.
      w->cancel();
      retired_.push_back(std::move(w));
    }
  }

  void record(Result r) {
    std::lock_guard lock(res_mu_);
    // Keeps at most kResultsKept results, dropping the oldest.
    if (results_.size() >= kResultsKept) results_.pop_front();
    results_.push_back(std::move(r));
  }

  const std::string& user_agent() const { return user_agent_; }
  const log::Logger& logger() const { return log_; }
  const Options& options() const { return options_; }

 private:
  const std::string user_agent_;
  const log::Logger log_;
  Options options_;

  std::shared_mutex mu_;  // guards workers_, retired_ and closed_
  std::map<std::string, std::shared_ptr<Worker>> workers_;
  // Cancelled workers whose tasks may still be ending; joined when dropped from here.
  std::vector<std::shared_ptr<Worker>> retired_;
  bool closed_ = false;

  mutable std::mutex res_mu_;
  std::deque<Result> results_;  // oldest first
};

Worker::Worker(Dispatcher& dispatcher, config::HookConfig h) : d(dispatcher), hook(std::move(h)) {
  if (!hook.Events.empty()) {
    events.emplace();
    // Names are trimmed, so " upload " matches "upload".
    for (const auto& name : hook.Events) events->emplace(trim_space(name));
  }
  // curl_easy_init may give null; post then reports "out of memory".
  curl.reset(curl_easy_init());
  thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Worker::run(std::stop_token stop) {
  // The tick makes pop return at least once per period, so drops are still reported while the
  // queue is idle.
  auto next_tick = std::chrono::steady_clock::now() + kReportEvery;
  for (;;) {
    std::optional<logbuf::Entry> entry;
    const auto got = queue.pop(stop, next_tick, entry);
    if (got == decltype(queue)::Pop::stopped || got == decltype(queue)::Pop::closed) break;
    if (got == decltype(queue)::Pop::timeout) {
      next_tick = std::chrono::steady_clock::now() + kReportEvery;
    } else {
      send(*entry, stop);
      // A stop during a delivery ends the task without reporting drops.
      if (stop.stop_requested()) break;
    }
    report_dropped();
  }
  curl.reset();  // closes the idle connections to the receiver
  std::lock_guard lock(done_mu);
  done = true;
  done_cv.notify_all();
}

void Worker::report_dropped() {
  if (dropped.load(std::memory_order_relaxed) == 0) return;
  const Timestamp now = d.options().now();
  // The first report comes at once, since last_drop starts zero. Later ones wait out the period by
  // the options clock while drops keep accumulating.
  if (!last_drop.is_zero() && now.when - last_drop.when < kReportEvery) return;
  last_drop = now;
  const uint64_t count = dropped.exchange(0);
  d.logger().Warn(events::kHookDropped, {{"url", detail::safe_url(hook.URL)},
                                         {"count", static_cast<int64_t>(count)},
                                         {"reason", "queue is full"}});
}

void Worker::send(const logbuf::Entry& entry, std::stop_token stop) {
  // Serialised once: every attempt sends, and the signature covers, the same bytes.
  const std::string body = entry.json();
  Outcome out;
  int64_t attempts = 0;
  for (;;) {
    ++attempts;
    out = post(entry.Event, body, stop);
    if (stop.stop_requested()) return;
    if (out.answered && out.status >= 200 && out.status <= 299) {
      d.record({.Time = d.options().now(),
                .Event = entry.Event,
                .Host = detail::host_of(hook.URL),
                .OK = true,
                .Status = out.status,
                .Error = {},
                .Attempts = attempts});
      return;
    }
    // Only transport failures, 429 and 5xx are retried, up to three attempts. E.g. 503 three
    // times: after attempt 1 it sleeps 1 s, after 2 it sleeps 5 s, and after 3, since 3 > 2, it
    // gives up. A 404 stops at once.
    const bool repeatable = !out.answered || out.status == 429 || out.status >= 500;
    if (!repeatable || attempts > static_cast<int64_t>(kRetryWaits.size())) break;
    // A stop during the wait returns without recording a result.
    if (!d.options().sleep(kRetryWaits[attempts - 1], stop)) return;
  }

  // Every failed delivery is recorded. An unanswered one gets status 0 and its reason cut to 100
  // characters.
  d.record({.Time = d.options().now(),
            .Event = entry.Event,
            .Host = detail::host_of(hook.URL),
            .OK = false,
            .Status = out.answered ? out.status : 0,
            .Error = out.answered ? std::string() : detail::cut(out.reason),
            .Attempts = attempts});
  const Timestamp now = d.options().now();
  // Warnings are limited to one per period, separately from drop reports.
  if (!last_fail.is_zero() && now.when - last_fail.when < kReportEvery) return;
  last_fail = now;
  if (out.answered) {
    d.logger().Warn(events::kHookFailed, {{"url", detail::safe_url(hook.URL)},
                                          {"status", static_cast<int64_t>(out.status)}});
  } else {
    d.logger().Warn(events::kHookFailed,
                    {{"url", detail::safe_url(hook.URL)}, {"error", out.reason}});
  }
}

Outcome Worker::post(std::string_view event, const std::string& body, std::stop_token stop) {
  CURL* c = curl.get();
  if (c == nullptr) return {.reason = "out of memory"};
  // Clears the options set for the last request, so none carries over.
  curl_easy_reset(c);  // keeps the idle connections

  Slist headers;
  auto add = [&](const std::string& line) {
    // On success, curl_slist_append returns the list head. The release before reset stops the old
    // pointer from being freed a second time. On failure the old list stays whole, and that header
    // is just left out.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add("Content-Type: application/json");
  add("X-Quaystone-Event: " + header_safe(event));
  if (!hook.Secret.empty()) add("X-Quaystone-Signature: " + Sign(hook.Secret, body));
  // Without this curl would wait for a "100 Continue" before sending bodies over 1 KiB.
  add("Expect:");

  char error_text[CURL_ERROR_SIZE] = {};
  ReadState answer;
  bool ok = curl_easy_setopt(c, CURLOPT_URL, hook.URL.c_str()) == CURLE_OK;
  if (!ok) return {.reason = "invalid address"};
  // Only http and https are allowed, so a URL with another scheme fails without a request.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy the body here, so `body` must live through perform; it is send's local
  // string.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, d.user_agent().c_str());
  // Redirects are not followed, so a 3xx status is a failure that is not retried.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
  // With NOSIGNAL, curl uses no signals, as a multithreaded process needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // The progress function, and with it the stop check, runs only once NOPROGRESS is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status stays 0 when no answer arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A write error counts as an answer only when discard_answer cut a body that came with a known
  // status.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && answer.too_long && status != 0)) {
    return {.answered = true, .status = status, .reason = {}};
  }
  if (rc == CURLE_URL_MALFORMAT) return {.reason = "invalid address"};
  // curl's detailed error text is preferred over the generic text for the code.
  std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  return {.reason = std::move(reason)};
}

void Result::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("time", Time);
  w.field("event", Event);
  w.field("host", Host);
  w.field("ok", OK);
  // Status and error are written only when set: status 0 means unanswered.
  if (Status != 0) w.field("status", Status);
  if (!Error.empty()) w.field("error", Error);
  w.field("attempts", Attempts);
  w.end_object();
}

std::string Result::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

std::shared_ptr<Dispatcher> New(std::string_view version, std::optional<log::Logger> log,
                                Options options) {
  init_curl();
  if (!log) log.emplace(log::NewJSONHandler(log::fd_sink(2)));
  return std::make_shared<Dispatcher>("quaystone/" + std::string(version), std::move(*log),
                                      std::move(options));
}

void Configure(const std::shared_ptr<Dispatcher>& d, const std::vector<config::HookConfig>& hooks) {
  if (d) d->configure(hooks);
}

void Deliver(const std::shared_ptr<Dispatcher>& d, const logbuf::Entry& entry) {
  if (d) d->deliver(entry);
}

std::vector<Result> Results(const std::shared_ptr<Dispatcher>& d) {
  return d ? d->results() : std::vector<Result>{};
}

void Close(const std::shared_ptr<Dispatcher>& d, std::chrono::milliseconds grace) {
  if (d) d->close(grace);
}

std::string Sign(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC-SHA256 of the exact body bytes: 32 bytes, sent as 64 hex digits after "sha256=".
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return "sha256=" + hex_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace qs::hooks
