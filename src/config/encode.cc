// Writing the configuration file: keys in declaration order, each with its omission rule.
#include "base/json.h"
#include "config/config.h"

namespace qs::config {
namespace {

// Helpers for keys that are left out when empty.
void omit_empty(JsonWriter& w, std::string_view key, const std::string& v) {
  // The key is written only for a non-empty string, so a field set to "" leaves no trace in the
  // file.
  if (!v.empty()) w.field(key, v);
}
// Zero is the omitted value, so a setting of 0 and a setting never given produce the same output.
void omit_empty(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.field(key, v);
}
// Only true is written; false never appears in the file.
void omit_empty(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.field(key, v);
}

// Writes the bare array; the caller has already written its key.
void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.value(s);
  w.end_array();
}
// A list with no elements loses its key here, whereas always below writes null for it.
void omit_empty(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.key(key);
  strings(w, v);
}
// A list that is always written; with no elements it is null, as a list never set is.
void always(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key);
  if (v.empty()) {
    w.null();
  } else {
    strings(w, v);
  }
}

// protocol, bind and port are written even when empty or zero; every later key disappears at its
// empty value, e.g. a server with IdleTimeoutMinutes 0 has no idle_timeout_minutes key.
void write(JsonWriter& w, const ServerConfig& s) {
  w.begin_object();
  w.field("protocol", s.Protocol);
  w.field("bind", s.Bind);
  w.field("port", s.Port);
  omit_empty(w, "disabled", s.Disabled);
  omit_empty(w, "idle_timeout_minutes", s.IdleTimeoutMinutes);
  omit_empty(w, "passive_ports", s.PassivePorts);
  omit_empty(w, "public_host", s.PublicHost);
  omit_empty(w, "tls_mode", s.TLSMode);
  omit_empty(w, "cert_file", s.CertFile);
  omit_empty(w, "key_file", s.KeyFile);
  omit_empty(w, "host_key_file", s.HostKeyFile);
  w.end_object();
}

void write(JsonWriter& w, const UserConfig& u) {
  w.begin_object();
  w.field("username", u.Username);
  omit_empty(w, "password", u.Password);
  omit_empty(w, "password_hash", u.PasswordHash);
  omit_empty(w, "home", u.Home);
  // An empty permission list comes out as "permissions": null rather than disappearing.
  always(w, "permissions", u.Permissions);
  w.end_object();
}

// All three keys are always written inside the section; the section itself is left out when Admin
// is unset (see json).
void write(JsonWriter& w, const AdminConfig& a) {
  w.begin_object();
  w.field("bind", a.Bind);
  w.field("port", a.Port);
  w.field("password_hash", a.PasswordHash);
  w.end_object();
}

void write(JsonWriter& w, const SecurityConfig& s) {
  w.begin_object();
  omit_empty(w, "allow", s.Allow);
  omit_empty(w, "deny", s.Deny);
  w.field("max_connections", s.MaxConnections);
  w.field("max_connections_per_ip", s.MaxConnectionsPerIP);
  w.field("max_login_failures", s.MaxLoginFailures);
  w.field("ban_minutes", s.BanMinutes);
  w.field("max_upload_mb", s.MaxUploadMB);
  // The nested object and its three keys are written even when every value is 0, under
  // ban_-prefixed names that differ from the member names.
  w.key("ban_escalation").begin_object();
  w.field("ban_multiplier", s.BanEscalation.Multiplier);
  w.field("ban_max_minutes", s.BanEscalation.MaxMinutes);
  w.field("ban_memory_hours", s.BanEscalation.MemoryHours);
  w.end_object();
  w.end_object();
}

void write(JsonWriter& w, const LogConfig& l) {
  w.begin_object();
  w.field("save", l.Save);
  w.field("retention_days", l.RetentionDays);
  w.field("max_mb", l.MaxMB);
  w.end_object();
}

// url is always written; has_secret appears only when true, and secret only when non-empty, so the
// two are independent in the output.
void write(JsonWriter& w, const HookConfig& h) {
  w.begin_object();
  w.field("url", h.URL);
  omit_empty(w, "events", h.Events);
  omit_empty(w, "secret", h.Secret);
  omit_empty(w, "disabled", h.Disabled);
  omit_empty(w, "has_secret", h.HasSecret);
  w.end_object();
}

void write(JsonWriter& w, const CommandConfig& c) {
  w.begin_object();
  w.field("name", c.Name);
  // A command's events become null when empty, while a hook's empty events lose their key.
  always(w, "events", c.Events);
  w.field("path", c.Path);
  omit_empty(w, "args", c.Args);
  omit_empty(w, "timeout_seconds", c.TimeoutSeconds);
  omit_empty(w, "stdin", c.Stdin);
  omit_empty(w, "disabled", c.Disabled);
  w.end_object();
}

void write(JsonWriter& w, const TokenConfig& t) {
  w.begin_object();
  w.field("id", t.ID);
  w.field("label", t.Label);
  w.field("hash", t.Hash);
  w.field("scope", t.Scope);
  w.field("created", t.Created);
  // last_used appears only when the optional holds a value, while created is always written.
  if (t.LastUsed) w.field("last_used", *t.LastUsed);
  w.end_object();
}

// Calls the write overload chosen by T, so a vector of any record type declared above can be
// written.
template <class T>
void records(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& r : list) write(w, r);
  w.end_array();
}
// For a vector of strings the non-template always above is the better match and is chosen; this
// one serves lists of records.
template <class T>
void always(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  if (list.empty()) {
    w.null();
  } else {
    records(w, list);
  }
}
// As with always, a vector of strings goes to the non-template overload above; this one serves
// lists of records.
template <class T>
void omit_empty(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  if (list.empty()) return;
  w.key(key);
  records(w, list);
}
// An unset optional section drops its key entirely; a set one is written in full even when all its
// fields are empty.
template <class T>
void omit_empty(JsonWriter& w, std::string_view key, const std::optional<T>& section) {
  if (!section) return;
  w.key(key);
  write(w, *section);
}

}  // namespace

std::string Config::json() const {
  // The call order here is the key order in the file; servers and users become null when empty,
  // while the other lists and sections vanish.
  JsonWriter w(2);
  w.begin_object();
  w.field("root", Root);
  omit_empty(w, "data_dir", DataDir);
  always(w, "servers", Servers);
  always(w, "users", Users);
  omit_empty(w, "admin", Admin);
  omit_empty(w, "security", Security);
  omit_empty(w, "log", Log);
  omit_empty(w, "hooks", Hooks);
  omit_empty(w, "commands", Commands);
  omit_empty(w, "api_tokens", Tokens);
  w.end_object();
  std::string out = w.take();
  // The text ends with a newline after the closing brace.
  out += '\n';
  return out;
}

}  // namespace qs::config
