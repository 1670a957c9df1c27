// Client paths: how a path a client sends becomes a path inside its home.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qs::vfs {

// The path inside the home that a client's path names, relative and lexically clean ("." for
// the home itself), or nothing when the path must be refused. Backslashes count as separators;
// ".." never climbs above the home; ':' (drive letters, alternate streams) and NUL are refused.
// This is the first line only: the kernel still resolves the result beneath the home, where
// links are held to the same bound.
std::optional<std::string> local(std::string_view name);

// The last element of a clean relative path ("." for the home).
std::string_view base_name(std::string_view local_path);

}  // namespace qs::vfs
