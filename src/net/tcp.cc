// TCP listeners and connections on non-blocking sockets, every wait a poll with the deadline.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/ip.h"
#include "base/quote.h"
#include "net/detail.h"
#include "net/net.h"

namespace qs::net {
namespace {

using detail::AtomicDeadline;
using detail::Gate;
using detail::Pass;
using detail::UniqueFd;

// Big enough for either family; len is the part in use, passed to bind and connect, and set to the
// full storage size before getsockname or accept4 so the kernel can shrink it to the address it
// wrote.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The socket address of an IP literal and a port. An IPv4-mapped address becomes plain IPv4, so
// that it reaches IPv4-only hosts too.
Result<SockAddr> sockaddr_of(std::string_view host, uint16_t port) {
  auto ip = IPAddr::parse(host);
  if (!ip) return fail(quote(host) + " is not an IP address", ErrorKind::invalid);
  const IPAddr addr = ip->unmap();
  SockAddr out;
  if (addr.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, addr.bytes(), 4);
    std::memcpy(&out.storage, &sin, sizeof sin);
    out.len = sizeof sin;
    return out;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  std::memcpy(&sin6.sin6_addr, addr.bytes(), 16);
  // A zone is first looked up as an interface name, then read as a decimal index: a zone such as 3
  // that names no interface becomes scope 3, while one with trailing text or too large for
  // unsigned fails as invalid.
  if (!addr.zone().empty()) {
    unsigned index = ::if_nametoindex(addr.zone().c_str());
    if (index == 0) {
      auto [end, ec] =
          std::from_chars(addr.zone().data(), addr.zone().data() + addr.zone().size(), index);
      if (ec != std::errc() || end != addr.zone().data() + addr.zone().size()) {
        return fail("no network interface " + addr.zone(), ErrorKind::invalid);
      }
    }
    sin6.sin6_scope_id = index;
  }
  std::memcpy(&out.storage, &sin6, sizeof sin6);
  out.len = sizeof sin6;
  return out;
}

// Empty when getsockname fails, as well as for a family sockaddr_text does not know.
std::string local_text(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return {};
  return detail::sockaddr_text(a.get());
}

// Every Read and Write holds a Pass on gate_ for its whole stay, so Close can shut the socket
// down, wait for them to leave, and only then give the descriptor number back.
class TcpConn final : public Conn {
 public:
  TcpConn(UniqueFd fd, std::string remote)
      : fd_(std::move(fd)), remote_(std::move(remote)), local_(local_text(fd_.get())) {
    // Control connections carry short commands and replies; waiting to fill a segment only
    // delays them.
    const int on = 1;
    (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TcpConn() override { (void)Close(); }

  // recv is tried first and poll used only on EAGAIN, so data already buffered is returned without
  // a wait.
  Result<size_t> Read(std::span<char> buf) override {
    const std::string what = "read " + remote_;
    Pass pass(gate_);
    if (!pass) return fail(detail::closed_error(what));
    if (buf.empty()) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      // Checked after every recv because the shutdown in Close makes a waiting recv return 0 or
      // fail, which would otherwise pass for the peer ending the stream or a network error.
      if (gate_.closing()) return fail(detail::closed_error(what));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error(errno, "read", remote_));
      // No wake descriptor is needed: shutdown makes the socket itself ready, so the loop returns
      // to recv and the check above. The deadline is loaded again before each wait.
      TRY(detail::wait_ready(fd_.get(), POLLIN, read_deadline_.load(), what));
    }
  }

  Status Write(std::string_view data) override {
    const std::string what = "write " + remote_;
    Pass pass(gate_);
    if (!pass) return fail(detail::closed_error(what));
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a send to a reset peer into an EPIPE error instead of a SIGPIPE.
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (gate_.closing()) return fail(detail::closed_error(what));
      if (n >= 0) {
        // A short send is normal on a non-blocking socket: of 10000 bytes, send may take 6000, and
        // the loop then offers the remaining 4000, waiting for POLLOUT if the buffer is full.
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error(errno, "write", remote_));
      TRY(detail::wait_ready(fd_.get(), POLLOUT, write_deadline_.load(), what));
    }
    return {};
  }

  void SetReadDeadline(Deadline d) override { read_deadline_.store(d); }
  void SetWriteDeadline(Deadline d) override { write_deadline_.store(d); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  // -1 as soon as closing begins, even while Close is still draining and the number is open.
  int fd() const override { return gate_.closing() ? -1 : fd_.get(); }

  // The mutex makes a second caller wait until the first has finished, then hand back the same
  // result. Shutdown has to come before drain, or a call blocked in poll would never leave; drain
  // has to come before close, or the number could be reused while a call still names it.
  Status Close() override {
    std::lock_guard lock(close_mu_);
    if (!gate_.begin_close()) return close_result_;
    // Shutting the socket down wakes every call waiting on it, here or in a library that holds
    // a duplicate; they leave before the descriptor number is given back.
    (void)::shutdown(fd_.get(), SHUT_RDWR);
    gate_.drain();
    close_result_ = fd_.close();
    return close_result_;
  }

 private:
  UniqueFd fd_;
  const std::string remote_;
  const std::string local_;
  Gate gate_;
  AtomicDeadline read_deadline_;
  AtomicDeadline write_deadline_;
  std::mutex close_mu_;
  Status close_result_;
};

// Accept registers on gate_ like TcpConn's calls; Close writes to wake_, which Accept polls
// alongside the listening socket.
class TcpListener final : public Listener {
 public:
  TcpListener(UniqueFd fd, UniqueFd wake)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(local_text(fd_.get())) {}
  ~TcpListener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    const std::string what = "accept " + addr_;
    Pass pass(gate_);
    if (!pass) return fail(detail::closed_error(what));
    // Doubled before each wait, so the waits run 4, 8, 16 and so on up to 512 ms, then 1000 ms
    // each; every Accept call starts again at 2.
    std::chrono::milliseconds backoff(2);
    for (;;) {
      SockAddr peer;
      peer.len = sizeof peer.storage;
      // Non-blocking because each accepted socket goes to TcpConn, whose loops rely on EAGAIN. On
      // failure conn holds -1 and errno is read below.
      UniqueFd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
      // A connection accepted just as Close began is closed by conn's destructor.
      if (gate_.closing()) return fail(detail::closed_error(what));
      if (conn.get() >= 0) {
        return std::make_unique<TcpConn>(std::move(conn), detail::sockaddr_text(peer.get()));
      }
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          TRY(detail::wait_ready(fd_.get(), POLLIN, std::nullopt, what, wake_.get()));
          continue;
        // The client gave up before we took its connection, or the network hiccuped: that
        // concerns that client only (accept(2) lists these as worth retrying).
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;
        // Out of descriptors or memory: that passes as connections end, so wait a little longer
        // each time (5 ms doubling up to a second) rather than spin or give up the listener.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          // Succeeds only if wake_ became readable, which only Close causes; a timeout is an error
          // here and means retry accept.
          if (detail::wait_ready(wake_.get(), POLLIN, Clock::now() + backoff, what, -1)) {
            return fail(detail::closed_error(what));  // Close woke us
          }
          continue;
        }
        default:
          return fail(sys_error(errno, "accept", addr_));
      }
    }
  }

  std::string Addr() const override {
    return addr_;
  }

  Status Close() override {
    std::lock_guard lock(close_mu_);
    // Nothing reads the eventfd, so once written it stays readable and every later wait on it ends
    // at once. wake_ is closed last, after drain, so no Accept is still polling it.
    if (!gate_.begin_close()) return close_result_;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    gate_.drain();
    close_result_ = fd_.close();
    (void)wake_.close();
    return close_result_;
  }

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd that Close makes readable to end a waiting Accept
  const std::string addr_;
  Gate gate_;
  std::mutex close_mu_;
  Status close_result_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port) {
  // Both the error text and the address use "::" for an empty host.
  const std::string what = "listen " + JoinHostPort(host.empty() ? "::" : host, port);
  auto addr = sockaddr_of(host.empty() ? "::" : host, port);
  if (!addr) return fail(wrap(addr.error(), what));
  const int family = addr->get()->sa_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(wrap(sys_error(errno, "socket"), what));
  const int on = 1;
  const int off = 0;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(wrap(sys_error(errno, "setsockopt SO_REUSEADDR"), what));
  }
  if (family == AF_INET6) {
    // The unspecified address takes IPv4 clients too, whatever the host's bindv6only default.
    const bool any =
        IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(addr->get())->sin6_addr);
    // Off for the unspecified address so it takes both families, on for any specific IPv6 address.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, any ? &off : &on, sizeof on) != 0) {
      return fail(wrap(sys_error(errno, "setsockopt IPV6_V6ONLY"), what));
    }
  }
  if (::bind(fd.get(), addr->get(), addr->len) != 0) {
    return fail(wrap(sys_error(errno, "bind"), what));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(wrap(sys_error(errno, "listen"), what));
  // Created last; if it fails, the bound socket is closed by fd's destructor on return.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(wrap(sys_error(errno, "eventfd"), what));
  return std::make_unique<TcpListener>(std::move(fd), std::move(wake));
}

Result<std::unique_ptr<Conn>> Dial(std::string_view host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  const std::string target = JoinHostPort(host, port);
  const std::string what = "dial " + target;
  auto addr = sockaddr_of(host, port);
  if (!addr) return fail(wrap(addr.error(), what));
  UniqueFd fd(::socket(addr->get()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(wrap(sys_error(errno, "socket"), what));
  // A non-blocking connect usually gives EINPROGRESS; EINTR is handled the same way, since the
  // connect goes on in the background. An immediate success skips the wait.
  if (::connect(fd.get(), addr->get(), addr->len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(sys_error(errno, "dial", target));
    TRY(detail::wait_ready(fd.get(), POLLOUT, Clock::now() + timeout, what));
    int err = 0;
    socklen_t len = sizeof err;
    // After POLLOUT, SO_ERROR holds the connect's outcome, such as a refusal; zero means
    // connected.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(sys_error(err, "dial", target));
  }
  return std::make_unique<TcpConn>(std::move(fd), detail::sockaddr_text(addr->get()));
}

}  // namespace qs::net
