// The administration handler's frame: the routes of each mode, the security headers on every
// answer, the checks in front of every API operation, the administrator's password sign-in with
// its session cookie and lock-out, API tokens as bearer tokens, and the page's files.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>

#include "admin/internal.h"
#include "auth/auth.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/utf8.h"
#include "log/events.h"

namespace qs::admin {
namespace {

// Folds ASCII capitals only; every other byte, those of UTF-8 sequences included, is kept as it
// is, and the current locale plays no part.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Sizes are compared first, so the per-character fold only runs on equal lengths; "content-type"
// and "Content-Type" are equal, "Content-Type " is not.
bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Orders names as if both were lower-cased, so names that differ only in letter case, such as
// "cookie" and "Cookie", are equivalent: neither is less than the other.
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

// Scans the answer's headers in the order they were added and returns a copy of the first value
// whose name matches in any letter case.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_fold(key, name)) return value;
  }
  return std::nullopt;
}

namespace detail {
namespace {

using nlohmann::json;

// What a body over kBodyLimit reads as.
constexpr std::string_view kTooLarge = "http: request body too large";
// Deeper than any request body, shallow enough that a hostile one builds no deep tree.
constexpr size_t kMaxDepth = 64;

// The DOM of the first JSON value of a body, refusing deep nesting while reading.
class bodyReader : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // With exceptions off, a syntax error reaches parse_error below instead of being thrown, and
  // sax_parse then returns false.
  explicit bodyReader(json& root) : Base(root, /*allow_exceptions=*/false) {}

  // The depth is checked before the base class builds the node, so a refused level adds nothing to
  // the tree, and returning false stops the parse.
  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  // Each closing brace or bracket undoes the enter() of its opening one, so depth_ counts only the
  // containers still open.
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // Keeps the library's message without its bracketed mark and returns false, which stops the
  // parse without an exception.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    error_ = withoutPrefix(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

  // nlohmann's messages begin with "[json.exception.<kind>.<id>] ".
  static std::string withoutPrefix(std::string_view message) {
    if (message.starts_with("[json.exception.")) {
      if (const size_t end = message.find("] "); end != std::string_view::npos) {
        message.remove_prefix(end + 2);
      }
    }
    return std::string(message);
  }

 private:
  // Up to 64 nested levels pass; the 65th opening is refused, and its message replaces the generic
  // "malformed JSON" in decodeFields.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = "JSON nested more than " + std::to_string(kMaxDepth) + " levels deep";
      return false;
    }
    return true;
  }

  // How many arrays and objects are open at the current point of the parse.
  size_t depth_ = 0;
  // The reason for the first refusal; empty when the parse stopped without one.
  std::string error_;
};

// Names a value's kind for a refusal such as "expected a string, found a list"; every kind not
// listed reads as "a number".
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// The reason a body cannot be read at all, or nothing: too large, or empty.
std::optional<std::string_view> unreadable(const Request& req) {
  // A body of exactly kBodyLimit bytes still passes. A body of only blanks reads as "EOF", which
  // badBody turns into "request body: EOF".
  if (req.body.size() > kBodyLimit) return kTooLarge;
  if (trim_space(req.body).empty()) return "EOF";
  return std::nullopt;
}

// On success the map holds every requested field, "" when the body left it out or gave null, so
// callers can index it without checking.
Result<std::map<std::string, std::string>> decodeFields(
    std::string_view body, std::initializer_list<std::string_view> fields) {
  json dom;
  bodyReader reader(dom);
  // Any json::exception that the parse still throws becomes a refusal with the library's mark
  // dropped, like the errors reported through parse_error.
  try {
    // Only the first value counts; whatever follows it is not read.
    if (!json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false)) {
      // A parse that stops without a recorded reason falls back to "malformed JSON".
      return fail(reader.error().empty() ? "malformed JSON" : reader.error());
    }
  } catch (const json::exception& e) {
    return fail(bodyReader::withoutPrefix(e.what()));
  }
  std::map<std::string, std::string> out;
  for (std::string_view f : fields) out.emplace(f, "");
  // A body of just `null` counts as an object that gives no fields, so every field stays "".
  if (dom.is_null()) return out;
  // For example a body of `[1]` is refused with "expected an object, found a list".
  if (!dom.is_object()) return fail("expected an object, found " + describe(dom));
  // Keys are visited in the object's order; when two keys fold to the same field, the one visited
  // later overwrites the earlier value.
  for (const auto& [key, value] : dom.items()) {
    // A key names a field exactly or, failing that, ignoring ASCII letter case.
    auto field = std::find(fields.begin(), fields.end(), key);
    if (field == fields.end()) {
      field = std::find_if(fields.begin(), fields.end(),
                           [&](std::string_view f) { return equal_fold(f, key); });
    }
    // Any key that matches no field in any letter case refuses the whole body, even if every other
    // key is fine.
    if (field == fields.end()) return fail("unknown field " + quote(key));
    // A null value leaves the field at its "" default.
    if (value.is_null()) continue;
    // The message names the field as the caller spelled it, not as the key was sent: {"LABEL":5}
    // gives "label: expected a string, found a number".
    if (!value.is_string()) {
      return fail(std::string(*field) + ": expected a string, found " + describe(value));
    }
    out[std::string(*field)] = value.get<std::string>();
  }
  return out;
}

// Every body refusal is a 400 whose message starts with "request body: ".
void badBody(Response& res, std::string_view reason) {
  writeError(res, 400, fmt::format("request body: {}", reason));
}

}  // namespace

// On nothing, res already holds the 400 answer, so the caller only has to return, as every
// endpoint does.
std::optional<std::map<std::string, std::string>> readFields(
    const Request& req, Response& res, std::initializer_list<std::string_view> fields) {
  if (auto reason = unreadable(req)) {
    badBody(res, *reason);
    return std::nullopt;
  }
  auto decoded = decodeFields(req.body, fields);
  if (!decoded) {
    badBody(res, decoded.error().message());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Same contract as readFields: either a parsed configuration, or nothing with the 400 already
// written into res.
std::optional<config::Config> readConfig(const Request& req, Response& res) {
  if (auto reason = unreadable(req)) {
    badBody(res, *reason);
    return std::nullopt;
  }
  auto cfg = config::Parse(req.body);
  if (!cfg) {
    badBody(res, cfg.error().message());
    return std::nullopt;
  }
  return std::move(*cfg);
}

// An existing Content-Type, in any letter case, is overwritten rather than added to, so an answer
// written twice still carries one; the body always ends in a line feed, so "{}" goes out as
// "{}\n".
void writeJSON(Response& res, int status, std::string_view json) {
  auto type = std::find_if(res.headers.begin(), res.headers.end(),
                           [](const auto& h) { return equal_fold(h.first, "Content-Type"); });
  if (type != res.headers.end()) {
    type->second = "application/json";
  } else {
    res.headers.emplace_back("Content-Type", "application/json");
  }
  res.status = status;
  res.body.assign(json);
  res.body += '\n';
}

// Every API error has the shape {"error": message}, whatever the status.
void writeError(Response& res, int status, std::string_view message) {
  JsonWriter w;
  w.begin_object().field("error", message).end_object();
  writeJSON(res, status, w.str());
}

}  // namespace detail

namespace {

namespace ev = log::events;
using detail::Clock;
using detail::handler;
using detail::Operation;

constexpr std::string_view kCookieName = "quaystone_session";
// Max-Age takes a number of seconds, so the life is also kept as a count: 12 hours is 43200
// seconds, and the static_assert keeps the two equal.
constexpr auto kSessionLife = std::chrono::hours(12);
constexpr int kSessionSeconds = 43200;
static_assert(std::chrono::seconds(kSessionSeconds) == kSessionLife);
// The fifth failure within the window locks a host out until the oldest one leaves it.
constexpr auto kFailureWindow = std::chrono::seconds(60);
constexpr size_t kLockAfter = 5;
// Above this many hosts with failures, hosts whose failures have all aged out are forgotten at
// the next failure, so that many addresses trying once each cannot grow the map without end.
constexpr size_t kHostsBeforeSweep = 1024;


// The first value of a header, or nothing.
std::optional<std::string_view> first(const Headers& headers, std::string_view name) {
  // lower_bound, not find: find may give any of several equal keys.
  auto it = headers.lower_bound(name);
  // When no key folds equal to name, lower_bound lands on the next greater key, or on end, hence
  // the equal_fold check.
  if (it == headers.end() || !equal_fold(it->first, name)) return std::nullopt;
  return it->second;
}

// The address part of "host:port" or "[host]:port".
std::string remoteHost(std::string_view remote) {
  // "[::1]:8080" gives "::1"; an opening bracket without its closing one falls through to the
  // colon rules below.
  if (remote.starts_with('[')) {
    if (const size_t end = remote.find(']'); end != std::string_view::npos) {
      return std::string(remote.substr(1, end - 1));
    }
  }
  const size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) {
    return std::string(remote.substr(0, colon));
  }
  return std::string(remote);
}

// The first cookie called `name`, or nothing.
std::optional<std::string> cookie(const Request& req, std::string_view name) {
  // Each Cookie header is split at ";" and each pair trimmed; names are compared exactly, in their
  // letter case, and the first match across headers wins.
  for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = trim_space(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // A quoted value loses its quotes: `quaystone_session="ab"` gives "ab". A value of a single
      // `"` is kept as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// For example, value "ab", 43200 and a secure handler give "quaystone_session=ab; Path=/;
// Max-Age=43200; HttpOnly; Secure; SameSite=Strict"; logout sends an empty value with Max-Age 0.
std::string sessionCookie(const handler& h, std::string_view value, int max_age) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict", kCookieName, value,
                     max_age, h.secure ? "; Secure" : "");
}

// Whether the request carries a live session; an expired one is forgotten.
bool signedIn(handler& h, const Request& req) {
  const auto value = cookie(req, kCookieName);
  if (!value) return false;
  // The clock is read before the lock is taken, so a clock callback does not run while h.mu is
  // held.
  const auto now = h.now();
  std::lock_guard lock(h.mu);
  auto it = h.sessions.find(*value);
  if (it == h.sessions.end()) return false;
  // A session ends at its expiry instant itself; only this request's expired entry is erased here,
  // and login sweeps the rest.
  if (now >= it->second) {
    h.sessions.erase(it);
    return false;
  }
  return true;
}

// How long the host stays locked out, or nothing when it is not.
std::optional<Clock::duration> lockedOut(handler& h, const std::string& host) {
  // Failures 60 seconds old or older are dropped first, and a host left with none is removed from
  // the map altogether.
  const auto now = h.now();
  std::lock_guard lock(h.mu);
  auto it = h.failures.find(host);
  if (it == h.failures.end()) return std::nullopt;
  auto& times = it->second;
  std::erase_if(times, [&](Clock::time_point t) { return now - t >= kFailureWindow; });
  if (times.empty()) {
    h.failures.erase(it);
    return std::nullopt;
  }
  if (times.size() < kLockAfter) return std::nullopt;
  // Failures at 0, 10, 20, 30 and 40 seconds, checked at 45, leave 0 + 60 - 45 = 15 seconds; at 60
  // the oldest ages out, four remain, and the host is let in again.
  return *std::min_element(times.begin(), times.end()) + kFailureWindow - now;
}

// The host's own old failures are not pruned here; lockedOut does that. The sweep starts only once
// more than 1024 hosts are held, and the host just recorded always survives it because its newest
// failure is fresh.
void recordFailure(handler& h, const std::string& host) {
  const auto now = h.now();
  std::lock_guard lock(h.mu);
  h.failures[host].push_back(now);
  if (h.failures.size() <= kHostsBeforeSweep) return;
  std::erase_if(h.failures, [&](const auto& entry) {
    const auto& times = entry.second;
    return std::all_of(times.begin(), times.end(),
                       [&](Clock::time_point t) { return now - t >= kFailureWindow; });
  });
}

// 429 with the whole seconds left, rounded down, plus one.
void refuseLocked(Response& res, Clock::duration left, std::string_view message) {
  // 14.3 seconds left gives 14 + 1 = 15, and exactly 15 gives 16, so Retry-After is never 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left).count() + 1;
  res.headers.emplace_back("Retry-After", std::to_string(seconds));
  detail::writeError(res, 429, message);
}

void notFound(handler&, const Request&, const std::string&, Response& res) {
  detail::writeError(res, 404, "no such endpoint");
}

// The lock-out is checked before the body is read, so a locked host gets 429 without any password
// being compared.
void login(handler& h, const Request& req, const std::string&, Response& res) {
  const std::string host = remoteHost(req.remote);
  if (auto left = lockedOut(h, host)) {
    refuseLocked(res, *left, "too many wrong passwords; try again in a minute");
    return;
  }
  auto fields = detail::readFields(req, res, {"password"});
  if (!fields) return;
  if (!auth::Compare(h.hash, (*fields)["password"])) {
    recordFailure(h, host);
    h.log.Warn(ev::kAdminLoginFailed, {{"remote", host}});
    detail::writeError(res, 401, "wrong password");
    return;
  }
  // A session key that cannot be drawn ends the sign-in with 500; no session is stored and no
  // cookie is set.
  auto value = random_hex(32);
  if (!value) {
    detail::writeError(res, 500, "could not create a session");
    return;
  }
  const auto now = h.now();
  {
    std::lock_guard lock(h.mu);
    // Expired sessions are swept at each sign-in, so sessions that are never presented again do
    // not pile up.
    std::erase_if(h.sessions, [&](const auto& s) { return now >= s.second; });
    h.sessions[*value] = now + kSessionLife;
    // A successful sign-in clears the host's failures, so the next wrong password starts a new
    // count.
    h.failures.erase(host);
  }
  res.headers.emplace_back("Set-Cookie", sessionCookie(h, *value, kSessionSeconds));
  h.log.Info(ev::kAdminLogin, {{"remote", host}});
  detail::writeJSON(res, 200, h.mgr->Status().json());
}

// The stored session is removed only when a cookie was sent; the expiring cookie is sent either
// way.
void logout(handler& h, const Request& req, const std::string&, Response& res) {
  if (auto value = cookie(req, kCookieName)) {
    std::lock_guard lock(h.mu);
    h.sessions.erase(*value);
  }
  res.headers.emplace_back("Set-Cookie", sessionCookie(h, "", 0));
  detail::writeJSON(res, 200, "{}");
}

// A route marked both is served in each mode; browser routes only without a Desktop, desktop
// routes only with one.
enum class Mode { both, browser, desktop };

struct Route {
  Mode mode;
  std::string_view method;
  std::string_view pattern;  // "{id}" stands for one path segment
  bool session;              // needs the signed-in administrator in browser mode
  bool token;                // an API token may use it (read-only tokens with GET only)
  Operation op;
};

// clang-format off
constexpr Route kRoutes[] = {
    {Mode::both,    "GET",    "/api/app",                      false, false, detail::app},
    {Mode::browser, "POST",   "/api/login",                    false, false, login},
    {Mode::browser, "POST",   "/api/logout",                   true,  false, logout},
    {Mode::desktop, "POST",   "/api/desktop/folder",           false, false, detail::chooseFolder},
    {Mode::desktop, "POST",   "/api/desktop/export-logs",      false, false, detail::saveLogs},
    {Mode::both,    "GET",    "/api/status",                   true,  true,  detail::status},
    {Mode::both,    "GET",    "/api/dashboard",                true,  true,  detail::dashboard},
    {Mode::both,    "POST",   "/api/sessions/{id}/disconnect", true,  true,  detail::disconnect},
    {Mode::both,    "POST",   "/api/start",                    true,  true,  detail::start},
    {Mode::both,    "POST",   "/api/stop",                     true,  true,  detail::stop},
    {Mode::both,    "GET",    "/api/config",                   true,  true,  detail::getConfig},
    {Mode::both,    "PUT",    "/api/config",                   true,  true,  detail::putConfig},
    {Mode::both,    "GET",    "/api/blocked",                  true,  true,  detail::getBlocked},
    {Mode::both,    "POST",   "/api/unblock",                  true,  true,  detail::unblock},
    {Mode::both,    "GET",    "/api/logs",                     true,  true,  detail::getLogs},
    {Mode::both,    "GET",    "/api/logs.csv",                 true,  true,  detail::exportLogs},
    {Mode::both,    "GET",    "/api/tokens",                   true,  false, detail::getTokens},
    {Mode::both,    "POST",   "/api/tokens",                   true,  false, detail::postToken},
    {Mode::both,    "DELETE", "/api/tokens/{id}",              true,  false, detail::deleteToken},
};
// clang-format on

// Any other request under /api/.
constexpr Route kNoSuchEndpoint{Mode::both, "", "", false, false, notFound};

// Whether `path` fits `pattern` segment by segment; the {id} segment goes to `id`.
bool matches(std::string_view pattern, std::string_view path, std::string& id) {
  // Each pass takes one "/segment" from the pattern and from the path; "/api/tokens/{id}" against
  // "/api/tokens/7" sets id to "7".
  while (!pattern.empty() || !path.empty()) {
    const size_t p_end = std::min(pattern.find('/', 1), pattern.size());
    const size_t s_end = std::min(path.find('/', 1), path.size());
    // When one side is used up and the other is not, its end is 0, so "/api/status/" does not
    // match "/api/status".
    if (p_end == 0 || s_end == 0) return false;
    const std::string_view want = pattern.substr(1, p_end - 1);
    const std::string_view got = path.substr(1, s_end - 1);
    if (want == "{id}") {
      // An {id} segment must not be empty; id may already be written when a later segment fails,
      // so only a full match's id is meant.
      if (got.empty()) return false;
      id = got;
    } else if (want != got) {
      return false;
    }
    pattern.remove_prefix(p_end);
    path.remove_prefix(s_end);
  }
  return true;
}

// "Bearer <token>", the scheme in any letter case and blanks around the token dropped.
std::optional<std::string_view> bearerToken(std::string_view header) {
  // The scheme is everything before the first space, compared in any letter case; "bearer  abc "
  // gives "abc", while "Basic x" or "Bearer   " gives nothing.
  const size_t space = header.find(' ');
  if (space == std::string_view::npos || !equal_fold(header.substr(0, space), "Bearer")) {
    return std::nullopt;
  }
  const std::string_view token = trim_space(header.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

// Parameters after ";" are ignored and the media type compared in any letter case:
// "Application/JSON; charset=utf-8" passes, an absent header does not.
bool isJSON(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  media = trim_space(media.substr(0, media.find(';')));
  return equal_fold(media, "application/json");
}

std::string_view contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only a dot after the last slash starts an extension, so "assets.v2/app" gets the fallback
  // type; "app.min.js" is read as ".js", and "LOGO.PNG" as ".png".
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (equal_fold(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

// An answer with the headers that every answer carries.
Response secured() {
  // Serve starts every answer from this, pages and API alike, and starts again from it when an
  // operation throws.
  Response res;
  for (const auto& [name, value] : kSecurityHeaders) res.headers.emplace_back(name, value);
  return res;
}

class frame final : public Handler {
 public:
  frame(std::string hash, std::shared_ptr<core::Manager> mgr, std::shared_ptr<logbuf::Buffer> logs,
        bool secure, log::Logger log, std::optional<Desktop> desktop,
        std::map<std::string_view, std::string_view> files)
      : h_{.mgr = std::move(mgr),
           .logs = std::move(logs),
           .log = std::move(log),
           .hash = std::move(hash),
           .secure = secure,
           .desktop = std::move(desktop)},
        files_(std::move(files)) {
    // The mode is fixed once here; routes_ points into the static kRoutes table, so the pointers
    // stay valid for the program's whole run.
    const Mode mode = h_.desktop ? Mode::desktop : Mode::browser;
    for (const Route& r : kRoutes) {
      if (r.mode == Mode::both || r.mode == mode) routes_.push_back(&r);
    }
  }

  // Paths outside /api/ are page files; for the API, the first route matching both method and
  // pattern wins, and a path whose method fits no route gets the 404 route, not a 405.
  Response Serve(const Request& req) override {
    Response res = secured();
    if (!req.path.starts_with("/api/")) {
      servePage(req, res);
      return res;
    }
    std::string id;
    const Route* route = &kNoSuchEndpoint;
    for (const Route* r : routes_) {
      if (r->method == req.method && matches(r->pattern, req.path, id)) {
        route = r;
        break;
      }
    }
    try {
      api(*route, req, id, res);
    } catch (const std::exception& e) {
      // No library exception may take the server's thread with it.
      res = secured();
      // The fresh answer lost the no-store header that api added, so it is added again.
      res.headers.emplace_back("Cache-Control", "no-store");
      detail::writeError(res, 500, e.what());
    }
    return res;
  }

  // Replaces the clock behind session expiry, the lock-out window and export file names.
  void SetClock(std::function<Clock::time_point()> now) override { h_.now = std::move(now); }

 private:
  bool browser() const { return !h_.desktop; }

  // no-store comes first, so every API answer, refusals included, carries it.
  void api(const Route& route, const Request& req, const std::string& id, Response& res) {
    res.headers.emplace_back("Cache-Control", "no-store");
    const auto site = first(req.headers, "Sec-Fetch-Site");
    // An absent or empty Sec-Fetch-Site, as from clients other than browsers, passes, as do
    // "same-origin" and "none"; "same-site" and "cross-site" get 403.
    if (site && !site->empty() && *site != "same-origin" && *site != "none") {
      detail::writeError(res, 403, "cross-site request refused");
      return;
    }
    const auto authorization = first(req.headers, "Authorization");
    // The token path is taken only for routes that need a session, in browser mode, with a
    // non-empty Authorization header; elsewhere the header is ignored.
    const bool token = route.session && browser() && authorization && !authorization->empty();
    if (token && !bearer(route, req, *authorization, res)) return;
    // GET requests and token-authorized requests skip the JSON Content-Type check; this applies to
    // unknown endpoints too, so a POST there without that type gets 415, not 404.
    if (req.method != "GET" && !token && !isJSON(first(req.headers, "Content-Type"))) {
      detail::writeError(res, 415, "Content-Type must be application/json");
      return;
    }
    // Only browser mode asks for the signed-in cookie; in desktop mode session routes run without
    // any sign-in check.
    if (route.session && browser() && !token && !signedIn(h_, req)) {
      detail::writeError(res, 401, "sign in first");
      return;
    }
    route.op(h_, req, id, res);
  }

  // Whether the bearer token lets the request through; when not, the answer is made.
  bool bearer(const Route& route, const Request& req, std::string_view authorization,
              Response& res) {
    // The lock-out shares the failures map with login, keyed by host, so wrong tokens and wrong
    // passwords add up toward the same five.
    const std::string host = remoteHost(req.remote);
    if (auto left = lockedOut(h_, host)) {
      refuseLocked(res, *left, "too many wrong tokens or passwords; try again in a minute");
      return false;
    }
    std::optional<core::TokenInfo> info;
    // A header that is not "Bearer <token>" counts as a failure, just like an unknown token.
    if (auto token = bearerToken(authorization)) info = h_.mgr->LookupToken(*token);
    if (!info) {
      recordFailure(h_, host);
      h_.log.Warn(ev::kApiTokenFailed, {{"remote", host}, {"path", req.path}});
      res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quaystone\"");
      detail::writeError(res, 401, "invalid API token");
      return false;
    }
    // A valid token on a route that tokens may not use gets 403 and records no failure.
    if (!route.token) {
      detail::writeError(res, 403,
                         "this endpoint needs the signed-in administrator, not an API token");
      return false;
    }
    // Any scope other than "full" limits the token to GET requests.
    if (info->Scope != "full" && req.method != "GET") {
      detail::writeError(res, 403, "this API token is read-only");
      return false;
    }
    // The token is marked as used only after every check has passed.
    h_.mgr->TouchToken(info->ID);
    h_.log.Info(ev::kApiTokenUsed, {{"token", info->Label},
                                    {"id", info->ID},
                                    {"method", req.method},
                                    {"path", req.path},
                                    {"remote", host}});
    return true;
  }

  void servePage(const Request& req, Response& res) const {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.headers.emplace_back("Allow", "GET, HEAD");
      res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      res.body = "405 method not allowed\n";
      return;
    }
    // The leading slash is dropped and a name that is empty or ends in "/" gets "index.html": "/"
    // serves "index.html", "/docs/" serves "docs/index.html".
    std::string name = req.path.substr(req.path.starts_with('/') ? 1 : 0);
    if (name.empty() || name.ends_with('/')) name += "index.html";
    // Names are looked up exactly, in their letter case.
    const auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    res.headers.emplace_back("Content-Type", std::string(contentType(name)));
    res.body.assign(it->second);
  }

  // The state every operation receives: manager, log buffer, logger, password hash, sessions,
  // failures and clock.
  handler h_;
  // The routes of this handler's mode, in table order, which decides which route wins when several
  // match.
  std::vector<const Route*> routes_;
  // Page file names mapped to their contents, both as views of the data that pageFiles returned.
  std::map<std::string_view, std::string_view> files_;
};

}  // namespace

// Desktop mode keeps the hash empty and checks nothing; browser mode refuses to start unless the
// configured hash reads as a bcrypt hash.
Result<std::shared_ptr<Handler>> NewHandler(const config::AdminConfig& admin,
                                            std::shared_ptr<core::Manager> mgr,
                                            std::shared_ptr<logbuf::Buffer> logs, bool secure,
                                            log::Logger log, std::optional<Desktop> desktop) {
  std::string hash;
  if (!desktop) {
    if (auto cost = auth::HashCost(admin.PasswordHash); !cost) {
      return fail(wrap(cost.error(), "admin.password_hash is not a bcrypt hash"));
    }
    hash = admin.PasswordHash;
  }
  std::map<std::string_view, std::string_view> files;
  // When two page files share a name, emplace keeps the first one.
  for (const detail::PageFile& f : detail::pageFiles()) files.emplace(f.name, f.data);
  // index.html must exist, since "/" and every path ending in "/" are served from it.
  if (!files.contains("index.html")) {
    return fail("the administration page's files hold no index.html", ErrorKind::not_exist);
  }
  return std::make_shared<frame>(std::move(hash), std::move(mgr), std::move(logs), secure,
                                 std::move(log), std::move(desktop), std::move(files));
}

}  // namespace qs::admin
