/*
 * Covers the daemon's start-up helpers. parse_command_line turns arguments into options and an
 * optional exit status, and writes usage to out or err. make_logging joins an event buffer and a
 * JSON line sink behind one logger. open finds or creates the configuration file. OpenTest points
 * HOME at a temporary folder and unsets XDG_CONFIG_HOME, so default paths land inside the test's
 * own folder.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fixtures.h"

namespace qs::app {
namespace {

using qs::testing::read_text;
using qs::testing::ScopedEnv;
using qs::testing::TempDir;

// No exit_status means start-up goes on with the parsed options. The two usage flags say which
// stream must show the help text.
struct CommandLineCase {
  std::vector<std::string> args;
  std::optional<int> exit_status;
  std::string config;
  bool usage_on_out;
  bool usage_on_err;
};

TEST(CommandLine, FollowsTheUsualFlagRules) {
  // Flags take one or two dashes, and a value follows either as the next argument or after the
  // first "=". Parsing stops at the first non-flag argument or at "--". Help exits 0 with usage on
  // out; an unknown flag or a missing value exits 2 with usage on err.
  const CommandLineCase cases[] = {
      {{}, std::nullopt, "", false, false},
      {{"-config", "a.json"}, std::nullopt, "a.json", false, false},
      {{"--config", "a.json"}, std::nullopt, "a.json", false, false},
      {{"-config=a.json"}, std::nullopt, "a.json", false, false},
      {{"--config=a=b.json"}, std::nullopt, "a=b.json", false, false},
      {{"-config", "a.json", "extra", "-bogus"}, std::nullopt, "a.json", false, false},
      {{"--", "-bogus"}, std::nullopt, "", false, false},
      {{"-h"}, 0, "", true, false},
      {{"-help"}, 0, "", true, false},
      {{"--help"}, 0, "", true, false},
      {{"-bogus"}, 2, "", false, true},
      {{"-config"}, 2, "", false, true},
      {{"---config", "x"}, 2, "", false, true},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto parsed = parse_command_line("quaystoned", c.args, out, err);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.exit_status, c.exit_status) << what;
    EXPECT_EQ(parsed.options.config, c.config) << what;
    // The help line of the config flag marks that usage was printed.
    const std::string help = "configuration file (default: quaystone.json in your settings folder)";
    EXPECT_EQ(out.str().find(help) != std::string::npos, c.usage_on_out) << what;
    EXPECT_EQ(err.str().find(help) != std::string::npos, c.usage_on_err) << what;
  }
}

TEST(CommandLine, NamesTheProblem) {
  std::ostringstream out, err;
  parse_command_line("quaystoned", std::vector<std::string>{"-nope"}, out, err);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(err.str().rfind("flag provided but not defined: -nope\nUsage of quaystoned:\n", 0), 0u)
      << err.str();
  // err is emptied so that the second message is checked alone.
  err.str("");
  parse_command_line("quaystoned", std::vector<std::string>{"-config"}, out, err);
  EXPECT_EQ(err.str().rfind("flag needs an argument: -config\n", 0), 0u) << err.str();
}

TEST(Logging, EveryEventReachesBufferAndStandardOutputButDebugNeither) {
  std::vector<std::string> lines;
  Logging logging = make_logging([&](std::string_view line) { lines.emplace_back(line); });
  // Debug is dropped: it reaches neither the buffer nor the sink.
  logging.logger.Debug("noise");
  logging.logger.Info("connect", {{"remote", "127.0.0.1:5000"}});
  logging.logger.With({{"proto", "sftp"}}).Warn("login_failed", {{"user", "anna"}});

  auto entries = logging.buffer->After(0, 100);
  ASSERT_EQ(entries.size(), 2u);
  // Buffer IDs start at 1.
  EXPECT_EQ(entries[0].ID, 1u);
  EXPECT_EQ(entries[0].Event, "connect");
  EXPECT_EQ(entries[1].Event, "login_failed");
  EXPECT_EQ(entries[1].Attrs.at("proto"), log::Value("sftp"));

  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The only line feed is the last character, so each event is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["msg"], "login_failed");
  EXPECT_EQ(second["level"], "WARN");
  EXPECT_EQ(second["proto"], "sftp");
  EXPECT_EQ(second["user"], "anna");
}

class OpenTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(OpenTest, FirstRunWithoutOptionWritesTheDefaultFile) {
  // With no path and XDG_CONFIG_HOME unset, the file goes to HOME/.config/quaystone. The default
  // root, HOME/quaystone, is created as well.
  auto opened = open("");
  ASSERT_TRUE(opened) << opened.error().message();
  auto file = dir / "home/.config/quaystone/quaystone.json";
  EXPECT_EQ(opened->path, file);
  EXPECT_EQ(opened->config.Root, (dir / "home/quaystone").string());
  EXPECT_TRUE(opened->config.Users.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home/quaystone"));

  auto written = nlohmann::json::parse(read_text(file));
  // With no accounts, "users" is written as null, and three servers are written.
  EXPECT_TRUE(written["users"].is_null());
  EXPECT_EQ(written["servers"].size(), 3u);

  // The second start loads what the first one wrote.
  auto again = open("");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->config.json(), opened->config.json());
}

TEST_F(OpenTest, MissingFileInMissingFolderIsCreatedPrivately) {
  auto file = dir / "a/b/x.json";
  auto opened = open(file.string());
  ASSERT_TRUE(opened) << opened.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // The folder is created as 0700 less the process umask. The lambda reads the umask by setting it
  // to 0 and then putting it back. The file itself is 0600 whatever the umask.
  EXPECT_EQ(
      st.st_mode & 0777, 0700u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(opened->config.Root, (dir / "home/quaystone").string());
  EXPECT_EQ(opened->config.Dir, (dir / "a/b").string());
}

TEST_F(OpenTest, RelativePathBecomesAbsolute) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto opened = open("rel/x.json");
  // The old working folder is restored before any ASSERT can end the test early.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path, dir / "rel/x.json");
  EXPECT_TRUE(std::filesystem::exists(dir / "rel/x.json"));
}

TEST_F(OpenTest, BrokenFileIsRefusedWithItsPathAndLeftAlone) {
  auto file = dir / "x.json";
  // The loader refuses this text. Only the path prefix of the message and the unchanged file are
  // checked.
  const std::string text = R"({"rot": "/srv", "servers": []})";
  { std::ofstream(file) << text; }
  auto opened = open(file.string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind(file.string() + ": ", 0), 0u)
      << opened.error().message();
  EXPECT_EQ(read_text(file), text);
}

TEST_F(OpenTest, NoHomeFolderOnFirstRun) {
  ScopedEnv no_home{"HOME", std::nullopt};
  // Even with an explicit file path, a first run without HOME fails.
  auto opened = open((dir / "x.json").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("no home folder: ", 0), 0u) << opened.error().message();

  auto defaulted = open("");
  ASSERT_FALSE(defaulted);
  EXPECT_EQ(defaulted.error().message().rfind("no settings folder: ", 0), 0u)
      << defaulted.error().message();
}

}  // namespace
}  // namespace qs::app
