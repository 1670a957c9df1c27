// The driver: what the engine asks of the program, answered from the configuration, the account
// store, the guard and the session registry.
#include <fmt/format.h>

#include "ftpd/clientfs.h"
#include "ftpd/ftpd.h"
#include "log/events.h"
#include "vfs/vfs.h"

namespace qs::ftpd {

namespace ev = log::events;

// Implements the engine's callbacks. clients_ maps each engine client ID to its registry session,
// under mu_, from connect to disconnect.
class driver final : public engine::Driver {
 public:
  // log_ is built from opts_ during construction. That works only because opts_ is declared, and
  // so initialised, before log_.
  driver(Options opts, engine::Settings settings, std::shared_ptr<const net::TLSConfig> tls)
      : opts_(std::move(opts)),
        settings_(std::move(settings)),
        tls_(std::move(tls)),
        log_(opts_.Log.With({{"proto", opts_.Config.Protocol}})),
        sessions_(session::NewRegistry(opts_.Config.Protocol)) {}

  const engine::Settings& GetSettings() override { return settings_; }

  // Without a certificate this returns kNoTLS. Engine Listen passes that error on when its
  // settings require TLS.
  Result<std::shared_ptr<const net::TLSConfig>> GetTLSConfig() override {
    if (!tls_) return fail(std::string(kNoTLS));
    return tls_;
  }

  // The session is registered with the client's closer, which lets Disconnect and CloseAll end it
  // from outside the engine. The returned text is kGreeting.
  Result<std::string> ClientConnected(engine::Client& client) override {
    const std::string remote = client.RemoteAddr();
    auto s = sessions_->Add(remote, client.Closer());
    {
      std::lock_guard lock(mu_);
      clients_[client.ID()] = s;
    }
    log_.Info(ev::kConnect, {{"remote", remote}});
    return std::string(kGreeting);
  }

  // The map entry is removed under the lock, but the registry call and the FS close happen after
  // it is released.
  void ClientDisconnected(engine::Client& client) override {
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(client.ID()); it != clients_.end()) {
        s = std::move(it->second);
        clients_.erase(it);
      }
    }
    if (s) sessions_->Remove(*s);
    closeSession(client);
    log_.Info(ev::kDisconnect, {{"remote", client.RemoteAddr()}});
  }

  // The checks run in order: ban, password, home folder. Only a wrong password counts towards a
  // block, and a missing home folder is not a failed login.
  Result<std::shared_ptr<engine::FileSystem>> AuthUser(engine::Client& client,
                                                       std::string_view user,
                                                       std::string_view password) override {
    const std::string remote = client.RemoteAddr();
    const log::Logger log = log_.With({{"remote", remote}, {"user", std::string(user)}});
    if (guard::Blocked(opts_.Guard, remote)) {
      // The password is not compared and the attempt not counted: the ban stays as it is.
      log.Warn(ev::kLoginFailed, {{"reason", "address is blocked"}});
      return fail(std::string(kBlockedRefusal), ErrorKind::permission);
    }
    const auto account = opts_.Users->Authenticate(user, password);
    if (!account) {
      log.Warn(ev::kLoginFailed);
      guard::LoginFailed(opts_.Guard, remote);
      return fail(std::string(kWrongPassword), ErrorKind::permission);
    }
    auto home = vfs::OpenHome(opts_.RootDir, account->Home);
    if (!home) {
      log.Error(ev::kHomeUnavailable, {{"error", home.error()}});
      return fail(std::string(kHomeUnavailable));
    }
    // A second sign-in on the same connection first closes the FS of the earlier one before
    // replacing it.
    closeSession(client);
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(client.ID()); it != clients_.end()) s = it->second;
    }
    // s is null only when the client has no map entry; the FS is then built without a session.
    // With no guard, MaxUpload gives 0.
    auto fs =
        vfs::FS::New(std::move(*home), account->Perms, log, guard::MaxUpload(opts_.Guard), s.get());
    if (s) s->SetUser(account->Name);
    // The vfs::FS is kept on the client so that closeSession can close it later. The returned
    // clientFS wraps the same FS.
    client.SetExtra(fs);
    log.Info(ev::kLogin);
    return std::make_shared<clientFS>(std::move(fs), std::move(s));
  }

  // Closes the home handle of the FS an earlier sign-in left with the client.
  static void closeSession(engine::Client& client) {
    // The cast relies on Extra holding only what AuthUser stores there, a vfs::FS.
    if (auto extra = client.Extra()) {
      (void)std::static_pointer_cast<vfs::FS>(extra)->Close();
      client.SetExtra(nullptr);
    }
  }

  const Options& opts() const { return opts_; }
  const log::Logger& log() const { return log_; }
  const std::shared_ptr<session::Registry>& sessions() const { return sessions_; }

 private:
  const Options opts_;
  const engine::Settings settings_;
  const std::shared_ptr<const net::TLSConfig> tls_;
  const log::Logger log_;
  const std::shared_ptr<session::Registry> sessions_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<session::Session>> clients_;
};

namespace {

bool implicit_tls(const config::ServerConfig& cfg) {
  return cfg.Protocol == "ftps" && cfg.TLSMode == "implicit";
}

}  // namespace

// A PassiveRange error is returned unchanged. When IdleTimeoutMinutes is 0 or less, idle_timeout
// keeps the Settings default, which engine Listen raises to 900 s if it is not positive.
Result<std::unique_ptr<Server>> Server::New(Options opts) {
  const config::ServerConfig& cfg = opts.Config;
  const auto range = TRY(cfg.PassiveRange());
  engine::Settings s;
  s.public_host = cfg.PublicHost;
  s.server_name = "quaystone";
  if (cfg.IdleTimeoutMinutes > 0) s.idle_timeout = std::chrono::minutes(cfg.IdleTimeoutMinutes);
  s.data_timeout = std::chrono::seconds(30);
  s.active_any_port = true;
  s.site_enabled = false;
  s.ascii_conversion = false;
  // An unset range leaves both ends at their defaults, and engine Listen accepts that only when
  // both are zero.
  if (range.set) {
    s.passive_first = range.first;
    s.passive_last = range.last;
  }
  std::shared_ptr<const net::TLSConfig> tls;
  if (cfg.Protocol == "ftps") {
    if (!opts.TLS) return fail("ftps: no TLS configuration", ErrorKind::invalid_config);
    tls = opts.TLS;
    // Explicit FTPS becomes required TLS on the control connection, and implicit FTPS becomes
    // implicit TLS.
    s.tls = implicit_tls(cfg) ? engine::TLSRequirement::implicit : engine::TLSRequirement::required;
  }
  // The default constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> server(new Server());
  server->d_ = std::make_shared<driver>(std::move(opts), std::move(s), std::move(tls));
  // The engine's own records pass a filter at warning level (see MinLevel).
  log::Logger engine_log(MinLevel(server->d_->log().handler(), log::kWarn));
  server->srv_ = std::make_unique<engine::Server>(server->d_, std::move(engine_log));
  return server;
}

Server::~Server() = default;

Status Server::Listen() {
  const config::ServerConfig& cfg = d_->opts().Config;
  std::unique_ptr<net::Listener> listener =
      TRY(net::Listen(cfg.Bind, static_cast<uint16_t>(cfg.Port)));
  // The guard refuses before any byte of FTP or TLS is sent.
  listener = guard::Listener(d_->opts().Guard, std::move(listener), cfg.Protocol);
  if (implicit_tls(cfg)) listener = net::TLSListener(std::move(listener), d_->opts().TLS);
  return srv_->Listen(std::move(listener));
}

Status Server::Serve() {
  return srv_->Serve();
}

Status Server::Stop() {
  // The engine stops first, so no new client is added while CloseAll ends the registered sessions
  // through their closers.
  Status stopped = srv_->Stop();
  d_->sessions()->CloseAll();
  return stopped;
}

std::string Server::Addr() const {
  return srv_->Addr();
}
size_t Server::Sessions() const {
  return d_->sessions()->Len();
}
std::vector<session::Info> Server::SessionList() const {
  return d_->sessions()->List();
}
bool Server::Disconnect(std::string_view id) {
  return d_->sessions()->Disconnect(id);
}

}  // namespace qs::ftpd
