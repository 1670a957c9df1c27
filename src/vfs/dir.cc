// The confining directory handle. Every name a client can influence is resolved by openat2(2)
// with RESOLVE_BENEATH, or handed as a single final component to an *at call on a parent fd that
// was resolved that way; nothing here ever resolves a client's path by string outside the
// kernel.
#include "vfs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace qs::vfs {
namespace {

// fchmodat2(2) (Linux 6.6) is the only chmod that accepts AT_EMPTY_PATH on an O_PATH fd; the C
// library here predates it. New system calls share one number on every architecture.
#ifndef SYS_fchmodat2
constexpr long kSysFchmodat2 = 452;
#else
constexpr long kSysFchmodat2 = SYS_fchmodat2;
#endif

// openat2 answers EAGAIN when a concurrent rename could have let ".." escape; the man page
// invites a retry. A bound keeps a hostile renamer from pinning the thread.
constexpr int kAgainAttempts = 32;
// Passes over one folder during RemoveAll; each pass must remove something to be followed by
// another, and a bound keeps a client that keeps adding entries from holding the thread.
constexpr int kRemovePasses = 16;

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

std::unexpected<DirError> host(int errnum) {
  return std::unexpected(DirError{errnum, false});
}

DirResult<void> check(int rc) {
  if (rc != 0) return host(errno);
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStreamPtr = std::unique_ptr<DIR, DirCloser>;

// The names in a folder other than "." and "..", read from its start.
DirResult<std::vector<std::string>> read_names(DIR* d) {
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return host(errno);
      return names;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

int remove_tree(int parent, const std::string& name);

bool climbs(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    if (rel.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Removes one entry of a folder being emptied: a non-folder (a link included) by unlinkat, a
// folder by descending. Returns 0 or the errno value.
int remove_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  const int err = errno;
  if (err == ENOENT) return 0;
  if (err == EISDIR) return remove_tree(dir, name);
  return err;
}

// Empties the folder `name` in `parent` and removes it. The folder is opened with
// RESOLVE_NO_SYMLINKS and O_NOFOLLOW, so a link swapped in for it is removed as a link and never
// walked into. One fd is held per level.
int remove_tree(int parent, const std::string& name) {
  auto opened =
      open_beneath(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS);
  if (!opened) {
    const int err = opened.error().errnum;
    if (err == ENOENT) return 0;
    // No longer a folder (a link or a file took its place): remove that entry instead.
    if (err != ELOOP && err != ENOTDIR) return err;
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  DirStreamPtr stream(::fdopendir(opened->get()));
  if (!stream) return errno;
  opened->release();
  const int dir = ::dirfd(stream.get());

  int first_err = 0;
  for (int pass = 0; pass < kRemovePasses; ++pass) {
    auto names = read_names(stream.get());
    if (!names) return names.error().errnum;
    if (names->empty()) break;
    bool progress = false;
    for (const std::string& n : *names) {
      const int err = remove_entry(dir, n);
      if (err == 0)
        progress = true;
      else if (first_err == 0)
        first_err = err;
    }
    if (!progress) break;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  return first_err != 0 ? first_err : errno;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return EBADF;
  // Linux frees the descriptor even when close reports an error, so it is never retried.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

DirResult<Fd> open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode,
                           uint64_t extra_resolve) {
  // A NUL would silently cut the path short in the kernel; nothing legitimate contains one.
  if (rel.find('\0') != std::string_view::npos) return host(EINVAL);
  const std::string path(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode without O_CREAT
  how.resolve = kBeneath | extra_resolve;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && attempt < kAgainAttempts) continue;
    // With RESOLVE_BENEATH, EXDEV means the resolution tried to leave the folder: through
    // "..", an absolute link, or a relative link climbing out (openat2(2)).
    return std::unexpected(DirError{err, err == EXDEV});
  }
}

struct Dir::Parent {
  Fd dir;
  std::string base;  // one component, or "." for the folder itself
};

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) fd_.store(other.fd_.exchange(nullptr));
  return *this;
}

Result<Dir> Dir::Open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(sys_error(errno, "open", path.string()));
  // Confinement rests on openat2; there is no unconfined fallback.
  auto probe = open_beneath(fd.get(), ".", O_PATH | O_DIRECTORY);
  if (!probe) {
    const int err = probe.error().errnum;
    if (err == ENOSYS) {
      return fail("openat2 is not available: this kernel cannot confine file access");
    }
    return fail(sys_error(err, "open", path.string()));
  }
  return Dir(std::move(fd));
}

DirResult<std::shared_ptr<const Fd>> Dir::hold() const {
  auto fd = fd_.load();
  if (!fd) return host(EBADF);
  return fd;
}

DirResult<Dir::Parent> Dir::parent_of(std::string_view rel) const {
  const auto root = TRY(hold());
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "." : rel.substr(0, slash);
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (base.empty() || base == "..") return host(EINVAL);
  Fd parent = TRY(open_beneath(root->get(), dir, O_PATH | O_DIRECTORY));
  return Parent{std::move(parent), std::string(base)};
}

DirResult<Dir> Dir::OpenDir(std::string_view rel) const {
  const auto root = TRY(hold());
  return Dir(TRY(open_beneath(root->get(), rel, O_PATH | O_DIRECTORY)));
}

DirResult<Fd> Dir::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  const auto root = TRY(hold());
  return open_beneath(root->get(), rel, flags, mode);
}

DirResult<Fd> Dir::OpenPath(std::string_view rel) const {
  const auto root = TRY(hold());
  return open_beneath(root->get(), rel, O_PATH);
}

DirResult<struct stat> Dir::Stat(std::string_view rel) const {
  const Fd fd = TRY(OpenPath(rel));
  struct stat st {};
  TRY(check(::fstat(fd.get(), &st)));
  return st;
}

DirResult<struct stat> Dir::Lstat(std::string_view rel) const {
  const Parent p = TRY(parent_of(rel));
  struct stat st {};
  TRY(check(::fstatat(p.dir.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW)));
  return st;
}

// fstatvfs(3) is one of the calls an O_PATH fd allows (it is fstatfs(2) underneath).
DirResult<struct statvfs> Dir::StatVfs(std::string_view rel) const {
  const Fd fd = TRY(OpenPath(rel));
  struct statvfs sv {};
  TRY(check(::fstatvfs(fd.get(), &sv)));
  return sv;
}

DirResult<void> Dir::Mkdir(std::string_view rel, mode_t mode) const {
  const Parent p = TRY(parent_of(rel));
  return check(::mkdirat(p.dir.get(), p.base.c_str(), mode));
}

// Component by component: each parent is opened beneath the root by its whole prefix, so a link
// met on the way is followed only while it stays beneath, like any other path here.
// An absolute path or a ".." is refused before anything is made, so a path that would end
// outside leaves no folders behind on its way.
DirResult<void> Dir::MkdirAll(std::string_view rel, mode_t mode) const {
  const auto root = TRY(hold());
  if (open_beneath(root->get(), rel, O_PATH | O_DIRECTORY)) return {};
  if (rel.starts_with('/') || climbs(rel)) return std::unexpected(DirError{EXDEV, true});
  std::string prefix;
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    const std::string comp(rel.substr(start, end - start));
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    const Fd parent =
        TRY(open_beneath(root->get(), prefix.empty() ? "." : prefix, O_PATH | O_DIRECTORY));
    if (::mkdirat(parent.get(), comp.c_str(), mode) != 0 && errno != EEXIST) return host(errno);
    prefix += prefix.empty() ? comp : "/" + comp;
  }
  // The last component may have existed as something other than a folder.
  TRY(open_beneath(root->get(), prefix.empty() ? "." : prefix, O_PATH | O_DIRECTORY));
  return {};
}

DirResult<void> Dir::Remove(std::string_view rel) const {
  const Parent p = TRY(parent_of(rel));
  if (::unlinkat(p.dir.get(), p.base.c_str(), 0) == 0) return {};
  const int unlink_err = errno;
  if (::unlinkat(p.dir.get(), p.base.c_str(), AT_REMOVEDIR) == 0) return {};
  const int rmdir_err = errno;
  // Which failure tells the story: rmdir's, unless the entry was no folder at all.
  return host(rmdir_err != ENOTDIR ? rmdir_err : unlink_err);
}

DirResult<void> Dir::RemoveAll(std::string_view rel) const {
  const Parent p = TRY(parent_of(rel));
  if (p.base == ".") return host(EINVAL);
  if (::unlinkat(p.dir.get(), p.base.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return host(errno);
  const int err = remove_tree(p.dir.get(), p.base);
  if (err != 0) return host(err);
  return {};
}

DirResult<void> Dir::RemoveIfSame(std::string_view rel, dev_t dev, ino_t ino) const {
  const Parent p = TRY(parent_of(rel));
  struct stat st {};
  TRY(check(::fstatat(p.dir.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW)));
  if (st.st_dev != dev || st.st_ino != ino) return host(ESTALE);
  return check(::unlinkat(p.dir.get(), p.base.c_str(), 0));
}

DirResult<void> Dir::Rename(std::string_view from, std::string_view to, bool no_replace) const {
  const Parent src = TRY(parent_of(from));
  const Parent dst = TRY(parent_of(to));
  const char* s = src.base.c_str();
  const char* d = dst.base.c_str();
  if (!no_replace) return check(::renameat(src.dir.get(), s, dst.dir.get(), d));
  if (::renameat2(src.dir.get(), s, dst.dir.get(), d, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return host(errno);
  // A file system without RENAME_NOREPLACE answers EINVAL; check and rename instead, the one
  // place with a window, and only on such file systems.
  struct stat st {};
  if (::fstatat(dst.dir.get(), d, &st, AT_SYMLINK_NOFOLLOW) == 0) return host(EEXIST);
  return check(::renameat(src.dir.get(), s, dst.dir.get(), d));
}

DirResult<void> Dir::Chmod(std::string_view rel, mode_t mode) const {
  const Fd fd = TRY(OpenPath(rel));
  if (::syscall(kSysFchmodat2, fd.get(), "", mode, AT_EMPTY_PATH) == 0) return {};
  if (errno != ENOSYS) return host(errno);
  // Before Linux 6.6: chmod through the fd's own /proc entry, which names exactly the file
  // already opened beneath the folder.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  return check(::chmod(self.c_str(), mode));
}

DirResult<void> Dir::Chtimes(std::string_view rel, const struct timespec* atime,
                             const struct timespec* mtime) const {
  const Fd fd = TRY(OpenPath(rel));
  struct timespec times[2];
  times[0] = atime ? *atime : timespec{0, UTIME_OMIT};
  times[1] = mtime ? *mtime : timespec{0, UTIME_OMIT};
  // utimensat(2) with AT_EMPTY_PATH acts on an O_PATH fd itself.
  return check(::utimensat(fd.get(), "", times, AT_EMPTY_PATH));
}

}  // namespace qs::vfs
