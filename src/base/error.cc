// Errors as values: wrapping, kind lookup along the chain, errno translation.
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qs {

Error wrap(Error inner, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + inner.message_.size());
  message.append(context).append(": ").append(inner.message_);
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error wrap_as(Error inner, std::string message, ErrorKind kind) {
  Error outer(std::move(message), kind);
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

bool is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

ErrorKind kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::not_exist;
    case EEXIST:
    case ENOTEMPTY:  // a folder that still holds entries is "already there" to its remover
      return ErrorKind::exist;
    case EACCES:
    case EPERM:
      return ErrorKind::permission;
    case ETIMEDOUT:
      return ErrorKind::timeout;
    default:
      return ErrorKind::none;
  }
}

Error sys_error(int errnum, std::string_view op, std::string_view path) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not point into `buf`.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ");
  // System error texts read in lower case, as every other reason in a message does
  // ("open x: permission denied").
  const size_t reason = message.size();
  message.append(text);
  if (message.size() > reason) message[reason] = static_cast<char>(std::tolower(message[reason]));
  return Error(std::move(message), kind_of_errno(errnum));
}

}  // namespace qs
