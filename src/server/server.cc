/*
 * Builds one protocol listener per enabled configuration entry and runs the set as a group. Start
 * opens every listener in configuration order before any serve thread begins, so one failed open
 * stops those already opened and nothing is ever served. Each listener keeps the slot of its
 * entry, and disabled entries leave a null slot. A serve thread that fails reports once through
 * the FailureQueue, which callers drain via Errors. Stop, run at most once, stops every listener
 * and then joins the threads.
 */
#include "server/server.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/quote.h"
#include "ftpd/ftpd.h"
#include "keys/keys.h"
#include "log/events.h"
#include "net/tls.h"
#include "sftpd/server.h"

namespace qs::server {

namespace ev = log::events;

// The lock is released before notifying, so a woken Take need not block again on mu_; takers that
// find the deque already emptied wait again.
void FailureQueue::Put(Error err) {
  {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(err));
  }
  ready_.notify_all();
}

// The stop-aware wait returns the predicate's value, so a report already queued is still taken
// after stop is requested.
std::optional<Error> FailureQueue::Take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!ready_.wait(lock, stop, [&] { return !reports_.empty(); })) return std::nullopt;
  Error err = std::move(reports_.front());
  reports_.pop_front();
  return err;
}

std::optional<Error> FailureQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (reports_.empty()) return std::nullopt;
  Error err = std::move(reports_.front());
  reports_.pop_front();
  return err;
}

namespace {

// The SFTP and FTP servers have the same operations under the same names.
template <class S>
class adapter final : public listener {
 public:
  // Forwards each call unchanged, so ftpd and sftpd servers are used through one interface without
  // sharing a base class.
  explicit adapter(std::unique_ptr<S> s) : s_(std::move(s)) {}
  std::string Addr() const override { return s_->Addr(); }
  bool Disconnect(std::string_view id) override { return s_->Disconnect(id); }
  Status Listen() override { return s_->Listen(); }
  Status Serve() override { return s_->Serve(); }
  std::vector<session::Info> SessionList() const override { return s_->SessionList(); }
  size_t Sessions() const override { return s_->Sessions(); }
  Status Stop() override { return s_->Stop(); }

 private:
  std::unique_ptr<S> s_;
};

// A null `tls` gives a plain FTP server, a config an FTPS one.
Result<std::unique_ptr<listener>> build_ftp(const std::filesystem::path& root,
                                            std::shared_ptr<const auth::Store> users,
                                            std::shared_ptr<guard::Guard> guard,
                                            const log::Logger& log,
                                            const config::ServerConfig& entry,
                                            std::shared_ptr<const net::TLSConfig> tls) {
  auto s = TRY(ftpd::Server::New({.Config = entry,
                                  .RootDir = root,
                                  .Users = std::move(users),
                                  .TLS = std::move(tls),
                                  .Guard = std::move(guard),
                                  .Log = log}));
  return std::make_unique<adapter<ftpd::Server>>(std::move(s));
}

}  // namespace

Result<std::unique_ptr<listener>> build(const std::filesystem::path& root,
                                        const std::filesystem::path& data_dir,
                                        std::shared_ptr<const auth::Store> users,
                                        std::shared_ptr<guard::Guard> guard,
                                        const log::Logger& log, const config::ServerConfig& entry) {
  if (entry.Protocol == "ftp") return build_ftp(root, users, guard, log, entry, nullptr);
  if (entry.Protocol == "ftps") {
    // Both certificate failures get the "certificate" label, so the message names the part of the
    // entry that went wrong.
    auto pair = keys::Certificate(data_dir, entry.CertFile, entry.KeyFile);
    if (!pair) return fail(wrap(pair.error(), "certificate"));
    auto tls = net::TLSConfig::FromPEM(pair->cert_pem, pair->key_pem);
    if (!tls) return fail(wrap(tls.error(), "certificate"));
    return build_ftp(root, users, guard, log, entry, *tls);
  }
  if (entry.Protocol == "sftp") {
    auto key = keys::HostKey(data_dir, entry.HostKeyFile);
    if (!key) return fail(wrap(key.error(), "host key"));
    sftpd::Options o;
    o.Config = entry;
    o.RootDir = root;
    o.Users = std::move(users);
    o.HostKey = std::move(*key);
    o.Guard = std::move(guard);
    o.Log = log;
    // The sftpd server is made by its constructor, with no Result to check here.
    return std::make_unique<adapter<sftpd::Server>>(std::make_unique<sftpd::Server>(std::move(o)));
  }
  // Protocol names match exactly, so "FTP" or "Ftp" ends here.
  return fail(fmt::format("unknown protocol {}", quote(entry.Protocol)));
}

// One null slot per entry, so slot i always matches cfg.Servers[i] and disabled entries stay null.
Server::Server(log::Logger log, size_t entries) : log_(std::move(log)), listeners_(entries) {}

// The Status is dropped since a destructor cannot report it; after an explicit Stop this does
// nothing.
Server::~Server() { (void)Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const config::Config& cfg,
                                              std::shared_ptr<guard::Guard> guard,
                                              log::Logger log) {
  struct stat st {};
  if (::stat(cfg.Root.c_str(), &st) != 0) return fail(wrap(sys_error(errno, "stat", cfg.Root), "root"));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("root: {} is not a folder", cfg.Root));
  // One account store is shared by every listener.
  auto users = TRY(auth::NewStore(cfg.Users));
  auto data = cfg.DataPath();
  if (!data) return fail(wrap(data.error(), "data_dir"));

  std::unique_ptr<Server> s(new Server(log, cfg.Servers.size()));
  for (size_t i = 0; i < cfg.Servers.size(); ++i) {
    const config::ServerConfig& entry = cfg.Servers[i];
    if (entry.Disabled) continue;
    auto l = build(cfg.Root, *data, users, guard, log, entry);
    // A build failure is turned into a failed Status, so build and Listen failures take one
    // branch.
    Status opened = l ? (*l)->Listen() : Status(std::unexpected(l.error()));
    if (!opened) {
      (void)s->Stop();
      return fail(wrap(opened.error(), fmt::format("{} server on {}", entry.Protocol, entry.Addr())));
    }
    s->listeners_[i] = std::move(*l);
    // Read from the listener, since Addr gives the bound address only after Listen.
    log.Info(ev::kListening, {{"proto", entry.Protocol}, {"address", s->listeners_[i]->Addr()}});
  }
  // Serving starts only once every listener is open, so a failed start never accepts a connection.
  for (size_t i = 0; i < s->listeners_.size(); ++i) {
    listener* l = s->listeners_[i].get();
    if (!l) continue;
    // The raw listener pointer and queue address stay valid because Stop joins these threads
    // before the Server and its listeners are destroyed.
    s->serving_.emplace_back([l, proto = cfg.Servers[i].Protocol, errs = &s->errs_] {
      // Serve returns no error when Stop ended it, so a normal shutdown queues nothing.
      if (auto st = l->Serve(); !st) errs->Put(wrap(st.error(), fmt::format("{} server", proto)));
    });
  }
  return s;
}

Status Server::Stop() {
  // All listeners are stopped before any thread is joined, so each Serve has been told to end
  // before its join waits; later calls just return the stored result.
  std::call_once(stopped_, [this] {
    std::string joined;
    for (auto& l : listeners_) {
      if (!l) continue;
      if (auto st = l->Stop(); !st) {
        // Two failures "a" and "b" give "a\nb"; with none, stop_result_ stays a success.
        if (!joined.empty()) joined += '\n';
        joined += st.error().message();
      }
    }
    for (auto& t : serving_) t.join();
    if (!joined.empty()) stop_result_ = fail(std::move(joined));
  });
  return stop_result_;
}

// Listeners report Server 0; the slot index is written in, so a session of the third entry gets
// Server 2.
std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> all;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (!listeners_[i]) continue;
    for (session::Info& info : listeners_[i]->SessionList()) {
      info.Server = static_cast<int64_t>(i);
      all.push_back(std::move(info));
    }
  }
  return all;
}

bool Server::Disconnect(std::string_view id) {
  // An empty id never asks any listener.
  if (id.empty()) return false;
  for (auto& l : listeners_) {
    if (!l) continue;
    // Each listing is a fresh snapshot; the first listener holding the id answers, and the log
    // entry is written even if its Disconnect then returns false.
    for (const session::Info& info : l->SessionList()) {
      if (info.ID != id) continue;
      log_.Info(ev::kDisconnectForced, {{"proto", info.Protocol},
                                        {"remote", info.Remote},
                                        {"user", info.User},
                                        {"id", info.ID}});
      return l->Disconnect(id);
    }
  }
  return false;
}

std::string Server::Addr(size_t index) const {
  // An out-of-range index gives "" like a disabled slot.
  return index < listeners_.size() && listeners_[index] ? listeners_[index]->Addr() : "";
}

size_t Server::Sessions(size_t index) const {
  return index < listeners_.size() && listeners_[index] ? listeners_[index]->Sessions() : 0;
}

}  // namespace qs::server
