// The confining directory handle: a folder fd through which every path operation is resolved by
// the kernel, so that no path, however written and whatever links it meets, reaches a file
// outside the folder.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qs::vfs {

// An owned file descriptor, closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and returns close(2)'s errno (0 on success); close reports delayed write errors.
  int close();

 private:
  int fd_ = -1;
};

// Why a directory-handle call failed. `escaped` marks a resolution that would have left the
// folder (openat2 reports EXDEV for RESOLVE_BENEATH); every other failure is the host's errno.
// Host paths never travel in a DirError, so callers can word messages with the client's names.
struct DirError {
  int errnum = 0;
  bool escaped = false;
};
template <class T>
using DirResult = std::expected<T, DirError>;

// A folder opened as an O_PATH fd; every path it takes is relative to it, with '/' as the
// separator, and is resolved with openat2(2) RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, or with an
// *at call on a parent fd resolved that way and the final component alone. "..", absolute paths
// and symbolic links that lead outside therefore fail in the kernel, with no window between a
// check and its use. Links that stay beneath the folder are followed where the operation
// follows them.
//
// Safe for use from several threads at once. Close() drops this handle's reference; the fd
// itself is closed when the last operation that was running on it ends, so a closed handle's fd
// number can never be reused under a running operation.
class Dir {
 public:
  Dir() = default;  // closed
  Dir(Dir&& other) noexcept : fd_(other.fd_.exchange(nullptr)) {}
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens a host folder as a handle. The path is the administrator's, not confined; this is also
  // where a kernel without openat2 is refused.
  static Result<Dir> Open(const std::filesystem::path& path);

  bool is_open() const { return fd_.load() != nullptr; }
  void Close() { fd_.store(nullptr); }
  // Another handle on the same folder, open until both are closed.
  Dir Share() const {
    Dir d;
    d.fd_.store(fd_.load());
    return d;
  }

  // A handle on a folder beneath this one.
  DirResult<Dir> OpenDir(std::string_view rel) const;
  // Opens a file, following a final link only while it stays beneath. Flags as open(2);
  // O_CLOEXEC is always added.
  DirResult<Fd> OpenFile(std::string_view rel, int flags, mode_t mode) const;
  // An O_PATH fd on the path's target (a final link followed beneath), for fstat and friends.
  DirResult<Fd> OpenPath(std::string_view rel) const;

  DirResult<struct stat> Stat(std::string_view rel) const;   // follows a final link beneath
  DirResult<struct stat> Lstat(std::string_view rel) const;  // the final link itself
  // The file system holding the path's target (a final link followed beneath).
  DirResult<struct statvfs> StatVfs(std::string_view rel) const;

  DirResult<void> Mkdir(std::string_view rel, mode_t mode) const;
  // Creates the folder and any missing parents; an existing folder is fine.
  DirResult<void> MkdirAll(std::string_view rel, mode_t mode) const;
  // A file, a link or an empty folder.
  DirResult<void> Remove(std::string_view rel) const;
  // A file, a link or a whole tree; links inside are removed, never followed.
  DirResult<void> RemoveAll(std::string_view rel) const;
  // Removes the file only while the path still names the file (device, inode) given.
  DirResult<void> RemoveIfSame(std::string_view rel, dev_t dev, ino_t ino) const;
  // An existing file at `to` is replaced, unless `no_replace` is set (then EEXIST).
  DirResult<void> Rename(std::string_view from, std::string_view to, bool no_replace) const;

  DirResult<void> Chmod(std::string_view rel, mode_t mode) const;
  // A null pointer for either time leaves it unchanged.
  DirResult<void> Chtimes(std::string_view rel, const struct timespec* atime,
                          const struct timespec* mtime) const;

 private:
  explicit Dir(Fd fd) : fd_(std::make_shared<const Fd>(std::move(fd))) {}
  struct Parent;
  DirResult<Parent> parent_of(std::string_view rel) const;
  // The fd, shared for the length of one operation; EBADF once closed.
  DirResult<std::shared_ptr<const Fd>> hold() const;

  std::atomic<std::shared_ptr<const Fd>> fd_;
};

// openat2(2) beneath `dirfd` with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS and O_CLOEXEC,
// retried while the kernel reports EAGAIN for a racing "..", and EINTR.
DirResult<Fd> open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0,
                           uint64_t extra_resolve = 0);

}  // namespace qs::vfs
