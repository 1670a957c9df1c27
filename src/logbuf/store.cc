// The event files: naming and listing, decoding lines read back, appending, rotating, pruning.
#include "logbuf/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace qs::logbuf {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrefix = "events-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr int64_t kRotateBytes = 1 << 20;
constexpr auto kRotateAge = 24h;
constexpr auto kPruneEvery = 1h;
constexpr auto kReportEvery = 60s;
constexpr size_t kFirstReadBuffer = 64 << 10;

// The number of an event file's name, or nothing for any other name.
std::optional<uint64_t> segment_number(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

SysTime mtime_of(const struct stat& st) {
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(since_epoch));
}

// ---- Decoding one line ----

// Builds an entry from the parser's events. Every line is outside input, so anything that is
// not the shape the program writes makes the line damaged, except what an older or newer
// program may add: unknown keys are passed over, null leaves a field as it is.
//
// Numbers in attributes are kept as their text. The parser hands floating-point numbers (and
// integers too large for 64 bits) over with their literal; integers only as values, whose
// decimal form is the literal itself because JSON allows no leading zeros or plus sign. The one
// integer literal that does not survive is "-0", which comes back as 0.
//
// Attribute values the program never writes (null, arrays, objects) are kept as their compact
// JSON text, as a string, rather than losing the entry for them.
class EntryReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Entry entry;

  bool null() override {
    switch (where_) {
      case Where::fields:
      case Where::skipping:
        return true;
      case Where::attrs:
        entry.Attrs.insert_or_assign(attr_key_, log::Value("null"));
        return true;
      case Where::nested:
        nested_.null();
        return true;
      default:
        return false;
    }
  }

  bool boolean(bool b) override {
    switch (where_) {
      case Where::fields:
        return !known_field();
      case Where::attrs:
        entry.Attrs.insert_or_assign(attr_key_, log::Value(b));
        return true;
      case Where::nested:
        nested_.value(b);
        return true;
      case Where::skipping:
        return true;
      default:
        return false;
    }
  }

  bool number_integer(number_integer_t n) override { return number(std::to_string(n)); }

  bool number_unsigned(number_unsigned_t n) override {
    if (where_ == Where::fields && key_ == "id") {
      // No run numbers that many events; such an ID comes only from a damaged file and would
      // leave the numbering no room to go on from it.
      if (n > static_cast<number_unsigned_t>(INT64_MAX)) return false;
      entry.ID = n;
      return true;
    }
    return number(std::to_string(n));
  }

  bool number_float(number_float_t, const string_t& literal) override { return number(literal); }

  bool string(string_t& s) override {
    switch (where_) {
      case Where::fields:
        if (key_ == "time") {
          auto t = parse_rfc3339(s);
          if (!t) return false;
          entry.Time = *t;
          return true;
        }
        if (key_ == "level") {
          entry.Level = std::move(s);
          return true;
        }
        if (key_ == "event") {
          entry.Event = std::move(s);
          return true;
        }
        return !known_field();
      case Where::attrs:
        entry.Attrs.insert_or_assign(attr_key_, log::Value(std::move(s)));
        return true;
      case Where::nested:
        nested_.value(s);
        return true;
      case Where::skipping:
        return true;
      default:
        return false;
    }
  }

  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }

  bool key(string_t& k) override {
    switch (where_) {
      case Where::fields:
        key_ = std::move(k);
        return true;
      case Where::attrs:
        attr_key_ = std::move(k);
        return true;
      case Where::nested:
        nested_.key(k);
        return true;
      default:
        return true;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Where { top, fields, attrs, nested, skipping, done };

  bool known_field() const {
    return key_ == "id" || key_ == "time" || key_ == "level" || key_ == "event" || key_ == "attrs";
  }

  bool number(const std::string& digits) {
    switch (where_) {
      case Where::fields:
        return !known_field();
      case Where::attrs:
        entry.Attrs.insert_or_assign(attr_key_, log::Value(log::NumberText{digits}));
        return true;
      case Where::nested:
        nested_.number_text(digits);
        return true;
      case Where::skipping:
        return true;
      default:
        return false;
    }
  }

  bool open(bool object) {
    switch (where_) {
      case Where::top:
        if (!object) return false;
        where_ = Where::fields;
        return true;
      case Where::fields:
        if (object && key_ == "attrs") {
          where_ = Where::attrs;
          return true;
        }
        if (known_field()) return false;
        where_ = Where::skipping;
        depth_ = 1;
        return true;
      case Where::attrs:
        where_ = Where::nested;
        depth_ = 0;
        nested_ = JsonWriter();
        [[fallthrough]];
      case Where::nested:
        ++depth_;
        if (object)
          nested_.begin_object();
        else
          nested_.begin_array();
        return true;
      case Where::skipping:
        ++depth_;
        return true;
      default:
        return false;
    }
  }

  bool close(bool object) {
    switch (where_) {
      case Where::fields:
        where_ = Where::done;
        return true;
      case Where::attrs:
        where_ = Where::fields;
        return true;
      case Where::nested:
        if (object)
          nested_.end_object();
        else
          nested_.end_array();
        if (--depth_ == 0) {
          entry.Attrs.insert_or_assign(attr_key_, log::Value(nested_.take()));
          where_ = Where::attrs;
        }
        return true;
      case Where::skipping:
        if (--depth_ == 0) where_ = Where::fields;
        return true;
      default:
        return false;
    }
  }

  Where where_ = Where::top;
  std::string key_;
  std::string attr_key_;
  size_t depth_ = 0;
  JsonWriter nested_;
};

}  // namespace

std::string segment_name(uint64_t number) {
  return fmt::format("{}{:08d}{}", kPrefix, number, kSuffix);
}

// Names that are not event files are neither read, counted nor removed. A folder or other
// non-file under an event file's name is left out of the list too (it cannot be read or
// pruned), but its number still counts, so that the next file is not opened onto it.
Result<SegmentList> segments(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(sys_error(ec.value(), "open", dir.string()));
  std::vector<std::pair<uint64_t, fs::path>> found;
  SegmentList list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto number = segment_number(it->path().filename().native());
    if (!number) continue;
    list.last = std::max(list.last, *number);
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) found.emplace_back(*number, it->path());
  }
  if (ec) return fail(sys_error(ec.value(), "read folder", dir.string()));
  std::ranges::sort(found);
  for (auto& [number, path] : found) list.paths.push_back(std::move(path));
  return list;
}

std::optional<Entry> decode_entry(std::string_view line) {
  EntryReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || reader.entry.Event.empty()) return std::nullopt;
  return std::move(reader.entry);
}

Status read_segment(const fs::path& path, const std::function<Status(Entry)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error(errno, "open", path.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Unread bytes are buf[start, end). The buffer grows only while one line does not fit, up to
  // the longest line and its LF.
  std::string buf(kFirstReadBuffer, '\0');
  size_t start = 0, end = 0;
  auto deliver = [&](size_t len) -> Status {
    if (auto entry = decode_entry(std::string_view(buf.data() + start, len))) {
      TRY(fn(std::move(*entry)));
    }
    return {};
  };
  auto too_long = [&] {
    return fail(Error(fmt::format("reading {}: line longer than {} bytes", path.string(), kMaxLine),
                      ErrorKind::too_large));
  };
  for (;;) {
    while (const void* nl = std::memchr(buf.data() + start, '\n', end - start)) {
      size_t len = static_cast<const char*>(nl) - (buf.data() + start);
      if (len > kMaxLine) return too_long();
      TRY(deliver(len));
      start += len + 1;
    }
    if (end - start > kMaxLine) return too_long();
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxLine + 1));
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error(errno, "read", path.string()));
    if (n == 0) break;
    end += static_cast<size_t>(n);
  }
  // A last line without its LF: usually one cut short by a crash, which does not decode.
  if (end > start) TRY(deliver(end - start));
  return {};
}

// ---- Store ----

Result<std::unique_ptr<Store>> Store::open(const logbuf::Keep& keep, uint64_t last, SysTime now) {
  std::unique_ptr<Store> store(new Store(keep, last));
  TRY(store->rotate(now));
  return store;
}

Store::~Store() {
  if (fd_ >= 0) ::close(fd_);
}

void Store::set_limits(std::chrono::nanoseconds max_age, int64_t max_bytes) {
  keep_.MaxAge = max_age;
  keep_.MaxBytes = max_bytes;
}

void Store::write(const Entry& entry, SysTime now) {
  std::string line = entry.json();
  line += '\n';
  Status status;
  if (size_ >= kRotateBytes || now - started_ >= kRotateAge)
    status = rotate(now);
  else if (now - last_prune_ >= kPruneEvery)
    prune(now);
  if (status) status = append(line);
  if (!status) report(status.error(), now);
}

// One write(2) of the whole line, so that the file is complete up to the last event at every
// moment and a crash cuts at most the line being written. Only a short write (a full disk) is
// followed by another, for the rest.
Status Store::append(std::string_view line) {
  if (fd_ < 0) return fail("the event file is closed", ErrorKind::closed);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(sys_error(errno, "write", (fs::path(keep_.Dir) / segment_name(seq_)).string()));
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Standard error rather than the logger: the logger's records end up here.
void Store::report(const Error& err, SysTime now) {
  if (last_err_ != SysTime{} && now - last_err_ < kReportEvery) return;
  last_err_ = now;
  std::string line = "quaystone: the activity log could not be written: " + err.message() + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

Status Store::rotate(SysTime now) {
  fs::path path = fs::path(keep_.Dir) / segment_name(seq_ + 1);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_error(errno, "open", path.string()));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  ++seq_;
  size_ = 0;
  started_ = now;
  prune(now);
  return {};
}

void Store::prune(SysTime now) {
  last_prune_ = now;
  auto list = segments(keep_.Dir);
  if (!list) return;
  const std::string current = segment_name(seq_);
  struct Kept {
    fs::path path;
    int64_t size;
    bool current;
  };
  std::vector<Kept> kept;
  int64_t total = 0;
  for (const fs::path& path : list->paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool is_current = path.filename() == current;
    bool too_old = keep_.MaxAge > 0ns && now - mtime_of(st) > keep_.MaxAge;
    if (!is_current && (st.st_size == 0 || too_old) && ::unlink(path.c_str()) == 0) continue;
    kept.push_back({path, st.st_size, is_current});
    total += st.st_size;
  }
  for (const Kept& file : kept) {
    if (keep_.MaxBytes <= 0 || total <= keep_.MaxBytes || file.current) break;
    if (::unlink(file.path.c_str()) == 0) total -= file.size;
  }
}

Status Store::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0)
    return fail(sys_error(errno, "close", (fs::path(keep_.Dir) / segment_name(seq_)).string()));
  return {};
}

}  // namespace qs::logbuf
