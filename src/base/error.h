// Errors as values: a message, an optional kind and an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qs {

// What went wrong, in a form callers can test for anywhere in a chain of wrapped errors.
enum class ErrorKind {
  none,
  not_exist,       // a file, folder, account or entry is missing
  exist,           // something is already there
  permission,      // refused by a permission or by confinement
  invalid,         // malformed input
  invalid_config,  // the configuration cannot be used
  closed,          // the object was closed
  timeout,
  too_large,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::none)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text, with the context of every wrapping in front: "saving configuration: ...".
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  // "<context>: <inner message>", keeping `inner` reachable for is().
  friend Error wrap(Error inner, std::string_view context);
  // An error with its own whole message that wraps `inner` (formats such as "%s.%v").
  friend Error wrap_as(Error inner, std::string message, ErrorKind kind);

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

Error wrap(Error inner, std::string_view context);
Error wrap_as(Error inner, std::string message, ErrorKind kind = ErrorKind::none);

// True when `err` or any error it wraps has `kind`.
bool is(const Error& err, ErrorKind kind);

// An error from an errno value: "<op> <path>: <reason>" (or "<op>: <reason>" when path is
// empty), the reason being the system's text with a small first letter ("no such file or
// directory"), its kind derived from the errno value (ENOENT → not_exist, EEXIST → exist,
// EACCES/EPERM → permission).
Error sys_error(int errnum, std::string_view op, std::string_view path = {});

// The kind that an errno value maps to.
ErrorKind kind_of_errno(int errnum);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::none) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace qs

// Evaluates a Result-returning expression; on error returns the error from the enclosing
// function, otherwise yields the value (nothing for Status). A named Result is copied from,
// a temporary moved from.
#define TRY(...)                                                                           \
  ({                                                                                       \
    auto&& qs_try_result_ = (__VA_ARGS__);                                                 \
    using qs_try_type_ = decltype(qs_try_result_);                                         \
    if (!qs_try_result_)                                                                   \
      return ::std::unexpected(std::forward<qs_try_type_>(qs_try_result_).error());        \
    *std::forward<qs_try_type_>(qs_try_result_);                                           \
  })
