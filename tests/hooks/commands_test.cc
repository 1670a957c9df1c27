#include "hooks/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hooks/detail.h"
#include "log/events.h"
#include "logbuf/logbuf.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::hooks {
namespace {

using namespace std::chrono_literals;
using config::CommandConfig;
using qs::testing::eventually;
using qs::testing::read_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Attrs = std::map<std::string, log::Value>;

logbuf::Entry upload(uint64_t id = 7) {
  logbuf::Entry e;
  e.ID = id;
  e.Time = Timestamp{SysNanos{1'738'367'999'250'000'000ns}, 3600};
  e.Level = "INFO";
  e.Event = "upload";
  e.Attrs = {{"bytes", int64_t{42}},
             {"path", "in/a b.txt"},
             {"proto", "sftp"},
             {"remote", "[2001:db8::1]:50512"},
             {"user", "ann"}};
  return e;
}

CommandConfig command(std::string path, std::vector<std::string> events = {"upload"}) {
  return CommandConfig{.Name = "scan",
                       .Events = std::move(events),
                       .Path = std::move(path),
                       .Args = {},
                       .TimeoutSeconds = 0,
                       .Stdin = false,
                       .Disabled = false};
}

class CommandsTest : public ::testing::Test {
 protected:
  ~CommandsTest() override { Close(runner, 0ms); }

  void make(RunnerOptions options = {}) { runner = NewRunner(logger, options); }

  // An executable shell script in the test's folder.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }

  std::vector<Attrs> events(std::string_view name) const {
    std::vector<Attrs> out;
    for (const auto& e : buf->After(0, 100000)) {
      if (e.Event == name) out.push_back(e.Attrs);
    }
    return out;
  }

  // The attributes of the first run reported, done or failed.
  Attrs outcome() {
    EXPECT_TRUE(eventually(
        [&] { return !events("command_done").empty() || !events("command_failed").empty(); }, 30s));
    auto done = events("command_done");
    if (!done.empty()) return done[0];
    auto failed = events("command_failed");
    return failed.empty() ? Attrs{} : failed[0];
  }

  qs::testing::TempDir dir;
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(100000);
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  std::shared_ptr<Runner> runner;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST_F(CommandsTest, ProgramGetsPlaceholdersVariablesAndTheEventOnStdin) {
  qs::testing::ScopedEnv inherited("QUAYSTONE_USER", "inherited");
  make();
  const std::string d = dir.path().string();
  CommandConfig c = command(script("run.sh", "printf '%s\\n' \"$@\" > " + d +
                                                 "/args\n"
                                                 "env | grep '^QUAYSTONE_' | LC_ALL=C sort > " +
                                                 d +
                                                 "/env\n"
                                                 "cat > " +
                                                 d + "/stdin"),
                            {" upload "});
  c.Args = {"{path}", "{size}", "--user={user}", "{USER}", "{}", "{ip}", "{time}", "{id}"};
  c.Stdin = true;
  Configure(runner, {c});
  Deliver(runner, upload());

  Attrs done = outcome();
  EXPECT_EQ(done["name"], log::Value("scan"));
  EXPECT_EQ(done["event"], log::Value("upload"));
  EXPECT_EQ(done["exit"], log::Value(int64_t{0}));
  EXPECT_TRUE(std::holds_alternative<int64_t>(done["duration_ms"].get()));
  EXPECT_FALSE(done.contains("output"));
  EXPECT_FALSE(done.contains("error"));

  EXPECT_THAT(lines(read_text(dir / "args")),
              ElementsAre("in/a b.txt", "42", "--user={user}", "{USER}", "{}", "2001:db8::1",
                          "2025-01-31T23:59:59Z", "7"));
  EXPECT_THAT(
      lines(read_text(dir / "env")),
      ElementsAre(
          "QUAYSTONE_ERROR=", "QUAYSTONE_EVENT=upload", "QUAYSTONE_ID=7",
          "QUAYSTONE_IP=2001:db8::1", "QUAYSTONE_PATH=in/a b.txt", "QUAYSTONE_PROTOCOL=sftp",
          "QUAYSTONE_REASON=", "QUAYSTONE_REMOTE=[2001:db8::1]:50512", "QUAYSTONE_SIZE=42",
          "QUAYSTONE_TARGET=", "QUAYSTONE_TIME=2025-01-31T23:59:59Z", "QUAYSTONE_USER=ann"));
  EXPECT_EQ(read_text(dir / "stdin"), upload().json());
}

TEST_F(CommandsTest, WithoutStdinTheProgramReadsEndOfInputAtOnce) {
  make();
  Configure(runner, {command(script("run.sh", "cat > " + (dir / "in").string() +
                                                  "\nprintf '  said\\377\\376 hello \\n\\n'"))});
  Deliver(runner, upload());
  Attrs done = outcome();
  EXPECT_EQ(done["exit"], log::Value(int64_t{0}));
  EXPECT_EQ(done["output"], log::Value("said? hello"));
  EXPECT_EQ(read_text(dir / "in"), "");
}

TEST_F(CommandsTest, FailuresAreReportedWithTheirCodeAndReason) {
  struct Case {
    std::string body;  // empty: a program that does not exist
    int64_t exit;
    std::string error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo broken >&2; exit 3", 3, "exit status 3", "broken"},
      {"", -1, "no such file or directory", ""},
      {"kill -TERM $$", -1, "signal: terminated", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    buf = logbuf::New(100000);
    logger = log::Logger(buf->Handler(log::NewJSONHandler([](std::string_view) {})));
    make();
    const std::string path = cases[i].body.empty()
                                 ? (dir / "missing").string()
                                 : script("fail" + std::to_string(i) + ".sh", cases[i].body);
    Configure(runner, {command(path)});
    Deliver(runner, upload());
    Attrs failed = outcome();
    EXPECT_TRUE(events("command_done").empty());
    EXPECT_EQ(failed["exit"], log::Value(cases[i].exit));
    EXPECT_THAT(failed["error"].display(), HasSubstr(cases[i].error));
    EXPECT_EQ(failed.contains("output"), !cases[i].output.empty());
    if (!cases[i].output.empty()) {
      EXPECT_EQ(failed["output"], log::Value(cases[i].output));
    }
    Close(runner, 0ms);
  }
}

// True once `pid` is gone or only waits to be reaped by its new parent.
bool dead(const std::string& pid) {
  const std::string stat = read_text("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
}

TEST_F(CommandsTest, TimeLimitKillsTheWholeProcessGroup) {
  make();
  const std::string child = (dir / "child").string();
  CommandConfig c =
      command(script("slow.sh", "sleep 60 &\necho $! > " + child + ".tmp\nmv " + child + ".tmp " +
                                    child + "\necho started\nwait"));
  c.TimeoutSeconds = 1;
  Configure(runner, {c});
  Deliver(runner, upload());

  Attrs failed = outcome();
  EXPECT_EQ(failed["error"], log::Value("timed out after 1s and was killed"));
  EXPECT_EQ(failed["exit"], log::Value(int64_t{-1}));
  EXPECT_EQ(failed["output"], log::Value("started"));
  const std::string pid = lines(read_text(child) + "\n").at(0);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventually([&] { return dead(pid); })) << "the script's child outlived it";
}

TEST_F(CommandsTest, ManyWritesAllSucceedAndTheLogKeepsTheStart) {
  make();
  Configure(runner, {command(script("talk.sh",
                                    "i=0\nwhile [ $i -lt 100 ]; do\n"
                                    "  printf '%099d\\n' $i || exit 9\n"
                                    "  i=$((i+1))\ndone"))});
  Deliver(runner, upload());
  Attrs done = outcome();
  ASSERT_EQ(done["exit"], log::Value(int64_t{0})) << done["error"].display();
  const std::string out = done["output"].display();
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_EQ(out.substr(0, 100), std::string(99, '0') + "\n");
}

TEST_F(CommandsTest, StoppingKillsRunningProgramsAndSkipsQueuedOnes) {
  make({.workers = 4, .queue = 64, .report_every = 20ms});
  Configure(runner, {command(script("wait.sh", "touch " + dir.path().string() +
                                                   "/started-$QUAYSTONE_ID\nexec sleep 60"))});
  for (uint64_t id = 1; id <= 4; ++id) Deliver(runner, upload(id));
  ASSERT_TRUE(eventually([&] {
    for (int id = 1; id <= 4; ++id) {
      if (!std::filesystem::exists(dir / ("started-" + std::to_string(id)))) return false;
    }
    return true;
  }));
  // Four run, sixty-four wait, the rest are dropped and reported.
  for (uint64_t id = 5; id <= 100; ++id) Deliver(runner, upload(id));
  ASSERT_TRUE(eventually([&] {
    int64_t sum = 0;
    for (auto& e : events("command_dropped")) sum += std::get<int64_t>(e["count"].get());
    return sum == 32;
  }));
  for (auto& e : events("command_dropped")) EXPECT_EQ(e["reason"], log::Value("queue is full"));

  Close(runner, 0ms);
  auto failed = events("command_failed");
  ASSERT_EQ(failed.size(), 4u);
  for (auto& f : failed) {
    EXPECT_EQ(f["error"], log::Value("killed because the program is stopping"));
    EXPECT_EQ(f["exit"], log::Value(int64_t{-1}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "started-5")) << "a queued run was started";
  Deliver(runner, upload(200));  // closed: nothing happens
}

TEST_F(CommandsTest, OwnReportsNeverStartCommandsButWebhookReportsDo) {
  make();
  const std::string log_path = (dir / "seen").string();
  Configure(runner, {command(script("seen.sh", "echo $QUAYSTONE_EVENT >> " + log_path),
                             {"command_failed", "hook_failed", "command_done"})});
  for (const char* name : {"command_failed", "command_done", "hook_failed"}) {
    logbuf::Entry e = upload();
    e.Event = name;
    Deliver(runner, e);
  }
  Close(runner, 30s);  // lets the queued runs finish
  EXPECT_EQ(read_text(log_path), "hook_failed\n");
}

TEST_F(CommandsTest, QueuedRunsKeepTheCommandTheyWereQueuedWith) {
  make({.workers = 1, .queue = 64, .report_every = 1min});
  const std::string gate = (dir / "gate").string();
  CommandConfig c =
      command(script("gate.sh", "while [ ! -e " + gate + " ]; do sleep 0.05; done\necho $1"));
  c.Args = {"{id}"};
  Configure(runner, {c});
  Deliver(runner, upload(1));
  Deliver(runner, upload(2));
  c.Disabled = true;
  Configure(runner, {c});
  Deliver(runner, upload(3));
  std::ofstream(gate) << "";
  Close(runner, 30s);
  std::vector<std::string> outputs;
  for (auto& e : events("command_done")) outputs.push_back(e["output"].display());
  EXPECT_THAT(outputs, ElementsAre("1", "2"));
}

TEST(Commands, AbsentRunnerDoesNothing) {
  std::shared_ptr<Runner> none;
  Configure(none, {});
  Deliver(none, upload());
  Close(none, 1s);
  SUCCEED();
}

TEST(Commands, DurationsAsMessagesPrintThem) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1, "1s"},     {30, "30s"},   {59, "59s"},     {60, "1m0s"},
      {90, "1m30s"}, {300, "5m0s"}, {3725, "1h2m5s"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(detail::format_seconds(seconds), text);
}

TEST(Commands, EventValues) {
  struct Case {
    std::string remote, ip;
  };
  const std::vector<Case> cases = {
      {"[2001:db8::1]:50512", "2001:db8::1"},
      {"192.0.2.10:50512", "192.0.2.10"},
      {"10.0.0.1", "10.0.0.1"},
      {"2001:db8::7", "2001:db8::7"},
      {"", ""},
  };
  for (const auto& c : cases) {
    logbuf::Entry e = upload();
    e.Attrs["remote"] = c.remote;
    EXPECT_EQ(detail::event_values(e)[2], c.ip) << c.remote;
  }
  logbuf::Entry e;
  e.Event = std::string("log\0in", 6);
  e.Attrs = {{"user", std::string("a\0b", 3)}, {"bytes", uint64_t{18446744073709551615u}}};
  const detail::Values v = detail::event_values(e);
  EXPECT_EQ(v[0], "login");
  EXPECT_EQ(v[1], "ab");
  EXPECT_EQ(v[7], "18446744073709551615");
  EXPECT_EQ(v[10], "1970-01-01T00:00:00Z");
  EXPECT_EQ(v[11], "0");
}

TEST(Commands, CaptureKeepsTheFirstBytesAndReportsEveryWrite) {
  detail::Capture c(4096);
  for (int i = 0; i < 10; ++i) c.write(std::string(1000, static_cast<char>('a' + i)));
  const std::string all = c.text(100000);
  EXPECT_EQ(all.size(), 4096u);
  EXPECT_EQ(all.substr(4000), std::string(96, 'e'));

  detail::Capture mixed;
  mixed.write(
      "\xe2\x80\x83 ok\xff\xfe\xfd!\xc3");  // em space in front; a cut-off character at the end
  EXPECT_EQ(mixed.text(1024), "ok?!?");
}

}  // namespace
}  // namespace qs::hooks
