// The service manager: the one owner of the stored and the running configuration, the file
// servers of the current run, the connection guard, the webhooks, the event commands, the
// transfer counters and the API tokens. Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "guard/guard.h"
#include "hooks/hooks.h"
#include "log/log.h"
#include "logbuf/logbuf.h"
#include "server/server.h"
#include "session/session.h"

namespace qs::hooks {
class Runner;
}

namespace qs::core {

inline constexpr std::string_view kVersion = "1.0.0";

// The mark of a configuration that was refused: "invalid configuration: <reason>", with kind
// invalid_config, which is_invalid_config() finds anywhere in a chain of wrapped errors.
Error invalid_config(std::string_view reason);
bool is_invalid_config(const Error& err);

struct ServerStatus {
  std::string Protocol;
  std::string Address;
  bool Running = false;
  bool Disabled = false;
  int64_t Sessions = 0;
  void write_json(JsonWriter& w) const;
};

struct Status {
  std::string Version;
  bool Running = false;
  std::optional<Timestamp> Since;  // only while running
  std::string Error;               // left out when empty
  std::vector<ServerStatus> Servers;
  void write_json(JsonWriter& w) const;
  std::string json() const;
};

struct Stats {
  std::optional<Timestamp> Since;
  int64_t Uploads = 0;
  int64_t Downloads = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Failures = 0;
  void write_json(JsonWriter& w) const;
  std::string json() const;
};

// One of the five file events: "upload", "download", "delete", "rename", "mkdir".
struct FileEvent {
  Timestamp Time;
  std::string Event;
  std::string Protocol;  // left out when empty, as are User, Target and a Bytes of 0
  std::string User;
  std::string Path;
  std::string Target;
  int64_t Bytes = 0;
  void write_json(JsonWriter& w) const;
};

// The public view of a stored API token: never its hash or its text.
struct TokenInfo {
  std::string ID;
  std::string Label;
  std::string Scope;
  Timestamp Created;
  std::optional<Timestamp> LastUsed;
  void write_json(JsonWriter& w) const;
  std::string json() const;
};

// A value of an entry's attribute: integers, numbers kept as decimal text and floating-point
// numbers truncated toward zero; anything else 0.
int64_t attrInt(const logbuf::Entry& e, const std::string& key);
// The attribute when it is text, else "".
std::string attrString(const logbuf::Entry& e, const std::string& key);

// SHA-256 of the token text as 64 lower-case hexadecimal digits.
std::string HashToken(std::string_view token);
struct NewTokenResult {
  std::string Token;  // "qtk_" and 64 hexadecimal digits; shown once, never stored
  config::TokenConfig Config;
};
// A new token for a trimmed, valid label and the scope "read" or "full"; stores nothing.
Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope);

// Transfer counters of the current run, fed from the activity log.
class counters {
 public:
  void count(const logbuf::Entry& e);
  void reset();
  Stats get() const;

 private:
  mutable std::mutex mu_;
  Stats s_;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Makes the guard, the dispatcher and the runner from the configuration; starts nothing.
  static std::shared_ptr<Manager> New(std::filesystem::path path, config::Config cfg,
                                      log::Logger log);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes the activity log: counts and notifies from its entries and applies the log settings.
  void KeepLogs(std::shared_ptr<logbuf::Buffer> buf);
  qs::Status Start();
  qs::Status Stop();
  // Ends the runner and the dispatcher, each within 3 seconds; the servers are not stopped.
  void Close();
  // The configuration without any secret, password, hash, token or administration setting.
  config::Config View() const;
  // Merges, validates, saves and puts in force an edited configuration, restarting the servers
  // when they run.
  qs::Status Apply(const config::Config& edited);

  core::Status Status() const;
  core::Stats Stats() const;
  std::vector<FileEvent> RecentFiles() const;
  std::vector<session::Info> Sessions() const;
  bool Disconnect(std::string_view id);
  std::vector<guard::Block> Blocks() const;
  bool Unblock(std::string_view address);
  std::vector<hooks::Result> HookResults() const;

  std::vector<TokenInfo> ListTokens() const;
  struct Created {
    std::string Token;
    TokenInfo Info;
  };
  Result<Created> CreateToken(std::string_view label, std::string_view scope);
  // True when a token was removed; false with no error when none has the identifier.
  Result<bool> RevokeToken(std::string_view id);
  // The stored token whose hash matches the presented text's, compared in constant time over
  // every stored token.
  std::optional<TokenInfo> LookupToken(std::string_view token) const;
  // Records a use, writing the file at most once a minute per token.
  void TouchToken(std::string_view id);

  // Replaces the wall clock that token uses are recorded with (tests).
  void SetClock(std::function<std::chrono::system_clock::time_point()> now) { clock_ = std::move(now); }

  // The stored configuration, exactly what the file holds.
  config::Config Stored() const;
  const std::shared_ptr<guard::Guard>& Guard() const { return guard_; }

 private:
  Manager(std::filesystem::path path, config::Config cfg, log::Logger log);

  // One run of the servers: what Start made, when it began, and the signal that ends its
  // watcher.
  struct run {
    std::unique_ptr<server::Server> srv;
    Timestamp since;
    std::stop_source stopping;
  };
  qs::Status start();
  qs::Status stop();
  void keepLogs();
  void reconfigure();
  void derive();
  std::shared_ptr<run> current() const;

  const std::filesystem::path path_;
  const log::Logger log_;
  std::shared_ptr<guard::Guard> guard_;
  std::shared_ptr<hooks::Dispatcher> hooks_;
  std::shared_ptr<hooks::Runner> commands_;
  std::shared_ptr<counters> stats_ = std::make_shared<counters>();
  std::function<std::chrono::system_clock::time_point()> clock_ = [] {
    return std::chrono::system_clock::now();
  };

  mutable std::mutex mu_;
  std::shared_ptr<logbuf::Buffer> logs_;
  config::Config cfg_;
  config::Config run_;
  std::shared_ptr<run> srv_;  // none while stopped
  std::string last_err_;
};

// The result of combining the stored configuration with one edited on the page.
Result<config::Config> merge(const config::Config& old, const config::Config& edited);

}  // namespace qs::core
