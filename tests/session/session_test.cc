/*
 * Exercises the session registry: NewRegistry takes a protocol name and, optionally, a clock; Add
 * takes a remote address and a close function and returns a session; List returns Info snapshots
 * that serialize to JSON. The tests follow a session from Add to Remove and check how user and
 * counter updates show up in its Info. They also check the identifier format, the listing order,
 * and that Disconnect and CloseAll call close functions without removing sessions, even when a
 * close function removes its own session. Two tests run writer threads against readers to check
 * counters and user names under concurrency.
 */
#include "session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace qs::session {
namespace {

using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Builds a Timestamp from a fixed base instant plus seconds, with a zone offset in seconds; the
// default of 3600 is the offset the expected JSON renders as +01:00, and the base's half second
// shows as the ".5" fraction.
Timestamp at(int seconds, int32_t offset = 3600) {
  return Timestamp{SysNanos(1738364399s + 500ms) + std::chrono::seconds(seconds), offset};
}

// A registry whose clock reads whatever the test sets.
struct Fixture {
  Timestamp now = at(0);
  // The clock lambda reads now on every call, so setting now before Add sets that session's start;
  // because it captures this, a copied Fixture's registry would still read the original's now.
  std::shared_ptr<Registry> reg = NewRegistry("ftps", [this] { return now; });
};

// Every call on an empty registry must be harmless: nothing listed, Disconnect of the empty
// identifier finds nothing, and CloseAll has no close to call.
TEST(Registry, EmptyRegistry) {
  auto reg = NewRegistry("sftp");
  EXPECT_EQ(reg->Len(), 0u);
  EXPECT_THAT(reg->List(), IsEmpty());
  EXPECT_FALSE(reg->Disconnect(""));
  reg->CloseAll();
}

TEST(Registry, SessionIsListedFromAddUntilRemove) {
  Fixture f;
  // The remote address is stored as given, including the bracketed IPv6 form seen in the JSON
  // below.
  auto s = f.reg->Add("[::1]:2121", [] {});
  auto other = f.reg->Add("10.0.0.2:40000", [] {});
  EXPECT_EQ(f.reg->Len(), 2u);

  f.reg->Remove(*other);
  ASSERT_EQ(f.reg->Len(), 1u);
  const auto list = f.reg->List();
  ASSERT_EQ(list.size(), 1u);
  // The start comes from the fixture clock, the protocol from the registry, the user is empty
  // until SetUser, and all three counters start at zero.
  EXPECT_EQ(list[0].json(), R"({"id":")" + s->ID() +
                                R"(","server":0,"protocol":"ftps","remote":"[::1]:2121",)"
                                R"("user":"","since":"2025-01-31T23:59:59.5+01:00",)"
                                R"("bytes_up":0,"bytes_down":0,"files":0})");

  // The second Remove finds nothing and must not fail or change the count.
  f.reg->Remove(*s);
  f.reg->Remove(*s);
  EXPECT_EQ(f.reg->Len(), 0u);
  EXPECT_THAT(f.reg->List(), IsEmpty());
}

TEST(Registry, InfoCarriesUserAndCounters) {
  Fixture f;
  auto s = f.reg->Add("1.2.3.4:5", [] {});
  s->SetUser("alice");
  s->SetUser("<bob&co>");  // the last sign-in wins
  s->Uploaded(7);
  s->Downloaded(1 << 20);
  // bytes_down is 1048576 + 1099511627776 = 1099512676352, which needs a 64-bit counter.
  s->Downloaded(int64_t{1} << 40);
  s->FileDone();
  s->FileDone();
  EXPECT_EQ(s->User(), "<bob&co>");
  EXPECT_EQ(s->Info().json(), R"({"id":")" + s->ID() +
                                  R"(","server":0,"protocol":"ftps","remote":"1.2.3.4:5",)"
                                  R"("user":"\u003cbob\u0026co\u003e",)"
                                  R"("since":"2025-01-31T23:59:59.5+01:00","bytes_up":7,)"
                                  R"("bytes_down":1099512676352,"files":2})");
}

TEST(Registry, IdentifiersAreTwelveLowerCaseHexDigitsAndDistinct) {
  auto reg = NewRegistry("ftp");
  // regex_match must match the whole identifier, so exactly twelve characters are required.
  const std::regex form("[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = reg->Add("127.0.0.1:1", [] {});
    EXPECT_TRUE(std::regex_match(s->ID(), form)) << s->ID();
    seen.insert(s->ID());
  }
  // Each session pointer goes out of scope within its iteration, yet the registry still counts all
  // 200, and the set shows no identifier repeated.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(reg->Len(), 200u);
}

TEST(Registry, ListIsOrderedByStartThenIdentifier) {
  Fixture f;
  // Start times repeat, so equal instants must be ordered by identifier.
  for (int t : {3, 1, 3, 2, 1, 3, 0, 3, 3, 1}) {
    f.now = at(t, t * 60);  // zones differ, instants decide
    f.reg->Add("r", [] {});
  }
  const auto list = f.reg->List();
  ASSERT_EQ(list.size(), 10u);
  // The first session was stamped at(0, 0) yet must equal at(0) with offset 3600, so Timestamp
  // equality compares instants only.
  EXPECT_EQ(list.front().Since, at(0));
  EXPECT_EQ(list.back().Since, at(3));
  for (size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    // Each neighbouring pair must rise by instant or, on equal instants, by identifier in string
    // order.
    EXPECT_TRUE(a.Since < b.Since || (a.Since == b.Since && a.ID < b.ID))
        << i << ": " << a.json() << " before " << b.json();
  }
}

TEST(Registry, DisconnectCallsCloseButLeavesTheSessionListed) {
  Fixture f;
  Fixture elsewhere;
  int closed = 0;
  auto s = f.reg->Add("r", [&] { ++closed; });
  auto foreign = elsewhere.reg->Add("r", [] {});

  // Disconnect only looks up its own registry, so a session from another registry, or an
  // identifier of the right form that is not held here, gives false without calling any close.
  EXPECT_FALSE(f.reg->Disconnect(foreign->ID()));
  EXPECT_FALSE(f.reg->Disconnect("000000000000"));
  EXPECT_EQ(closed, 0);

  // Disconnect reports true and calls close once, but removal is left to Remove, so the session
  // stays listed.
  EXPECT_TRUE(f.reg->Disconnect(s->ID()));
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(f.reg->List().size(), 1u);
  EXPECT_EQ(f.reg->List()[0].ID, s->ID());

  f.reg->Remove(*s);
  // Once removed, the identifier is unknown, and close is not called again.
  EXPECT_FALSE(f.reg->Disconnect(s->ID()));
  EXPECT_EQ(closed, 1);
}

TEST(Registry, RemoveLeavesAnotherRegistrysSessionAlone) {
  // Identifiers are only unique per registry, so a foreign session must not remove one here.
  Fixture a, b;
  auto mine = a.reg->Add("r", [] {});
  auto theirs = b.reg->Add("r", [] {});
  // The lookalike carries mine's identifier but is a different object; Remove must match the
  // registered session itself, so Len stays 1.
  Session lookalike(mine->ID(), "ftps", "r", at(0), [] {});
  a.reg->Remove(lookalike);
  a.reg->Remove(*theirs);
  EXPECT_EQ(a.reg->Len(), 1u);
}

TEST(Registry, CloseAllCallsEveryCloseOnceAndKeepsTheSessions) {
  Fixture f;
  std::vector<int> closed(3, 0);
  // Each close captures its own index, so the vector counts calls per session.
  for (int i = 0; i < 3; ++i) f.reg->Add("r", [&closed, i] { ++closed[i]; });
  f.reg->CloseAll();
  EXPECT_EQ(closed, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(f.reg->Len(), 3u);
}

TEST(Registry, CloseFunctionsMayRemoveTheirOwnSession) {
  // As a protocol server does when the connection ends inside close: with the registry's lock
  // held during close, this would deadlock.
  Fixture f;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    // The weak pointer is filled after Add returns, since the session does not exist when the
    // close lambda is built; a shared pointer here would form a cycle between the session and its
    // own close function.
    auto self = std::make_shared<std::weak_ptr<Session>>();
    auto s = f.reg->Add("r", [reg = f.reg.get(), self] {
      // Remove runs from inside the registry's own Disconnect or CloseAll; lock yields null if the
      // session is already gone.
      if (auto me = self->lock()) reg->Remove(*me);
    });
    *self = s;
    sessions.push_back(s);
  }
  // Disconnect's close removes session 0, leaving two; CloseAll must then tolerate both remaining
  // sessions removing themselves while it runs.
  EXPECT_TRUE(f.reg->Disconnect(sessions[0]->ID()));
  EXPECT_EQ(f.reg->Len(), 2u);
  f.reg->CloseAll();
  EXPECT_EQ(f.reg->Len(), 0u);
}

TEST(Session, CountersAddUpAcrossThreads) {
  Fixture f;
  auto s = f.reg->Add("r", [] {});
  constexpr int kRounds = 20000;
  {
    // Both jthreads join when the enclosing block ends, so every update is finished before the
    // counters are read.
    std::jthread a([&] {
      for (int i = 0; i < kRounds; ++i) {
        s->Uploaded(100);
        s->Downloaded(1);
        s->FileDone();
      }
    });
    std::jthread b([&] {
      for (int i = 0; i < kRounds; ++i) {
        s->Uploaded(250);
        s->Downloaded(2);
        s->FileDone();
      }
    });
  }
  // Per round the two threads add 100 + 250 = 350 bytes up, 1 + 2 = 3 down and two files:
  // 7,000,000, 60,000 and 40,000 in all.
  const Info info = f.reg->List().at(0);
  EXPECT_EQ(info.BytesUp, int64_t{350} * kRounds);
  EXPECT_EQ(info.BytesDown, int64_t{3} * kRounds);
  EXPECT_EQ(info.Files, 2 * kRounds);
}

TEST(Session, ReadersSeeAWholeUserName) {
  Fixture f;
  auto s = f.reg->Add("r", [] {});
  const std::string a = "alice", b = std::string(200, 'b');  // beyond the small-string buffer
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    // The writer alternates between a short name and a long one; a reader must see exactly one of
    // them, never a mix.
    for (int i = 0; i < 20000; ++i) s->SetUser(i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  // Reading goes on until the writer is done and at least one read has happened, so the check runs
  // even if the writer finishes first.
  while (!done || reads == 0) {
    const std::string u = s->Info().User;
    // Empty is allowed because a read can come before the first SetUser.
    ASSERT_TRUE(u.empty() || u == a || u == b) << u.size();
    ++reads;
  }
}

}  // namespace
}  // namespace qs::session
