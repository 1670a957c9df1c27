// A strict reader of webhook addresses. It accepts what an HTTP client can post to without
// guessing: no control characters or blanks anywhere, well-formed percent escapes, a numeric
// port, and an IPv6 host only as a bracketed literal.
#include <charconv>
#include <cstring>

#include "base/ip.h"
#include "config/detail.h"

namespace qs::config::detail {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" starts an escape of two hexadecimal digits.
bool escapes_ok(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool userinfo_char(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || is_alpha(c) || is_digit(c) ||
         std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr;
}

// A registered name: unreserved and sub-delimiter characters, and bytes of international names.
bool host_char(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || is_alpha(c) || is_digit(c) ||
         std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// "" or ":" followed by a port number; an empty port means the scheme's default.
bool port_ok(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  std::string_view digits = colon_port.substr(1);
  if (digits.empty()) return true;
  if (!all_of(digits, is_digit) || digits.size() > 5) return false;
  int port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port <= 65535;
}

// Scheme per RFC 3986: a letter, then letters, digits, "+", "-" or ".", ended by ":". Text whose
// first segment does not have that form has no scheme; a ":" at the very start is an error.
struct SchemeSplit {
  bool ok = true;
  std::string_view scheme, rest;
};
SchemeSplit split_scheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {true, {}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {false, {}, {}};
      return {true, s.substr(0, i), s.substr(i + 1)};
    }
    return {true, {}, s};
  }
  return {true, {}, s};
}

bool parse_host(std::string_view host, Url& url) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!port_ok(host.substr(close + 1))) return false;
    std::string_view literal = host.substr(1, close - 1);
    if (!literal.empty()) {
      // A zone is written "%25zone" inside the brackets (RFC 6874).
      std::string address(literal);
      if (const size_t zone = literal.find("%25"); zone != std::string_view::npos) {
        std::string_view zone_text = literal.substr(zone + 3);
        if (zone_text.empty() || !escapes_ok(zone_text)) return false;
        address = std::string(literal.substr(0, zone)) + "%" + std::string(zone_text);
      } else if (literal.find('%') != std::string_view::npos) {
        return false;
      }
      auto ip = IPAddr::parse(address);
      if (!ip || !ip->is_v6()) return false;
    }
    url.host = std::string(literal);
    url.port = std::string(host.substr(close + 1));
    if (!url.port.empty()) url.port.erase(0, 1);
    return true;
  }
  std::string_view name = host, colon_port;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    colon_port = host.substr(colon);
  }
  if (!port_ok(colon_port) || !all_of(name, host_char)) return false;
  url.host = std::string(name);
  url.port = colon_port.empty() ? std::string() : std::string(colon_port.substr(1));
  return true;
}

bool parse_authority(std::string_view authority, Url& url) {
  std::string_view host = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!all_of(userinfo, userinfo_char) || !escapes_ok(userinfo)) return false;
    host = authority.substr(at + 1);
  }
  return parse_host(host, url);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!escapes_ok(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  Url url;
  const SchemeSplit split = split_scheme(rest);
  if (!split.ok) return std::nullopt;
  url.scheme = std::string(split.scheme);
  rest = split.rest;
  // The query is handed to the server as written; only its characters were checked.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with('/')) {
    if (url.scheme.empty()) {
      // Without a scheme, "a:b" would be ambiguous with a scheme.
      std::string_view first = rest.substr(0, rest.find('/'));
      if (first.find(':') != std::string_view::npos) return std::nullopt;
      if (!escapes_ok(rest)) return std::nullopt;
    }
    return url;  // a relative or opaque address: no host
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    if (!parse_authority(rest.substr(0, slash), url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!escapes_ok(rest)) return std::nullopt;
  return url;
}

}  // namespace qs::config::detail
