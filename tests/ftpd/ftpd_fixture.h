// An FTP server of this program, run in-process on 127.0.0.1 with a temporary shared root, a
// captured activity log, and real clients (Python's ftplib, lftp, curl) run as child processes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "ftpd/ftpd.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "log/log.h"
#include "net/tls.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::ftpd::testing {

using qs::testing::Child;
using qs::testing::eventually;
using qs::testing::TempDir;

// One logged record with its attributes as text.
struct Event {
  std::string name;
  log::Level level = log::kInfo;
  std::map<std::string, std::string> attrs;
};

// Keeps every record it is given, with the attributes its loggers carry.
class Events : public std::enable_shared_from_this<Events> {
 public:
  std::shared_ptr<log::Handler> handler();
  std::vector<Event> all() const;
  std::vector<Event> named(std::string_view name) const;
  void add(Event e);

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class FtpServer {
 public:
  struct Setup {
    std::string protocol = "ftp";
    std::string tls_mode;
    std::string bind = "127.0.0.1";
    std::string passive_ports;
    int64_t idle_minutes = 0;
    config::SecurityConfig security;
    bool with_guard = true;
    std::vector<config::UserConfig> users;
  };

  explicit FtpServer(Setup setup);
  ~FtpServer();

  uint16_t port() const;
  const std::filesystem::path& root() const { return root_; }
  Events& events() { return *events_; }
  Server& server() { return *server_; }
  const std::shared_ptr<guard::Guard>& guard() const { return guard_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }

  const std::string& host() const { return host_; }
  // Runs python3 with `script` and the arguments host, port, then `args`; bounded in time.
  RunResult python(const std::string& script, const std::vector<std::string>& args = {});
  // Starts python3 with `script` and the arguments host, port, then `args`.
  std::unique_ptr<Child> spawn_python(const std::string& script,
                                      const std::vector<std::string>& args = {});
  // Runs a program with arguments, bounded in time.
  RunResult run(const std::vector<std::string>& argv);

 private:
  TempDir tmp_;
  std::filesystem::path root_;
  std::string host_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<guard::Guard> guard_;
  std::unique_ptr<Server> server_;
  std::jthread serving_;
  int runs_ = 0;
  int scripts_ = 0;

  std::vector<std::string> python_argv(const std::string& script,
                                       const std::vector<std::string>& args);
};

namespace detail {

class CaptureHandler final : public log::Handler {
 public:
  CaptureHandler(std::shared_ptr<Events> sink, std::vector<log::Attr> carried)
      : sink_(std::move(sink)), carried_(std::move(carried)) {}
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& r) override {
    Event e{r.message, r.level, {}};
    for (const auto& a : carried_) e.attrs[a.key] = a.value.display();
    for (const auto& a : r.attrs) e.attrs[a.key] = a.value.display();
    sink_->add(std::move(e));
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    auto all = carried_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(sink_, std::move(all));
  }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<CaptureHandler>(sink_, carried_);
  }

 private:
  std::shared_ptr<Events> sink_;
  std::vector<log::Attr> carried_;
};

}  // namespace detail

inline std::shared_ptr<log::Handler> Events::handler() {
  return std::make_shared<detail::CaptureHandler>(shared_from_this(), std::vector<log::Attr>{});
}

inline void Events::add(Event e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

inline std::vector<Event> Events::all() const {
  std::lock_guard lock(mu_);
  return events_;
}

inline std::vector<Event> Events::named(std::string_view name) const {
  std::vector<Event> out;
  for (auto& e : all()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// An account with every permission, or with those named.
inline config::UserConfig account(std::string name, std::string password,
                                  std::vector<std::string> perms = {"read", "write", "delete",
                                                                    "list"}) {
  config::UserConfig u;
  u.Username = name;
  u.Password = std::move(password);
  u.Home = std::move(name);
  u.Permissions = std::move(perms);
  return u;
}

inline FtpServer::FtpServer(Setup setup) : root_(tmp_ / "root"), host_(setup.bind) {
  std::filesystem::create_directories(root_);
  if (setup.users.empty()) setup.users.push_back(account("alice", "secret"));
  auto store = auth::NewStore(setup.users);
  if (!store) throw std::runtime_error(store.error().message());

  log::Logger log(events_->handler());
  if (setup.with_guard) guard_ = guard::New(log, setup.security);

  Options opts{
      .Config = {}, .RootDir = root_, .Users = *store, .TLS = nullptr, .Guard = guard_, .Log = log};
  opts.Config.Protocol = setup.protocol;
  opts.Config.Bind = setup.bind;
  opts.Config.Port = 0;
  opts.Config.IdleTimeoutMinutes = setup.idle_minutes;
  opts.Config.PassivePorts = setup.passive_ports;
  opts.Config.TLSMode = setup.tls_mode;
  if (setup.protocol == "ftps") {
    auto pem = keys::selfSigned();
    if (!pem) throw std::runtime_error(pem.error().message());
    auto tls = net::TLSConfig::FromPEM(pem->cert_pem, pem->key_pem);
    if (!tls) throw std::runtime_error(tls.error().message());
    opts.TLS = *tls;
  }
  auto server = Server::New(std::move(opts));
  if (!server) throw std::runtime_error(server.error().message());
  server_ = std::move(*server);
  if (auto ok = server_->Listen(); !ok) throw std::runtime_error(ok.error().message());
  serving_ = std::jthread([this] { (void)server_->Serve(); });
}

inline FtpServer::~FtpServer() {
  (void)server_->Stop();
  serving_.join();
  server_.reset();
}

inline uint16_t FtpServer::port() const {
  return net::SplitHostPort(server_->Addr()).value_or(net::HostPort{}).port;
}

inline RunResult FtpServer::run(const std::vector<std::string>& argv) {
  const auto out_dir = tmp_ / ("run" + std::to_string(++runs_));
  std::filesystem::create_directories(out_dir);
  Child child(argv, {{"HOME", tmp_.path().string()}}, out_dir);
  RunResult r;
  const auto status = child.wait(std::chrono::seconds(90));
  r.status = status.value_or(-1000);
  r.out = child.out();
  r.err = child.err();
  return r;
}

inline std::vector<std::string> FtpServer::python_argv(const std::string& script,
                                                       const std::vector<std::string>& args) {
  const auto path = tmp_ / ("script" + std::to_string(++scripts_) + ".py");
  std::ofstream(path) << script;
  std::vector<std::string> argv = {"/usr/bin/python3", path.string(), host_,
                                   std::to_string(port())};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline RunResult FtpServer::python(const std::string& script,
                                   const std::vector<std::string>& args) {
  return run(python_argv(script, args));
}

inline std::unique_ptr<Child> FtpServer::spawn_python(const std::string& script,
                                                      const std::vector<std::string>& args) {
  const auto argv = python_argv(script, args);
  const auto out_dir = tmp_ / ("run" + std::to_string(++runs_));
  std::filesystem::create_directories(out_dir);
  return std::make_unique<Child>(argv, std::map<std::string, std::optional<std::string>>{},
                                 out_dir);
}

}  // namespace qs::ftpd::testing
