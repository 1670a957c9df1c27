#include "net/detail.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qs::net::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close(2) fails, so it is never retried.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(sys_error(errno, "close"));
  return {};
}

bool Gate::enter() {
  inside_.fetch_add(1);
  if (closing_.load()) {
    leave();
    return false;
  }
  return true;
}

void Gate::leave() {
  // Waking is a system call, so it is paid only when a Close is waiting.
  if (inside_.fetch_sub(1) == 1 && closing_.load()) inside_.notify_all();
}

bool Gate::begin_close() {
  return !closing_.exchange(true);
}

void Gate::drain() {
  for (int n = inside_.load(); n != 0; n = inside_.load()) inside_.wait(n);
}

void AtomicDeadline::store(Deadline d) {
  ticks_.store(d ? d->time_since_epoch().count() : kNone);
}

Deadline AtomicDeadline::load() const {
  const int64_t t = ticks_.load();
  if (t == kNone) return std::nullopt;
  return Clock::time_point(Clock::duration(t));
}

Error closed_error(std::string_view what) {
  return Error(std::string(what) + ": closed", ErrorKind::closed);
}

Status wait_ready(int fd, short events, Deadline deadline, std::string_view what, int wake) {
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = wake, .events = POLLIN, .revents = 0}};
  const nfds_t n = wake >= 0 ? 2 : 1;
  for (;;) {
    timespec limit{};
    timespec* timeout = nullptr;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return fail(std::string(what) + ": timed out", ErrorKind::timeout);
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &limit;
    }
    const int r = ::ppoll(fds, n, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno, "poll"));
    }
    if (r == 0) continue;  // the deadline check above reports it
    if (n == 2 && fds[1].revents != 0) return fail(closed_error(what));
    // Errors and hang-ups count as ready: the call that follows reports them.
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace qs::net::detail
