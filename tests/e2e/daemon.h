// A quaystoned of a test's own: a configuration with accounts, FTP, FTPS and SFTP servers and
// the administration page on free loopback ports, the built program running on it, and the
// Python clients of clients.py run against it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::testing {

inline const std::filesystem::path kClients =
    std::filesystem::path(__FILE__).parent_path() / "clients.py";

// A port that was free on 127.0.0.1 a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on `host` (an IP address) at `port`.
inline bool accepting(int port, const std::string& host = "127.0.0.1") {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  bool ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::close(fd);
  ::freeaddrinfo(found);
  return ok;
}

// The "msg" of every JSON line of `out`, in order.
inline std::vector<std::string> events_of(const std::string& out) {
  std::vector<std::string> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) events.push_back(j["msg"]);
  }
  return events;
}

struct Account {
  std::string name, password;
  std::vector<std::string> permissions = {"read", "write", "delete", "list"};
};

struct DaemonOptions {
  std::vector<Account> accounts = {{"alice", "alice-pw"}, {"bob", "bob-pw", {"read", "list"}}};
  std::string admin_bind = "127.0.0.1";
  nlohmann::json security = {{"max_connections", 0},
                             {"max_connections_per_ip", 0},
                             {"max_login_failures", 3},
                             {"ban_minutes", 15}};
};

class Daemon {
 public:
  static constexpr const char* kAdminPassword = "admin-pw";

  Daemon(const TempDir& dir, const DaemonOptions& options = {})
      : config_(dir / "etc/quaystone.json"), root_(dir / "share") {
    std::filesystem::create_directories(config_.parent_path());
    ftp_ = free_port();
    ftps_ = free_port();
    sftp_ = free_port();
    admin_port_ = free_port();
    nlohmann::json users = nlohmann::json::array();
    for (const Account& a : options.accounts) {
      std::filesystem::create_directories(root_ / a.name);
      // The lowest bcrypt cost keeps many sign-ins cheap.
      users.push_back({{"username", a.name},
                       {"password_hash", *auth::Hash(a.password, 4)},
                       {"permissions", a.permissions}});
    }
    auto server = [](std::string proto, int port) {
      nlohmann::json s = {{"protocol", proto}, {"bind", "127.0.0.1"}, {"port", port}};
      if (proto == "ftps") s["tls_mode"] = "explicit";
      return s;
    };
    nlohmann::json cfg = {
        {"root", root_.string()},
        {"servers", {server("ftp", ftp_), server("ftps", ftps_), server("sftp", sftp_)}},
        {"users", users},
        {"admin",
         {{"bind", options.admin_bind},
          {"port", admin_port_},
          {"password_hash", *auth::Hash(kAdminPassword, 4)}}},
        {"security", options.security},
        {"log", {{"save", true}, {"retention_days", 30}, {"max_mb", 200}}},
        // A secret the page never sees; the webhook stays off, so nothing is sent.
        {"hooks",
         {{{"url", "http://127.0.0.1:9/hook"},
           {"events", {"upload"}},
           {"secret", "hook-secret"},
           {"disabled", true}}}},
    };
    std::ofstream(config_) << cfg.dump(2);
    // Off loopback the page is HTTPS; the tests reach it on loopback all the same.
    if (options.admin_bind == "0.0.0.0") {
      admin_host_ = "127.0.0.1";
      url_ = "https://127.0.0.1:" + std::to_string(admin_port_);
    } else {
      admin_host_ = options.admin_bind;
      bool v6 = admin_host_.find(':') != std::string::npos;
      url_ = "http://" + (v6 ? "[" + admin_host_ + "]" : admin_host_) + ":" +
             std::to_string(admin_port_);
    }

    child_ = std::make_unique<Child>(
        std::vector<std::string>{built_program("quaystoned").string(), "-config", config_.string()},
        std::map<std::string, std::optional<std::string>>{{"HOME", (dir / "home").string()},
                                                          {"XDG_CONFIG_HOME", std::nullopt}},
        dir.path());
  }

  // Waits until the three servers and the page listen.
  bool ready() {
    return eventually(
        [&] {
          auto events = events_of(child_->out());
          return std::count(events.begin(), events.end(), "listening") >= 3 &&
                 accepting(admin_port_, admin_host_);
        },
        std::chrono::seconds(30));
  }

  // What clients.py needs to know.
  std::string settings() const {
    return nlohmann::json{
        {"admin", url_}, {"password", kAdminPassword}, {"ftp", ftp_},           {"ftps", ftps_},
        {"sftp", sftp_}, {"config", config_.string()}, {"root", root_.string()}}
        .dump();
  }

  Child& child() { return *child_; }
  const std::filesystem::path& config() const { return config_; }

 private:
  std::filesystem::path config_, root_;
  int ftp_ = 0, ftps_ = 0, sftp_ = 0, admin_port_ = 0;
  std::string admin_host_, url_;
  std::unique_ptr<Child> child_;
};

// Runs `python3 script args...` in `dir` and gives its exit status (nothing after `limit`) with
// its output.
struct PythonRun {
  std::optional<int> status;
  std::string output;
};
inline PythonRun run_python(const std::filesystem::path& dir, const std::filesystem::path& script,
                            const std::vector<std::string>& args,
                            std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {"/usr/bin/python3", script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child py(argv, {}, dir);
  PythonRun r;
  r.status = py.wait(limit);
  r.output = py.out() + py.err();
  return r;
}

}  // namespace qs::testing
