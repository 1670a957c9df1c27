// Bounds-checked reading and writing of SFTP's wire types (draft section 4).
#include "sftpd/sftp/protocol.h"

namespace qs::sftpd::sftp {

// Every read funnels through here; once failed_ is set, later reads fail even if bytes remain, so
// a caller can chain reads and check only the last one.
bool Decoder::take(size_t n, std::string_view& out) {
  if (failed_ || rest_.size() < n) {
    failed_ = true;
    return false;
  }
  out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

bool Decoder::u8(uint8_t& v) {
  std::string_view b;
  if (!take(1, b)) return false;
  v = static_cast<uint8_t>(b[0]);
  return true;
}

bool Decoder::u32(uint32_t& v) {
  std::string_view b;
  if (!take(4, b)) return false;
  v = 0;
  // Big-endian: the bytes 00 00 01 02 give (1 << 8) | 2 = 258.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return true;
}

bool Decoder::u64(uint64_t& v) {
  std::string_view b;
  if (!take(8, b)) return false;
  v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return true;
}

bool Decoder::str(std::string_view& v) {
  uint32_t n = 0;
  if (!u32(n)) return false;
  // The length comes from the client, but take refuses any n beyond the remaining bytes, so a
  // claimed 0xFFFFFFFF fails without copying anything.
  return take(n, v);
}

bool Decoder::attrs(Attrs& a) {
  // Reset first, so a field whose flag is absent reads as zero.
  a = Attrs{};
  if (!u32(a.flags)) return false;
  if ((a.flags & kAttrSize) && !u64(a.size)) return false;
  if ((a.flags & kAttrUidGid) && !(u32(a.uid) && u32(a.gid))) return false;
  if ((a.flags & kAttrPermissions) && !u32(a.permissions)) return false;
  if ((a.flags & kAttrTimes) && !(u32(a.atime) && u32(a.mtime))) return false;
  if (a.flags & kAttrExtended) {
    uint32_t count = 0;
    if (!u32(count)) return false;
    // Each pair takes at least 8 bytes, so a huge count fails on the packet's end, not in a loop
    // that outlives it.
    std::string_view ignored;
    for (uint32_t i = 0; i < count; ++i) {
      if (!str(ignored) || !str(ignored)) return false;
    }
  }
  return true;
}

Encoder& Encoder::begin(PacketType type) {
  // start_ marks this packet's length field for end(); a second begin() before end() would
  // overwrite it.
  start_ = out_.size();
  out_.append(4, '\0');
  return u8(type);
}

Encoder& Encoder::u8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

Encoder& Encoder::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

Encoder& Encoder::u64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

Encoder& Encoder::str(std::string_view v) {
  u32(static_cast<uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

Encoder& Encoder::attrs(const Attrs& a) {
  // No extended pairs are written, so their flag is cleared; otherwise the client would expect a
  // pair count to follow.
  const uint32_t flags = a.flags & ~kAttrExtended;
  u32(flags);
  if (flags & kAttrSize) u64(a.size);
  if (flags & kAttrUidGid) u32(a.uid).u32(a.gid);
  if (flags & kAttrPermissions) u32(a.permissions);
  if (flags & kAttrTimes) u32(a.atime).u32(a.mtime);
  return *this;
}

void Encoder::end() {
  // The length excludes its own 4 bytes: a packet with a type byte and a u32 id gives 5.
  const uint32_t n = static_cast<uint32_t>(out_.size() - start_ - 4);
  for (int i = 0; i < 4; ++i) out_[start_ + i] = static_cast<char>(n >> (24 - 8 * i));
}

}  // namespace qs::sftpd::sftp
