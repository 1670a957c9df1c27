/*
 * Exercises the TCP layer: Listen, Dial and Accept, reads, writes, deadlines and Close on a Conn,
 * and the SplitHostPort/JoinHostPort text form. Most tests start from a Pair built by connect,
 * which listens on port 0, learns the chosen port from Addr, dials it and accepts, so both ends
 * exist before the test body runs. The Close tests race Close against an Accept or Read blocked on
 * a std::async thread for 20 rounds, yielding on odd rounds, so that both orders get run. The
 * descriptor test lowers RLIMIT_NOFILE for the whole process and puts the old limit back before it
 * ends.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/net.h"

namespace qs::net {
namespace {

using namespace std::chrono_literals;

// Bounds every Dial in these tests, so a listener that never answers fails the test instead of
// hanging it.
constexpr auto kDialTimeout = 5s;

// Left partly empty when a step in connect fails, so callers check client and server before using
// them.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;  // the dialing side
  std::unique_ptr<Conn> server;  // the accepted side
};

// A listener on `host` and one connection to it from `dial_host`.
Pair connect(std::string_view host, std::string_view dial_host) {
  // Each step reports with EXPECT rather than ASSERT, because gtest's ASSERT macros only work in
  // functions returning void; on failure the Pair filled so far is returned.
  Pair p;
  auto ln = Listen(host, 0);
  EXPECT_TRUE(ln.has_value()) << ln.error().message();
  if (!ln) return p;
  p.listener = std::move(*ln);
  // Port 0 lets the kernel pick a free port, which is only known afterwards from the text that
  // Addr returns.
  auto where = SplitHostPort(p.listener->Addr());
  EXPECT_TRUE(where.has_value()) << p.listener->Addr();
  if (!where) return p;
  auto client = Dial(dial_host, where->port, kDialTimeout);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) return p;
  p.client = std::move(*client);
  // Dial has already completed the TCP handshake, so the connection sits in the listen queue and
  // this Accept does not wait for anything else.
  auto server = p.listener->Accept();
  EXPECT_TRUE(server.has_value()) << server.error().message();
  if (server) p.server = std::move(*server);
  return p;
}

// One Read, not a loop: the short loopback messages used here arrive in one piece. On an error the
// expectation fails and the result is the empty string.
std::string read_some(Conn& c) {
  char buf[256];
  auto n = c.Read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return n ? std::string(buf, *n) : std::string();
}

// Both prefixes end in ":", so whatever follows them in the address is the port.
struct ListenCase {
  const char* host;
  const char* dial;
  const char* addr_prefix;    // Addr() before the port
  const char* remote_prefix;  // the accepted side's RemoteAddr() before the port
};

class ListenTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenTest, AcceptsExchangesAndNamesBothEnds) {
  const ListenCase& c = GetParam();
  Pair p = connect(c.host, c.dial);
  ASSERT_TRUE(p.server && p.client);

  const std::string addr = p.listener->Addr();
  EXPECT_TRUE(addr.starts_with(c.addr_prefix)) << addr;
  EXPECT_FALSE(addr.ends_with(":0")) << "the chosen port is reported";
  EXPECT_TRUE(p.server->RemoteAddr().starts_with(c.remote_prefix)) << p.server->RemoteAddr();
  EXPECT_EQ(p.server->RemoteAddr().substr(std::string_view(c.remote_prefix).size()),
            p.client->LocalAddr().substr(p.client->LocalAddr().rfind(':') + 1));
  // The client's remote port must be the listener's port.
  EXPECT_EQ(SplitHostPort(p.client->RemoteAddr())->port, SplitHostPort(addr)->port);

  ASSERT_TRUE(p.client->Write("ping").has_value());
  EXPECT_EQ(read_some(*p.server), "ping");
  ASSERT_TRUE(p.server->Write("pong").has_value());
  EXPECT_EQ(read_some(*p.client), "pong");

  // After the client closes, the server's Read returns 0 bytes rather than an error.
  ASSERT_TRUE(p.client->Close().has_value());
  char buf[8];
  auto end = p.server->Read(buf);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, 0u) << "the peer's close reads as the end of the stream";
}

// The empty host acts like "::": the listener reports "[::]" and accepts IPv4 clients as
// IPv4-mapped addresses.
INSTANTIATE_TEST_SUITE_P(
    Families, ListenTest,
    ::testing::Values(ListenCase{"127.0.0.1", "127.0.0.1", "127.0.0.1:", "127.0.0.1:"},
                      ListenCase{"::1", "::1", "[::1]:", "[::1]:"},
                      // One socket for both families: IPv4 clients arrive IPv4-mapped.
                      ListenCase{"::", "127.0.0.1", "[::]:", "[::ffff:127.0.0.1]:"},
                      ListenCase{"::", "::1", "[::]:", "[::1]:"},
                      ListenCase{"", "127.0.0.1", "[::]:", "[::ffff:127.0.0.1]:"}));

TEST(Listen, RefusesWhatCannotBeBound) {
  auto first = Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  const uint16_t port = SplitHostPort((*first)->Addr())->port;

  // Binding a port that is still held by first must fail with the system's "address already in
  // use" text.
  auto taken = Listen("127.0.0.1", port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().message().find("address already in use"), std::string::npos)
      << taken.error().message();

  // Listen takes only literal IP addresses and resolves no names; a name fails with kind invalid
  // and a message of the form "listen host:port: reason".
  auto name = Listen("localhost", 0);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "listen localhost:0: \"localhost\" is not an IP address");
  EXPECT_TRUE(is(name.error(), ErrorKind::invalid));
}

TEST(Listen, CloseEndsAnAcceptWaitingOnAnotherThread) {
  // Whether Close lands before or during the wait, Accept must end with kind closed.
  for (int round = 0; round < 20; ++round) {
    auto ln = Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value());
    // The lambda captures ln by reference; the future is always waited on before ln leaves scope.
    auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
    // On odd rounds the yield lets the Accept thread start waiting first; on even rounds Close
    // usually runs before it.
    if (round % 2 == 1) std::this_thread::yield();
    ASSERT_TRUE((*ln)->Close().has_value());
    // The bounded wait turns a lost wakeup into a test failure instead of a hang.
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "Accept still waiting";
    auto r = accepted.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrorKind::closed)) << r.error().message();
    // Close may be called again after the listener is closed and still succeeds.
    EXPECT_TRUE((*ln)->Close().has_value()) << "a second Close";
  }
}

// Accept must treat running out of descriptors as a reason to wait, not as a failure.
TEST(Listen, OutOfDescriptorsWaitsForOneInsteadOfFailing) {
  auto ln = Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.has_value());
  auto hp = SplitHostPort((*ln)->Addr());
  ASSERT_TRUE(hp.has_value());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // Use up every descriptor below a lowered limit, then connect: the kernel queues the
  // connection, but accept(2) has no descriptor to give it.
  rlimit low = old;
  // Example: if client is descriptor 7, the soft limit becomes 47, so dup below fills every free
  // number up to 46.
  low.rlim_cur = static_cast<rlim_t>(client + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // The loop ends at the first dup that fails, which happens once no number below the limit is
  // free.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hp->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect succeeds without an accept, because the kernel completes the handshake into the listen
  // queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // Accept only starts after every descriptor is taken, so it meets the shortage at once.
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  // After 300 ms Accept must still be waiting, not have returned an error.
  EXPECT_EQ(accepted.wait_for(300ms), std::future_status::timeout) << "Accept gave up";
  // Freeing the descriptors must let the waiting Accept finish with a connection.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  ::setrlimit(RLIMIT_NOFILE, &old);
  auto conn = accepted.get();
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  ::close(client);
}

// A read deadline that passes makes Read fail with kind timeout but leaves the connection open;
// clearing it with nullopt makes later reads wait without limit again.
TEST(Conn, ReadDeadlineTimesOutAndTheConnectionStaysUsable) {
  Pair p = connect("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(p.server);
  p.server->SetReadDeadline(Clock::now() + 50ms);
  char buf[16];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrorKind::timeout)) << r.error().message();

  p.server->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.client->Write("late").has_value());
  EXPECT_EQ(read_some(*p.server), "late");
}

// The client never reads, so once both socket buffers are full the server's Write must stop at its
// deadline with kind timeout.
TEST(Conn, WriteDeadlineTimesOutWhenThePeerDoesNotRead) {
  Pair p = connect("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(p.server);
  p.server->SetWriteDeadline(Clock::now() + 50ms);
  // Far more than the two socket buffers hold; bounded in case they were huge.
  const std::string chunk(1 << 20, 'x');
  // The loop starts only if a default Status holds success; it stops at the first failed Write or
  // after 256 MiB.
  Status w;
  for (int i = 0; i < 256 && w; ++i) w = p.server->Write(chunk);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(is(w.error(), ErrorKind::timeout)) << w.error().message();
}

// Close on one thread must wake a Read blocked on another, which then fails with kind closed.
TEST(Conn, CloseEndsAReadWaitingOnAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    Pair p = connect("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(p.server);
    auto reading = std::async(std::launch::async, [&] {
      char buf[16];
      return p.server->Read(buf);
    });
    if (round % 2 == 1) std::this_thread::yield();
    ASSERT_TRUE(p.server->Close().has_value());
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "Read still waiting";
    auto r = reading.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrorKind::closed)) << r.error().message();
  }
}

TEST(Conn, ClosesItsDescriptorExactlyOnce) {
  Pair p = connect("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(p.server);
  // fd is saved so that its number can be reused and checked below.
  const int fd = p.server->fd();
  const std::string remote = p.server->RemoteAddr();
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(p.server->Close().has_value());
  // Close sets fd to -1, while RemoteAddr keeps the address it had.
  EXPECT_EQ(p.server->fd(), -1);
  EXPECT_EQ(p.server->RemoteAddr(), remote);
  // The kernel gives the lowest free number, so the file opened now takes the old one; later
  // closes and the destructor must leave it alone.
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(other, fd);
  // The second Close must still succeed without touching descriptor fd, which now belongs to
  // other.
  EXPECT_TRUE(p.server->Close().has_value());
  char buf[4];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrorKind::closed));
  // Write after Close fails as well.
  EXPECT_FALSE(p.server->Write("x").has_value());
  // The destructor must not close fd a second time either.
  p.server.reset();
  // fcntl with F_GETFD returns -1 only when the descriptor is not open.
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the descriptor now owned by someone else was closed";
  ::close(other);
}

TEST(Dial, ReportsRefusalAndBadAddresses) {
  auto ln = Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.has_value());
  const uint16_t port = SplitHostPort((*ln)->Addr())->port;
  // Closing the listener frees the port, so the Dial below meets a port where nothing listens.
  ASSERT_TRUE((*ln)->Close().has_value());

  auto refused = Dial("127.0.0.1", port, kDialTimeout);
  ASSERT_FALSE(refused.has_value());
  // Failed dials are reported as "dial host:port: reason".
  EXPECT_EQ(refused.error().message(),
            "dial 127.0.0.1:" + std::to_string(port) + ": connection refused");

  // The trailing space makes the host text no IP address, so Dial fails with kind invalid.
  auto bad = Dial("127.0.0.1 ", port, kDialTimeout);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is(bad.error(), ErrorKind::invalid));
}

// An accepted text must come back unchanged from JoinHostPort, so each valid case is in canonical
// form. IPv6 hosts need brackets and IPv4 hosts must not have them; a zone after "%" is kept; the
// port is 0 to 65535 in plain digits with no sign; the host may be empty.
TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:21", std::pair{"127.0.0.1", 21}},
      {"[::1]:2121", std::pair{"::1", 2121}},
      {"[fe80::1%eth0]:22", std::pair{"fe80::1%eth0", 22}},
      {"[::ffff:10.1.2.3]:65535", std::pair{"::ffff:10.1.2.3", 65535}},
      {":0", std::pair{"", 0}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1:21", std::nullopt},
      {"[127.0.0.1]:21", std::nullopt},
      {"[::1]21", std::nullopt},
      {"[::1:21", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.text);
    // ASSERT stops the test here, so c.want is never dereferenced when it holds no value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->first) << c.text;
    EXPECT_EQ(got->port, c.want->second) << c.text;
    EXPECT_EQ(JoinHostPort(got->host, got->port), c.text);
  }
}

}  // namespace
}  // namespace qs::net
