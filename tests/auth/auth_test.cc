/*
 * Covers the account store. NewStore turns account settings into a store: it hashes plain
 * passwords, checks the format of given bcrypt hashes, and refuses what bcrypt cannot check.
 * Authenticate gives a User only for an exact name and password. Each attempt runs exactly one
 * comparison, for known and unknown names alike, at a cost of at least 10 and at least the dearest
 * account's. A comparison function can be passed in, which lets Recorder count the calls and see
 * each hash used.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qs::auth {
namespace {

// Empty hash, home and permissions are the defaults the store fills in.
config::UserConfig account(std::string name, std::string password, std::string hash = "",
                           std::string home = "", std::vector<std::string> perms = {}) {
  return config::UserConfig{.Username = std::move(name),
                            .Password = std::move(password),
                            .PasswordHash = std::move(hash),
                            .Home = std::move(home),
                            .Permissions = std::move(perms)};
}

// A cheap hash for tests that are not about cost.
std::string hash4(std::string_view password) {
  // Cost 4 is the lowest accepted; cost 3 is refused below.
  auto h = Hash(password, 4);
  EXPECT_TRUE(h.has_value()) << h.error().message();
  return h.value_or("");
}

std::string with_cost(std::string hash, std::string_view cost) {
  // Characters 4 and 5 hold the two-digit cost, so "$2b$04$…" becomes "$2b$12$…" for cost "12".
  return hash.replace(4, 2, cost);
}

// bcrypt's comparison, counted, with every hash it was given.
struct Recorder {
  // The counter is atomic and the list is kept under the mutex, in case the store compares from
  // several threads.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> hashes;

  CompareFn compare() {
    return [this](std::string_view hash, std::string_view password) {
      ++calls;
      {
        std::lock_guard lock(mu);
        hashes.emplace_back(hash);
      }
      // The real comparison still decides, so recording does not change any result.
      return Compare(hash, password);
    };
  }
  int last_cost() {
    std::lock_guard lock(mu);
    auto cost = HashCost(hashes.back());
    EXPECT_TRUE(cost.has_value()) << hashes.back();
    return cost.value_or(-1);
  }
};

std::shared_ptr<const Store> must(Result<std::shared_ptr<const Store>> store) {
  EXPECT_TRUE(store.has_value()) << store.error().message();
  // nullptr on failure lets the following ASSERT_TRUE(store) stop the test.
  return store.value_or(nullptr);
}

TEST(Store, SignsInWithExactNameAndPasswordOnly) {
  auto store = must(NewStore({
      account("alice", "Secret pw", "", "", {"read", "list", "WRITE", "execute"}),
      account("bob", "", hash4("bob's"), "team/../shared/bob/", {"write", "delete"}),
  }));
  ASSERT_TRUE(store);

  // User holds name, home and permissions. Only lower-case permission names count ("WRITE" and
  // "execute" give nothing), and the home defaults to the name. "team/../shared/bob/" is reduced
  // to "shared/bob".
  EXPECT_EQ(store->Authenticate("alice", "Secret pw"),
            (User{"alice", "alice", {.Read = true, .List = true}}));
  EXPECT_EQ(store->Authenticate("bob", "bob's"),
            (User{"bob", "shared/bob", {.Write = true, .Delete = true}}));

  struct Refused {
    std::string name, password;
  } refused[] = {
      {"alice", "secret pw"},
      {"alice", "Secret pw "},
      {"alice", " Secret pw"},
      {"Alice", "Secret pw"},
      {"alice ", "Secret pw"},
      {"bob", "Secret pw"},
      {"alice", ""},
      {"", ""},
      {"carol", "Secret pw"},
      {"alice", std::string("Secret pw\0x", 11)},
      {std::string("alice\0", 6), "Secret pw"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(store->Authenticate(r.name, r.password), std::nullopt)
        << r.name << " / " << r.password;
  }
}

TEST(Store, EveryAttemptRunsOneComparisonAtTheHighestCost) {
  Recorder rec;
  // Only the layout of the cost-12 hash matters here, not which password it belongs to.
  auto store =
      must(NewStore({account("carol", "", with_cost(hash4("x"), "12")), account("dave", "dave's")},
                    rec.compare()));
  ASSERT_TRUE(store);

  // An unknown name is still compared once, at the highest cost any account has.
  EXPECT_EQ(store->Authenticate("nobody", "dave's"), std::nullopt);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last_cost(), 12) << "an unknown name must cost as much as the dearest account";

  EXPECT_TRUE(store->Authenticate("dave", "dave's"));
  EXPECT_EQ(rec.calls, 2);
  EXPECT_EQ(rec.last_cost(), 10) << "plain passwords are hashed at cost 10";

  EXPECT_EQ(store->Authenticate("dave", "wrong"), std::nullopt);
  EXPECT_EQ(rec.calls, 3);
}

TEST(Store, UnknownNamesCostAtLeastTenEvenWithCheaperHashes) {
  Recorder rec;
  auto store = must(NewStore({account("erin", "", hash4("erin's"))}, rec.compare()));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Authenticate("frank", "erin's"), std::nullopt);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.last_cost(), 10);
}

// The stub always succeeds, yet an unknown name is refused, so the name lookup decides for unknown
// names.
TEST(Store, UnknownNameIsRefusedEvenWhenTheComparisonMatches) {
  std::atomic<int> calls = 0;
  auto store = must(NewStore({account("gina", "", hash4("gina's"))},
                             [&](std::string_view, std::string_view) -> Status {
                               ++calls;
                               return {};
                             }));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Authenticate("nobody", "anything"), std::nullopt);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(store->Authenticate("gina", "anything")) << "the comparison decides for accounts";
  EXPECT_EQ(calls, 2);
}

TEST(Store, EmptyStoreRefusesEveryone) {
  Recorder rec;
  auto store = must(NewStore({}, rec.compare()));
  ASSERT_TRUE(store);
  // Even an empty store runs one comparison per attempt.
  EXPECT_EQ(store->Authenticate("", ""), std::nullopt);
  EXPECT_EQ(store->Authenticate("admin", "admin"), std::nullopt);
  EXPECT_EQ(rec.calls, 2);
}

// A hash wins over a plain password on the same account, and a later account of the same name
// replaces an earlier one.
TEST(Store, HashWinsOverPlainPasswordAndLaterDuplicatesWin) {
  auto store = must(NewStore({
      account("hal", "plain pw", hash4("hashed pw")),
      account("ivy", "", hash4("first")),
      account("ivy", "", hash4("second")),
  }));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Authenticate("hal", "hashed pw"));
  EXPECT_EQ(store->Authenticate("hal", "plain pw"), std::nullopt);
  EXPECT_TRUE(store->Authenticate("ivy", "second"));
  EXPECT_EQ(store->Authenticate("ivy", "first"), std::nullopt);
}

TEST(Store, PlainPasswordsGetAFreshSaltAtEveryBuild) {
  Recorder rec;
  const std::vector users = {account("jo", "jo's")};
  auto first = must(NewStore(users, rec.compare()));
  auto second = must(NewStore(users, rec.compare()));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Authenticate("jo", "jo's"));
  ASSERT_TRUE(second->Authenticate("jo", "jo's"));
  ASSERT_EQ(rec.hashes.size(), 2u);
  // Each build hashes plain passwords again with a new salt, so the two stores hold different
  // hashes.
  EXPECT_NE(rec.hashes[0], rec.hashes[1]);
}

TEST(Store, RefusesHashesItCannotCheck) {
  const std::string good = hash4("pw");  // "$2b$04$" + 22 salt + 31 digest characters
  const std::string rest = good.substr(7);
  struct Case {
    std::string hash, reason;
  } cases[] = {
      {good.substr(0, 58), "hash too short"},
      {"$2b$04$", "hash too short"},
      {"this is not a bcrypt hash, only some text of sixty characters",
       "hash does not begin with \"$\""},
      {"$3a$04$" + rest, "version 3 is too new"},
      {"$9$04$" + rest, "version 9 is too new"},
      {"$x$04$" + rest, "malformed version"},
      {"$2b_04$" + rest, "malformed version"},
      {"$2$04$" + rest, "version 2 is not supported"},
      {"$2c$04$" + rest, "version 2c is not supported"},
      {"$1$04$" + rest, "version 1 is not supported"},
      {"$1a$04$" + rest, "version 1a is not supported"},
      {with_cost(good, "03"), "cost 3 is outside 4-31"},
      {with_cost(good, "00"), "cost 0 is outside 4-31"},
      {with_cost(good, "32"), "cost 32 is outside 4-31"},
      {with_cost(good, "4$"), "malformed cost"},
      {"$2b$04x" + rest, "malformed cost"},
      {good.substr(0, 59), "malformed salt or hash"},
      {good + "A", "malformed salt or hash"},
      {good.substr(0, 10) + "!" + good.substr(11), "malformed salt or hash"},
      {good.substr(0, 59) + "=", "malformed salt or hash"},
  };
  for (const auto& c : cases) {
    auto store = NewStore({account("e\"ve", "pw", c.hash)});
    ASSERT_FALSE(store.has_value()) << c.hash;
    EXPECT_EQ(store.error().message(),
              "account \"e\\\"ve\": password_hash is not a bcrypt hash: " + c.reason)
        << c.hash;
  }
}

TEST(Store, AcceptsEveryVersionTheLibraryChecks) {
  // For passwords without 8-bit characters all four variants give the same digest.
  const std::string good = hash4("pw");
  for (const char* minor : {"a", "b", "x", "y"}) {
    std::string hash = good;
    // Character 2 is the minor version letter after "$2".
    hash.replace(2, 1, minor);
    auto store = must(NewStore({account("lee", "", hash)}));
    ASSERT_TRUE(store) << hash;
    EXPECT_TRUE(store->Authenticate("lee", "pw")) << hash;
    EXPECT_EQ(store->Authenticate("lee", "pW"), std::nullopt) << hash;
  }
  for (const char* cost : {"04", "10", "31"}) {
    // HashCost reads the two cost digits as a number.
    EXPECT_EQ(HashCost(with_cost(good, cost)), std::stoi(cost));
  }
}

TEST(Store, SaltWithUnusedBitsSetStillSignsIn) {
  // The 22nd salt character carries two bits; hashes from other tools may set the other four.
  std::string hash = hash4("pw");
  constexpr std::string_view alphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Index 28 is the 22nd salt character, after the seven-character prefix. In this hash the low
  // four bits of its six-bit value are zero, so adding 15 sets all four.
  const size_t last = alphabet.find(hash[28]);
  ASSERT_EQ(last % 16, 0u) << hash;
  hash[28] = alphabet[last + 15];
  auto store = must(NewStore({account("max", "", hash)}));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Authenticate("max", "pw"));
  EXPECT_EQ(store->Authenticate("max", "px"), std::nullopt);
}

TEST(Store, PlainPasswordsBcryptCannotTakeFailTheBuild) {
  struct Case {
    std::string password, message;
  } cases[] = {
      {std::string(73, 'p'), "account \"nat\": password is longer than 72 bytes"},
      {std::string("ab\0cd", 5), "account \"nat\": password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto store = NewStore({account("nat", c.password)});
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), c.message);
  }
}

TEST(Store, PasswordOfExactly72BytesIsComparedWhole) {
  std::string pw(72, 'p');
  pw.back() = 'q';
  auto store = must(NewStore({account("oz", pw)}));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Authenticate("oz", pw));
  EXPECT_EQ(store->Authenticate("oz", std::string(72, 'p')), std::nullopt);
  EXPECT_EQ(store->Authenticate("oz", pw.substr(0, 71)), std::nullopt);
  // bcrypt stops reading after 72 bytes; what it would not read must not be ignored.
  EXPECT_EQ(store->Authenticate("oz", pw + "x"), std::nullopt);
}

TEST(Store, ConcurrentSignInsNeedNoLock) {
  auto store =
      must(NewStore({account("pat", "", hash4("pat's")), account("quinn", "", hash4("q"))}));
  ASSERT_TRUE(store);
  std::atomic<int> good = 0;
  {
    // jthreads join when this block ends, so good is final when it is checked. Four threads times
    // 20 attempts should give 80 successes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const bool pat = (t + i) % 2 == 0;
          // Neither account has permissions, and each home is the account name.
          if (store->Authenticate(pat ? "pat" : "quinn", pat ? "pat's" : "q") ==
              User{pat ? "pat" : "quinn", pat ? "pat" : "quinn", {}}) {
            ++good;
          }
        }
      });
    }
  }
  EXPECT_EQ(good, 80);
}

}  // namespace
}  // namespace qs::auth
