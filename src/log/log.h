// The structured logger: levels, attribute values, records, handlers and loggers.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace qs::log {

// Levels are integers; the four named ones are 4 apart.
using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR"; between them the nearest named level below plus the
// difference ("WARN+2"); below debug "DEBUG-2".
std::string level_name(Level level);

// A number kept as the decimal text it was read as.
struct NumberText {
  std::string digits;
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

// An attribute value: string, signed or unsigned integer, floating point, boolean, time, or a
// number kept as text. Anything else is kept as its display text (an Error as its message).
class Value {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, Timestamp, NumberText>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) v_ = static_cast<int64_t>(n);
    else v_ = static_cast<uint64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(Timestamp t) : v_(t) {}
  Value(NumberText n) : v_(std::move(n)) {}
  Value(const qs::Error& err) : v_(err.message()) {}

  const Variant& get() const { return v_; }
  // The text form: strings as they are, numbers in decimal, booleans as true/false, times in
  // RFC 3339.
  std::string display() const;
  void write_json(JsonWriter& w) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  Timestamp time;
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where records go. Handlers are immutable once made; deriving returns a new handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Status Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// Receives each formatted line, newline included, as one call.
using LineSink = std::function<void(std::string_view line)>;
// A sink that writes each line to a file descriptor with one write(2) (retried until complete),
// so that a pipe or the journal sees every line as it happens.
LineSink fd_sink(int fd);

// One JSON object per line: "time", "level", "msg", then the attributes in logging order;
// attributes under a group nest in an object named by the group.
std::shared_ptr<Handler> NewJSONHandler(LineSink sink, Level min_level = kInfo);
// key=value pairs per line: time=... level=INFO msg=... key=value, values quoted when they hold
// blanks, quotes, '=' or control characters; grouped keys written "group.key".
std::shared_ptr<Handler> NewTextHandler(LineSink sink, Level min_level = kInfo);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  // Makes a record stamped now and hands it to the handler when the level is enabled.
  // A handler's failure is dropped: logging never fails its caller.
  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const;
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const;
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const;

  // A logger whose records all carry `attrs` as well.
  Logger With(const std::vector<Attr>& attrs) const;
  // A logger whose later attributes go under the group `name`.
  Logger WithGroup(std::string_view name) const;

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

}  // namespace qs::log
