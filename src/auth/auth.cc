// bcrypt through libxcrypt, and the store built on it.
#include "auth/auth.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/quote.h"
#include "base/random.h"

namespace qs::auth {
namespace {

// bcrypt reads at most 72 bytes of a password and stops at a NUL byte; anything it would not
// read is refused rather than silently ignored.
constexpr size_t kMaxPassword = 72;
constexpr int kPlainCost = 10;
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
constexpr size_t kMinHashLength = 59;
constexpr size_t kSaltLength = 22;
constexpr size_t kDigestLength = 31;
constexpr size_t kSaltBytes = 16;
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Hashed for names that are no account; its value does not matter, since such a name is
// refused whatever the comparison says.
constexpr std::string_view kDummyText = "quaystone: no account has this password";

// libxcrypt's working area is about 32 KiB: too big for the stack of a connection thread, and
// it holds key material afterwards, so it is wiped before it is freed.
struct CryptDataDeleter {
  void operator()(crypt_data* d) const {
    OPENSSL_cleanse(d, sizeof *d);
    delete d;
  }
};
using CryptData = std::unique_ptr<crypt_data, CryptDataDeleter>;

// The crypt text for a NUL-free passphrase and a setting (a salt or a whole hash); the
// library's own reason on failure.
Result<std::string> run_crypt(const char* phrase, const std::string& setting) {
  CryptData data(new crypt_data());
  errno = 0;
  const char* out = crypt_rn(phrase, setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr) return fail(sys_error(errno == 0 ? EINVAL : errno, "bcrypt"));
  return std::string(out);
}

bool is_bcrypt_text(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return kBcryptAlphabet.find(c) != std::string_view::npos; });
}

struct ParsedHash {
  int cost = 0;
  std::string hash;  // with the salt as the library writes it
};

Error bad_hash(std::string reason) {
  return Error(std::move(reason), ErrorKind::invalid);
}

// The layout "$" version [minor] "$" cost "$" salt digest, with only what this system's bcrypt
// can check accepted, so that an unusable hash fails the start instead of every sign-in.
Result<ParsedHash> parse_hash(std::string_view hash) {
  if (hash.size() < kMinHashLength) return fail(bad_hash("hash too short"));
  if (hash[0] != '$') return fail(bad_hash("hash does not begin with \"$\""));
  const char major = hash[1];
  if (major < '0' || major > '9') return fail(bad_hash("malformed version"));
  if (major > '2') return fail(bad_hash(fmt::format("version {} is too new", major)));
  size_t pos = 2;
  if (hash[pos] != '$') {
    if (hash[pos] < 'a' || hash[pos] > 'z') return fail(bad_hash("malformed version"));
    ++pos;
  }
  if (hash[pos] != '$') return fail(bad_hash("malformed version"));
  const std::string_view version = hash.substr(1, pos - 1);
  const std::string_view prefix = hash.substr(0, pos + 1);  // "$2b$"
  ++pos;

  const char d1 = hash[pos], d2 = hash[pos + 1];
  if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9' || hash[pos + 2] != '$') {
    return fail(bad_hash("malformed cost"));
  }
  const int cost = (d1 - '0') * 10 + (d2 - '0');
  if (cost < kMinCost || cost > kMaxCost) {
    return fail(bad_hash(fmt::format("cost {} is outside {}-{}", cost, kMinCost, kMaxCost)));
  }
  pos += 3;

  const std::string_view rest = hash.substr(pos);
  if (rest.size() != kSaltLength + kDigestLength || !is_bcrypt_text(rest)) {
    return fail(bad_hash("malformed salt or hash"));
  }

  // Whether the library takes this version: hash the empty text with this salt at the lowest
  // cost. Only version 2 is bcrypt at all here (libxcrypt reads "$1$" as MD5).
  const Error unsupported = bad_hash(fmt::format("version {} is not supported", version));
  if (major != '2') return fail(unsupported);
  const std::string_view salt = rest.substr(0, kSaltLength);
  auto probe = run_crypt("", fmt::format("{}{:02}${}", prefix, kMinCost, salt));
  if (!probe) return fail(unsupported);
  // The last salt character carries only two bits; the library writes the unused ones as
  // zero, and comparing whole texts needs the stored salt in that same form.
  const std::string_view library_salt = std::string_view(*probe).substr(pos, kSaltLength);
  return ParsedHash{
      cost, fmt::format("{}{}{}", hash.substr(0, pos), library_salt, rest.substr(kSaltLength))};
}

Status check_password(std::string_view password) {
  if (password.size() > kMaxPassword) {
    return fail(fmt::format("password is longer than {} bytes", kMaxPassword));
  }
  if (password.find('\0') != password.npos) return fail("password contains a NUL byte");
  return {};
}

// A NUL-terminated copy of at most 72 bytes of a password, wiped when it goes.
class PasswordBuffer {
 public:
  explicit PasswordBuffer(std::string_view password) {
    const size_t n = std::min(password.size(), kMaxPassword);
    std::memcpy(buf_, password.data(), n);
    buf_[n] = '\0';
  }
  ~PasswordBuffer() { OPENSSL_cleanse(buf_, sizeof buf_); }
  PasswordBuffer(const PasswordBuffer&) = delete;
  PasswordBuffer& operator=(const PasswordBuffer&) = delete;
  const char* c_str() const { return buf_; }

 private:
  char buf_[kMaxPassword + 1];
};

}  // namespace

Status Compare(std::string_view hash, std::string_view password) {
  // Hash first and judge the password afterwards, so a refused password costs the same time.
  const PasswordBuffer phrase(password);
  auto computed = run_crypt(phrase.c_str(), std::string(hash));
  if (!computed) return fail(computed.error());
  const bool same = computed->size() == hash.size() &&
                    CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
  if (!same || !check_password(password)) return fail("password does not match");
  return {};
}

Result<std::string> Hash(std::string_view password, int cost) {
  TRY(check_password(password));
  const std::string random = TRY(random_bytes(kSaltBytes));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2b$", cost, random.data(), static_cast<int>(random.size()), setting,
                       sizeof setting) == nullptr) {
    return fail(sys_error(errno == 0 ? EINVAL : errno, "bcrypt salt"));
  }
  const PasswordBuffer phrase(password);
  return run_crypt(phrase.c_str(), setting);
}

Result<int> HashCost(std::string_view hash) {
  return TRY(parse_hash(hash)).cost;
}

std::optional<User> Store::Authenticate(std::string_view name, std::string_view password) const {
  const auto it = users_.find(name);
  const bool found = it != users_.end();
  const bool match = compare_(found ? it->second.hash : dummy_, password).has_value();
  if (!found || !match) return std::nullopt;
  return it->second.user;
}

namespace {

vfs::Perms perms_of(const std::vector<std::string>& names) {
  vfs::Perms p;
  for (const std::string& n : names) {
    if (n == "read")
      p.Read = true;
    else if (n == "write")
      p.Write = true;
    else if (n == "delete")
      p.Delete = true;
    else if (n == "list")
      p.List = true;
  }
  return p;
}

}  // namespace

Result<std::shared_ptr<const Store>> NewStore(const std::vector<config::UserConfig>& users,
                                              CompareFn compare) {
  std::shared_ptr<Store> store(new Store());
  store->compare_ = std::move(compare);
  int cost_floor = kPlainCost;

  for (const config::UserConfig& u : users) {
    Store::Account account{{u.Username, u.HomeDir(), perms_of(u.Permissions)}, {}};
    const std::string context = "account " + quote(u.Username);
    if (!u.PasswordHash.empty()) {
      auto parsed = parse_hash(u.PasswordHash);
      if (!parsed) {
        return fail(wrap(parsed.error(), context + ": password_hash is not a bcrypt hash"));
      }
      cost_floor = std::max(cost_floor, parsed->cost);
      account.hash = std::move(parsed->hash);
    } else {
      auto hashed = Hash(u.Password, kPlainCost);
      if (!hashed) return fail(wrap(hashed.error(), context));
      account.hash = std::move(*hashed);
    }
    store->users_.insert_or_assign(u.Username, std::move(account));
  }

  store->dummy_ = TRY(Hash(kDummyText, cost_floor));
  return store;
}

}  // namespace qs::auth
