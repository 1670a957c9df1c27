// The SFTP server: SSH on libssh over connections the guard admitted, password sign-in against
// the account store, and the SFTP engine on every session channel that asks for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "log/log.h"
#include "net/net.h"
#include "session/session.h"

namespace qs::sftpd {

struct Options {
  config::ServerConfig Config;
  std::filesystem::path RootDir;
  std::shared_ptr<const auth::Store> Users;
  keys::SshKey HostKey;
  std::shared_ptr<guard::Guard> Guard;                            // may be null
  log::Logger Log{log::NewJSONHandler([](std::string_view) {})};  // events go nowhere unless set

  // The time a client has from its first byte to a successful sign-in.
  std::chrono::milliseconds SignInTime = std::chrono::seconds(30);
  // Keep-alive probes: how often, and how many unanswered ticks end the connection.
  std::chrono::milliseconds KeepaliveEvery = std::chrono::seconds(30);
  int KeepaliveMissed = 3;
  // The idle limit; by default idle_timeout_minutes of the configuration. Tests set it shorter.
  std::optional<std::chrono::milliseconds> Idle;
};

class Connection;

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on the configured address, behind the guard when there is one.
  Status Listen();
  // Accepts and serves until the listener fails or Stop is called; no error after Stop.
  Status Serve();
  // Stops accepting, ends every connection and waits until each has been handled.
  Status Stop();

  std::string Addr() const;
  size_t Sessions() const { return sessions_->Len(); }
  std::vector<session::Info> SessionList() const { return sessions_->List(); }
  bool Disconnect(std::string_view id) { return sessions_->Disconnect(id); }

 private:
  friend class Connection;

  void handle(std::shared_ptr<net::Conn> conn, std::shared_ptr<session::Session> s);
  void untrack(net::Conn* conn, const std::shared_ptr<session::Session>& s);

  Options opts_;
  const log::Logger log_;
  const std::shared_ptr<session::Registry> sessions_;
  std::chrono::milliseconds idle_;

  struct Bind;
  std::unique_ptr<Bind> bind_;  // libssh's server settings, shared by every connection

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::unique_ptr<net::Listener> ln_;
  std::map<net::Conn*, std::shared_ptr<net::Conn>> conns_;
  bool stopped_ = false;
  int running_ = 0;  // connections being handled
};

}  // namespace qs::sftpd
