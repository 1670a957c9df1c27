// API tokens: made, listed, revoked and recognised by the manager. The token text is shown once
// and never kept; the configuration holds its SHA-256 hash.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/random.h"
#include "base/utf8.h"
#include "core/manager.h"
#include "log/events.h"

namespace qs::core {

namespace ev = log::events;

namespace {

// Copies every field except Hash, so a TokenInfo never carries the hash.
TokenInfo infoOf(const config::TokenConfig& t) {
  return {.ID = t.ID, .Label = t.Label, .Scope = t.Scope, .Created = t.Created, .LastUsed = t.LastUsed};
}

// Equal lengths are compared over every byte, whatever differs.
bool same(std::string_view a, std::string_view b) {
  // Differences are OR-ed together instead of returning at the first mismatch, so the time taken
  // does not depend on where the strings differ. b is read at a's indices, so callers compare
  // lengths first, as LookupToken does.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void TokenInfo::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("id", ID);
  w.field("label", Label);
  w.field("scope", Scope);
  w.field("created", Created);
  if (LastUsed) w.field("last_used", *LastUsed);
  w.end_object();
}

std::string TokenInfo::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

// For SHA-256, n comes back as 32, and hex_encode turns that into the 64 digits that LookupToken
// compares.
std::string HashToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// The label is trimmed both before it is checked and where it is stored; ValidTokenLabel signals
// refusal with non-empty problem text. A failure from random_hex passes straight out through TRY.
Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope) {
  const std::string trimmed(trim_space(label));
  if (std::string problem = config::ValidTokenLabel(trimmed); !problem.empty()) {
    return fail(invalid_config(problem));
  }
  if (scope != "read" && scope != "full") {
    return fail(invalid_config(fmt::format("scope must be {} or {}", quote("read"), quote("full"))));
  }
  const std::string secret = TRY(random_hex(32));
  const std::string id = TRY(random_hex(4));
  NewTokenResult out;
  out.Token = "qtk_" + secret;
  // The hash covers the whole text, including "qtk_", so the same full text must be presented to
  // LookupToken. Created is floored to whole seconds.
  out.Config = {.ID = id,
                .Label = trimmed,
                .Hash = HashToken(out.Token),
                .Scope = std::string(scope),
                .Created = Timestamp::utc(std::chrono::floor<std::chrono::seconds>(
                    std::chrono::system_clock::now())),
                .LastUsed = std::nullopt};
  return out;
}

std::vector<TokenInfo> Manager::ListTokens() const {
  std::lock_guard lock(mu_);
  std::vector<TokenInfo> out;
  for (const auto& t : cfg_.Tokens) out.push_back(infoOf(t));
  return out;
}

// The token is made before locking. The change is tried on a clone that must validate and save
// before it replaces cfg_, so any failure leaves the stored tokens untouched. Only the returned
// value carries the token text; the log gets the label, id and scope.
Result<Manager::Created> Manager::CreateToken(std::string_view label, std::string_view scope) {
  NewTokenResult made = TRY(NewToken(label, scope));
  std::lock_guard lock(mu_);
  config::Config next = cfg_.Clone();
  next.Tokens.push_back(made.Config);
  if (auto st = next.Validate(); !st) return fail(invalid_config(st.error().message()));
  if (auto st = next.Save(path_); !st) return fail(wrap(st.error(), "saving configuration"));
  cfg_ = std::move(next);
  log_.Info(ev::kApiTokenCreated,
            {{"token", made.Config.Label}, {"id", made.Config.ID}, {"scope", made.Config.Scope}});
  return Created{.Token = std::move(made.Token), .Info = infoOf(made.Config)};
}

// An unknown id returns false without writing anything. Otherwise the token is removed from a
// clone, the clone is saved, and only then is cfg_ replaced.
Result<bool> Manager::RevokeToken(std::string_view id) {
  std::lock_guard lock(mu_);
  config::Config next = cfg_.Clone();
  auto it = std::find_if(next.Tokens.begin(), next.Tokens.end(),
                         [&](const config::TokenConfig& t) { return t.ID == id; });
  if (it == next.Tokens.end()) return false;
  const config::TokenConfig removed = *it;
  next.Tokens.erase(it);
  if (auto st = next.Save(path_); !st) return fail(wrap(st.error(), "saving configuration"));
  cfg_ = std::move(next);
  log_.Info(ev::kApiTokenRevoked, {{"token", removed.Label}, {"id", removed.ID}});
  return true;
}

// The presented text is hashed before mu_ is taken, and only hashes are compared, never token
// text.
std::optional<TokenInfo> Manager::LookupToken(std::string_view token) const {
  const std::string presented = HashToken(token);
  std::lock_guard lock(mu_);
  const config::TokenConfig* match = nullptr;
  for (const auto& t : cfg_.Tokens) {
    // Every stored token is compared, and a later match replaces an earlier one.
    const bool equal = t.Hash.size() == presented.size() && same(t.Hash, presented);
    match = equal ? &t : match;
  }
  if (match == nullptr) return std::nullopt;
  return infoOf(*match);
}

// The time from clock_ is floored to seconds. A use less than 60 seconds after the recorded one is
// dropped: with LastUsed 12:00:00, a use at 12:00:59 is ignored and one at 12:01:00 is saved. An
// unknown id does nothing, and a failed save is only logged as a warning.
void Manager::TouchToken(std::string_view id) {
  const Timestamp now =
      Timestamp::utc(std::chrono::floor<std::chrono::seconds>(SysNanos(clock_())));
  std::lock_guard lock(mu_);
  auto it = std::find_if(cfg_.Tokens.begin(), cfg_.Tokens.end(),
                         [&](const config::TokenConfig& t) { return t.ID == id; });
  if (it == cfg_.Tokens.end()) return;
  if (it->LastUsed && now.when - it->LastUsed->when < std::chrono::seconds(60)) return;
  it->LastUsed = now;
  if (auto st = cfg_.Save(path_); !st) {
    log_.Warn(ev::kApiTokenSaveFailed, {{"error", st.error().message()}});
  }
}

}  // namespace qs::core
