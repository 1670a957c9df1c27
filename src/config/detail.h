// Helpers shared by the configuration's own files; not part of the module's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace qs::config::detail {

// A label or an event name made of white space, no-break spaces included, counts as blank.
inline bool is_blank(std::string_view s) {
  return trim_space(s).empty();
}

std::string ascii_lower(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);

// A web address split into its parts. Only what the webhook checks need is kept.
struct Url {
  std::string scheme;
  std::string host;  // without brackets and port
  std::string port;
};
// Reads scheme://[userinfo@]host[:port][/path][?query][#fragment] and the scheme-less and
// opaque forms; gives nothing for text that is not a well-formed address.
std::optional<Url> parse_url(std::string_view text);

// `home` turned into a clean relative path with "/" separators; "\" separates too, so that a
// file written by hand with either separator means the same folder.
std::string clean_path(std::string_view path);

}  // namespace qs::config::detail
