// The engine's framing, dispatch table and request decoding (draft-ietf-secsh-filexfer-02).
#include "sftpd/sftp/engine.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

namespace qs::sftpd::sftp {

namespace {

constexpr uint32_t kVersion3 = 3;
// A READDIR answer holds at most this many names, so its size stays far below a packet.
constexpr size_t kNamesPerReaddir = 100;
// Handles are our own decimal numbers; anything longer was never issued.
constexpr size_t kMaxHandleLength = 20;

// "-rw-r--r--" from st_mode.
std::string mode_string(uint32_t mode) {
  std::string s(10, '-');
  if (S_ISDIR(mode))
    s[0] = 'd';
  else if (S_ISLNK(mode))
    s[0] = 'l';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[1 + i] = rwx[i];
  }
  return s;
}

// The long name of draft section 7 (SSH_FXP_NAME): what "ls -l" would print, which clients
// show unchanged.
std::string long_name(const NameEntry& e) {
  const Attrs& a = e.attrs;
  char when[32] = "";
  const time_t t = a.mtime;
  struct tm tm {};
  if (gmtime_r(&t, &tm) != nullptr) strftime(when, sizeof when, "%b %e %H:%M", &tm);
  return fmt::format("{} {:>4} {:<8} {:<8} {:>8} {} {}", mode_string(a.permissions), 1, a.uid,
                     a.gid, a.size, when, e.name);
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// One row per request type: the dispatcher looks the type up here and nowhere else.
struct Engine::Dispatch {
  uint8_t type;
  void (*run)(Engine&, uint32_t id, Decoder&);

  static std::span<const Dispatch> all();
};

// One row per extended request; the extension list of the VERSION answer is these names.
struct Engine::Extension {
  std::string_view name;
  std::string_view version;  // the data announced with it
  void (*run)(Engine&, uint32_t id, Decoder&);

  static std::span<const Extension> all();
};

namespace {

std::span<const Engine::Dispatch> requests() {
  return Engine::Dispatch::all();
}
std::span<const Engine::Extension> extensions() {
  return Engine::Extension::all();
}

}  // namespace

std::span<const std::string_view> ExtensionNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& ext : extensions()) n.push_back(ext.name);
    return n;
  }();
  return names;
}

Engine::Engine(Handlers& handlers, Limits limits) : h_(handlers), limits_(limits) {}

Engine::~Engine() {
  Finish(Error("session ended"));
}

void Engine::Receive(std::string_view bytes) {
  if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.append(bytes);
}

Result<bool> Engine::Step() {
  std::string_view waiting(in_);
  waiting.remove_prefix(in_pos_);
  Decoder header(waiting);
  uint32_t length = 0;
  if (!header.u32(length)) return false;
  if (length == 0) return fail("sftp: empty packet", ErrorKind::invalid);
  if (length > limits_.max_packet) {
    return fail(
        fmt::format("sftp: packet of {} bytes is larger than {}", length, limits_.max_packet),
        ErrorKind::too_large);
  }
  if (waiting.size() - 4 < length) return false;
  // Handled in place: the input changes only in Receive, never while a request is handled, so
  // the views into it that a request hands on (a write's data) stay valid for that long.
  const std::string_view packet = waiting.substr(4, length);
  in_pos_ += 4 + length;
  TRY(handle_packet(packet));
  return true;
}

Status Engine::handle_packet(std::string_view packet) {
  Decoder d(packet);
  uint8_t type = 0;
  d.u8(type);
  if (!initialised_) {
    if (type != kInit)
      return fail("sftp: the first packet is not SSH_FXP_INIT", ErrorKind::invalid);
    init(d);
    return {};
  }
  if (type == kInit) return fail("sftp: a second SSH_FXP_INIT", ErrorKind::invalid);
  uint32_t id = 0;
  if (!d.u32(id)) return fail("sftp: a request without an id", ErrorKind::invalid);
  dispatch(type, id, d);
  return {};
}

// Draft section 4: the client's version is its own; we always answer 3 with our extensions.
void Engine::init(Decoder& d) {
  uint32_t version = 0;
  d.u32(version);
  initialised_ = true;
  Encoder e(out_);
  e.begin(kVersion).u32(kVersion3);
  for (const auto& ext : extensions()) e.str(ext.name).str(ext.version);
  e.end();
}

void Engine::dispatch(uint8_t type, uint32_t id, Decoder& d) {
  for (const auto& row : requests()) {
    if (row.type == type) {
      row.run(*this, id, d);
      return;
    }
  }
  send_status(id, kOpUnsupported, "unsupported request");
}

void Engine::Finish(const Error& why) {
  if (finished_) return;
  finished_ = true;
  for (auto& [name, slot] : handles_) {
    if (auto* f = std::get_if<FileSlot>(&slot)) {
      f->file->TransferError(why);
      (void)f->file->Close();
    }
  }
  handles_.clear();
}

// --- answers ---

void Engine::send_status(uint32_t id, uint32_t code, std::string_view message) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "ok",          "end of file",   "no such file",    "permission denied",    "failure",
      "bad message", "no connection", "connection lost", "operation unsupported"};
  if (message.empty() && code < kTexts.size()) message = kTexts[code];
  Encoder(out_).begin(kStatus).u32(id).u32(code).str(message).str("en").end();
}

void Engine::send_failure(uint32_t id, const Failure& f) {
  send_status(id, f.code, f.message);
}

void Engine::send_result(uint32_t id, const Reply<void>& r) {
  if (r)
    send_status(id, kOk);
  else
    send_failure(id, r.error());
}

void Engine::bad_message(uint32_t id) {
  send_status(id, kBadMessage, "malformed request");
}

void Engine::send_names(uint32_t id, std::span<const NameEntry> entries) {
  Encoder e(out_);
  e.begin(kName).u32(id).u32(static_cast<uint32_t>(entries.size()));
  for (const auto& n : entries) e.str(n.name).str(long_name(n)).attrs(n.attrs);
  e.end();
}

// --- handles ---

Reply<std::string> Engine::add_handle(Slot slot) {
  if (handles_.size() >= limits_.max_handles) {
    if (auto* f = std::get_if<FileSlot>(&slot)) (void)f->file->Close();
    return refuse(kFailure, fmt::format("too many open handles (at most {})", limits_.max_handles));
  }
  std::string name = std::to_string(next_handle_++);
  handles_.emplace(name, std::move(slot));
  return name;
}

Engine::Slot* Engine::find(std::string_view handle) {
  if (handle.size() > kMaxHandleLength) return nullptr;
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

Engine::FileSlot* Engine::find_file(uint32_t id, std::string_view handle) {
  Slot* s = find(handle);
  auto* f = s == nullptr ? nullptr : std::get_if<FileSlot>(s);
  if (f == nullptr) send_status(id, kFailure, "invalid handle");
  return f;
}

// --- requests ---

// Draft section 6.3. The role follows the flags: any kind of writing asks a writer.
void Engine::open(uint32_t id, Decoder& d) {
  std::string_view path;
  Request r{.type = kOpen};
  if (!d.str(path) || !d.u32(r.pflags) || !d.attrs(r.attrs)) return bad_message(id);
  r.path = CleanPath(path);
  const bool writes = r.pflags & (kOpenWrite | kOpenAppend | kOpenCreate | kOpenTruncate);
  Reply<std::unique_ptr<FileHandle>> file = refuse(kFailure, "bad file flags");
  if (writes)
    file = (r.pflags & kOpenRead) ? h_.OpenReadWrite(r) : h_.OpenWrite(r);
  else if (r.pflags & kOpenRead)
    file = h_.OpenRead(r);
  if (!file) return send_failure(id, file.error());
  auto handle = add_handle(FileSlot{r.path, std::move(*file)});
  if (!handle) return send_failure(id, handle.error());
  Encoder(out_).begin(kHandle).u32(id).str(*handle).end();
}

// Draft section 6.3: closing answers the file's own close result; the handle is gone either
// way.
void Engine::close(uint32_t id, Decoder& d) {
  std::string_view handle;
  if (!d.str(handle)) return bad_message(id);
  auto it = handle.size() > kMaxHandleLength ? handles_.end() : handles_.find(handle);
  if (it == handles_.end()) return send_status(id, kFailure, "invalid handle");
  Slot slot = std::move(it->second);
  handles_.erase(it);
  if (auto* f = std::get_if<FileSlot>(&slot)) return send_result(id, f->file->Close());
  send_status(id, kOk);
}

// Draft section 6.4. A read longer than max_read is shortened, as the client may then read
// on from where the answer ended.
void Engine::read(uint32_t id, Decoder& d) {
  std::string_view handle;
  uint64_t offset = 0;
  uint32_t len = 0;
  if (!d.str(handle) || !d.u64(offset) || !d.u32(len)) return bad_message(id);
  FileSlot* f = find_file(id, handle);
  if (f == nullptr) return;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return send_status(id, kEof);
  len = std::min(len, limits_.max_read);
  // The answer is built in place: header, then the data read straight behind it, into room
  // that is not cleared first.
  const size_t start = out_.size();
  Encoder(out_).begin(kData).u32(id).u32(0);
  const size_t data_at = out_.size();
  Reply<size_t> n = 0;
  out_.resize_and_overwrite(data_at + len, [&](char* p, size_t) {
    n = f->file->ReadAt(std::span<char>(p + data_at, len), offset);
    return data_at + (n ? std::min<size_t>(*n, len) : 0);
  });
  const size_t got = out_.size() - data_at;
  if (!n || got == 0) {
    out_.resize(start);
    if (!n) return send_failure(id, n.error());
    return send_status(id, kEof);
  }
  const uint32_t count = static_cast<uint32_t>(got);
  for (int i = 0; i < 4; ++i) out_[data_at - 4 + i] = static_cast<char>(count >> (24 - 8 * i));
  const uint32_t length = static_cast<uint32_t>(out_.size() - start - 4);
  for (int i = 0; i < 4; ++i) out_[start + i] = static_cast<char>(length >> (24 - 8 * i));
}

void Engine::write(uint32_t id, Decoder& d) {
  std::string_view handle, data;
  uint64_t offset = 0;
  if (!d.str(handle) || !d.u64(offset) || !d.str(data)) return bad_message(id);
  FileSlot* f = find_file(id, handle);
  if (f == nullptr) return;
  if (offset > static_cast<uint64_t>(INT64_MAX) - data.size()) {
    return send_status(id, kFailure, "offset out of range");
  }
  send_result(id, f->file->WriteAt(data, offset));
}

// Draft section 6.8. A folder handle is described by its path.
void Engine::fstat(uint32_t id, Decoder& d) {
  std::string_view handle;
  if (!d.str(handle)) return bad_message(id);
  Slot* s = find(handle);
  if (s == nullptr) return send_status(id, kFailure, "invalid handle");
  if (auto* dir = std::get_if<DirSlot>(s)) {
    Request r{.type = kStat, .path = dir->path};
    auto lister = h_.List(r);
    if (!lister) return send_failure(id, lister.error());
    NameEntry e;
    bool end = false;
    if ((*lister)->ListAt(std::span(&e, 1), 0, end) != 1) return send_status(id, kNoSuchFile);
    Encoder(out_).begin(kAttrs).u32(id).attrs(e.attrs).end();
    return;
  }
  auto attrs = std::get<FileSlot>(*s).file->Stat();
  if (!attrs) return send_failure(id, attrs.error());
  Encoder(out_).begin(kAttrs).u32(id).attrs(*attrs).end();
}

// Draft section 6.9: set-status on a handle becomes set-status on the handle's path.
void Engine::fsetstat(uint32_t id, Decoder& d) {
  std::string_view handle;
  Request r{.type = kFsetstat};
  if (!d.str(handle) || !d.attrs(r.attrs)) return bad_message(id);
  Slot* s = find(handle);
  if (s == nullptr) return send_status(id, kFailure, "invalid handle");
  r.path = std::visit([](const auto& slot) { return slot.path; }, *s);
  send_result(id, h_.Command(r));
}

// Draft section 6.7: the listing is taken when the folder is opened and paged from memory.
void Engine::opendir(uint32_t id, Decoder& d) {
  std::string_view path;
  if (!d.str(path)) return bad_message(id);
  Request r{.type = kOpendir, .path = CleanPath(path)};
  auto lister = h_.List(r);
  if (!lister) return send_failure(id, lister.error());
  auto handle = add_handle(DirSlot{r.path, std::move(*lister), 0});
  if (!handle) return send_failure(id, handle.error());
  Encoder(out_).begin(kHandle).u32(id).str(*handle).end();
}

void Engine::readdir(uint32_t id, Decoder& d) {
  std::string_view handle;
  if (!d.str(handle)) return bad_message(id);
  Slot* s = find(handle);
  auto* dir = s == nullptr ? nullptr : std::get_if<DirSlot>(s);
  if (dir == nullptr) return send_status(id, kFailure, "invalid handle");
  std::vector<NameEntry> names(kNamesPerReaddir);
  bool end = false;
  const size_t n = dir->lister->ListAt(names, dir->offset, end);
  if (n == 0) return send_status(id, kEof);
  dir->offset += n;
  send_names(id, std::span(names).first(n));
}

// Draft section 6.8: STAT follows links, LSTAT does not.
void Engine::stat(uint32_t id, Decoder& d, PacketType type) {
  std::string_view path;
  if (!d.str(path)) return bad_message(id);
  Request r{.type = type, .path = CleanPath(path)};
  auto lister = type == kLstat ? h_.Lstat(r) : h_.List(r);
  if (!lister) return send_failure(id, lister.error());
  NameEntry e;
  bool end = false;
  if ((*lister)->ListAt(std::span(&e, 1), 0, end) != 1) return send_status(id, kNoSuchFile);
  if (type == kReadlink) return send_names(id, std::span(&e, 1));
  Encoder(out_).begin(kAttrs).u32(id).attrs(e.attrs).end();
}

// Draft section 6.11: the path is made absolute lexically; "." is "/".
void Engine::realpath(uint32_t id, Decoder& d) {
  std::string_view path;
  if (!d.str(path)) return bad_message(id);
  NameEntry e{CleanPath(path), {}};
  Encoder(out_).begin(kName).u32(id).u32(1).str(e.name).str(e.name).attrs(e.attrs).end();
}

// Draft sections 6.5, 6.6, 6.9 and 6.10: the path requests that change something.
void Engine::path_command(uint32_t id, Decoder& d, PacketType type) {
  std::string_view path, second;
  Request r{.type = type};
  bool ok = d.str(path);
  if (type == kRename || type == kSymlink) ok = ok && d.str(second);
  if (type == kSetstat || type == kMkdir) ok = ok && d.attrs(r.attrs);
  if (!ok) return bad_message(id);
  r.path = CleanPath(path);
  // A link's target is kept as written: it is text stored in the link, not a path we open.
  if (type == kRename) r.target = CleanPath(second);
  if (type == kSymlink) r.target = std::string(second);
  send_result(id, h_.Command(r));
}

// Draft section 8: an extension the table does not name is unsupported.
void Engine::extended(uint32_t id, Decoder& d) {
  std::string_view name;
  if (!d.str(name)) return bad_message(id);
  for (const auto& ext : extensions()) {
    if (ext.name == name) return ext.run(*this, id, d);
  }
  send_status(id, kOpUnsupported, fmt::format("unsupported extension {}", name));
}

// posix-rename@openssh.com: a rename that replaces the target.
void Engine::posix_rename(uint32_t id, Decoder& d) {
  std::string_view from, to;
  if (!d.str(from) || !d.str(to)) return bad_message(id);
  Request r{.type = kRename, .path = CleanPath(from), .target = CleanPath(to)};
  send_result(id, h_.PosixRename(r));
}

// limits@openssh.com: lets the client size its reads and writes to ours.
void Engine::limits(uint32_t id, Decoder&) {
  Encoder(out_)
      .begin(kExtendedReply)
      .u32(id)
      .u64(limits_.max_packet)
      .u64(limits_.max_read)
      .u64(limits_.max_read)
      .u64(limits_.max_handles)
      .end();
}

// fsync@openssh.com: flushes one file handle.
void Engine::fsync(uint32_t id, Decoder& d) {
  std::string_view handle;
  if (!d.str(handle)) return bad_message(id);
  FileSlot* f = find_file(id, handle);
  if (f == nullptr) return;
  send_result(id, f->file->Sync());
}

// statvfs@openssh.com: the file system of a path, as eleven uint64 fields.
void Engine::statvfs(uint32_t id, Decoder& d) {
  std::string_view path;
  if (!d.str(path)) return bad_message(id);
  Request r{.type = kExtended, .path = CleanPath(path)};
  auto st = h_.StatVfs(r);
  if (!st) return send_failure(id, st.error());
  Encoder(out_)
      .begin(kExtendedReply)
      .u32(id)
      .u64(st->bsize)
      .u64(st->frsize)
      .u64(st->blocks)
      .u64(st->bfree)
      .u64(st->bavail)
      .u64(st->files)
      .u64(st->ffree)
      .u64(st->favail)
      .u64(st->fsid)
      .u64(st->flag)
      .u64(st->namemax)
      .end();
}

std::span<const Engine::Dispatch> Engine::Dispatch::all() {
  using E = Engine;
  static const Dispatch table[] = {
      {kOpen, [](E& e, uint32_t id, Decoder& d) { e.open(id, d); }},
      {kClose, [](E& e, uint32_t id, Decoder& d) { e.close(id, d); }},
      {kRead, [](E& e, uint32_t id, Decoder& d) { e.read(id, d); }},
      {kWrite, [](E& e, uint32_t id, Decoder& d) { e.write(id, d); }},
      {kLstat, [](E& e, uint32_t id, Decoder& d) { e.stat(id, d, kLstat); }},
      {kFstat, [](E& e, uint32_t id, Decoder& d) { e.fstat(id, d); }},
      {kSetstat, [](E& e, uint32_t id, Decoder& d) { e.path_command(id, d, kSetstat); }},
      {kFsetstat, [](E& e, uint32_t id, Decoder& d) { e.fsetstat(id, d); }},
      {kOpendir, [](E& e, uint32_t id, Decoder& d) { e.opendir(id, d); }},
      {kReaddir, [](E& e, uint32_t id, Decoder& d) { e.readdir(id, d); }},
      {kRemove, [](E& e, uint32_t id, Decoder& d) { e.path_command(id, d, kRemove); }},
      {kMkdir, [](E& e, uint32_t id, Decoder& d) { e.path_command(id, d, kMkdir); }},
      {kRmdir, [](E& e, uint32_t id, Decoder& d) { e.path_command(id, d, kRmdir); }},
      {kRealpath, [](E& e, uint32_t id, Decoder& d) { e.realpath(id, d); }},
      {kStat, [](E& e, uint32_t id, Decoder& d) { e.stat(id, d, kStat); }},
      {kRename, [](E& e, uint32_t id, Decoder& d) { e.path_command(id, d, kRename); }},
      {kReadlink, [](E& e, uint32_t id, Decoder& d) { e.stat(id, d, kReadlink); }},
      {kSymlink, [](E& e, uint32_t id, Decoder& d) { e.path_command(id, d, kSymlink); }},
      {kExtended, [](E& e, uint32_t id, Decoder& d) { e.extended(id, d); }},
  };
  return table;
}

// Hard links (hardlink@openssh.com) are deliberately absent: the file system has none.
std::span<const Engine::Extension> Engine::Extension::all() {
  using E = Engine;
  static const Extension table[] = {
      {"posix-rename@openssh.com", "1",
       [](E& e, uint32_t id, Decoder& d) { e.posix_rename(id, d); }},
      {"limits@openssh.com", "1", [](E& e, uint32_t id, Decoder& d) { e.limits(id, d); }},
      {"fsync@openssh.com", "1", [](E& e, uint32_t id, Decoder& d) { e.fsync(id, d); }},
      {"statvfs@openssh.com", "2", [](E& e, uint32_t id, Decoder& d) { e.statvfs(id, d); }},
  };
  return table;
}

// --- serving a stream ---

Status Serve(Stream& stream, Handlers& handlers, Limits limits) {
  Engine engine(handlers, limits);
  std::vector<char> buf(64 * 1024);
  Status result;
  while (true) {
    auto stepped = engine.Step();
    if (!stepped) {
      result = fail(stepped.error());
      break;
    }
    if (!engine.output().empty() && (!*stepped || engine.output().size() >= 1024 * 1024)) {
      if (auto w = stream.Write(engine.output()); !w) {
        result = w;
        break;
      }
      engine.output().clear();
    }
    if (*stepped) continue;
    auto n = stream.Read(buf);
    if (!n) {
      result = fail(n.error());
      break;
    }
    if (*n == 0) break;
    engine.Receive(std::string_view(buf.data(), *n));
  }
  engine.Finish(result ? Error("the client ended the session") : result.error());
  return result;
}

}  // namespace qs::sftpd::sftp
