// clientFS: a session's confined file system as the engine's file-system interface.
#include "ftpd/clientfs.h"

namespace qs::ftpd {

clientFS::clientFS(std::shared_ptr<vfs::FS> fs, std::shared_ptr<session::Session> session)
    : fs_(std::move(fs)), session_(std::move(session)) {}

Result<std::shared_ptr<vfs::File>> clientFS::OpenFile(std::string_view path, int flags,
                                                      uint32_t mode) {
  return fs_->OpenFile(path, flags, mode);
}
Result<std::shared_ptr<vfs::File>> clientFS::Open(std::string_view path) {
  return fs_->Open(path);
}
Result<std::shared_ptr<vfs::File>> clientFS::Create(std::string_view path) {
  return fs_->Create(path);
}
Result<vfs::FileInfo> clientFS::Stat(std::string_view path) {
  return fs_->Stat(path);
}
Result<vfs::FileInfo> clientFS::Lstat(std::string_view path) {
  return fs_->Lstat(path);
}
Result<std::vector<vfs::FileInfo>> clientFS::ReadDir(std::string_view path) {
  return fs_->ReadDir(path);
}
Status clientFS::Mkdir(std::string_view path, uint32_t mode) {
  return fs_->Mkdir(path, mode);
}
Status clientFS::MkdirAll(std::string_view path, uint32_t mode) {
  return fs_->MkdirAll(path, mode);
}
Status clientFS::Remove(std::string_view path) {
  return fs_->Remove(path);
}
Status clientFS::RemoveAll(std::string_view path) {
  return fs_->RemoveAll(path);
}
Status clientFS::Rename(std::string_view from, std::string_view to) {
  return fs_->Rename(from, to);
}
Status clientFS::Truncate(std::string_view path, int64_t size) {
  return fs_->Truncate(path, size);
}
Status clientFS::Chmod(std::string_view path, uint32_t mode) {
  return fs_->Chmod(path, mode);
}
// Ownership on the host is never the client's to change; the file system refuses it under the
// operation name "chown" and reports it as denied.
Status clientFS::Chown(std::string_view path, int64_t uid, int64_t gid) {
  return fs_->Chown(path, uid, gid);
}
Status clientFS::Chtimes(std::string_view path, Timestamp atime, Timestamp mtime) {
  return fs_->Chtimes(path, atime, mtime);
}
Status clientFS::Close() {
  return fs_->Close();
}

}  // namespace qs::ftpd
