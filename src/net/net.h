// TCP listeners and connections with deadlines: the one place where the protocol servers touch
// sockets. Every socket has one owner that closes it exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qs::net {

using Clock = std::chrono::steady_clock;
// The moment after which a read or write that has to wait fails with ErrorKind::timeout;
// nullopt waits as long as it takes.
using Deadline = std::optional<Clock::time_point>;

// A byte stream to one peer.
//
// One thread may read while another writes, and Close may come from any thread: it wakes a
// read or write that is waiting, which then fails with ErrorKind::closed. A deadline applies to
// the reads or writes that begin after it is set; to cut short one that is already waiting,
// close the connection.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads between 1 and buf.size() bytes, waiting for them until the read deadline. 0 means the
  // peer ended the stream (or buf is empty). A failure after Close has kind closed.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`, waiting for room until the write deadline. After a failure an unknown
  // part of `data` may have been sent.
  virtual Status Write(std::string_view data) = 0;

  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // "host:port" with an IPv6 host in brackets ("[::1]:2121"), known from the start and still
  // answered after Close. Empty when the system could not tell.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;

  // The socket, for a library that does its own I/O on it. It stays owned by this connection,
  // so a library that closes the descriptor it is given must get a dup(2); Close still reaches
  // that library, since it shuts the shared socket down before closing. -1 after Close.
  virtual int fd() const = 0;

  // Ends the connection; the first call closes, later calls give back its result again.
  virtual Status Close() = 0;
};

// A listening socket.
class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection. Fails with kind closed once Close has been called, also when
  // Close comes from another thread while Accept waits.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // The address listened on as "host:port"; with port 0 asked, the port the system chose.
  virtual std::string Addr() const = 0;
  // Stops listening; the first call closes, later calls give back its result again.
  virtual Status Close() = 0;
};

// Listens on TCP. `host` is an IP address: "::" listens on every address of both families (an
// IPv4 client then shows as ::ffff:a.b.c.d), "0.0.0.0" on every IPv4 address, and "" is taken as
// "::". Port 0 lets the system choose.
Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port);

// Connects to an IP address and port, giving up after `timeout` with kind timeout.
Result<std::unique_ptr<Conn>> Dial(std::string_view host, uint16_t port,
                                   std::chrono::milliseconds timeout);

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};
// Reads "host:port" or "[host]:port", the port being decimal digits within 0-65535. The host is
// not checked beyond that: a bracketed host must hold a colon, a bare one must not.
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace qs::net
