// The FTP and FTPS server of one configured entry: the engine of engine/ configured from the
// entry, with sign-in through the account store and the guard, each client's files through its
// confined file system, sessions in a registry, and every happening as an event.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "config/config.h"
#include "ftpd/engine/engine.h"
#include "guard/guard.h"
#include "log/log.h"
#include "net/tls.h"
#include "session/session.h"

namespace qs::ftpd {

struct Options {
  config::ServerConfig Config;
  std::filesystem::path RootDir;
  std::shared_ptr<const auth::Store> Users;
  // For "ftps" entries only: the certificate, TLS 1.2 at least.
  std::shared_ptr<const net::TLSConfig> TLS;
  // May be null.
  std::shared_ptr<guard::Guard> Guard;
  log::Logger Log;
};

// The refusal texts a client sees.
inline constexpr std::string_view kGreeting = "Welcome";
inline constexpr std::string_view kNoTLS = "TLS is not enabled on this server";
inline constexpr std::string_view kBlockedRefusal = "too many wrong passwords; try again later";
inline constexpr std::string_view kWrongPassword = "invalid username or password";
inline constexpr std::string_view kHomeUnavailable = "home folder is unavailable";

class driver;

class Server {
 public:
  // Builds the engine's settings and the driver; opens nothing. Fails with PassiveRange's error
  // unchanged, or "ftps: no TLS configuration" for an "ftps" entry without TLS.
  static Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  // Opens the listener on the entry's address, behind the guard, with implicit TLS on top when
  // configured, and hands it to the engine.
  Status Listen();
  // The engine's accept loop, until Stop.
  Status Serve();
  // Stops the engine (its listener and passive listeners), then closes every session. Does not
  // wait for the clients' tasks.
  Status Stop();
  std::string Addr() const;

  size_t Sessions() const;
  std::vector<session::Info> SessionList() const;
  bool Disconnect(std::string_view id);

 private:
  Server() = default;
  std::shared_ptr<driver> d_;
  std::unique_ptr<engine::Server> srv_;
};

// A handler that passes records at or above `min` to `inner` and drops the rest, except the
// engine's idle notice, which goes on as the info record "idle_timeout".
std::shared_ptr<log::Handler> MinLevel(std::shared_ptr<log::Handler> inner, log::Level min);

}  // namespace qs::ftpd
