// quaystoned started as a user would start it, and driven through real clients.
#include "e2e/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "auth/auth.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for runs of quaystoned that each test starts by hand; the configurations, input files
// and HOME of those runs all live in the fixture's temporary directory.
class DaemonTest : public ::testing::Test {
 protected:
  // Puts the built program in front of `args`. HOME points into the temporary directory, which is
  // why the first-run test finds its default root at home/quaystone, and XDG_CONFIG_HOME is mapped
  // to nullopt rather than to a value.
  Child start(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("quaystoned").string());
    return Child(args, {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt}},
                 dir.path());
  }
  // quaystoned -set-admin-password with `input` on its standard input.
  Child set_password(const std::filesystem::path& config, const std::string& input) {
    { std::ofstream(dir / "input") << input; }
    // The shell sends the input file to the program's standard input; the program, configuration
    // and input file reach the script as $0, $1 and $2, so paths with spaces need no quoting
    // inside it.
    return Child({"/bin/sh", "-c", "exec \"$0\" -config \"$1\" -set-admin-password < \"$2\"",
                  built_program("quaystoned").string(), config.string(), (dir / "input").string()},
                 {{"HOME", (dir / "home").string()}}, dir.path());
  }
  // A valid configuration without accounts or administration section.
  std::filesystem::path plain_config() {
    auto file = dir / "x.json";
    // There is only one FTP server and there are no users or admin section, so the file is valid
    // but names no page.
    nlohmann::json server = {{"protocol", "ftp"}, {"bind", "127.0.0.1"}, {"port", free_port()}};
    std::ofstream(file) << nlohmann::json{
        {"root", (dir / "share").string()},
        {"servers", {server}}}.dump();
    return file;
  }
  TempDir dir;
};

// The configuration path does not exist yet, so this run starts without any file.
TEST_F(DaemonTest, FirstRunAddsThePageWithAPasswordShownOnce) {
  auto file = dir / "cfg/x.json";
  Child daemon = start({"-config", file.string()});
  std::smatch m;
  std::string err;
  // `err` is copied on every poll, so a failure prints the latest standard error, and the check at
  // the end looks at this copy.
  ASSERT_TRUE(eventually([&] {
    err = daemon.err();
    // Group 1 is the URL with its trailing slash, group 2 the port and group 3 a password of 24
    // hex digits; `.` does not match a line end, so the password must be on the line right after
    // the address.
    static const std::regex shown(
        "page is at (http://127\\.0\\.0\\.1:([0-9]+)/)\n.*password ([0-9a-f]{24}) ");
    return std::regex_search(err, m, shown);
  })) << err;
  const std::string url = m[1], password = m[3];
  const int port = std::stoi(m[2]);
  // Only a lower bound on the chosen port is checked.
  EXPECT_GE(port, 8080);

  auto written = nlohmann::json::parse(read_text(file));
  EXPECT_EQ(written["root"], (dir / "home/quaystone").string());
  EXPECT_TRUE(written["users"].is_null());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home/quaystone"));
  EXPECT_EQ(written["admin"]["bind"], "127.0.0.1");
  EXPECT_EQ(written["admin"]["port"], port);
  const std::string hash = written["admin"]["password_hash"];
  // The "$2b$10$" prefix is a bcrypt hash of cost 10, unlike the cost 4 that the Daemon helper
  // writes.
  EXPECT_EQ(hash.rfind("$2b$10$", 0), 0u) << hash;
  EXPECT_TRUE(auth::Compare(hash, password));
  EXPECT_EQ(read_text(file).find(password), std::string::npos);

  ASSERT_TRUE(eventually([&] { return accepting(port); })) << daemon.err();
  // The trailing slash is dropped, as in the URL that Daemon::settings gives, and only the page
  // and the password are passed.
  nlohmann::json settings = {{"admin", url.substr(0, url.size() - 1)}, {"password", password}};
  auto run = run_python(dir / "py", kClients, {"signin", settings.dump()});
  EXPECT_EQ(run.status, 0) << run.output;

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
  auto events = events_of(daemon.out());
  EXPECT_NE(std::find(events.begin(), events.end(), "stopping"), events.end()) << daemon.out();
  // The password appears once, on standard error, and never in the activity log.
  EXPECT_EQ(daemon.out().find(password), std::string::npos);
  // The first and last positions are equal, so the password occurs exactly once in the stderr copy
  // taken when it was matched.
  EXPECT_EQ(err.find(password), err.rfind(password));
}

// The file exists already, so unlike a first run the daemon must start without adding a page;
// SIGINT must still end it with status 0.
TEST_F(DaemonTest, WithoutAnAdminSectionThereIsNoPageAndAHint) {
  auto file = plain_config();
  Child daemon = start({"-config", file.string()});
  ASSERT_TRUE(eventually([&] {
    return daemon.err().find("-set-admin-password") != std::string::npos;
  })) << daemon.err();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
  EXPECT_EQ(nlohmann::json::parse(read_text(file)).count("admin"), 0u);
}

TEST_F(DaemonTest, SetAdminPassword) {
  auto file = plain_config();

  // From a pipe: the first line, without its line end.
  Child set = set_password(file, "s3cret words\r\nignored\n");
  // A zero status means the hash was written; stderr also has to show the page address.
  ASSERT_EQ(set.wait(20s), 0) << set.err();
  EXPECT_NE(set.err().find("http://127.0.0.1:"), std::string::npos) << set.err();
  auto written = nlohmann::json::parse(read_text(file));
  ASSERT_TRUE(written.contains("admin")) << written;
  EXPECT_EQ(written["admin"]["bind"], "127.0.0.1");
  const int port = written["admin"]["port"];
  EXPECT_GE(port, 8080);
  std::string hash = written["admin"]["password_hash"];
  EXPECT_EQ(hash.rfind("$2b$10$", 0), 0u) << hash;
  // Only "s3cret words" must match: the "\r\n" and the second line are not part of the password.
  EXPECT_TRUE(auth::Compare(hash, "s3cret words"));
  EXPECT_EQ(read_text(file).find("s3cret"), std::string::npos);

  // Again: only the hash changes; the address stays.
  written["admin"]["port"] = 9999;
  { std::ofstream(file) << written.dump(); }
  // The port was changed to 9999 by hand just above, so a port still at 9999 afterwards shows that
  // the address was kept.
  Child again = set_password(file, "other");
  ASSERT_EQ(again.wait(20s), 0) << again.err();
  written = nlohmann::json::parse(read_text(file));
  EXPECT_EQ(written["admin"]["port"], 9999);
  EXPECT_TRUE(auth::Compare(written["admin"]["password_hash"].get<std::string>(), "other"));

  // Nothing to read, or an empty line: refused, and the file is left alone.
  for (std::string input : {"", "\n"}) {
    // Each attempt must exit 1 with exactly this message.
    Child empty = set_password(file, input);
    EXPECT_EQ(empty.wait(20s), 1);
    EXPECT_EQ(empty.err(), "quaystone: the password is empty\n");
  }
  // The file is compared as parsed JSON with the last accepted version, so only a change in
  // content fails.
  EXPECT_EQ(nlohmann::json::parse(read_text(file)), written);
}

TEST_F(DaemonTest, APageAddressInUseEndsTheProgram) {
  // Something else listens on the page's port.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel pick a port, and `listen` keeps it taken; free_port, by
  // contrast, closes its socket.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto file = plain_config();
  auto cfg = nlohmann::json::parse(read_text(file));
  // The admin section has no "bind", yet the expected error names 127.0.0.1.
  cfg["admin"] = {{"port", port}, {"password_hash", *auth::Hash("pw", 4)}};
  { std::ofstream(file) << cfg.dump(); }
  Child daemon = start({"-config", file.string()});
  // A taken page address ends the program with status 1, and "stopping" must still be logged.
  EXPECT_EQ(daemon.wait(20s), 1);
  EXPECT_EQ(daemon.err(), "quaystone: administration listener on 127.0.0.1:" +
                              std::to_string(port) + ": address already in use\n");
  auto events = events_of(daemon.out());
  EXPECT_NE(std::find(events.begin(), events.end(), "stopping"), events.end()) << daemon.out();
  ::close(busy);
}

TEST_F(DaemonTest, UnknownKeyIsRefusedWithThePath) {
  auto file = dir / "x.json";
  { std::ofstream(file) << R"({"root": "/srv", "rot": 1})"; }
  // The two-dash "--config=" form is used here; the status 1 comes from the misspelt "rot" key.
  Child daemon = start({"--config=" + file.string()});
  EXPECT_EQ(daemon.wait(10s), 1);
  std::string err = daemon.err();
  // The message must start with the file's path and name the unknown key.
  EXPECT_EQ(err.rfind("quaystone: " + file.string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("rot"), std::string::npos) << err;
}

TEST_F(DaemonTest, CommandLineErrorsAndHelp) {
  // An unknown flag gives status 2 and the usage text on stderr; "-h" gives status 0 and the usage
  // text on stdout.
  Child bad = start({"-bogus"});
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(bad.err().find("Usage of quaystoned"), std::string::npos);

  Child help = start({"-h"});
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.out().find("-config string"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("-set-admin-password"), std::string::npos) << help.out();
}

// A daemon with accounts, its three servers and the page, driven by clients.py.
class ServiceTest : public ::testing::Test {
 protected:
  // `daemon` is set before `ready` is checked. A failed ASSERT here returns only from `start`, so
  // the test body still runs `run_case` on a daemon that did not come up.
  void start(const DaemonOptions& options = {}) {
    daemon = std::make_unique<Daemon>(dir, options);
    ASSERT_TRUE(daemon->ready()) << daemon->child().out() << daemon->child().err();
  }
  // The case passes only if clients.py exits 0 and prints "ok" somewhere; on failure, the daemon's
  // stderr follows the script's output.
  void run_case(const std::string& name) {
    auto run = run_python(dir / "py", kClients, {name, daemon->settings()});
    EXPECT_EQ(run.status, 0) << run.output << "\n--- daemon:\n" << daemon->child().err();
    EXPECT_NE(run.output.find("ok"), std::string::npos) << run.output;
  }
  TempDir dir;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(ServiceTest, AdministrationApi) {
  start();
  run_case("api");
}

TEST_F(ServiceTest, WrongPasswordsAndTokensLockAnAddressOut) {
  start();
  run_case("lockout");
}

TEST_F(ServiceTest, PageIsHttpsOffLoopback) {
  DaemonOptions options;
  options.admin_bind = "0.0.0.0";
  start(options);
  run_case("https");
}

// With "::1", the Daemon helper puts the address in brackets in the URL.
TEST_F(ServiceTest, PageOnIpv6Loopback) {
  DaemonOptions options;
  options.admin_bind = "::1";
  start(options);
  run_case("ipv6");
}

TEST_F(ServiceTest, TransfersOverEveryProtocolAndTheirEvents) {
  start();
  run_case("transfers");
}

TEST_F(ServiceTest, DisconnectBanAndUnblock) {
  start();
  run_case("sessions");
}

TEST_F(ServiceTest, StopsInOrderOnSigterm) {
  start();
  daemon->child().signal(SIGTERM);
  EXPECT_EQ(daemon->child().wait(30s), 0) << daemon->child().err();
  auto events = events_of(daemon->child().out());
  auto stopping = std::find(events.begin(), events.end(), "stopping");
  ASSERT_NE(stopping, events.end()) << daemon->child().out();
  // The search for "stopped" starts at "stopping", so it must be logged after it.
  EXPECT_NE(std::find(stopping, events.end(), "stopped"), events.end()) << daemon->child().out();
}

}  // namespace
}  // namespace qs::testing
