// Our FTP and FTPS servers alone, for the benchmark that runs them beside a reference server: a
// plain "ftp" entry and an explicit "ftps" entry on 127.0.0.1, one account with every permission
// whose home is <folder>/root/<user>, the certificate made in <folder>/data (its files are
// ftps-cert.pem and ftps-key.pem there, for the reference server to use too), events as JSON
// lines in <folder>/activity.log. The configuration is written to <folder>/quaystone.json and
// loaded from there, as the program loads its own. Prints "ready" once listening and serves
// until its standard input ends.
//
//   ftp_serve <folder> <user> <password> <ftp-port> <ftps-port> <passive-ports>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

namespace {

int fail(const std::string& what, const qs::Error& err) {
  std::fprintf(stderr, "ftp_serve: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

qs::config::ServerConfig entry(std::string protocol, const char* port, const char* passive) {
  qs::config::ServerConfig s;
  s.Protocol = std::move(protocol);
  s.Bind = "127.0.0.1";
  s.Port = std::atoi(port);
  s.PassivePorts = passive;
  if (s.Protocol == "ftps") s.TLSMode = "explicit";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s <folder> <user> <password> <ftp-port> <ftps-port> <passive-ports>\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string user = argv[2];

  qs::config::Config cfg = qs::config::Example((folder / "root").string());
  cfg.DataDir = (folder / "data").string();
  cfg.Servers = {entry("ftp", argv[4], argv[6]), entry("ftps", argv[5], argv[6])};
  qs::config::UserConfig account;
  account.Username = user;
  account.Password = argv[3];
  account.Home = user;
  account.Permissions = {"read", "write", "delete", "list"};
  cfg.Users = {account};
  std::error_code ec;
  std::filesystem::create_directories(folder / "root" / user, ec);
  const auto file = folder / "quaystone.json";
  if (auto saved = cfg.Save(file); !saved) return fail("saving the configuration", saved.error());
  auto loaded = qs::config::Load(file);
  if (!loaded) return fail("loading the configuration", loaded.error());

  auto users = qs::auth::NewStore(loaded->Users);
  if (!users) return fail("accounts", users.error());
  auto pem = qs::keys::Certificate(loaded->DataDir, "", "");
  if (!pem) return fail("certificate", pem.error());
  auto tls = qs::net::TLSConfig::FromPEM(pem->cert_pem, pem->key_pem);
  if (!tls) return fail("certificate", tls.error());

  const int log_fd =
      ::open((folder / "activity.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    std::perror("ftp_serve: activity.log");
    return 1;
  }
  const qs::log::Logger log(qs::log::NewJSONHandler(qs::log::fd_sink(log_fd)));
  auto guard = qs::guard::New(log, loaded->SecurityOrDefault());

  std::vector<std::unique_ptr<qs::ftpd::Server>> servers;
  std::vector<std::jthread> serving;
  for (const auto& s : loaded->Servers) {
    qs::ftpd::Options o{.Config = s,
                        .RootDir = loaded->Root,
                        .Users = *users,
                        .TLS = s.Protocol == "ftps" ? *tls : nullptr,
                        .Guard = guard,
                        .Log = log};
    auto server = qs::ftpd::Server::New(std::move(o));
    if (!server) return fail(s.Protocol, server.error());
    if (auto ok = (*server)->Listen(); !ok) return fail(s.Protocol + " listen", ok.error());
    servers.push_back(std::move(*server));
  }
  for (auto& server : servers) {
    serving.emplace_back([&server] {
      if (auto ok = server->Serve(); !ok) {
        std::fprintf(stderr, "ftp_serve: serve: %s\n", ok.error().message().c_str());
      }
    });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (auto& server : servers) (void)server->Stop();
  serving.clear();
  return 0;
}
