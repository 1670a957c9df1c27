// quaystoned started as a user would start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/process.h"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
 protected:
  Child start(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("quaystoned").string());
    return Child(args, {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt}},
                 dir.path());
  }
  TempDir dir;
};

TEST_F(DaemonTest, FirstRunWritesTheConfigurationAndStopsOnSignal) {
  auto file = dir / "cfg/x.json";
  Child daemon = start({"-config", file.string()});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); })) << daemon.err();
  auto written = nlohmann::json::parse(read_text(file));
  EXPECT_EQ(written["root"], (dir / "home/quaystone").string());
  EXPECT_TRUE(written["users"].is_null());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home/quaystone"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0) << daemon.err();
}

TEST_F(DaemonTest, UnknownKeyIsRefusedWithThePath) {
  auto file = dir / "x.json";
  { std::ofstream(file) << R"({"root": "/srv", "rot": 1})"; }
  Child daemon = start({"--config=" + file.string()});
  EXPECT_EQ(daemon.wait(10s), 1);
  std::string err = daemon.err();
  EXPECT_EQ(err.rfind("quaystone: " + file.string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("rot"), std::string::npos) << err;
}

TEST_F(DaemonTest, CommandLineErrorsAndHelp) {
  Child bad = start({"-bogus"});
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(bad.err().find("Usage of quaystoned"), std::string::npos);

  Child help = start({"-h"});
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.out().find("-config string"), std::string::npos) << help.out();
}

}  // namespace
}  // namespace qs::testing
