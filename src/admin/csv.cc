// The CSV export of the activity log: one row per entry with the common attributes in columns
// of their own, the rest as JSON, and every data cell made inert for spreadsheets.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "admin/internal.h"
#include "base/utf8.h"

namespace qs::admin {
namespace {

constexpr size_t kBufferSize = 4096;

// The attributes that have a column of their own, in column order.
constexpr std::array<std::string_view, 7> kNamed = {"proto",  "user",  "remote", "path",
                                                    "target", "bytes", "error"};
constexpr size_t kColumns = 3 + kNamed.size() + 1;
constexpr std::array<std::string_view, kColumns> kHeader = {"time",  "level",  "event", "proto",
                                                            "user",  "remote", "path",  "target",
                                                            "bytes", "error",  "other"};

// Collects output and hands it on in pieces of kBufferSize bytes.
class bufferedOut {
 public:
  explicit bufferedOut(const Sink& out) : out_(out) { buf_.reserve(kBufferSize); }

  Status write(std::string_view s) {
    while (!s.empty()) {
      const size_t n = std::min(s.size(), kBufferSize - buf_.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      if (buf_.size() == kBufferSize) TRY(flush());
    }
    return {};
  }

  Status flush() {
    if (buf_.empty()) return {};
    if (!out_(buf_)) return fail("writing the log export: the receiver has gone");
    buf_.clear();
    return {};
  }

 private:
  const Sink& out_;
  std::string buf_;
};

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return is_unicode_space(decode_utf8(field, 0).rune);
}

void appendField(std::string& line, std::string_view field) {
  if (!needsQuotes(field)) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

template <class Cells>
Status writeRow(bufferedOut& out, const Cells& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    appendField(line, cells[i]);
  }
  line += '\n';
  return out.write(line);
}

// A cell that a spreadsheet would take for a formula gets an apostrophe in front, so it shows
// as the text it is.
void inertCell(std::string& cell) {
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) {
    cell.insert(0, 1, '\'');
  }
}

// RFC 3339 in whole seconds, in the zone the entry was stamped in.
std::string wholeSeconds(const Timestamp& t) {
  return format_rfc3339(
      Timestamp{std::chrono::floor<std::chrono::seconds>(t.when), t.offset_seconds});
}

// Every attribute without a column of its own, as one JSON object (keys ascending, as the map
// holds them); "" when there are none.
std::string otherAttrs(const logbuf::Entry& e) {
  JsonWriter w;
  bool any = false;
  w.begin_object();
  for (const auto& [key, value] : e.Attrs) {
    if (std::ranges::find(kNamed, key) != kNamed.end()) continue;
    any = true;
    w.key(key);
    value.write_json(w);
  }
  w.end_object();
  return any ? w.take() : std::string();
}

std::array<std::string, kColumns> cells(const logbuf::Entry& e) {
  std::array<std::string, kColumns> row;
  row[0] = wholeSeconds(e.Time);
  row[1] = e.Level;
  row[2] = e.Event;
  for (size_t i = 0; i < kNamed.size(); ++i) {
    auto it = e.Attrs.find(std::string(kNamed[i]));
    if (it != e.Attrs.end()) row[3 + i] = it->second.display();
  }
  row[kColumns - 1] = otherAttrs(e);
  for (auto& cell : row) inertCell(cell);
  return row;
}

// The descriptor of the file being written, closed at the end whatever happens.
class outFile {
 public:
  explicit outFile(int fd) : fd_(fd) {}
  ~outFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  outFile(const outFile&) = delete;
  outFile& operator=(const outFile&) = delete;

  int fd() const { return fd_; }
  // Closes once; the result of close(2).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

Status writeCSV(const logbuf::Buffer& logs, const Sink& out) {
  bufferedOut buf(out);
  TRY(writeRow(buf, kHeader));
  TRY(logs.Each([&](const logbuf::Entry& e) { return writeRow(buf, cells(e)); }));
  return buf.flush();
}

std::string exportFileName(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  ::localtime_r(&t, &local);
  return fmt::format("quaystone-log-{:04}{:02}{:02}-{:02}{:02}{:02}.csv", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

namespace detail {

Status writeCSVFile(const logbuf::Buffer& logs, const std::string& path) {
  outFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd() < 0) return fail(sys_error(errno, "open", path));

  // The sink can only say that it failed; the system's reason is kept here.
  std::optional<Error> write_err;
  const Sink sink = [&](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(file.fd(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_err = sys_error(errno, "write", path);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  Status st = writeCSV(logs, sink);
  if (!st && write_err) st = fail(*write_err);
  if (file.close() != 0 && st) st = fail(sys_error(errno, "close", path));
  return st;
}

}  // namespace detail
}  // namespace qs::admin
