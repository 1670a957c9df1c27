// Text helpers of the configuration: white space, letter case, path cleaning.
#include "base/utf8.h"
#include "config/detail.h"

namespace qs::config::detail {

// Only ASCII A-Z change; bytes of 0x80 and above, such as UTF-8 sequences, pass through, so the
// byte length never changes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  // Since folding touches only ASCII letters, texts equal under folding always have equal byte
  // lengths.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string clean_path(std::string_view in) {
  std::string path(in);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // An empty path means the current folder.
  if (path.empty()) return ".";
  const size_t n = path.size();
  const bool rooted = path[0] == '/';
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] is "/" or leading ".." elements that no ".." can cancel
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  auto element_end = [&](size_t i) { return i == n || path[i] == '/'; };
  // Example: "a/./b/../../../c" keeps a, skips ".", the first ".." removes b, the second removes
  // a, the third cancels nothing and stays, giving "../c"; in a rooted path such a ".." is
  // dropped, so "/.." gives "/".
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && element_end(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && element_end(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // No separator is added right after the root "/" or before the first element of a relative
      // path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace qs::config::detail
