// The administration handler: a small JSON API under /api/ and the page's files at /, in
// desktop mode (the desktop window reaches it in-process; no sign-in) or browser mode (password
// sign-in with a session cookie, or API tokens). It knows nothing of any HTTP library: a request
// goes in, a response comes out.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "core/manager.h"
#include "log/log.h"
#include "logbuf/logbuf.h"

namespace qs::admin {

// The headers on every answer, page files and refusals included.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecurityHeaders{{
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
}};

// The most a request body may hold.
inline constexpr size_t kBodyLimit = 1048576;

// Header names compare without regard to letter case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string query;   // the raw text after "?", without it
  Headers headers;
  // At most kBodyLimit + 1 bytes: a server stops reading there, and more than kBodyLimit
  // bytes means the body was too large.
  std::string body;
  std::string remote;  // the peer, "host:port" (IPv6 host in brackets)
};

// Writes one piece of a streamed body; false when the client has gone.
using Sink = std::function<bool(std::string_view)>;

struct Response {
  int status = 200;
  // In order; a name may repeat (Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is produced while it is sent (the CSV export) and `body` is unused. An
  // error ends the answer early; it can no longer be reported.
  std::function<Status(const Sink&)> stream;

  // The first value of a header, or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// What the desktop shell lends the handler: its folder and save dialogs. An empty path with no
// error means the user cancelled.
struct Desktop {
  std::function<Result<std::string>(std::string_view start)> ChooseFolder;
  std::function<Result<std::string>(std::string_view suggested)> SaveFile;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // May be called from many threads at once.
  virtual Response Serve(const Request& req) = 0;
  // Replaces the clock of sessions and lock-outs (tests).
  virtual void SetClock(std::function<std::chrono::system_clock::time_point()> now) = 0;
};

// Desktop mode when `desktop` is given, else browser mode, where `admin.PasswordHash` must be a
// bcrypt hash ("admin.password_hash is not a bcrypt hash: ..."). Fails too when the page's files
// cannot be opened.
Result<std::shared_ptr<Handler>> NewHandler(const config::AdminConfig& admin,
                                            std::shared_ptr<core::Manager> mgr,
                                            std::shared_ptr<logbuf::Buffer> logs, bool secure,
                                            log::Logger log, std::optional<Desktop> desktop);

// The CSV export of the whole activity log (every event file from the oldest, or the entries in
// memory), with the formula guard on every data cell.
Status writeCSV(const logbuf::Buffer& logs, const Sink& out);
// "quaystone-log-YYYYMMDD-hhmmss.csv" in local time.
std::string exportFileName(std::chrono::system_clock::time_point now);

}  // namespace qs::admin
