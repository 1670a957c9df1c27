// Texts of the notification module: addresses as they may be shown, shortened reasons, the
// values an event offers to a command, and a program's captured output.
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "base/time.h"
#include "base/utf8.h"
#include "hooks/detail.h"

namespace qs::hooks::detail {
namespace {

// An address split at its parts; only the pieces the log and the results show are kept.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // with port, an IPv6 address in brackets
  std::string path;
};

std::optional<UrlParts> split_url(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  const size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                               c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
  }
  parts.host = std::string(authority);
  parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return parts;
}

}  // namespace

std::string safe_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return {};
  return parts->scheme + "://" + parts->host + parts->path;
}

std::string host_of(std::string_view url) {
  auto parts = split_url(url);
  return parts ? parts->host : std::string();
}

std::string cut(std::string_view text) {
  size_t chars = 0, end99 = 0;
  for (size_t i = 0; i < text.size();) {
    i += decode_utf8(text, i).size;
    if (++chars == 99) end99 = i;
    if (chars > 100) return std::string(text.substr(0, end99)) + "\u2026";
  }
  return std::string(text);
}

bool same_hook(const config::HookConfig& a, const config::HookConfig& b) {
  return a.URL == b.URL && a.Secret == b.Secret && a.Disabled == b.Disabled && a.Events == b.Events;
}

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

Values event_values(const logbuf::Entry& entry) {
  auto attr = [&](const char* key) -> std::string {
    auto it = entry.Attrs.find(key);
    return it == entry.Attrs.end() ? std::string() : clean(it->second.display());
  };
  const std::string remote = attr("remote");
  // A host and port gives its host, brackets of an IPv6 host removed; anything else is taken
  // as the address itself.
  std::string ip = remote;
  if (remote.starts_with('[')) {
    if (const size_t close = remote.find("]:"); close != std::string::npos) {
      ip = remote.substr(1, close - 1);
    }
  } else if (const size_t colon = remote.find(':');
             colon != std::string::npos && remote.find(':', colon + 1) == std::string::npos) {
    ip = remote.substr(0, colon);
  }
  const auto seconds = std::chrono::floor<std::chrono::seconds>(entry.Time.when);
  return {clean(entry.Event),
          attr("user"),
          ip,
          remote,
          attr("path"),
          attr("target"),
          attr("proto"),
          attr("bytes"),
          attr("reason"),
          attr("error"),
          format_rfc3339(Timestamp::utc(seconds)),
          std::to_string(entry.ID)};
}

std::vector<std::string> env_of(const Values& values) {
  std::vector<std::string> env;
  for (size_t i = 0; i < kValueNames.size(); ++i) {
    std::string name = "QUAYSTONE_";
    for (char c : kValueNames[i])
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back(name + "=" + values[i]);
  }
  return env;
}

std::vector<std::string> expand_args(const std::vector<std::string>& args, const Values& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    std::string value = arg;
    if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') {
      const std::string_view inner = std::string_view(arg).substr(1, arg.size() - 2);
      for (size_t i = 0; i < kValueNames.size(); ++i) {
        if (kValueNames[i] == inner) value = values[i];
      }
    }
    out.push_back(std::move(value));
  }
  return out;
}

std::string format_seconds(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  std::string out;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  out += std::to_string(seconds % 3600 / 60) + "m";
  out += std::to_string(seconds % 60) + "s";
  return out;
}

void Capture::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (buf_.size() < max_) buf_.append(bytes.substr(0, max_ - buf_.size()));
}

std::string Capture::text(size_t n) const {
  std::string head;
  {
    std::lock_guard lock(mu_);
    head = buf_.substr(0, n);
  }
  std::string valid;
  bool in_bad_run = false;
  for (size_t i = 0; i < head.size();) {
    const DecodedRune r = decode_utf8(head, i);
    if (r.rune == kInvalidRune) {
      if (!in_bad_run) valid += '?';
      in_bad_run = true;
    } else {
      valid.append(head, i, r.size);
      in_bad_run = false;
    }
    i += r.size;
  }
  return std::string(trim_space(valid));
}

}  // namespace qs::hooks::detail
