// The service manager with real servers on loopback ports: start and stop, the watch on a run,
// applying edited configurations, the read side and the API tokens.
#include "core/manager.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "auth/auth.h"
#include "log/events.h"
#include "net/net.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::core {
namespace {

namespace fs = std::filesystem;
namespace ev = log::events;
using namespace std::chrono_literals;
using qs::testing::eventually;
using qs::testing::read_text;

// A loopback port that was free a moment ago.
uint16_t free_port() {
  // Binding port 0 lets the system choose a free port, which is read after the last colon of the
  // address. The listener closes on return, so another process may take the port before the test
  // binds it.
  auto l = net::Listen("127.0.0.1", 0);
  const std::string a = (*l)->Addr();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// Shuts down this process's listening socket on `port`, so that its accept loop fails.
bool break_listener(uint16_t port) {
  // Each entry in /proc/self/fd is one of this process's descriptors. getsockname fails for
  // descriptors that are not sockets, so those are skipped.
  for (const auto& fd_entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(fd_entry.path().filename());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    // SO_ACCEPTCONN is non-zero only for a listening socket, which skips connected sockets on the
    // same port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    if (ss.ss_family != AF_INET || ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != port) continue;
    // shutdown rather than close keeps the descriptor number owned by the server while its pending
    // accept fails.
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Builds a configuration with two enabled servers on free loopback ports, and alice with a home
  // folder that exists under the root. The test passes 4 as the second argument of auth::Hash,
  // below the cost of 10 that the manager gives passwords it hashes itself. Log saving is off, so
  // no event files are written unless a test turns it on. Tests may change cfg further before
  // calling make().
  ManagerTest() {
    fs::create_directories(tmp / "root" / "alice");
    cfg.Root = (tmp / "root").string();
    cfg.DataDir = (tmp / "data").string();
    cfg.Servers = {server("ftp", free_port()), server("sftp", free_port())};
    config::UserConfig alice;
    alice.Username = "alice";
    alice.PasswordHash = *auth::Hash("alice-pw", 4);
    alice.Home = "alice";
    alice.Permissions = {"read", "write", "delete", "list"};
    cfg.Users = {alice};
    config::AdminConfig admin;
    admin.Bind = "127.0.0.1";
    admin.Port = 8080;
    admin.PasswordHash = *auth::Hash("admin-pw", 4);
    cfg.Admin = admin;
    cfg.Log = config::LogConfig{.Save = false};
  }

  // Stop's result is discarded because the manager may already be stopped. Close runs after it.
  ~ManagerTest() override {
    if (m) {
      (void)m->Stop();
      m->Close();
    }
  }

  static config::ServerConfig server(std::string proto, uint16_t port, bool disabled = false) {
    config::ServerConfig s;
    s.Protocol = std::move(proto);
    s.Bind = "127.0.0.1";
    s.Port = port;
    s.Disabled = disabled;
    return s;
  }

  // Saves the configuration, loads it back as start-up would and makes the manager.
  void make() {
    // The configuration goes through the file and back, so the manager starts from what Load
    // produces, with the file at `path` as the one Apply and the token calls rewrite.
    ASSERT_TRUE(cfg.Save(path).has_value());
    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    m = Manager::New(path, std::move(*loaded), logger);
    // Attaches the shared buffer, from which the helpers below read the logged events.
    m->KeepLogs(buf);
  }

  // Lists event names logged after the entry ID `after`, up to 10000 of them.
  std::vector<std::string> names(uint64_t after = 0) const {
    std::vector<std::string> out;
    for (auto& e : buf->After(after, 10000)) out.push_back(e.Event);
    return out;
  }
  std::vector<logbuf::Entry> events(std::string_view name) const {
    std::vector<logbuf::Entry> out;
    for (auto& e : buf->After(0, 10000)) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }
  // Gives the ID of the single entry After(0, 1) returns, or 0 for an empty buffer. The tests use
  // it as a mark, so names(mark) lists only what is logged later.
  uint64_t last_id() const {
    auto all = buf->After(0, 1);
    return all.empty() ? 0 : all.back().ID;
  }

  // tmp is declared first because path is built from it. buf is declared before logger, whose
  // handler it provides.
  qs::testing::TempDir tmp;
  fs::path path = tmp / "quaystone.json";
  config::Config cfg;
  // The buffer keeps 100 entries.
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(100);
  // Events pass through the buffer's handler into a JSON handler whose output is dropped, so the
  // buffer is the only place they can be seen.
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  std::shared_ptr<Manager> m;
};

TEST_F(ManagerTest, StartStopAndTheCountersOfEachRun) {
  // The third server is disabled and uses a fixed port, so it is listed but never bound.
  cfg.Servers.push_back(server("ftp", 2121, true));
  make();

  auto stopped = m->Status();
  EXPECT_EQ(stopped.json(),
            fmt::format(R"({{"version":"1.0.0","running":false,"servers":[)"
                        R"({{"protocol":"ftp","address":"127.0.0.1:{}","running":false,"disabled":false,"sessions":0}},)"
                        R"({{"protocol":"sftp","address":"127.0.0.1:{}","running":false,"disabled":false,"sessions":0}},)"
                        R"({{"protocol":"ftp","address":"127.0.0.1:2121","running":false,"disabled":true,"sessions":0}}]}})",
                        cfg.Servers[0].Port, cfg.Servers[1].Port));
  // With nothing running there is no session to disconnect. Stopping a stopped manager succeeds
  // and logs no "stopped" event.
  EXPECT_FALSE(m->Disconnect("anything"));
  EXPECT_TRUE(m->Stop().has_value());
  EXPECT_TRUE(events(ev::kStopped).empty());

  ASSERT_TRUE(m->Start().has_value());
  // Counted here: the upload and both downloads. The NumberText "77" counts as 77 and 2.9 counts
  // as 2, giving 79 bytes down. The failed upload counts only as a failure, and rename and mkdir
  // are not counted at all.
  logger.Info(ev::kUpload, {{"proto", "ftp"}, {"user", "alice"}, {"path", "/a"}, {"bytes", 1024}});
  logger.Info(ev::kDownload, {{"bytes", log::NumberText{"77"}}});
  logger.Info(ev::kDownload, {{"bytes", 2.9}});
  logger.Warn(ev::kUploadFailed, {{"bytes", 5000}});
  logger.Info(ev::kRename, {{"path", "/a"}, {"target", "/b"}});
  logger.Info(ev::kMkdir, {{"path", "/d"}});
  auto stats = m->Stats();
  ASSERT_TRUE(stats.Since.has_value());
  EXPECT_EQ(stats.Uploads, 1);
  EXPECT_EQ(stats.BytesUp, 1024);
  EXPECT_EQ(stats.Downloads, 2);
  EXPECT_EQ(stats.BytesDown, 79);
  EXPECT_EQ(stats.Failures, 1);

  // A second Start changes nothing, counters included.
  ASSERT_TRUE(m->Start().has_value());
  EXPECT_EQ(m->Stats().Uploads, 1);
  EXPECT_EQ(events(ev::kListening).size(), 2u);
  auto running = m->Status();
  EXPECT_TRUE(running.Running);
  EXPECT_TRUE(running.Since.has_value());
  EXPECT_TRUE(running.Servers[0].Running);
  EXPECT_FALSE(running.Servers[2].Running);
  EXPECT_TRUE(running.Servers[2].Disabled);

  const uint64_t before_stop = last_id();
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(names(before_stop), std::vector<std::string>{"stopped"});
  // A fresh run starts its counters at zero.
  ASSERT_TRUE(m->Start().has_value());
  EXPECT_EQ(m->Stats().Uploads, 0);

  // The file events outlive the run and come newest first: mkdir, rename, the two downloads and
  // then the upload.
  auto recent = m->RecentFiles();
  ASSERT_EQ(recent.size(), 5u);
  JsonWriter w;
  recent[0].write_json(w);
  // For this mkdir, nothing but its path follows the event name in the JSON.
  EXPECT_EQ(w.str().substr(w.str().find("\"event\"")), R"("event":"mkdir","path":"/d"})");
  EXPECT_EQ(recent[1].Target, "/b");
  EXPECT_EQ(recent[1].Bytes, 0);
  EXPECT_EQ(recent[2].Bytes, 2);
  EXPECT_EQ(recent[4].Event, "upload");
  EXPECT_EQ(recent[4].Protocol, "ftp");
  EXPECT_EQ(recent[4].Bytes, 1024);
}

TEST_F(ManagerTest, RecentFilesAreTheNewestThirtyFileEvents) {
  make();
  // There are 200 events in all, half of them logins, which are not file events. Only the newest
  // thirty uploads are returned, /f99 down to /f70.
  for (int i = 0; i < 100; ++i) {
    logger.Info(ev::kUpload, {{"path", "/f" + std::to_string(i)}, {"bytes", i}});
    logger.Info(ev::kLogin, {{"user", "alice"}});
  }
  auto recent = m->RecentFiles();
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent.front().Path, "/f99");
  EXPECT_EQ(recent.back().Path, "/f70");
  EXPECT_EQ(recent.back().Bytes, 70);
}

TEST_F(ManagerTest, FailedStartIsKeptLoggedAndResetsTheCounters) {
  make();
  logger.Info(ev::kUpload, {{"bytes", 1}});
  // Removing the root makes Start fail. The upload logged before it must no longer be counted,
  // because the failed start still reset the counters.
  fs::remove_all(tmp / "root");
  auto st = m->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("root: ")) << st.error().message();
  EXPECT_EQ(m->Stats().Uploads, 0);
  auto status = m->Status();
  EXPECT_FALSE(status.Running);
  // The start error is kept in Status and logged once, at ERROR level, with the same text.
  EXPECT_EQ(status.Error, st.error().message());
  auto failed = events(ev::kStartFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Level, "ERROR");
  EXPECT_EQ(attrString(failed[0], "error"), st.error().message());
}

TEST_F(ManagerTest, ListenerFailingWhileRunningIsReportedOnce) {
  make();
  ASSERT_TRUE(m->Start().has_value());
  // Breaks the sftp listener, then waits for the manager to notice the failed accept loop.
  ASSERT_TRUE(break_listener(static_cast<uint16_t>(cfg.Servers[1].Port)));
  ASSERT_TRUE(eventually([&] { return !m->Status().Error.empty(); }));
  auto status = m->Status();
  EXPECT_TRUE(status.Running);
  EXPECT_TRUE(status.Error.starts_with("sftp server: ")) << status.Error;
  // A second failing listener, given time to be noticed, adds no second server_failed event and
  // leaves the first error in place.
  ASSERT_TRUE(break_listener(static_cast<uint16_t>(cfg.Servers[0].Port)));
  std::this_thread::sleep_for(300ms);
  auto failed = events(ev::kServerFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(attrString(failed[0], "error"), status.Error);
  EXPECT_EQ(m->Status().Error, status.Error);
  // Stopping clears the kept error.
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(m->Status().Error, "");
}

// With the manager stopped, Apply only saves. The port is checked in the reloaded file.
TEST_F(ManagerTest, ApplyWhileStoppedSavesWithoutStarting) {
  make();
  auto edited = m->View();
  edited.Servers[0].Port = free_port();
  ASSERT_TRUE(m->Apply(edited).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"config_saved"});
  EXPECT_FALSE(m->Status().Running);
  auto saved = config::Load(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Servers[0].Port, edited.Servers[0].Port);
}

TEST_F(ManagerTest, ApplyWhileRunningRestartsWithFreshCounters) {
  make();
  ASSERT_TRUE(m->Start().has_value());
  logger.Info(ev::kUpload, {{"bytes", 10}});
  const uint64_t before = last_id();
  auto edited = m->View();
  edited.Servers.push_back(server("ftp", free_port()));
  ASSERT_TRUE(m->Apply(edited).has_value());
  // The running servers are stopped before the save and all three are started again after it, in
  // that order.
  EXPECT_EQ(names(before),
            (std::vector<std::string>{"stopped", "config_saved", "listening", "listening", "listening"}));
  EXPECT_TRUE(m->Status().Running);
  EXPECT_EQ(m->Status().Servers.size(), 3u);
  EXPECT_EQ(m->Stats().Uploads, 0);
}

TEST_F(ManagerTest, ApplyMergesPasswordsSecretsAndListsAndKeepsWhatThePageCannotChange) {
  // Sets up secrets, a plain password, a token and the alice hash kept from make(). These let the
  // test check what View hides and what Apply keeps.
  config::HookConfig signed_hook{.URL = "https://example.test/a", .Events = {"upload"}, .Secret = "s3cret"};
  config::HookConfig other_hook{.URL = "https://example.test/b", .Events = {"upload"}, .Secret = "other"};
  cfg.Hooks = {signed_hook, other_hook};
  config::UserConfig carol{.Username = "carol", .Password = "plain-pw", .PasswordHash = "",
                           .Home = "alice", .Permissions = {"read"}};
  cfg.Users.push_back(carol);
  auto token_hash = HashToken("qtk_x");
  cfg.Tokens = {{.ID = "0badf00d", .Label = "ci", .Hash = token_hash, .Scope = "read",
                 .Created = Timestamp::utc(SysNanos(std::chrono::seconds(1700000000))), .LastUsed = std::nullopt}};
  make();
  const std::string alice_hash = m->Stored().Users[0].PasswordHash;

  auto view = m->View();
  // View hides the admin block, the data folder, the tokens, hook secrets (leaving only HasSecret)
  // and every password and hash, and its JSON never contains a secret.
  EXPECT_FALSE(view.Admin.has_value());
  EXPECT_EQ(view.DataDir, "");
  EXPECT_TRUE(view.Tokens.empty());
  EXPECT_TRUE(view.Hooks[0].HasSecret);
  EXPECT_EQ(view.Hooks[0].Secret, "");
  for (const auto& u : view.Users) EXPECT_EQ(u.Password + u.PasswordHash, "");
  EXPECT_EQ(view.json().find("s3cret"), std::string::npos);

  // The page sends the view back: alice with a hash of its own (ignored), carol without a
  // password, the first hook keeping its secret and the second giving it up.
  auto edited = view;
  edited.Users[0].PasswordHash = *auth::Hash("injected", 4);
  edited.Hooks[1].HasSecret = false;
  edited.Admin = config::AdminConfig{.Bind = "0.0.0.0", .Port = 9, .PasswordHash = "x"};
  edited.DataDir = (tmp / "elsewhere").string();
  ASSERT_TRUE(m->Apply(edited).has_value());

  const std::string file = read_text(path);
  EXPECT_EQ(file.find("plain-pw"), std::string::npos);
  EXPECT_EQ(file.find("has_secret"), std::string::npos);
  auto saved = config::Load(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->Users[0].PasswordHash, alice_hash);
  EXPECT_EQ(saved->Users[1].Password, "");
  EXPECT_TRUE(auth::Compare(saved->Users[1].PasswordHash, "plain-pw").has_value());
  EXPECT_EQ(auth::HashCost(saved->Users[1].PasswordHash).value_or(0), 10);
  EXPECT_EQ(saved->Hooks[0].Secret, "s3cret");
  EXPECT_EQ(saved->Hooks[1].Secret, "");
  EXPECT_EQ(saved->Admin->Bind, "127.0.0.1");
  EXPECT_EQ(saved->DataDir, (tmp / "data").string());
  ASSERT_EQ(saved->Tokens.size(), 1u);
  EXPECT_EQ(saved->Tokens[0].Hash, token_hash);

  // A new password for alice is hashed at cost 10.
  edited = m->View();
  edited.Users[0].Password = "new-alice-pw";
  ASSERT_TRUE(m->Apply(edited).has_value());
  EXPECT_TRUE(auth::Compare(m->Stored().Users[0].PasswordHash, "new-alice-pw").has_value());

  // Without a hooks list the hooks stay; an empty list removes them.
  edited = m->View();
  edited.Hooks.clear();
  // HooksAbsent marks a request with no hooks list. The stored hooks stay. Once the flag is
  // cleared, the same empty list deletes them.
  edited.HooksAbsent = true;
  ASSERT_TRUE(m->Apply(edited).has_value());
  EXPECT_EQ(m->Stored().Hooks.size(), 2u);
  edited.HooksAbsent = false;
  ASSERT_TRUE(m->Apply(edited).has_value());
  EXPECT_TRUE(m->Stored().Hooks.empty());
}

TEST_F(ManagerTest, RefusedConfigurationsChangeNothing) {
  make();
  // Each refused edit must leave the file byte for byte as it was, log no save or stop, and keep
  // the servers running.
  ASSERT_TRUE(m->Start().has_value());
  const std::string file = read_text(path);
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"new account without password",
       [](auto& c) { c.Users.push_back({.Username = "bob", .Password = "", .PasswordHash = "", .Home = "alice",
                           .Permissions = {"read"}}); },
       "invalid configuration: account \"bob\" is new and needs a password"},
      {"password too long for bcrypt",
       [](auto& c) { c.Users[0].Password = std::string(73, 'p'); },
       "invalid configuration: users[0]: "},
      {"invalid entry", [](auto& c) { c.Servers[0].Protocol = "gopher"; }, "invalid configuration: "},
  };
  for (const Case& c : cases) {
    auto edited = m->View();
    c.edit(edited);
    auto st = m->Apply(edited);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(is_invalid_config(st.error())) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << c.name << ": " << st.error().message();
    EXPECT_EQ(read_text(path), file) << c.name;
  }
  EXPECT_TRUE(events(ev::kConfigSaved).empty());
  EXPECT_TRUE(events(ev::kStopped).empty());
  EXPECT_TRUE(m->Status().Running);

  // A file that cannot be written.
  fs::remove(path);
  fs::create_directories(path);
  auto st = m->Apply(m->View());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("saving configuration: ")) << st.error().message();
  EXPECT_FALSE(is_invalid_config(st.error()));
}

TEST_F(ManagerTest, EventFilesFollowTheLogSettings) {
  cfg.Log = config::LogConfig{.Save = true, .RetentionDays = 30, .MaxMB = 200};
  make();
  const fs::path logs = tmp / "data" / "logs";
  // Counts the lines across every file in the logs folder, or zero while the folder does not
  // exist.
  auto lines = [&] {
    size_t n = 0;
    if (!fs::exists(logs)) return n;
    for (const auto& f : fs::directory_iterator(logs)) {
      std::string text = read_text(f.path());
      n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return n;
  };
  logger.Info(ev::kUpload, {{"bytes", 1}});
  const size_t on = lines();
  EXPECT_GE(on, 1u);

  auto edited = m->View();
  // An Apply that turns saving off stops new lines, the config_saved of that Apply included.
  edited.Log->Save = false;
  ASSERT_TRUE(m->Apply(edited).has_value());
  logger.Info(ev::kUpload, {{"bytes", 2}});
  EXPECT_EQ(lines(), on);

  edited.Log->Save = true;
  ASSERT_TRUE(m->Apply(edited).has_value());
  logger.Info(ev::kUpload, {{"bytes", 3}});
  // After saving is turned back on there is more than one new line: the upload and at least one
  // more from the Apply.
  EXPECT_GT(lines(), on + 1);
}

TEST_F(ManagerTest, LogFolderThatCannotBeMadeIsReportedAndTheLogGoesOn) {
  cfg.DataDir.clear();
  make();
  auto edited = m->View();
  // Without data_dir the data folder sits beside the file; here a file is in its way.
  std::ofstream(tmp / "quaystone-data") << "x";
  edited.Log = config::LogConfig{.Save = true, .RetentionDays = 1, .MaxMB = 1};
  ASSERT_TRUE(m->Apply(edited).has_value());
  auto not_saved = events(ev::kLogNotSaved);
  ASSERT_EQ(not_saved.size(), 1u);
  EXPECT_EQ(not_saved[0].Level, "ERROR");
  logger.Info(ev::kUpload, {{"bytes", 1}});
  EXPECT_EQ(m->RecentFiles().size(), 1u);
}

TEST(Tokens, NewTokenFormAndRefusals) {
  // NewToken returns the secret token once, plus its stored form: an 8-hex ID, the token's hash,
  // the trimmed label and a UTC creation time in whole seconds.
  auto t = NewToken("  nightly backup  ", "read");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(std::regex_match(t->Token, std::regex("qtk_[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(t->Config.ID, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(t->Config.Hash, HashToken(t->Token));
  EXPECT_EQ(t->Config.Label, "nightly backup");
  EXPECT_EQ(t->Config.Created.offset_seconds, 0);
  EXPECT_EQ(t->Config.Created.when, std::chrono::floor<std::chrono::seconds>(t->Config.Created.when));
  // Pins HashToken to a fixed digest of "abc", so any change to the hashing shows.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_TRUE(NewToken(std::string(64, 'x'), "full").has_value());
  struct Case {
    std::string label, scope;
  };
  // Refused labels are too long, blank, or contain a control character. Scopes are matched
  // exactly, so "Full" and "" fail. Every refusal is an invalid configuration.
  for (const Case& c : {Case{std::string(65, 'x'), "read"}, Case{"   ", "read"}, Case{"a\tb", "read"},
                        Case{"ok", "Full"}, Case{"ok", ""}}) {
    auto r = NewToken(c.label, c.scope);
    ASSERT_FALSE(r.has_value()) << c.label << "/" << c.scope;
    EXPECT_TRUE(is_invalid_config(r.error()));
    EXPECT_TRUE(r.error().message().starts_with("invalid configuration: ")) << r.error().message();
  }
  EXPECT_EQ(NewToken("ok", "Full").error().message(),
            "invalid configuration: scope must be \"read\" or \"full\"");
}

TEST_F(ManagerTest, TokensAreStoredAsHashesRecognisedAndRevoked) {
  make();
  auto made = m->CreateToken("ci", "full");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string file = read_text(path);
  // Only the hash reaches the file, and no logged event contains the token. The created event
  // carries the label as "token", with the ID and the scope.
  EXPECT_EQ(file.find(made->Token), std::string::npos);
  EXPECT_NE(file.find(HashToken(made->Token)), std::string::npos);
  for (auto& e : buf->After(0, 1000)) EXPECT_EQ(e.json().find(made->Token), std::string::npos);
  auto created = events(ev::kApiTokenCreated);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(attrString(created[0], "token"), "ci");
  EXPECT_EQ(attrString(created[0], "id"), made->Info.ID);
  EXPECT_EQ(attrString(created[0], "scope"), "full");

  auto found = m->LookupToken(made->Token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, made->Info.ID);
  // Changing the last character, dropping the "qtk_" prefix, or an empty string must each fail to
  // match.
  std::string changed = made->Token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_FALSE(m->LookupToken(changed).has_value());
  EXPECT_FALSE(m->LookupToken(made->Token.substr(4)).has_value());
  EXPECT_FALSE(m->LookupToken("").has_value());

  auto list = m->ListTokens();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].json().find("hash"), std::string::npos);

  // An unknown ID returns false without logging. A known one is removed from memory and from the
  // file.
  auto none = m->RevokeToken("ffffffff");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(events(ev::kApiTokenRevoked).empty());
  auto revoked = m->RevokeToken(made->Info.ID);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_TRUE(*revoked);
  EXPECT_FALSE(m->LookupToken(made->Token).has_value());
  EXPECT_EQ(attrString(events(ev::kApiTokenRevoked).at(0), "token"), "ci");
  EXPECT_TRUE(config::Load(path)->Tokens.empty());
}

TEST_F(ManagerTest, TheTwentyFirstTokenIsRefused) {
  make();
  // Twenty tokens are allowed. The twenty-first is refused as an invalid configuration, and the
  // file keeps 20.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m->CreateToken("t" + std::to_string(i), "read").has_value());
  auto extra = m->CreateToken("t20", "read");
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(is_invalid_config(extra.error()));
  EXPECT_EQ(config::Load(path)->Tokens.size(), 20u);
}

TEST_F(ManagerTest, UsesAreWrittenAtMostOnceAMinute) {
  make();
  auto t = m->CreateToken("ci", "read");
  ASSERT_TRUE(t.has_value());
  // A fixed clock with 400 ms past the second. The stored use is shown in whole seconds.
  auto now = std::chrono::system_clock::from_time_t(1800000000) + 400ms;
  m->SetClock([&] { return now; });
  auto stored_use = [&] { return config::Load(path)->Tokens[0].LastUsed; };

  m->TouchToken(t->Info.ID);
  ASSERT_TRUE(stored_use().has_value());
  EXPECT_EQ(format_rfc3339(*stored_use()), "2027-01-15T08:00:00Z");
  // 10 s after the first write the use is not written. 51 s later, 61 s after that write, it is.
  now += 10s;
  m->TouchToken(t->Info.ID);
  EXPECT_EQ(format_rfc3339(*stored_use()), "2027-01-15T08:00:00Z");
  now += 51s;
  m->TouchToken(t->Info.ID);
  EXPECT_EQ(format_rfc3339(*stored_use()), "2027-01-15T08:01:01Z");
  EXPECT_EQ(format_rfc3339(*m->LookupToken(t->Token)->LastUsed), "2027-01-15T08:01:01Z");

  // A file that cannot be written: the use stays in memory and a warning is logged.
  fs::remove(path);
  fs::create_directories(path);
  now += 2min;
  m->TouchToken(t->Info.ID);
  EXPECT_EQ(events(ev::kApiTokenSaveFailed).size(), 1u);
  EXPECT_EQ(format_rfc3339(*m->LookupToken(t->Token)->LastUsed), "2027-01-15T08:03:01Z");
}

// Every concurrent path of the manager at once; the thread sanitizer build runs it too.
TEST_F(ManagerTest, ConcurrentUseWithApplyingAndTokens) {
  make();
  ASSERT_TRUE(m->Start().has_value());
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    // Two readers poll every read call until the end.
    threads.emplace_back([&] {
      while (!done) {
        (void)m->Status().json();
        (void)m->Stats();
        (void)m->Sessions();
        (void)m->RecentFiles();
        (void)m->Blocks();
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    // Three writers each log up to 300 uploads, which feed the counters and the file list while
    // the Applies run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 300 && !done; ++n) logger.Info(ev::kUpload, {{"bytes", i + n}});
    });
  }
  std::string token;
  // Creates a token during the Applies, then looks it up and touches it repeatedly.
  std::thread maker([&] {
    auto t = m->CreateToken("made during apply", "read");
    ASSERT_TRUE(t.has_value());
    token = t->Token;
    for (int n = 0; n < 50; ++n) {
      if (auto info = m->LookupToken(token)) m->TouchToken(info->ID);
    }
  });
  // Each Apply restarts the servers because they are running. Changing MaxConnections makes every
  // edit differ.
  for (int n = 0; n < 4; ++n) {
    auto edited = m->View();
    edited.Security->MaxConnections = 100 + n;
    ASSERT_TRUE(m->Apply(edited).has_value());
  }
  maker.join();
  done = true;
  // Clearing the vector joins the jthreads, after the readers see done.
  threads.clear();
  // The token made during the Applies survives them all, in memory and in the file.
  EXPECT_TRUE(m->LookupToken(token).has_value());
  EXPECT_EQ(config::Load(path)->Tokens.size(), 1u);
  EXPECT_TRUE(m->Status().Running);
}

}  // namespace
}  // namespace qs::core
