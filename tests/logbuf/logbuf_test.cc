/*
 * Tests the in-memory event buffer. A Buffer made by New(capacity) wraps another log handler,
 * numbers each record it takes from 1 and keeps the newest `capacity` entries as Entry values. It
 * then passes the record on to the wrapped handler. Reads go through After (entries past an ID,
 * the newest max of them) and Recent (newest first, filtered), Notify installs one listener per
 * append, and SetCapacity trims the window. The fixture's logger feeds the buffer, which feeds a
 * JSON handler collecting lines, so tests compare what was kept with what went on.
 */
#include "logbuf/logbuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/log.h"

namespace qs::logbuf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Collects the IDs in order so gMock matchers can compare whole sequences at once.
std::vector<uint64_t> ids(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const Entry& e : entries) out.push_back(e.ID);
  return out;
}

// Inclusive on both ends; first > last gives an empty vector, which the case tables use to mean
// that nothing comes back.
std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// A buffer behind which a JSON handler writes into `lines`, as the program assembles them.
class BufferTest : public ::testing::Test {
 protected:
  // Logs n records with no attributes, enough to fill or overrun the window when n is large.
  void log_n(int n, std::string_view event = "connect") {
    for (int i = 0; i < n; ++i) logger.Info(event);
  }

  // The fixture's window holds 5000 entries; AfterOnAFullWindow logs twice that many to force
  // trimming.
  std::shared_ptr<Buffer> buf = New(5000);
  // The handler's lambda copies this shared pointer, so the vector stays alive for as long as the
  // handler holds the lambda.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  // The buffer's handler sits in front of the JSON handler: every record it accepts is both stored
  // as an Entry and formatted into `lines`.
  log::Logger logger{
      buf->Handler(log::NewJSONHandler([l = lines](std::string_view s) { l->emplace_back(s); }))};
};

TEST_F(BufferTest, FirstEntryIsNumberedOneAndTheRecordGoesOnUnchanged) {
  // Carried attributes from With and the record's own attributes end up merged in one map;
  // std::map orders the keys, so the comparison below does not depend on the order given here.
  logger.With({{"proto", "sftp"}}).Warn("login_failed", {{"remote", "1.2.3.4:5"}, {"n", 3}});

  // ID 0 lies below every assigned ID, so After(0, 10) asks for everything, up to ten entries.
  auto entries = buf->After(0, 10);
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.ID, 1u);
  EXPECT_EQ(e.Level, "WARN");
  EXPECT_EQ(e.Event, "login_failed");
  std::map<std::string, log::Value> want{{"n", 3}, {"proto", "sftp"}, {"remote", "1.2.3.4:5"}};
  EXPECT_EQ(e.Attrs, want);

  ASSERT_EQ(lines->size(), 1u);
  json line = json::parse((*lines)[0]);
  EXPECT_EQ(line["msg"], "login_failed");
  EXPECT_EQ(line["proto"], "sftp");
  EXPECT_EQ(line["n"], 3);
  // The line's time must parse back to exactly the Entry's Time, so both are taken from the same
  // record timestamp.
  auto line_time = parse_rfc3339(line["time"].get<std::string>());
  ASSERT_TRUE(line_time.has_value());
  EXPECT_EQ(*line_time, e.Time);
}

// Keys come out in a fixed order (id, time, level, event, then attrs), and attrs is left out while
// the map is empty.
TEST(Entry, JsonForm) {
  Entry e;
  e.ID = 7;
  // The half-second fraction is printed as ".5", and the 3600-second offset is printed as
  // "+01:00", as the expected string shows.
  e.Time =
      Timestamp{SysNanos{std::chrono::seconds{1738364399} + std::chrono::milliseconds{500}}, 3600};
  e.Level = "WARN";
  e.Event = "upload_failed";
  EXPECT_EQ(
      e.json(),
      R"({"id":7,"time":"2025-01-31T23:59:59.5+01:00","level":"WARN","event":"upload_failed"})");

  e.Attrs = {{"user", "a<b"}, {"bytes", 12}, {"Path", "x"}, {"error", "full"}};
  EXPECT_EQ(
      e.json(),
      R"({"id":7,"time":"2025-01-31T23:59:59.5+01:00","level":"WARN","event":"upload_failed",)"
      R"("attrs":{"Path":"x","bytes":12,"error":"full","user":"a\u003cb"}})");
}

TEST_F(BufferTest, RecordWithoutAttributesHasNoAttrsKey) {
  logger.Info("stopped");
  auto entries = buf->After(0, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(json::parse(entries[0].json()).contains("attrs"));
}

// Each logger derived with With holds its own carried attributes; siblings made from `session` do
// not see each other's user or path.
TEST_F(BufferTest, CarriedAttributesEachDerivedLoggerHasItsOwn) {
  log::Logger session = logger.With({{"remote", "carried"}, {"proto", "ftp"}});
  session.With({{"user", "ann"}}).Info("login");
  // The record's own "remote" overrides the carried one for this record only; proto is still
  // carried.
  session.With({{"path", "/a"}}).Info("mkdir", {{"remote", "own"}});

  auto entries = buf->After(0, 10);
  ASSERT_EQ(entries.size(), 2u);
  std::map<std::string, log::Value> login{{"proto", "ftp"}, {"remote", "carried"}, {"user", "ann"}};
  std::map<std::string, log::Value> mkdir{{"path", "/a"}, {"proto", "ftp"}, {"remote", "own"}};
  EXPECT_EQ(entries[0].Attrs, login);
  EXPECT_EQ(entries[1].Attrs, mkdir);
}

TEST_F(BufferTest, GroupReachesTheNextHandlerButNotTheEntryKeys) {
  // The group nests the keys only in the next handler's JSON output; the Entry's Attrs stay flat,
  // under the bare names.
  logger.WithGroup("g").With({{"user", "ann"}}).Info("login", {{"path", "p"}});

  auto entries = buf->After(0, 1);
  ASSERT_EQ(entries.size(), 1u);
  std::map<std::string, log::Value> want{{"path", "p"}, {"user", "ann"}};
  EXPECT_EQ(entries[0].Attrs, want);
  json line = json::parse((*lines)[0]);
  EXPECT_EQ(line["g"], json::parse(R"({"user":"ann","path":"p"})"));
}

// A record below the enabled level is dropped before the buffer gives it a number, so the next
// accepted record still gets ID 1 and leaves no gap.
TEST_F(BufferTest, DebugRecordIsNeitherRecordedNorNumbered) {
  EXPECT_FALSE(logger.Enabled(log::kDebug));
  logger.Debug("noise", {{"k", 1}});
  EXPECT_THAT(buf->After(0, 10), IsEmpty());
  EXPECT_THAT(*lines, IsEmpty());

  logger.Info("connect");
  EXPECT_THAT(ids(buf->After(0, 10)), ElementsAre(1));
}

TEST(BufferHandler, EnabledAndResultComeFromTheNextHandler) {
  // A stub that is enabled only at error and above and fails every Handle; its With methods return
  // fresh stubs of the same kind.
  struct Failing : log::Handler {
    bool Enabled(log::Level level) const override { return level >= log::kError; }
    Status Handle(const log::Record&) override { return fail("sink broken"); }
    std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>&) const override {
      return std::make_shared<Failing>();
    }
    std::shared_ptr<log::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Failing>();
    }
  };
  auto buf = New(10);
  auto h = buf->Handler(std::make_shared<Failing>());
  // The buffer's Enabled answers whatever the wrapped handler answers, so warnings are refused
  // here.
  EXPECT_FALSE(h->Enabled(log::kWarn));
  EXPECT_TRUE(h->Enabled(log::kError));

  // The entry is stored and numbered even though the next handler fails, and that handler's error
  // is returned unchanged.
  Status st = h->Handle(log::Record{Timestamp::now(), log::kError, "server_failed", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sink broken");
  EXPECT_THAT(ids(buf->After(0, 10)), ElementsAre(1));
}

TEST_F(BufferTest, ConcurrentLoggersGetDistinctIdsInAppendOrder) {
  std::vector<uint64_t> notified;  // the listener runs under the buffer's lock
  // Since the listener runs under the buffer's lock, a plain vector needs no locking of its own,
  // and calls arrive in ID order.
  buf->Notify([&](const Entry& e) { notified.push_back(e.ID); });
  constexpr int kEach = 1000;
  {
    // Each thread logs kEach records with its own running seq, so the order within each thread can
    // be checked afterwards.
    auto run = [&](const char* who) {
      for (int i = 0; i < kEach; ++i) logger.Info("upload", {{"who", who}, {"seq", i}});
    };
    // jthread joins when the block ends, so all 2000 appends finish before the checks below.
    std::jthread a(run, "a");
    std::jthread b(run, "b");
  }

  // IDs 1..2000 with no gaps or repeats, in the order the listener heard them, show that
  // numbering, appending and notifying happen as one step.
  EXPECT_THAT(notified, ElementsAreArray(range(1, 2 * kEach)));
  auto entries = buf->After(0, 2 * kEach);
  EXPECT_THAT(ids(entries), ElementsAreArray(range(1, 2 * kEach)));
  // In ID order each thread's seq must rise 0, 1, 2, …, so no thread's records were reordered
  // against each other.
  std::map<std::string, int64_t> next_seq;
  for (const Entry& e : entries) {
    auto who = std::get<std::string>(e.Attrs.at("who").get());
    EXPECT_EQ(std::get<int64_t>(e.Attrs.at("seq").get()), next_seq[who]++) << who;
  }
}

// After 10000 records in a 5000 window, IDs 5001..10000 remain. An id below the window (3) returns
// the whole window, the newest id (10000) returns nothing, max 2 gives 9999 and 10000, and max 0
// gives nothing.
TEST_F(BufferTest, AfterOnAFullWindow) {
  log_n(10000);
  struct Case {
    uint64_t id;
    int max;
    uint64_t first, last;  // first > last: nothing
  } cases[] = {
      {0, 5000, 5001, 10000}, {9990, 5000, 9991, 10000},
      {10000, 5000, 1, 0},    {3, 5000, 5001, 10000},  // below the window
      {0, 2, 9999, 10000},    {7000, 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ids(buf->After(c.id, c.max)), ElementsAreArray(range(c.first, c.last)))
        << "id " << c.id << " max " << c.max;
  }
}

// When more than max entries follow the id, After keeps the newest of them: After(0, 3) gives
// 8..10, not 1..3, and After(7, 1) skips 8 and 9.
TEST_F(BufferTest, AfterKeepsTheNewestMax) {
  log_n(10);
  EXPECT_THAT(ids(buf->After(0, 3)), ElementsAre(8, 9, 10));
  EXPECT_THAT(ids(buf->After(5, 100)), ElementsAre(6, 7, 8, 9, 10));
  EXPECT_THAT(ids(buf->After(7, 1)), ElementsAre(10));
}

// With capacity 3, after the nth append the window is n-2..n once n > 3; at n = 5 that is 3, 4, 5.
TEST(Buffer, WindowStaysTheNewestCapacityAcrossTrims) {
  auto buf = New(3);
  log::Logger logger(buf->Handler(log::NewJSONHandler([](std::string_view) {})));
  for (uint64_t n = 1; n <= 20; ++n) {
    logger.Info("connect");
    EXPECT_THAT(ids(buf->After(0, 10)), ElementsAreArray(range(n > 3 ? n - 2 : 1, n))) << n;
    // Asking past the previous ID always yields just the record appended now, also after trims.
    EXPECT_THAT(ids(buf->After(n - 1, 10)), ElementsAre(n));
  }
}

// Three uploads, each followed by 50 downloads, make 153 entries, all within the 5000 window.
TEST_F(BufferTest, RecentFiltersNewestFirst) {
  auto is_upload = [](const Entry& e) { return e.Event == "upload"; };
  for (int i = 1; i <= 3; ++i) {
    logger.Info("upload", {{"path", "f" + std::to_string(i)}});
    log_n(50, "download");
  }
  // Recent walks from the newest entry, so the two matches are f3 and then f2.
  auto got = buf->Recent(2, is_upload);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Attrs.at("path"), log::Value("f3"));
  EXPECT_EQ(got[1].Attrs.at("path"), log::Value("f2"));

  // max 0 yields nothing, and a max above the number of matches returns all three.
  EXPECT_THAT(buf->Recent(0, is_upload), IsEmpty());
  EXPECT_EQ(buf->Recent(10, is_upload).size(), 3u);
}

TEST(Buffer, RecentLooksOnlyAtTheWindow) {
  auto buf = New(4);
  log::Logger logger(buf->Handler(log::NewJSONHandler([](std::string_view) {})));
  for (int i = 0; i < 10; ++i) logger.Info("connect");
  auto all = [](const Entry&) { return true; };
  // With capacity 4 only IDs 7..10 remain; trimmed entries are not searched.
  EXPECT_THAT(ids(buf->Recent(100, all)), ElementsAre(10, 9, 8, 7));
  // A null predicate matches every entry, just like `all`.
  EXPECT_THAT(ids(buf->Recent(100, nullptr)), ElementsAre(10, 9, 8, 7));
}

// A size of zero or below keeps only the newest entry (5), the window then stays one entry long (6
// alone), a size of 2 trims to 4 and 5, and a size above the count trims nothing.
TEST(Buffer, SetCapacity) {
  struct Case {
    int n;
    std::vector<uint64_t> kept, after_one_more;
  } cases[] = {
      {0, {5}, {6}},
      {-5, {5}, {6}},
      {2, {4, 5}, {5, 6}},
      {10, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    auto buf = New(5000);
    log::Logger logger(buf->Handler(log::NewJSONHandler([](std::string_view) {})));
    for (int i = 0; i < 5; ++i) logger.Info("connect");
    // The trim happens at once, not at the next append, as `kept` is checked before anything more
    // is logged.
    buf->SetCapacity(c.n);
    EXPECT_THAT(ids(buf->After(0, 100)), ElementsAreArray(c.kept)) << c.n;
    logger.Info("connect");
    EXPECT_THAT(ids(buf->After(0, 100)), ElementsAreArray(c.after_one_more)) << c.n;
  }
}

// A second Notify replaces the first listener: the first sees only ID 1, and the second sees 2 and
// 3.
TEST_F(BufferTest, NotifyReplacesTheListener) {
  std::vector<Entry> first, second;
  buf->Notify([&](const Entry& e) { first.push_back(e); });
  logger.Info("connect", {{"remote", "a"}});
  buf->Notify([&](const Entry& e) { second.push_back(e); });
  logger.Info("disconnect");
  logger.Info("connect");

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ID, 1u);
  EXPECT_EQ(first[0].Event, "connect");
  // The listener gets the whole entry, with its attributes too.
  EXPECT_EQ(first[0].Attrs.at("remote"), log::Value("a"));
  EXPECT_THAT(ids(second), ElementsAre(2, 3));
}

}  // namespace
}  // namespace qs::logbuf
