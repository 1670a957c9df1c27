// The driver around the engine: building, the engine's log filter, the idle close, stopping, and
// a home folder that cannot be opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ftpd/engine/engine.h"
#include "ftpd/ftpd_fixture.h"
#include "log/events.h"
#include "net/net.h"

namespace qs::ftpd::testing {
namespace {

namespace ev = log::events;

TEST(New, RefusesBadPassivePortsAndFtpsWithoutTls) {
  auto events = std::make_shared<Events>();
  const log::Logger log(events->handler());
  auto users = auth::NewStore({});
  ASSERT_TRUE(users);

  Options bad_range{.Config = {},
                    .RootDir = "/tmp",
                    .Users = *users,
                    .TLS = nullptr,
                    .Guard = nullptr,
                    .Log = log};
  bad_range.Config.Protocol = "ftp";
  bad_range.Config.PassivePorts = "60000-50000";
  const auto want = bad_range.Config.PassiveRange();
  ASSERT_FALSE(want);
  const auto got = Server::New(bad_range);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());

  Options no_tls = bad_range;
  no_tls.Config.PassivePorts = "";
  no_tls.Config.Protocol = "ftps";
  const auto ftps = Server::New(no_tls);
  ASSERT_FALSE(ftps);
  EXPECT_EQ(ftps.error().message(), "ftps: no TLS configuration");
}

// What the filter between the engine and the activity log lets through.
TEST(MinLevel, PassesWarningsAndTheIdleNoticeOnly) {
  auto events = std::make_shared<Events>();
  const log::Logger engine_log =
      log::Logger(MinLevel(events->handler(), log::kWarn)).With({{"proto", "ftp"}});
  EXPECT_TRUE(engine_log.Enabled(log::kInfo));
  EXPECT_FALSE(engine_log.Enabled(log::kDebug));
  EXPECT_TRUE(engine_log.Enabled(log::kError));

  engine_log.Debug("chatter");
  engine_log.Info("Client connected", {{"clientId", 1}});
  engine_log.Info(engine::kIdleNotice, {{"clientId", 7}, {"err", "read: timeout"}});
  engine_log.Warn("ftp_data_failed", {{"clientId", 2}});
  engine_log.Error("ftp_accept_failed", {{"err", "x"}});

  const auto all = events->all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, ev::kIdleTimeout);
  EXPECT_EQ(all[0].level, log::kInfo);
  EXPECT_EQ(all[0].attrs, (std::map<std::string, std::string>{
                              {"proto", "ftp"}, {"clientId", "7"}, {"err", "read: timeout"}}));
  EXPECT_EQ(all[1].name, "ftp_data_failed");
  EXPECT_EQ(all[1].level, log::kWarn);
  EXPECT_EQ(all[2].name, "ftp_accept_failed");
  EXPECT_EQ(all[2].level, log::kError);
}

// A driver whose idle time-out is a second, to watch the engine's idle close without a wait of
// minutes.
class QuickIdleDriver final : public engine::Driver {
 public:
  QuickIdleDriver() { settings.idle_timeout = std::chrono::seconds(1); }
  const engine::Settings& GetSettings() override { return settings; }
  Result<std::shared_ptr<const net::TLSConfig>> GetTLSConfig() override {
    return fail("TLS is not enabled on this server");
  }
  Result<std::string> ClientConnected(engine::Client&) override { return std::string("hi"); }
  void ClientDisconnected(engine::Client&) override { ++disconnected; }
  Result<std::shared_ptr<engine::FileSystem>> AuthUser(engine::Client&, std::string_view,
                                                       std::string_view) override {
    return fail("no");
  }
  engine::Settings settings;
  std::atomic<int> disconnected{0};
};

TEST(Engine, ClosesAnIdleClientWithTheIdleNotice) {
  auto events = std::make_shared<Events>();
  auto driver = std::make_shared<QuickIdleDriver>();
  engine::Server srv(driver, log::Logger(MinLevel(events->handler(), log::kWarn)));
  auto listener = net::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(srv.Listen(std::move(*listener)));
  std::jthread serving([&] { (void)srv.Serve(); });

  const auto hp = net::SplitHostPort(srv.Addr());
  auto conn = net::Dial("127.0.0.1", hp->port, std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
  std::string got;
  std::array<char, 512> buf;
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "220 hi\r\n421 Idle timeout, closing control connection\r\n");
  ASSERT_TRUE(eventually([&] { return driver->disconnected == 1; }));
  const auto idle = events->named(ev::kIdleTimeout);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].attrs.at("clientId"), "1");
  EXPECT_FALSE(idle[0].attrs.at("err").empty());
  (void)srv.Stop();
}

TEST(Driver, StopClosesEveryClient) {
  FtpServer srv({});
  auto child = srv.spawn_python(R"PY(
import ftplib, sys
host, port = sys.argv[1], int(sys.argv[2])
clients = []
for _ in range(3):
    f = ftplib.FTP()
    f.connect(host, port, timeout=30)
    clients.append(f)
clients[0].login('alice', 'secret')
print('connected', flush=True)
for f in clients:
    try:
        f.voidresp()  # returns when the server ends the connection
    except (EOFError, *ftplib.all_errors):
        pass
print('closed')
)PY");
  ASSERT_TRUE(eventually([&] { return child->out() == "connected\n"; }, std::chrono::seconds(30)))
      << child->err();
  EXPECT_EQ(srv.server().Sessions(), 3u);
  ASSERT_TRUE(srv.server().Stop());
  ASSERT_EQ(child->wait(std::chrono::seconds(30)), 0) << child->err();
  EXPECT_EQ(child->out(), "connected\nclosed\n");
  ASSERT_TRUE(eventually([&] { return srv.events().named(ev::kDisconnect).size() == 3; }));
  for (const auto& e : srv.events().named(ev::kDisconnect)) {
    EXPECT_EQ(e.attrs.at("proto"), "ftp");
    EXPECT_THAT(e.attrs.at("remote"), ::testing::StartsWith("127.0.0.1:"));
  }
  EXPECT_EQ(srv.server().Sessions(), 0u);
}

// An administrator's disconnect of a session in the middle of a download ends both of its
// connections; the other session stays.
TEST(Driver, DisconnectEndsTheSessionsConnections) {
  FtpServer srv({});
  std::filesystem::create_directories(srv.root() / "alice");
  std::ofstream(srv.root() / "alice" / "big.bin").close();
  std::filesystem::resize_file(srv.root() / "alice" / "big.bin", 1 << 30);
  auto child = srv.spawn_python(R"PY(
import ftplib, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
other = ftplib.FTP()
other.connect(host, port, timeout=30)
ftp = ftplib.FTP()
ftp.connect(host, port, timeout=30)
ftp.login('alice', 'secret')
ftp.voidcmd('TYPE I')
conn = ftp.transfercmd('RETR big.bin')
conn.recv(1000)
print('downloading', flush=True)
conn.settimeout(30)
try:
    while conn.recv(65536):
        pass
except OSError:
    pass
try:
    ftp.getmultiline()
    ftp.getmultiline()
except (EOFError, *ftplib.all_errors):
    pass
print('closed', flush=True)
assert other.sendcmd('NOOP').startswith('200')
)PY");
  ASSERT_TRUE(eventually([&] { return child->out() == "downloading\n"; }, std::chrono::seconds(30)))
      << child->err();
  const auto sessions = srv.server().SessionList();
  ASSERT_EQ(sessions.size(), 2u);
  const auto alice = std::find_if(sessions.begin(), sessions.end(),
                                  [](const session::Info& i) { return i.User == "alice"; });
  ASSERT_NE(alice, sessions.end());
  EXPECT_TRUE(srv.server().Disconnect(alice->ID));
  ASSERT_EQ(child->wait(std::chrono::seconds(60)), 0) << child->err();
  EXPECT_EQ(child->out(), "downloading\nclosed\n");
  // The other session ended with the script.
  ASSERT_TRUE(eventually([&] { return srv.server().Sessions() == 0; }));
  EXPECT_FALSE(srv.server().Disconnect(alice->ID));
  const auto failed = srv.events().named(ev::kDownloadFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs.at("path"), "/big.bin");
}

TEST(Driver, HomeThatCannotBeOpened) {
  FtpServer srv({});
  // alice's home is a file, so it cannot be opened as a folder.
  std::ofstream(srv.root() / "alice") << "not a folder";
  const auto r = srv.python(R"PY(
import ftplib, sys
host, port = sys.argv[1], int(sys.argv[2])
f = ftplib.FTP()
f.connect(host, port, timeout=20)
try:
    f.login('alice', 'secret')
    raise SystemExit('signed in')
except ftplib.error_perm as e:
    assert str(e) == '530 home folder is unavailable', str(e)
print('ok')
)PY");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto home = srv.events().named(ev::kHomeUnavailable);
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].level, log::kError);
  EXPECT_EQ(home[0].attrs.at("user"), "alice");
  EXPECT_EQ(home[0].attrs.at("proto"), "ftp");
  EXPECT_FALSE(home[0].attrs.at("error").empty());
  EXPECT_TRUE(srv.events().named(ev::kLogin).empty());
}

}  // namespace
}  // namespace qs::ftpd::testing
