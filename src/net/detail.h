// Pieces shared by the files of the net module; not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/net.h"

struct sockaddr;

namespace qs::net::detail {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)close(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (once) and gives close(2)'s outcome.
  Status close();

 private:
  int fd_ = -1;
};

// Counts the calls that are using a descriptor, so that Close can wait for them to leave before
// it releases the number, which the kernel would otherwise hand to the next open() while a call
// still names it.
class Gate {
 public:
  // Lets a call in; false once closing has begun.
  bool enter();
  void leave();
  // Refuses every later enter(); true for the first caller only.
  bool begin_close();
  // Waits until every call let in has left.
  void drain();
  bool closing() const { return closing_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closing_{false};
};

// One call's stay inside a Gate.
class Pass {
 public:
  explicit Pass(Gate& g) : gate_(g), in_(g.enter()) {}
  ~Pass() {
    if (in_) gate_.leave();
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  explicit operator bool() const { return in_; }

 private:
  Gate& gate_;
  bool in_;
};

// A deadline that one thread sets while another reads it.
class AtomicDeadline {
 public:
  void store(Deadline d);
  Deadline load() const;

 private:
  static constexpr int64_t kNone = INT64_MAX;
  std::atomic<int64_t> ticks_{kNone};
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or, when `wake` is not -1, until
// `wake` is readable (then gives an error of kind closed). A passed deadline gives kind timeout.
// `what` names the operation in errors: "read 127.0.0.1:5000".
Status wait_ready(int fd, short events, Deadline deadline, std::string_view what, int wake = -1);

Error closed_error(std::string_view what);

// "host:port" of a socket address; empty for any other family.
std::string sockaddr_text(const sockaddr* sa);

}  // namespace qs::net::detail
