// Validation: the exact lines, their order, and the defaults filled in on the way.
#include <gtest/gtest.h>

#include <functional>

#include "base/file.h"
#include "config/config.h"
#include "support/fixtures.h"

namespace {

using qs::config::CommandConfig;
using qs::config::Config;
using qs::config::HookConfig;
using qs::config::ServerConfig;
using qs::config::TokenConfig;
using qs::config::UserConfig;
using qs::testing::ScopedEnv;

ServerConfig server(std::string protocol, int64_t port, std::string bind = "") {
  ServerConfig s;
  s.Protocol = std::move(protocol);
  s.Port = port;
  s.Bind = std::move(bind);
  return s;
}

UserConfig user(std::string name) {
  UserConfig u;
  u.Username = std::move(name);
  u.Password = "pw";
  u.Permissions = {"read", "write", "delete", "list"};
  return u;
}

HookConfig hook(std::string url) {
  HookConfig h;
  h.URL = std::move(url);
  return h;
}

CommandConfig command(std::string name) {
  CommandConfig c;
  c.Name = std::move(name);
  c.Events = {"upload"};
  c.Path = "/usr/bin/true";
  return c;
}

TokenConfig token(std::string id) {
  TokenConfig t;
  t.ID = std::move(id);
  t.Label = "ci";
  t.Hash = "h";
  t.Scope = "read";
  return t;
}

// A configuration with nothing to report; each case changes one thing.
Config sound() {
  Config c;
  c.Root = "/srv";
  c.Dir = "/cfg";
  c.Servers = {server("sftp", 2222)};
  c.Users = {user("anna")};
  return c;
}

std::string problems(Config& c) {
  auto v = c.Validate();
  if (v) return "";
  EXPECT_TRUE(qs::is(v.error(), qs::ErrorKind::invalid_config));
  return v.error().message();
}

struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::string want;  // every line, or "" when the configuration is accepted
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = sound();
    c.change(config);
    EXPECT_EQ(problems(config), c.want);
  }
}

TEST(Validate, EmptyConfiguration) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    Config c;
    EXPECT_EQ(problems(c), "root: required\nservers: at least one is required");
  }
  // Without any per-user folder the data folder has no default either.
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto folder = qs::user_config_dir();
  ASSERT_FALSE(folder);
  Config c;
  EXPECT_EQ(problems(c), "root: required\ndata_dir: not set and no default available: " +
                             folder.error().message() + "\nservers: at least one is required");
}

TEST(Validate, EveryLineInOrder) {
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  Config c;
  c.Servers = {server("FTPS", 0, "localhost"), server("smb", 0, "localhost")};
  ServerConfig& s = c.Servers[0];
  s.TLSMode = "Explicit";
  s.CertFile = "cert.pem";
  s.IdleTimeoutMinutes = -1;
  s.PublicHost = "::1";
  s.PassivePorts = "1-65536";
  c.Admin = qs::config::AdminConfig{.Bind = "x", .Port = 70000, .PasswordHash = ""};
  qs::config::SecurityConfig sec;
  sec.Allow = {"10.0.0.300"};
  sec.Deny = {"nope"};
  sec.MaxConnections = -1;
  sec.MaxLoginFailures = 3;
  sec.MaxUploadMB = (int64_t{1} << 40) + 1;
  sec.BanEscalation = {.Multiplier = 1001, .MaxMinutes = -1, .MemoryHours = 87601};
  c.Security = sec;
  c.Log = qs::config::LogConfig{.Save = true, .RetentionDays = -1, .MaxMB = (int64_t{1} << 40) + 1};
  c.Hooks = {hook("ftp://h")};
  c.Commands = {CommandConfig{}};
  c.Tokens = {TokenConfig{}};
  c.Users = {UserConfig{}};

  EXPECT_EQ(problems(c),
            "root: required\n"
            "data_dir: not set and no default available: " +
                qs::user_config_dir().error().message() +
                "\n"
                "servers[0].tls_mode: \"Explicit\" is not \"explicit\" or \"implicit\"\n"
                "servers[0]: cert_file and key_file must be set together\n"
                "servers[0].bind: \"localhost\" is not an IP address\n"
                "servers[0].port: 0 is outside 1-65535\n"
                "servers[0].idle_timeout_minutes: -1 is outside 0-10080\n"
                "servers[0].public_host: \"::1\" is not an IPv4 address\n"
                "servers[0].passive_ports \"1-65536\": want \"start-end\" within 1-65535\n"
                "servers[1].protocol: \"smb\" is not \"ftp\", \"ftps\" or \"sftp\"\n"
                "servers[1].bind: \"localhost\" is not an IP address\n"
                "servers[1].port: 0 is outside 1-65535\n"
                "servers[1]: localhost:0 is used by another server\n"
                "admin.bind: \"x\" is not an IP address\n"
                "admin.port: 70000 is outside 1-65535\n"
                "admin.password_hash: required\n"
                "security.allow[0]: \"10.0.0.300\" is not an IP address or a network like "
                "192.168.1.0/24\n"
                "security.deny[0]: \"nope\" is not an IP address or a network like 192.168.1.0/24\n"
                "security.max_connections: must not be negative\n"
                "security.ban_minutes: required when max_login_failures is set\n"
                "security.max_upload_mb: too large\n"
                "security.ban_escalation.ban_max_minutes: must not be negative\n"
                "security.ban_escalation.ban_multiplier: too large\n"
                "security.ban_escalation.ban_memory_hours: too large\n"
                "security.ban_escalation.ban_max_minutes: must not be below ban_minutes\n"
                "log.retention_days: must not be negative\n"
                "log.max_mb: too large; use 0 for no limit\n"
                "hooks[0].url: \"ftp://h\" must start with http:// or https://\n"
                "commands[0].name: must not be empty\n"
                "commands[0].path: must not be empty\n"
                "commands[0].events: at least one event is needed\n"
                "api_tokens[0].id: required\n"
                "api_tokens[0].hash: required\n"
                "api_tokens[0].label: give the token a label\n"
                "api_tokens[0].scope: \"\" is not \"read\" or \"full\"\n"
                "users[0].username: required\n"
                "users[0]: set exactly one of password and password_hash\n"
                "users[0].home: \"\" must be a folder below root");
  // The defaults stay filled in although validation failed.
  EXPECT_EQ(c.Servers[0].Protocol, "ftps");
  EXPECT_EQ(c.Servers[0].TLSMode, "Explicit");
}

TEST(Validate, FillsDefaultsInPlace) {
  Config c = sound();
  c.Root.clear();
  c.Servers = {server("SFTP", 2222), server("FtPs", 990), server("ftp", 21, "::")};
  c.Admin = qs::config::AdminConfig{.Bind = "", .Port = 8080, .PasswordHash = "$2b$"};
  EXPECT_EQ(problems(c), "root: required");
  EXPECT_EQ(c.Servers[0].Protocol, "sftp");
  EXPECT_EQ(c.Servers[0].Bind, "0.0.0.0");
  EXPECT_EQ(c.Servers[0].TLSMode, "");
  EXPECT_EQ(c.Servers[1].Protocol, "ftps");
  EXPECT_EQ(c.Servers[1].TLSMode, "explicit");
  EXPECT_EQ(c.Servers[2].Bind, "::");
  EXPECT_EQ(c.Admin->Bind, "127.0.0.1");
}

TEST(Validate, Servers) {
  run({
      {"explicit TLS mode in other case",
       [](Config& c) {
         c.Servers[0] = server("ftps", 990);
         c.Servers[0].TLSMode = "Explicit";
       },
       "servers[0].tls_mode: \"Explicit\" is not \"explicit\" or \"implicit\""},
      {"implicit TLS with both files",
       [](Config& c) {
         c.Servers[0] = server("ftps", 990);
         c.Servers[0].TLSMode = "implicit";
         c.Servers[0].CertFile = "c.pem";
         c.Servers[0].KeyFile = "k.pem";
       },
       ""},
      {"key without certificate",
       [](Config& c) {
         c.Servers[0] = server("ftps", 990);
         c.Servers[0].KeyFile = "k.pem";
       },
       "servers[0]: cert_file and key_file must be set together"},
      {"TLS settings on plain FTP are not tested",
       [](Config& c) {
         c.Servers[0] = server("ftp", 21);
         c.Servers[0].TLSMode = "bogus";
         c.Servers[0].KeyFile = "k.pem";
       },
       ""},
      {"same address twice",
       [](Config& c) {
         c.Servers = {server("ftp", 2121), server("ftps", 2121)};
       },
       "servers[1]: 0.0.0.0:2121 is used by another server"},
      {"specific address beside the wildcard",
       [](Config& c) {
         c.Servers = {server("ftp", 2121, "127.0.0.1"), server("ftps", 2121)};
       },
       ""},
      {"a disabled server still takes its address",
       [](Config& c) {
         c.Servers = {server("ftp", 2121), server("sftp", 2121)};
         c.Servers[0].Disabled = true;
       },
       "servers[1]: 0.0.0.0:2121 is used by another server"},
      {"IPv6 wildcard twice",
       [](Config& c) {
         c.Servers = {server("ftp", 2222, "::"), server("sftp", 2222, "::")};
       },
       "servers[1]: [::]:2222 is used by another server"},
      {"bind with a zone", [](Config& c) { c.Servers[0].Bind = "fe80::1%eth0"; },
       "servers[0].bind: \"fe80::1%eth0\" is not an IP address"},
      {"port above range", [](Config& c) { c.Servers[0].Port = 65536; },
       "servers[0].port: 65536 is outside 1-65535"},
      {"idle -1", [](Config& c) { c.Servers[0].IdleTimeoutMinutes = -1; },
       "servers[0].idle_timeout_minutes: -1 is outside 0-10080"},
      {"idle one week", [](Config& c) { c.Servers[0].IdleTimeoutMinutes = 10080; }, ""},
      {"idle beyond one week", [](Config& c) { c.Servers[0].IdleTimeoutMinutes = 10081; },
       "servers[0].idle_timeout_minutes: 10081 is outside 0-10080"},
      {"public host IPv6", [](Config& c) { c.Servers[0].PublicHost = "::1"; },
       "servers[0].public_host: \"::1\" is not an IPv4 address"},
      {"public host IPv4-mapped", [](Config& c) { c.Servers[0].PublicHost = "::ffff:192.0.2.1"; },
       ""},
      {"public host name", [](Config& c) { c.Servers[0].PublicHost = "ftp.example.com"; },
       "servers[0].public_host: \"ftp.example.com\" is not an IPv4 address"},
      {"passive range checked on SFTP too",
       [](Config& c) { c.Servers[0].PassivePorts = "50000-70000"; },
       "servers[0].passive_ports \"50000-70000\": want \"start-end\" within 1-65535"},
  });
}

TEST(Validate, Admin) {
  auto admin = [](std::string bind, int64_t port) {
    return qs::config::AdminConfig{.Bind = std::move(bind), .Port = port, .PasswordHash = "$2b$"};
  };
  run({
      {"default bind beside a wildcard server",
       [&](Config& c) {
         c.Servers[0].Port = 2121;
         c.Admin = admin("", 2121);
       },
       ""},
      {"the address of a server",
       [&](Config& c) {
         c.Servers[0].Port = 2121;
         c.Admin = admin("0.0.0.0", 2121);
       },
       "admin: 0.0.0.0:2121 is used by a server"},
      {"no password",
       [&](Config& c) {
         c.Admin = admin("", 8080);
         c.Admin->PasswordHash.clear();
       },
       "admin.password_hash: required"},
      {"no port", [&](Config& c) { c.Admin = admin("::1", 0); },
       "admin.port: 0 is outside 1-65535"},
  });
}

TEST(Validate, Security) {
  auto with = [](std::function<void(qs::config::SecurityConfig&)> f) {
    return [f](Config& c) {
      c.Security = qs::config::DefaultSecurity();
      f(*c.Security);
    };
  };
  run({
      {"defaults", with([](auto&) {}), ""},
      {"network with blanks", with([](auto& s) { s.Allow = {" 10.0.0.0/8 "}; }), ""},
      {"bad first allow entry", with([](auto& s) { s.Allow = {"10.0.0.300"}; }),
       "security.allow[0]: \"10.0.0.300\" is not an IP address or a network like "
       "192.168.1.0/24"},
      {"bad second deny entry", with([](auto& s) {
         s.Deny = {"::1", "x/8"};
       }),
       "security.deny[1]: \"x/8\" is not an IP address or a network like 192.168.1.0/24"},
      {"negative counts", with([](auto& s) {
         s.MaxConnections = s.MaxConnectionsPerIP = s.MaxLoginFailures = s.BanMinutes =
             s.MaxUploadMB = -1;
       }),
       "security.max_connections: must not be negative\n"
       "security.max_connections_per_ip: must not be negative\n"
       "security.max_login_failures: must not be negative\n"
       "security.ban_minutes: must not be negative\n"
       "security.max_upload_mb: must not be negative"},
      {"failures without a ban length", with([](auto& s) {
         s.MaxLoginFailures = 3;
         s.BanMinutes = 0;
       }),
       "security.ban_minutes: required when max_login_failures is set"},
      {"no blocking without a ban length", with([](auto& s) {
         s.MaxLoginFailures = 0;
         s.BanMinutes = 0;
       }),
       ""},
      {"upload limit 2^40", with([](auto& s) { s.MaxUploadMB = int64_t{1} << 40; }), ""},
      {"upload limit above 2^40", with([](auto& s) { s.MaxUploadMB = (int64_t{1} << 40) + 1; }),
       "security.max_upload_mb: too large"},
      {"escalation below the first ban", with([](auto& s) {
         s.BanMinutes = 15;
         s.BanEscalation = {.Multiplier = 2, .MaxMinutes = 10, .MemoryHours = 0};
       }),
       "security.ban_escalation.ban_max_minutes: must not be below ban_minutes\n"
       "security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1"},
      {"escalation without a longest ban", with([](auto& s) {
         s.BanEscalation = {.Multiplier = 2, .MaxMinutes = 0, .MemoryHours = 24};
       }),
       "security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1"},
      {"sound escalation", with([](auto& s) {
         s.BanEscalation = {.Multiplier = 2, .MaxMinutes = 1440, .MemoryHours = 24};
       }),
       ""},
      {"negative escalation", with([](auto& s) {
         s.BanEscalation = {.Multiplier = -1, .MaxMinutes = -1, .MemoryHours = -1};
       }),
       "security.ban_escalation.ban_multiplier: must not be negative\n"
       "security.ban_escalation.ban_max_minutes: must not be negative\n"
       "security.ban_escalation.ban_memory_hours: must not be negative"},
      {"escalation too large", with([](auto& s) {
         s.BanEscalation = {.Multiplier = 1001, .MaxMinutes = (1 << 20) + 1, .MemoryHours = 87601};
       }),
       "security.ban_escalation.ban_multiplier: too large\n"
       "security.ban_escalation.ban_max_minutes: too large\n"
       "security.ban_escalation.ban_memory_hours: too large"},
      {"escalation at its limits", with([](auto& s) {
         s.BanEscalation = {.Multiplier = 1000, .MaxMinutes = 1 << 20, .MemoryHours = 87600};
       }),
       ""},
  });
}

TEST(Validate, Log) {
  auto log = [](int64_t days, int64_t mb) {
    return [=](Config& c) {
      c.Log = qs::config::LogConfig{.Save = true, .RetentionDays = days, .MaxMB = mb};
    };
  };
  run({
      {"at the limits", log(36500, int64_t{1} << 40), ""},
      {"too large", log(36501, (int64_t{1} << 40) + 1),
       "log.retention_days: too large; use 0 to keep events whatever their age\n"
       "log.max_mb: too large; use 0 for no limit"},
      {"negative", log(-1, -1),
       "log.retention_days: must not be negative\nlog.max_mb: must not be negative"},
  });
}

TEST(Validate, HookAddresses) {
  const std::string invalid = "is not a valid address";
  const std::string not_http = "must start with http:// or https://";
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/hook", ""},
      {"HTTPS://host/path", ""},
      {"http://[::1]:8080/x?a=b#c", ""},
      {"http://user:pa%20ss@host:80/", ""},
      {"http://host:/x", ""},
      {"http://[fe80::1%25eth0]:80/", ""},
      {"http://10.0.0.1:65535", ""},
      {"ftp://host", not_http},
      {"", not_http},
      {"host/path", not_http},
      {"http://", "has no host"},
      {"http://:80/x", "has no host"},
      {"http:opaque", "has no host"},
      {"http:///path", "has no host"},
      {"http://exa mple.com/", invalid},
      {"http://host/\n", invalid},
      {"http://host:8o/", invalid},
      {"http://host:65536/", invalid},
      {"http://[::1/x", invalid},
      {"http://[example.com]/", invalid},
      {"http://[fe80::1%eth0]/", invalid},
      {"http://host/%zz", invalid},
      {"http://host/#%4", invalid},
      {"http://ho%41st/", invalid},
      {"://host", invalid},
      {"1a:b/c", invalid},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    Config c = sound();
    c.Hooks = {hook(url)};
    const std::string quoted = "\"" + (url == "http://host/\n" ? "http://host/\\n" : url) + "\"";
    EXPECT_EQ(problems(c), want.empty() ? "" : "hooks[0].url: " + quoted + " " + want);
  }
}

TEST(Validate, Hooks) {
  run({
      {"same address twice",
       [](Config& c) {
         c.Hooks = {hook("https://h/x"), hook("https://h/x")};
       },
       "hooks[1].url: \"https://h/x\" is used by another webhook"},
      {"the same bad address is reported as bad each time",
       [](Config& c) {
         c.Hooks = {hook("ftp://h"), hook("ftp://h")};
       },
       "hooks[0].url: \"ftp://h\" must start with http:// or https://\n"
       "hooks[1].url: \"ftp://h\" must start with http:// or https://"},
      {"blank event",
       [](Config& c) {
         c.Hooks = {hook("https://h/")};
         c.Hooks[0].Events = {"upload", " \t"};
       },
       "hooks[0].events[1]: must not be empty"},
      {"twenty-one, each still tested",
       [](Config& c) {
         for (int i = 0; i < 20; ++i) c.Hooks.push_back(hook("https://h/" + std::to_string(i)));
         c.Hooks.push_back(hook("https://h/0"));
       },
       "hooks: at most 20 are allowed\n"
       "hooks[20].url: \"https://h/0\" is used by another webhook"},
  });
}

TEST(Validate, Commands) {
  auto one = [](std::function<void(CommandConfig&)> f) {
    return [f](Config& c) {
      c.Commands = {command("notify")};
      f(c.Commands[0]);
    };
  };
  run({
      {"sound", one([](auto&) {}), ""},
      {"time limit 300", one([](auto& c) { c.TimeoutSeconds = 300; }), ""},
      {"time limit 301", one([](auto& c) { c.TimeoutSeconds = 301; }),
       "commands[0].timeout_seconds: must be between 0 and 300"},
      {"time limit -1", one([](auto& c) { c.TimeoutSeconds = -1; }),
       "commands[0].timeout_seconds: must be between 0 and 300"},
      {"32 arguments", one([](auto& c) { c.Args.assign(32, "a"); }), ""},
      {"33 arguments", one([](auto& c) { c.Args.assign(33, "a"); }),
       "commands[0].args: at most 32 are allowed"},
      {"NUL in an argument", one([](auto& c) {
         c.Args = {"a", std::string("b\0c", 3)};
       }),
       "commands[0].args[1]: must not contain a NUL character"},
      {"blank name", one([](auto& c) { c.Name = "\xc2\xa0"; }),
       "commands[0].name: must not be empty"},
      {"no path", one([](auto& c) { c.Path = ""; }), "commands[0].path: must not be empty"},
      {"NUL in the path", one([](auto& c) { c.Path = std::string("/bin/\0x", 7); }),
       "commands[0].path: must not contain a NUL character"},
      {"relative path", one([](auto& c) { c.Path = "bin/notify"; }),
       "commands[0].path: \"bin/notify\" must be an absolute path"},
      {"drive letter is not absolute here", one([](auto& c) { c.Path = "C:\\notify.exe"; }),
       "commands[0].path: \"C:\\\\notify.exe\" must be an absolute path"},
      {"no events", one([](auto& c) { c.Events.clear(); }),
       "commands[0].events: at least one event is needed"},
      {"blank event", one([](auto& c) { c.Events = {""}; }),
       "commands[0].events[0]: must not be empty"},
      {"same name twice",
       [](Config& c) {
         c.Commands = {command("n"), command("n")};
       },
       "commands[1].name: \"n\" is used by another command"},
      {"names compare untrimmed",
       [](Config& c) {
         c.Commands = {command("n"), command("n ")};
       },
       ""},
      {"twenty-one",
       [](Config& c) {
         for (int i = 0; i < 21; ++i) c.Commands.push_back(command(std::to_string(i)));
       },
       "commands: at most 20 are allowed"},
  });
}

TEST(Validate, Tokens) {
  run({
      {"sound",
       [](Config& c) {
         c.Tokens = {token("a"), token("b")};
       },
       ""},
      {"same id twice",
       [](Config& c) {
         c.Tokens = {token("a"), token("a")};
       },
       "api_tokens[1].id: \"a\" is used by another token"},
      {"label of 65 characters",
       [](Config& c) {
         c.Tokens = {token("a")};
         c.Tokens[0].Label = std::string(65, 'x');
       },
       "api_tokens[0].label: the label must be at most 64 characters"},
      {"label with a tab",
       [](Config& c) {
         c.Tokens = {token("a")};
         c.Tokens[0].Label = "a\tb";
       },
       "api_tokens[0].label: the label must not contain control characters"},
      {"scope in other case",
       [](Config& c) {
         c.Tokens = {token("a")};
         c.Tokens[0].Scope = "Full";
       },
       "api_tokens[0].scope: \"Full\" is not \"read\" or \"full\""},
      {"twenty-one",
       [](Config& c) {
         for (int i = 0; i < 21; ++i) c.Tokens.push_back(token(std::to_string(i)));
       },
       "api_tokens: at most 20 are allowed"},
  });
}

TEST(Validate, Accounts) {
  auto named = [](std::string name, std::string home = "") {
    return [=](Config& c) {
      c.Users = {user(name)};
      c.Users[0].Home = home;
    };
  };
  const std::string bad_name = " must not be \".\" or \"..\" or contain ':' or '/'";
  run({
      {"dot", named("."), "users[0].username: \".\"" + bad_name},
      // ':' is refused in a home folder too, and the home here is the username.
      {"colon", named("a:b"),
       "users[0].username: \"a:b\"" + bad_name +
           "\nusers[0].home: \"\" must be a folder below root"},
      {"slash", named("a/b"), "users[0].username: \"a/b\"" + bad_name},
      {"dot dot", named(".."),
       "users[0].username: \"..\"" + bad_name +
           "\nusers[0].home: \"\" must be a folder below root"},
      {"NUL", named(std::string("a\0b", 3)),
       "users[0].username: \"a\\x00b\"" + bad_name +
           "\nusers[0].home: \"\" must be a folder below root"},
      {"letter case makes two accounts",
       [](Config& c) {
         c.Users = {user("Anna"), user("anna")};
       },
       ""},
      {"same name twice",
       [](Config& c) {
         c.Users = {user("anna"), user("anna")};
       },
       "users[1].username: \"anna\" is defined twice"},
      {"password and hash", [](Config& c) { c.Users[0].PasswordHash = "$2b$"; },
       "users[0]: set exactly one of password and password_hash"},
      {"neither password nor hash", [](Config& c) { c.Users[0].Password.clear(); },
       "users[0]: set exactly one of password and password_hash"},
      {"home leading out", named("anna", "..\\x"),
       "users[0].home: \"..\\\\x\" must be a folder below root"},
      {"home cancelled out and beyond", named("anna", "x\\..\\..\\y"),
       "users[0].home: \"x\\\\..\\\\..\\\\y\" must be a folder below root"},
      {"home is root", named("anna", "."), ""},
      {"home with either separator", named("anna", "docs\\public/./x"), ""},
      {"absolute home", named("anna", "/srv/x"),
       "users[0].home: \"/srv/x\" must be a folder below root"},
      {"home with a colon", named("anna", "c:x"),
       "users[0].home: \"c:x\" must be a folder below root"},
      // Device names such as CON are a Windows rule, not a host rule here: on Linux CON is a
      // plain folder name.
      {"device name on Linux", named("CON"), ""},
      {"unknown permission",
       [](Config& c) {
         c.Users[0].Permissions = {"list", "Read"};
       },
       "users[0].permissions: \"Read\" is not \"read\", \"write\", \"delete\" or \"list\""},
  });
}

}  // namespace
