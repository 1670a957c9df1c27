// The confined file system of a signed-in session and its file handles. Every file operation of
// a client passes here: its path is turned into a path inside the home, its permissions are
// checked, the kernel resolves it beneath the home, and refusals, changes and transfers are
// reported as events. Names in events and errors are always the client's own.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/log.h"
#include "vfs/dir.h"
#include "vfs/perms.h"

namespace qs::vfs {

// What stat tells of a file.
struct FileInfo {
  std::string name;  // the last element of the path, or of a folder's entry
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode, with the type bits
  Timestamp mtime;    // in UTC
  Timestamp atime;    // in UTC
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;

  bool is_dir() const { return S_ISDIR(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
  bool is_regular() const { return S_ISREG(mode); }
  uint32_t perm() const { return mode & 07777; }
};

// The reason of an upload refused for the limit.
inline constexpr std::string_view kTooLargeReason = "file is larger than the upload limit";

// Opens the account's home `home` (forward slashes, relative) beneath the shared root `root`,
// creating it with its missing parents (0755) when needed, so that the home can never lie
// outside the root. "." is the root itself. Errors name host paths: they are for the
// administrator, never for the client.
Result<Dir> OpenHome(const std::filesystem::path& root, std::string_view home);

class File;

// One session's view of its home. Shared by the session and every File it opened (a File keeps
// its FS alive for the limit, the meter, the logger and the directory handle).
//
// Used from several threads at once without a lock: the permissions are fixed, and the meter
// and limit are set, if at all, before the first request.
class FS : public std::enable_shared_from_this<FS> {
 public:
  // `log` is the session's logger, carrying proto, remote and user. `max_size` <= 0 means no
  // upload limit. `meter` may be null; it is not owned: the session that offers it must outlive
  // this FS and every File opened through it.
  static std::shared_ptr<FS> New(Dir root, Perms perms, log::Logger log, int64_t max_size,
                                 Meter* meter);

  // Flags are open(2)'s: O_RDONLY, O_WRONLY or O_RDWR, plus any of O_CREAT, O_EXCL, O_TRUNC,
  // O_APPEND; other bits are ignored. O_EXCL counts only with O_CREAT.
  Result<std::shared_ptr<File>> OpenFile(std::string_view name, int flags, uint32_t mode);
  Result<std::shared_ptr<File>> Open(std::string_view name);    // read-only
  Result<std::shared_ptr<File>> Create(std::string_view name);  // read-write, create, truncate

  Result<FileInfo> Stat(std::string_view name);   // follows a final link (beneath the home)
  Result<FileInfo> Lstat(std::string_view name);  // describes the link itself
  // The file system the path lies on, with the look-up rule of Stat: an account without Read
  // and List may ask only about an existing folder.
  Result<struct statvfs> StatVfs(std::string_view name);
  // The folder's entries, described as by Lstat, sorted by the bytes of their names.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name);

  Status Mkdir(std::string_view name, uint32_t mode);
  Status MkdirAll(std::string_view name, uint32_t mode);
  Status Remove(std::string_view name);     // a file, a link or an empty folder
  Status RemoveAll(std::string_view name);  // a whole tree; links in it are removed, not followed
  Status Rename(std::string_view old_name, std::string_view new_name);
  Status Truncate(std::string_view name, int64_t size);
  Status Chmod(std::string_view name, uint32_t mode);
  Status Chown(std::string_view name, int64_t uid, int64_t gid);  // always refused
  Status Chtimes(std::string_view name, Timestamp atime, Timestamp mtime);

  std::string_view Name() const { return "quaystone"; }
  // Closes the home's handle; later operations fail. Files already open stay usable.
  Status Close();

  void SetMeter(Meter* meter) { meter_.store(meter, std::memory_order_release); }
  void SetMaxFileSize(int64_t bytes) { max_size_.store(bytes, std::memory_order_release); }

  const Perms& perms() const { return perms_; }

 private:
  friend class File;
  struct Passkey {};

 public:
  FS(Passkey, Dir root, Perms perms, log::Logger log, int64_t max_size, Meter* meter);

 private:
  struct Opened;  // an fd opened for reading, with what fstat said of it

  Result<std::string> resolve(std::string_view op, std::string_view name) const;
  Error deny(std::string_view op, std::string_view name) const;
  Error host_error(std::string_view op, std::string_view name, const DirError& err) const;

  Result<Opened> open_reading(std::string_view name, const std::string& local) const;
  Result<std::shared_ptr<File>> open_writing(std::string_view name, const std::string& local,
                                             int flags, uint32_t mode);
  Result<FileInfo> stat_as(std::string_view op, std::string_view name, bool follow) const;

  int64_t max_size() const { return max_size_.load(std::memory_order_acquire); }
  Meter* meter() const { return meter_.load(std::memory_order_acquire); }

  Dir root_;
  const Perms perms_;
  const log::Logger log_;
  std::atomic<int64_t> max_size_;
  std::atomic<Meter*> meter_;
};

// A file or folder opened through an FS. Counts the bytes it moves into the session's meter as
// they move, holds every write against the upload limit, and reports the transfer as one event
// when closed. Reads, WriteAt calls and counting may run on several threads at once; Write and
// Seek are serialised with each other. After Close every operation fails with "file already
// closed".
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, with the closing event, if Close was never called

  const std::string& Name() const { return name_; }
  bool is_dir() const { return dir_; }

  // 0 bytes means the end of the file.
  Result<size_t> Read(std::span<char> buf);
  // Fills `buf` unless the file ends first; fewer bytes (0 included) means it ended.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // Writes all of `data` at the handle's position, or nothing when the limit refuses it.
  Result<size_t> Write(std::string_view data);
  // Writes all of `data` at `offset`. On a handle opened with O_APPEND the data goes to the end
  // whatever the offset, as the host does it, and the limit is held against that real end.
  Result<size_t> WriteAt(std::string_view data, int64_t offset);
  Result<size_t> WriteString(std::string_view text) { return Write(text); }
  Result<int64_t> Seek(int64_t offset, int whence);
  Status Truncate(int64_t size);
  Result<FileInfo> Stat();
  Status Sync();
  // A folder's entries in the host's order, described as by Lstat. `n` <= 0: all that are left.
  // `n` > 0: at most n; an empty result (and no error) means the folder has no more entries.
  Result<std::vector<FileInfo>> Readdir(int n);
  Result<std::vector<std::string>> Readdirnames(int n);

  // Records why the transfer on this handle broke off; a later call replaces an earlier one.
  void TransferError(const Error& err);
  // Closes once and reports the transfer; every call returns the first call's result.
  Status Close();

 private:
  friend class FS;
  struct Opening {
    std::shared_ptr<FS> fs;
    Dir home;
    Fd fd;
    std::string name;
    std::string local;
    bool dir = false;
    bool writing = false;
    bool fresh = false;
    bool appending = false;
  };
  explicit File(Opening o);

  class Listing;

  Status fits(int64_t end);
  Result<int64_t> write_position(int fd);
  Result<size_t> write_at_end(std::string_view data);
  void count_read(int64_t n);
  void count_written(int64_t n);
  Status close_once();
  void report_close();
  Error closed_error(std::string_view op) const;
  Error op_error(std::string_view op, int errnum) const;
  template <class T>
  Result<T> list(int n);

  const std::shared_ptr<FS> fs_;
  // The home, shared with the FS, so that a fresh file that outgrew the limit is removed even
  // when the session closed its FS before this handle.
  const Dir home_;
  const std::string name_;
  const std::string local_;
  const bool dir_;
  const bool writing_;
  const bool fresh_;
  const bool appending_;

  // Every use of fd_ holds this shared; closing holds it exclusively, so the fd number is never
  // used after it has been closed and possibly reused for another file.
  mutable std::shared_mutex fd_mu_;
  Fd fd_;
  dev_t dev_ = 0;  // the file's identity, for removing exactly this file at close
  ino_t ino_ = 0;
  std::mutex pos_mu_;  // serialises Write and Seek
  std::mutex list_mu_;
  std::unique_ptr<Listing> listing_;

  std::atomic<bool> too_large_{false};
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> written_{0};
  std::atomic<std::shared_ptr<const Error>> failed_;
  std::once_flag close_once_;
  Status close_result_;
};

}  // namespace qs::vfs
