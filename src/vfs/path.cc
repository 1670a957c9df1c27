// Client paths are cleaned as if rooted at the home, so that ".." at the top has nowhere to go.
#include "vfs/path.h"

#include <vector>

namespace qs::vfs {

std::optional<std::string> local(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> elems;
  std::string_view rest = slashed;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(elem);
  }
  if (elems.empty()) return ".";
  std::string out;
  for (const std::string_view elem : elems) {
    if (!out.empty()) out += '/';
    out += elem;
  }
  // Refused on every host: ':' names drives and alternate data streams elsewhere and has no
  // business in a portable client path; NUL would end the path early in any system call.
  if (out.find_first_of(std::string_view(":\0", 2)) != std::string::npos) return std::nullopt;
  return out;
}

std::string_view base_name(std::string_view local_path) {
  const size_t slash = local_path.rfind('/');
  return slash == std::string_view::npos ? local_path : local_path.substr(slash + 1);
}

}  // namespace qs::vfs
