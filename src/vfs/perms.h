// What an account may do in its home, and where a session's transfers are counted.
#pragma once

#include <cstdint>

namespace qs::vfs {

struct Perms {
  bool Read = false;    // open files for reading
  bool Write = false;   // open files for writing, make folders, rename, truncate, chmod, chtimes
  bool Delete = false;  // remove; replace or shorten existing content
  bool List = false;    // open and list folders

  friend bool operator==(const Perms&, const Perms&) = default;
};

// The transfer counter a session offers to its file system. Called on the transfer threads for
// every block, so implementations must be cheap and lock-free.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual void Uploaded(int64_t bytes) = 0;    // bytes > 0 written by the client
  virtual void Downloaded(int64_t bytes) = 0;  // bytes > 0 read by the client
  virtual void FileDone() = 0;                 // one completed file transfer
};

}  // namespace qs::vfs
