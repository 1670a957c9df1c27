// Helpers of the notification module, shared by its files and reachable from its tests; not
// part of the module's interface.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "logbuf/logbuf.h"

namespace qs::hooks::detail {

// Webhook addresses as they may be shown: scheme, host (with port) and path only, so that user
// names, passwords, queries and fragments never reach the log. Empty when `url` does not read
// as scheme://authority[path].
std::string safe_url(std::string_view url);
// The host of `url` with its port if given (an IPv6 address in brackets), without user
// information; empty when `url` does not read.
std::string host_of(std::string_view url);
// More than 100 characters become the first 99 and "…".
std::string cut(std::string_view text);
// The same url, secret, disabled flag and event names in the same order.
bool same_hook(const config::HookConfig& a, const config::HookConfig& b);

// The twelve values an event offers to a command, in the order of kValueNames.
inline constexpr std::array<std::string_view, 12> kValueNames = {
    "event",    "user", "ip",     "remote", "path", "target",
    "protocol", "size", "reason", "error",  "time", "id"};
using Values = std::array<std::string, 12>;

Values event_values(const logbuf::Entry& entry);
// "QUAYSTONE_EVENT=..." and the rest, in the order of kValueNames.
std::vector<std::string> env_of(const Values& values);
// Each argument that is exactly "{name}" for one of the twelve names becomes that value.
std::vector<std::string> expand_args(const std::vector<std::string>& args, const Values& values);
// `text` without NUL characters.
std::string clean(std::string_view text);
// A whole number of seconds the way durations are printed in messages: 30s, 1m0s, 1m30s, 1h0m0s.
std::string format_seconds(int64_t seconds);

// A program's standard output and error together: the first `max` bytes are kept, the rest
// discarded while still counted as written, so a talkative program is neither blocked nor failed.
class Capture {
 public:
  explicit Capture(size_t max = 4096) : max_(max) {}
  void write(std::string_view bytes);
  // The first `n` bytes held, each run of bytes that is not UTF-8 as one "?", white space
  // trimmed from both ends.
  std::string text(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

}  // namespace qs::hooks::detail
