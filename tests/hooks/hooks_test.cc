#include "hooks/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/random.h"
#include "hooks/detail.h"
#include "hooks/receiver.h"
#include "log/events.h"
#include "logbuf/logbuf.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::hooks {
namespace {

using namespace std::chrono_literals;
using config::HookConfig;
using qs::testing::eventually;
using testing::Answer;
using ::testing::ElementsAre;
using testing::held;
using ::testing::IsEmpty;
using testing::Receiver;
using testing::redirect;
using testing::reply;
using Attrs = std::map<std::string, log::Value>;

logbuf::Entry entry(std::string event, uint64_t id = 1) {
  logbuf::Entry e;
  e.ID = id;
  e.Time = Timestamp::utc(SysNanos{1'700'000'000'123'000'000ns});
  e.Level = "INFO";
  e.Event = std::move(event);
  e.Attrs = {{"bytes", int64_t{42}}, {"path", "a/<b>.txt"}, {"user", "ann"}};
  return e;
}

// The HMAC computed here, independently of Sign.
std::string expected_signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return "sha256=" + hex_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class HooksTest : public ::testing::Test {
 protected:
  HooksTest() {
    Options o;
    o.now = [this] { return Timestamp::utc(SysNanos{std::chrono::seconds(now_seconds.load())}); };
    o.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      return !stop.stop_requested();
    };
    d = New("1.0.0", logger, o);
  }
  ~HooksTest() override { Close(d, 5s); }

  static HookConfig hook(std::string url, std::vector<std::string> events = {},
                         std::string secret = {}) {
    return HookConfig{.URL = std::move(url),
                      .Events = std::move(events),
                      .Secret = std::move(secret),
                      .Disabled = false,
                      .HasSecret = false};
  }

  std::vector<Attrs> events(std::string_view name) const {
    std::vector<Attrs> out;
    for (const auto& e : buf->After(0, 100000)) {
      if (e.Event == name) out.push_back(e.Attrs);
    }
    return out;
  }

  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lock(mu);
    return sleeps;
  }

  // Waits for `n` results; the newest first.
  std::vector<Result> results(size_t n) {
    EXPECT_TRUE(eventually([&] { return Results(d).size() >= n; })) << "fewer than " << n;
    return Results(d);
  }

  std::atomic<int64_t> now_seconds{1'800'000'000};
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(100000);
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  std::shared_ptr<Dispatcher> d;
};

TEST_F(HooksTest, RepeatsServiceUnavailableAndSignsTheExactBytes) {
  Receiver rx({reply(503), reply(503), reply(200)});
  Configure(d, {hook(rx.url("/in?key=1"), {}, "s3cret")});
  const logbuf::Entry e = entry("upload");
  Deliver(d, e);

  auto res = results(1);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].json(), R"({"time":"2027-01-15T08:00:00Z","event":"upload","host":"127.0.0.1:)" +
                               std::to_string(rx.port()) +
                               R"(","ok":true,"status":200,"attempts":3})");
  EXPECT_THAT(slept(), ElementsAre(1000ms, 5000ms));
  EXPECT_THAT(events("hook_failed"), IsEmpty());

  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/in?key=1");
    EXPECT_EQ(r.body, e.json()) << "every attempt sends the same bytes";
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("user-agent"), "quaystone/1.0.0");
    EXPECT_EQ(r.headers.at("x-quaystone-event"), "upload");
    EXPECT_EQ(r.headers.at("x-quaystone-signature"), expected_signature("s3cret", r.body));
  }
}

TEST_F(HooksTest, FinalAnswersAreRecordedAndReportedOnceAMinute) {
  struct Case {
    std::vector<Answer> script;
    int64_t status;
    int64_t attempts;
  };
  Receiver target({reply(200)});
  const std::vector<Case> cases = {
      {{reply(404)}, 404, 1},
      {{redirect(target.url("/elsewhere"))}, 302, 1},
      {{reply(429)}, 429, 3},
      {{reply(500), reply(502)}, 502, 3},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Receiver rx(cases[i].script);
    Configure(d, {hook(rx.url())});
    Deliver(d, entry("login"));
    auto res = results(i + 1);
    ASSERT_EQ(res.size(), i + 1);
    EXPECT_FALSE(res[0].OK);
    EXPECT_EQ(res[0].Status, cases[i].status);
    EXPECT_EQ(res[0].Error, "");
    EXPECT_EQ(res[0].Attempts, cases[i].attempts);
    EXPECT_EQ(rx.count(), static_cast<size_t>(cases[i].attempts));
    EXPECT_FALSE(rx.requests()[0].headers.contains("x-quaystone-signature"));
  }
  EXPECT_EQ(target.count(), 0u) << "a redirect is never followed";
  auto failed = events("hook_failed");
  ASSERT_EQ(failed.size(), cases.size());
  EXPECT_EQ(failed[0]["status"], log::Value(int64_t{404}));
  EXPECT_FALSE(failed[0].contains("error"));

  // Within a minute a hook's failures are recorded, not reported; from a minute on again.
  Receiver rx({reply(404)});
  Configure(d, {hook(rx.url())});
  for (int i = 0; i < 3; ++i) {
    Deliver(d, entry("login"));
    ASSERT_EQ(results(cases.size() + 1 + i).size(), cases.size() + 1 + i);
    now_seconds += 30;
  }
  EXPECT_EQ(events("hook_failed").size(), cases.size() + 2);
}

TEST_F(HooksTest, NoAnswerIsTriedThreeTimesAndLoggedWithoutSecrets) {
  const std::string port = std::to_string(closed_port());
  const std::string url = "http://ann:pa55@127.0.0.1:" + port + "/in?token=t0k#frag";
  Configure(d, {hook(url, {"upload"}, "s3cret")});
  Deliver(d, entry("upload"));

  auto res = results(1);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_FALSE(res[0].OK);
  EXPECT_EQ(res[0].Status, 0);
  EXPECT_NE(res[0].Error, "");
  EXPECT_EQ(res[0].Attempts, 3);
  EXPECT_EQ(res[0].Host, "127.0.0.1:" + port);
  EXPECT_THAT(res[0].json(), ::testing::Not(::testing::HasSubstr("\"status\"")));
  EXPECT_THAT(slept(), ElementsAre(1000ms, 5000ms));

  auto failed = events("hook_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["url"].display(), "http://127.0.0.1:" + port + "/in");
  EXPECT_EQ(failed[0]["error"].display(), res[0].Error) << "a short reason is not cut";
  EXPECT_FALSE(failed[0].contains("status"));
  for (const auto& e : buf->After(0, 100000)) {
    EXPECT_THAT(e.json(), ::testing::Not(::testing::HasSubstr("pa55")));
    EXPECT_THAT(e.json(), ::testing::Not(::testing::HasSubstr("t0k")));
  }
}

TEST_F(HooksTest, EachHookGetsTheEventsItListsButNeverItsOwnReports) {
  Receiver listed({reply(200)}), all({reply(200)});
  Configure(
      d,
      {hook(listed.url(), {" upload "}),
       hook(all.url()),
       {.URL = all.url("/off"), .Events = {}, .Secret = {}, .Disabled = true, .HasSecret = false}});
  for (const char* name : {"upload", "login", "hook_failed", "hook_dropped", "command_done"}) {
    Deliver(d, entry(name));
  }
  Close(d, 10s);  // sends what is queued first

  std::vector<std::string> got_listed, got_all;
  for (const auto& r : listed.requests()) got_listed.push_back(r.headers.at("x-quaystone-event"));
  for (const auto& r : all.requests())
    got_all.push_back(r.target + " " + r.headers.at("x-quaystone-event"));
  EXPECT_THAT(got_listed, ElementsAre("upload"));
  EXPECT_THAT(got_all, ElementsAre("/hook upload", "/hook login", "/hook command_done"));

  // Once closed, nothing is taken any more.
  Configure(d, {hook(all.url())});
  Deliver(d, entry("upload"));
  EXPECT_EQ(all.count(), 3u);
}

TEST_F(HooksTest, SlowReceiverQueuesAFullQueueAndReportsTheRestOnce) {
  Receiver rx({held(200)});
  Configure(d, {hook(rx.url())});
  Deliver(d, entry("e0", 0));
  ASSERT_TRUE(eventually([&] { return rx.count() == 1; }));  // e0 is in flight
  for (uint64_t i = 1; i < 300; ++i) Deliver(d, entry("e" + std::to_string(i), i));
  EXPECT_THAT(events("hook_dropped"), IsEmpty()) << "reported by the worker, not by Deliver";

  rx.release();
  ASSERT_TRUE(eventually([&] {
    auto r = Results(d);
    return !r.empty() && r.front().Event == "e256";
  }));
  // The queue held 256 behind the one in flight; 43 were dropped and reported once.
  auto dropped = events("hook_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0],
            (Attrs{{"count", int64_t{43}}, {"reason", "queue is full"}, {"url", rx.url()}}));
  auto res = Results(d);
  ASSERT_EQ(res.size(), 30u);
  EXPECT_EQ(res.front().Event, "e256");
  EXPECT_EQ(res.back().Event, "e227");
}

TEST_F(HooksTest, DeliverReturnsWhileTheWorkerIsStuckAndCloseAbandonsIt) {
  Receiver rx({held(200)});  // never released
  Configure(d, {hook(rx.url())});
  Deliver(d, entry("upload"));
  ASSERT_TRUE(eventually([&] { return rx.count() == 1; }));
  for (uint64_t i = 0; i < 1000; ++i) Deliver(d, entry("upload", i));

  Close(d, 100ms);
  EXPECT_TRUE(eventually([&] { return rx.abandoned() == 1; })) << "the request was not aborted";
  EXPECT_THAT(Results(d), IsEmpty());
  EXPECT_EQ(rx.count(), 1u);
}

TEST_F(HooksTest, ReconfiguringKeepsAnUnchangedHookAndRestartsAChangedOne) {
  Receiver rx({held(200), reply(200)});
  Configure(d, {hook(rx.url(), {"upload"}, "one")});
  Deliver(d, entry("upload", 1));
  ASSERT_TRUE(eventually([&] { return rx.count() == 1; }));
  Deliver(d, entry("upload", 2));

  Configure(d, {hook(rx.url(), {"upload"}, "one")});
  EXPECT_EQ(rx.abandoned(), 0);
  rx.release();
  ASSERT_TRUE(eventually([&] { return rx.count() == 2; })) << "the queued entry was kept";
  ASSERT_EQ(results(2).size(), 2u);

  // A new secret starts afresh: what is queued is lost.
  Receiver slow({held(200), reply(200)});
  Configure(d, {hook(slow.url(), {"upload"}, "one")});
  Deliver(d, entry("upload", 3));
  ASSERT_TRUE(eventually([&] { return slow.count() == 1; }));
  Deliver(d, entry("upload", 4));
  Configure(d, {hook(slow.url(), {"upload"}, "two")});
  ASSERT_TRUE(eventually([&] { return slow.abandoned() == 1; }));
  slow.release();
  Deliver(d, entry("upload", 5));
  ASSERT_EQ(results(3).size(), 3u);
  auto reqs = slow.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, entry("upload", 5).json());
  EXPECT_EQ(reqs[1].headers.at("x-quaystone-signature"), expected_signature("two", reqs[1].body));
}

TEST(Hooks, AbsentDispatcherDoesNothing) {
  std::shared_ptr<Dispatcher> none;
  Configure(none, {});
  Deliver(none, entry("upload"));
  Close(none, 1s);
  EXPECT_THAT(Results(none), IsEmpty());
}

TEST(Hooks, SignIsHmacSha256InLowerCaseHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hooks, AddressesAsShownAndHosts) {
  struct Case {
    std::string url, safe, host;
  };
  const std::vector<Case> cases = {
      {"https://u:p@example.com:8443/a/b?secret=1#top", "https://example.com:8443/a/b",
       "example.com:8443"},
      {"HTTP://example.com", "http://example.com", "example.com"},
      {"http://[2001:db8::1]:8080/x", "http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080"},
      {"http://user@10.0.0.1?q", "http://10.0.0.1", "10.0.0.1"},
      {"not a url", "", ""},
      {"://x", "", ""},
      {"http://[::1/x", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::safe_url(c.url), c.safe) << c.url;
    EXPECT_EQ(detail::host_of(c.url), c.host) << c.url;
  }
}

TEST(Hooks, CutKeepsAHundredCharacters) {
  const std::string hundred(100, 'x');
  EXPECT_EQ(detail::cut(hundred), hundred);
  EXPECT_EQ(detail::cut(hundred + "y"), std::string(99, 'x') + "\u2026");
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 99; ++i) expected += "\u00e9";
  EXPECT_EQ(detail::cut(wide), expected + "\u2026") << "counted in characters, not bytes";
}

}  // namespace
}  // namespace qs::hooks
