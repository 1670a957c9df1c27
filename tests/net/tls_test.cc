/*
 * Tests the TLS server side against OpenSSL's own client, which runs on a blocking socket on a
 * std::async thread. The server side listens with Listen, then either accepts and wraps each
 * connection with ServerTLS (accept_tls) or hands the listener to TLSListener. All tests share one
 * self-signed certificate, made once by pem(), and one TLSConfig, made once by config(). The tests
 * cover a handshake that waits for first use, resumption limited by session context, refusal of
 * TLS 1.1, the handshake deadline, a read and a write running at once, Close waking a reader, and
 * loading certificate and key files. SIGPIPE is ignored during static initialisation, before any
 * test runs.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "base/error.h"
#include "net/net.h"
#include "support/fixtures.h"

namespace qs::net {
namespace {

using namespace std::chrono_literals;

// The OpenSSL client writes on a plain socket; a server that hangs up must fail the test, not
// kill it.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// PEM text of a certificate and its private key.
struct Pem {
  std::string cert;
  std::string key;
};

// BIO_get_mem_data returns the length and points at the BIO's own buffer, so the text is copied
// before the BIO is freed.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A throwaway self-signed ECDSA P-256 certificate for "localhost".
Pem make_pem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers count from zero, so 2 makes an X.509 v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one minute in the past until one hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* cert = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  // The key is written with no cipher, so the PEM needs no passphrase.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem out{bio_text(cert), bio_text(priv)};
  BIO_free(cert);
  BIO_free(priv);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Function-local static: the key and certificate are generated once per process, on first use.
const Pem& pem() {
  static const Pem p = make_pem();
  return p;
}

// Built once and shared by every test; if building fails, each later call returns nullptr and only
// the first test that called it reports the error.
std::shared_ptr<const TLSConfig> config() {
  static const auto c = [] {
    auto r = TLSConfig::FromPEM(pem().cert, pem().key);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : nullptr;
  }();
  return c;
}

// OpenSSL's own client on a blocking socket, as FTPS clients use it.
class Client {
 public:
  struct Options {
    int max_version = 0;  // 0: the library's highest
    // The caller keeps its own reference to this session.
    SSL_SESSION* resume = nullptr;
  };

  // A failed connect does not throw; it is recorded in connected_, which callers check before the
  // handshake.
  Client(uint16_t port, Options opts) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // No verification, since the certificate is self-signed.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (opts.max_version != 0) {
      // 0 allows the lowest version the library supports.
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, opts.max_version);
      // Old protocols need the old digests, which the default security level refuses.
      SSL_CTX_set_security_level(ctx_, 0);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    // Counts the sessions the server hands out (TLS 1.3 tickets arrive after the handshake).
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION*) {
      // The app data set in the constructor points back at this Client, so the count goes to the
      // right object.
      ++static_cast<Client*>(SSL_get_app_data(ssl))->sessions_;
      return 0;
    });
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_);
    // The session has to be set before SSL_connect for the client to offer it.
    if (opts.resume) SSL_set_session(ssl_, opts.resume);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool connected() const { return connected_; }
  bool Handshake() { return SSL_connect(ssl_) == 1; }
  bool Send(std::string_view s) {
    // Empty input succeeds without calling SSL_write; otherwise one blocking SSL_write sends the
    // whole buffer.
    return s.empty() || SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0;
  }
  // Exactly n bytes, or fewer when the stream ends.
  std::string Receive(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      // Each read is capped at the bytes still missing, so nothing past n is taken from the
      // stream.
      const int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Sends close_notify, which the server reads as the end of the stream.
  void Shutdown() { SSL_shutdown(ssl_); }
  // The session to resume, after the server's tickets have been read.
  SSL_SESSION* Session() { return SSL_get1_session(ssl_); }
  bool Reused() { return SSL_session_reused(ssl_) == 1; }
  std::string Version() { return SSL_get_version(ssl_); }
  int SessionsIssued() const { return sessions_; }

 private:
  int sessions_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// Keeps the port because ln may be moved into a TLSListener.
struct Server {
  std::unique_ptr<Listener> ln;
  uint16_t port = 0;
};

Server listen_tls() {
  Server s;
  auto ln = Listen("127.0.0.1", 0);
  EXPECT_TRUE(ln.has_value());
  if (!ln) return s;
  s.port = SplitHostPort((*ln)->Addr())->port;
  s.ln = std::move(*ln);
  return s;
}

// Only wraps the accepted connection; the handshake happens on an explicit Handshake call or on
// the first Read or Write.
std::unique_ptr<TLSConn> accept_tls(Listener& ln, TLSOptions opts = {}) {
  auto c = ln.Accept();
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c) return nullptr;
  auto t = ServerTLS(std::move(*c), config(), std::move(opts));
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

// Loops because one TLS Read may return less than asked; stops short on an error or the end of the
// stream.
std::string read_exactly(Conn& c, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = c.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(TLS, ImplicitListenerHandshakesAtFirstReadAndEchoes) {
  Server s = listen_tls();
  ASSERT_TRUE(s.ln);
  auto implicit = TLSListener(std::move(s.ln), config());
  auto client = std::async(std::launch::async, [port = s.port] {
    Client c(port, {});
    std::string got;
    if (c.connected() && c.Handshake() && c.Send("hello")) got = c.Receive(5);
    c.Shutdown();
    return std::pair{got, c.Version()};
  });

  auto conn = implicit->Accept();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto* tls = dynamic_cast<TLSConn*>(conn->get());
  ASSERT_NE(tls, nullptr);
  // TLSListener's Accept does not handshake; Version stays empty until the connection is first
  // used.
  EXPECT_EQ(tls->Version(), "") << "no handshake before the first use";
  // The first Read runs the server's handshake.
  EXPECT_EQ(read_exactly(**conn, 5), "hello");
  ASSERT_TRUE((*conn)->Write("HELLO").has_value());
  // TLS 1.3 is expected because the client allows the library's highest version.
  EXPECT_EQ(tls->Version(), "TLSv1.3");
  EXPECT_FALSE(tls->SessionReused());

  auto [got, version] = client.get();
  EXPECT_EQ(got, "HELLO");
  EXPECT_EQ(version, "TLSv1.3");
  char buf[8];
  // The client's Shutdown sent close_notify, so this Read returns 0 bytes.
  auto end = (*conn)->Read(buf);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, 0u) << "close_notify reads as the end of the stream";
  EXPECT_TRUE((*conn)->Close().has_value());
  EXPECT_TRUE(implicit->Close().has_value());
}

// A control connection and two data connections of the same client: the data connection given
// the control's context resumes its session and issues no TLS 1.3 tickets (an uploading client
// that closes without reading them would reset the connection); one with another context
// cannot resume.
class Resumption : public ::testing::TestWithParam<int> {};

TEST_P(Resumption, DataConnectionResumesOnlyItsControlSession) {
  const int version = GetParam();
  Server s = listen_tls();
  ASSERT_TRUE(s.ln);

  SSL_SESSION* session = nullptr;
  {
    auto client = std::async(std::launch::async, [&] {
      Client c(s.port, {.max_version = version});
      // Reading the echo also reads the TLS 1.3 tickets that come before it.
      if (c.connected() && c.Handshake() && c.Send("USER")) (void)c.Receive(3);
      // Taken after Receive, so any TLS 1.3 tickets have already been read and the session can be
      // resumed.
      session = c.Session();
      c.Shutdown();
    });
    auto control = accept_tls(*s.ln);
    ASSERT_TRUE(control);
    EXPECT_EQ(read_exactly(*control, 4), "USER");
    ASSERT_TRUE(control->Write("331").has_value());
    // Waiting for the client first guarantees that session is set before the check below.
    client.get();
    ASSERT_NE(session, nullptr);
    const std::string context = control->SessionContext();
    // The server gives each connection a context of 32 bytes.
    EXPECT_EQ(context.size(), 32u);

    // true gives the data connection the control's context; false gives an empty context, for
    // which the server uses one that differs from the control's.
    for (const bool same_control : {true, false}) {
      auto data_client = std::async(std::launch::async, [&] {
        Client c(s.port, {.max_version = version, .resume = session});
        // The answer comes after any ticket, so reading it reads the tickets too.
        const bool ok = c.connected() && c.Handshake() && c.Send("data") && c.Receive(4) == "DATA";
        c.Shutdown();
        return std::pair{ok && c.Reused(), c.SessionsIssued()};
      });
      auto data = accept_tls(*s.ln, {.session_context = same_control ? context : ""});
      ASSERT_TRUE(data);
      EXPECT_EQ(read_exactly(*data, 4), "data");
      ASSERT_TRUE(data->Write("DATA").has_value());
      EXPECT_EQ(data->SessionReused(), same_control);
      const auto [reused, tickets] = data_client.get();
      EXPECT_EQ(reused, same_control);
      // The ticket count is checked only for TLS 1.3; there a resumed data connection must get no
      // tickets, while one that does a full handshake gets some.
      if (version == TLS1_3_VERSION) {
        EXPECT_EQ(tickets > 0, !same_control) << tickets;
      }
      // With same_control true the contexts must match, with false they must differ; NE against
      // the negation says both.
      EXPECT_NE(data->SessionContext() == context, !same_control);
    }
  }
  // Freed only after both data connections have used the session.
  SSL_SESSION_free(session);
}

INSTANTIATE_TEST_SUITE_P(Versions, Resumption, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) {
                           // Names the two instances TLS12 and TLS13 in test output.
                           return info.param == TLS1_2_VERSION ? "TLS12" : "TLS13";
                         });

TEST(TLS, RefusesTLS11) {
  Server s = listen_tls();
  ASSERT_TRUE(s.ln);
  auto client = std::async(std::launch::async, [&] {
    Client c(s.port, {.max_version = TLS1_1_VERSION});
    return c.connected() && c.Handshake();
  });
  auto conn = accept_tls(*s.ln);
  ASSERT_TRUE(conn);
  // The server handshake fails because the client offers nothing above TLS 1.1.
  auto hs = conn->Handshake();
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().message(), "tls handshake: unsupported protocol");
  EXPECT_FALSE(client.get()) << "the client must not get a TLS 1.1 session";
  char buf[4];
  // The failed handshake is remembered, so reads keep failing instead of trying again.
  EXPECT_FALSE(conn->Read(buf).has_value()) << "a failed handshake fails every later read";
}

TEST(TLS, HandshakeHonoursTheDeadline) {
  Server s = listen_tls();
  ASSERT_TRUE(s.ln);
  // This plain TCP client never sends a ClientHello, so the server's handshake waits for bytes
  // until the deadline ends it with kind timeout; silent keeps the connection open until the test
  // ends.
  auto silent = Dial("127.0.0.1", s.port, 5s);
  ASSERT_TRUE(silent.has_value());
  auto conn = accept_tls(*s.ln);
  ASSERT_TRUE(conn);
  conn->SetDeadline(Clock::now() + 50ms);
  auto hs = conn->Handshake();
  ASSERT_FALSE(hs.has_value());
  EXPECT_TRUE(is(hs.error(), ErrorKind::timeout)) << hs.error().message();
}

// The FTP engine writes replies while another thread waits for the next command: a read and a
// write on one TLS connection must both make progress.
TEST(TLS, ReadsAndWritesOnTwoThreadsAtOnce) {
  Server s = listen_tls();
  ASSERT_TRUE(s.ln);
  const size_t size = 1 << 20;  // well beyond the socket buffers, so both sides must overlap
  const std::string up(size, 'u');
  const std::string down(size, 'd');
  // The client sends all of up before reading anything, so the server's read must go on while its
  // writer is blocked on a full socket buffer.
  auto client = std::async(std::launch::async, [&] {
    Client c(s.port, {});
    std::string got;
    // The server writes all the while, so its bytes pile up until this side reads.
    if (c.connected() && c.Handshake() && c.Send(up)) got = c.Receive(size);
    c.Shutdown();
    return got == down;
  });
  auto conn = accept_tls(*s.ln);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Handshake().has_value());
  conn->SetDeadline(Clock::now() + 60s);  // a deadlock fails instead of hanging
  // The writer thread and the reading main thread use the same connection at once.
  auto writer = std::async(std::launch::async, [&] { return conn->Write(down); });
  EXPECT_EQ(read_exactly(*conn, size), up);
  auto wrote = writer.get();
  EXPECT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_TRUE(client.get());
}

TEST(TLS, CloseEndsAReadWaitingOnAnotherThread) {
  Server s = listen_tls();
  ASSERT_TRUE(s.ln);
  // Holds the client thread, and so its connection, open until the server's Read has ended;
  // otherwise the Read could see the end of the stream instead of kind closed.
  std::promise<void> done;
  auto client = std::async(std::launch::async, [&] {
    Client c(s.port, {});
    const bool ok = c.connected() && c.Handshake();
    done.get_future().wait();
    return ok;
  });
  auto conn = accept_tls(*s.ln);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Handshake().has_value());
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    return conn->Read(buf);
  });
  // Close on this thread must wake the Read blocked on the other one.
  EXPECT_TRUE(conn->Close().has_value());
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrorKind::closed)) << r.error().message();
  done.set_value();
  EXPECT_TRUE(client.get());
}

TEST(TLSConfig, LoadsFilesAndRefusesBadPairs) {
  testing::TempDir dir;
  // Writes text to a file in the temporary folder and returns its path.
  auto write = [&](const char* name, const std::string& text) {
    FILE* f = std::fopen((dir / name).c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return dir / name;
  };
  const auto cert = write("cert.pem", pem().cert);
  const auto key = write("key.pem", pem().key);
  // A new key from a second certificate, which does not belong to cert.
  const auto other_key = write("other.pem", make_pem().key);

  auto ok = TLSConfig::Load(cert, key);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  // A missing file fails with kind not_exist.
  auto missing = TLSConfig::Load(dir / "none.pem", key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrorKind::not_exist)) << missing.error().message();

  auto mismatch = TLSConfig::Load(cert, other_key);
  ASSERT_FALSE(mismatch.has_value());
  // A key that does not belong to the certificate is reported as "<cert path> does not match <key
  // path>".
  EXPECT_EQ(mismatch.error().message(), cert.string() + " does not match " + other_key.string());

  // With the key text given as the certificate, parsing fails with a "tls certificate: " message.
  auto swapped = TLSConfig::FromPEM(pem().key, pem().cert);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_TRUE(swapped.error().message().starts_with("tls certificate: "))
      << swapped.error().message();

  // Empty key text fails with a "tls private key: " message.
  auto no_key = TLSConfig::FromPEM(pem().cert, "");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(no_key.error().message().starts_with("tls private key: "))
      << no_key.error().message();
}

}  // namespace
}  // namespace qs::net
