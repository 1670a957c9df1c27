// Our SFTP server alone, for the benchmarks that run it beside a reference server: one account
// with every permission whose home is the given root, on a loopback port of the system's choice.
// Prints "port <n>" once listening and serves until its standard input ends.
//
//   sftp_serve <root> <data-folder> <user> <password>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "auth/auth.h"
#include "keys/keys.h"
#include "net/net.h"
#include "sftpd/server.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <root> <data-folder> <user> <password>\n", argv[0]);
    return 2;
  }
  qs::config::UserConfig account;
  account.Username = argv[3];
  account.Password = argv[4];
  account.Home = ".";
  account.Permissions = {"read", "write", "delete", "list"};
  auto users = qs::auth::NewStore({account});
  if (!users) {
    std::fprintf(stderr, "accounts: %s\n", users.error().message().c_str());
    return 1;
  }
  auto key = qs::keys::HostKey(argv[2], "");
  if (!key) {
    std::fprintf(stderr, "host key: %s\n", key.error().message().c_str());
    return 1;
  }
  qs::sftpd::Options o;
  o.Config.Protocol = "sftp";
  o.Config.Bind = "127.0.0.1";
  o.Config.Port = 0;
  o.RootDir = argv[1];
  o.Users = *users;
  o.HostKey = std::move(*key);
  qs::sftpd::Server server(std::move(o));
  if (auto s = server.Listen(); !s) {
    std::fprintf(stderr, "listen: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(qs::net::SplitHostPort(server.Addr())->port));
  std::fflush(stdout);
  std::jthread serving([&] {
    if (auto s = server.Serve(); !s) std::fprintf(stderr, "serve: %s\n", s.error().message().c_str());
  });
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (void)server.Stop();
  return 0;
}
