// Reading folders through an fd: entries in the host's order, each described as by lstat.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vfs/vfs.h"

namespace qs::vfs {

// FileInfo from a stat result.
FileInfo file_info(std::string name, const struct stat& st);

// A position in a folder's entries, on its own duplicate of the folder's fd so that closing the
// stream leaves the caller's fd alone. Errors are errno values.
class DirStream {
 public:
  static std::expected<DirStream, int> Open(int dir_fd);

  // Up to `n` more entries (all that are left when n <= 0), skipping "." and "..".
  std::expected<std::vector<std::string>, int> Names(int n);
  // The same, described as by lstat; an entry removed meanwhile is skipped.
  std::expected<std::vector<FileInfo>, int> Infos(int n);

 private:
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  explicit DirStream(DIR* d) : dir_(d) {}
  std::unique_ptr<DIR, Closer> dir_;
};

// Every entry of the folder open at `dir_fd`, described as by lstat.
std::expected<std::vector<FileInfo>, int> read_all_infos(int dir_fd);

}  // namespace qs::vfs
