// File handles: the upload limit on every write, live transfer counts, and one event at close.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "log/events.h"
#include "vfs/errors.h"
#include "vfs/listing.h"
#include "vfs/path.h"
#include "vfs/vfs.h"

namespace qs::vfs {
namespace {

constexpr std::string_view kOpRead = "read";
constexpr std::string_view kOpWrite = "write";
constexpr std::string_view kOpSeek = "seek";
constexpr std::string_view kOpTruncate = "truncate";
constexpr std::string_view kOpStat = "stat";
constexpr std::string_view kOpSync = "sync";
constexpr std::string_view kOpReaddir = "readdir";
constexpr std::string_view kOpClose = "close";

// Where a write of `len` bytes starting at `start` ends, saturated instead of overflowing.
int64_t end_of(int64_t start, size_t len) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (len > static_cast<uint64_t>(kMax - start)) return kMax;
  return start + static_cast<int64_t>(len);
}

// write(2)/pwrite(2) until all is written; `written` tells how much got out before an error.
int write_all(int fd, std::string_view data, int64_t offset, bool positional, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const char* p = data.data() + written;
    const size_t left = data.size() - written;
    const ssize_t n = positional ? ::pwrite(fd, p, left, offset + static_cast<int64_t>(written))
                                 : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// Reading a folder handle's entries bit by bit keeps its place between calls.
class File::Listing {
 public:
  explicit Listing(DirStream s) : stream(std::move(s)) {}
  DirStream stream;
};

File::File(Opening o)
    : fs_(std::move(o.fs)),
      home_(std::move(o.home)),
      name_(std::move(o.name)),
      local_(std::move(o.local)),
      dir_(o.dir),
      writing_(o.writing),
      fresh_(o.fresh),
      appending_(o.appending),
      fd_(std::move(o.fd)) {
  struct stat st {};
  // Without an identity (0, 0) a too-large fresh file is left in place rather than risk
  // removing whatever else might by then sit at its path.
  if (fresh_ && ::fstat(fd_.get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

File::~File() {
  (void)Close();
}

Error File::closed_error(std::string_view op) const {
  return path_error(op, name_, kClosedReason, ErrorKind::closed);
}

Error File::op_error(std::string_view op, int errnum) const {
  return errno_error(op, name_, errnum);
}

// --- counting and the limit ---

void File::count_read(int64_t n) {
  if (n <= 0) return;
  read_.fetch_add(n, std::memory_order_relaxed);
  if (dir_) return;
  if (Meter* m = fs_->meter()) m->Downloaded(n);
}

void File::count_written(int64_t n) {
  if (n <= 0) return;
  written_.fetch_add(n, std::memory_order_relaxed);
  if (Meter* m = fs_->meter()) m->Uploaded(n);
}

Status File::fits(int64_t end) {
  const int64_t limit = fs_->max_size();
  if (limit > 0 && end > limit) {
    too_large_.store(true);
    return fail(path_error(kOpWrite, name_, kTooLargeReason, ErrorKind::too_large));
  }
  return {};
}

// --- reading ---

Result<size_t> File::Read(std::span<char> buf) {
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpRead));
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) {
      count_read(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return fail(op_error(kOpRead, errno));
  }
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0) return fail(op_error(kOpRead, EINVAL));
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpRead));
  size_t got = 0;
  int err = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd_.get(), buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    got += static_cast<size_t>(n);
  }
  count_read(static_cast<int64_t>(got));
  if (err != 0) return fail(op_error(kOpRead, err));
  return got;
}

// --- writing ---

// Where a sequential write will land: the fd's own offset, which Seek and Read move as well, or
// for an appending handle the file's end. Only needed to hold the write against a limit.
Result<int64_t> File::write_position(int fd) {
  if (appending_) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(op_error(kOpWrite, errno));
    return st.st_size;
  }
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return fail(op_error(kOpWrite, errno));
  return pos;
}

Result<size_t> File::Write(std::string_view data) {
  std::lock_guard pos_lock(pos_mu_);
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpWrite));
  if (fs_->max_size() > 0) {
    const int64_t at = TRY(write_position(fd_.get()));
    TRY(fits(end_of(at, data.size())));
  }
  size_t written = 0;
  const int err = write_all(fd_.get(), data, 0, false, written);
  count_written(static_cast<int64_t>(written));
  if (err != 0) return fail(op_error(kOpWrite, err));
  return written;
}

// On Linux pwrite(2) to an O_APPEND fd appends whatever the offset (pwrite(2), BUGS). Holding
// such a write against its offset would let a client grow the file past the limit with writes
// "at offset 0", so an appending handle writes at the end, checked against the real size, as a
// sequential Write does. The SFTP engine's append mode relies on exactly this.
Result<size_t> File::WriteAt(std::string_view data, int64_t offset) {
  if (appending_) return Write(data);
  if (offset < 0) return fail(op_error(kOpWrite, EINVAL));
  TRY(fits(end_of(offset, data.size())));
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpWrite));
  size_t written = 0;
  const int err = write_all(fd_.get(), data, offset, true, written);
  count_written(static_cast<int64_t>(written));
  if (err != 0) return fail(op_error(kOpWrite, err));
  return written;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  std::lock_guard pos_lock(pos_mu_);
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpSeek));
  const off_t pos = ::lseek(fd_.get(), offset, whence);
  if (pos < 0) return fail(op_error(kOpSeek, errno));
  return pos;
}

// Held to the same rules as truncating by name: the limit, and Delete to shorten content.
Status File::Truncate(int64_t size) {
  if (size < 0) return fail(op_error(kOpTruncate, EINVAL));
  TRY(fits(size));
  bool shortens = false;
  {
    std::shared_lock lock(fd_mu_);
    if (!fd_.valid()) return fail(closed_error(kOpTruncate));
    if (!fs_->perms().Delete) {
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) return fail(op_error(kOpTruncate, errno));
      shortens = size < st.st_size;
    }
    if (!shortens && ::ftruncate(fd_.get(), size) != 0) {
      return fail(op_error(kOpTruncate, errno));
    }
  }
  if (shortens) return fail(fs_->deny(kOpTruncate, name_));  // logged outside the lock
  return {};
}

// --- asking ---

Result<FileInfo> File::Stat() {
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpStat));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(op_error(kOpStat, errno));
  return file_info(std::string(base_name(local_)), st);
}

Status File::Sync() {
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpSync));
  if (::fsync(fd_.get()) != 0) return fail(op_error(kOpSync, errno));
  return {};
}

template <class T>
Result<T> File::list(int n) {
  std::shared_lock lock(fd_mu_);
  if (!fd_.valid()) return fail(closed_error(kOpReaddir));
  if (!dir_) return fail(op_error(kOpReaddir, ENOTDIR));
  std::lock_guard list_lock(list_mu_);
  if (!listing_) {
    auto stream = DirStream::Open(fd_.get());
    if (!stream) return fail(op_error(kOpReaddir, stream.error()));
    listing_ = std::make_unique<Listing>(std::move(*stream));
  }
  std::expected<T, int> got;
  if constexpr (std::is_same_v<T, std::vector<FileInfo>>) {
    got = listing_->stream.Infos(n);
  } else {
    got = listing_->stream.Names(n);
  }
  if (!got) return fail(op_error(kOpReaddir, got.error()));
  return std::move(*got);
}

Result<std::vector<FileInfo>> File::Readdir(int n) {
  return list<std::vector<FileInfo>>(n);
}

Result<std::vector<std::string>> File::Readdirnames(int n) {
  return list<std::vector<std::string>>(n);
}

// --- closing ---

void File::TransferError(const Error& err) {
  failed_.store(std::make_shared<const Error>(err));
}

Status File::Close() {
  std::call_once(close_once_, [this] { close_result_ = close_once(); });
  return close_result_;
}

// Waits for every running operation, so the one event counts every byte that moved.
Status File::close_once() {
  int err = 0;
  {
    std::unique_lock lock(fd_mu_);
    {
      std::lock_guard list_lock(list_mu_);
      listing_.reset();
    }
    err = fd_.close();
  }
  report_close();
  if (err != 0) return fail(op_error(kOpClose, err));
  return {};
}

// Folders report nothing. The host's close result does not change the event.
void File::report_close() {
  if (dir_) return;
  using namespace log::events;
  const std::string_view kind = writing_ ? kUpload : kDownload;
  const std::string_view failed_kind = writing_ ? kUploadFailed : kDownloadFailed;
  const int64_t bytes = writing_ ? written_.load() : read_.load();
  if (too_large_.load()) {
    // Only a file this upload made or emptied is removed, and only while its path still names
    // it; a failure to remove it is ignored and the file stays.
    if (fresh_ && ino_ != 0) (void)home_.RemoveIfSame(local_, dev_, ino_);
    fs_->log_.Warn(failed_kind,
                   {{"path", name_}, {"bytes", bytes}, {"error", std::string(kTooLargeReason)}});
    return;
  }
  if (const auto failed = failed_.load()) {
    fs_->log_.Warn(failed_kind, {{"path", name_}, {"bytes", bytes}, {"error", failed->message()}});
    return;
  }
  if (Meter* m = fs_->meter()) m->FileDone();
  fs_->log_.Info(kind, {{"path", name_}, {"bytes", bytes}});
}

}  // namespace qs::vfs
