// The running set of protocol listeners of one configuration: one per enabled server entry, all
// open or none, each served on its own thread, with their sessions listed and ended through one
// handle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "config/config.h"
#include "guard/guard.h"
#include "log/log.h"
#include "session/session.h"

namespace qs::server {

// What every protocol server offers.
class listener {
 public:
  virtual ~listener() = default;
  // host:port once Listen has succeeded; empty before.
  virtual std::string Addr() const = 0;
  virtual bool Disconnect(std::string_view id) = 0;
  // Opens the listening socket behind the guard; on failure nothing stays open.
  virtual Status Listen() = 0;
  // Accepts and serves until Stop; no error when Stop ended it.
  virtual Status Serve() = 0;
  // Each with Server 0.
  virtual std::vector<session::Info> SessionList() const = 0;
  virtual size_t Sessions() const = 0;
  virtual Status Stop() = 0;
};

// The reports of accept loops that failed while running. Each serve task reports at most once,
// so with room for one report per entry a reporter never waits.
class FailureQueue {
 public:
  void Put(Error err);
  // The oldest report, waiting for one until `stop` is requested (then nothing).
  std::optional<Error> Take(std::stop_token stop);
  // The oldest report if there is one, without waiting.
  std::optional<Error> TryTake();

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Error> reports_;
};

// An unopened listener for one entry, by its protocol: "ftp", "ftps" (with the certificate of
// keys::Certificate, TLS 1.2 at least) or "sftp" (with the host key of keys::HostKey).
Result<std::unique_ptr<listener>> build(const std::filesystem::path& root,
                                        const std::filesystem::path& data_dir,
                                        std::shared_ptr<const auth::Store> users,
                                        std::shared_ptr<guard::Guard> guard,
                                        const log::Logger& log, const config::ServerConfig& entry);

class Server {
 public:
  // Checks the root, builds the account store, finds the data folder, opens one listener per
  // enabled entry in order (closing them all again when one fails) and only then serves them.
  static Result<std::unique_ptr<Server>> Start(const config::Config& cfg,
                                               std::shared_ptr<guard::Guard> guard,
                                               log::Logger log);
  // Stops what is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops every listener once, in order, and waits for the serve threads; the failures joined
  // one per line in slot order.
  Status Stop();
  // Every live session, grouped by server index in ascending order.
  std::vector<session::Info> SessionList() const;
  // Ends the session with this identifier, logging "disconnect_forced" first; false when nobody
  // has it.
  bool Disconnect(std::string_view id);
  FailureQueue& Errors() { return errs_; }
  // The entry's bound address and live sessions; "" and 0 for a disabled entry.
  std::string Addr(size_t index) const;
  size_t Sessions(size_t index) const;

 private:
  explicit Server(log::Logger log, size_t entries);

  const log::Logger log_;
  std::vector<std::unique_ptr<listener>> listeners_;  // fixed after Start
  std::vector<std::thread> serving_;
  FailureQueue errs_;
  std::once_flag stopped_;
  Status stop_result_;
};

}  // namespace qs::server
