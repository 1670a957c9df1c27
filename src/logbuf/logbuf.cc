// The in-memory activity log and the log handler that feeds it.
#include "logbuf/logbuf.h"

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "logbuf/store.h"

namespace qs::logbuf {

void Entry::write_json(JsonWriter& w) const {
  w.begin_object();
  w.field("id", ID);
  w.field("time", Time);
  w.field("level", Level);
  w.field("event", Event);
  if (!Attrs.empty()) {
    w.key("attrs").begin_object();
    for (const auto& [key, value] : Attrs) {
      w.key(key);
      value.write_json(w);
    }
    w.end_object();
  }
  w.end_object();
}

std::string Entry::json() const {
  JsonWriter w;
  write_json(w);
  return w.take();
}

// ---- Buffer ----

namespace {
int at_least_one(int n) {
  return n <= 0 ? 1 : n;
}

std::chrono::system_clock::time_point wall_clock() {
  return std::chrono::system_clock::now();
}
}  // namespace

Buffer::Buffer(int capacity) : capacity_(at_least_one(capacity)), clock_(wall_clock) {}

Buffer::~Buffer() = default;

std::shared_ptr<Buffer> New(int capacity) {
  return std::make_shared<Buffer>(capacity);
}

size_t Buffer::window_start() const {
  auto cap = static_cast<size_t>(capacity_);
  return entries_.size() > cap ? entries_.size() - cap : 0;
}

void Buffer::add(Entry entry) {
  std::lock_guard lock(mu_);
  entry.ID = ++last_id_;
  entries_.push_back(std::move(entry));
  if (store_) {
    store_->write(entries_.back(), clock_());
    saved_ = last_id_;
  }
  // Trimming only once the array has doubled keeps the cost at one move of `capacity`
  // entries per `capacity` additions; readers never look past the window anyway.
  auto cap = static_cast<size_t>(capacity_);
  if (entries_.size() >= 2 * cap) entries_.erase(entries_.begin(), entries_.end() - cap);
  if (notify_) notify_(entries_.back());
}

void Buffer::SetCapacity(int n) {
  std::lock_guard lock(mu_);
  capacity_ = at_least_one(n);
  entries_.erase(entries_.begin(), entries_.begin() + window_start());
}

void Buffer::Notify(std::function<void(const Entry&)> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

std::vector<Entry> Buffer::After(uint64_t id, int max) const {
  std::lock_guard lock(mu_);
  auto window_begin = entries_.begin() + window_start();
  // IDs increase strictly along the array, so the first newer entry is a binary search away.
  auto first = std::ranges::upper_bound(window_begin, entries_.end(), id, {}, &Entry::ID);
  auto limit = static_cast<size_t>(std::max(max, 0));
  if (static_cast<size_t>(entries_.end() - first) > limit) first = entries_.end() - limit;
  return std::vector<Entry>(first, entries_.end());
}

std::vector<Entry> Buffer::Recent(int n, const std::function<bool(const Entry&)>& filter) const {
  std::vector<Entry> out;
  std::lock_guard lock(mu_);
  auto oldest = entries_.rend() - window_start();
  for (auto it = entries_.rbegin(); it != oldest && std::cmp_less(out.size(), n); ++it) {
    if (!filter || filter(*it)) out.push_back(*it);
  }
  return out;
}

// ---- Event files ----

void Buffer::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = clock ? std::move(clock) : Clock(wall_clock);
}

Status Buffer::Keep(const logbuf::Keep& keep) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  if (store_ && store_->keep().Dir == keep.Dir) {
    store_->set_limits(keep.MaxAge, keep.MaxBytes);
    store_->prune(now);
    return {};
  }
  // Switching folders or off: nothing was lost by the old file, so its closing error is moot.
  if (store_) (void)store_->close();
  store_.reset();
  if (keep.Dir.empty()) return {};

  TRY(make_dirs(keep.Dir, 0700));
  SegmentList list = TRY(segments(keep.Dir));
  // Only a buffer that has never numbered anything is refilled, so that loaded IDs never
  // collide with ones already handed to the listener.
  if (entries_.empty() && last_id_ == 0) load(list.paths);
  store_ = TRY(Store::open(keep, list.last, now));
  for (const Entry& e : entries_) {
    if (e.ID <= saved_) continue;
    store_->write(e, now);
    saved_ = e.ID;
  }
  return {};
}

// The newest files hold the newest entries, so reading goes backwards until the window is
// full. Each file's list is cut to the window as it is read, so an oversized file costs no
// more memory than a normal one.
void Buffer::load(const std::vector<std::filesystem::path>& paths) {
  const auto cap = static_cast<size_t>(capacity_);
  std::vector<std::vector<Entry>> lists;  // newest file first
  size_t count = 0;
  for (auto path = paths.rbegin(); path != paths.rend() && count < cap; ++path) {
    std::vector<Entry> list;
    // A file that fails half-way still gives what was read before the failure.
    (void)read_segment(*path, [&](Entry e) -> Status {
      list.push_back(std::move(e));
      if (list.size() >= 2 * cap) list.erase(list.begin(), list.end() - cap);
      return {};
    });
    count += list.size();
    lists.push_back(std::move(list));
  }
  for (auto list = lists.rbegin(); list != lists.rend(); ++list) {
    entries_.insert(entries_.end(), std::make_move_iterator(list->begin()),
                    std::make_move_iterator(list->end()));
  }
  if (entries_.size() > cap) entries_.erase(entries_.begin(), entries_.end() - cap);
  // Files from different runs may each start again at 1; in memory the IDs must increase.
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].ID <= entries_[i - 1].ID) entries_[i].ID = entries_[i - 1].ID + 1;
  }
  last_id_ = entries_.empty() ? 0 : entries_.back().ID;
  saved_ = last_id_;
}

Status Buffer::Each(const std::function<Status(const Entry&)>& fn) const {
  std::vector<std::filesystem::path> files;
  std::vector<Entry> copy;
  {
    std::lock_guard lock(mu_);
    if (store_) {
      if (auto list = segments(store_->keep().Dir)) files = std::move(list->paths);
    }
    if (files.empty()) copy.assign(entries_.begin() + window_start(), entries_.end());
  }
  if (files.empty()) {
    for (const Entry& e : copy) TRY(fn(e));
    return {};
  }
  for (const auto& path : files) {
    bool stopped = false;
    auto status = read_segment(path, [&](Entry e) -> Status {
      auto s = fn(e);
      stopped = !s;
      return s;
    });
    // Pruning may remove a file between the listing and its reading.
    if (!status && !stopped && is(status.error(), ErrorKind::not_exist)) continue;
    if (!status) return status;
  }
  return {};
}

Status Buffer::Close() {
  std::lock_guard lock(mu_);
  if (!store_) return {};
  auto status = store_->close();
  store_.reset();
  return status;
}

// ---- The log handler ----

// Numbers every record into the buffer, then hands it on unchanged. Holds nothing but its
// fixed fields, so it needs no lock of its own.
class EntryHandler final : public log::Handler {
 public:
  EntryHandler(std::shared_ptr<Buffer> buf, std::shared_ptr<log::Handler> next,
               std::vector<log::Attr> attrs)
      : buf_(std::move(buf)), next_(std::move(next)), attrs_(std::move(attrs)) {}

  bool Enabled(log::Level level) const override { return next_->Enabled(level); }

  Status Handle(const log::Record& record) override {
    buf_->add(entry_of(record));
    return next_->Handle(record);
  }

  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    std::vector<log::Attr> carried = attrs_;
    carried.insert(carried.end(), attrs.begin(), attrs.end());
    return std::make_shared<EntryHandler>(buf_, next_->WithAttrs(attrs), std::move(carried));
  }

  // The group reaches the handler behind; the entry's keys stay bare, since the activity
  // log and everything fed from it select attributes by their plain names.
  std::shared_ptr<log::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<EntryHandler>(buf_, next_->WithGroup(name), attrs_);
  }

 private:
  // A record's own attribute is stored after the carried ones, so it wins on the same key.
  Entry entry_of(const log::Record& record) const {
    Entry e;
    e.Time = record.time;
    e.Level = log::level_name(record.level);
    e.Event = record.message;
    for (const log::Attr& a : attrs_) e.Attrs.insert_or_assign(a.key, a.value);
    for (const log::Attr& a : record.attrs) e.Attrs.insert_or_assign(a.key, a.value);
    return e;
  }

  std::shared_ptr<Buffer> buf_;
  std::shared_ptr<log::Handler> next_;
  std::vector<log::Attr> attrs_;
};

std::shared_ptr<log::Handler> Buffer::Handler(std::shared_ptr<log::Handler> next) {
  return std::make_shared<EntryHandler>(shared_from_this(), std::move(next),
                                        std::vector<log::Attr>{});
}

}  // namespace qs::logbuf
