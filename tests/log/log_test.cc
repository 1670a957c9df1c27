#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qs::log {
namespace {

using ordered = nlohmann::ordered_json;

// Collects every line a handler hands to its sink, one element per call.
struct Lines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LineSink sink() {
    return [l = lines](std::string_view line) { l->emplace_back(line); };
  }
  size_t size() const { return lines->size(); }
  const std::string& operator[](size_t i) const { return (*lines)[i]; }
  ordered json(size_t i) const { return ordered::parse((*lines)[i]); }
};

std::vector<std::string> keys_of(const ordered& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

TEST(LevelName, NamedLevelsAndTheDistanceFromTheNearestBelow) {
  struct Case {
    Level level;
    const char* name;
  } cases[] = {
      {-8, "DEBUG-4"},   {-6, "DEBUG-2"}, {kDebug, "DEBUG"}, {-3, "DEBUG+1"}, {-1, "DEBUG+3"},
      {kInfo, "INFO"},   {1, "INFO+1"},   {3, "INFO+3"},     {kWarn, "WARN"}, {6, "WARN+2"},
      {kError, "ERROR"}, {9, "ERROR+1"},  {20, "ERROR+12"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_name(c.level), c.name) << c.level;
}

TEST(Value, DisplayText) {
  Timestamp t =
      Timestamp::utc(SysNanos{std::chrono::seconds{1738367999} + std::chrono::milliseconds{500}});
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value("a b"), "a b"},
      {Value(-5), "-5"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(t), "2025-01-31T23:59:59.5Z"},
      {Value(NumberText{"12.50"}), "12.50"},
      {Value(qs::Error("disk full")), "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.display(), c.text);
}

TEST(Value, JsonKeepsTheKindOfEachValue) {
  JsonWriter w;
  w.begin_array();
  for (const Value& v : {Value("x<y"), Value(-3), Value(uint64_t{1} << 63), Value(0.25),
                         Value(true), Value(NumberText{"7.10"})}) {
    v.write_json(w);
  }
  w.end_array();
  EXPECT_EQ(w.str(), R"(["x\u003cy",-3,9223372036854775808,0.25,true,7.10])");
}

TEST(FdSink, WritesEachLineToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LineSink sink = fd_sink(fds[1]);
  sink("one\n");
  sink("two\n");
  close(fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(got, "one\ntwo\n");
}

// ---- JSON handler ----

TEST(JSONHandler, OneObjectPerLineWithTimeLevelMessageThenAttributes) {
  Lines out;
  Logger logger(NewJSONHandler(out.sink()));
  Timestamp before = Timestamp::now();
  logger.With({{"proto", "sftp"}}).Warn("login_failed", {{"remote", "1.2.3.4:5"}, {"n", 3}});
  Timestamp after = Timestamp::now();

  ASSERT_EQ(out.size(), 1u);
  const std::string& line = out[0];
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  ordered obj = out.json(0);
  EXPECT_EQ(keys_of(obj),
            (std::vector<std::string>{"time", "level", "msg", "proto", "remote", "n"}));
  EXPECT_EQ(obj["level"], "WARN");
  EXPECT_EQ(obj["msg"], "login_failed");
  EXPECT_EQ(obj["proto"], "sftp");
  EXPECT_EQ(obj["n"], 3);
  auto time = parse_rfc3339(obj["time"].get<std::string>());
  ASSERT_TRUE(time.has_value()) << obj["time"];
  EXPECT_LE(before, *time);
  EXPECT_LE(*time, after);
}

TEST(JSONHandler, GroupsNestLaterAttributes) {
  struct Case {
    const char* name;
    Logger (*derive)(const Logger&);
    std::vector<Attr> attrs;
    const char* want;  // the line after "msg"
  } cases[] = {
      {"carried before and after a group",
       [](const Logger& l) {
         return l.With({{"a", 1}}).WithGroup("g").With({{"b", 2}});
       },
       {{"c", 3}},
       R"({"a":1,"g":{"b":2,"c":3}})"},
      {"group without attributes in the record is left out",
       [](const Logger& l) {
         return l.With({{"a", 1}}).WithGroup("g");
       },
       {},
       R"({"a":1})"},
      {"carried group stays when the record has none",
       [](const Logger& l) {
         return l.WithGroup("g").With({{"b", 2}}).WithGroup("h");
       },
       {},
       R"({"g":{"b":2}})"},
      {"nested groups",
       [](const Logger& l) { return l.WithGroup("g").WithGroup("h"); },
       {{"x", "y"}},
       R"({"g":{"h":{"x":"y"}}})"},
      {"empty group name is ignored",
       [](const Logger& l) {
         return l.WithGroup("").With({{"a", 1}});
       },
       {{"b", 2}},
       R"({"a":1,"b":2})"},
  };
  for (const auto& c : cases) {
    Lines out;
    c.derive(Logger(NewJSONHandler(out.sink()))).Info("m", c.attrs);
    ASSERT_EQ(out.size(), 1u) << c.name;
    ordered obj = out.json(0);
    obj.erase("time");
    obj.erase("level");
    obj.erase("msg");
    EXPECT_EQ(obj.dump(), c.want) << c.name;
  }
}

TEST(JSONHandler, GroupAppliesAlsoToTheHandlerDirectly) {
  // The same nesting through the handler interface, where an empty group is not filtered by
  // the logger first.
  Lines out;
  auto h = NewJSONHandler(out.sink())->WithGroup("")->WithGroup("g");
  ASSERT_TRUE(h->Handle(Record{Timestamp::now(), kInfo, "m", {{"k", "v"}}}).has_value());
  ordered obj = out.json(0);
  EXPECT_EQ(obj["g"]["k"], "v");
  EXPECT_FALSE(obj.contains(""));
}

TEST(JSONHandler, MinimumLevel) {
  Lines out;
  Logger logger(NewJSONHandler(out.sink(), kWarn));
  EXPECT_FALSE(logger.Enabled(kInfo));
  EXPECT_TRUE(logger.Enabled(kWarn));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  logger.Log(kWarn + 2, "w2");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.json(0)["msg"], "w");
  EXPECT_EQ(out.json(1)["level"], "ERROR");
  EXPECT_EQ(out.json(2)["level"], "WARN+2");
}

TEST(JSONHandler, DerivedHandlersShareOneLockOnTheSink) {
  // Overlapping sink calls would be seen by `inside`; the sink's own lock only keeps the test
  // sound when they do.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex lines_mu;
  std::vector<std::string> lines;
  LineSink sink = [&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(line);
    }
    inside.fetch_sub(1);
  };
  Logger base(NewJSONHandler(sink));
  Logger derived = base.With({{"proto", "ftp"}}).WithGroup("g");
  constexpr int kEach = 2000;
  {
    std::jthread a([&] {
      for (int i = 0; i < kEach; ++i) base.Info("a", {{"i", i}});
    });
    std::jthread b([&] {
      for (int i = 0; i < kEach; ++i) derived.Info("b", {{"i", i}});
    });
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), 2u * kEach);
  for (const auto& line : lines) EXPECT_TRUE(ordered::accept(line)) << line;
}

// ---- Text handler ----

TEST(TextHandler, LineOfPairs) {
  Lines out;
  Logger(NewTextHandler(out.sink())).With({{"proto", "sftp"}}).Info("connect", {{"n", 2}});
  ASSERT_EQ(out.size(), 1u);
  const std::string& line = out[0];
  ASSERT_TRUE(line.starts_with("time=")) << line;
  size_t end_of_time = line.find(' ');
  auto time = parse_rfc3339(line.substr(5, end_of_time - 5));
  EXPECT_TRUE(time.has_value()) << line;
  EXPECT_EQ(line.substr(end_of_time), " level=INFO msg=connect proto=sftp n=2\n");
}

TEST(TextHandler, QuotesValuesThatWouldNotReadBack) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value("plain"), "k=plain"},
      {Value("a/b.c:1"), "k=a/b.c:1"},
      {Value("back\\slash"), "k=back\\slash"},
      {Value("ünïcode"), "k=ünïcode"},
      {Value(""), "k=\"\""},
      {Value("a b"), "k=\"a b\""},
      {Value("say \"hi\""), "k=\"say \\\"hi\\\"\""},
      {Value("a=b"), "k=\"a=b\""},
      {Value("tab\there"), "k=\"tab\\there\""},
      {Value("line\n"), "k=\"line\\n\""},
      {Value("nb\u00a0sp"), "k=\"nb\u00a0sp\""},
      {Value(std::string("bad\xff")), "k=\"bad\\xff\""},
      {Value(-7), "k=-7"},
      {Value(true), "k=true"},
  };
  for (const auto& c : cases) {
    Lines out;
    ASSERT_TRUE(NewTextHandler(out.sink())->Handle(Record{{}, kInfo, "m", {{"k", c.value}}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string("level=INFO msg=m ") + c.want + "\n") << c.value.display();
  }
}

TEST(TextHandler, GroupedKeysAndQuotedMessage) {
  Lines out;
  Logger(NewTextHandler(out.sink(), kDebug))
      .With({{"a", 1}})
      .WithGroup("g")
      .With({{"b", 2}})
      .WithGroup("h")
      .Debug("two words", {{"c", 3}});
  ASSERT_EQ(out.size(), 1u);
  std::string line = out[0];
  EXPECT_EQ(line.substr(line.find(' ')), " level=DEBUG msg=\"two words\" a=1 g.b=2 g.h.c=3\n");
}

TEST(TextHandler, MinimumLevel) {
  Lines out;
  Logger logger(NewTextHandler(out.sink(), kError));
  logger.Warn("w");
  logger.Error("e");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(" level=ERROR msg=e"), std::string::npos) << out[0];
}

}  // namespace
}  // namespace qs::log
