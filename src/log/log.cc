// Level names, attribute values, the logger and the two line handlers (JSON and key=value).
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "base/quote.h"
#include "base/utf8.h"

namespace qs::log {

std::string level_name(Level level) {
  auto named = [level](const char* base, Level base_level) {
    // Widened so that levels near the int limits cannot overflow the difference.
    int64_t diff = int64_t{level} - base_level;
    std::string name = base;
    if (diff > 0) name += '+';
    if (diff != 0) name += std::to_string(diff);
    return name;
  };
  if (level < kInfo) return named("DEBUG", kDebug);
  if (level < kWarn) return named("INFO", kInfo);
  if (level < kError) return named("WARN", kWarn);
  return named("ERROR", kError);
}

namespace {

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string Value::display() const {
  return std::visit(Overloaded{
                        [](const std::string& s) { return s; },
                        [](int64_t n) { return std::to_string(n); },
                        [](uint64_t n) { return std::to_string(n); },
                        [](double d) { return format_double(d); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](const Timestamp& t) { return format_rfc3339(t); },
                        [](const NumberText& n) { return n.digits; },
                    },
                    v_);
}

void Value::write_json(JsonWriter& w) const {
  std::visit(Overloaded{
                 [&](const std::string& s) { w.value(s); },
                 [&](int64_t n) { w.integer(n); },
                 [&](uint64_t n) { w.unsigned_integer(n); },
                 [&](double d) { w.value(d); },
                 [&](bool b) { w.value(b); },
                 [&](const Timestamp& t) { w.value(t); },
                 [&](const NumberText& n) { w.number_text(n.digits); },
             },
             v_);
}

// ---- Logger ----

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  // Checked before the record is made, so that a disabled level costs no time stamp, and so
  // that a handler in front (such as the log buffer's) never sees, let alone numbers, it.
  if (!handler_->Enabled(level)) return;
  Record record{Timestamp::now(), level, std::string(message), std::move(attrs)};
  (void)handler_->Handle(record);
}

void Logger::Debug(std::string_view message, std::vector<Attr> attrs) const {
  Log(kDebug, message, std::move(attrs));
}
void Logger::Info(std::string_view message, std::vector<Attr> attrs) const {
  Log(kInfo, message, std::move(attrs));
}
void Logger::Warn(std::string_view message, std::vector<Attr> attrs) const {
  Log(kWarn, message, std::move(attrs));
}
void Logger::Error(std::string_view message, std::vector<Attr> attrs) const {
  Log(kError, message, std::move(attrs));
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

// ---- Sinks ----

LineSink fd_sink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failing log stream
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

// ---- Line handlers ----

namespace {

// One output shared by a handler and every handler derived from it, so that lines from all
// of them reach the sink whole and one at a time.
struct Output {
  explicit Output(LineSink s) : sink(std::move(s)) {}
  LineSink sink;
  std::mutex mu;

  void write(std::string_view line) {
    std::lock_guard lock(mu);
    sink(line);
  }
};

// What deriving has added: the top level first, then one scope per group, each with the
// attributes carried while it was the innermost.
struct Scope {
  std::string group;
  std::vector<Attr> attrs;
};

class LineHandler : public Handler {
 public:
  LineHandler(std::shared_ptr<Output> out, Level min_level)
      : out_(std::move(out)), min_level_(min_level), scopes_(1) {}

  bool Enabled(Level level) const override { return level >= min_level_; }

  Status Handle(const Record& record) override {
    std::string line = format(record);
    line += '\n';
    out_->write(line);
    return {};
  }

  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto h = clone();
    auto& carried = h->scopes_.back().attrs;
    carried.insert(carried.end(), attrs.begin(), attrs.end());
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto h = clone();
    if (!name.empty()) h->scopes_.push_back(Scope{std::string(name), {}});
    return h;
  }

 protected:
  virtual std::string format(const Record& record) const = 0;
  virtual std::shared_ptr<LineHandler> clone() const = 0;

  // How many scopes a record's line opens: a group appears only when it, or a group inside
  // it, has something to show.
  size_t scopes_to_open(const Record& record) const {
    if (!record.attrs.empty()) return scopes_.size();
    size_t n = 1;
    for (size_t i = 1; i < scopes_.size(); ++i) {
      if (!scopes_[i].attrs.empty()) n = i + 1;
    }
    return n;
  }

  std::shared_ptr<Output> out_;
  Level min_level_;
  std::vector<Scope> scopes_;
};

class JSONHandler final : public LineHandler {
 public:
  using LineHandler::LineHandler;

 private:
  std::shared_ptr<LineHandler> clone() const override {
    return std::make_shared<JSONHandler>(*this);
  }

  std::string format(const Record& record) const override {
    JsonWriter w;
    w.begin_object();
    if (!record.time.is_zero()) w.field("time", record.time);
    w.field("level", level_name(record.level));
    w.field("msg", record.message);
    size_t open = scopes_to_open(record);
    for (size_t i = 0; i < open; ++i) {
      if (i > 0) w.key(scopes_[i].group).begin_object();
      write_attrs(w, scopes_[i].attrs);
    }
    if (open == scopes_.size()) write_attrs(w, record.attrs);
    for (size_t i = 1; i < open; ++i) w.end_object();
    w.end_object();
    return w.take();
  }

  static void write_attrs(JsonWriter& w, const std::vector<Attr>& attrs) {
    for (const Attr& a : attrs) {
      w.key(a.key);
      a.value.write_json(w);
    }
  }
};

bool is_unicode_space_or_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000 ||
         cp == 0xfeff;
}

// A text stays bare only when a reader splitting the line on blanks and '=' gets it back.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_utf8(s, i);
    if (r.rune == kInvalidRune) return true;
    if (r.rune <= ' ' || r.rune == '"' || r.rune == '=' || r.rune == 0x7f) return true;
    if (is_unicode_space_or_control(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quoting(s))
    out += quote(s);
  else
    out += s;
}

class TextHandler final : public LineHandler {
 public:
  using LineHandler::LineHandler;

 private:
  std::shared_ptr<LineHandler> clone() const override {
    return std::make_shared<TextHandler>(*this);
  }

  std::string format(const Record& record) const override {
    std::string line;
    if (!record.time.is_zero()) append_pair(line, "time", format_rfc3339(record.time));
    append_pair(line, "level", level_name(record.level));
    append_pair(line, "msg", record.message);
    std::string prefix;
    for (size_t i = 0; i < scopes_.size(); ++i) {
      if (i > 0) prefix += scopes_[i].group + '.';
      for (const Attr& a : scopes_[i].attrs) append_pair(line, prefix + a.key, a.value.display());
    }
    for (const Attr& a : record.attrs) append_pair(line, prefix + a.key, a.value.display());
    return line;
  }

  static void append_pair(std::string& line, std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    append_text(line, key);
    line += '=';
    append_text(line, value);
  }
};

}  // namespace

std::shared_ptr<Handler> NewJSONHandler(LineSink sink, Level min_level) {
  return std::make_shared<JSONHandler>(std::make_shared<Output>(std::move(sink)), min_level);
}

std::shared_ptr<Handler> NewTextHandler(LineSink sink, Level min_level) {
  return std::make_shared<TextHandler>(std::make_shared<Output>(std::move(sink)), min_level);
}

}  // namespace qs::log
