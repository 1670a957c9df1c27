// The assembly of listeners from a configuration: which slots open, how a failure unwinds what
// opened before it, and the handle on every live session.
#include "server/server.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "log/events.h"
#include "logbuf/logbuf.h"
#include "net/net.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::eventually;

// One server entry bound to loopback, with explicit TLS mode and a 15-minute idle timeout; port 0
// lets the system pick a port.
config::ServerConfig entry(std::string proto, uint16_t port, bool disabled = false) {
  config::ServerConfig s;
  s.Protocol = std::move(proto);
  s.Bind = "127.0.0.1";
  s.Port = port;
  s.Disabled = disabled;
  s.IdleTimeoutMinutes = 15;
  s.TLSMode = "explicit";
  return s;
}

// The port of an "address" attribute such as 127.0.0.1:40123.
uint16_t port_of(const std::string& address) {
  // rfind finds the colon before the port even for bracketed IPv6 addresses; std::stoi throws when
  // no number follows it.
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Binds the port and at once closes it again, since the Result is a temporary destroyed at the end
// of the expression.
bool port_free(uint16_t port) { return net::Listen("127.0.0.1", port).has_value(); }

// Reads one byte at a time so that nothing past the CRLF is taken; returns the partial line on an
// error or the end of the stream.
std::string read_line(net::Conn& c) {
  std::string line;
  std::array<char, 1> ch{};
  while (!line.ends_with("\r\n")) {
    auto n = c.Read(ch);
    if (!n || *n == 0) break;
    line += ch[0];
  }
  return line;
}

class ServerTest : public ::testing::Test {
 protected:
  // One user, alice, with read and list permissions and a home folder under the root.
  ServerTest() {
    fs::create_directories(tmp / "root" / "alice");
    cfg.Root = (tmp / "root").string();
    cfg.DataDir = (tmp / "data").string();
    config::UserConfig alice;
    alice.Username = "alice";
    alice.Password = "secret";
    alice.Home = "alice";
    alice.Permissions = {"read", "list"};
    cfg.Users = {alice};
  }

  Result<std::unique_ptr<Server>> start() { return Server::Start(cfg, nullptr, logger); }

  // Filters the log entries that buf holds by event name.
  std::vector<logbuf::Entry> events(std::string_view name) const {
    std::vector<logbuf::Entry> out;
    for (auto& e : buf->After(0, 1000)) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }
  // A missing attribute reads as "".
  static std::string attr(const logbuf::Entry& e, const std::string& key) {
    auto it = e.Attrs.find(key);
    return it == e.Attrs.end() ? "" : it->second.display();
  }

  qs::testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(1000);
  // The JSON handler's output is dropped; the test sees entries only through buf's handler.
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
};

TEST_F(ServerTest, DisabledEntryLeavesAnEmptySlotAndSessionsCarryTheirEntrysIndex) {
  // Slots follow positions in cfg.Servers: the disabled entry keeps slot 1 empty, and the second
  // ftp entry is slot 2.
  cfg.Servers = {entry("sftp", 0), entry("ftp", 0, true), entry("ftp", 0)};
  auto s = start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Server& srv = **s;

  auto listening = events(log::events::kListening);
  ASSERT_EQ(listening.size(), 2u);
  EXPECT_EQ(attr(listening[0], "proto"), "sftp");
  EXPECT_EQ(attr(listening[0], "address"), srv.Addr(0));
  EXPECT_EQ(attr(listening[1], "proto"), "ftp");
  EXPECT_EQ(attr(listening[1], "address"), srv.Addr(2));
  EXPECT_TRUE(srv.Addr(0).starts_with("127.0.0.1:")) << srv.Addr(0);
  EXPECT_EQ(srv.Addr(1), "");
  EXPECT_EQ(srv.Sessions(1), 0u);

  auto client = net::Dial("127.0.0.1", port_of(srv.Addr(2)), 5s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  (*client)->SetReadDeadline(net::Clock::now() + 10s);
  EXPECT_TRUE(read_line(**client).starts_with("220 ")) << "no greeting";
  // Polled, because the greeting can arrive before the server counts the session.
  ASSERT_TRUE(eventually([&] { return srv.Sessions(2) == 1; }));
  auto list = srv.SessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Server, 2);
  EXPECT_EQ(list[0].Protocol, "ftp");

  // Disconnect returns false and logs nothing for an id that matches no session.
  EXPECT_FALSE(srv.Disconnect(""));
  EXPECT_FALSE(srv.Disconnect("no-such-session"));
  EXPECT_TRUE(events(log::events::kDisconnectForced).empty());

  EXPECT_TRUE(srv.Disconnect(list[0].ID));
  auto forced = events(log::events::kDisconnectForced);
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(attr(forced[0], "proto"), "ftp");
  EXPECT_EQ(attr(forced[0], "remote"), list[0].Remote);
  // The user is empty because the client never logged in.
  EXPECT_EQ(attr(forced[0], "user"), "");
  EXPECT_EQ(attr(forced[0], "id"), list[0].ID);
  // The client sees its connection end.
  std::array<char, 256> rest{};
  // Starts at 1 so the loop runs at least once; it stops at an error, at the end of the stream, or
  // after 100 reads.
  Result<size_t> n = size_t{1};
  for (int i = 0; i < 100 && n && *n > 0; ++i) n = (*client)->Read(rest);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_TRUE(eventually([&] { return srv.Sessions(2) == 0; }));

  const uint16_t first = port_of(srv.Addr(0));
  EXPECT_TRUE(srv.Stop().has_value());
  EXPECT_TRUE(srv.Stop().has_value());  // a second Stop does nothing more
  // Stop must have closed the listener in slot 0, freeing its port.
  EXPECT_TRUE(port_free(first));
  EXPECT_FALSE(srv.Errors().TryTake().has_value());  // ended by Stop: nothing reported
}

// The ftp entry opens first; when the sftp entry fails on the busy port, Start must close the ftp
// listener again. taken keeps the port busy until the test ends.
TEST_F(ServerTest, PortTakenAfterAnOpenedListenerClosesItAgain) {
  auto taken = net::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  const uint16_t busy = port_of((*taken)->Addr());
  cfg.Servers = {entry("ftp", 0), entry("sftp", busy)};

  auto s = start();
  ASSERT_FALSE(s.has_value());
  const std::string prefix = "sftp server on 127.0.0.1:" + std::to_string(busy) + ": ";
  EXPECT_TRUE(s.error().message().starts_with(prefix)) << s.error().message();
  EXPECT_NE(s.error().message().find("in use"), std::string::npos) << s.error().message();

  auto listening = events(log::events::kListening);
  ASSERT_EQ(listening.size(), 1u);
  // Only ftp logged that it was listening, and its port is free again.
  EXPECT_TRUE(port_free(port_of(attr(listening[0], "address"))));
}

TEST_F(ServerTest, EveryEntryDisabledStartsWithNothingOpen) {
  cfg.Servers = {entry("ftp", 0, true), entry("sftp", 0, true)};
  auto s = start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(events(log::events::kListening).empty());
  EXPECT_TRUE((*s)->SessionList().empty());
  EXPECT_EQ((*s)->Addr(0), "");
  EXPECT_TRUE((*s)->Stop().has_value());
}

TEST_F(ServerTest, FailuresBeforeAnyListenerOpens) {
  std::ofstream(tmp / "file") << "x";
  // With both variables unset, no default data folder can be worked out.
  qs::testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  qs::testing::ScopedEnv no_home("HOME", std::nullopt);
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string message;  // the whole message, or its beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"root missing", [&](auto& c) { c.Root = (tmp / "nowhere").string(); },
       "root: stat " + (tmp / "nowhere").string() + ": no such file or directory"},
      {"root is a file", [&](auto& c) { c.Root = (tmp / "file").string(); },
       "root: " + (tmp / "file").string() + " is not a folder"},
      {"no data folder",
       [&](auto& c) {
         c.DataDir.clear();
         c.Dir.clear();
       },
       "data_dir: neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"unknown protocol",
       [&](auto& c) { c.Servers = {entry("ftp", 0, true), entry("gopher", 70)}; },
       "gopher server on 127.0.0.1:70: unknown protocol \"gopher\""},
      {"certificate missing",
       [&](auto& c) {
         auto e = entry("ftps", 2990);
         e.Bind = "0.0.0.0";
         e.CertFile = (tmp / "missing.pem").string();
         e.KeyFile = (tmp / "missing.key").string();
         c.Servers = {e};
       },
       "ftps server on 0.0.0.0:2990: certificate: …"},
      {"host key damaged",
       [&](auto& c) {
         auto e = entry("sftp", 2022);
         e.HostKeyFile = (tmp / "file").string();
         c.Servers = {e};
       },
       "sftp server on 127.0.0.1:2022: host key: …"},
  };
  for (const Case& c : cases) {
    config::Config changed = cfg;
    c.change(changed);
    auto s = Server::Start(changed, nullptr, logger);
    ASSERT_FALSE(s.has_value()) << c.name;
    const std::string& got = s.error().message();
    if (c.message.ends_with("…")) {
      // "…" is three bytes in UTF-8, so its length is taken from the string rather than counted as
      // 1.
      const std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      // Something must follow the prefix, since the cause is added after it.
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
  // No case opened a listener before failing.
  EXPECT_TRUE(events(log::events::kListening).empty());
}

// Put queues failures in order; Take returns them in that order and waits while the queue is
// empty, until a stop request makes it return nothing.
TEST(FailureQueue, ReportsWaitForTheWatcherInOrderAndStopWakesIt) {
  FailureQueue q;
  q.Put(Error("ftp server: first"));
  q.Put(Error("sftp server: second"));
  std::stop_source stop;
  auto a = q.Take(stop.get_token());
  auto b = q.Take(stop.get_token());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message(), "ftp server: first");
  EXPECT_EQ(b->message(), "sftp server: second");

  // The jthread joins when it leaves scope, after it has requested the stop.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.Take(stop.get_token()).has_value());
}

}  // namespace
}  // namespace qs::server
