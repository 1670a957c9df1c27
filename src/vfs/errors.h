// Path errors: "<op> <client path>: <reason>", worded from errno values and fixed texts only, so
// that no host path can reach a client or the log through them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qs::vfs {

inline constexpr std::string_view kPermissionReason = "permission denied";
inline constexpr std::string_view kClosedReason = "file already closed";

// The system's text for an errno value, with a small first letter ("no such file or directory").
std::string errno_reason(int errnum);

inline Error path_error(std::string_view op, std::string_view name, std::string_view reason,
                        ErrorKind kind) {
  std::string message;
  message.reserve(op.size() + name.size() + reason.size() + 3);
  message.append(op).append(" ").append(name).append(": ").append(reason);
  return Error(std::move(message), kind);
}

inline Error errno_error(std::string_view op, std::string_view name, int errnum) {
  return path_error(op, name, errno_reason(errnum), kind_of_errno(errnum));
}

}  // namespace qs::vfs
