// The guard's state and its rules. One mutex covers all of it; it is held for a few map look-ups
// at a time and never while logging or touching a socket.
#include "guard/guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ip.h"
#include "log/events.h"

namespace qs::guard {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The refusal reasons, as reported in `refused`.
constexpr std::string_view kOnDenyList = "address is on the refuse list";
constexpr std::string_view kNotOnAllowList = "address is not on the allow list";
constexpr std::string_view kBlockedAddress = "address is blocked after wrong passwords";
constexpr std::string_view kTooMany = "too many connections";
constexpr std::string_view kTooManyFromAddress = "too many connections from this address";
constexpr std::string_view kBanReason = "too many wrong passwords";

// Failures older than this no longer count towards a block.
constexpr auto kFailureWindow = 10min;
// A refusal of the same address for the same reason is reported at most this often, and the
// maps are pruned at most this often.
constexpr auto kQuiet = 60s;
constexpr int64_t kBytesPerMB = 1 << 20;

// `count` units of `unit` as nanoseconds, the largest duration when that does not fit: a ban
// of absurd length lasts "for ever" rather than wrapping round into the past.
nanoseconds saturating(int64_t count, nanoseconds unit) {
  if (count <= 0) return nanoseconds::zero();
  if (count > nanoseconds::max().count() / unit.count()) return nanoseconds::max();
  return count * unit;
}

Timestamp plus(Timestamp t, nanoseconds d) {
  const auto room = SysNanos::max() - t.when;
  t.when = d >= room ? SysNanos::max() : t.when + d;
  return t;
}

// The client's address from "host:port": unmapped, without zone; none when it does not read.
std::optional<IPAddr> ip_of(std::string_view remote) {
  auto hp = net::SplitHostPort(remote);
  if (!hp) return std::nullopt;
  auto ip = IPAddr::parse(hp->host);
  if (!ip) return std::nullopt;
  return ip->unmap().without_zone();
}

bool contains(const std::vector<Network>& list, const IPAddr& ip) {
  return std::ranges::any_of(list, [&](const Network& n) { return n.contains(ip); });
}

std::vector<Network> parse_networks(const std::vector<std::string>& entries) {
  std::vector<Network> out;
  for (const std::string& e : entries) {
    if (auto n = config::ParseNetwork(e)) out.push_back(*n);
  }
  return out;
}

struct BanRecord {
  int64_t level = 0;
  Timestamp until;
};

struct Ban {
  int64_t level;
  int64_t minutes;
};

}  // namespace

class Guard {
 public:
  Guard(log::Logger log, Clock now) : log_(std::move(log)), now_(std::move(now)) {}

  void configure(const config::SecurityConfig& cfg);
  // The refusal reason, empty when admitted (and then counted).
  std::string_view admit(const IPAddr& ip);
  void release(const IPAddr& ip);
  void refused(std::string_view proto, const IPAddr& ip, std::string_view reason);
  bool blocked(const IPAddr& ip);
  int64_t max_upload();
  void login_failed(const IPAddr& ip);
  std::vector<Block> blocks();
  bool unblock(const IPAddr& ip);

 private:
  // mu_ held for all of these.
  bool is_blocked(const IPAddr& ip, Timestamp now);
  void prune(Timestamp now);
  Ban ban_length(const IPAddr& ip, Timestamp now) const;
  nanoseconds memory() const { return saturating(cfg_.BanEscalation.MemoryHours, 1h); }

  const log::Logger log_;
  const Clock now_;

  std::mutex mu_;
  config::SecurityConfig cfg_;
  std::vector<Network> allow_;
  std::vector<Network> deny_;
  int64_t total_ = 0;
  std::map<IPAddr, int64_t> per_ip_;
  std::map<IPAddr, std::vector<Timestamp>> failures_;  // oldest first
  std::map<IPAddr, Timestamp> blocked_;                // the end of each block
  std::map<IPAddr, BanRecord> history_;                // the last block of each address
  // When a refusal was last reported; the reasons are the constants above.
  std::map<std::pair<IPAddr, std::string_view>, Timestamp> logged_;
  Timestamp last_prune_;
};

void Guard::configure(const config::SecurityConfig& cfg) {
  // Parsing needs no lock; only the swap does.
  std::vector<Network> allow = parse_networks(cfg.Allow);
  std::vector<Network> deny = parse_networks(cfg.Deny);
  std::lock_guard lock(mu_);
  cfg_ = cfg;
  allow_ = std::move(allow);
  deny_ = std::move(deny);
  if (cfg_.MaxLoginFailures <= 0) {
    failures_.clear();
    blocked_.clear();
    history_.clear();
  }
}

// The order matters: the refuse list wins over the allow list, and a blocked address stays out
// even when it is on the allow list.
std::string_view Guard::admit(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  const Timestamp now = now_();
  prune(now);
  if (contains(deny_, ip)) return kOnDenyList;
  if (!allow_.empty() && !contains(allow_, ip)) return kNotOnAllowList;
  if (is_blocked(ip, now)) return kBlockedAddress;
  if (cfg_.MaxConnections > 0 && total_ >= cfg_.MaxConnections) return kTooMany;
  auto [it, fresh] = per_ip_.try_emplace(ip, 0);
  if (cfg_.MaxConnectionsPerIP > 0 && it->second >= cfg_.MaxConnectionsPerIP)
    return kTooManyFromAddress;
  ++it->second;
  ++total_;
  return {};
}

void Guard::release(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = per_ip_.find(ip);
  if (it != per_ip_.end() && --it->second <= 0) per_ip_.erase(it);
}

void Guard::refused(std::string_view proto, const IPAddr& ip, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    const Timestamp now = now_();
    auto [it, fresh] = logged_.try_emplace({ip, reason}, now);
    // The time kept is that of the last report, so a steady flood gives one event a minute.
    if (!fresh) {
      if (now.when - it->second.when < kQuiet) return;
      it->second = now;
    }
  }
  log_.Warn(log::events::kRefused,
            {{"proto", proto}, {"remote", ip.to_string()}, {"reason", reason}});
}

bool Guard::blocked(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  return is_blocked(ip, now_());
}

int64_t Guard::max_upload() {
  std::lock_guard lock(mu_);
  if (cfg_.MaxUploadMB <= 0) return 0;
  if (cfg_.MaxUploadMB > INT64_MAX / kBytesPerMB) return INT64_MAX;
  return cfg_.MaxUploadMB * kBytesPerMB;
}

void Guard::login_failed(const IPAddr& ip) {
  Ban ban;
  {
    std::lock_guard lock(mu_);
    if (cfg_.MaxLoginFailures <= 0) return;
    const Timestamp now = now_();
    std::vector<Timestamp>& times = failures_[ip];
    std::erase_if(times, [&](const Timestamp& t) { return now.when - t.when >= kFailureWindow; });
    times.push_back(now);
    if (static_cast<int64_t>(times.size()) < cfg_.MaxLoginFailures) return;
    failures_.erase(ip);
    ban = ban_length(ip, now);
    const Timestamp until = plus(now, saturating(ban.minutes, 1min));
    blocked_[ip] = until;
    history_[ip] = BanRecord{ban.level, until};
  }
  log_.Warn(log::events::kBlocked, {{"remote", ip.to_string()},
                                    {"minutes", ban.minutes},
                                    {"level", ban.level},
                                    {"reason", kBanReason}});
}

std::vector<Block> Guard::blocks() {
  std::vector<Block> out;
  {
    std::lock_guard lock(mu_);
    const Timestamp now = now_();
    for (const auto& [ip, until] : blocked_) {
      if (until <= now) continue;  // ended; pruning removes it
      auto h = history_.find(ip);
      out.push_back(Block{ip.to_string(), until, h == history_.end() ? 0 : h->second.level});
    }
  }
  std::ranges::sort(out, [](const Block& a, const Block& b) {
    if (a.Until != b.Until) return a.Until < b.Until;
    return a.Address < b.Address;
  });
  return out;
}

bool Guard::unblock(const IPAddr& ip) {
  bool found;
  {
    std::lock_guard lock(mu_);
    found = blocked_.erase(ip) > 0;
    failures_.erase(ip);
  }
  if (found) log_.Info(log::events::kUnblocked, {{"remote", ip.to_string()}});
  return found;
}

bool Guard::is_blocked(const IPAddr& ip, Timestamp now) {
  auto it = blocked_.find(ip);
  if (it == blocked_.end()) return false;
  if (now < it->second) return true;
  blocked_.erase(it);
  return false;
}

void Guard::prune(Timestamp now) {
  if (!last_prune_.is_zero() && now.when - last_prune_.when < kQuiet) return;
  last_prune_ = now;
  const nanoseconds memory = this->memory();
  std::erase_if(blocked_, [&](const auto& e) { return e.second <= now; });
  std::erase_if(history_, [&](const auto& e) { return plus(e.second.until, memory) <= now; });
  std::erase_if(failures_, [&](const auto& e) {
    return e.second.empty() || now.when - e.second.back().when >= kFailureWindow;
  });
  std::erase_if(logged_, [&](const auto& e) { return now.when - e.second.when >= kQuiet; });
}

// The level of a new block and its length in minutes: ban_minutes × multiplier^(level − 1),
// capped at ban_max_minutes, computed so that no step can overflow.
Ban Guard::ban_length(const IPAddr& ip, Timestamp now) const {
  int64_t level = 1;
  // The memory runs from the end of the previous block, not from its start.
  if (auto h = history_.find(ip); h != history_.end() && now < plus(h->second.until, memory())) {
    level = h->second.level + 1;
  }
  const int64_t multiplier = cfg_.BanEscalation.Multiplier;
  const int64_t cap = cfg_.BanEscalation.MaxMinutes;
  int64_t minutes = std::max<int64_t>(cfg_.BanMinutes, 0);
  if (multiplier < 2) return {level, minutes};
  for (int64_t i = 1; i < level && minutes > 0 && minutes < cap; ++i) {
    if (minutes > cap / multiplier) {
      minutes = cap;
      break;
    }
    minutes *= multiplier;
  }
  if (cap > 0 && minutes > cap) minutes = cap;
  return {level, minutes};
}

namespace {

// An admitted connection; its first Close ends the admission.
class GuardedConn final : public net::Conn {
 public:
  GuardedConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<Guard> g, IPAddr ip)
      : inner_(std::move(inner)), guard_(std::move(g)), ip_(std::move(ip)) {}
  ~GuardedConn() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Status Write(std::string_view data) override { return inner_->Write(data); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int fd() const override { return inner_->fd(); }

  Status Close() override {
    if (!released_.exchange(true)) guard_->release(ip_);
    return inner_->Close();
  }

 private:
  std::unique_ptr<net::Conn> inner_;
  std::shared_ptr<Guard> guard_;
  const IPAddr ip_;
  std::atomic<bool> released_{false};
};

class GuardedListener final : public net::Listener {
 public:
  GuardedListener(std::shared_ptr<Guard> g, std::unique_ptr<net::Listener> inner, std::string proto)
      : guard_(std::move(g)), inner_(std::move(inner)), proto_(std::move(proto)) {}

  Result<std::unique_ptr<net::Conn>> Accept() override {
    for (;;) {
      std::unique_ptr<net::Conn> conn = TRY(inner_->Accept());
      auto ip = ip_of(conn->RemoteAddr());
      if (!ip) return conn;
      const std::string_view reason = guard_->admit(*ip);
      if (reason.empty()) return std::make_unique<GuardedConn>(std::move(conn), guard_, *ip);
      (void)conn->Close();
      guard_->refused(proto_, *ip, reason);
    }
  }
  std::string Addr() const override { return inner_->Addr(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Guard> guard_;
  std::unique_ptr<net::Listener> inner_;
  const std::string proto_;
};

}  // namespace

void Block::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("address", Address);
  w.field("until", Until);
  w.field("level", Level);
  w.end_object();
}

std::string Block::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

std::shared_ptr<Guard> New(log::Logger log, const config::SecurityConfig& cfg, Clock now) {
  if (!now) now = [] { return Timestamp::now(); };
  auto g = std::make_shared<Guard>(std::move(log), std::move(now));
  g->configure(cfg);
  return g;
}

void Configure(const std::shared_ptr<Guard>& g, const config::SecurityConfig& cfg) {
  if (g) g->configure(cfg);
}

std::unique_ptr<net::Listener> Listener(const std::shared_ptr<Guard>& g,
                                        std::unique_ptr<net::Listener> inner, std::string proto) {
  if (!g) return inner;
  return std::make_unique<GuardedListener>(g, std::move(inner), std::move(proto));
}

bool Blocked(const std::shared_ptr<Guard>& g, std::string_view remote) {
  if (!g) return false;
  auto ip = ip_of(remote);
  return ip && g->blocked(*ip);
}

int64_t MaxUpload(const std::shared_ptr<Guard>& g) {
  return g ? g->max_upload() : 0;
}

void LoginFailed(const std::shared_ptr<Guard>& g, std::string_view remote) {
  if (!g) return;
  if (auto ip = ip_of(remote)) g->login_failed(*ip);
}

std::vector<Block> Blocks(const std::shared_ptr<Guard>& g) {
  return g ? g->blocks() : std::vector<Block>{};
}

bool Unblock(const std::shared_ptr<Guard>& g, std::string_view address) {
  if (!g) return false;
  auto ip = IPAddr::parse(address);
  return ip && g->unblock(ip->unmap());
}

}  // namespace qs::guard
