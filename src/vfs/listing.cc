// Folder listings. Entries are described with fstatat(AT_SYMLINK_NOFOLLOW) relative to the
// folder's own fd, by a name that readdir gave and that therefore holds no '/': a listing can
// describe a link but never follows one.
#include "vfs/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qs::vfs {
namespace {

Timestamp stamp(const struct timespec& ts) {
  using namespace std::chrono;
  return Timestamp::utc(SysNanos(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

FileInfo file_info(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mtime = stamp(st.st_mtim);
  info.atime = stamp(st.st_atim);
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.nlink = st.st_nlink;
  return info;
}

std::expected<DirStream, int> DirStream::Open(int dir_fd) {
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return std::unexpected(err);
  }
  // A duplicate shares the file offset; start from the first entry whatever came before.
  ::rewinddir(d);
  return DirStream(d);
}

std::expected<std::vector<std::string>, int> DirStream::Names(int n) {
  std::vector<std::string> names;
  while (n <= 0 || names.size() < static_cast<size_t>(n)) {
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::expected<std::vector<FileInfo>, int> DirStream::Infos(int n) {
  const int fd = ::dirfd(dir_.get());
  std::vector<FileInfo> infos;
  // Entries that vanish between readdir and fstatat are skipped, so keep reading until `n`
  // described entries are found or the folder ends.
  while (n <= 0 || infos.size() < static_cast<size_t>(n)) {
    const int want = n <= 0 ? 0 : n - static_cast<int>(infos.size());
    auto names = Names(want);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) break;
    for (std::string& name : *names) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(errno);
      }
      infos.push_back(file_info(std::move(name), st));
    }
    if (n <= 0) break;
  }
  return infos;
}

std::expected<std::vector<FileInfo>, int> read_all_infos(int dir_fd) {
  auto stream = DirStream::Open(dir_fd);
  if (!stream) return std::unexpected(stream.error());
  return stream->Infos(0);
}

}  // namespace qs::vfs
