// Socket addresses as "host:port" text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "base/ip.h"
#include "net/detail.h"
#include "net/net.h"

namespace qs::net {

// Brackets any host containing a colon, so "::1" with port 80 gives "[::1]:80", while "localhost"
// gives "localhost:80"; SplitHostPort reads both forms back.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view rest;
  // A bracketed host must contain a colon and be followed directly by ":port"; "[a]:1" and
  // "[::1]80" both fail.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    rest.remove_prefix(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    // Unbracketed, the last colon splits, and any other colon or bracket rejects the text, so a
    // bare "::1:80" fails; an empty host, as in ":8080", passes.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    rest = text.substr(colon + 1);
  }
  // Five digits at most keeps from_chars from overflowing; "70000" still fails the 65535 check
  // below.
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end != rest.data() + rest.size() || port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

namespace detail {

std::string sockaddr_text(const sockaddr* sa) {
  auto ip = IPAddr::from_sockaddr(sa);
  if (!ip) return {};
  // Both socket structs keep the port in network byte order, hence ntohs.
  uint16_t port_be = 0;
  if (sa->sa_family == AF_INET) {
    port_be = reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
  } else {
    port_be = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
  }
  return JoinHostPort(ip->to_string(), ntohs(port_be));
}

}  // namespace detail
}  // namespace qs::net
