// SFTP requests on the confined file system (draft-ietf-secsh-filexfer-02, section 6).
#include "sftpd/handlers.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qs::sftpd {

namespace {

using sftp::Failure;
using sftp::Reply;
using sftp::Request;

std::unexpected<Failure> failed(const Error& err) {
  return std::unexpected<Failure>(status(err));
}

Reply<void> done(const Status& s) {
  if (!s) return failed(s.error());
  return {};
}

uint32_t seconds_of(const Timestamp& t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.when.time_since_epoch());
  return static_cast<uint32_t>(std::clamp<int64_t>(s.count(), 0, UINT32_MAX));
}

// A file handle over a vfs::File. With append asked for, every write goes to the end of the
// file whatever offset the client names (draft section 6.3, SSH_FXF_APPEND).
class FileHandle final : public sftp::FileHandle {
 public:
  FileHandle(std::shared_ptr<vfs::File> f, bool append) : f_(std::move(f)), append_(append) {}

  Reply<size_t> ReadAt(std::span<char> buf, uint64_t offset) override {
    auto n = f_->ReadAt(buf, static_cast<int64_t>(offset));
    if (!n) return failed(n.error());
    return *n;
  }
  Reply<void> WriteAt(std::string_view data, uint64_t offset) override {
    auto n = append_ ? f_->Write(data) : f_->WriteAt(data, static_cast<int64_t>(offset));
    if (!n) return failed(n.error());
    return {};
  }
  Reply<sftp::Attrs> Stat() override {
    auto info = f_->Stat();
    if (!info) return failed(info.error());
    return attrs_of(*info);
  }
  Reply<void> Sync() override { return done(f_->Sync()); }
  void TransferError(const Error& err) override { f_->TransferError(err); }
  Reply<void> Close() override { return done(f_->Close()); }

 private:
  const std::shared_ptr<vfs::File> f_;
  const bool append_;
};

// A listing taken once and served in pieces.
class ListerAt final : public sftp::Lister {
 public:
  explicit ListerAt(std::vector<vfs::FileInfo> infos) : infos_(std::move(infos)) {}

  size_t ListAt(std::span<sftp::NameEntry> dst, size_t offset, bool& end) override {
    if (offset >= infos_.size()) {
      end = true;
      return 0;
    }
    const size_t n = std::min(dst.size(), infos_.size() - offset);
    for (size_t i = 0; i < n; ++i) {
      dst[i] = sftp::NameEntry{infos_[offset + i].name, attrs_of(infos_[offset + i])};
    }
    end = n < dst.size();
    return n;
  }

 private:
  const std::vector<vfs::FileInfo> infos_;
};

Reply<std::unique_ptr<sftp::Lister>> one(const Result<vfs::FileInfo>& info) {
  if (!info) return failed(info.error());
  return std::make_unique<ListerAt>(std::vector<vfs::FileInfo>{*info});
}

}  // namespace

Failure status(const Error& err) {
  if (is(err, ErrorKind::permission)) return {sftp::kPermissionDenied, err.message()};
  if (is(err, ErrorKind::not_exist)) return {sftp::kNoSuchFile, err.message()};
  return {sftp::kFailure, err.message()};
}

sftp::Attrs attrs_of(const vfs::FileInfo& info) {
  return sftp::Attrs{
      .flags = sftp::kAttrSize | sftp::kAttrUidGid | sftp::kAttrPermissions | sftp::kAttrTimes,
      .size = static_cast<uint64_t>(std::max<int64_t>(info.size, 0)),
      .uid = info.uid,
      .gid = info.gid,
      .permissions = info.mode,
      .atime = seconds_of(info.atime),
      .mtime = seconds_of(info.mtime),
  };
}

Reply<std::unique_ptr<sftp::FileHandle>> Handlers::OpenRead(const Request& r) {
  auto f = fs_->OpenFile(r.path, O_RDONLY, 0);
  if (!f) return failed(f.error());
  return std::make_unique<FileHandle>(std::move(*f), false);
}

Reply<std::unique_ptr<sftp::FileHandle>> Handlers::OpenWrite(const Request& r) {
  return open_writing(r, O_WRONLY);
}

Reply<std::unique_ptr<sftp::FileHandle>> Handlers::OpenReadWrite(const Request& r) {
  return open_writing(r, O_RDWR);
}

// Draft section 6.3: the open flags of SSH_FXP_OPEN as open(2) flags.
Reply<std::unique_ptr<sftp::FileHandle>> Handlers::open_writing(const Request& r, int access) {
  int flags = access;
  const bool append = r.pflags & sftp::kOpenAppend;
  if (append) flags |= O_APPEND;
  if (r.pflags & sftp::kOpenCreate) flags |= O_CREAT;
  if (r.pflags & sftp::kOpenTruncate) flags |= O_TRUNC;
  if (r.pflags & sftp::kOpenExclusive) flags |= O_EXCL;
  auto f = fs_->OpenFile(r.path, flags, 0644);
  if (!f) return failed(f.error());
  return std::make_unique<FileHandle>(std::move(*f), append);
}

Reply<void> Handlers::Command(const Request& r) {
  switch (r.type) {
    case sftp::kMkdir:  // draft section 6.6; the attributes are not ours to choose
      return done(fs_->Mkdir(r.path, 0755));
    case sftp::kRmdir:
    case sftp::kRemove:  // sections 6.5, 6.6: one file or one empty folder, never a tree
      return done(fs_->Remove(r.path));
    case sftp::kRename:
      return rename_new(r);
    case sftp::kSetstat:
    case sftp::kFsetstat:
      return set_status(r);
    default:  // symbolic and hard links
      return sftp::refuse(sftp::kOpUnsupported);
  }
}

// Draft section 6.5: SSH_FXP_RENAME must not replace an existing target. The look-up is the
// file system's own, with its permission rule; a refused look-up lets the rename itself decide.
Reply<void> Handlers::rename_new(const Request& r) {
  if (fs_->Lstat(r.target)) {
    return sftp::refuse(sftp::kFailure,
                        fmt::format("rename {} {}: the target exists", r.path, r.target));
  }
  return done(fs_->Rename(r.path, r.target));
}

// Draft section 6.9, in the order size, permissions, times, stopping at the first failure; the
// owner is ignored.
Reply<void> Handlers::set_status(const Request& r) {
  const sftp::Attrs& a = r.attrs;
  if (a.flags & sftp::kAttrSize) {
    if (a.size > static_cast<uint64_t>(INT64_MAX)) {
      return sftp::refuse(sftp::kFailure, fmt::format("truncate {}: size out of range", r.path));
    }
    if (auto s = fs_->Truncate(r.path, static_cast<int64_t>(a.size)); !s) return failed(s.error());
  }
  if (a.flags & sftp::kAttrPermissions) {
    if (auto s = fs_->Chmod(r.path, a.permissions & 0777); !s) return failed(s.error());
  }
  if (a.flags & sftp::kAttrTimes) {
    auto at = Timestamp::utc(SysNanos(std::chrono::seconds(a.atime)));
    auto mt = Timestamp::utc(SysNanos(std::chrono::seconds(a.mtime)));
    if (auto s = fs_->Chtimes(r.path, at, mt); !s) return failed(s.error());
  }
  return {};
}

Reply<void> Handlers::PosixRename(const Request& r) {
  return done(fs_->Rename(r.path, r.target));
}

Reply<std::unique_ptr<sftp::Lister>> Handlers::List(const Request& r) {
  switch (r.type) {
    case sftp::kOpendir: {  // draft section 6.7: the whole folder, sorted, read once
      auto entries = fs_->ReadDir(r.path);
      if (!entries) return failed(entries.error());
      return std::make_unique<ListerAt>(std::move(*entries));
    }
    case sftp::kStat:
      return one(fs_->Stat(r.path));
    default:  // SSH_FXP_READLINK: links are not served
      return sftp::refuse(sftp::kOpUnsupported);
  }
}

Reply<std::unique_ptr<sftp::Lister>> Handlers::Lstat(const Request& r) {
  return one(fs_->Lstat(r.path));
}

// The file system of a path in the home, with the host's flags as OpenSSH numbers them.
Reply<sftp::FsStats> Handlers::StatVfs(const Request& r) {
  auto sv = fs_->StatVfs(r.path);
  if (!sv) return failed(sv.error());
  return sftp::FsStats{
      .bsize = sv->f_bsize,
      .frsize = sv->f_frsize,
      .blocks = sv->f_blocks,
      .bfree = sv->f_bfree,
      .bavail = sv->f_bavail,
      .files = sv->f_files,
      .ffree = sv->f_ffree,
      .favail = sv->f_favail,
      .fsid = sv->f_fsid,
      .flag = ((sv->f_flag & ST_RDONLY) ? sftp::kFsReadOnly : 0) |
              ((sv->f_flag & ST_NOSUID) ? sftp::kFsNoSuid : 0),
      .namemax = sv->f_namemax,
  };
}

}  // namespace qs::sftpd
