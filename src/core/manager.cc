/*
 * Owns the stored configuration (cfg_) and a running copy derived from it (run_); the guard, the
 * webhook dispatcher, the command runner, the servers and the log retention are set up from run_.
 * Apply merges a page's edit into the stored configuration, validates it and saves it, and only
 * then swaps it in, re-derives run_ and restarts the servers if they were running. Start and Stop
 * make and drop a run object, and its detached watcher thread reports a server error only while
 * that run is current. Start, Stop, Apply and KeepLogs take mu_ and call private counterparts that
 * expect it to be held already.
 */
#include "core/manager.h"

#include <fmt/format.h>

#include <chrono>

#include "auth/auth.h"
#include "base/quote.h"
#include "hooks/commands.h"
#include "log/events.h"

namespace qs::core {

namespace ev = log::events;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kInvalidConfig = "invalid configuration";
constexpr int kBcryptCost = 10;
constexpr int kLogCapacity = 5000;
}  // namespace

Error invalid_config(std::string_view reason) {
  return Error(fmt::format("{}: {}", kInvalidConfig, reason), ErrorKind::invalid_config);
}

bool is_invalid_config(const Error& err) { return is(err, ErrorKind::invalid_config); }

Manager::Manager(std::filesystem::path path, config::Config cfg, log::Logger log)
    : path_(std::move(path)), log_(std::move(log)), cfg_(std::move(cfg)) {}

// The constructor is private, so a manager only ever lives in a shared_ptr, which start's
// weak_from_this needs. derive must come first: the guard dereferences run_.Security, which derive
// fills with a default when the file has none.
std::shared_ptr<Manager> Manager::New(std::filesystem::path path, config::Config cfg,
                                      log::Logger log) {
  std::shared_ptr<Manager> m(new Manager(std::move(path), std::move(cfg), std::move(log)));
  m->derive();
  m->guard_ = guard::New(m->log_, *m->run_.Security);
  m->hooks_ = hooks::New(kVersion, m->log_);
  hooks::Configure(m->hooks_, m->run_.Hooks);
  m->commands_ = hooks::NewRunner(m->log_, {.workers = 4, .queue = 64});
  hooks::Configure(m->commands_, m->run_.Commands);
  return m;
}

// Any run is stopped first, and its status is dropped because a destructor cannot report it.
Manager::~Manager() {
  (void)Stop();
  // The buffer's listener holds the dispatcher and the runner, whose loggers hold the buffer:
  // let go of it so that they end with the manager.
  std::lock_guard lock(mu_);
  if (logs_) logs_->Notify({});
}

// run_ is rebuilt from a fresh clone each time, with Security and Log always filled in, so later
// code may dereference both without checking.
void Manager::derive() {
  run_ = cfg_.Clone();
  run_.Security = cfg_.SecurityOrDefault();
  run_.Log = cfg_.LogOrDefault();
}

// The listener captures copies of the shared pointers rather than this, so it reads no manager
// state and never takes mu_.
void Manager::KeepLogs(std::shared_ptr<logbuf::Buffer> buf) {
  std::lock_guard lock(mu_);
  logs_ = std::move(buf);
  // Runs on the logging thread with the buffer locked: counts and queues, nothing more.
  logs_->Notify([stats = stats_, hooks = hooks_, commands = commands_](const logbuf::Entry& e) {
    stats->count(e);
    hooks::Deliver(hooks, e);
    hooks::Deliver(commands, e);
  });
  keepLogs();
}

void Manager::keepLogs() {
  // reconfigure calls this before any buffer exists, and then it does nothing.
  if (!logs_) return;
  logs_->SetCapacity(kLogCapacity);
  const config::LogConfig settings = *run_.Log;
  auto data = cfg_.DataPath();
  // Without a data path the capacity is still set, but Keep is not called, so the buffer's earlier
  // persistence settings stay in place.
  if (!data) {
    log_.Error(ev::kLogNotSaved, {{"error", data.error().message()}});
    return;
  }
  // When Save is off, Keep gets a default-constructed Keep with no directory. With Save on,
  // RetentionDays 7 gives MaxAge 168 hours and MaxMB 50 gives MaxBytes 52,428,800.
  logbuf::Keep keep;
  if (settings.Save) {
    keep.Dir = (*data / "logs").string();
    keep.MaxAge = std::chrono::hours(24) * settings.RetentionDays;
    keep.MaxBytes = settings.MaxMB * 1048576;
  }
  if (auto st = logs_->Keep(keep); !st) log_.Error(ev::kLogNotSaved, {{"error", st.error().message()}});
}

// The caller holds mu_. derive must run before the rest, because every later step reads the
// refreshed run_.
void Manager::reconfigure() {
  derive();
  guard::Configure(guard_, *run_.Security);
  hooks::Configure(hooks_, run_.Hooks);
  hooks::Configure(commands_, run_.Commands);
  keepLogs();
}

qs::Status Manager::Start() {
  std::lock_guard lock(mu_);
  return start();
}

// An existing run makes this a no-op. The counters are cleared before the servers start, so Stats
// covers only this run. On failure srv_ stays null and the message is kept in last_err_ for
// Status.
qs::Status Manager::start() {
  if (srv_) return {};
  stats_->reset();
  auto srv = server::Server::Start(run_, guard_, log_);
  if (!srv) {
    last_err_ = srv.error().message();
    log_.Error(ev::kStartFailed, {{"error", last_err_}});
    return std::unexpected(srv.error());
  }
  auto r = std::make_shared<run>();
  r->srv = std::move(*srv);
  r->since = Timestamp::now();
  srv_ = r;
  last_err_.clear();

  // The watcher of this run: at most one report, and only while the run is the current one.
  std::thread([self = weak_from_this(), r, stop = r->stopping.get_token(), log = log_] {
    auto err = r->srv->Errors().Take(stop);
    if (!err) return;
    log.Error(ev::kServerFailed, {{"error", err->message()}});
    if (auto m = self.lock()) {
      std::lock_guard lock(m->mu_);
      // Checking srv_ == r stops an error from an earlier run from overwriting a newer run's
      // state, or from reappearing after Stop has cleared it.
      if (m->srv_ == r) m->last_err_ = err->message();
    }
  }).detach();
  return {};
}

qs::Status Manager::Stop() {
  std::lock_guard lock(mu_);
  return stop();
}

// srv_ is emptied before the server's Stop runs, and the stop request is meant for this run's
// watcher. The run is dropped and last_err_ is cleared even when Stop fails; that failure is only
// returned.
qs::Status Manager::stop() {
  if (!srv_) return {};
  std::shared_ptr<run> r = std::move(srv_);
  r->stopping.request_stop();
  qs::Status result = r->srv->Stop();
  srv_.reset();
  last_err_.clear();
  log_.Info(ev::kStopped);
  return result;
}

void Manager::Close() {
  hooks::Close(commands_, 3s);
  hooks::Close(hooks_, 3s);
}

// merge depends on HasSecret, which is set here, to tell a hook secret left untouched on the page
// from one that was removed.
config::Config Manager::View() const {
  std::lock_guard lock(mu_);
  config::Config v = cfg_.Clone();
  v.Admin.reset();
  v.DataDir.clear();
  v.Tokens.clear();
  v.Security = cfg_.SecurityOrDefault();
  v.Log = cfg_.LogOrDefault();
  for (auto& h : v.Hooks) {
    h.HasSecret = !h.Secret.empty();
    h.Secret.clear();
  }
  for (auto& u : v.Users) {
    u.Password.clear();
    u.PasswordHash.clear();
  }
  return v;
}

config::Config Manager::Stored() const {
  std::lock_guard lock(mu_);
  return cfg_.Clone();
}

// The edit wins except for fields the page never gets: Admin, DataDir, Tokens and Dir always come
// from old. Security, Log, Hooks and Commands come from old only when the edit lacks them.
Result<config::Config> merge(const config::Config& old, const config::Config& edited) {
  config::Config out = edited.Clone();
  out.Admin = old.Admin;
  out.DataDir = old.DataDir;
  out.Tokens = old.Tokens;
  out.Dir = old.Dir;
  if (!out.Security) out.Security = old.Security;
  if (!out.Log) out.Log = old.Log;
  if (edited.HooksAbsent) out.Hooks = old.Hooks;
  if (edited.CommandsAbsent) out.Commands = old.Commands;
  out.HooksAbsent = out.CommandsAbsent = false;

  // A hook sent back with an empty secret and HasSecret true takes the secret of the first old
  // hook with the same URL; if no URL matches, the secret stays empty.
  for (auto& h : out.Hooks) {
    if (h.Secret.empty() && h.HasSecret) {
      for (const auto& o : old.Hooks) {
        if (o.URL == h.URL) {
          h.Secret = o.Secret;
          break;
        }
      }
    }
    h.HasSecret = false;
  }

  // Each user leaves with a hash only. A password that was sent is hashed; a new user without one
  // fails the whole merge; an existing user with a hash keeps it; a user stored with only a plain
  // password gets it hashed now. Example: "ann" sent with no password and stored hash H keeps H.
  for (size_t i = 0; i < out.Users.size(); ++i) {
    config::UserConfig& u = out.Users[i];
    const config::UserConfig* prev = nullptr;
    for (const auto& o : old.Users) {
      if (o.Username == u.Username) {
        prev = &o;
        break;
      }
    }
    const std::string sent = std::move(u.Password);
    u.Password.clear();
    u.PasswordHash.clear();
    std::string plain;
    if (!sent.empty()) {
      plain = sent;
    } else if (prev == nullptr) {
      return fail(fmt::format("account {} is new and needs a password", quote(u.Username)));
    } else if (!prev->PasswordHash.empty()) {
      u.PasswordHash = prev->PasswordHash;
      continue;
    } else {
      plain = prev->Password;
    }
    auto hash = auth::Hash(plain, kBcryptCost);
    if (!hash) return fail(wrap(hash.error(), fmt::format("users[{}]", i)));
    u.PasswordHash = std::move(*hash);
  }
  return out;
}

// Merge, Validate and Save all come before any state changes, so a refused or unsaved edit leaves
// cfg_, run_ and the servers as they were. A restart failure is not returned and stays visible in
// last_err_.
qs::Status Manager::Apply(const config::Config& edited) {
  std::lock_guard lock(mu_);
  auto merged = merge(cfg_, edited);
  if (!merged) return fail(invalid_config(merged.error().message()));
  if (auto st = merged->Validate(); !st) return fail(invalid_config(st.error().message()));
  if (auto st = merged->Save(path_); !st) return fail(wrap(st.error(), "saving configuration"));
  const bool was_running = srv_ != nullptr;
  (void)stop();
  cfg_ = std::move(*merged);
  reconfigure();
  log_.Info(ev::kConfigSaved);
  if (was_running) (void)start();
  return {};
}

}  // namespace qs::core
