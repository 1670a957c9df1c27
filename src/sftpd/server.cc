// Serving SSH connections with libssh. One thread owns each connection's libssh session and
// does everything with it: the handshake, the channels, the SFTP engines, the keep-alive probes
// and the idle limit. Other threads reach a connection only by closing its socket (the
// administrator's disconnect, Stop, the sign-in deadline), which wakes the owner's poll.
#include "sftpd/server.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <optional>
#include <stop_token>
#include <thread>

#include "log/events.h"
#include "sftpd/handlers.h"
#include "sftpd/sftp/engine.h"
#include "vfs/vfs.h"

namespace qs::sftpd {

namespace ev = log::events;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// libssh sends "SSH-2.0-" and this.
constexpr const char* kSoftware = "quaystone";
constexpr std::string_view kBlockedReason = "address is blocked";
constexpr int kMaxAttempts = 3;
// An engine's answers are sent once this much has gathered, so a client that pipelines many
// reads cannot make us hold more than about this much for it.
constexpr size_t kOutputHigh = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;
// Session channels one connection may hold open, each with its engine and handles (OpenSSH's
// MaxSessions default).
constexpr size_t kMaxChannels = 10;
// Rounds of reading and answering per channel before the poll looks at the others again.
constexpr int kRoundsPerChannel = 32;

struct Channel {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  bool sftp = false;  // the subsystem was granted
  bool done = false;  // we ended it
  std::unique_ptr<sftp::Engine> engine;
};

// The "sftp" subsystem, once per channel; every other request on the channel has no callback
// and so gets libssh's refusal.
int on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* userdata) {
  auto* c = static_cast<Channel*>(userdata);
  if (c->sftp || subsystem == nullptr || std::string_view(subsystem) != "sftp") return -1;
  c->sftp = true;
  return 0;
}

}  // namespace

struct Server::Bind {
  ssh_bind bind = nullptr;
  std::mutex mu;  // accepting reads the bind's keys and options; one connection at a time

  ~Bind() {
    if (bind != nullptr) ssh_bind_free(bind);
  }
};

// One admitted connection, from the SSH handshake to its end.
class Connection {
 public:
  Connection(Server& srv, std::shared_ptr<net::Conn> conn, session::Session& s)
      : srv_(srv),
        conn_(std::move(conn)),
        session_(s),
        remote_(conn_->RemoteAddr()),
        log_(srv.log_) {}

  ~Connection() {
    for (auto& c : channels_) free_channel(*c);
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, ssh_);
      ssh_event_free(event_);
    }
    if (ssh_ != nullptr) {
      ssh_disconnect(ssh_);
      ssh_free(ssh_);
    }
  }

  void Run() {
    log_.Info(ev::kConnect, {{"remote", remote_}});
    serve();
    log_.Info(ev::kDisconnect, {{"remote", remote_}});
  }

 private:
  void serve() {
    {
      // The deadline for handshake and sign-in: closing the socket fails whatever libssh waits
      // for.
      std::jthread deadline([this](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, st, srv_.opts_.SignInTime, [] { return false; })) {
          if (!st.stop_requested()) (void)conn_->Close();
        }
      });
      if (!handshake()) return;
    }
    // From here a write waits at most this long for the client's window before the connection's
    // loop gets its turn again.
    long write_wait_seconds = 1;
    ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &write_wait_seconds);
    auto fs = open_home();
    if (!fs) return;
    session_.SetUser(user_->Name);
    slog_->Info(ev::kLogin);
    handlers_ = std::make_unique<Handlers>(fs);
    run();
    for (auto& c : channels_) {
      if (c->engine) c->engine->Finish(Error("the connection ended"));
    }
    (void)fs->Close();
  }

  // Key exchange and password sign-in, within the sign-in deadline.
  bool handshake() {
    ssh_ = ssh_new();
    if (ssh_ == nullptr) return false;
    const int fd = ::dup(conn_->fd());
    if (fd < 0) return false;
    int rc;
    {
      std::lock_guard lk(srv_.bind_->mu);
      rc = ssh_bind_accept_fd(srv_.bind_->bind, ssh_, fd);
    }
    if (rc != SSH_OK) {
      if (ssh_get_fd(ssh_) != fd) ::close(fd);
      return false;
    }
    ssh_set_counters(ssh_, &sent_, &received_);
    ssh_set_auth_methods(ssh_, SSH_AUTH_METHOD_PASSWORD);
    ssh_callbacks_init(&server_cb_);
    server_cb_.userdata = this;
    server_cb_.auth_password_function = &Connection::on_password;
    server_cb_.channel_open_request_session_function = &Connection::on_session_channel;
    ssh_set_server_callbacks(ssh_, &server_cb_);
    if (ssh_handle_key_exchange(ssh_) != SSH_OK) return false;
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, ssh_) != SSH_OK) return false;
    while (!user_) {
      if (failures_ >= kMaxAttempts || !connected()) return false;
      if (ssh_event_dopoll(event_, 1000) == SSH_ERROR) return false;
    }
    return true;
  }

  bool connected() const {
    return ssh_is_connected(ssh_) && !(ssh_get_status(ssh_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  static int on_password(ssh_session, const char* user, const char* password, void* userdata) {
    return static_cast<Connection*>(userdata)->sign_in(user ? user : "", password ? password : "");
  }

  // libssh carries no text with a refused password, so the client learns only that the attempt
  // failed; the reason is in the event.
  int sign_in(std::string_view name, std::string_view password) {
    if (user_) return SSH_AUTH_DENIED;
    ++failures_;
    if (guard::Blocked(srv_.opts_.Guard, remote_)) {
      log_.Warn(ev::kLoginFailed,
                {{"remote", remote_}, {"user", name}, {"reason", kBlockedReason}});
      return SSH_AUTH_DENIED;
    }
    if (auto u = srv_.opts_.Users->Authenticate(name, password)) {
      --failures_;
      user_ = std::move(*u);
      return SSH_AUTH_SUCCESS;
    }
    log_.Warn(ev::kLoginFailed, {{"remote", remote_}, {"user", name}});
    guard::LoginFailed(srv_.opts_.Guard, remote_);
    return SSH_AUTH_DENIED;
  }

  static ssh_channel on_session_channel(ssh_session s, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (!self->user_ || self->channels_.size() >= kMaxChannels) return nullptr;
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr) return nullptr;
    auto c = std::make_unique<Channel>();
    c->ch = ch;
    ssh_callbacks_init(&c->cb);
    c->cb.userdata = c.get();
    c->cb.channel_subsystem_request_function = &on_subsystem;
    ssh_set_channel_callbacks(ch, &c->cb);
    self->channels_.push_back(std::move(c));
    return ch;
  }

  std::shared_ptr<vfs::FS> open_home() {
    slog_ = log_.With({{"remote", remote_}, {"user", user_->Name}});
    auto home = vfs::OpenHome(srv_.opts_.RootDir, user_->Home);
    if (!home) {
      slog_->Error(ev::kHomeUnavailable, {{"error", home.error().message()}});
      return nullptr;
    }
    return vfs::FS::New(std::move(*home), user_->Perms, *slog_, guard::MaxUpload(srv_.opts_.Guard),
                        &session_);
  }

  // The signed-in connection: channels, keep-alive and idle limit, until one of them ends it.
  void run() {
    const auto every = srv_.opts_.KeepaliveEvery;
    const auto idle = srv_.idle_;
    last_activity_ = Clock::now();
    auto next_probe = last_activity_ + every;
    bool probing = false;
    uint64_t packets_at_probe = 0;
    int missed = 0;
    while (connected()) {
      const bool busy = pump_channels();
      const auto now = Clock::now();
      if (idle.count() > 0 && now - last_activity_ >= idle) {
        log_.Info(ev::kIdleTimeout, {{"remote", remote_},
                                     {"user", user_->Name},
                                     {"minutes", srv_.opts_.Config.IdleTimeoutMinutes}});
        return;
      }
      if (now >= next_probe) {
        next_probe = now + every;
        // Any packet from the client since the probe went out shows that it is there, its
        // answer to the probe included.
        if (probing && received_.in_packets > packets_at_probe) {
          probing = false;
          missed = 0;
        }
        if (probing && ++missed >= srv_.opts_.KeepaliveMissed) {
          log_.Warn(ev::kKeepaliveTimeout, {{"remote", remote_}, {"user", user_->Name}});
          return;
        }
        if (!probing) {
          // Counted before sending: a quick answer may arrive while the probe goes out.
          packets_at_probe = received_.in_packets;
          probe();
          probing = true;
        }
      }
      auto wake = next_probe;
      if (idle.count() > 0) wake = std::min(wake, last_activity_ + idle);
      const auto wait = std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count();
      const int timeout = busy ? 0 : static_cast<int>(std::clamp<int64_t>(wait + 1, 1, 30000));
      if (ssh_event_dopoll(event_, timeout) == SSH_ERROR) return;
    }
  }

  // keepalive@openssh.com wanting a reply, sent without waiting for it. libssh keeps the state
  // of its one global request: a first call after an answer only collects that answer, so a
  // second call sends; while a probe is unanswered neither call sends another.
  void probe() {
    ssh_set_blocking(ssh_, 0);
    ssh_send_keepalive(ssh_);
    ssh_send_keepalive(ssh_);
    ssh_set_blocking(ssh_, 1);
  }

  // Moves requests and answers on every channel; true when some channel has more waiting.
  bool pump_channels() {
    bool busy = false;
    for (auto it = channels_.begin(); it != channels_.end();) {
      Channel& c = **it;
      if (c.sftp && !c.engine && !c.done) c.engine = std::make_unique<sftp::Engine>(*handlers_);
      if (c.engine && !c.done) busy |= pump(c);
      if (c.done || ssh_channel_is_closed(c.ch)) {
        if (c.engine) c.engine->Finish(Error("the channel was closed"));
        free_channel(c);
        it = channels_.erase(it);
        continue;
      }
      ++it;
    }
    return busy;
  }

  bool pump(Channel& c) {
    for (int round = 0; round < kRoundsPerChannel; ++round) {
      while (c.engine->output().size() < kOutputHigh) {
        auto stepped = c.engine->Step();
        if (!stepped) {
          end_channel(c, stepped.error());
          return false;
        }
        if (!*stepped) break;
      }
      std::string& out = c.engine->output();
      if (!out.empty()) {
        const int n = ssh_channel_write(c.ch, out.data(), static_cast<uint32_t>(out.size()));
        if (n == SSH_ERROR) {
          end_channel(c, Error("the connection was lost"));
          return false;
        }
        if (n > 0) last_activity_ = Clock::now();
        out.erase(0, static_cast<size_t>(n));
        // The client's window stayed shut for the write time-out: the rest waits for the poll
        // to bring a window adjustment, while keep-alive and idle limit go on.
        if (!out.empty()) return false;
        continue;
      }
      const int n = ssh_channel_read_nonblocking(c.ch, buf_, sizeof buf_, 0);
      if (n > 0) {
        last_activity_ = Clock::now();
        c.engine->Receive(std::string_view(buf_, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 || ssh_channel_is_eof(c.ch) || ssh_channel_is_closed(c.ch)) {
        end_channel(c, Error("the client closed the channel"));
      }
      return false;
    }
    return true;
  }

  // libssh may keep the channel until the client confirms the close, and must not call back
  // into a Channel that is gone by then.
  static void free_channel(Channel& c) {
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    ssh_channel_free(c.ch);
  }

  // The engine's stream ended: its files are closed, then the channel.
  void end_channel(Channel& c, const Error& why) {
    c.engine->Finish(why);
    c.done = true;
    if (!ssh_channel_is_closed(c.ch)) {
      ssh_channel_send_eof(c.ch);
      ssh_channel_close(c.ch);
    }
  }

  Server& srv_;
  const std::shared_ptr<net::Conn> conn_;
  session::Session& session_;
  const std::string remote_;
  const log::Logger log_;
  std::optional<log::Logger> slog_;

  ssh_session ssh_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_server_callbacks_struct server_cb_{};
  ssh_counter_struct sent_{};
  ssh_counter_struct received_{};
  int failures_ = 0;
  std::optional<auth::User> user_;

  std::unique_ptr<Handlers> handlers_;
  std::list<std::unique_ptr<Channel>> channels_;
  Clock::time_point last_activity_;
  char buf_[kReadChunk];
};

Server::Server(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Log.With({{"proto", "sftp"}})),
      sessions_(session::NewRegistry("sftp")),
      idle_(opts_.Idle.value_or(
          std::chrono::minutes(std::max<int64_t>(opts_.Config.IdleTimeoutMinutes, 0)))) {}

Server::~Server() {
  (void)Stop();
}

Status Server::Listen() {
  auto bind = std::make_unique<Bind>();
  bind->bind = ssh_bind_new();
  if (bind->bind == nullptr) return fail("sftp: cannot make the SSH server settings");
  if (!opts_.HostKey) return fail("sftp: no host key");
  if (ssh_bind_options_set(bind->bind, SSH_BIND_OPTIONS_IMPORT_KEY, opts_.HostKey.get()) !=
      SSH_OK) {
    return fail(std::string("sftp: host key: ") + ssh_get_error(bind->bind));
  }
  (void)opts_.HostKey.release();  // the bind owns it now and frees it with itself
  if (ssh_bind_options_set(bind->bind, SSH_BIND_OPTIONS_BANNER, kSoftware) != SSH_OK) {
    return fail(std::string("sftp: version: ") + ssh_get_error(bind->bind));
  }
  const auto port = static_cast<uint16_t>(std::clamp<int64_t>(opts_.Config.Port, 0, 65535));
  auto ln = TRY(net::Listen(opts_.Config.Bind, port));
  if (opts_.Guard) ln = guard::Listener(opts_.Guard, std::move(ln), "sftp");
  std::lock_guard lk(mu_);
  bind_ = std::move(bind);
  ln_ = std::move(ln);
  return {};
}

Status Server::Serve() {
  net::Listener* ln;
  {
    std::lock_guard lk(mu_);
    if (!ln_) return fail("sftp: not listening");
    ln = ln_.get();
  }
  while (true) {
    auto accepted = ln->Accept();
    if (!accepted) {
      std::lock_guard lk(mu_);
      if (stopped_) return {};
      return fail(accepted.error());
    }
    std::shared_ptr<net::Conn> conn(std::move(*accepted));
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        std::weak_ptr<net::Conn> weak = conn;
        s = sessions_->Add(conn->RemoteAddr(), [weak] {
          if (auto c = weak.lock()) (void)c->Close();
        });
        conns_[conn.get()] = conn;
        ++running_;
      }
    }
    if (!s) {
      (void)conn->Close();
      return {};
    }
    std::thread([this, conn, s] {
      handle(conn, s);
      untrack(conn.get(), s);
    }).detach();
  }
}

void Server::handle(std::shared_ptr<net::Conn> conn, std::shared_ptr<session::Session> s) {
  Connection(*this, std::move(conn), *s).Run();
}

void Server::untrack(net::Conn* conn, const std::shared_ptr<session::Session>& s) {
  std::shared_ptr<net::Conn> owned;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(conn);
    if (it != conns_.end()) {
      owned = std::move(it->second);
      conns_.erase(it);
    }
  }
  if (owned) (void)owned->Close();
  sessions_->Remove(*s);
  std::lock_guard lk(mu_);
  --running_;
  done_.notify_all();
}

Status Server::Stop() {
  std::unique_lock lk(mu_);
  stopped_ = true;
  Status result;
  if (ln_) result = ln_->Close();
  for (auto& [ptr, conn] : conns_) (void)conn->Close();
  done_.wait(lk, [this] { return running_ == 0; });
  return result;
}

std::string Server::Addr() const {
  std::lock_guard lk(mu_);
  return ln_ ? ln_->Addr() : "";
}

}  // namespace qs::sftpd
