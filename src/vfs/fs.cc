// The confined file system: client path → path inside the home → permission check → the
// directory handle, which lets the kernel keep every resolution beneath the home.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/events.h"
#include "vfs/errors.h"
#include "vfs/listing.h"
#include "vfs/path.h"
#include "vfs/vfs.h"

namespace qs::vfs {
namespace {

constexpr std::string_view kOpOpen = "open";
constexpr std::string_view kOpReaddir = "readdir";
constexpr std::string_view kOpStat = "stat";
constexpr std::string_view kOpLstat = "lstat";
constexpr std::string_view kOpStatvfs = "statvfs";
constexpr std::string_view kOpMkdir = "mkdir";
constexpr std::string_view kOpRemove = "remove";
constexpr std::string_view kOpRename = "rename";
constexpr std::string_view kOpTruncate = "truncate";
constexpr std::string_view kOpChmod = "chmod";
constexpr std::string_view kOpChown = "chown";
constexpr std::string_view kOpChtimes = "chtimes";

constexpr uint32_t kDefaultFileMode = 0644;
constexpr uint32_t kDefaultDirMode = 0755;
constexpr uint32_t kHomeMode = 0755;

// O_NONBLOCK keeps a FIFO in the home from hanging the session on open or read; it changes
// nothing for regular files and folders (open(2)). No open may make the file our terminal.
constexpr int kOpenExtra = O_NONBLOCK | O_NOCTTY;

// The open request as the account may have it.
struct OpenRequest {
  int access = O_RDONLY;
  bool create = false;
  bool excl = false;
  bool trunc = false;
  bool append = false;

  explicit OpenRequest(int flags)
      : access(flags & O_ACCMODE),
        create((flags & O_CREAT) != 0),
        // O_EXCL without O_CREAT is undefined for files (open(2)); it must not mark an existing
        // file as made by this upload, which would let a failed upload remove it.
        excl((flags & O_EXCL) != 0 && (flags & O_CREAT) != 0),
        trunc((flags & O_TRUNC) != 0),
        append((flags & O_APPEND) != 0) {}

  bool writes() const { return access != O_RDONLY || create || trunc || append; }
  int host_flags() const {
    return access | kOpenExtra | (create ? O_CREAT : 0) | (excl ? O_EXCL : 0) |
           (trunc ? O_TRUNC : 0) | (append ? O_APPEND : 0);
  }
};

timespec to_timespec(const Timestamp& t) {
  const auto ns = t.when.time_since_epoch().count();
  constexpr int64_t kNanos = 1'000'000'000;
  int64_t sec = ns / kNanos;
  int64_t rem = ns % kNanos;
  if (rem < 0) {
    rem += kNanos;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rem)};
}

}  // namespace

std::string errno_reason(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not point into `buf`.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The root handle is dropped on every way out, once the home is open or has failed.
Result<Dir> OpenHome(const std::filesystem::path& root, std::string_view home) {
  Dir root_dir = TRY(Dir::Open(root));
  if (home == ".") return root_dir;
  const std::string host_path = (root / home).string();
  auto describe = [&](std::string_view op, const DirError& err) {
    if (err.escaped) {
      return Error("home " + std::string(home) + " lies outside the shared root",
                   ErrorKind::permission);
    }
    return sys_error(err.errnum, op, host_path);
  };
  if (auto made = root_dir.MkdirAll(home, kHomeMode); !made) {
    return fail(describe("mkdir", made.error()));
  }
  auto opened = root_dir.OpenDir(home);
  if (!opened) return fail(describe("open", opened.error()));
  return std::move(*opened);
}

struct FS::Opened {
  Fd fd;
  struct stat st;
};

FS::FS(Passkey, Dir root, Perms perms, log::Logger log, int64_t max_size, Meter* meter)
    : root_(std::move(root)),
      perms_(perms),
      log_(std::move(log)),
      max_size_(max_size),
      meter_(meter) {}

std::shared_ptr<FS> FS::New(Dir root, Perms perms, log::Logger log, int64_t max_size,
                            Meter* meter) {
  return std::make_shared<FS>(Passkey{}, std::move(root), perms, std::move(log), max_size, meter);
}

Status FS::Close() {
  root_.Close();
  return {};
}

// --- the internal steps ---

Error FS::deny(std::string_view op, std::string_view name) const {
  log_.Warn(log::events::kDenied, {{"op", op}, {"path", name}});
  return path_error(op, name, kPermissionReason, ErrorKind::permission);
}

Result<std::string> FS::resolve(std::string_view op, std::string_view name) const {
  std::optional<std::string> l = local(name);
  if (!l) return fail(deny(op, name));
  return std::move(*l);
}

// A link or ".." that would have led out of the home is a refusal like a lexical one; anything
// else is the host's reason, worded from its errno value.
Error FS::host_error(std::string_view op, std::string_view name, const DirError& err) const {
  if (err.escaped) return deny(op, name);
  return errno_error(op, name, err.errnum);
}

// --- opening ---

Result<std::shared_ptr<File>> FS::Open(std::string_view name) {
  return OpenFile(name, O_RDONLY, 0);
}

Result<std::shared_ptr<File>> FS::Create(std::string_view name) {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, kDefaultFileMode);
}

Result<std::shared_ptr<File>> FS::OpenFile(std::string_view name, int flags, uint32_t mode) {
  const std::string path = TRY(resolve(kOpOpen, name));
  const OpenRequest req(flags);
  if (req.access == O_ACCMODE) return fail(errno_error(kOpOpen, name, EINVAL));
  if (req.writes()) return open_writing(name, path, flags, mode);

  Opened opened = TRY(open_reading(name, path));
  return std::shared_ptr<File>(new File(File::Opening{
      .fs = shared_from_this(),
      .home = root_.Share(),
      .fd = std::move(opened.fd),
      .name = std::string(name),
      .local = path,
      .dir = S_ISDIR(opened.st.st_mode),
  }));
}

Result<FS::Opened> FS::open_reading(std::string_view name, const std::string& path) const {
  auto fd = root_.OpenFile(path, O_RDONLY | kOpenExtra, 0);
  if (!fd) {
    // Without Read and List the account may not even learn whether the path exists.
    if (!perms_.Read && !perms_.List) return fail(deny(kOpOpen, name));
    return fail(host_error(kOpOpen, name, fd.error()));
  }
  Opened opened{std::move(*fd), {}};
  if (::fstat(opened.fd.get(), &opened.st) != 0) return fail(errno_error(kOpOpen, name, errno));
  const bool allowed = S_ISDIR(opened.st.st_mode) ? perms_.List : perms_.Read;
  if (!allowed) return fail(deny(kOpOpen, name));
  return opened;
}

// Whether the upload made the file ("fresh") decides whether a failed upload may remove it, so
// it is settled by the kernel, not by looking first: with O_CREAT alone, an exclusive create is
// tried, and only if the file exists is it opened as it is.
Result<std::shared_ptr<File>> FS::open_writing(std::string_view name, const std::string& path,
                                               int flags, uint32_t mode) {
  OpenRequest req(flags);
  if (!perms_.Write || (req.access == O_RDWR && !perms_.Read)) return fail(deny(kOpOpen, name));
  if (req.trunc && !perms_.Delete) {
    // Emptying existing content needs Delete; making a new file does not.
    if (!req.create) return fail(deny(kOpOpen, name));
    req.trunc = false;
    req.excl = true;
  }
  const mode_t perm = (mode & 0666) != 0 ? (mode & 0666) : kDefaultFileMode;

  bool fresh = req.trunc || req.excl;
  DirResult<Fd> fd = std::unexpected(DirError{ENOENT, false});
  if (req.create && !fresh) {
    OpenRequest exclusive = req;
    exclusive.excl = true;
    fd = root_.OpenFile(path, exclusive.host_flags(), perm);
    fresh = fd.has_value();
    if (!fd && fd.error().errnum == EEXIST) {
      OpenRequest existing = req;
      existing.create = false;
      fd = root_.OpenFile(path, existing.host_flags(), 0);
    }
    // Gone again in between, or a dangling link inside the home: open as asked.
    if (!fd && fd.error().errnum == ENOENT) fd = root_.OpenFile(path, req.host_flags(), perm);
  } else {
    fd = root_.OpenFile(path, req.host_flags(), perm);
  }
  if (!fd) {
    if (fd.error().errnum == EEXIST && !perms_.Delete) return fail(deny(kOpOpen, name));
    return fail(host_error(kOpOpen, name, fd.error()));
  }
  return std::shared_ptr<File>(new File(File::Opening{
      .fs = shared_from_this(),
      .home = root_.Share(),
      .fd = std::move(*fd),
      .name = std::string(name),
      .local = path,
      .writing = true,
      .fresh = fresh,
      .appending = req.append,
  }));
}

// --- looking ---

Result<FileInfo> FS::stat_as(std::string_view op, std::string_view name, bool follow) const {
  const std::string path = TRY(resolve(op, name));
  auto st = follow ? root_.Stat(path) : root_.Lstat(path);
  if (!perms_.Read && !perms_.List) {
    // Only an existing folder may be looked at; anything else could tell what a file is.
    if (st && S_ISDIR(st->st_mode)) return file_info(std::string(base_name(path)), *st);
    return fail(deny(op, name));
  }
  if (!st) return fail(host_error(op, name, st.error()));
  return file_info(std::string(base_name(path)), *st);
}

Result<FileInfo> FS::Stat(std::string_view name) {
  return stat_as(kOpStat, name, true);
}

Result<FileInfo> FS::Lstat(std::string_view name) {
  return stat_as(kOpLstat, name, false);
}

Result<struct statvfs> FS::StatVfs(std::string_view name) {
  const std::string path = TRY(resolve(kOpStatvfs, name));
  if (!perms_.Read && !perms_.List) {
    // Whether the path exists is what an answer would tell; only a folder may be asked about.
    auto st = root_.Stat(path);
    if (!st || !S_ISDIR(st->st_mode)) return fail(deny(kOpStatvfs, name));
  }
  auto sv = root_.StatVfs(path);
  if (!sv) return fail(host_error(kOpStatvfs, name, sv.error()));
  return *sv;
}

Result<std::vector<FileInfo>> FS::ReadDir(std::string_view name) {
  const std::string path = TRY(resolve(kOpOpen, name));
  const Opened opened = TRY(open_reading(name, path));
  if (!S_ISDIR(opened.st.st_mode)) return fail(errno_error(kOpReaddir, name, ENOTDIR));
  auto entries = read_all_infos(opened.fd.get());
  if (!entries) return fail(errno_error(kOpReaddir, name, entries.error()));
  std::ranges::sort(*entries, {}, &FileInfo::name);
  return std::move(*entries);
}

// --- changing ---

Status FS::Mkdir(std::string_view name, uint32_t mode) {
  const std::string path = TRY(resolve(kOpMkdir, name));
  if (!perms_.Write) return fail(deny(kOpMkdir, name));
  const mode_t perm = (mode & 0777) != 0 ? (mode & 0777) : kDefaultDirMode;
  if (auto r = root_.Mkdir(path, perm); !r) return fail(host_error(kOpMkdir, name, r.error()));
  log_.Info(log::events::kMkdir, {{"path", name}});
  return {};
}

Status FS::MkdirAll(std::string_view name, uint32_t mode) {
  const std::string path = TRY(resolve(kOpMkdir, name));
  if (!perms_.Write) return fail(deny(kOpMkdir, name));
  const mode_t perm = (mode & 0777) != 0 ? (mode & 0777) : kDefaultDirMode;
  if (auto r = root_.MkdirAll(path, perm); !r) return fail(host_error(kOpMkdir, name, r.error()));
  log_.Info(log::events::kMkdir, {{"path", name}});
  return {};
}

Status FS::Remove(std::string_view name) {
  const std::string path = TRY(resolve(kOpRemove, name));
  if (!perms_.Delete || path == ".") return fail(deny(kOpRemove, name));
  if (auto r = root_.Remove(path); !r) return fail(host_error(kOpRemove, name, r.error()));
  log_.Info(log::events::kDelete, {{"path", name}});
  return {};
}

Status FS::RemoveAll(std::string_view name) {
  const std::string path = TRY(resolve(kOpRemove, name));
  if (!perms_.Delete || path == ".") return fail(deny(kOpRemove, name));
  if (auto r = root_.RemoveAll(path); !r) return fail(host_error(kOpRemove, name, r.error()));
  log_.Info(log::events::kDelete, {{"path", name}});
  return {};
}

// Without Delete the kernel itself refuses to replace (RENAME_NOREPLACE), so nothing can appear
// at the new name between the look and the rename.
Status FS::Rename(std::string_view old_name, std::string_view new_name) {
  const std::string from = TRY(resolve(kOpRename, old_name));
  const std::string to = TRY(resolve(kOpRename, new_name));
  if (!perms_.Write || from == "." || to == ".") return fail(deny(kOpRename, old_name));
  if (!perms_.Delete && root_.Lstat(to)) return fail(deny(kOpRename, new_name));
  if (auto r = root_.Rename(from, to, !perms_.Delete); !r) {
    if (r.error().errnum == EEXIST && !perms_.Delete) return fail(deny(kOpRename, new_name));
    return fail(host_error(kOpRename, old_name, r.error()));
  }
  log_.Info(log::events::kRename, {{"path", old_name}, {"target", new_name}});
  return {};
}

Status FS::Truncate(std::string_view name, int64_t size) {
  const std::string path = TRY(resolve(kOpTruncate, name));
  if (!perms_.Write) return fail(deny(kOpTruncate, name));
  const int64_t limit = max_size();
  if (limit > 0 && size > limit) {
    return fail(path_error(kOpTruncate, name, kTooLargeReason, ErrorKind::too_large));
  }
  if (size < 0) return fail(errno_error(kOpTruncate, name, EINVAL));
  auto fd = root_.OpenFile(path, O_WRONLY | kOpenExtra, 0);
  if (!fd) return fail(host_error(kOpTruncate, name, fd.error()));
  if (!perms_.Delete) {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(errno_error(kOpTruncate, name, errno));
    if (size < st.st_size) return fail(deny(kOpTruncate, name));
  }
  if (::ftruncate(fd->get(), size) != 0) return fail(errno_error(kOpTruncate, name, errno));
  return {};
}

Status FS::Chmod(std::string_view name, uint32_t mode) {
  const std::string path = TRY(resolve(kOpChmod, name));
  if (!perms_.Write) return fail(deny(kOpChmod, name));
  if (auto r = root_.Chmod(path, mode & 0777); !r) {
    return fail(host_error(kOpChmod, name, r.error()));
  }
  return {};
}

Status FS::Chown(std::string_view name, int64_t, int64_t) {
  return fail(deny(kOpChown, name));
}

Status FS::Chtimes(std::string_view name, Timestamp atime, Timestamp mtime) {
  const std::string path = TRY(resolve(kOpChtimes, name));
  if (!perms_.Write) return fail(deny(kOpChtimes, name));
  const timespec a = to_timespec(atime);
  const timespec m = to_timespec(mtime);
  if (auto r = root_.Chtimes(path, &a, &m); !r)
    return fail(host_error(kOpChtimes, name, r.error()));
  return {};
}

}  // namespace qs::vfs
