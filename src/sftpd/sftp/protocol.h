// SFTP version 3 on the wire (draft-ietf-secsh-filexfer-02): packet types, status codes,
// attributes, and the bounds-checked decoder and encoder every packet goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs::sftpd::sftp {

// Packet types, draft section 3.
enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Status codes, draft section 7.
enum StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags, draft section 6.3.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// Attribute flags, draft section 5.
inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUidGid = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrTimes = 0x8;
inline constexpr uint32_t kAttrExtended = 0x80000000;

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;  // st_mode, type bits included when the server sends them
  uint32_t atime = 0;
  uint32_t mtime = 0;

  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// Reads the fields of one packet's payload. Every read checks the remaining length first, so a
// truncated field fails instead of reading past the packet; after a failure the decoder stays
// failed.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : rest_(bytes) {}

  bool u8(uint8_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  // A view into the packet: valid as long as the packet's bytes are.
  bool str(std::string_view& v);
  // The extended attribute pairs (flag 0x80000000) are read and dropped.
  bool attrs(Attrs& a);

  size_t left() const { return rest_.size(); }

 private:
  bool take(size_t n, std::string_view& out);
  std::string_view rest_;
  bool failed_ = false;
};

// Appends packets to a buffer: begin() reserves the length field, end() fills it in.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  Encoder& begin(PacketType type);
  Encoder& u8(uint8_t v);
  Encoder& u32(uint32_t v);
  Encoder& u64(uint64_t v);
  Encoder& str(std::string_view v);
  Encoder& attrs(const Attrs& a);
  void end();

 private:
  std::string& out_;
  size_t start_ = 0;
};

}  // namespace qs::sftpd::sftp
