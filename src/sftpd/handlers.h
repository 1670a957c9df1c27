// The program's side of the SFTP engine: every request mapped onto the session's confined file
// system, its open flags translated, its errors turned into SFTP status codes.
#pragma once

#include <memory>

#include "base/error.h"
#include "sftpd/sftp/engine.h"
#include "vfs/vfs.h"

namespace qs::sftpd {

// The status a file-system error becomes: a refusal is SSH_FX_PERMISSION_DENIED, a missing
// file SSH_FX_NO_SUCH_FILE, anything else SSH_FX_FAILURE with the error's text.
sftp::Failure status(const Error& err);

// What a file information tells the client: size, owner, mode and times.
sftp::Attrs attrs_of(const vfs::FileInfo& info);

// One value in every role the engine asks for. Holds nothing but the FS, so the engine may call
// it from any thread.
class Handlers final : public sftp::Handlers {
 public:
  explicit Handlers(std::shared_ptr<vfs::FS> fs) : fs_(std::move(fs)) {}

  sftp::Reply<std::unique_ptr<sftp::FileHandle>> OpenRead(const sftp::Request& r) override;
  sftp::Reply<std::unique_ptr<sftp::FileHandle>> OpenWrite(const sftp::Request& r) override;
  sftp::Reply<std::unique_ptr<sftp::FileHandle>> OpenReadWrite(const sftp::Request& r) override;
  sftp::Reply<void> Command(const sftp::Request& r) override;
  sftp::Reply<void> PosixRename(const sftp::Request& r) override;
  sftp::Reply<std::unique_ptr<sftp::Lister>> List(const sftp::Request& r) override;
  sftp::Reply<std::unique_ptr<sftp::Lister>> Lstat(const sftp::Request& r) override;
  sftp::Reply<sftp::FsStats> StatVfs(const sftp::Request& r) override;

 private:
  sftp::Reply<std::unique_ptr<sftp::FileHandle>> open_writing(const sftp::Request& r, int access);
  sftp::Reply<void> rename_new(const sftp::Request& r);
  sftp::Reply<void> set_status(const sftp::Request& r);

  const std::shared_ptr<vfs::FS> fs_;
};

}  // namespace qs::sftpd
