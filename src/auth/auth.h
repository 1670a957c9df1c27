// The account store: the configured accounts with bcrypt hashes, and the password check.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "vfs/perms.h"

namespace qs::auth {

// An account as the protocol servers see it after a successful sign-in. The password hash stays
// inside the store.
struct User {
  std::string Name;
  std::string Home;  // relative to the shared root, "/" separators; "." is the root itself
  vfs::Perms Perms;

  friend bool operator==(const User&, const User&) = default;
};

// Checks a candidate password against a stored bcrypt hash; success means a match.
using CompareFn = std::function<Status(std::string_view hash, std::string_view password)>;

// bcrypt's comparison: hashes `password` with the salt and cost of `hash` and compares the
// results in constant time. A password longer than 72 bytes or holding a NUL byte never matches,
// since bcrypt would look at only part of it; the hashing still runs so the time taken is the
// same.
Status Compare(std::string_view hash, std::string_view password);

// A bcrypt hash ("$2b$", the given cost, a fresh random salt) of `password`. Refuses passwords
// longer than 72 bytes or holding a NUL byte instead of hashing only part of them.
Result<std::string> Hash(std::string_view password, int cost);

// The cost a bcrypt hash was made with, or nothing when `hash` is not one this system's bcrypt
// can check. The reason is in the error.
Result<int> HashCost(std::string_view hash);

// The accounts of one start of the file servers. Never changed after it is built; shared
// read-only by every listener and safe to use from any number of threads at once.
class Store {
 public:
  // The account's User when `name` is an account (byte for byte) and `password` matches its
  // hash. Every call runs the comparison exactly once, also for names that are no account, so
  // the time taken does not tell whether a name exists.
  std::optional<User> Authenticate(std::string_view name, std::string_view password) const;

 private:
  friend Result<std::shared_ptr<const Store>> NewStore(const std::vector<config::UserConfig>&,
                                                       CompareFn);
  Store() = default;

  struct Account {
    User user;
    std::string hash;
  };

  std::map<std::string, Account, std::less<>> users_;
  std::string dummy_;  // stands in for the hash of a name that is no account
  CompareFn compare_;
};

// Builds the store from the configured accounts, in configuration order: a password_hash is
// used as it is, a plain password is hashed at cost 10. The hash for unknown names is made at
// the highest cost of any stored hash and never below 10. `compare` replaces bcrypt's
// comparison in tests.
Result<std::shared_ptr<const Store>> NewStore(const std::vector<config::UserConfig>& users,
                                              CompareFn compare = Compare);

}  // namespace qs::auth
