// The configuration: its records, the JSON file, defaults, and validation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"

namespace qs::config {

// One listening file server.
struct ServerConfig {
  std::string Protocol;  // "ftp", "ftps" or "sftp"
  std::string Bind;
  int64_t Port = 0;
  bool Disabled = false;
  int64_t IdleTimeoutMinutes = 0;
  std::string PassivePorts;
  std::string PublicHost;
  std::string TLSMode;
  std::string CertFile;
  std::string KeyFile;
  std::string HostKeyFile;

  // "bind:port", with an IPv6 bind in square brackets.
  std::string Addr() const;
  // The passive port range; `set` is false (and the ports 0) when none is configured.
  struct PortRange {
    int first = 0;
    int last = 0;
    bool set = false;
  };
  Result<PortRange> PassiveRange() const;
};

// One account.
struct UserConfig {
  std::string Username;
  std::string Password;
  std::string PasswordHash;
  std::string Home;
  std::vector<std::string> Permissions;

  // The home folder relative to root, cleaned, with "/" separators.
  std::string HomeDir() const;
};

// Browser mode of the administration page.
struct AdminConfig {
  std::string Bind;
  int64_t Port = 0;
  std::string PasswordHash;

  std::string Addr() const;
};

struct BanEscalation {
  int64_t Multiplier = 0;
  int64_t MaxMinutes = 0;
  int64_t MemoryHours = 0;

  // Escalation is on when the multiplier is above 1.
  bool Enabled() const { return Multiplier > 1; }
};

struct SecurityConfig {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  int64_t MaxConnections = 0;
  int64_t MaxConnectionsPerIP = 0;
  int64_t MaxLoginFailures = 0;
  int64_t BanMinutes = 0;
  int64_t MaxUploadMB = 0;
  struct BanEscalation BanEscalation;
};

struct LogConfig {
  bool Save = false;
  int64_t RetentionDays = 0;
  int64_t MaxMB = 0;
};

// One webhook.
struct HookConfig {
  std::string URL;
  std::vector<std::string> Events;
  std::string Secret;
  bool Disabled = false;
  bool HasSecret = false;
};

// One event command.
struct CommandConfig {
  std::string Name;
  std::vector<std::string> Events;
  std::string Path;
  std::vector<std::string> Args;
  int64_t TimeoutSeconds = 0;
  bool Stdin = false;
  bool Disabled = false;
};

// One API token.
struct TokenConfig {
  std::string ID;
  std::string Label;
  std::string Hash;
  std::string Scope;
  Timestamp Created;
  std::optional<Timestamp> LastUsed;
};

struct Config {
  std::string Root;
  std::string DataDir;
  std::vector<ServerConfig> Servers;
  std::vector<UserConfig> Users;
  std::optional<AdminConfig> Admin;
  std::optional<SecurityConfig> Security;
  std::optional<LogConfig> Log;
  std::vector<HookConfig> Hooks;
  std::vector<CommandConfig> Commands;
  std::vector<TokenConfig> Tokens;
  // Absolute folder of the file this record was loaded from or last saved to; never stored.
  std::string Dir;
  // Whether the text this record was read from had no "hooks" (or "commands") list at all, or
  // null there, as opposed to an empty list: an edited configuration without the list keeps the
  // stored one. Never stored.
  bool HooksAbsent = false;
  bool CommandsAbsent = false;

  // Writes the record to `path` atomically; on success sets Dir.
  Status Save(const std::filesystem::path& path);
  // A deep copy, Dir included.
  Config Clone() const { return *this; }
  // The folder for the program's own data.
  Result<std::filesystem::path> DataPath() const;
  LogConfig LogOrDefault() const;
  SecurityConfig SecurityOrDefault() const;
  // Fills in defaults in place and checks every section; all problems in one error, one per
  // line, kind invalid_config.
  Status Validate();
  // The JSON text of the file: two-space indentation, one line feed at the end.
  std::string json() const;
};

// Reads, validates and normalises the file at `path`. A file that cannot be opened gives the
// system's error unchanged; any other failure reads "<path>: <reason>".
Result<Config> Load(const std::filesystem::path& path);
// Reads a configuration from JSON text without validating it. Errors carry no path.
Result<Config> Parse(std::string_view text);

SecurityConfig DefaultSecurity();
LogConfig DefaultLog();
// The first-run configuration for the shared folder `root`.
Config Example(const std::string& root);

// An address or a network as allow and deny lists take them.
Result<Network> ParseNetwork(std::string_view text);
// The problem with a token label as a sentence, or the empty text when it is acceptable.
std::string ValidTokenLabel(std::string_view label);

}  // namespace qs::config
