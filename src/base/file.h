// Files and folders: atomic replacement, absolute paths, the user's folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qs {

// Replaces the file at `path` with `data`: a new file named ".quaystone-<decimal digits>.tmp"
// is created exclusively beside it with mode 0600, written, flushed to stable storage, given
// `mode` exactly (the umask does not apply), closed and renamed over `path`. On any failure the
// temporary file is removed and `path` is left as it was. Errors are the system's, without a
// prefix.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         unsigned mode = 0600);

// Reads a whole file; refuses one larger than `max_bytes` with a too_large error.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes);

// `path` made absolute against the working folder and lexically clean.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);
// The folder of the absolute form of `path`.
Result<std::filesystem::path> dir_of(const std::filesystem::path& path);

// Creates `dir` and any missing parents with `mode` (less the umask); an existing folder is fine.
Status make_dirs(const std::filesystem::path& dir, unsigned mode);

// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
Result<std::filesystem::path> user_config_dir();
// $HOME.
Result<std::filesystem::path> user_home_dir();

}  // namespace qs
