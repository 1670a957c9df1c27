// IP addresses and networks. Parsing is strict: configuration and client input are checked
// against these rules, so an ambiguous form (such as a leading zero, read as octal by some
// libraries) is refused rather than guessed at.
#include "base/ip.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qs {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for anything outside 0-9, a-f and A-F, so callers use a negative result as the end of
// a run of hex digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0-255 separated by dots, without leading zeros or anything else.
bool parse_v4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t len = 0;
    int value = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') {
      // A fourth digit is refused before it is added, which also keeps `value` small; "1234" fails
      // here.
      if (len == 3) return false;
      value = value * 10 + (s[len] - '0');
      ++len;
    }
    // "0" alone is accepted, but "01" (two digits starting with '0') and "256" are refused.
    if (len == 0 || value > 255 || (len > 1 && s[0] == '0')) return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(len);
  }
  return s.empty();
}

// RFC 4291 section 2.2 text without the zone.
bool parse_v6(std::string_view s, std::array<uint8_t, 16>& out) {
  // Cleared first so that the bare "::" accepted just below comes out as all zeros.
  out = {};
  int filled = 0;     // bytes written so far
  int ellipsis = -1;  // byte position of "::"
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (filled < 16) {
    size_t len = 0;
    unsigned group = 0;
    while (len < s.size() && hex_value(s[len]) >= 0) {
      // A fifth hex digit in one group is refused.
      if (len == 4) return false;
      group = group << 4 | static_cast<unsigned>(hex_value(s[len]));
      ++len;
    }
    if (len == 0) return false;
    // The hex run stopped at a dot, so `s` still begins with the first decimal part and parse_v4
    // reads it again from the start. Without "::" it must begin exactly at byte 12; with "::" it
    // must only fit.
    if (len < s.size() && s[len] == '.') {
      // An embedded IPv4 address takes the last 32 bits and ends the text.
      if ((ellipsis < 0 && filled != 12) || filled + 4 > 16) return false;
      if (!parse_v4(s, &out[filled])) return false;
      filled += 4;
      s = {};
      break;
    }
    out[filled++] = static_cast<uint8_t>(group >> 8);
    out[filled++] = static_cast<uint8_t>(group);
    s.remove_prefix(len);
    if (s.empty()) break;
    // Refuses any separator other than ':' and a lone trailing ':', as in "1:".
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    // A second colon records "::" at the current byte count; a second "::" in the text is refused.
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left after 16 bytes, as with nine groups, is refused.
  if (!s.empty()) return false;
  if (filled < 16) {
    if (ellipsis < 0) return false;
    const int gap = 16 - filled;
    // Copies from the end backwards because the ranges overlap. For "1::2", with filled 4 and
    // ellipsis 2, the gap is 12: bytes 2-3 move to 14-15 and bytes 2-13 become zero, giving
    // 1:0:0:0:0:0:0:2.
    for (int i = filled - 1; i >= ellipsis; --i) out[i + gap] = out[i];
    for (int i = ellipsis; i < ellipsis + gap; ++i) out[i] = 0;
  } else if (ellipsis >= 0) {
    // This refuses, for example, "1:2:3:4::5:6:7:8".
    return false;  // "::" stands for at least one group of zeros
  }
  return true;
}

void append_v4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(b[i]));
  }
}

// Leading zeros are dropped, but the last digit is always written, so 0 becomes "0" and 0x0db8
// becomes "db8".
void append_group(std::string& out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
}

// RFC 5952 section 4: the longest run of at least two zero groups becomes "::", the first of
// equally long runs.
void append_v6(std::string& out, const std::array<uint8_t, 16>& b) {
  unsigned groups[8];
  // Each group is two bytes in big-endian order.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  // Starting best_len at 1 means a run is taken only when it has at least two groups. The strict
  // comparison below keeps the first of equal runs. For 2001:db8:0:0:1:0:0:1 this gives
  // "2001:db8::1:0:0:1".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    // "::" provides the separators on both sides of the run, so the loop skips the run and writes
    // no extra colon after it.
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) out.push_back(':');
    append_group(out, groups[i]);
  }
}

}  // namespace

IPAddr IPAddr::v4(std::array<uint8_t, 4> bytes) {
  // The twelve unused bytes stay zero, so the defaulted comparisons between IPv4 addresses depend
  // only on the four that are set.
  IPAddr a;
  a.family_ = 4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IPAddr IPAddr::v6(std::array<uint8_t, 16> bytes, std::string zone) {
  IPAddr a;
  a.family_ = 6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  // Any colon selects IPv6. Text without a colon, including text containing '%', goes to the
  // strict IPv4 parser.
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (!parse_v4(text, b.data())) return std::nullopt;
    return v4(b);
  }
  std::string zone;
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    // The zone is everything after the first '%', kept as text and not checked further. An empty
    // zone is refused.
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  std::array<uint8_t, 16> b;
  if (!parse_v6(text, b)) return std::nullopt;
  return v6(b, std::move(zone));
}

std::optional<IPAddr> IPAddr::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  // The socket address is copied into a local struct of its family before use. `sa` must therefore
  // point at a buffer at least that struct's size.
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    std::string zone;
    // A scope of 0 means no zone.
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      // An interface that has gone away is still named by its number.
      zone = ::if_indextoname(sin6.sin6_scope_id, name) ? std::string(name)
                                                        : std::to_string(sin6.sin6_scope_id);
    }
    return v6(b, std::move(zone));
  }
  return std::nullopt;
}

bool IPAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

// For IPv6 only ::1 counts; an IPv4-mapped address counts when its embedded IPv4 part starts with
// 127.
bool IPAddr::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  if (is_v4_mapped()) return bytes_[12] == 127;
  if (!is_v6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

IPAddr IPAddr::without_zone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

IPAddr IPAddr::unmap() const {
  if (!is_v4_mapped()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IPAddr::to_string() const {
  std::string out;
  // IPv4-mapped addresses keep their dotted tail. The default (invalid) address prints as "invalid
  // IP".
  if (is_v4()) {
    append_v4(out, bytes_.data());
  } else if (is_v4_mapped()) {
    out.append("::ffff:");
    append_v4(out, &bytes_[12]);
  } else if (is_v6()) {
    append_v6(out, bytes_);
  } else {
    return "invalid IP";
  }
  if (!zone_.empty()) out.append("%").append(zone_);
  return out;
}

Network::Network(const IPAddr& addr, int bits) {
  // An invalid address leaves the default, invalid network.
  if (!addr.valid()) return;
  const int len = addr.bit_len();
  bits_ = bits < 0 ? 0 : bits > len ? len : bits;
  std::array<uint8_t, 16> b{};
  // Copies 4 or 16 bytes. Calling v6 without a zone below is what drops the zone.
  std::memcpy(b.data(), addr.bytes(), static_cast<size_t>(len / 8));
  for (int i = 0; i < len / 8; ++i) {
    const int keep = bits_ - 8 * i;
    if (keep <= 0)
      b[i] = 0;
    else if (keep < 8)
      b[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
  }
  addr_ = addr.is_v4() ? IPAddr::v4({b[0], b[1], b[2], b[3]}) : IPAddr::v6(b);
}

std::optional<Network> Network::parse_cidr(std::string_view text) {
  // Uses the last slash, so any earlier slash ends up in the address text and fails to parse
  // there.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr || !addr->zone().empty()) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  // At most three digits and no leading zero ("/0" is allowed), so `bits` cannot overflow. A
  // length beyond the family is refused below rather than clamped.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->bit_len()) return std::nullopt;
  return Network(*addr, bits);
}

bool Network::contains(const IPAddr& ip) const {
  // The zone of `ip` does not take it out of a network: a link-local peer on any interface
  // still lies within fe80::/10, which is what allow and deny lists mean.
  if (!valid() || !ip.valid() || ip.bit_len() != addr_.bit_len()) return false;
  const uint8_t* a = addr_.bytes();
  const uint8_t* b = ip.bytes();
  int i = 0;
  // Compares whole bytes first, then masks the one partial byte. For /20: bytes 0 and 1 are
  // compared, then byte 2 under 0xF0.
  for (; (i + 1) * 8 <= bits_; ++i) {
    if (a[i] != b[i]) return false;
  }
  const int rest = bits_ - 8 * i;
  // With a prefix of 32 or 128 this returns before reading the byte just past the address.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[i] & mask) == (b[i] & mask);
}

std::string Network::to_string() const {
  if (!valid()) return "invalid network";
  return addr_.to_string() + "/" + std::to_string(bits_);
}

}  // namespace qs
