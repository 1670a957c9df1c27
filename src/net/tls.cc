// TLS server streams. OpenSSL works on memory buffers and never touches the socket: the bytes go
// through the inner connection, so its deadlines, the guard's accounting and Close from another
// thread keep working, and a read and a write can proceed on two threads at once.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "base/file.h"
#include "base/random.h"

namespace qs::net {
namespace {

// A certificate chain or key file is a few kilobytes.
constexpr size_t kMaxPEMBytes = 1 << 20;
// The largest TLS record's plaintext; reads from the network take a record and some.
constexpr size_t kRecord = 16384;

// The first reason OpenSSL queued on this thread, then the queue emptied, so the next call
// starts clean.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error tls_error(std::string_view what, std::string_view fallback = "failed") {
  return Error(std::string(what) + ": " + openssl_reason(fallback));
}

// Encrypted keys are not supported, and without this callback OpenSSL would ask on the terminal.
int no_passphrase(char*, int, int, void*) {
  return 0;
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
std::unique_ptr<BIO, BIOFree> pem_source(std::string_view pem) {
  return std::unique_ptr<BIO, BIOFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Status use_chain(SSL_CTX* ctx, std::string_view pem, const std::string& name) {
  auto src = pem_source(pem);
  if (!src) return fail(tls_error(name));
  X509* leaf = PEM_read_bio_X509_AUX(src.get(), nullptr, no_passphrase, nullptr);
  if (leaf == nullptr) return fail(tls_error(name, "no certificate"));
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return fail(tls_error(name));
  while (X509* link = PEM_read_bio_X509(src.get(), nullptr, no_passphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
      X509_free(link);
      return fail(tls_error(name));
    }
  }
  ERR_clear_error();  // the end of the text shows as "no start line"
  return {};
}

// After use_chain: the key must belong to the certificate.
Status use_key(SSL_CTX* ctx, std::string_view pem, const std::string& name,
               const std::string& cert_name) {
  auto src = pem_source(pem);
  if (!src) return fail(tls_error(name));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(src.get(), nullptr, no_passphrase, nullptr);
  if (key == nullptr) return fail(tls_error(name, "no private key"));
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return fail(cert_name + " does not match " + name, ErrorKind::invalid);
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return fail(tls_error(name));
  return {};
}

struct CTXFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The server context; `cert_name` and `key_name` say in errors where the texts came from.
Result<SSL_CTX*> build_context(std::string_view cert_pem, std::string_view key_pem,
                               const std::string& cert_name, const std::string& key_name) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CTXFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(tls_error("tls"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Renegotiation only ever served client certificates, which we do not ask for, and it has a
  // history of attacks.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  static constexpr unsigned char kContext[] = "quaystone";
  SSL_CTX_set_session_id_context(ctx.get(), kContext, sizeof kContext - 1);
  TRY(use_chain(ctx.get(), cert_pem, cert_name));
  TRY(use_key(ctx.get(), key_pem, key_name, cert_name));
  return ctx.release();
}

class TLSListenerImpl final : public Listener {
 public:
  TLSListenerImpl(std::unique_ptr<Listener> inner, std::shared_ptr<const TLSConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    auto conn = TRY(inner_->Accept());
    return TRY(ServerTLS(std::move(conn), config_));
  }
  std::string Addr() const override { return inner_->Addr(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<Listener> inner_;
  std::shared_ptr<const TLSConfig> config_;
};

}  // namespace

Result<std::shared_ptr<const TLSConfig>> TLSConfig::FromPEM(std::string_view cert_pem,
                                                            std::string_view key_pem) {
  SSL_CTX* ctx = TRY(build_context(cert_pem, key_pem, "tls certificate", "tls private key"));
  return std::shared_ptr<const TLSConfig>(new TLSConfig(ctx));
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::Load(const std::filesystem::path& cert_file,
                                                         const std::filesystem::path& key_file) {
  const std::string cert_pem = TRY(read_file(cert_file, kMaxPEMBytes));
  const std::string key_pem = TRY(read_file(key_file, kMaxPEMBytes));
  SSL_CTX* ctx = TRY(build_context(cert_pem, key_pem, cert_file.string(), key_file.string()));
  return std::shared_ptr<const TLSConfig>(new TLSConfig(ctx));
}

TLSConfig::~TLSConfig() {
  SSL_CTX_free(ctx_);
}

void TLSConn::SSLFree::operator()(SSL* ssl) const {
  SSL_free(ssl);
}

Result<std::unique_ptr<TLSConn>> ServerTLS(std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TLSConfig> config,
                                           TLSOptions options) {
  auto fail_closing = [&](Error err) -> Result<std::unique_ptr<TLSConn>> {
    (void)inner->Close();
    return fail(std::move(err));
  };
  std::string context = std::move(options.session_context);
  // A given context marks a data connection. It issues no TLS 1.3 session tickets: the client
  // resumes with those of its control connection (or a TLS 1.2 session ID), and a ticket sent
  // after the handshake sits unread when an uploading client closes right after its last write,
  // so the client's kernel answers the close with a reset that can cost the upload its tail.
  const bool data_connection = !context.empty();
  if (context.empty()) {
    auto fresh = random_hex(SSL_MAX_SID_CTX_LENGTH / 2);
    if (!fresh) return fail_closing(fresh.error());
    context = std::move(*fresh);
  }
  if (context.size() > SSL_MAX_SID_CTX_LENGTH) {
    return fail_closing(Error("tls: session context longer than 32 bytes", ErrorKind::invalid));
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(config->native());
  if (ssl == nullptr) return fail_closing(tls_error("tls"));
  std::unique_ptr<SSL, TLSConn::SSLFree> owned(ssl);
  if (SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<unsigned>(context.size())) != 1) {
    return fail_closing(tls_error("tls"));
  }
  if (data_connection && SSL_set_num_tickets(ssl, 0) != 1) return fail_closing(tls_error("tls"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return fail_closing(tls_error("tls"));
  }
  // An empty input buffer means "not yet", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TLSConn>(
      new TLSConn(std::move(inner), std::move(config), owned.release(), std::move(context)));
}

std::unique_ptr<Listener> TLSListener(std::unique_ptr<Listener> inner,
                                      std::shared_ptr<const TLSConfig> config) {
  return std::make_unique<TLSListenerImpl>(std::move(inner), std::move(config));
}

TLSConn::TLSConn(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSConfig> config, SSL* ssl,
                 std::string session_context)
    : inner_(std::move(inner)),
      config_(std::move(config)),
      ssl_(ssl),
      in_(SSL_get_rbio(ssl)),
      out_(SSL_get_wbio(ssl)),
      session_context_(std::move(session_context)) {}

TLSConn::~TLSConn() {
  (void)Close();
}

Result<TLSConn::Fill> TLSConn::fill(std::string_view what) {
  char buf[kRecord + 512];
  auto got = inner_->Read(buf);
  if (!got) return fail(wrap(got.error(), what));
  const size_t n = *got;
  if (n == 0) return Fill::eof;
  std::lock_guard lock(ssl_mu_);
  if (BIO_write(in_, buf, static_cast<int>(n)) != static_cast<int>(n)) {
    return fail(tls_error(what, "out of memory"));
  }
  return Fill::data;
}

Status TLSConn::flush() {
  std::lock_guard writing(write_mu_);
  std::string bytes;
  {
    std::lock_guard lock(ssl_mu_);
    bytes.resize(BIO_ctrl_pending(out_));
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
  }
  if (bytes.empty()) return {};
  return inner_->Write(bytes);
}

Status TLSConn::Handshake() {
  if (handshaken_.load(std::memory_order_acquire)) return handshake_result_;
  if (closed_.load()) return fail(Error("tls handshake: closed", ErrorKind::closed));
  std::lock_guard reading(read_mu_);
  if (!handshaken_.load(std::memory_order_relaxed)) {
    handshake_result_ = handshake_locked();
    handshaken_.store(true, std::memory_order_release);
  }
  return handshake_result_;
}

Status TLSConn::handshake_locked() {
  constexpr std::string_view what = "tls handshake";
  for (;;) {
    int r;
    int err;
    std::optional<Error> failure;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_.get());
      err = SSL_get_error(ssl_.get(), r);
      if (r != 1 && err != SSL_ERROR_WANT_READ) failure = tls_error(what);
    }
    // Whatever OpenSSL produced goes out, an alert after a failure included.
    auto sent = flush();
    if (failure) return fail(std::move(*failure));
    if (!sent) return fail(wrap(sent.error(), what));
    if (r == 1) return {};
    if (TRY(fill(what)) == Fill::eof) {
      return fail(std::string(what) + ": the client closed the connection");
    }
  }
}

Result<size_t> TLSConn::Read(std::span<char> buf) {
  constexpr std::string_view what = "tls read";
  if (closed_.load()) return fail(Error("tls read: closed", ErrorKind::closed));
  TRY(Handshake());
  if (buf.empty()) return 0;
  std::lock_guard reading(read_mu_);
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    int n;
    int err;
    bool answer;
    std::optional<Error> failure;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      n = SSL_read(ssl_.get(), buf.data(), want);
      err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
      if (n <= 0 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
        failure = tls_error(what);
      }
      answer = BIO_ctrl_pending(out_) > 0;
    }
    // Reading may call for an answer: a key update, or the alert that follows a failure.
    if (answer) {
      auto sent = flush();
      if (!failure && !sent) return fail(wrap(sent.error(), what));
    }
    if (n > 0) return static_cast<size_t>(n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (failure) return fail(std::move(*failure));
    if (TRY(fill(what)) == Fill::eof) {
      return fail(std::string(what) + ": the stream ended without close_notify");
    }
  }
}

Status TLSConn::Write(std::string_view data) {
  constexpr std::string_view what = "tls write";
  if (closed_.load()) return fail(Error("tls write: closed", ErrorKind::closed));
  TRY(Handshake());
  std::lock_guard writing(write_mu_);
  while (!data.empty()) {
    std::string bytes;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), data.data(),
                              static_cast<int>(std::min<size_t>(data.size(), kRecord)));
      if (n <= 0) return fail(tls_error(what));
      data.remove_prefix(static_cast<size_t>(n));
      bytes.resize(BIO_ctrl_pending(out_));
      if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    }
    TRY(inner_->Write(bytes));
  }
  return {};
}

bool TLSConn::SessionReused() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_session_reused(ssl_.get()) == 1;
}

std::string TLSConn::Version() const {
  if (!handshaken_.load(std::memory_order_acquire) || !handshake_result_) return {};
  std::lock_guard lock(ssl_mu_);
  return SSL_get_version(ssl_.get());
}

Status TLSConn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return close_result_;
  // A writer in progress may be stuck on a full socket; the close_notify is then left out
  // rather than waiting for it.
  const bool handshake_ok = handshaken_.load(std::memory_order_acquire) && handshake_result_;
  if (handshake_ok && write_mu_.try_lock()) {
    std::lock_guard writing(write_mu_, std::adopt_lock);
    std::string bytes;
    {
      std::lock_guard ssl_lock(ssl_mu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
      bytes.resize(BIO_ctrl_pending(out_));
      if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Only what fits in the socket now: a peer that stopped reading must not delay Close.
    inner_->SetWriteDeadline(Clock::now());
    (void)inner_->Write(bytes);
  }
  close_result_ = inner_->Close();
  return close_result_;
}

}  // namespace qs::net
