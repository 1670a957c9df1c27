// Writing private key files: only the owner may read them or list the folder that holds them.
#include "base/file.h"
#include "keys/keys.h"

namespace qs::keys {

Status writePrivate(const std::filesystem::path& path, std::string_view bytes) {
  if (const std::filesystem::path dir = path.parent_path(); !dir.empty()) {
    TRY(make_dirs(dir, 0700));
  }
  return write_file_atomic(path, bytes, 0600);
}

}  // namespace qs::keys
