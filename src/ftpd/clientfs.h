// A session's confined file system seen through the engine's file-system interface.
#pragma once

#include <memory>

#include "ftpd/engine/engine.h"
#include "session/session.h"
#include "vfs/vfs.h"

namespace qs::ftpd {

// Every operation goes to the FS with the engine's path as it is (absolute, cleaned): the FS
// takes "/" as the home and confines the rest. Holds the session, which is the FS's meter, for
// as long as the FS may count into it.
class clientFS final : public engine::FileSystem {
 public:
  clientFS(std::shared_ptr<vfs::FS> fs, std::shared_ptr<session::Session> session);

  Result<std::shared_ptr<vfs::File>> OpenFile(std::string_view path, int flags,
                                              uint32_t mode) override;
  Result<std::shared_ptr<vfs::File>> Open(std::string_view path);
  Result<std::shared_ptr<vfs::File>> Create(std::string_view path);
  Result<vfs::FileInfo> Stat(std::string_view path) override;
  Result<vfs::FileInfo> Lstat(std::string_view path) override;
  Result<std::vector<vfs::FileInfo>> ReadDir(std::string_view path) override;
  Status Mkdir(std::string_view path, uint32_t mode) override;
  Status MkdirAll(std::string_view path, uint32_t mode);
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path);
  Status Rename(std::string_view from, std::string_view to) override;
  Status Truncate(std::string_view path, int64_t size);
  Status Chmod(std::string_view path, uint32_t mode);
  Status Chown(std::string_view path, int64_t uid, int64_t gid);
  Status Chtimes(std::string_view path, Timestamp atime, Timestamp mtime) override;
  std::string_view Name() const override { return "quaystone"; }
  Status Close();

 private:
  const std::shared_ptr<vfs::FS> fs_;
  const std::shared_ptr<session::Session> session_;
};

}  // namespace qs::ftpd
