// The configuration records' derived values, defaults, the first-run configuration, loading and
// saving.
#include "config/config.h"

#include <charconv>
#include <cstdint>

#include "base/file.h"
#include "base/quote.h"
#include "config/detail.h"

namespace qs::config {
namespace {

// A configuration is a few kilobytes; anything this large is not one, and reading it whole
// would only cost memory.
constexpr size_t kMaxFileBytes = 64u << 20;

std::string join_host_port(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parse_int(std::string_view s) {
  // The sign is taken off by hand because from_chars on an unsigned type accepts none.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Refuses a magnitude beyond uint64 and any leftover character, as in "12a" or "1 2".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // A negative value is allowed one more than INT64_MAX, so "-9223372036854775808" is accepted.
  if (n > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps to the two's-complement value of -n without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace

std::string ServerConfig::Addr() const {
  return join_host_port(Bind, Port);
}
std::string AdminConfig::Addr() const {
  return join_host_port(Bind, Port);
}

Result<ServerConfig::PortRange> ServerConfig::PassiveRange() const {
  // An empty setting means no range; it is not an error.
  if (PassivePorts.empty()) return PortRange{};
  // The text splits at its first dash. "10-20-30" leaves "20-30", and "-5-10" leaves an empty
  // start; parse_int refuses both.
  const size_t dash = PassivePorts.find('-');
  if (dash == std::string::npos) {
    return fail("passive_ports " + quote(PassivePorts) + ": want \"start-end\"",
                ErrorKind::invalid);
  }
  const std::string_view text = PassivePorts;
  // Spaces around each number are allowed: " 50000 - 50100 " reads as 50000 to 50100.
  const auto first = parse_int(trim_space(text.substr(0, dash)));
  const auto last = parse_int(trim_space(text.substr(dash + 1)));
  // Together with last >= first, these two bounds keep both ends within 1..65535. "60000-59999"
  // fails.
  if (!first || !last || *first < 1 || *last > 65535 || *last < *first) {
    return fail("passive_ports " + quote(PassivePorts) + ": want \"start-end\" within 1-65535",
                ErrorKind::invalid);
  }
  return PortRange{static_cast<int>(*first), static_cast<int>(*last), true};
}

std::string UserConfig::HomeDir() const {
  // An account with no home folder uses its username as the folder.
  if (Home.empty()) return Username;
  return detail::clean_path(Home);
}

Result<std::filesystem::path> Config::DataPath() const {
  // The data folder is chosen in this order: DataDir when set, then a folder beside the loaded or
  // saved file, then the user's configuration folder.
  if (!DataDir.empty()) return std::filesystem::path(DataDir);
  if (!Dir.empty()) return std::filesystem::path(Dir) / "quaystone-data";
  auto base = TRY(user_config_dir());
  return base / "quaystone";
}

LogConfig Config::LogOrDefault() const {
  return Log ? *Log : DefaultLog();
}
SecurityConfig Config::SecurityOrDefault() const {
  return Security ? *Security : DefaultSecurity();
}

SecurityConfig DefaultSecurity() {
  SecurityConfig s;
  s.MaxConnections = 200;
  s.MaxConnectionsPerIP = 20;
  s.MaxLoginFailures = 5;
  s.BanMinutes = 15;
  s.MaxUploadMB = 0;
  // A multiplier of 1 leaves escalation off, since Enabled() wants a value above 1.
  s.BanEscalation = {.Multiplier = 1, .MaxMinutes = 0, .MemoryHours = 0};
  return s;
}

LogConfig DefaultLog() {
  return {.Save = true, .RetentionDays = 30, .MaxMB = 200};
}

Config Example(const std::string& root) {
  Config c;
  c.Root = root;
  auto server = [](std::string protocol, int64_t port, std::string tls_mode = {}) {
    ServerConfig s;
    s.Protocol = std::move(protocol);
    s.Bind = "0.0.0.0";
    s.Port = port;
    s.TLSMode = std::move(tls_mode);
    return s;
  };
  c.Servers = {server("ftp", 2121), server("ftps", 2990, "explicit"), server("sftp", 2222)};
  c.Security = DefaultSecurity();
  c.Log = DefaultLog();
  return c;
}

Result<Config> Load(const std::filesystem::path& path) {
  auto text = read_file(path, kMaxFileBytes);
  if (!text) {
    // read_file reports kind too_large when the file passes kMaxFileBytes. That case gets this
    // message; any other error passes through.
    if (is(text.error(), ErrorKind::too_large)) {
      return fail(path.string() + ": the file is larger than 64 MiB", ErrorKind::too_large);
    }
    return std::unexpected(std::move(text).error());  // the system's error, unchanged
  }
  auto config = Parse(*text);
  // Both parse and validation errors get the path in front, matching "<path>: <reason>".
  if (!config) return fail(wrap(std::move(config).error(), path.string()));
  if (auto valid = config->Validate(); !valid) {
    return fail(wrap(std::move(valid).error(), path.string()));
  }
  // Dir is set only after validation has passed, so a rejected file never yields a record.
  auto dir = TRY(dir_of(path));
  config->Dir = dir.string();
  return config;
}

Status Config::Save(const std::filesystem::path& path) {
  auto dir = TRY(dir_of(path));
  // Dir changes only after the write succeeds, so a failed save leaves it naming the previous
  // file's folder.
  TRY(write_file_atomic(path, json()));
  Dir = dir.string();
  return {};
}

}  // namespace qs::config
