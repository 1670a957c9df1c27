// IP addresses and networks.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace qs {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr v4(std::array<uint8_t, 4> bytes);
  static IPAddr v6(std::array<uint8_t, 16> bytes, std::string zone = {});

  // Dotted IPv4 ("192.0.2.1": four decimal parts 0-255, no leading zeros) or IPv6 text
  // (RFC 4291 forms, embedded IPv4 in the last 32 bits allowed, "%zone" suffix allowed).
  static std::optional<IPAddr> parse(std::string_view text);
  // From a socket address of family AF_INET or AF_INET6.
  static std::optional<IPAddr> from_sockaddr(const sockaddr* sa);

  bool valid() const { return family_ != 0; }
  bool is_v4() const { return family_ == 4; }
  bool is_v6() const { return family_ == 6; }
  bool is_v4_mapped() const;  // ::ffff:a.b.c.d
  bool is_loopback() const;   // 127.0.0.0/8 or ::1 (also when IPv4-mapped)
  const std::string& zone() const { return zone_; }
  IPAddr without_zone() const;
  // An IPv4-mapped IPv6 address as IPv4 (zone dropped); any other address unchanged.
  IPAddr unmap() const;
  int bit_len() const { return is_v4() ? 32 : is_v6() ? 128 : 0; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, longest run of two or more zero
  // groups as "::", the first on a tie, IPv4-mapped written ::ffff:a.b.c.d), then "%zone".
  std::string to_string() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  uint8_t family_ = 0;  // 0 invalid, 4 or 6
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address and a prefix length; the bits beyond the prefix are zero.
class Network {
 public:
  Network() = default;
  // The network of `addr` (zone dropped) with `bits` of prefix, host bits cleared.
  // `bits` must lie within 0 and addr.bit_len().
  Network(const IPAddr& addr, int bits);

  // "address/bits" with a decimal length; no zone allowed.
  static std::optional<Network> parse_cidr(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid(); }
  // True when `ip` is of the same family and shares the prefix. No unmapping is done here.
  bool contains(const IPAddr& ip) const;
  std::string to_string() const;  // "192.168.1.0/24"

  friend bool operator==(const Network&, const Network&) = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace qs
