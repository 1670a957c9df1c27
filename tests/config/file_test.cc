// The configuration file: reading, writing, the first-run file, and hostile input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using qs::ErrorKind;
using qs::config::Config;
using qs::testing::ScopedEnv;
using qs::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ConfigFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& text, const std::string& name = "quaystone.json") {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  TempDir dir;
  // Loading validates before Dir is known, so the data folder comes from here.
  ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};
};

constexpr const char* kSound =
    R"({"root": "/srv", "servers": [{"protocol": "SFTP", "port": 2222}]})";

TEST_F(ConfigFile, LoadReadsValidatesAndSetsDir) {
  auto c = qs::config::Load(write(kSound));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Root, "/srv");
  EXPECT_EQ(c->Servers.at(0).Protocol, "sftp");  // normalised by validation
  EXPECT_EQ(c->Servers.at(0).Bind, "0.0.0.0");
  EXPECT_EQ(c->Dir, dir.path().string());
  auto data = c->DataPath();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, dir.path() / "quaystone-data");
}

TEST_F(ConfigFile, OnlyTheFirstValueIsRead) {
  const std::string first = R"({"root": "/srv", "servers": [{"protocol": "ftp", "port": 21}]})";
  for (const std::string tail : {" trailing words", "\n{\"root\": \"/other\"}", "\n\xff\xfe ]]]"}) {
    SCOPED_TRACE(tail);
    auto c = qs::config::Load(write(first + tail));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Root, "/srv");
  }
}

TEST_F(ConfigFile, KeysMatchFieldsWhateverTheirCaseUnlessTheExactKeyIsThere) {
  auto c = qs::config::Parse(R"({"Root": "/a", "SERVERS": [{"Protocol": "ftp", "PORT": 21}]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Root, "/a");
  EXPECT_EQ(c->Servers.at(0).Port, 21);

  c = qs::config::Parse(R"({"ROOT": "/upper", "root": "/exact"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Root, "/exact");
}

TEST_F(ConfigFile, NullLeavesZeroValuesAndAbsentSections) {
  auto c = qs::config::Parse(
      R"({"root": null, "servers": null, "users": [null], "admin": null, "log": null,
          "security": {"ban_escalation": null, "allow": [null, "10.0.0.1"]}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Root, "");
  EXPECT_TRUE(c->Servers.empty());
  ASSERT_EQ(c->Users.size(), 1u);
  EXPECT_EQ(c->Users[0].Username, "");
  EXPECT_FALSE(c->Admin);
  EXPECT_FALSE(c->Log);
  ASSERT_TRUE(c->Security);
  EXPECT_EQ(c->Security->BanEscalation.Multiplier, 0);
  EXPECT_EQ(c->Security->Allow, (std::vector<std::string>{"", "10.0.0.1"}));
}

TEST_F(ConfigFile, AbsentHookAndCommandListsAreToldFromEmptyOnes) {
  struct Case {
    const char* text;
    bool hooks_absent, commands_absent;
  };
  for (const Case& c : {Case{R"({})", true, true}, Case{R"({"hooks": null, "commands": []})", true, false},
                        Case{R"({"Hooks": [], "COMMANDS": null})", false, true}}) {
    auto got = qs::config::Parse(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->HooksAbsent, c.hooks_absent) << c.text;
    EXPECT_EQ(got->CommandsAbsent, c.commands_absent) << c.text;
  }
}

TEST_F(ConfigFile, PresentSectionsAreUsedAsWritten) {
  auto c = qs::config::Parse(R"({"security": {"ban_minutes": 15}, "log": {}})");
  ASSERT_TRUE(c) << c.error().message();
  const auto s = c->SecurityOrDefault();
  EXPECT_EQ(s.BanMinutes, 15);
  EXPECT_EQ(s.MaxConnections, 0);
  EXPECT_EQ(s.MaxConnectionsPerIP, 0);
  EXPECT_EQ(s.MaxLoginFailures, 0);  // no blocking, not the default 5
  EXPECT_FALSE(c->LogOrDefault().Save);

  c->Security.reset();
  c->Log.reset();
  const auto d = c->SecurityOrDefault();
  EXPECT_EQ(d.MaxConnections, 200);
  EXPECT_EQ(d.MaxConnectionsPerIP, 20);
  EXPECT_EQ(d.MaxLoginFailures, 5);
  EXPECT_EQ(d.BanMinutes, 15);
  EXPECT_EQ(d.MaxUploadMB, 0);
  EXPECT_EQ(d.BanEscalation.Multiplier, 1);
  EXPECT_FALSE(d.BanEscalation.Enabled());
  const auto l = c->LogOrDefault();
  EXPECT_TRUE(l.Save);
  EXPECT_EQ(l.RetentionDays, 30);
  EXPECT_EQ(l.MaxMB, 200);
}

struct BadFile {
  const char* name;
  std::string text;
  std::string want;   // what follows "<path>: "
  bool whole = true;  // false: `want` only starts the message (the JSON reader's wording)
};

TEST_F(ConfigFile, BadFilesGiveAClearErrorAfterThePath) {
  const std::string server = R"({"root": "/srv", "servers": [{"protocol": "ftp", "port": )";
  std::string deep_objects;
  for (int i = 0; i < 65; ++i) deep_objects += "{\"security\": ";
  const BadFile cases[] = {
      {"unknown key", R"({"rot": "/srv"})", "unknown field \"rot\""},
      {"unknown key in a list", R"({"servers": [{}, {"prot": "ftp"}]})",
       "servers[1]: unknown field \"prot\""},
      {"unknown nested key", R"({"security": {"ban_escalation": {"x": 1}}})",
       "security.ban_escalation: unknown field \"x\""},
      {"string for string list", R"({"users": [{"permissions": "read"}]})",
       "users[0].permissions: expected a list, found a string"},
      {"number for string", R"({"root": 5})", "root: expected a string, found a number"},
      {"string for integer", server + "\"21\"}]}",
       "servers[0].port: expected an integer, found a string"},
      {"fraction for integer", server + "1.5}]}",
       "servers[0].port: expected an integer, found 1.5"},
      {"exponent for integer", server + "1e30}]}",
       "servers[0].port: expected an integer, found 1e30"},
      {"beyond int64", server + "9223372036854775808}]}",
       "servers[0].port: 9223372036854775808 is out of range for a 64-bit integer"},
      {"beyond uint64", server + "-99999999999999999999}]}",
       "servers[0].port: -99999999999999999999 is out of range for a 64-bit integer"},
      {"object for list", R"({"servers": {}})", "servers: expected a list, found an object"},
      {"list at the top", "[]", "configuration: expected an object, found a list"},
      {"bad time", R"({"api_tokens": [{"created": "yesterday"}]})",
       "api_tokens[0].created: ", false},
      {"empty file", "", "parse error at line 1, column 1", false},
      {"truncated", server, "parse error at line 1", false},
      {"huge number", server + "1e400}]}", "number overflow parsing '1e400'", false},
      {"invalid UTF-8", "{\"root\": \"/s\xc3\x28\"}", "parse error", false},
      {"deep nesting", std::string(100000, '['), "JSON nested more than 64 levels deep"},
      {"deep nesting in a value", "{\"root\": " + std::string(100000, '['),
       "JSON nested more than 64 levels deep"},
      {"deep objects", deep_objects, "JSON nested more than 64 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.text);
    auto loaded = qs::config::Load(path);
    ASSERT_FALSE(loaded);
    const std::string& message = loaded.error().message();
    if (c.whole) {
      EXPECT_EQ(message, path.string() + ": " + c.want);
    } else {
      EXPECT_THAT(message, StartsWith(path.string() + ": " + c.want));
    }
    EXPECT_FALSE(qs::is(loaded.error(), ErrorKind::not_exist));
  }
}

TEST_F(ConfigFile, InvalidUtf8IsNamedAsSuch) {
  auto c = qs::config::Parse("{\"root\": \"\xff\"}");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("ill-formed UTF-8"));
  EXPECT_THAT(c.error().message(), Not(HasSubstr("[json.exception")));
}

TEST_F(ConfigFile, ValidationFailureNamesThePathAndEveryProblem) {
  const fs::path path = write("{}");
  auto c = qs::config::Load(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            path.string() + ": root: required\nservers: at least one is required");
  EXPECT_TRUE(qs::is(c.error(), ErrorKind::invalid_config));
}

TEST_F(ConfigFile, MissingFileGivesTheSystemErrorUnchanged) {
  const fs::path path = dir / "missing.json";
  auto c = qs::config::Load(path);
  ASSERT_FALSE(c);
  EXPECT_TRUE(qs::is(c.error(), ErrorKind::not_exist));
  EXPECT_THAT(c.error().message(), Not(StartsWith(path.string() + ": ")));
}

TEST_F(ConfigFile, RefusesAFileOver64MiB) {
  const fs::path path = dir / "big.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << kSound;
  }
  fs::resize_file(path, (64u << 20) + 1);
  auto c = qs::config::Load(path);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), StartsWith(path.string() + ": "));
  EXPECT_THAT(c.error().message(), HasSubstr("64 MiB"));
}

// The file start-up writes on first run, byte for byte.
TEST_F(ConfigFile, FirstRunFile) {
  const char* want = R"({
  "root": "/srv/share",
  "servers": [
    {
      "protocol": "ftp",
      "bind": "0.0.0.0",
      "port": 2121
    },
    {
      "protocol": "ftps",
      "bind": "0.0.0.0",
      "port": 2990,
      "tls_mode": "explicit"
    },
    {
      "protocol": "sftp",
      "bind": "0.0.0.0",
      "port": 2222
    }
  ],
  "users": null,
  "security": {
    "max_connections": 200,
    "max_connections_per_ip": 20,
    "max_login_failures": 5,
    "ban_minutes": 15,
    "max_upload_mb": 0,
    "ban_escalation": {
      "ban_multiplier": 1,
      "ban_max_minutes": 0,
      "ban_memory_hours": 0
    }
  },
  "log": {
    "save": true,
    "retention_days": 30,
    "max_mb": 200
  }
}
)";
  Config c = qs::config::Example("/srv/share");
  EXPECT_EQ(c.Dir, "");
  const fs::path path = dir / "quaystone.json";
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(qs::testing::read_text(path), want);
  EXPECT_EQ(c.Dir, dir.path().string());

  auto loaded = qs::config::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->json(), want);
}

// Every key of every record, in the order the file keeps them; each key that may be left out is
// present, and each list that is always written is empty somewhere so that its null shows.
TEST_F(ConfigFile, EveryKeyRoundTripsInOrder) {
  const std::string text = R"({
  "root": "/srv/share",
  "data_dir": "/var/lib/qs",
  "servers": [
    {
      "protocol": "ftps",
      "bind": "::",
      "port": 2990,
      "disabled": true,
      "idle_timeout_minutes": 15,
      "passive_ports": "50000-50100",
      "public_host": "192.0.2.1",
      "tls_mode": "implicit",
      "cert_file": "c.pem",
      "key_file": "k.pem",
      "host_key_file": "h"
    },
    {
      "protocol": "sftp",
      "bind": "",
      "port": 0
    }
  ],
  "users": [
    {
      "username": "anna",
      "password": "pw",
      "password_hash": "$2b$x",
      "home": "docs",
      "permissions": [
        "read",
        "list"
      ]
    },
    {
      "username": "bob",
      "permissions": null
    }
  ],
  "admin": {
    "bind": "",
    "port": 0,
    "password_hash": ""
  },
  "security": {
    "allow": [
      "10.0.0.0/8"
    ],
    "deny": [
      "10.0.0.7"
    ],
    "max_connections": 1,
    "max_connections_per_ip": 2,
    "max_login_failures": 3,
    "ban_minutes": -4,
    "max_upload_mb": 5,
    "ban_escalation": {
      "ban_multiplier": 6,
      "ban_max_minutes": 7,
      "ban_memory_hours": 8
    }
  },
  "log": {
    "save": false,
    "retention_days": 0,
    "max_mb": 0
  },
  "hooks": [
    {
      "url": "https://example.com/hook?a=1\u0026b=\u003c2\u003e",
      "events": [
        "upload"
      ],
      "secret": "s",
      "disabled": true,
      "has_secret": true
    },
    {
      "url": ""
    }
  ],
  "commands": [
    {
      "name": "notify",
      "events": [
        "login"
      ],
      "path": "/usr/bin/notify",
      "args": [
        "{path}"
      ],
      "timeout_seconds": 30,
      "stdin": true,
      "disabled": true
    },
    {
      "name": "",
      "events": null,
      "path": ""
    }
  ],
  "api_tokens": [
    {
      "id": "0a1b2c3d",
      "label": "ci",
      "hash": "h",
      "scope": "read",
      "created": "2025-01-31T23:59:59.5+01:00",
      "last_used": "2025-02-01T08:00:00Z"
    },
    {
      "id": "",
      "label": "",
      "hash": "",
      "scope": "",
      "created": "2025-01-31T23:59:59.5+01:00"
    }
  ]
}
)";
  auto c = qs::config::Parse(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->json(), text);
  EXPECT_EQ(c->Hooks.at(0).URL, "https://example.com/hook?a=1&b=<2>");
  EXPECT_EQ(c->Security->BanMinutes, -4);
  EXPECT_TRUE(c->Tokens.at(0).LastUsed);
  EXPECT_FALSE(c->Tokens.at(1).LastUsed);
}

TEST_F(ConfigFile, SaveTwiceGivesIdenticalBytesEndingInOneLineFeed) {
  Config c = qs::config::Example("/srv");
  qs::config::UserConfig anna;
  anna.Username = "anna";
  anna.Password = "pw";
  anna.Permissions = {"read"};
  c.Users.push_back(anna);
  const fs::path a = dir / "a.json", b = dir / "b.json";
  ASSERT_TRUE(c.Save(a));
  ASSERT_TRUE(c.Save(b));
  ASSERT_TRUE(c.Save(a));
  const std::string bytes = qs::testing::read_text(a);
  EXPECT_EQ(bytes, qs::testing::read_text(b));
  EXPECT_EQ(bytes, c.json());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes[bytes.size() - 2], '\n');
}

TEST_F(ConfigFile, SaveIntoAMissingFolderLeavesNothing) {
  Config c = qs::config::Example("/srv");
  c.Dir = "/before";
  const fs::path missing = dir / "no-such-folder";
  auto saved = c.Save(missing / "quaystone.json");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(qs::is(saved.error(), ErrorKind::not_exist));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(c.Dir, "/before");
}

TEST_F(ConfigFile, SaveReplacesTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path path = write("old");
  Config c = qs::config::Example("/srv");
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(qs::testing::read_text(path), c.json());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, DataPath) {
  Config c;
  c.DataDir = "relative/data";
  c.Dir = "/cfg";
  EXPECT_EQ(c.DataPath().value(), fs::path("relative/data"));  // as written

  c.DataDir.clear();
  EXPECT_EQ(c.DataPath().value(), fs::path("/cfg/quaystone-data"));

  c.Dir.clear();
  EXPECT_EQ(c.DataPath().value(), dir / "xdg" / "quaystone");
  {
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/anna");
    EXPECT_EQ(c.DataPath().value(), fs::path("/home/anna/.config/quaystone"));
  }
  {
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(c.DataPath());
  }
}

TEST_F(ConfigFile, CloneSharesNothingAndKeepsDir) {
  auto source = qs::config::Load(write(
      R"({"root": "/srv", "servers": [{"protocol": "ftp", "port": 21}],
          "users": [{"username": "anna", "password": "x", "permissions": ["read"]}],
          "security": {"allow": ["10.0.0.0/8"]}})"));
  ASSERT_TRUE(source) << source.error().message();
  const std::string before = source->json();

  Config copy = source->Clone();
  EXPECT_EQ(copy.Dir, source->Dir);
  copy.Servers[0].Port = 2121;
  copy.Servers.push_back({});
  copy.Users[0].Permissions.push_back("write");
  copy.Security->Allow.clear();
  copy.Log = qs::config::DefaultLog();
  EXPECT_EQ(source->json(), before);
}

}  // namespace
