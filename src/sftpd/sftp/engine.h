// The SFTP version 3 engine: frames and decodes the client's requests, keeps the session's open
// handles, calls the program's handler roles and encodes the answers. It knows neither SSH nor
// the file system, so tests and the fuzzer drive it with bytes alone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "sftpd/sftp/protocol.h"

namespace qs::sftpd::sftp {

// Why a request failed, as the client will be told: a status code and its message.
struct Failure {
  uint32_t code = kFailure;
  std::string message;
};
template <class T>
using Reply = std::expected<T, Failure>;

inline std::unexpected<Failure> refuse(uint32_t code, std::string message = {}) {
  return std::unexpected<Failure>(Failure{code, std::move(message)});
}

// What a handler is asked. Paths are absolute, "/"-separated and lexically clean.
struct Request {
  PacketType type = kInit;
  std::string path{};
  std::string target{};  // the new name of a rename, the target of a symbolic link
  uint32_t pflags = 0;   // of an open
  Attrs attrs{};         // of a set-status, an open or a mkdir
};

// A file opened through a handle. Reads and writes come by offset.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // Fills `buf` unless the file ends first; 0 bytes means the end.
  virtual Reply<size_t> ReadAt(std::span<char> buf, uint64_t offset) = 0;
  virtual Reply<void> WriteAt(std::string_view data, uint64_t offset) = 0;
  virtual Reply<Attrs> Stat() = 0;
  virtual Reply<void> Sync() = 0;
  // The session ends while the handle is open; Close follows.
  virtual void TransferError(const Error& err) = 0;
  virtual Reply<void> Close() = 0;
};

// The file system a path lies on, as statvfs(3) describes it; statvfs@openssh.com sends these
// fields in this order.
struct FsStats {
  uint64_t bsize = 0;
  uint64_t frsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint64_t favail = 0;
  uint64_t fsid = 0;
  uint64_t flag = 0;  // kFsReadOnly, kFsNoSuid
  uint64_t namemax = 0;
};
inline constexpr uint64_t kFsReadOnly = 0x1;
inline constexpr uint64_t kFsNoSuid = 0x2;

struct NameEntry {
  std::string name;
  Attrs attrs;
};

// A fixed list of entries, served in pieces.
class Lister {
 public:
  virtual ~Lister() = default;
  // Copies entries from `offset` on into `dst`; `end` is set when the list is exhausted.
  virtual size_t ListAt(std::span<NameEntry> dst, size_t offset, bool& end) = 0;
};

// The program's side: four roles every session must offer and optional ones with defaults.
class Handlers {
 public:
  virtual ~Handlers() = default;
  virtual Reply<std::unique_ptr<FileHandle>> OpenRead(const Request& r) = 0;
  virtual Reply<std::unique_ptr<FileHandle>> OpenWrite(const Request& r) = 0;
  // MKDIR, RMDIR, REMOVE, RENAME, SETSTAT, FSETSTAT, SYMLINK.
  virtual Reply<void> Command(const Request& r) = 0;
  // OPENDIR, STAT, READLINK.
  virtual Reply<std::unique_ptr<Lister>> List(const Request& r) = 0;

  virtual Reply<std::unique_ptr<FileHandle>> OpenReadWrite(const Request& r) {
    return OpenWrite(r);
  }
  virtual Reply<void> PosixRename(const Request&) { return refuse(kOpUnsupported); }
  virtual Reply<std::unique_ptr<Lister>> Lstat(const Request& r) { return List(r); }
  // statvfs@openssh.com on the request's path.
  virtual Reply<FsStats> StatVfs(const Request&) { return refuse(kOpUnsupported); }
};

struct Limits {
  // The largest packet accepted, length field excluded; a longer one ends the session.
  uint32_t max_packet = 256 * 1024;
  // The most a READ answers with and a WRITE should carry; below max_packet by room for headers.
  uint32_t max_read = 255 * 1024;
  uint32_t max_handles = 256;
};

// The names of the extensions offered at start-up, in order: the same table dispatches them.
std::span<const std::string_view> ExtensionNames();

// One session's engine. Not thread-safe: one thread feeds it and takes its output.
class Engine {
 public:
  explicit Engine(Handlers& handlers, Limits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds bytes the client sent. Callers add more only after Step answered false, so the input
  // never holds more than one packet and one read's worth of bytes.
  void Receive(std::string_view bytes);
  // Handles the next whole request waiting in the input, appending its answer to output().
  // False when no whole request is waiting. An error means the client broke the framing and
  // the session has to end.
  Result<bool> Step();
  // The answers not yet sent; the caller sends and erases them.
  std::string& output() { return out_; }
  // Closes every handle still open, telling each that the session ended; later calls do
  // nothing.
  void Finish(const Error& why);

  size_t open_handles() const { return handles_.size(); }

  struct Dispatch;
  struct Extension;

 private:
  struct DirSlot {
    std::string path;
    std::unique_ptr<Lister> lister;
    size_t offset = 0;
  };
  struct FileSlot {
    std::string path;
    std::unique_ptr<FileHandle> file;
  };
  using Slot = std::variant<FileSlot, DirSlot>;

  Status handle_packet(std::string_view packet);
  void dispatch(uint8_t type, uint32_t id, Decoder& d);

  // Requests, by draft section.
  void init(Decoder& d);
  void open(uint32_t id, Decoder& d);
  void close(uint32_t id, Decoder& d);
  void read(uint32_t id, Decoder& d);
  void write(uint32_t id, Decoder& d);
  void fstat(uint32_t id, Decoder& d);
  void fsetstat(uint32_t id, Decoder& d);
  void opendir(uint32_t id, Decoder& d);
  void readdir(uint32_t id, Decoder& d);
  void stat(uint32_t id, Decoder& d, PacketType type);
  void realpath(uint32_t id, Decoder& d);
  void path_command(uint32_t id, Decoder& d, PacketType type);
  void extended(uint32_t id, Decoder& d);
  void posix_rename(uint32_t id, Decoder& d);
  void limits(uint32_t id, Decoder& d);
  void fsync(uint32_t id, Decoder& d);
  void statvfs(uint32_t id, Decoder& d);

  Reply<std::string> add_handle(Slot slot);
  Slot* find(std::string_view handle);
  FileSlot* find_file(uint32_t id, std::string_view handle);

  void send_status(uint32_t id, uint32_t code, std::string_view message = {});
  void send_result(uint32_t id, const Reply<void>& r);
  void send_failure(uint32_t id, const Failure& f);
  void send_names(uint32_t id, std::span<const NameEntry> entries);
  void bad_message(uint32_t id);

  Handlers& h_;
  const Limits limits_;
  std::string in_;
  size_t in_pos_ = 0;
  std::string out_;
  bool initialised_ = false;
  bool finished_ = false;
  uint64_t next_handle_ = 1;
  std::map<std::string, Slot, std::less<>> handles_;
};

// Reads from and writes to the client.
class Stream {
 public:
  virtual ~Stream() = default;
  // 0 means the client ended the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Status Write(std::string_view data) = 0;
};

// Serves one stream until it ends or breaks; every handle is closed on the way out.
Status Serve(Stream& stream, Handlers& handlers, Limits limits = {});

// `p` cleaned against "/": absolute, no "." or ".." elements, no repeated or trailing "/".
std::string CleanPath(std::string_view p);

}  // namespace qs::sftpd::sftp
