// Files and folders. A file is replaced only through a complete temporary copy beside it, so a
// reader or a crash sees the old file or the new one, never a mixture.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/random.h"

namespace qs {
namespace fs = std::filesystem;
namespace {

// How many names are tried when a temporary name is already taken.
constexpr int kTempNameAttempts = 100;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the result; close can report a failed delayed write.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file on every way out except success.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

Result<std::string> random_decimal() {
  const std::string b = TRY(random_bytes(4));
  uint32_t n;
  std::memcpy(&n, b.data(), sizeof n);
  return std::to_string(n);
}

struct CreatedTemp {
  fs::path path;
  int fd;
};

Result<CreatedTemp> create_temp_beside(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path path;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    path = dir / (".quaystone-" + TRY(random_decimal()) + ".tmp");
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return CreatedTemp{path, fd};
    if (errno != EEXIST) return fail(sys_error(errno, "open", path.string()));
  }
  return fail(sys_error(EEXIST, "open", path.string()));
}

Status write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno, "write", path.string()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The rename itself lives in the folder; flushing the folder keeps it across a power loss.
// The new file is already complete and in place, so a failure here is not reported.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  const CreatedTemp temp = TRY(create_temp_beside(path));
  TempFileGuard guard(temp.path);
  Fd fd(temp.fd);
  TRY(write_all(fd.get(), data, temp.path));
  // The wider mode comes only once the content is complete, so that a more open mode never
  // shows a partial file, even under the temporary name.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return fail(sys_error(errno, "chmod", temp.path.string()));
  }
  if (::fsync(fd.get()) != 0) return fail(sys_error(errno, "sync", temp.path.string()));
  if (fd.close() != 0) return fail(sys_error(errno, "close", temp.path.string()));
  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    return fail(sys_error(errno, "rename", temp.path.string() + " " + path.string()));
  }
  guard.release();
  sync_folder(temp.path.parent_path());
  return {};
}

Result<std::string> read_file(const fs::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sys_error(errno, "open", path.string()));
  auto too_large = [&] {
    return fail("read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes",
                ErrorKind::too_large);
  };
  struct stat st {};
  std::string out;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    out.reserve(static_cast<size_t>(st.st_size));
  }
  // The size from fstat is only a hint: files in /proc report 0, and a file may grow meanwhile.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno, "read", path.string()));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) return fail(sys_error(ec.value(), "getwd"));
  abs = abs.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

Result<fs::path> dir_of(const fs::path& path) {
  return TRY(absolute_path(path)).parent_path();
}

Result<fs::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    fs::path dir(xdg);
    if (!dir.is_absolute()) return fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return fs::path(home) / ".config";
}

Result<fs::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return fs::path(home);
}

Status make_dirs(const fs::path& dir, unsigned mode) {
  fs::path partial;
  for (const auto& element : dir) {
    partial /= element;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(sys_error(errno, "mkdir", partial.string()));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(sys_error(errno, "stat", dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(sys_error(ENOTDIR, "mkdir", dir.string()));
  return {};
}

}  // namespace qs
