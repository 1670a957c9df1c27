// The operations behind the API routes: each reads or changes the running system through the
// service manager and the log buffer and answers JSON, except the CSV export.
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/internal.h"

namespace qs::admin::detail {
namespace {

// The most API tokens a configuration may hold; the page shows it next to the list.
constexpr int64_t kMaxTokens = 20;
// What every refused configuration's message begins with; the page gets the reason alone.
constexpr std::string_view kInvalidConfigPrefix = "invalid configuration: ";
// The most log entries one poll receives.
constexpr int kLogsPerPoll = 1000;

template <class T>
void list(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) item.write_json(w);
  w.end_array();
}

// A configuration refusal without its mark, for the page to show (and translate) as it is.
std::string reason(const Error& err) {
  std::string_view message = err.message();
  if (message.starts_with(kInvalidConfigPrefix)) message.remove_prefix(kInvalidConfigPrefix.size());
  return std::string(message);
}

// A refused configuration is the caller's fault; anything else (such as saving) is ours.
void writeFailure(Response& res, const Error& err) {
  if (core::is_invalid_config(err)) {
    writeError(res, 400, reason(err));
  } else {
    writeError(res, 500, err.message());
  }
}

void writeStatus(handler& h, Response& res) {
  writeJSON(res, 200, h.mgr->Status().json());
}

// The page's view of the configuration as JSON text, without the file's closing line feed.
std::string viewJSON(handler& h) {
  std::string text = h.mgr->View().json();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void writeTokens(handler& h, Response& res) {
  JsonWriter w;
  w.begin_object();
  list(w, "tokens", h.mgr->ListTokens());
  w.field("max", kMaxTokens);
  w.end_object();
  writeJSON(res, 200, w.str());
}

void writeBlocked(handler& h, Response& res) {
  JsonWriter w;
  w.begin_object();
  list(w, "blocked", h.mgr->Blocks());
  w.end_object();
  writeJSON(res, 200, w.str());
}

void writePath(Response& res, std::string_view path) {
  JsonWriter w;
  w.begin_object().field("path", path).end_object();
  writeJSON(res, 200, w.str());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component with "+" as a blank and %XX escapes decoded; nothing when an escape is
// malformed.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// The first value of the query parameter `name`, still escaped ("" when it has no "="), or
// nothing when it is absent.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (unescapeQuery(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

// A record ID: decimal digits only, within 64 bits.
std::optional<uint64_t> parseID(std::string_view text) {
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

}  // namespace

void app(handler& h, const Request&, const std::string&, Response& res) {
  JsonWriter w;
  w.begin_object().field("desktop", h.desktop.has_value()).end_object();
  writeJSON(res, 200, w.str());
}

void status(handler& h, const Request&, const std::string&, Response& res) {
  writeStatus(h, res);
}

// A failed start is not an error of the request: the status carries it.
void start(handler& h, const Request&, const std::string&, Response& res) {
  (void)h.mgr->Start();
  writeStatus(h, res);
}

void stop(handler& h, const Request&, const std::string&, Response& res) {
  (void)h.mgr->Stop();
  writeStatus(h, res);
}

void getConfig(handler& h, const Request&, const std::string&, Response& res) {
  writeJSON(res, 200, viewJSON(h));
}

void putConfig(handler& h, const Request& req, const std::string&, Response& res) {
  auto edited = readConfig(req, res);
  if (!edited) return;
  if (auto st = h.mgr->Apply(*edited); !st) {
    writeFailure(res, st.error());
    return;
  }
  writeJSON(res, 200, "{\"config\":" + viewJSON(h) + ",\"status\":" + h.mgr->Status().json() + "}");
}

void dashboard(handler& h, const Request&, const std::string&, Response& res) {
  const auto sessions = h.mgr->Sessions();
  std::map<std::string, int64_t> counts;
  for (const auto& s : sessions) ++counts[s.Protocol];

  JsonWriter w;
  w.begin_object();
  list(w, "sessions", sessions);
  w.key("counts").begin_object();
  for (const auto& [proto, n] : counts) w.field(proto, n);
  w.end_object();
  w.key("stats");
  h.mgr->Stats().write_json(w);
  list(w, "blocked", h.mgr->Blocks());
  list(w, "files", h.mgr->RecentFiles());
  list(w, "webhooks", h.mgr->HookResults());
  w.end_object();
  writeJSON(res, 200, w.str());
}

void disconnect(handler& h, const Request&, const std::string& id, Response& res) {
  if (!h.mgr->Disconnect(id)) {
    writeError(res, 404, "no such session; it may have ended already");
    return;
  }
  JsonWriter w;
  w.begin_object().field("disconnected", id).end_object();
  writeJSON(res, 200, w.str());
}

void getBlocked(handler& h, const Request&, const std::string&, Response& res) {
  writeBlocked(h, res);
}

// The answer is the list afterwards, whether or not the address was blocked or even valid.
void unblock(handler& h, const Request& req, const std::string&, Response& res) {
  auto fields = readFields(req, res, {"address"});
  if (!fields) return;
  (void)h.mgr->Unblock((*fields)["address"]);
  writeBlocked(h, res);
}

void getLogs(handler& h, const Request& req, const std::string&, Response& res) {
  uint64_t after = 0;
  if (auto raw = queryValue(req.query, "after"); raw && !raw->empty()) {
    auto text = unescapeQuery(*raw);
    auto id = text ? parseID(*text) : std::nullopt;
    if (!id) {
      writeError(res, 400, "after must be a record id");
      return;
    }
    after = *id;
  }
  JsonWriter w;
  w.begin_object();
  list(w, "entries", h.logs->After(after, kLogsPerPoll));
  w.end_object();
  writeJSON(res, 200, w.str());
}

// Streamed while it is sent: a failure half-way can only end the answer early.
void exportLogs(handler& h, const Request&, const std::string&, Response& res) {
  res.status = 200;
  res.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  res.headers.emplace_back("Content-Disposition",
                           "attachment; filename=\"" + exportFileName(h.now()) + "\"");
  res.body.clear();
  res.stream = [logs = h.logs](const Sink& out) { return writeCSV(*logs, out); };
}

void saveLogs(handler& h, const Request&, const std::string&, Response& res) {
  if (!h.desktop || !h.desktop->SaveFile) {
    writeError(res, 404, "no such endpoint");
    return;
  }
  auto path = h.desktop->SaveFile(exportFileName(h.now()));
  if (!path) {
    writeError(res, 500, path.error().message());
    return;
  }
  if (!path->empty()) {
    if (auto st = writeCSVFile(*h.logs, *path); !st) {
      writeError(res, 500, st.error().message());
      return;
    }
  }
  writePath(res, *path);
}

void chooseFolder(handler& h, const Request& req, const std::string&, Response& res) {
  if (!h.desktop || !h.desktop->ChooseFolder) {
    writeError(res, 404, "no such endpoint");
    return;
  }
  auto fields = readFields(req, res, {"current"});
  if (!fields) return;
  auto path = h.desktop->ChooseFolder((*fields)["current"]);
  if (!path) {
    writeError(res, 500, path.error().message());
    return;
  }
  writePath(res, *path);
}

void getTokens(handler& h, const Request&, const std::string&, Response& res) {
  writeTokens(h, res);
}

// The token's text appears in this answer only; it is never stored.
void postToken(handler& h, const Request& req, const std::string&, Response& res) {
  auto fields = readFields(req, res, {"label", "scope"});
  if (!fields) return;
  auto created = h.mgr->CreateToken((*fields)["label"], (*fields)["scope"]);
  if (!created) {
    writeFailure(res, created.error());
    return;
  }
  JsonWriter w;
  w.begin_object();
  w.field("token", created->Token);
  w.key("info");
  created->Info.write_json(w);
  w.end_object();
  writeJSON(res, 200, w.str());
}

void deleteToken(handler& h, const Request&, const std::string& id, Response& res) {
  auto removed = h.mgr->RevokeToken(id);
  if (!removed) {
    writeError(res, 500, removed.error().message());
    return;
  }
  if (!*removed) {
    writeError(res, 404, "no such token");
    return;
  }
  writeTokens(h, res);
}

}  // namespace qs::admin::detail
