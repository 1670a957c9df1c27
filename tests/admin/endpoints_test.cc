// The API operations against a real service manager on a temporary configuration file: their
// answers, their refusals and what they leave in the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "admin/internal.h"
#include "guard/guard.h"
#include "net/net.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::admin::detail {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qs::testing::read_text;

// Listening on port 0 lets the host pick a free port. Its number is read after the last ':' of the
// bound address.
uint16_t free_port() {
  auto l = net::Listen("127.0.0.1", 0);
  const std::string a = (*l)->Addr();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// A POST request with only its body set; every other field keeps its default.
Request post(std::string body) {
  Request req;
  req.method = "POST";
  req.body = std::move(body);
  return req;
}

// Writes a configuration with one FTP server on a free loopback port and log saving off, then
// loads it back so the manager starts from what is on disk. MaxLoginFailures is 1 so that a single
// failed login blocks an address, which BlockedAddresses relies on.
class EndpointsTest : public ::testing::Test {
 protected:
  EndpointsTest() {
    fs::create_directories(tmp / "root");
    cfg.Root = (tmp / "root").string();
    cfg.DataDir = (tmp / "data").string();
    config::ServerConfig ftp;
    ftp.Protocol = "ftp";
    ftp.Bind = "127.0.0.1";
    ftp.Port = free_port();
    cfg.Servers = {ftp};
    config::SecurityConfig security = config::DefaultSecurity();
    security.MaxLoginFailures = 1;
    cfg.Security = security;
    cfg.Log = config::LogConfig{.Save = false};
    EXPECT_TRUE(cfg.Save(path).has_value());
    auto loaded = config::Load(path);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    h.mgr = core::Manager::New(path, std::move(*loaded), logger);
    h.mgr->KeepLogs(buf);
  }

  ~EndpointsTest() override {
    (void)h.mgr->Stop();
    h.mgr->Close();
  }

  // Runs an operation straight on the handler state `h`. `id` carries the identifier that
  // disconnect and deleteToken act on.
  Response call(Operation op, const Request& req = {}, const std::string& id = {}) {
    Response res;
    op(h, req, id, res);
    return res;
  }
  static json body(const Response& res) { return json::parse(res.body); }
  static std::string error(const Response& res) { return body(res).value("error", "<none>"); }

  qs::testing::TempDir tmp;
  fs::path path = tmp / "quaystone.json";
  config::Config cfg;
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(5000);
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  // No password hash, not secure and no desktop hooks; DesktopHooks fills `desktop` in later.
  handler h{.mgr = nullptr, .logs = buf, .log = logger, .hash = "", .secure = false, .desktop = {}};
};

TEST_F(EndpointsTest, LogsAfterARecordID) {
  // `base` is taken so that `last` is the ID of the 3000th login logged below, whatever the
  // manager logged before it.
  const uint64_t base = buf->After(0, 1).empty() ? 0 : buf->After(0, 1).back().ID;
  for (int i = 0; i < 3000; ++i) logger.Info("login", {{"user", "u"}});
  const uint64_t last = base + 3000;

  struct Case {
    std::string query;
    size_t count;
    uint64_t first;
  };
  const std::string at = std::to_string(last - 10);
  // With no usable `after`, the newest 1000 records come back, from last-999 to last. Unknown
  // parameters are ignored. "%3" followed by the digits of `at` percent-decodes back to the same
  // number; for example, "%33990" gives "3990". After the last ID, the answer is an empty array.
  for (const Case& c :
       {Case{"", 1000, last - 999}, Case{"after=", 1000, last - 999},
        Case{"x=1&after=" + at, 10, last - 9}, Case{"after=" + std::to_string(last), 0, 0},
        Case{"after=%3" + at, 10, last - 9}}) {
    Request req;
    req.query = c.query;
    const Response res = call(getLogs, req);
    ASSERT_EQ(res.status, 200) << c.query;
    const json entries = body(res).at("entries");
    ASSERT_TRUE(entries.is_array()) << c.query;
    ASSERT_EQ(entries.size(), c.count) << c.query;
    if (c.count == 0) continue;
    EXPECT_EQ(entries.front()["id"], c.first) << c.query;
    EXPECT_EQ(entries.back()["id"], last) << c.query;
  }
  // Refused: a sign, letters, a fraction, an escape that does not decode, 2^64 (one past the
  // largest uint64) and a leading space.
  for (const char* query : {"after=-1", "after=abc", "after=1.5", "after=+5", "after=%zz",
                            "after=18446744073709551616", "after= 5"}) {
    Request req;
    req.query = query;
    const Response res = call(getLogs, req);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(error(res), "after must be a record id") << query;
  }
}

TEST_F(EndpointsTest, EditingTheConfiguration) {
  const json view = body(call(getConfig));
  EXPECT_EQ(view["root"], cfg.Root);
  // The view leaves out data_dir, yet saving it back must keep the stored value, as checked below.
  EXPECT_FALSE(view.contains("data_dir"));
  ASSERT_TRUE(view.contains("security"));

  json edited = view;
  edited["security"]["max_login_failures"] = 7;
  Response res = call(putConfig, post(edited.dump()));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res)["config"]["security"]["max_login_failures"], 7);
  EXPECT_EQ(body(res)["status"]["running"], false);
  EXPECT_EQ(h.mgr->Stored().DataDir, cfg.DataDir);  // what the page cannot see is kept
  const std::string saved = read_text(path);
  EXPECT_NE(saved.find("\"max_login_failures\": 7"), std::string::npos);

  json unknown = view;
  unknown["colour"] = "blue";
  json negative = view;
  negative["log"]["max_mb"] = -1;
  struct Case {
    std::string body;
    std::regex error;
  };
  // Each refused body leaves the saved file byte for byte as it was after the accepted edit.
  for (const Case& c : {Case{unknown.dump(), std::regex("request body: .*colour.*")},
                        Case{"", std::regex("request body: .+")},
                        Case{negative.dump(), std::regex("log\\.max_mb: must not be negative")}}) {
    res = call(putConfig, post(c.body));
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_TRUE(std::regex_match(error(res), c.error)) << error(res);
    EXPECT_EQ(read_text(path), saved) << c.body;
  }

  // A failure to save is not the page's fault.
  fs::remove(path);
  // A folder in place of the configuration file makes saving fail, which gives 500 rather than
  // 400.
  fs::create_directories(path / "in-the-way");
  res = call(putConfig, post(view.dump()));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(error(res).starts_with("saving configuration: ")) << error(res);
}

TEST_F(EndpointsTest, Tokens) {
  EXPECT_EQ(call(getTokens).body, "{\"tokens\":[],\"max\":20}\n");

  Response res = call(postToken, post(R"({"label":"ci","scope":"read"})"));
  ASSERT_EQ(res.status, 200) << res.body;
  const json made = body(res);
  EXPECT_TRUE(made["token"].get<std::string>().starts_with("qtk_"));
  EXPECT_EQ(made["info"]["label"], "ci");
  EXPECT_EQ(made["info"]["scope"], "read");
  const std::string id = made["info"]["id"];
  EXPECT_EQ(body(call(getTokens))["tokens"].size(), 1u);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Cases with an empty error check only the status. None of them may be reported as an invalid
  // configuration.
  for (const Case& c :
       {Case{R"({"label":"x","scope":"admin"})", 400, R"(scope must be "read" or "full")"},
        Case{R"({"label":"x","scope":"full","extra":"1"})", 400, ""},
        Case{R"({"label":"  ","scope":"full"})", 400, ""}}) {
    res = call(postToken, post(c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error(res), c.error);
    }
    EXPECT_FALSE(error(res).starts_with("invalid configuration")) << error(res);
  }
  // Only the token made above exists after the refused requests.
  EXPECT_EQ(h.mgr->ListTokens().size(), 1u);

  res = call(deleteToken, {}, "no-such-id");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(error(res), "no such token");
  res = call(deleteToken, {}, id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"tokens\":[],\"max\":20}\n");
}

TEST_F(EndpointsTest, BlockedAddresses) {
  EXPECT_EQ(call(getBlocked).body, "{\"blocked\":[]}\n");
  // One failure is enough to block, because of MaxLoginFailures 1, and the port is dropped from
  // the listed address.
  guard::LoginFailed(h.mgr->Guard(), "203.0.113.7:4000");
  const std::string one = call(getBlocked).body;
  ASSERT_EQ(body(call(getBlocked))["blocked"].size(), 1u);
  EXPECT_EQ(body(call(getBlocked))["blocked"][0]["address"], "203.0.113.7");

  // Unblocking an address that is not blocked, or one that cannot be parsed, still answers 200
  // with the unchanged list.
  for (const char* never : {R"({"address":"198.51.100.1"})", R"({"address":"not an address"})"}) {
    const Response res = call(unblock, post(never));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, one) << never;
  }
  EXPECT_EQ(call(unblock, post(R"({"address":"203.0.113.7"})")).body, "{\"blocked\":[]}\n");
}

TEST_F(EndpointsTest, DashboardStartStopAndDisconnect) {
  json st = body(call(start));
  ASSERT_EQ(st["running"], true) << st.dump();

  auto conn =
      net::Dial("127.0.0.1", static_cast<uint16_t>(cfg.Servers[0].Port), std::chrono::seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(qs::testing::eventually([&] { return h.mgr->Sessions().size() == 1; }));

  const json dash = body(call(dashboard));
  EXPECT_EQ(dash["counts"], json::parse(R"({"ftp":1})"));
  ASSERT_EQ(dash["sessions"].size(), 1u);
  EXPECT_EQ(dash["blocked"], json::array());
  EXPECT_EQ(dash["files"], json::array());
  EXPECT_EQ(dash["webhooks"], json::array());
  EXPECT_TRUE(dash["stats"].is_object());

  const std::string id = dash["sessions"][0]["id"];
  // Disconnecting the same session twice gives 404 the second time, and the protocol counts become
  // an empty object.
  Response res = call(disconnect, post(""), id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), json({{"disconnected", id}}));
  ASSERT_TRUE(qs::testing::eventually([&] { return h.mgr->Sessions().empty(); }));
  res = call(disconnect, post(""), id);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(error(res), "no such session; it may have ended already");
  EXPECT_EQ(body(call(dashboard))["counts"], json::object());

  EXPECT_EQ(body(call(stop))["running"], false);
  EXPECT_EQ(body(call(status))["running"], false);
}

TEST_F(EndpointsTest, ExportOverHTTP) {
  logger.Info("upload", {{"path", "/a"}});
  // A fixed clock makes the file name in Content-Disposition predictable.
  h.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1738367999)); };
  const Response res = call(exportLogs);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"" + exportFileName(h.now()) + "\"");
  // The CSV arrives through the stream callback, not through res.body.
  ASSERT_TRUE(res.stream);
  std::string out;
  ASSERT_TRUE(res.stream([&](std::string_view s) {
                   out += s;
                   return true;
                 })
                  .has_value());
  EXPECT_TRUE(out.starts_with("time,level,event,")) << out;
  EXPECT_NE(out.find(",upload,,,,/a,"), std::string::npos) << out;
}

TEST_F(EndpointsTest, DesktopHooks) {
  // The hooks are reported only once h.desktop is set.
  EXPECT_EQ(call(app).body, "{\"desktop\":false}\n");
  logger.Info("upload", {{"path", "/a"}});

  std::string suggested, started_in;
  Result<std::string> answer;
  // Both hooks return `answer`, which is captured by reference, so each case sets it before its
  // call.
  h.desktop = Desktop{
      .ChooseFolder = [&](std::string_view start) -> Result<std::string> {
        started_in = start;
        return answer;
      },
      .SaveFile = [&](std::string_view name) -> Result<std::string> {
        suggested = name;
        return answer;
      },
  };
  EXPECT_EQ(call(app).body, "{\"desktop\":true}\n");

  const std::string target = (tmp / "export.csv").string();
  struct Case {
    Result<std::string> answer;
    int status;
    std::string body;
    bool written;
  };
  // An empty path counts as a cancelled dialog: the answer is 200 and nothing is written. A hook's
  // error becomes 500 with its message, and a missing folder fails while writing. Only the last
  // case creates `target`.
  const std::vector<Case> cases = {
      {"", 200, R"({"path":""})", false},
      {fail("the dialog broke"), 500, R"({"error":"the dialog broke"})", false},
      {(tmp / "missing" / "x.csv").string(), 500, "", false},
      {target, 200, json({{"path", target}}).dump(), true},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    const Response res = call(saveLogs, post(""));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body + "\n");
    }
    EXPECT_EQ(fs::exists(target), c.written) << res.body;
  }
  // The name offered to the save dialog follows exportFileName's pattern.
  EXPECT_TRUE(std::regex_match(suggested, std::regex(R"(quaystone-log-\d{8}-\d{6}\.csv)")))
      << suggested;
  EXPECT_NE(read_text(target).find(",upload,,,,/a,"), std::string::npos);

  answer = "/srv/share";
  // The folder hook starts from the "current" value in the request body.
  Response res = call(chooseFolder, post(R"({"current":"/home"})"));
  EXPECT_EQ(res.body, "{\"path\":\"/srv/share\"}\n");
  EXPECT_EQ(started_in, "/home");
  answer = fail("no portal");
  res = call(chooseFolder, post(R"({"current":""})"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(error(res), "no portal");
}

}  // namespace
}  // namespace qs::admin::detail
