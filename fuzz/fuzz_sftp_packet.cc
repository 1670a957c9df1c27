// Feeds arbitrary bytes to the SFTP engine as a client's stream, in pieces whose sizes come from
// the input, against handlers that keep small files in memory. The engine must answer or end
// the session; it must never crash, hang or allocate without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sftpd/sftp/engine.h"

namespace {

using namespace qs::sftpd::sftp;

class MemHandle : public FileHandle {
 public:
  explicit MemHandle(std::string& data) : data_(data) {}
  Reply<size_t> ReadAt(std::span<char> buf, uint64_t offset) override {
    if (offset >= data_.size()) return 0;
    size_t n = std::min(buf.size(), data_.size() - offset);
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }
  Reply<void> WriteAt(std::string_view data, uint64_t offset) override {
    // Files stay small: the fuzzer is after the engine, not our memory.
    if (offset > 4096 || data.size() > 4096) return refuse(kFailure, "too large");
    if (data_.size() < offset + data.size()) data_.resize(offset + data.size());
    data_.replace(offset, data.size(), data);
    return {};
  }
  Reply<Attrs> Stat() override { return Attrs{.flags = kAttrSize, .size = data_.size()}; }
  Reply<void> Sync() override { return {}; }
  void TransferError(const qs::Error&) override {}
  Reply<void> Close() override { return {}; }

 private:
  std::string& data_;
};

class OneLister : public Lister {
 public:
  size_t ListAt(std::span<NameEntry> dst, size_t offset, bool& end) override {
    end = true;
    if (offset >= 3 || dst.empty()) return 0;
    size_t n = std::min(dst.size(), 3 - offset);
    for (size_t i = 0; i < n; ++i) dst[i] = NameEntry{"e" + std::to_string(offset + i), {}};
    end = offset + n == 3;
    return n;
  }
};

class MemHandlers : public Handlers {
 public:
  Reply<std::unique_ptr<FileHandle>> OpenRead(const Request& r) override { return open(r); }
  Reply<std::unique_ptr<FileHandle>> OpenWrite(const Request& r) override { return open(r); }
  Reply<void> Command(const Request& r) override {
    if (r.path.size() % 3 == 0) return refuse(kPermissionDenied, "no");
    return {};
  }
  Reply<void> PosixRename(const Request&) override { return {}; }
  Reply<FsStats> StatVfs(const Request& r) override {
    if (r.path.size() % 2 == 0) return refuse(kNoSuchFile, "missing");
    return FsStats{.bsize = 4096, .blocks = r.path.size(), .flag = kFsReadOnly, .namemax = 255};
  }
  Reply<std::unique_ptr<Lister>> List(const Request& r) override {
    if (r.path.size() % 2 == 0) return refuse(kNoSuchFile, "missing");
    return std::make_unique<OneLister>();
  }

 private:
  Reply<std::unique_ptr<FileHandle>> open(const Request& r) {
    if (files_.size() > 16 && !files_.contains(r.path)) return refuse(kFailure, "full");
    return std::make_unique<MemHandle>(files_[r.path]);
  }
  std::map<std::string, std::string> files_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemHandlers handlers;
  Engine engine(handlers, Limits{.max_packet = 64 * 1024, .max_read = 32 * 1024, .max_handles = 8});
  std::string init;
  Encoder(init).begin(kInit).u32(3).end();
  engine.Receive(init);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // The first byte chooses how the stream is cut, so split packets are reached too.
  size_t piece = rest.empty() ? 1 : static_cast<uint8_t>(rest[0]) % 64 + 1;
  while (true) {
    auto stepped = engine.Step();
    if (!stepped) break;
    engine.output().clear();
    if (*stepped) continue;
    if (rest.empty()) break;
    size_t n = std::min(piece, rest.size());
    engine.Receive(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  engine.Finish(qs::Error("fuzz input ended"));
  return 0;
}
