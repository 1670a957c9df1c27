// Validation of a configuration: defaults filled in place, then every problem reported at once,
// one line each, beginning with the place in the file.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/quote.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/detail.h"

namespace qs::config {
namespace {

// Each limit is inclusive: the checks below reject only values greater than it.
constexpr size_t kMaxHooks = 20;
constexpr size_t kMaxCommands = 20;
constexpr size_t kMaxTokens = 20;
constexpr size_t kMaxArgs = 32;
constexpr int64_t kMaxCommandSeconds = 300;
constexpr size_t kMaxLabelChars = 64;
constexpr int64_t kMaxIdleMinutes = 10080;
constexpr int64_t kMaxRetentionDays = 36500;
constexpr int64_t kMaxMB = int64_t{1} << 40;
constexpr int64_t kMaxBanMultiplier = 1000;
constexpr int64_t kMaxBanMinutes = int64_t{1} << 20;
constexpr int64_t kMaxBanMemoryHours = 87600;

// The one place every check reports to.
class Problems {
 public:
  // fmt::format_string checks the format against the argument types at compile time; each call
  // adds one line.
  template <class... Args>
  void add(fmt::format_string<Args...> format, Args&&... args) {
    lines_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  // Lines keep the order in which checks ran, joined by "\n" with none at the end; with no lines a
  // default-constructed Status is returned.
  Status result() const {
    if (lines_.empty()) return {};
    std::string message;
    for (const auto& line : lines_) {
      if (!message.empty()) message += '\n';
      message += line;
    }
    return fail(std::move(message), ErrorKind::invalid_config);
  }

 private:
  std::vector<std::string> lines_;
};

// Gives the prefix of a report, e.g. label("servers", 2) is "servers[2]".
std::string label(std::string_view list, size_t i) {
  return fmt::format("{}[{}]", list, i);
}

// Exact, case-sensitive comparison by linear search.
bool contains(const std::vector<std::string>& seen, const std::string& s) {
  return std::find(seen.begin(), seen.end(), s) != seen.end();
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// An address a listener can bind: no zone, which would tie it to one interface by name.
bool is_ip_address(const std::string& text) {
  auto ip = IPAddr::parse(text);
  return ip && ip->zone().empty();
}

// Passive FTP announces the address in the four-number form of PASV, so only IPv4 fits.
bool is_ipv4_address(const std::string& text) {
  auto ip = IPAddr::parse(text);
  return ip && ip->zone().empty() && (ip->is_v4() || ip->is_v4_mapped());
}

// A folder below root by the host's rules: relative, never leading out through "..". A ":" is
// refused although Linux would allow it in a name, because the file servers refuse it in client
// paths and a home that no client path can name would be unreachable; NUL cannot be in a path.
bool is_local_path(std::string_view path) {
  // Cleaning decides: "a/../../b" cleans to "../b" and is refused, while "a/.." cleans to "." and
  // passes; a "\" counts as a separator there too.
  if (path.empty() || path[0] == '/') return false;
  if (path.find(':') != std::string_view::npos || has_nul(path)) return false;
  const std::string clean = detail::clean_path(path);
  return clean != ".." && !clean.starts_with("../");
}

// Fills defaults into s in place, so the normalized protocol, tls_mode and bind are what json()
// later writes; taken holds the addresses of the servers before this one.
void validate_server(ServerConfig& s, const std::string& at, const std::vector<std::string>& taken,
                     Problems& p) {
  // Lowercased before the comparison, so "SFTP" passes and is stored as "sftp".
  s.Protocol = detail::ascii_lower(s.Protocol);
  if (s.Protocol != "ftp" && s.Protocol != "ftps" && s.Protocol != "sftp") {
    p.add("{}.protocol: {} is not \"ftp\", \"ftps\" or \"sftp\"", at, quote(s.Protocol));
  }
  // tls_mode and the certificate pair are checked only for ftps; on other protocols they are kept
  // as given.
  if (s.Protocol == "ftps") {
    if (s.TLSMode.empty()) s.TLSMode = "explicit";
    if (s.TLSMode != "explicit" && s.TLSMode != "implicit") {
      p.add("{}.tls_mode: {} is not \"explicit\" or \"implicit\"", at, quote(s.TLSMode));
    }
    if (s.CertFile.empty() != s.KeyFile.empty()) {
      p.add("{}: cert_file and key_file must be set together", at);
    }
  }
  // The default is filled before the check, so an empty bind is never reported.
  if (s.Bind.empty()) s.Bind = "0.0.0.0";
  if (!is_ip_address(s.Bind)) p.add("{}.bind: {} is not an IP address", at, quote(s.Bind));
  if (s.Port < 1 || s.Port > 65535) p.add("{}.port: {} is outside 1-65535", at, s.Port);
  if (s.IdleTimeoutMinutes < 0 || s.IdleTimeoutMinutes > kMaxIdleMinutes) {
    p.add("{}.idle_timeout_minutes: {} is outside 0-{}", at, s.IdleTimeoutMinutes, kMaxIdleMinutes);
  }
  if (!s.PublicHost.empty() && !is_ipv4_address(s.PublicHost)) {
    p.add("{}.public_host: {} is not an IPv4 address", at, quote(s.PublicHost));
  }
  // The range's own error text follows the server label and a dot.
  if (auto range = s.PassiveRange(); !range) p.add("{}.{}", at, range.error().message());
  // Only earlier servers are in taken, so of two servers sharing an address only the later one is
  // reported.
  if (contains(taken, s.Addr())) p.add("{}: {} is used by another server", at, s.Addr());
}

void validate_servers(Config& c, Problems& p) {
  if (c.Servers.empty()) p.add("servers: at least one is required");
  std::vector<std::string> taken;  // disabled servers keep their address too
  for (size_t i = 0; i < c.Servers.size(); ++i) {
    validate_server(c.Servers[i], label("servers", i), taken, p);
    // Pushed after validation so the address includes the filled-in bind.
    taken.push_back(c.Servers[i].Addr());
  }
}

void validate_admin(Config& c, Problems& p) {
  if (!c.Admin) return;
  AdminConfig& a = *c.Admin;
  if (a.Bind.empty()) a.Bind = "127.0.0.1";
  if (!is_ip_address(a.Bind)) p.add("admin.bind: {} is not an IP address", quote(a.Bind));
  if (a.Port < 1 || a.Port > 65535) p.add("admin.port: {} is outside 1-65535", a.Port);
  if (a.PasswordHash.empty()) p.add("admin.password_hash: required");
  // Compared against every server's Addr, disabled ones included; this relies on validate_servers
  // having already filled each server's bind.
  const std::string addr = a.Addr();
  if (std::any_of(c.Servers.begin(), c.Servers.end(),
                  [&](const ServerConfig& s) { return s.Addr() == addr; })) {
    p.add("admin: {} is used by a server", addr);
  }
}

void validate_ban_escalation(const SecurityConfig& s, Problems& p) {
  const BanEscalation& e = s.BanEscalation;
  const std::pair<const char*, int64_t> values[] = {{"ban_multiplier", e.Multiplier},
                                                    {"ban_max_minutes", e.MaxMinutes},
                                                    {"ban_memory_hours", e.MemoryHours}};
  for (const auto& [key, v] : values) {
    if (v < 0) p.add("security.ban_escalation.{}: must not be negative", key);
  }
  // Upper bounds are checked apart from the sign, and a negative value cannot exceed them, so each
  // value draws at most one of the two reports.
  if (e.Multiplier > kMaxBanMultiplier) {
    p.add("security.ban_escalation.ban_multiplier: too large");
  }
  if (e.MaxMinutes > kMaxBanMinutes) p.add("security.ban_escalation.ban_max_minutes: too large");
  if (e.MemoryHours > kMaxBanMemoryHours) {
    p.add("security.ban_escalation.ban_memory_hours: too large");
  }
  // Escalation counts as on from a multiplier of 2; at 0 or 1 the other two values need not be
  // set. E.g. ban_minutes 30, multiplier 2 and ban_max_minutes 20 is refused as below ban_minutes.
  if (e.Multiplier >= 2) {
    if (e.MaxMinutes == 0) {
      p.add("security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1");
    } else if (e.MaxMinutes < s.BanMinutes) {
      p.add("security.ban_escalation.ban_max_minutes: must not be below ban_minutes");
    }
    if (e.MemoryHours == 0) {
      p.add("security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1");
    }
  }
}

void validate_security(const Config& c, Problems& p) {
  if (!c.Security) return;
  const SecurityConfig& s = *c.Security;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"allow", &s.Allow},
                                                                           {"deny", &s.Deny}};
  for (const auto& [key, list] : lists) {
    for (size_t i = 0; i < list->size(); ++i) {
      // Each bad entry is reported with its own index, e.g. security.deny[1]; checking goes on
      // past the first bad one.
      if (auto n = ParseNetwork((*list)[i]); !n) {
        p.add("security.{}[{}]: {}", key, i, n.error().message());
      }
    }
  }
  const std::pair<const char*, int64_t> counts[] = {
      {"max_connections", s.MaxConnections},
      {"max_connections_per_ip", s.MaxConnectionsPerIP},
      {"max_login_failures", s.MaxLoginFailures},
      {"ban_minutes", s.BanMinutes},
      {"max_upload_mb", s.MaxUploadMB}};
  for (const auto& [key, v] : counts) {
    if (v < 0) p.add("security.{}: must not be negative", key);
  }
  // A negative ban_minutes is not 0, so it is reported only as negative, not also as missing.
  if (s.MaxLoginFailures > 0 && s.BanMinutes == 0) {
    p.add("security.ban_minutes: required when max_login_failures is set");
  }
  if (s.MaxUploadMB > kMaxMB) p.add("security.max_upload_mb: too large");
  validate_ban_escalation(s, p);
}

void validate_log(const Config& c, Problems& p) {
  if (!c.Log) return;
  const LogConfig& l = *c.Log;
  if (l.RetentionDays < 0) p.add("log.retention_days: must not be negative");
  // retention_days and max_mb both take 0 as the unlimited setting, which is why the too-large
  // messages point to it.
  if (l.RetentionDays > kMaxRetentionDays) {
    p.add("log.retention_days: too large; use 0 to keep events whatever their age");
  }
  if (l.MaxMB < 0) p.add("log.max_mb: must not be negative");
  if (l.MaxMB > kMaxMB) p.add("log.max_mb: too large; use 0 for no limit");
}

void validate_events(const std::vector<std::string>& events, const std::string& at, Problems& p) {
  for (size_t j = 0; j < events.size(); ++j) {
    // A blank name, even one made only of no-break spaces, is refused; names are not otherwise
    // checked.
    if (detail::is_blank(events[j])) p.add("{}.events[{}]: must not be empty", at, j);
  }
}

void validate_hooks(const std::vector<HookConfig>& hooks, Problems& p) {
  // Exceeding the limit is reported once, and each hook is still checked.
  if (hooks.size() > kMaxHooks) p.add("hooks: at most {} are allowed", kMaxHooks);
  std::vector<std::string> seen;  // every url, valid or not
  for (size_t i = 0; i < hooks.size(); ++i) {
    const HookConfig& h = hooks[i];
    const std::string at = label("hooks", i);
    const auto url = detail::parse_url(h.URL);
    // The else-if chain reports only the first problem of a URL, so a bad scheme hides a missing
    // host.
    if (!url) {
      p.add("{}.url: {} is not a valid address", at, quote(h.URL));
    } else if (const std::string scheme = detail::ascii_lower(url->scheme);
               scheme != "http" && scheme != "https") {
      p.add("{}.url: {} must start with http:// or https://", at, quote(h.URL));
    } else if (url->host.empty()) {
      p.add("{}.url: {} has no host", at, quote(h.URL));
    } else if (contains(seen, h.URL)) {
      p.add("{}.url: {} is used by another webhook", at, quote(h.URL));
    }
    // An invalid repeat is still reported as invalid rather than as a duplicate, because that
    // branch comes first.
    seen.push_back(h.URL);
    validate_events(h.Events, at, p);
  }
}

void validate_commands(const std::vector<CommandConfig>& commands, Problems& p) {
  if (commands.size() > kMaxCommands) p.add("commands: at most {} are allowed", kMaxCommands);
  std::vector<std::string> names;
  for (size_t i = 0; i < commands.size(); ++i) {
    const CommandConfig& c = commands[i];
    const std::string at = label("commands", i);
    if (detail::is_blank(c.Name)) {
      p.add("{}.name: must not be empty", at);
    } else if (contains(names, c.Name)) {
      p.add("{}.name: {} is used by another command", at, quote(c.Name));
    }
    names.push_back(c.Name);
    if (c.Path.empty()) {
      p.add("{}.path: must not be empty", at);
    } else if (has_nul(c.Path)) {
      p.add("{}.path: must not contain a NUL character", at);
    } else if (c.Path[0] != '/') {
      p.add("{}.path: {} must be an absolute path", at, quote(c.Path));
    }
    // An empty list gets its own report; events that are present are then checked one by one.
    if (c.Events.empty()) p.add("{}.events: at least one event is needed", at);
    validate_events(c.Events, at, p);
    if (c.Args.size() > kMaxArgs) p.add("{}.args: at most {} are allowed", at, kMaxArgs);
    for (size_t j = 0; j < c.Args.size(); ++j) {
      if (has_nul(c.Args[j])) p.add("{}.args[{}]: must not contain a NUL character", at, j);
    }
    // 0 passes the range check.
    if (c.TimeoutSeconds < 0 || c.TimeoutSeconds > kMaxCommandSeconds) {
      p.add("{}.timeout_seconds: must be between 0 and {}", at, kMaxCommandSeconds);
    }
  }
}

void validate_tokens(const std::vector<TokenConfig>& tokens, Problems& p) {
  if (tokens.size() > kMaxTokens) p.add("api_tokens: at most {} are allowed", kMaxTokens);
  std::vector<std::string> ids;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TokenConfig& t = tokens[i];
    const std::string at = label("api_tokens", i);
    // A second token with an empty id is reported as missing, not as a duplicate.
    if (t.ID.empty()) {
      p.add("{}.id: required", at);
    } else if (contains(ids, t.ID)) {
      p.add("{}.id: {} is used by another token", at, quote(t.ID));
    }
    ids.push_back(t.ID);
    if (t.Hash.empty()) p.add("{}.hash: required", at);
    // ValidTokenLabel returns an empty string for a good label and the message otherwise.
    if (const std::string problem = ValidTokenLabel(t.Label); !problem.empty()) {
      p.add("{}.label: {}", at, problem);
    }
    // Unlike protocol, scope is compared without lowercasing, so "Read" is refused.
    if (t.Scope != "read" && t.Scope != "full") {
      p.add("{}.scope: {} is not \"read\" or \"full\"", at, quote(t.Scope));
    }
  }
}

void validate_users(const std::vector<UserConfig>& users, Problems& p) {
  std::vector<std::string> names;
  for (size_t i = 0; i < users.size(); ++i) {
    const UserConfig& u = users[i];
    const std::string at = label("users", i);
    if (u.Username.empty()) {
      p.add("{}.username: required", at);
    } else if (u.Username == "." || u.Username == ".." ||
               u.Username.find_first_of(std::string_view(":/\0", 3)) != std::string::npos) {
      p.add("{}.username: {} must not be \".\" or \"..\" or contain ':' or '/'", at,
            quote(u.Username));
    } else if (contains(names, u.Username)) {
      p.add("{}.username: {} is defined twice", at, quote(u.Username));
    }
    names.push_back(u.Username);
    // Both set and neither set fail alike.
    if (u.Password.empty() == u.PasswordHash.empty()) {
      p.add("{}: set exactly one of password and password_hash", at);
    }
    // HomeDir() gives the value checked, while the report quotes Home as written; a home equal to
    // "." is accepted without the path check.
    if (const std::string home = u.HomeDir(); home != "." && !is_local_path(home)) {
      p.add("{}.home: {} must be a folder below root", at, quote(u.Home));
    }
    // Compared exactly; duplicates and an empty list are not reported.
    for (const auto& perm : u.Permissions) {
      if (perm != "read" && perm != "write" && perm != "delete" && perm != "list") {
        p.add("{}.permissions: {} is not \"read\", \"write\", \"delete\" or \"list\"", at,
              quote(perm));
      }
    }
  }
}

}  // namespace

// Order matters: servers run before admin so server binds carry their defaults when admin compares
// addresses; every check runs even after earlier failures, and the Status carries all reports.
Status Config::Validate() {
  Problems p;
  if (Root.empty()) p.add("root: required");
  // The call runs whether or not data_dir is set, and only its failure is reported.
  if (auto data = DataPath(); !data) {
    p.add("data_dir: not set and no default available: {}", data.error().message());
  }
  validate_servers(*this, p);
  validate_admin(*this, p);
  validate_security(*this, p);
  validate_log(*this, p);
  validate_hooks(Hooks, p);
  validate_commands(Commands, p);
  validate_tokens(Tokens, p);
  validate_users(Users, p);
  return p.result();
}

Result<Network> ParseNetwork(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  if (auto ip = IPAddr::parse(trimmed)) {
    const IPAddr addr = ip->unmap().without_zone();
    return Network(addr, addr.bit_len());
  }
  if (auto net = Network::parse_cidr(trimmed)) {
    // An IPv4-mapped network of 96 bits or more covers only mapped addresses, which the guard
    // sees in their IPv4 form; the same network in IPv4 terms is the prefix less the 96 bits of
    // the mapping. A shorter prefix reaches beyond the mapped range and stays IPv6.
    if (net->addr().is_v4_mapped() && net->bits() >= 96) {
      return Network(net->addr().unmap(), net->bits() - 96);
    }
    return Network(net->addr(), net->bits());
  }
  // The error quotes the trimmed text, not the input as given.
  return fail(quote(trimmed) + " is not an IP address or a network like 192.168.1.0/24",
              ErrorKind::invalid);
}

// Returns an empty string for an acceptable label and otherwise the message to show.
std::string ValidTokenLabel(std::string_view label) {
  if (detail::is_blank(label)) return "give the token a label";
  size_t chars = 0;
  bool control = false;
  for (size_t i = 0; i < label.size();) {
    // Length counts decoded runes, not bytes, so 64 two-byte characters pass.
    const DecodedRune r = decode_utf8(label, i);
    ++chars;
    // Only C0 controls and DEL are flagged.
    if (r.rune < 0x20 || r.rune == 0x7F) control = true;
    i += r.size;
  }
  // Length is reported before control characters, so a label failing both gets only the length
  // message.
  if (chars > kMaxLabelChars) {
    return fmt::format("the label must be at most {} characters", kMaxLabelChars);
  }
  if (control) return "the label must not contain control characters";
  return {};
}

}  // namespace qs::config
