// Sessions and the registry of one listener.
#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/random.h"

namespace qs::session {
namespace {

// Six bytes, so both random and fallback identifiers are 12 hex digits.
constexpr size_t kIDBytes = 6;

// Session identifiers only need to be unique within a registry and hard to guess; they grant
// nothing by themselves. Should the secure source ever fail, a counter seeded from the clock
// still gives distinct identifiers, which beats refusing or dropping the connection.
std::string new_id() {
  if (auto id = random_hex(kIDBytes)) return std::move(*id);
  // One counter for every registry in the process, seeded from the clock at the first fallback.
  static std::atomic<uint64_t> fallback{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  // Keeps the low 48 bits so the width never exceeds 12 digits: 0x123456789abcdef0 becomes
  // "56789abcdef0".
  constexpr uint64_t kMask = (uint64_t{1} << (8 * kIDBytes)) - 1;
  return fmt::format("{:012x}", fallback.fetch_add(1, std::memory_order_relaxed) & kMask);
}

}  // namespace

void Info::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("id", ID);
  w.field("server", Server);
  w.field("protocol", Protocol);
  w.field("remote", Remote);
  w.field("user", User);
  w.field("since", Since);
  w.field("bytes_up", BytesUp);
  w.field("bytes_down", BytesDown);
  w.field("files", Files);
  w.end_object();
}

std::string Info::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

Session::Session(std::string id, std::string protocol, std::string remote, Timestamp since,
                 std::function<void()> close)
    : id_(std::move(id)),
      protocol_(std::move(protocol)),
      remote_(std::move(remote)),
      since_(since),
      close_(std::move(close)) {}

void Session::SetUser(std::string name) {
  // Swaps in a new string, so a reader keeps the one it loaded even if the user changes meanwhile.
  user_.store(std::make_shared<const std::string>(std::move(name)));
}

std::string Session::User() const {
  const auto user = user_.load();
  // Null until the first SetUser.
  return user ? *user : std::string();
}

// Relaxed order suffices: the counters are tallies read for display, ordering nothing else.
void Session::Uploaded(int64_t bytes) {
  up_.fetch_add(bytes, std::memory_order_relaxed);
}
void Session::Downloaded(int64_t bytes) {
  down_.fetch_add(bytes, std::memory_order_relaxed);
}
void Session::FileDone() {
  files_.fetch_add(1, std::memory_order_relaxed);
}

session::Info Session::Info() const {
  // Server stays 0 here; Server::SessionList writes the real index.
  return session::Info{
      .ID = id_,
      .Server = 0,
      .Protocol = protocol_,
      .Remote = remote_,
      .User = User(),
      .Since = since_,
      .BytesUp = up_.load(std::memory_order_relaxed),
      .BytesDown = down_.load(std::memory_order_relaxed),
      .Files = files_.load(std::memory_order_relaxed),
  };
}

Registry::Registry(std::string protocol, Clock now)
    : protocol_(std::move(protocol)), now_(std::move(now)) {}

std::shared_ptr<Session> Registry::Add(std::string remote, std::function<void()> close) {
  // The clock is read before taking the lock, so a slow clock never holds up other registry calls.
  const Timestamp since = now_();
  std::lock_guard lock(mu_);
  // Redraws until the id is free in this registry; ids are unique per registry, not across
  // registries.
  std::string id = new_id();
  while (m_.contains(id)) id = new_id();
  auto s = std::make_shared<Session>(id, protocol_, std::move(remote), since, std::move(close));
  m_.emplace(std::move(id), s);
  return s;
}

void Registry::Remove(const Session& s) {
  std::lock_guard lock(mu_);
  // Only this very session: another registry's session may carry the same identifier.
  if (auto it = m_.find(s.ID()); it != m_.end() && it->second.get() == &s) m_.erase(it);
}

size_t Registry::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

std::vector<Info> Registry::List() const {
  std::vector<Info> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(m_.size());
    // Snapshots are taken under the lock, and sorting happens after it is released.
    for (const auto& [id, s] : m_) out.push_back(s->Info());
  }
  std::ranges::sort(out, [](const Info& a, const Info& b) {
    // Same Since, then ID: "0a…" comes before "1f…".
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.ID < b.ID;
  });
  return out;
}

bool Registry::Disconnect(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = m_.find(id);
    if (it == m_.end()) return false;
    // The copied pointer keeps the session alive even if it is removed before its close runs.
    s = it->second;
  }
  // Called outside the lock, so the close function may call Remove; a session without one still
  // answers true.
  if (s->close_) s->close_();
  return true;
}

void Registry::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(m_.size());
    // Closing runs over this copy, so a close function that calls Remove does not disturb the
    // iteration.
    for (const auto& [id, s] : m_) all.push_back(s);
  }
  for (const auto& s : all) {
    if (s->close_) s->close_();
  }
}

std::shared_ptr<Registry> NewRegistry(std::string protocol, Registry::Clock now) {
  return std::make_shared<Registry>(std::move(protocol), std::move(now));
}

}  // namespace qs::session
