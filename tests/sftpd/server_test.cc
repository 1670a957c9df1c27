// The SFTP server through real clients: paramiko for the protocol's behaviour and OpenSSH's own
// sftp for whole transfers, against a server started in this process on 127.0.0.1.
#include "sftpd/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "auth/auth.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "log/events.h"
#include "logbuf/logbuf.h"
#include "net/net.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::sftpd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::Child;
using qs::testing::eventually;

// Found beside this source through the path the compiler records in __FILE__, so the tests do not
// depend on the working directory.
const fs::path kClient = fs::path(__FILE__).parent_path() / "client.py";

void write_file(const fs::path& p, std::string_view content) {
  // The temporary stream is flushed and closed at the end of the statement, so the content is on
  // disk before the next line; a failure to open or write is not reported.
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  return qs::testing::read_text(p);
}

// A missing key gives an empty string rather than throwing, so the comparison fails with a
// readable message; values are compared as their displayed text, so a byte count reads as "5".
std::string attr(const logbuf::Entry& e, const std::string& key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? "" : it->second.display();
}

config::UserConfig account(std::string name, std::string home, std::vector<std::string> perms) {
  config::UserConfig u;
  u.Username = name;
  // Every password is "pw-" followed by the name, e.g. "pw-alice", the same rule client() applies
  // when no password is given and the one the OpenSSH test hands to sshpass.
  u.Password = "pw-" + name;
  u.Home = std::move(home);
  u.Permissions = std::move(perms);
  return u;
}

class SftpServerTest : public ::testing::Test {
 protected:
  // Prepares the root before any server exists: carol's home with one file, a file outside every
  // home whose content must stay "secret", and a regular file named "blocked" that serves as
  // dave's home, so opening it fails.
  SftpServerTest() {
    fs::create_directories(root / "carol");
    write_file(root / "carol" / "seed.txt", "seed");
    write_file(root / "outside.txt", "secret");
    write_file(root / "blocked", "a file where a home should be");
  }

  ~SftpServerTest() override {
    // The body runs before any member is destroyed, so Serve returns before the serving thread is
    // joined; members then go in reverse order, ending any children still running first and
    // removing tmp last. The result is ignored because a test may have stopped the server already.
    if (server) (void)server->Stop();
  }

  // Starts the server; `tune` may change the options first.
  void start(const std::function<void(Options&)>& tune = {}) {
    // Set before guard::New, which receives them: two counted failures ban the address, which the
    // wrong-password test relies on.
    security.MaxLoginFailures = 2;
    security.BanMinutes = 5;
    guard = guard::New(logger, security);
    // Four accounts: alice with every permission, bob without delete, carol with read only, and
    // dave whose home is the file "blocked".
    auto users = auth::NewStore({account("alice", "alice", {"read", "write", "delete", "list"}),
                                 account("bob", "bob", {"read", "write", "list"}),
                                 account("carol", "carol", {"read"}),
                                 account("dave", "blocked", {"read", "list"})});
    ASSERT_TRUE(users.has_value()) << users.error().message();
    auto key = keys::HostKey(tmp / "data", "");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    Options o;
    o.Config.Protocol = "sftp";
    o.Config.Bind = "127.0.0.1";
    // Port 0 lets the system pick a free port; the one chosen is read back from Addr() once Listen
    // has bound it.
    o.Config.Port = 0;
    o.RootDir = root;
    o.Users = *users;
    o.HostKey = std::move(*key);
    o.Guard = guard;
    o.Log = logger;
    // Runs last so a test can override any of the values set above.
    if (tune) tune(o);
    server = std::make_unique<Server>(std::move(o));
    // Listening before the thread starts means the port is known before any client is launched,
    // and connections made before Serve runs wait in the socket's queue.
    ASSERT_TRUE(server->Listen().has_value());
    port = net::SplitHostPort(server->Addr())->port;
    // Serve runs until Stop; its Status lands in served, which is read only after the thread has
    // been joined.
    serving = std::jthread([this] { served = server->Serve(); });
  }

  // Runs a case of client.py as `user` and waits for it to end.
  Child& client(const std::string& name, const std::string& user, std::string password = "") {
    // An empty password means the right one, by the rule account() uses.
    if (password.empty()) password = "pw-" + user;
    // Each child gets its own output folder numbered by the children started so far, e.g. the
    // third one writes tmp/client-2/stdout and stderr.
    const fs::path out = tmp / ("client-" + std::to_string(children.size()));
    fs::create_directories(out);
    // Returns as soon as the process starts; callers wait on it. Children are held as unique_ptr,
    // so the returned reference stays valid as the vector grows, and each lives until the fixture
    // ends. The empty map leaves the environment as inherited.
    children.push_back(
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", kClient.string(), name,
                                                         std::to_string(port), user, password},
                                std::map<std::string, std::optional<std::string>>{}, out));
    return *children.back();
  }

  void run_client(const std::string& name, const std::string& user, std::string password = "") {
    Child& c = client(name, user, password);
    // No value after 120 s means the case is still running; the fixture's destructor then kills
    // it. Success needs both exit status 0 and "ok" in the output.
    auto status = c.wait(120s);
    ASSERT_TRUE(status.has_value()) << name << " did not end";
    EXPECT_EQ(*status, 0) << name << ":\n" << c.out() << c.err();
    EXPECT_NE(c.out().find("ok"), std::string::npos) << c.out() << c.err();
  }

  std::vector<logbuf::Entry> events(std::string_view name) const {
    std::vector<logbuf::Entry> out;
    // Filters the whole buffer, asked for up to the 10000 entries it was created to hold, by event
    // name, keeping the logged order.
    for (auto& e : buf->After(0, 10000)) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Only the order of names, for checking which event came first and which last.
    for (auto& e : buf->After(0, 10000)) out.push_back(e.Event);
    return out;
  }
  // Waits until the connection's handling has logged its end and the session is gone.
  bool ended(size_t disconnects = 1) {
    return eventually(
        [&] {
          // A disconnect event alone is not enough, as the session may still be counted; e.g.
          // ended(2) after two clients waits for two disconnects and no sessions.
          return events(log::events::kDisconnect).size() >= disconnects && server->Sessions() == 0;
        },
        60s);
  }

  qs::testing::TempDir tmp;
  fs::path root = tmp / "root";
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(10000);
  // Events go through the buffer, where the tests read them, into a JSON handler whose sink
  // discards its output.
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  config::SecurityConfig security;
  std::shared_ptr<guard::Guard> guard;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  Status served;
  std::jthread serving;
  std::vector<std::unique_ptr<Child>> children;
};

TEST_F(SftpServerTest, FileOperationsThroughParamikoWithTheirEvents) {
  start();
  run_client("files", "alice");
  ASSERT_TRUE(ended());
  // After the files case alice's docs folder no longer exists, and the file beside the homes keeps
  // its content.
  EXPECT_FALSE(fs::exists(root / "alice" / "docs"));
  EXPECT_EQ(read_file(root / "outside.txt"), "secret");

  auto connect = events(log::events::kConnect);
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(attr(connect[0], "proto"), "sftp");
  // The remote address of the connect event is matched against the login and disconnect events,
  // tying all three to one connection.
  const std::string remote = attr(connect[0], "remote");
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  auto login = events(log::events::kLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(attr(login[0], "user"), "alice");
  EXPECT_EQ(attr(login[0], "remote"), remote);
  EXPECT_EQ(attr(login[0], "proto"), "sftp");
  auto uploads = events(log::events::kUpload);
  ASSERT_EQ(uploads.size(), 3u);
  // Paths are logged as the client names them inside its home, with a leading slash, not as host
  // paths.
  EXPECT_EQ(attr(uploads[0], "path"), "/docs/b.txt");
  EXPECT_EQ(attr(uploads[0], "bytes"), "5");
  EXPECT_EQ(attr(uploads[0], "user"), "alice");
  EXPECT_EQ(events(log::events::kRename).size(), 2u);
  EXPECT_EQ(events(log::events::kMkdir).size(), 1u);
  EXPECT_EQ(events(log::events::kDelete).size(), 3u);
  EXPECT_EQ(names().back(), log::events::kDisconnect);
  EXPECT_EQ(attr(events(log::events::kDisconnect)[0], "remote"), remote);
}

TEST_F(SftpServerTest, SetStatusAndAppend) {
  start();
  run_client("attrs", "alice");
}

TEST_F(SftpServerTest, StatVfsDescribesTheHomesFileSystem) {
  start();
  run_client("statvfs", "alice");
}

TEST_F(SftpServerTest, PermissionsHoldThroughTheProtocol) {
  start();
  run_client("nodelete", "bob");
  run_client("readonly", "carol");
  // Waits for the disconnects of both clients before reading their denials.
  ASSERT_TRUE(ended(2));
  std::vector<std::string> denied;
  // Each denial becomes "op path", e.g. "open /new.txt", so a pair can be found whichever client
  // caused it.
  for (auto& e : events(log::events::kDenied))
    denied.push_back(attr(e, "op") + " " + attr(e, "path"));
  EXPECT_NE(std::find(denied.begin(), denied.end(), "open /new.txt"), denied.end());
  EXPECT_NE(std::find(denied.begin(), denied.end(), "mkdir /d"), denied.end());
  EXPECT_FALSE(fs::exists(root / "carol" / "up.txt"));
  EXPECT_EQ(read_file(root / "bob" / "new.txt"), "first");
}

TEST_F(SftpServerTest, OnlyTheSftpSubsystemOnSessionChannels) {
  start();
  run_client("channels", "alice");
}

TEST_F(SftpServerTest, WrongPasswordsAreCountedAndTheBannedAddressIsToldNothingMore) {
  start();
  run_client("wrong", "alice", "not-the-password");
  ASSERT_TRUE(ended());
  auto failed = events(log::events::kLoginFailed);
  // Three failures: the first two are counted against the limit of 2 set in start(), and the third
  // arrives once the address is already banned.
  ASSERT_EQ(failed.size(), 3u);
  // The counted failures carry no reason attribute; only the refused attempt says why.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(attr(failed[i], "user"), "alice");
    EXPECT_EQ(attr(failed[i], "proto"), "sftp");
    EXPECT_EQ(failed[i].Attrs.count("reason"), 0u);
  }
  EXPECT_EQ(attr(failed[2], "reason"), "address is blocked");
  // The ban came from the two counted failures; the third attempt did not lengthen it.
  auto blocked = events(log::events::kBlocked);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(attr(blocked[0], "level"), "1");
  EXPECT_EQ(events(log::events::kLogin).size(), 0u);
  auto all = names();
  // Even without a login the connection's events begin with connect and end with disconnect.
  EXPECT_EQ(all.front(), log::events::kConnect);
  EXPECT_EQ(all.back(), log::events::kDisconnect);
}

TEST_F(SftpServerTest, PublicKeysAreNotAccepted) {
  start();
  run_client("pubkey", "alice");
  ASSERT_TRUE(ended());
  EXPECT_EQ(events(log::events::kLogin).size(), 0u);
}

TEST_F(SftpServerTest, AHomeThatCannotBeOpenedEndsTheConnection) {
  start();
  // dave's home is the regular file "blocked", so it cannot be opened; only the end of the client
  // is awaited, not its exit status.
  Child& c = client("files", "dave");
  ASSERT_TRUE(c.wait(60s).has_value());
  ASSERT_TRUE(ended());
  auto e = events(log::events::kHomeUnavailable);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Level, "ERROR");
  EXPECT_EQ(attr(e[0], "user"), "dave");
  EXPECT_FALSE(attr(e[0], "error").empty());
  // No login event is logged for dave, although his password was right.
  EXPECT_EQ(events(log::events::kLogin).size(), 0u);
}

TEST_F(SftpServerTest, AClientThatSaysNothingIsClosedAtTheSignInDeadline) {
  start([](Options& o) { o.SignInTime = 300ms; });
  // A plain TCP connection that never sends anything, not even its own version line.
  auto conn = net::Dial("127.0.0.1", port, 10s);
  ASSERT_TRUE(conn.has_value());
  (*conn)->SetReadDeadline(net::Clock::now() + 30s);
  char buf[512];
  std::string got;
  // Reads until end of stream or an error; the 30 s deadline bounds the loop should the server
  // never close.
  while (true) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  // The server's identification line arrives first, and the close after the sign-in time is what
  // ends the read.
  EXPECT_TRUE(got.starts_with("SSH-2.0-quaystone\r\n")) << got;
  ASSERT_TRUE(ended());
  // Only connect and disconnect: no failed sign-in is logged for a client that never tried.
  EXPECT_EQ(names(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(SftpServerTest, TheIdleLimitClosesASilentSession) {
  start([](Options& o) {
    // The event reports the configured minutes, while Idle sets the actual wait to 300 ms; the
    // check on "minutes" below reads "1" from the configuration.
    o.Config.IdleTimeoutMinutes = 1;
    o.Idle = 300ms;
  });
  run_client("idle", "alice");
  ASSERT_TRUE(ended());
  auto idle = events(log::events::kIdleTimeout);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(attr(idle[0], "minutes"), "1");
  EXPECT_EQ(attr(idle[0], "user"), "alice");
  EXPECT_EQ(attr(idle[0], "proto"), "sftp");
}

TEST_F(SftpServerTest, KeepAliveClosesAClientThatStoppedAnswering) {
  start([](Options& o) { o.KeepaliveEvery = 200ms; });
  // The hold case prints "holding" once it is in place; the poll waits for that before freezing
  // it.
  Child& c = client("hold", "alice");
  ASSERT_TRUE(eventually([&] { return c.out().find("holding") != std::string::npos; }, 60s));
  // A stopped process answers no keepalive probe, while its connection stays open.
  c.signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return !events(log::events::kKeepaliveTimeout).empty(); }, 60s));
  // Resumed so the client can finish and be reaped instead of staying stopped.
  c.signal(SIGCONT);
  ASSERT_TRUE(ended());
  auto e = events(log::events::kKeepaliveTimeout)[0];
  EXPECT_EQ(e.Level, "WARN");
  EXPECT_EQ(attr(e, "user"), "alice");
  // The upload that was open is reported as broken off.
  auto failed = events(log::events::kUploadFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(attr(failed[0], "bytes"), "1000");
}

TEST_F(SftpServerTest, AnsweringClientsAreKeptAlive) {
  // Probes far apart enough that even a client on a loaded machine answers each one before the
  // next tick: closing it would need three whole intervals without any packet from it.
  start([](Options& o) { o.KeepaliveEvery = 500ms; });
  Child& c = client("hold", "alice");
  ASSERT_TRUE(eventually([&] { return c.out().find("holding") != std::string::npos; }, 60s));
  // Eight probe intervals with a client that answers: no timeout, still one session. Nothing
  // can be awaited here; the passing of time is what is under test.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(events(log::events::kKeepaliveTimeout).empty());
  EXPECT_EQ(server->Sessions(), 1u);
}

TEST_F(SftpServerTest, DisconnectAndStopEndSessionsAndReportOpenTransfers) {
  start();
  Child& first = client("hold", "alice");
  ASSERT_TRUE(eventually([&] { return first.out().find("holding") != std::string::npos; }, 60s));
  // The live session is found through SessionList and ended by its ID.
  auto list = server->SessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].User, "alice");
  EXPECT_EQ(list[0].Protocol, "sftp");
  EXPECT_TRUE(server->Disconnect(list[0].ID));
  auto first_status = first.wait(60s);
  ASSERT_TRUE(first_status.has_value());
  EXPECT_EQ(*first_status, 0) << first.err();
  ASSERT_TRUE(ended());

  Child& second = client("hold", "alice");
  ASSERT_TRUE(eventually([&] { return second.out().find("holding") != std::string::npos; }, 60s));
  // Stop returns only after the remaining session is gone: the count is 0 straight after, with no
  // polling.
  ASSERT_TRUE(server->Stop().has_value());
  EXPECT_EQ(server->Sessions(), 0u);
  EXPECT_EQ(events(log::events::kDisconnect).size(), 2u);
  // One broken-off upload per held session, one ended by Disconnect and one by Stop.
  EXPECT_EQ(events(log::events::kUploadFailed).size(), 2u);
  // Joined before served is read, since the serving thread writes it.
  serving.join();
  EXPECT_TRUE(served.has_value());
}

// Clients that ask for a large file and then stop reading: one whose channel window closes, one
// frozen whole behind a wide window, so the socket fills. Neither holds up another session, and
// Stop ends both.
TEST_F(SftpServerTest, ClientsThatStopReadingHoldUpNeitherOtherSessionsNorStop) {
  start();
  fs::create_directories(root / "bob");
  {
    std::ofstream big(root / "bob" / "big.bin", std::ios::binary);
    // Seeking to one byte short of 64 MiB and writing one byte gives a 67108864-byte file without
    // writing the rest.
    big.seekp(64 * 1024 * 1024 - 1);
    big.put('\0');
  }
  // Both cases print "stalled" once stuck; the loop waits for each before going on.
  Child& narrow = client("stall", "bob");
  Child& wide = client("stall_wide", "bob");
  for (Child* c : {&narrow, &wide}) {
    ASSERT_TRUE(eventually([&] { return c->out().find("stalled") != std::string::npos; }, 60s))
        << c->out() << c->err();
  }
  // Frozen so it reads nothing at all and the socket toward it fills.
  wide.signal(SIGSTOP);
  // A whole other session has to succeed meanwhile.
  run_client("files", "alice");
  // After alice's session ends, only the two stalled ones remain.
  EXPECT_TRUE(eventually([&] { return server->Sessions() == 2; }, 60s)) << server->Sessions();

  // Stop runs on another thread so its duration can be bounded at 60 s.
  auto stopped = std::async(std::launch::async, [&] { return server->Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "Stop did not return";
  EXPECT_TRUE(stopped.get().has_value());
  // Resumed only after Stop, which had to end its session while it was frozen.
  wide.signal(SIGCONT);
  EXPECT_EQ(server->Sessions(), 0u);
  // Both downloads were cut short and say so.
  auto failed = events(log::events::kDownloadFailed);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& e : failed) {
    EXPECT_EQ(attr(e, "user"), "bob");
    // Fewer bytes than the 64 MiB file shows each download ended early.
    EXPECT_LT(std::stoll(attr(e, "bytes")), 64ll * 1024 * 1024);
  }
}

// OpenSSH's sftp client in batch mode: a large file and a folder up and down, byte for byte.
TEST_F(SftpServerTest, OpenSshClientMovesLargeFilesAndFoldersIntact) {
  start();
  const fs::path local = tmp / "local";
  fs::create_directories(local / "tree" / "sub");
  // A fixed seed gives the same bytes every run; 24 MiB plus 123 makes 25165947 bytes, so the file
  // does not end on a round size.
  std::mt19937_64 rng(42);
  std::string big(24 * 1024 * 1024 + 123, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  write_file(local / "big.bin", big);
  // Even i go into tree itself, odd into sub; each file has 4096 + i copies of one letter, e.g. f3
  // lands in sub as 4099 'd's.
  for (int i = 0; i < 30; ++i) {
    write_file(local / "tree" / (i % 2 ? "sub" : ".") / ("f" + std::to_string(i)),
               std::string(4096 + i, static_cast<char>('a' + i % 26)));
  }
  // The batch uploads and fetches back the big file, does the same for the tree recursively, then
  // lists the tree and runs df.
  write_file(tmp / "batch", "put " + (local / "big.bin").string() + " big.bin\n" + "get big.bin " +
                                (local / "big.back").string() + "\n" + "put -r " +
                                (local / "tree").string() + " tree\n" + "get -r tree " +
                                (local / "tree.back").string() + "\n" + "ls -l tree\n" + "df\n");
  fs::create_directories(tmp / "openssh");
  // sshpass answers the password prompt; the options skip checks on the fresh host key and rule
  // out public key sign-in.
  Child c({"/usr/bin/sshpass", "-p", "pw-alice", "/usr/bin/sftp", "-oStrictHostKeyChecking=no",
           "-oUserKnownHostsFile=/dev/null", "-oPubkeyAuthentication=no", "-oBatchMode=no", "-P",
           std::to_string(port), "-b", (tmp / "batch").string(), "alice@127.0.0.1"},
          {}, tmp / "openssh");
  auto status = c.wait(120s);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << c.out() << c.err();
  // "df" asks statvfs@openssh.com and prints its figures under "Size", "Used" and "Avail".
  EXPECT_NE(c.out().find("Avail"), std::string::npos) << c.out() << c.err();
  // Compared whole with ==, not EXPECT_EQ, so a mismatch does not print 24 MiB of bytes.
  EXPECT_TRUE(read_file(root / "alice" / "big.bin") == big);
  EXPECT_TRUE(read_file(local / "big.back") == big);
  for (int i = 0; i < 30; ++i) {
    const fs::path rel = fs::path(i % 2 ? "sub" : ".") / ("f" + std::to_string(i));
    EXPECT_EQ(read_file(root / "alice" / "tree" / rel), read_file(local / "tree" / rel)) << rel;
    EXPECT_EQ(read_file(local / "tree.back" / rel), read_file(local / "tree" / rel)) << rel;
  }
  ASSERT_TRUE(ended());
  // 31 each way: big.bin plus the 30 files of the tree.
  EXPECT_EQ(events(log::events::kUpload).size(), 31u);
  EXPECT_EQ(events(log::events::kDownload).size(), 31u);
}

}  // namespace
}  // namespace qs::sftpd
