// cpp-httplib carries the requests; the administration handler answers them. Everything httplib
// would otherwise do on its own (buffering whole bodies, partial content, its own error pages)
// is kept in check here.
#include "daemon/admin_http.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>

#include "base/ip.h"

namespace qs::daemon {
namespace {

using namespace std::chrono_literals;

// Headers httplib adds to every request from the connection itself.
constexpr std::array<std::string_view, 4> kConnectionHeaders = {"REMOTE_ADDR", "REMOTE_PORT",
                                                                "LOCAL_ADDR", "LOCAL_PORT"};
// Headers of the handler's answers that belong to the connection, which httplib manages.
constexpr std::array<std::string_view, 4> kHopHeaders = {"Connection", "Content-Length",
                                                         "Transfer-Encoding", "Keep-Alive"};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return iequals(name, n); });
}

// "host:port" of the peer, an IPv6 host in brackets and an IPv4-mapped one as IPv4.
std::string remote_of(const httplib::Request& req) {
  std::string host = req.remote_addr;
  bool v6 = host.find(':') != std::string::npos;
  if (auto ip = IPAddr::parse(host)) {
    IPAddr plain = ip->unmap();
    host = plain.to_string();
    v6 = plain.is_v6();
  }
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(req.remote_port);
}

// httplib hands handlers a const view of the request it owns for this exchange (a local of its
// own, not a const object). Two of its later steps read the request: it cuts answers to a
// Range header, and it keeps a connection open unless the request asked to close it.
httplib::Request& exchange_of(const httplib::Request& req) {
  return const_cast<httplib::Request&>(req);
}

// Makes httplib close the connection after this answer: part of the request's body is still
// unread and would otherwise be taken for the next request.
void close_after(const httplib::Request& req) {
  exchange_of(req).headers.erase("Connection");
  exchange_of(req).headers.emplace("Connection", "close");
}

// Whether the request announces a body: without Content-Length or Transfer-Encoding it has
// none, however long httplib would wait for one.
bool has_body(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// Reads the body, keeping at most kBodyLimit + 1 bytes (enough for the handler to tell that it
// was too long) and dropping the rest up to kAdminDrainLimit. False when the body could not be
// read to its end.
bool read_body(const httplib::Request& req, const httplib::ContentReader& reader,
               std::string& body) {
  size_t seen = 0;
  auto keep = [&](const char* data, size_t n) {
    seen += n;
    if (body.size() <= admin::kBodyLimit) {
      body.append(data, std::min(n, admin::kBodyLimit + 1 - body.size()));
    }
    return seen <= kAdminDrainLimit;
  };
  // A multipart body is read through httplib's parser (its plain reader cannot take one); the
  // parts' contents stand for the body, which the handler refuses as no JSON anyway.
  if (req.is_multipart_form_data()) {
    return reader([](const httplib::MultipartFormData&) { return true; }, keep);
  }
  return reader(keep);
}

admin::Request to_admin(const httplib::Request& req, const httplib::ContentReader* reader) {
  admin::Request out;
  out.method = req.method;
  out.path = req.path;  // httplib has decoded it
  if (size_t q = req.target.find('?'); q != std::string::npos) out.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (!one_of(name, kConnectionHeaders)) out.headers.emplace(name, value);
  }
  out.remote = remote_of(req);

  if (has_body(req)) {
    // httplib skips the body of a DELETE without Content-Length; it stays unread.
    bool readable = reader && !(req.method == "DELETE" && !req.has_header("Content-Length"));
    if (!readable || !read_body(req, *reader, out.body)) close_after(req);
  }
  return out;
}

void to_httplib(admin::Response in, httplib::Response& out) {
  out.status = in.status;
  std::string content_type = "application/octet-stream";
  for (auto& [name, value] : in.headers) {
    if (one_of(name, kHopHeaders)) continue;
    if (in.stream && iequals(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    out.set_header(name, value);  // refuses line breaks in a name or value
  }
  if (!in.stream) {
    out.body = std::move(in.body);
    return;
  }
  out.set_chunked_content_provider(
      content_type, [stream = std::move(in.stream)](size_t, httplib::DataSink& sink) {
        Status done = stream([&](std::string_view piece) {
          return piece.empty() || sink.write(piece.data(), piece.size());
        });
        // Failing here ends the connection without the closing chunk, so that the client sees
        // a cut-off answer rather than a complete one.
        if (!done) return false;
        sink.done();
        return true;
      });
}

std::string refusal_message(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "bad range";
    default:
      return "request refused";
  }
}

// A JSON error like the handler's, with the headers of its answers.
void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.headers.clear();
  for (auto [name, value] : admin::kSecurityHeaders) {
    res.set_header(std::string(name), std::string(value));
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content("{\"error\":\"" + message + "\"}\n", "application/json");
}

// httplib calls this for every answer of status 400 or more. Those of the handler carry its
// headers and pass unchanged; the ones httplib made by itself are dressed like them.
httplib::Server::HandlerResponse refusal_body(const httplib::Request& req, httplib::Response& res) {
  if (res.has_header("X-Frame-Options")) return httplib::Server::HandlerResponse::Unhandled;
  refuse(res, res.status, refusal_message(res.status));
  exchange_of(req).ranges.clear();
  // Handled: httplib then sets the length of the new body.
  return httplib::Server::HandlerResponse::Handled;
}

// The TLS settings of the HTTPS listener: TLS 1.2 or later, the certificate chain and its key.
Status setup_tls(SSL_CTX& ctx, const keys::PemPair& pem) {
  auto openssl_error = [](std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return fail("administration certificate: " + std::string(what) + ": " + text);
  };
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  Bio certs(BIO_new_mem_buf(pem.cert_pem.data(), static_cast<int>(pem.cert_pem.size())), &BIO_free);
  if (!certs) return openssl_error("reading the certificate");
  for (bool first = true;; first = false) {
    X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      if (first) return openssl_error("reading the certificate");
      ERR_clear_error();  // no further block
      break;
    }
    int ok = first ? SSL_CTX_use_certificate(&ctx, cert) : SSL_CTX_add0_chain_cert(&ctx, cert);
    if (first || !ok) X509_free(cert);  // add0 took it over when it succeeded
    if (!ok) return openssl_error("using the certificate");
  }
  Bio key(BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size())), &BIO_free);
  EVP_PKEY* pkey = key ? PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!pkey) return openssl_error("reading the key");
  int ok = SSL_CTX_use_PrivateKey(&ctx, pkey);
  EVP_PKEY_free(pkey);
  if (!ok || !SSL_CTX_check_private_key(&ctx)) return openssl_error("using the key");
  return {};
}

}  // namespace

struct AdminServer::impl {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  std::atomic<bool> done{false};
};

AdminServer::AdminServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

AdminServer::~AdminServer() {
  Stop();
}

Result<std::unique_ptr<AdminServer>> AdminServer::Listen(std::shared_ptr<admin::Handler> handler,
                                                         const std::string& bind, int port,
                                                         const std::optional<keys::PemPair>& tls) {
  auto p = std::make_unique<impl>();
  if (tls) {
    Status tls_status;
    p->http = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      tls_status = setup_tls(ctx, *tls);
      return tls_status.has_value();
    });
    if (!tls_status) return fail(tls_status.error());
    if (!p->http->is_valid()) return fail("administration listener: cannot make a TLS context");
  } else {
    p->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *p->http;

  http.new_task_queue = [] { return new httplib::ThreadPool(kAdminThreads); };
  http.set_keep_alive_max_count(kAdminKeepAliveRequests);
  http.set_keep_alive_timeout(kAdminKeepAliveSeconds);
  http.set_read_timeout(kAdminTimeoutSeconds, 0);
  http.set_write_timeout(kAdminTimeoutSeconds, 0);
  // httplib's default also sets SO_REUSEPORT, which would let a second listener share the port.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse(refusal_body));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { refuse(res, 500, "internal error"); });

  auto with_body = [handler](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    exchange_of(req).ranges.clear();  // answers are always whole
    to_httplib(handler->Serve(to_admin(req, &reader)), res);
  };
  auto without_body = [handler](const httplib::Request& req, httplib::Response& res) {
    exchange_of(req).ranges.clear();
    to_httplib(handler->Serve(to_admin(req, nullptr)), res);
  };
  // Methods httplib has no routes for (TRACE, CONNECT, PRI) reach the handler too, before
  // httplib would read a body for them with no limit.
  http.set_pre_routing_handler([without_body](const httplib::Request& req, httplib::Response& res) {
    static constexpr std::array<std::string_view, 7> kRouted = {"GET",   "HEAD",   "POST",   "PUT",
                                                                "PATCH", "DELETE", "OPTIONS"};
    if (std::find(kRouted.begin(), kRouted.end(), req.method) != kRouted.end()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    without_body(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = ".*";
  http.Get(any, without_body);
  http.Options(any, without_body);
  http.Post(any, httplib::Server::HandlerWithContentReader(with_body));
  http.Put(any, httplib::Server::HandlerWithContentReader(with_body));
  http.Patch(any, httplib::Server::HandlerWithContentReader(with_body));
  http.Delete(any, httplib::Server::HandlerWithContentReader(with_body));

  errno = 0;
  if (!http.bind_to_port(bind, port)) {
    std::string addr = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    addr += ":" + std::to_string(port);
    if (errno != 0) return fail(sys_error(errno, "administration listener on", addr));
    return fail("administration listener on " + addr + ": cannot listen");
  }
  impl* raw = p.get();
  p->thread = std::thread([raw] {
    raw->http->listen_after_bind();
    raw->done = true;
  });
  // Stop must find the server running, or its stop would go unnoticed.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !http.is_running() && !p->done && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(p)));
}

void AdminServer::Stop() {
  if (!p_ || !p_->thread.joinable()) return;
  // httplib's stop does nothing before the server runs, and must be called only once.
  while (!p_->http->is_running() && !p_->done) std::this_thread::sleep_for(1ms);
  if (!p_->done) p_->http->stop();
  p_->thread.join();
}

}  // namespace qs::daemon
