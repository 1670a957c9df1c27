// The in-memory activity log and the log handler that feeds it.
#include "logbuf/logbuf.h"

#include <algorithm>
#include <utility>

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
}  // namespace

Buffer::Buffer(int capacity) : capacity_(at_least_one(capacity)) {}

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
