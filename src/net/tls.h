// TLS server streams on OpenSSL: FTPS control and data connections (RFC 4217).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/net.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qs::net {

// A certificate and key with the settings that every TLS stream of the program shares: TLS 1.2
// at least, no renegotiation, and a server-side session cache with tickets, so that a data
// connection can resume the session of its control connection (RFC 4217 section 10.2).
class TLSConfig {
 public:
  // From PEM files: the certificate, optionally followed by its chain, and the private key.
  static Result<std::shared_ptr<const TLSConfig>> Load(const std::filesystem::path& cert_file,
                                                       const std::filesystem::path& key_file);
  // The same from PEM texts.
  static Result<std::shared_ptr<const TLSConfig>> FromPEM(std::string_view cert_pem,
                                                          std::string_view key_pem);

  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TLSConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

struct TLSOptions {
  // A session is resumed only by a connection with the same context. Empty gives the connection
  // a fresh random one, so that its sessions resume only where its SessionContext() is passed
  // on: an FTPS server gives each data connection the context of its control connection, and
  // SessionReused() then proves that the data connection comes from the same client. A
  // connection given a context issues no TLS 1.3 session tickets of its own.
  std::string session_context;
};

class TLSConn;

// TLS on the server side of `inner`; the handshake waits for the first use. On failure `inner`
// is closed.
Result<std::unique_ptr<TLSConn>> ServerTLS(std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TLSConfig> config,
                                           TLSOptions options = {});

// The server side of TLS over another connection. The handshake runs at the first Read, Write
// or Handshake, within the inner connection's deadlines, which the TLS connection's deadlines
// set. Reads and writes may run on two threads at once; Close may come from any thread.
class TLSConn final : public Conn {
 public:
  ~TLSConn() override;

  // Runs the handshake once; later calls give back its outcome.
  Status Handshake();
  // After the handshake: whether the client resumed a session of this connection's context
  // instead of making a new one.
  bool SessionReused() const;
  const std::string& SessionContext() const { return session_context_; }
  // The negotiated protocol ("TLSv1.3"); empty before the handshake.
  std::string Version() const;

  // 0 when the client ended the stream with close_notify; a stream that ends without it is an
  // error, since it may have been cut short.
  Result<size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int fd() const override { return inner_->fd(); }
  // Sends close_notify when that cannot hold Close up (no write in progress, room in the socket),
  // then closes the inner connection.
  Status Close() override;

 private:
  struct SSLFree {
    void operator()(SSL* ssl) const;
  };
  enum class Fill { data, eof };

  friend Result<std::unique_ptr<TLSConn>> ServerTLS(std::unique_ptr<Conn>,
                                                    std::shared_ptr<const TLSConfig>, TLSOptions);
  TLSConn(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSConfig> config, SSL* ssl,
          std::string session_context);

  Result<Fill> fill(std::string_view what);
  Status flush();
  Status handshake_locked();

  std::unique_ptr<Conn> inner_;
  std::shared_ptr<const TLSConfig> config_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  BIO* in_;   // encrypted bytes from the peer, owned by ssl_
  BIO* out_;  // encrypted bytes for the peer, owned by ssl_
  const std::string session_context_;

  // Lock order: read_mu_, then write_mu_, then ssl_mu_. ssl_mu_ is held only around calls into
  // OpenSSL, never while waiting on the network.
  std::mutex read_mu_;   // one reader, or the handshake
  std::mutex write_mu_;  // one writer to the inner connection, so records leave in order
  mutable std::mutex ssl_mu_;
  std::atomic<bool> handshaken_{false};
  Status handshake_result_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  Status close_result_;
};

// A listener whose connections are TLSConns (implicit FTPS). Their handshakes wait for their
// first use, so a slow client never holds up the accept loop.
std::unique_ptr<Listener> TLSListener(std::unique_ptr<Listener> inner,
                                      std::shared_ptr<const TLSConfig> config);

}  // namespace qs::net
