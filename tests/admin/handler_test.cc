// The administration handler's frame: routes per mode, the checks in front of every API route,
// password sign-in with sessions and lock-out, bearer tokens, security headers and the page's
// files, against a real service manager on a temporary configuration file and a fixed clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "admin/internal.h"
#include "auth/auth.h"
#include "log/events.h"
#include "support/fixtures.h"

namespace qs::admin {
namespace {

namespace fs = std::filesystem;
namespace ev = log::events;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::string_view kRemote = "192.0.2.7:5555";
constexpr std::string_view kJSON = "application/json";

// One request as a test case spells it: headers and body default to empty, so most cases give only
// the method and path.
struct Call {
  std::string method;
  std::string path;
  Headers headers = {};
  std::string body = "";
};

// Each test gets its own temporary folder, a configuration file saved there and loaded back, and a
// Manager built from it. The Manager's events go into buf, which the tests search with events().
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    // Only the root folder is created here; DataDir is only named.
    fs::create_directories(tmp / "root");
    cfg.Root = (tmp / "root").string();
    cfg.DataDir = (tmp / "data").string();
    config::ServerConfig ftp;  // never started here
    ftp.Protocol = "ftp";
    ftp.Bind = "127.0.0.1";
    ftp.Port = 2121;
    ftp.Disabled = true;
    cfg.Servers = {ftp};
    cfg.Log = config::LogConfig{.Save = false};
    // Saving and then loading gives the Manager both the file path and a configuration that went
    // through config::Load.
    EXPECT_TRUE(cfg.Save(path).has_value());
    auto loaded = config::Load(path);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    mgr = core::Manager::New(path, std::move(*loaded), logger);
    // Manager events land in buf, next to the handler's own events, so events() sees both.
    mgr->KeepLogs(buf);
    // Cost 4 keeps bcrypt fast in every test; login() and signIn() use this password.
    admin.PasswordHash = *auth::Hash("admin-pw", 4);
  }
  ~HandlerTest() override { mgr->Close(); }

  // With no Desktop the handler runs in browser mode, which has password sign-in and sessions. The
  // secure flag decides whether cookies carry Secure. The clock reads the fixture's now through
  // this, so a test moves the handler's time by changing now, and that drives session expiry and
  // the lock-out minute.
  std::shared_ptr<Handler> make(std::optional<Desktop> desktop = std::nullopt,
                                bool secure = false) {
    auto h = NewHandler(admin, mgr, buf, secure, logger, std::move(desktop));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    (*h)->SetClock([this] { return now; });
    return *h;
  }

  // Every call comes from kRemote unless a test names another host.
  Response serve(Handler& h, Call c, std::string_view remote = kRemote) {
    Request req;
    req.method = std::move(c.method);
    req.path = std::move(c.path);
    req.headers = std::move(c.headers);
    req.body = std::move(c.body);
    req.remote = remote;
    return h.Serve(req);
  }
  // Posts the password as JSON with the JSON content type; without that type, POSTs to the API are
  // refused with 415.
  Response login(Handler& h, std::string_view password, std::string_view remote = kRemote) {
    return serve(h,
                 {"POST",
                  "/api/login",
                  {{"Content-Type", std::string(kJSON)}},
                  json{{"password", password}}.dump()},
                 remote);
  }
  // The session value of a successful sign-in.
  std::string signIn(Handler& h) {
    auto res = login(h, "admin-pw");
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string cookie = res.header("Set-Cookie").value_or("");
    // Cutting at the first ';' drops Path, Max-Age and the flags, and leaves
    // "quaystone_session=<value>" ready to send as a Cookie header. If no cookie was set, this
    // yields an empty string.
    return cookie.substr(0, cookie.find(';'));
  }
  // The label "script <scope>" is what the kApiTokenUsed events report as "token".
  std::string token(std::string_view scope) {
    auto created = mgr->CreateToken(std::string("script ") + std::string(scope), scope);
    EXPECT_TRUE(created.has_value());
    return created->Token;
  }

  // Gives the body's "error" field, or a marker that shows the whole body, so a failed expectation
  // shows what came back.
  static std::string error(const Response& res) {
    return json::parse(res.body, nullptr, false).value("error", "<no error: " + res.body + ">");
  }
  // Asks for up to 10000 entries after ID 0, more than the buffer's 1000, so every kept entry is
  // searched before filtering by event name.
  std::vector<logbuf::Entry> events(std::string_view name) const {
    std::vector<logbuf::Entry> out;
    for (auto& e : buf->After(0, 10000)) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }
  // "<absent>" tells a missing attribute apart from one that is empty.
  static std::string attr(const logbuf::Entry& e, const std::string& key) {
    auto it = e.Attrs.find(key);
    return it == e.Attrs.end() ? "<absent>" : it->second.display();
  }

  qs::testing::TempDir tmp;
  fs::path path = tmp / "quaystone.json";
  config::Config cfg;
  config::AdminConfig admin;
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(1000);
  // Entries go to buf and to a JSON handler whose line sink throws every line away, so buf is the
  // only place the tests can read events.
  log::Logger logger{buf->Handler(log::NewJSONHandler([](std::string_view) {}))};
  std::shared_ptr<core::Manager> mgr;
  // A fixed start keeps every expiry and Retry-After value the same on each run.
  Clock::time_point now = Clock::time_point(1'750'000'000s);
};

TEST_F(HandlerTest, BrowserModeNeedsABcryptHash) {
  // An empty string, plain text, a "$2b$04$" prefix that is too short, and a "$1$" hash: each must
  // be refused in browser mode.
  for (std::string hash : {"", "admin-pw", "$2b$04$tooshort", "$1$abc$defghijklmnop"}) {
    admin.PasswordHash = hash;
    auto h = NewHandler(admin, mgr, buf, false, logger, std::nullopt);
    ASSERT_FALSE(h.has_value()) << hash;
    EXPECT_TRUE(h.error().message().starts_with("admin.password_hash is not a bcrypt hash: "))
        << h.error().message();
    EXPECT_TRUE(NewHandler(admin, mgr, buf, false, logger, Desktop{}).has_value())
        << "desktop mode does not look at the hash";
  }
}

TEST_F(HandlerTest, DesktopModeAsksForNothingAndHasItsOwnRoutes) {
  std::string asked = "<not asked>";
  Desktop hooks;
  // Records the folder the handler passed as the start and answers with a fixed path; the
  // "/api/desktop/folder" case below sends "/x" as current.
  hooks.ChooseFolder = [&](std::string_view start) -> Result<std::string> {
    asked = start;
    return std::string("/chosen");
  };
  auto desktop = make(hooks);
  auto browser = make();
  const Headers bad_token = {{"Content-Type", std::string(kJSON)},
                             {"Authorization", "Bearer nope"}};
  struct Case {
    Call call;
    int desktop_status;
    int browser_status;
  };
  // Each call goes to both handlers. Desktop mode has no login or logout and answers API routes
  // without a session, even with a bad bearer token. Browser mode has no folder route and needs a
  // session or a valid token.
  const Case cases[] = {
      {{"POST", "/api/login", {{"Content-Type", std::string(kJSON)}}, R"({"password":"admin-pw"})"},
       404,
       200},
      {{"POST", "/api/logout", {{"Content-Type", std::string(kJSON)}}}, 404, 401},
      {{"GET", "/api/status"}, 200, 401},
      {{"GET", "/api/tokens", bad_token}, 200, 401},
      {{"POST", "/api/stop", bad_token}, 200, 401},
      {{"POST",
        "/api/desktop/folder",
        {{"Content-Type", std::string(kJSON)}},
        R"({"current":"/x"})"},
       200,
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    auto d = serve(*desktop, c.call);
    EXPECT_EQ(d.status, c.desktop_status) << d.body;
    if (d.status == 404) {
      EXPECT_EQ(error(d), "no such endpoint");
    }
    EXPECT_EQ(serve(*browser, c.call).status, c.browser_status);
  }
  EXPECT_EQ(asked, "/x");
  // The browser handler counted its two wrong tokens; the desktop one ignored them.
  EXPECT_EQ(events(ev::kApiTokenFailed).size(), 2u);
  // In browser mode, five wrong tokens from one host would reach the lock-out, but the desktop
  // handler keeps answering 200.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(serve(*desktop, {"GET", "/api/tokens", bad_token}).status, 200);
}

TEST_F(HandlerTest, ContentTypeIsCheckedBeforeTheSession) {
  auto h = make();
  const std::string full = "Bearer " + token("full");
  struct Case {
    Call call;
    int status;
    std::string error;
  };
  // The body type is checked before routing and before any session, so even an unknown route gets
  // 415. The header name and the media type match without regard to case, and a ";" parameter and
  // spaces are allowed, but "application/jsonx" is not. GETs and requests with a bearer token are
  // not checked.
  const Case cases[] = {
      {{"POST", "/api/stop"}, 415, "Content-Type must be application/json"},
      {{"POST", "/api/stop", {{"Content-Type", "text/plain"}}},
       415,
       "Content-Type must be application/json"},
      {{"POST", "/api/stop", {{"Content-Type", "application/jsonx"}}},
       415,
       "Content-Type must be application/json"},
      {{"POST", "/api/stop", {{"content-type", "Application/JSON ; charset=utf-8"}}},
       401,
       "sign in first"},
      {{"POST", "/api/no-such"}, 415, "Content-Type must be application/json"},
      {{"POST", "/api/no-such", {{"Content-Type", std::string(kJSON)}}}, 404, "no such endpoint"},
      {{"GET", "/api/status", {{"Content-Type", "text/plain"}}}, 401, "sign in first"},
      // A token request needs no body type.
      {{"POST", "/api/stop", {{"Authorization", full}}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    auto res = serve(*h, c.call);
    EXPECT_EQ(res.status, c.status);
    // Successful answers carry data, not an error field.
    if (c.status != 200) {
      EXPECT_EQ(error(res), c.error);
    }
  }
}

TEST_F(HandlerTest, FiveWrongPasswordsLockTheHostOutForAMinute) {
  auto h = make();
  const auto start = now;
  // Five failures at start, start + 1 s, … start + 4 s.
  for (int i = 0; i < 5; ++i) {
    auto res = login(*h, "wrong");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(error(res), "wrong password");
    now += 1s;
  }
  now += 500ms;  // the oldest failure leaves the minute in 54.5 s
  auto locked = login(*h, "admin-pw");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(error(locked), "too many wrong passwords; try again in a minute");
  // Retry-After is one more than the whole seconds left: 54.5 s gives 55, and 30 s gives 31 in the
  // next test.
  EXPECT_EQ(locked.header("Retry-After"), "55");
  // The lock is kept per host, not per port or per handler.
  EXPECT_EQ(login(*h, "admin-pw", "192.0.2.8:1").status, 200) << "another host is not locked";

  // At start + 60 s the failure made at start has left the minute. Only the four at 1–4 s remain,
  // below the five that lock.
  now = start + 60s;
  auto res = login(*h, "admin-pw");
  ASSERT_EQ(res.status, 200) << res.body;
  // A successful sign-in answers with the Manager's status as JSON followed by a line feed.
  EXPECT_EQ(res.body, mgr->Status().json() + "\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // The sign-in forgot the four failures still within the minute: four more do not lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(*h, "wrong").status, 401);
  // Had the earlier four still counted, this would be the ninth failure in the minute and would be
  // refused.
  EXPECT_EQ(login(*h, "admin-pw").status, 200);

  // Nine failures are the first five plus the last four. The three sign-ins are from the other
  // host, the one at start + 60 s, and this last one.
  auto failed = events(ev::kAdminLoginFailed);
  ASSERT_EQ(failed.size(), 9u);
  EXPECT_EQ(failed[0].Level, "WARN");
  EXPECT_EQ(attr(failed[0], "remote"), "192.0.2.7");
  EXPECT_EQ(events(ev::kAdminLogin).size(), 3u);
}

TEST_F(HandlerTest, WrongTokensAndPasswordsShareTheLockOut) {
  auto h = make();
  const std::string full = "Bearer " + token("full");
  const std::string remote = "[2001:db8::1]:4000";
  // An unknown token, a valid token under the Basic scheme, a scheme with no token, and a scheme
  // with only spaces are all invalid tokens. Each is counted as a failure.
  for (const std::string& wrong : std::vector<std::string>{
           "Bearer qtk_nope", "Basic " + full.substr(7), "Bearer", "Bearer  "}) {
    auto res = serve(*h, {"GET", "/api/status", {{"Authorization", wrong}}}, remote);
    EXPECT_EQ(res.status, 401) << wrong;
    EXPECT_EQ(error(res), "invalid API token");
    EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer realm=\"quaystone\"");
  }
  auto failed = events(ev::kApiTokenFailed);
  ASSERT_EQ(failed.size(), 4u);
  // An IPv6 remote is logged without its brackets and port.
  EXPECT_EQ(attr(failed[0], "remote"), "2001:db8::1");
  EXPECT_EQ(attr(failed[0], "path"), "/api/status");

  // Four token failures and one password failure make five for this host, all at the same moment.
  EXPECT_EQ(login(*h, "wrong", remote).status, 401);
  now += 30s;
  // Even a valid full token is refused once the host is locked, so the lock-out is checked before
  // the token.
  auto res = serve(*h, {"GET", "/api/status", {{"Authorization", full}}}, remote);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(error(res), "too many wrong tokens or passwords; try again in a minute");
  EXPECT_EQ(res.header("Retry-After"), "31");
  EXPECT_EQ(login(*h, "admin-pw", remote).status, 429);
}

TEST_F(HandlerTest, TokenScopesAndRoutes) {
  auto h = make();
  const std::string read = token("read");
  const std::string full = token("full");
  struct Case {
    std::string authorization;
    Call call;
    int status;
    std::string error;
  };
  const std::string admin_only =
      "this endpoint needs the signed-in administrator, not an API token";
  // The scheme name matches in any case, and spaces and tabs around the token are ignored. Read
  // tokens may only GET. Token management and logout need the signed-in administrator whatever the
  // scope. Routes that need no session, and unknown routes, never look at the header.
  const Case cases[] = {
      {"Bearer " + read, {"GET", "/api/logs.csv"}, 200, ""},
      {"bearer   " + read + " \t", {"GET", "/api/status"}, 200, ""},
      {"BEARER " + read, {"GET", "/api/dashboard"}, 200, ""},
      {"Bearer " + read, {"POST", "/api/stop"}, 403, "this API token is read-only"},
      {"Bearer " + read, {"GET", "/api/tokens"}, 403, admin_only},
      {"Bearer " + full, {"POST", "/api/stop"}, 200, ""},
      {"Bearer " + read,
       {"POST", "/api/unblock", {}, R"({"address":"192.0.2.9"})"},
       403,
       "this API token is read-only"},
      {"Bearer " + full, {"POST", "/api/unblock", {}, R"({"address":"192.0.2.9"})"}, 200, ""},
      {"Bearer " + full, {"GET", "/api/tokens"}, 403, admin_only},
      {"Bearer " + full, {"POST", "/api/tokens"}, 403, admin_only},
      {"Bearer " + full, {"DELETE", "/api/tokens/abcd1234"}, 403, admin_only},
      {"Bearer " + full, {"POST", "/api/logout"}, 403, admin_only},
      // Routes without a session do not look at the header at all.
      {"Bearer nope", {"GET", "/api/app"}, 200, ""},
      {"Bearer nope", {"GET", "/api/nothing"}, 404, "no such endpoint"},
  };
  for (const Case& c : cases) {
    // A copy keeps the const table unchanged while the Authorization header is added.
    Call call = c.call;
    SCOPED_TRACE(c.authorization + " " + call.method + " " + call.path);
    call.headers.emplace("Authorization", c.authorization);
    auto res = serve(*h, call);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(error(res), c.error);
    }
  }
  // "Bearer nope" went only to routes that ignore the header, so no failure was counted.
  EXPECT_TRUE(events(ev::kApiTokenFailed).empty());
  auto used = events(ev::kApiTokenUsed);
  // Only the five accepted requests log a use; requests refused with 403 do not.
  ASSERT_EQ(used.size(), 5u);
  EXPECT_EQ(attr(used[0], "token"), "script read");
  // The test expects the read token, created first, at index 0 of ListTokens.
  EXPECT_EQ(attr(used[0], "id"), mgr->ListTokens()[0].ID);
  EXPECT_EQ(attr(used[0], "method"), "GET");
  EXPECT_EQ(attr(used[0], "path"), "/api/logs.csv");
  EXPECT_EQ(attr(used[0], "remote"), "192.0.2.7");
  EXPECT_TRUE(mgr->ListTokens()[0].LastUsed.has_value());
}

TEST_F(HandlerTest, SessionsLastTwelveHoursWithoutRenewal) {
  auto h = make();
  auto res = login(*h, "admin-pw");
  const std::string set = res.header("Set-Cookie").value_or("");
  // 43200 seconds is 12 hours. The value is 64 hex digits, and there is no Secure flag because
  // this handler was built with secure false.
  EXPECT_TRUE(std::regex_match(
      set, std::regex(
               "quaystone_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")))
      << set;
  const std::string session = set.substr(0, set.find(';'));
  // Another cookie comes first, so the handler must find its own cookie among several.
  const Call status{"GET", "/api/status", {{"Cookie", "theme=dark; " + session}}};

  const auto start = now;
  // Using the session at 1 s does not push the expiry: it still ends exactly 12 h after sign-in,
  // so 11:59:59 works and 12:00:00 does not.
  for (auto at : {0s, 1s, 11h + 59min + 59s}) {
    now = start + at;
    EXPECT_EQ(serve(*h, status).status, 200) << at.count();
  }
  now = start + 12h;
  auto expired = serve(*h, status);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(error(expired), "sign in first");
  EXPECT_EQ(serve(*h, {"GET", "/api/status", {{"Cookie", "quaystone_session=forged"}}}).status,
            401);

  // Signing out ends the session and clears the cookie; the Secure flag follows the handler.
  auto secure = make(std::nullopt, true);
  const std::string other = signIn(*secure);
  auto out = serve(
      *secure, {"POST", "/api/logout", {{"Content-Type", std::string(kJSON)}, {"Cookie", other}}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{}\n");
  // Max-Age=0 clears the cookie, and Secure appears because this handler was built with secure
  // true.
  EXPECT_EQ(out.header("Set-Cookie"),
            "quaystone_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(serve(*secure, {"GET", "/api/status", {{"Cookie", other}}}).status, 401);
}

TEST_F(HandlerTest, CrossSiteRequestsAreRefusedOnEveryAPIRoute) {
  auto browser = make();
  auto desktop = make(Desktop{});
  // Both modes' routes, and an unknown one, are listed, so the check is shown to come before
  // routing.
  const std::vector<Call> routes = {
      {"GET", "/api/app"},
      {"POST", "/api/login"},
      {"POST", "/api/logout"},
      {"GET", "/api/status"},
      {"GET", "/api/dashboard"},
      {"POST", "/api/sessions/ab12/disconnect"},
      {"POST", "/api/start"},
      {"POST", "/api/stop"},
      {"GET", "/api/config"},
      {"PUT", "/api/config"},
      {"GET", "/api/blocked"},
      {"POST", "/api/unblock"},
      {"GET", "/api/logs"},
      {"GET", "/api/logs.csv"},
      {"GET", "/api/tokens"},
      {"POST", "/api/tokens"},
      {"DELETE", "/api/tokens/ab12"},
      {"POST", "/api/desktop/folder"},
      {"POST", "/api/desktop/export-logs"},
      {"GET", "/api/unknown"},
  };
  for (Handler* h : {browser.get(), desktop.get()}) {
    for (const Call& route : routes) {
      for (std::string site : {"cross-site", "same-site"}) {
        Call call = route;
        // The JSON type is sent so that a 415 cannot be the reason for the refusal.
        call.headers = {{"Sec-Fetch-Site", site}, {"Content-Type", std::string(kJSON)}};
        auto res = serve(*h, call);
        EXPECT_EQ(res.status, 403) << route.method << " " << route.path << " " << site;
        EXPECT_EQ(error(res), "cross-site request refused");
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
      }
    }
  }
  // Same-origin requests and requests typed in by the user ("none") pass the check.
  for (std::string site : {"same-origin", "none"}) {
    EXPECT_EQ(serve(*browser, {"GET", "/api/app", {{"Sec-Fetch-Site", site}}}).status, 200) << site;
  }
}

TEST_F(HandlerTest, EveryAnswerCarriesTheSecurityHeaders) {
  auto h = make();
  struct Case {
    Call call;
    int status;
    std::string type;
    bool api;
  };
  // The headers appear on page answers, API answers and errors alike. Cache-Control no-store is
  // set only under "/api/". "/api" without a slash is a page path, while "/api/app/" is an API
  // route that does not exist.
  const Case cases[] = {
      {{"GET", "/"}, 200, "text/html; charset=utf-8", false},
      {{"GET", "/index.html"}, 200, "text/html; charset=utf-8", false},
      {{"GET", "/app.js"}, 404, "text/plain; charset=utf-8", false},
      {{"GET", "/api"}, 404, "text/plain; charset=utf-8", false},
      {{"POST", "/"}, 405, "text/plain; charset=utf-8", false},
      {{"GET", "/api/app"}, 200, "application/json", true},
      {{"GET", "/api/status"}, 401, "application/json", true},
      {{"GET", "/api/app/"}, 404, "application/json", true},
      {{"POST", "/api/login", {{"Content-Type", std::string(kJSON)}}, R"({"password":"x"})"},
       401,
       "application/json",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    auto res = serve(*h, c.call);
    EXPECT_EQ(res.status, c.status);
    // The lower-case name shows that header lookup ignores case.
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.header("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
              "form-action 'self'");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("Cache-Control"),
              c.api ? std::optional<std::string>("no-store") : std::nullopt);
  }
  EXPECT_NE(serve(*h, {"GET", "/"}).body.find("<title>Ferrylane</title>"), std::string::npos);
}

// Only the method and body are set, which is all the detail readers use.
Request withBody(std::string body) {
  Request req;
  req.method = "POST";
  req.body = std::move(body);
  return req;
}

TEST(ReadBody, FieldsAndConfigurations) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // Field names match in any case, null is accepted, and text after the object is ignored. Empty
  // or blank bodies, bodies over kBodyLimit, unknown fields, wrong types, non-objects and nesting
  // deeper than 64 levels are refused.
  const Case cases[] = {
      {R"({"label":"a","Scope":"read"})", ""},
      {R"({"label":null} trailing)", ""},
      {"", "request body: EOF"},
      {" \n", "request body: EOF"},
      {std::string(kBodyLimit + 1, ' '), "request body: http: request body too large"},
      {R"({"label":"a","admin":true})", R"(request body: unknown field "admin")"},
      {R"({"label":7})", "request body: label: expected a string, found a number"},
      {"[]", "request body: expected an object, found a list"},
      {std::string(100, '[') + std::string(100, ']'),
       "request body: JSON nested more than 64 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Response res;
    // On failure the reader writes the 400 answer into res itself.
    auto fields = detail::readFields(withBody(c.body), res, {"label", "scope"});
    EXPECT_EQ(fields.has_value(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(json::parse(res.body).value("error", ""), c.error);
    }
  }
  Response res;
  auto fields = detail::readFields(withBody(R"({"LABEL":"x<y"})"), res, {"label", "scope"});
  ASSERT_TRUE(fields.has_value());
  // Keys come back as asked, in lower case. A missing field gives an empty string, and "<" is kept
  // as sent because escaping happens only on output.
  EXPECT_EQ(*fields, (std::map<std::string, std::string>{{"label", "x<y"}, {"scope", ""}}));

  for (auto [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "request body: EOF"},
           {R"({"root":"/srv","colour":1})", R"(request body: unknown field "colour")"},
           {"{", "request body: "}}) {
    Response r;
    EXPECT_FALSE(detail::readConfig(withBody(body), r).has_value()) << body;
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body).value("error", "").starts_with(error)) << r.body;
  }
  Response r;
  auto read = detail::readConfig(withBody(R"({"root":"/srv"})"), r);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Root, "/srv");
}

TEST(WriteJSON, EscapesMarkupAndEndsWithALineFeed) {
  Response res;
  res.headers.emplace_back("Content-Type", "text/csv");
  detail::writeError(res, 418, "<a> & b");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "{\"error\":\"\\u003ca\\u003e \\u0026 b\"}\n");
  // writeError replaces the headers already set: the earlier text/csv is gone.
  EXPECT_EQ(
      res.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace qs::admin
