// What the frame (handler.cc) and the operations (endpoints.cc) share inside the module.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "base/json.h"

namespace qs::admin::detail {

using Clock = std::chrono::system_clock;

// The state behind the routes.
struct handler {
  std::shared_ptr<core::Manager> mgr;
  std::shared_ptr<logbuf::Buffer> logs;
  log::Logger log;
  std::string hash;  // the administrator's bcrypt hash; browser mode only
  bool secure = false;
  std::optional<Desktop> desktop;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  std::mutex mu{};  // guards sessions and failures
  std::map<std::string, Clock::time_point> sessions{};                 // value → expiry
  std::map<std::string, std::vector<Clock::time_point>> failures{};  // remote host → times
};

// One API operation: the {id} segment (empty when the route has none) is in `id`.
using Operation = void (*)(handler& h, const Request& req, const std::string& id, Response& res);

// readJSON: decodes the body as one JSON object whose fields are all among `fields` and all
// text (absent fields read as ""); on any failure answers 400 "request body: <reason>" (an empty
// body: "request body: EOF"; more than kBodyLimit bytes: the limit's message) and gives nothing.
std::optional<std::map<std::string, std::string>> readFields(
    const Request& req, Response& res, std::initializer_list<std::string_view> fields);
// readJSON for a whole configuration, with the configuration file's own decoding rules.
std::optional<config::Config> readConfig(const Request& req, Response& res);

// Content-Type application/json, the status, the JSON text and a line feed.
void writeJSON(Response& res, int status, std::string_view json);
// {"error": message}.
void writeError(Response& res, int status, std::string_view message);

// The CSV export written to the file at `path` (created or emptied), then closed; the first
// error of these is the result (csv.cc).
Status writeCSVFile(const logbuf::Buffer& logs, const std::string& path);

// One file of the administration page, built into the program at build time.
struct PageFile {
  std::string_view name;  // relative to the page's folder, "/" between folders
  std::string_view data;
};
// Every file of the page, by name (generated from the page's folder).
std::span<const PageFile> pageFiles();

// The operations of the routes (endpoints.cc).
void app(handler&, const Request&, const std::string&, Response&);
void status(handler&, const Request&, const std::string&, Response&);
void start(handler&, const Request&, const std::string&, Response&);
void stop(handler&, const Request&, const std::string&, Response&);
void getConfig(handler&, const Request&, const std::string&, Response&);
void putConfig(handler&, const Request&, const std::string&, Response&);
void dashboard(handler&, const Request&, const std::string&, Response&);
void disconnect(handler&, const Request&, const std::string&, Response&);
void getBlocked(handler&, const Request&, const std::string&, Response&);
void unblock(handler&, const Request&, const std::string&, Response&);
void getLogs(handler&, const Request&, const std::string&, Response&);
void exportLogs(handler&, const Request&, const std::string&, Response&);
void saveLogs(handler&, const Request&, const std::string&, Response&);
void chooseFolder(handler&, const Request&, const std::string&, Response&);
void getTokens(handler&, const Request&, const std::string&, Response&);
void postToken(handler&, const Request&, const std::string&, Response&);
void deleteToken(handler&, const Request&, const std::string&, Response&);

}  // namespace qs::admin::detail
