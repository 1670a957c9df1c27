// quaystoned: the file server without a desktop. It serves the administration page and API in
// browser mode on the configuration's `admin` address and shuts down in order on SIGINT or
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "app/flags.h"
#include "app/startup.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/random.h"
#include "core/manager.h"
#include "daemon/admin_http.h"
#include "daemon/admin_setup.h"
#include "keys/keys.h"
#include "log/events.h"

namespace qs::daemon {
namespace {

// Random bytes in a first run's administration password (twice as many hexadecimal digits).
constexpr size_t kFirstPasswordBytes = 12;

struct Options {
  std::string config;
  bool set_admin_password = false;
};

// Blocks SIGINT and SIGTERM in every thread so that the main thread can wait for them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int failed(const Error& err) {
  std::cerr << "quaystone: " << err.message() << "\n";
  return 1;
}

// Whether start-up is about to write the first configuration: the file it will load is not
// there. Nothing is decided when the location cannot be known; loading reports that.
bool first_run(const std::string& config_path) {
  std::filesystem::path path = config_path;
  if (path.empty()) {
    auto settings = user_config_dir();
    if (!settings) return false;
    path = *settings / "quaystone" / "quaystone.json";
  }
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && !ec;
}

// -set-admin-password: the new password from standard input, its hash into the configuration.
int set_password(const Options& options) {
  auto opened = app::open(options.config);
  if (!opened) return failed(opened.error());
  auto password = read_new_password(STDIN_FILENO, std::cerr);
  if (!password) return failed(password.error());
  config::Config& cfg = opened->config;
  if (auto set = set_admin_password(cfg, *password); !set) return failed(set.error());
  if (auto saved = cfg.Save(opened->path); !saved) return failed(saved.error());
  std::cerr << "quaystone: administration password saved in " << opened->path.string()
            << "; the page is at " << admin_url(*cfg.Admin)
            << " (restart quaystoned if it is running)\n";
  return 0;
}

// A first run gets an administration page on loopback with a new random password, which is
// shown once here and stored only as its hash.
Status add_first_admin(app::Opened& opened) {
  std::string password = TRY(random_hex(kFirstPasswordBytes));
  TRY(set_admin_password(opened.config, password));
  TRY(opened.config.Save(opened.path));
  std::cerr << "quaystone: first run: the administration page is at "
            << admin_url(*opened.config.Admin) << "\n"
            << "quaystone: sign in with the password " << password
            << " (shown only this once; quaystoned -set-admin-password sets another)\n";
  return {};
}

// The administration page in browser mode: plain HTTP on a loopback address, HTTPS with the
// data folder's certificate (and secure cookies) on any other.
Result<std::unique_ptr<AdminServer>> serve_admin(const config::Config& cfg,
                                                 std::shared_ptr<core::Manager> mgr,
                                                 const app::Logging& logging) {
  const config::AdminConfig& admin = *cfg.Admin;
  auto bind = IPAddr::parse(admin.Bind);
  const bool secure = !bind || !bind->is_loopback();
  std::optional<keys::PemPair> tls;
  if (secure) tls = TRY(keys::Certificate(TRY(cfg.DataPath()), "", ""));
  auto handler = TRY(admin::NewHandler(admin, std::move(mgr), logging.buffer, secure,
                                       logging.logger, std::nullopt));
  return AdminServer::Listen(std::move(handler), admin.Bind, static_cast<int>(admin.Port), tls);
}

// The shutdown sequence: the administration listener, the servers, the notifications, then the
// activity log's files.
void shut_down(const app::Logging& logging, core::Manager& mgr, AdminServer* web) {
  logging.logger.Info(log::events::kStopping);
  if (web) web->Stop();
  (void)mgr.Stop();
  mgr.Close();
  (void)logging.buffer->Close();
}

int serve(const Options& options) {
  sigset_t stop_signals = block_stop_signals();
  auto logging = app::make_logging(log::fd_sink(STDOUT_FILENO));

  const bool first = first_run(options.config);
  auto opened = app::open(options.config);
  if (!opened) return failed(opened.error());
  if (first && !opened->config.Admin) {
    if (auto added = add_first_admin(*opened); !added) return failed(added.error());
  }
  const config::Config& cfg = opened->config;

  auto mgr = core::Manager::New(opened->path, cfg.Clone(), logging.logger);
  mgr->KeepLogs(logging.buffer);
  // A failed start is logged by the manager and shown on the page; the program goes on.
  if (!cfg.Users.empty()) (void)mgr->Start();

  std::unique_ptr<AdminServer> web;
  if (cfg.Admin) {
    auto served = serve_admin(cfg, mgr, logging);
    if (!served) {
      shut_down(logging, *mgr, nullptr);
      return failed(served.error());
    }
    web = std::move(*served);
  } else {
    std::cerr << "quaystone: the administration page is off; "
                 "run quaystoned -set-admin-password to turn it on\n";
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  shut_down(logging, *mgr, web.get());
  return 0;
}

}  // namespace
}  // namespace qs::daemon

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  qs::daemon::Options options;
  qs::app::FlagSet flags("quaystoned");
  flags.text("config", &options.config,
             "configuration file (default: quaystone.json in your settings folder)", "string");
  flags.boolean("set-admin-password", &options.set_admin_password,
                "read a new administration password from standard input, store its hash in the "
                "configuration and exit");
  if (auto status = flags.parse(args, std::cout, std::cerr)) return *status;

  // A closed standard output or a peer that hangs up must not end the program.
  signal(SIGPIPE, SIG_IGN);
  if (options.set_admin_password) return qs::daemon::set_password(options);
  return qs::daemon::serve(options);
}
