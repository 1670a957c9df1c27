#include "guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "log/log.h"
#include "logbuf/logbuf.h"
#include "net/net.h"

namespace qs::guard {
namespace {

using namespace std::chrono_literals;
using config::SecurityConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Attrs = std::map<std::string, log::Value>;

// A connection that has only a client address and a count of its closes.
class FakeConn final : public net::Conn {
 public:
  FakeConn(std::string remote, int* closes) : remote_(std::move(remote)), closes_(closes) {}
  Result<size_t> Read(std::span<char>) override { return 0; }
  Status Write(std::string_view) override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return "192.0.2.100:22"; }
  int fd() const override { return -1; }
  Status Close() override {
    ++*closes_;
    return {};
  }

 private:
  std::string remote_;
  int* closes_;
};

// Hands out a connection for each queued client address, then fails as a closed listener does.
class FakeListener final : public net::Listener {
 public:
  std::deque<std::string> pending;
  std::map<std::string, int> closes;  // by client address, refused connections included

  Result<std::unique_ptr<net::Conn>> Accept() override {
    if (pending.empty()) return fail("accept: no more clients", ErrorKind::closed);
    std::string remote = std::move(pending.front());
    pending.pop_front();
    int* count = &closes[remote];
    return std::make_unique<FakeConn>(std::move(remote), count);
  }
  std::string Addr() const override { return "[::]:22"; }
  Status Close() override { return {}; }
};

SecurityConfig open_config() {
  return SecurityConfig{};
}

SecurityConfig ban_config(int64_t multiplier = 0, int64_t max_minutes = 0,
                          int64_t memory_hours = 0) {
  SecurityConfig s;
  s.MaxLoginFailures = 5;
  s.BanMinutes = 15;
  s.BanEscalation = {
      .Multiplier = multiplier, .MaxMinutes = max_minutes, .MemoryHours = memory_hours};
  return s;
}

}  // namespace

void PrintTo(const Block& b, std::ostream* os) {
  *os << b.json();
}

namespace {

class GuardTest : public ::testing::Test {
 protected:
  void make(const SecurityConfig& cfg) {
    g = New(logger, cfg, [this] { return now; });
    auto fake = std::make_unique<FakeListener>();
    inner = fake.get();
    ln = Listener(g, std::move(fake), "sftp");
  }

  // The admitted connection from `remote`, or null when the guard refused it.
  std::unique_ptr<net::Conn> connect(const std::string& remote) {
    inner->pending.push_back(remote);
    auto c = ln->Accept();
    if (c) return std::move(*c);
    EXPECT_TRUE(is(c.error(), ErrorKind::closed)) << c.error().message();
    EXPECT_EQ(inner->closes[remote], refused_before_[remote] + 1) << "refused but not closed";
    refused_before_[remote] = inner->closes[remote];
    return nullptr;
  }

  // The reason of the last `refused` event for `remote`, after a refused connection.
  std::string refusal(const std::string& remote) {
    EXPECT_EQ(connect(remote), nullptr) << remote << " was admitted";
    auto e = events("refused");
    return e.empty() ? "" : e.back()["reason"].display();
  }

  void fail_logins(const std::string& remote, int n) {
    for (int i = 0; i < n; ++i) LoginFailed(g, remote);
  }

  std::vector<Attrs> events(std::string_view name) const {
    std::vector<Attrs> out;
    for (const auto& e : buf->After(0, 10000)) {
      if (e.Event == name) out.push_back(e.Attrs);
    }
    return out;
  }

  Timestamp now = Timestamp::utc(SysNanos{1'700'000'000s});
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(10000);
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  std::shared_ptr<Guard> g;
  FakeListener* inner = nullptr;
  std::unique_ptr<net::Listener> ln;

 private:
  std::map<std::string, int> refused_before_;
};

TEST_F(GuardTest, RulesApplyInOrder) {
  SecurityConfig cfg = ban_config();
  cfg.Allow = {"10.0.0.0/8", "not a network"};
  cfg.Deny = {"10.1.0.0/16", "2001:db8::/32"};
  make(cfg);
  fail_logins("10.2.0.1:4000", 5);

  // Deny beats allow; a blocked address is refused though it is on the allow list.
  EXPECT_EQ(refusal("10.1.2.3:5000"), "address is on the refuse list");
  EXPECT_EQ(refusal("[2001:db8::1]:5000"), "address is on the refuse list");
  EXPECT_EQ(refusal("192.0.2.1:5000"), "address is not on the allow list");
  EXPECT_EQ(refusal("10.2.0.1:5001"), "address is blocked after wrong passwords");
  EXPECT_NE(connect("10.3.0.1:5000"), nullptr) << "the unreadable list entry is skipped";

  EXPECT_EQ(events("refused").front(), (Attrs{{"proto", "sftp"},
                                              {"reason", "address is on the refuse list"},
                                              {"remote", "10.1.2.3"}}));
}

TEST_F(GuardTest, MappedAndZonedClientsAreTreatedAsTheirPlainAddress) {
  SecurityConfig cfg = ban_config();
  cfg.Deny = {"10.1.0.0/16"};
  cfg.MaxConnectionsPerIP = 1;
  make(cfg);

  EXPECT_EQ(refusal("[::ffff:10.1.2.3]:5000"), "address is on the refuse list");
  EXPECT_EQ(events("refused").back()["remote"], log::Value("10.1.2.3"));

  auto plain = connect("10.9.9.9:1");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(refusal("[::ffff:10.9.9.9]:2"), "too many connections from this address");
  auto zoned = connect("[fe80::1%eth0]:22");
  ASSERT_NE(zoned, nullptr);
  EXPECT_EQ(refusal("[fe80::1%eth1]:23"), "too many connections from this address");

  fail_logins("[::ffff:10.0.0.1]:5000", 5);
  EXPECT_EQ(events("blocked").at(0)["remote"], log::Value("10.0.0.1"));
  EXPECT_TRUE(Blocked(g, "10.0.0.1:1"));
  EXPECT_TRUE(Blocked(g, "[::ffff:10.0.0.1]:2"));
  ASSERT_EQ(Blocks(g).size(), 1u);
  EXPECT_EQ(Blocks(g)[0].Address, "10.0.0.1");
  EXPECT_TRUE(Unblock(g, "::ffff:10.0.0.1"));
  EXPECT_EQ(events("unblocked").at(0)["remote"], log::Value("10.0.0.1"));
}

TEST_F(GuardTest, GlobalLimitFreesOnePlacePerConnectionHoweverOftenItIsClosed) {
  SecurityConfig cfg = open_config();
  cfg.MaxConnections = 1;
  make(cfg);
  auto first = connect("10.0.0.1:1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(refusal("10.0.0.2:1"), "too many connections");

  ASSERT_TRUE(first->Close().has_value());
  ASSERT_TRUE(first->Close().has_value());
  EXPECT_EQ(inner->closes["10.0.0.1:1"], 2) << "every Close reaches the inner connection";
  auto second = connect("10.0.0.2:2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(refusal("10.0.0.3:1"), "too many connections") << "the double close freed two";
  first.reset();
  EXPECT_EQ(refusal("10.0.0.3:2"), "too many connections") << "destroying released again";

  second.reset();  // never closed by hand: destroying it ends the admission
  EXPECT_EQ(inner->closes["10.0.0.2:2"], 1);
  EXPECT_NE(connect("10.0.0.3:3"), nullptr);
}

TEST_F(GuardTest, PerAddressLimitLeavesOtherAddressesAlone) {
  SecurityConfig cfg = open_config();
  cfg.MaxConnectionsPerIP = 2;
  make(cfg);
  auto a1 = connect("10.0.0.1:1");
  auto a2 = connect("10.0.0.1:2");
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(refusal("10.0.0.1:3"), "too many connections from this address");
  EXPECT_NE(connect("10.0.0.2:1"), nullptr);
  ASSERT_TRUE(a1->Close().has_value());
  EXPECT_NE(connect("10.0.0.1:4"), nullptr);
}

TEST_F(GuardTest, LoweringTheLimitClosesNothingAndRefusesUntilEnoughHaveClosed) {
  SecurityConfig cfg = open_config();
  cfg.MaxConnections = 3;
  make(cfg);
  std::vector<std::unique_ptr<net::Conn>> open;
  for (const char* r : {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}) open.push_back(connect(r));
  ASSERT_THAT(open, ::testing::Each(::testing::NotNull()));

  cfg.MaxConnections = 2;
  Configure(g, cfg);
  for (const char* r : {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}) EXPECT_EQ(inner->closes[r], 0);
  EXPECT_EQ(refusal("10.0.0.4:1"), "too many connections");
  ASSERT_TRUE(open[0]->Close().has_value());
  EXPECT_EQ(refusal("10.0.0.4:2"), "too many connections");
  ASSERT_TRUE(open[1]->Close().has_value());
  EXPECT_NE(connect("10.0.0.4:3"), nullptr);
}

TEST_F(GuardTest, UnreadableAddressPassesUnguardedAndUncounted) {
  SecurityConfig cfg = open_config();
  cfg.Deny = {"0.0.0.0/0", "::/0"};
  cfg.MaxConnections = 1;
  make(cfg);
  for (const char* remote : {"", "@abstract-socket", "10.0.0.1", "[10.0.0.1]:1", ":22"}) {
    auto c = connect(remote);
    ASSERT_NE(c, nullptr) << remote;
    EXPECT_NE(dynamic_cast<FakeConn*>(c.get()), nullptr) << "given back unwrapped: " << remote;
  }
  EXPECT_EQ(refusal("10.0.0.1:1"), "address is on the refuse list");
  cfg.Deny.clear();
  Configure(g, cfg);
  EXPECT_NE(connect("10.0.0.1:2"), nullptr) << "the passed-through ones took no place";
  EXPECT_THAT(events("refused"), ::testing::SizeIs(1));
}

TEST_F(GuardTest, RefusalsAreReportedOnceAMinutePerAddressAndReason) {
  SecurityConfig cfg = open_config();
  cfg.MaxConnectionsPerIP = 1;
  make(cfg);
  auto held = connect("10.0.0.1:1");
  ASSERT_NE(held, nullptr);

  // The fake listener hands out one connection per Accept round, each 50 ms after the last.
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      inner->pending.push_back("10.0.0.1:2");
      EXPECT_FALSE(ln->Accept().has_value());
      now.when += 50ms;
    }
  };
  flood(1000);  // within 50 seconds
  EXPECT_EQ(inner->closes["10.0.0.1:2"], 1000);
  EXPECT_THAT(events("refused"), ::testing::SizeIs(1));
  // The minute counts from the report, not from the latest refusal.
  flood(1000);
  EXPECT_THAT(events("refused"), ::testing::SizeIs(2));

  EXPECT_NE(connect("10.0.0.2:1"), nullptr);
  cfg.Deny = {"10.0.0.1"};
  Configure(g, cfg);
  EXPECT_EQ(refusal("10.0.0.1:3"), "address is on the refuse list");  // another reason
  EXPECT_EQ(refusal("10.0.0.1:4"), "address is on the refuse list");
  EXPECT_THAT(events("refused"), ::testing::SizeIs(3));
  now.when += 60s;
  EXPECT_EQ(refusal("10.0.0.1:5"), "address is on the refuse list");
  EXPECT_THAT(events("refused"), ::testing::SizeIs(4));
}

TEST_F(GuardTest, FifthFailureWithinTenMinutesBlocksForFifteenMinutes) {
  make(ban_config());
  fail_logins("192.0.2.7:4000", 4);
  EXPECT_FALSE(Blocked(g, "192.0.2.7:1"));
  EXPECT_THAT(events("blocked"), IsEmpty());
  LoginFailed(g, "192.0.2.7:4001");

  EXPECT_EQ(events("blocked"), (std::vector<Attrs>{{{"level", 1},
                                                    {"minutes", 15},
                                                    {"reason", "too many wrong passwords"},
                                                    {"remote", "192.0.2.7"}}}));
  const Timestamp until{now.when + 15min, 0};
  EXPECT_THAT(Blocks(g), ElementsAre(Block{"192.0.2.7", until, 1}));
  EXPECT_EQ(refusal("192.0.2.7:5"), "address is blocked after wrong passwords");

  now.when += 15min - 1ms;
  EXPECT_TRUE(Blocked(g, "192.0.2.7:1"));
  now.when += 1ms;
  EXPECT_FALSE(Blocked(g, "192.0.2.7:1"));
  EXPECT_THAT(Blocks(g), IsEmpty());
  EXPECT_NE(connect("192.0.2.7:6"), nullptr);

  fail_logins("192.0.2.7:4000", 4);
  EXPECT_FALSE(Blocked(g, "192.0.2.7:1")) << "the count started again after the block";
}

TEST_F(GuardTest, FailuresSpreadOverTenMinutesNeverBlock) {
  struct Case {
    std::chrono::milliseconds every;
    bool blocks;
  };
  // Failures exactly ten minutes old no longer count; four intervals of 2.5 minutes span that.
  for (const Case c : {Case{150'000ms, false}, Case{149'999ms, true}}) {
    make(ban_config());
    for (int i = 0; i < 20 && !Blocked(g, "192.0.2.7:1"); ++i) {
      LoginFailed(g, "192.0.2.7:4000");
      now.when += c.every;
    }
    EXPECT_EQ(Blocked(g, "192.0.2.7:1"), c.blocks) << c.every.count();
  }
}

TEST_F(GuardTest, BansEscalateUpToTheCapAndResetAfterTheMemory) {
  make(ban_config(2, 60, 24));
  const std::vector<std::pair<int64_t, int64_t>> want = {{1, 15}, {2, 30}, {3, 60}, {4, 60}};
  for (const auto& [level, minutes] : want) {
    fail_logins("10.0.0.1:1", 5);
    ASSERT_EQ(Blocks(g).size(), 1u);
    EXPECT_EQ(Blocks(g)[0].Level, level);
    EXPECT_EQ(Blocks(g)[0].Until.when, now.when + std::chrono::minutes(minutes));
    EXPECT_EQ(events("blocked").back()["minutes"], log::Value(minutes));
    now = Blocks(g)[0].Until;  // the next block comes when this one ends
    now.when += 24h - 1ms;     // just within the memory, which runs from the end
  }
  fail_logins("10.0.0.1:1", 5);
  EXPECT_EQ(Blocks(g).at(0).Level, 5);

  now = Blocks(g)[0].Until;
  now.when += 24h;  // the memory has passed
  fail_logins("10.0.0.1:1", 5);
  EXPECT_EQ(Blocks(g).at(0).Level, 1);
  EXPECT_EQ(events("blocked").back()["minutes"], log::Value(int64_t{15}));
}

TEST_F(GuardTest, LargeMultiplierReachesTheCapWithoutOverflow) {
  make(ban_config(1000, int64_t{1} << 20, 87600));
  std::vector<int64_t> minutes;
  for (int level = 1; level <= 40; ++level) {
    fail_logins("10.0.0.1:1", 5);
    minutes.push_back(std::get<int64_t>(events("blocked").back()["minutes"].get()));
    ASSERT_EQ(Blocks(g).at(0).Level, level);
    ASSERT_GT(Blocks(g)[0].Until, now);
    now = Blocks(g)[0].Until;
  }
  EXPECT_EQ(minutes[0], 15);
  EXPECT_EQ(minutes[1], 15000);
  EXPECT_THAT(std::vector(minutes.begin() + 2, minutes.end()), ::testing::Each(int64_t{1} << 20));
}

TEST_F(GuardTest, UnvalidatedHugeCapSaturatesInsteadOfWrapping) {
  make(ban_config(1000, INT64_MAX, 1));
  std::vector<int64_t> minutes;
  for (int i = 0; i < 8; ++i) {
    fail_logins("10.0.0.1:1", 5);  // each while the last block runs: one level more
    minutes.push_back(std::get<int64_t>(events("blocked").back()["minutes"].get()));
  }
  EXPECT_THAT(minutes, ElementsAre(15, 15'000, 15'000'000, 15'000'000'000, 15'000'000'000'000,
                                   15'000'000'000'000'000, INT64_MAX, INT64_MAX));
  EXPECT_TRUE(Blocked(g, "10.0.0.1:1"));
  EXPECT_GT(Blocks(g).at(0).Until, now);
}

TEST_F(GuardTest, WithoutEscalationTheLevelStillCounts) {
  make(ban_config(1, 0, 24));
  fail_logins("10.0.0.1:1", 5);
  now = Blocks(g).at(0).Until;
  fail_logins("10.0.0.1:1", 5);
  EXPECT_EQ(Blocks(g).at(0), (Block{"10.0.0.1", Timestamp{now.when + 15min, 0}, 2}));
}

TEST_F(GuardTest, BlocksAreListedByEndThenAddressText) {
  make(ban_config());
  fail_logins("192.0.2.1:1", 5);
  now.when += 1min;
  fail_logins("10.0.0.2:1", 5);
  fail_logins("10.0.0.10:1", 5);
  EXPECT_THAT(Blocks(g), ElementsAre(::testing::Field(&Block::Address, "192.0.2.1"),
                                     ::testing::Field(&Block::Address, "10.0.0.10"),
                                     ::testing::Field(&Block::Address, "10.0.0.2")));

  now.when += 14min + 30s;  // the first has ended; nothing has pruned it yet
  EXPECT_THAT(Blocks(g), ::testing::SizeIs(2));
  EXPECT_TRUE(Unblock(g, "192.0.2.1")) << "an ended block not yet pruned is still found";
}

TEST_F(GuardTest, PruningDropsEndedBlocksAtMostOnceAMinute) {
  make(ban_config());
  fail_logins("192.0.2.1:1", 5);
  fail_logins("192.0.2.2:1", 5);
  now.when += 15min - 30s;
  EXPECT_NE(connect("10.0.0.1:1"), nullptr);  // prunes, but both blocks still run
  now.when += 40s;
  EXPECT_NE(connect("10.0.0.1:2"), nullptr);  // within the minute: no pruning
  EXPECT_TRUE(Unblock(g, "192.0.2.1"));
  now.when += 20s;
  EXPECT_NE(connect("10.0.0.1:3"), nullptr);  // a minute on: the ended block goes
  EXPECT_FALSE(Unblock(g, "192.0.2.2"));
}

TEST_F(GuardTest, UnblockLiftsTheBlockButKeepsTheLevel) {
  make(ban_config());
  fail_logins("10.0.0.1:1", 5);
  fail_logins("[fe80::1%eth0]:22", 5);

  for (const char* text : {"10.0.0.1 ", " 10.0.0.1", "10.0.0.1:1", "fe80::1%eth0", "host", ""}) {
    EXPECT_FALSE(Unblock(g, text)) << '"' << text << '"';
  }
  EXPECT_THAT(events("unblocked"), IsEmpty());

  EXPECT_TRUE(Unblock(g, "10.0.0.1"));
  EXPECT_FALSE(Unblock(g, "10.0.0.1"));
  EXPECT_EQ(events("unblocked"), (std::vector<Attrs>{{{"remote", "10.0.0.1"}}}));
  EXPECT_FALSE(Blocked(g, "10.0.0.1:1"));
  EXPECT_TRUE(Unblock(g, "fe80::1"));

  fail_logins("10.0.0.1:1", 5);
  EXPECT_EQ(Blocks(g).at(0).Level, 2) << "the history outlives Unblock";

  fail_logins("10.0.0.9:1", 4);
  EXPECT_FALSE(Unblock(g, "10.0.0.9")) << "not blocked";
  LoginFailed(g, "10.0.0.9:1");
  EXPECT_FALSE(Blocked(g, "10.0.0.9:1")) << "Unblock forgot the four failures";
}

TEST_F(GuardTest, SwitchingBansOffLiftsEveryBlockAndForgetsTheHistory) {
  make(ban_config(2, 60, 24));
  fail_logins("10.0.0.1:1", 5);
  fail_logins("10.0.0.2:1", 4);
  ASSERT_TRUE(Blocked(g, "10.0.0.1:1"));

  Configure(g, open_config());
  EXPECT_FALSE(Blocked(g, "10.0.0.1:1"));
  EXPECT_THAT(Blocks(g), IsEmpty());
  EXPECT_NE(connect("10.0.0.1:2"), nullptr);
  fail_logins("10.0.0.1:1", 10);
  EXPECT_FALSE(Blocked(g, "10.0.0.1:1")) << "no failures are counted while off";

  Configure(g, ban_config(2, 60, 24));
  LoginFailed(g, "10.0.0.2:1");
  EXPECT_FALSE(Blocked(g, "10.0.0.2:1")) << "the earlier failures were forgotten";
  fail_logins("10.0.0.1:1", 5);
  EXPECT_EQ(Blocks(g).at(0).Level, 1) << "the earlier block was forgotten";
}

TEST_F(GuardTest, MaxUploadInBytes) {
  for (const auto& [mb, bytes] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 0}, {5, 5242880}, {int64_t{1} << 40, int64_t{1} << 60}}) {
    SecurityConfig cfg;
    cfg.MaxUploadMB = mb;
    make(cfg);
    EXPECT_EQ(MaxUpload(g), bytes) << mb;
  }
}

TEST(Guard, AbsentGuardAdmitsEverythingAndBlocksNothing) {
  const std::shared_ptr<Guard> none;
  auto fake = std::make_unique<FakeListener>();
  net::Listener* raw = fake.get();
  EXPECT_EQ(Listener(none, std::move(fake), "ftp").get(), raw);
  Configure(none, ban_config());
  LoginFailed(none, "10.0.0.1:1");
  EXPECT_FALSE(Blocked(none, "10.0.0.1:1"));
  EXPECT_EQ(MaxUpload(none), 0);
  EXPECT_THAT(Blocks(none), IsEmpty());
  EXPECT_FALSE(Unblock(none, "10.0.0.1"));
}

TEST(Block, JsonWritesEveryKey) {
  const Block b{"2001:db8::1", Timestamp{SysNanos{1'700'000'000s + 500ms}, 3600}, 0};
  EXPECT_EQ(b.json(),
            R"({"address":"2001:db8::1","until":"2023-11-14T23:13:20.5+01:00","level":0})");
}

}  // namespace
}  // namespace qs::guard
