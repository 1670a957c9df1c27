// The read side of the manager: status, counters, recent file events, sessions and the
// pass-through operations.
#include <array>
#include <cmath>
#include <charconv>
#include <limits>

#include "core/manager.h"

namespace qs::core {

void ServerStatus::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("protocol", Protocol);
  w.field("address", Address);
  w.field("running", Running);
  w.field("disabled", Disabled);
  w.field("sessions", Sessions);
  w.end_object();
}

// "servers" is always written, as [] when nothing is configured; "since" appears only while
// running.
void Status::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("version", Version);
  w.field("running", Running);
  if (Since) w.field("since", *Since);
  if (!Error.empty()) w.field("error", Error);
  w.key("servers").begin_array();
  for (const auto& s : Servers) s.write_json(w);
  w.end_array();
  w.end_object();
}

std::string Status::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

// "since" is left out while stopped, but the counters from the last run still appear.
void Stats::write_json(JsonWriter& w) const {
  w.begin_object();
  if (Since) w.field("since", *Since);
  w.field("uploads", Uploads);
  w.field("downloads", Downloads);
  w.field("bytes_up", BytesUp);
  w.field("bytes_down", BytesDown);
  w.field("failures", Failures);
  w.end_object();
}

std::string Stats::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

void FileEvent::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("time", Time);
  w.field("event", Event);
  if (!Protocol.empty()) w.field("protocol", Protocol);
  if (!User.empty()) w.field("user", User);
  w.field("path", Path);
  if (!Target.empty()) w.field("target", Target);
  if (Bytes != 0) w.field("bytes", Bytes);
  w.end_object();
}

namespace {

// A double cut toward zero, held within the range of int64.
int64_t truncate(double d) {
  // NaN has no integer value and maps to 0.
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, the first value past int64's range, so it and anything
  // above it (infinity too) clamp to max. The lower bound is exactly -2^63, which is min. A cast
  // outside this range would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t attrInt(const logbuf::Entry& e, const std::string& key) {
  auto it = e.Attrs.find(key);
  if (it == e.Attrs.end()) return 0;
  const auto& v = it->second.get();
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&v)) return truncate(*d);
  // Each parse must consume the whole text, and the parses are tried as int64, then uint64, then
  // double: "42" gives 42, "1.9e3" fails both integer parses and gives 1900, "-3.7" gives -3, and
  // "12abc" gives 0.
  if (auto* n = std::get_if<log::NumberText>(&v)) {
    const std::string& s = n->digits;
    int64_t i = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && end == s.data() + s.size()) return i;
    uint64_t u = 0;
    auto [uend, uec] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (uec == std::errc() && uend == s.data() + s.size()) return static_cast<int64_t>(u);
    double d = 0;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dend == s.data() + s.size()) return truncate(d);
    return 0;
  }
  return 0;
}

std::string attrString(const logbuf::Entry& e, const std::string& key) {
  auto it = e.Attrs.find(key);
  if (it == e.Attrs.end()) return "";
  auto* s = std::get_if<std::string>(&it->second.get());
  return s ? *s : "";
}

// This runs on the logging thread through the KeepLogs listener. The byte count is parsed before
// locking, and event names other than these four leave the counters unchanged. A failed transfer
// counts only under Failures.
void counters::count(const logbuf::Entry& e) {
  const std::string& name = e.Event;
  if (name == "upload") {
    const int64_t bytes = attrInt(e, "bytes");
    std::lock_guard lock(mu_);
    ++s_.Uploads;
    s_.BytesUp += bytes;
  } else if (name == "download") {
    const int64_t bytes = attrInt(e, "bytes");
    std::lock_guard lock(mu_);
    ++s_.Downloads;
    s_.BytesDown += bytes;
  } else if (name == "upload_failed" || name == "download_failed") {
    std::lock_guard lock(mu_);
    ++s_.Failures;
  }
}

void counters::reset() {
  std::lock_guard lock(mu_);
  s_ = {};
}

Stats counters::get() const {
  std::lock_guard lock(mu_);
  return s_;
}

// The rows come from cfg_, one per configured entry in order, and index i is how srv_->Addr and
// Sessions identify that entry. When stopped, or for a disabled entry, a row keeps the configured
// address with Running false and 0 sessions.
core::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  core::Status st;
  st.Version = std::string(kVersion);
  st.Running = srv_ != nullptr;
  if (srv_) st.Since = srv_->since;
  st.Error = last_err_;
  for (size_t i = 0; i < cfg_.Servers.size(); ++i) {
    const config::ServerConfig& entry = cfg_.Servers[i];
    ServerStatus row{.Protocol = entry.Protocol, .Address = entry.Addr(), .Disabled = entry.Disabled};
    if (srv_ && !entry.Disabled) {
      row.Running = true;
      row.Address = srv_->srv->Addr(i);
      row.Sessions = static_cast<int64_t>(srv_->srv->Sessions(i));
    }
    st.Servers.push_back(std::move(row));
  }
  return st;
}

// The counters have their own mutex and are read before mu_ is taken, so this method never holds
// both locks at once.
core::Stats Manager::Stats() const {
  core::Stats s = stats_->get();
  std::lock_guard lock(mu_);
  if (srv_) s.Since = srv_->since;
  return s;
}

// The buffer pointer is copied under mu_ and queried after the lock is released, so scanning the
// log does not hold up other manager calls.
std::vector<FileEvent> Manager::RecentFiles() const {
  std::shared_ptr<logbuf::Buffer> buf;
  {
    std::lock_guard lock(mu_);
    buf = logs_;
  }
  if (!buf) return {};
  static constexpr std::array<std::string_view, 5> kFileEvents = {"upload", "download", "delete",
                                                                  "rename", "mkdir"};
  auto entries = buf->Recent(30, [](const logbuf::Entry& e) {
    for (auto name : kFileEvents) {
      if (e.Event == name) return true;
    }
    return false;
  });
  std::vector<FileEvent> out;
  out.reserve(entries.size());
  // Attributes missing from an entry become "" or 0, and write_json then leaves them out; the path
  // is the exception.
  for (const auto& e : entries) {
    out.push_back({.Time = e.Time,
                   .Event = e.Event,
                   .Protocol = attrString(e, "proto"),
                   .User = attrString(e, "user"),
                   .Path = attrString(e, "path"),
                   .Target = attrString(e, "target"),
                   .Bytes = attrInt(e, "bytes")});
  }
  return out;
}

// Callers use the result after mu_ is released; their shared pointer keeps that run and its server
// object alive even if Stop runs in the meantime.
std::shared_ptr<Manager::run> Manager::current() const {
  std::lock_guard lock(mu_);
  return srv_;
}

std::vector<session::Info> Manager::Sessions() const {
  auto r = current();
  return r ? r->srv->SessionList() : std::vector<session::Info>{};
}

// False while stopped, as well as when the server reports no such session.
bool Manager::Disconnect(std::string_view id) {
  auto r = current();
  return r && r->srv->Disconnect(id);
}

std::vector<guard::Block> Manager::Blocks() const { return guard::Blocks(guard_); }
bool Manager::Unblock(std::string_view address) { return guard::Unblock(guard_, address); }
std::vector<hooks::Result> Manager::HookResults() const { return hooks::Results(hooks_); }

}  // namespace qs::core
