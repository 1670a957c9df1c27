// The administration handler on a listener of its own: plain HTTP, or HTTPS with a certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admin/admin.h"
#include "base/error.h"
#include "keys/keys.h"

namespace qs::daemon {

// Limits of the listener.
inline constexpr int kAdminThreads = 16;             // connections served at once
inline constexpr int kAdminKeepAliveSeconds = 5;     // an idle connection is kept this long
inline constexpr int kAdminKeepAliveRequests = 100;  // requests on one connection
inline constexpr int kAdminTimeoutSeconds = 30;      // reading or writing, and the TLS handshake
// A body over the handler's limit is still read and dropped up to this size, so that the
// connection can carry the answer and further requests; a longer one ends the connection.
inline constexpr size_t kAdminDrainLimit = 8 * 1048576;

class AdminServer {
 public:
  // Listens on `bind`:`port` and serves `handler` on threads of its own until Stop. With `tls`,
  // the listener speaks HTTPS with that certificate and key.
  static Result<std::unique_ptr<AdminServer>> Listen(std::shared_ptr<admin::Handler> handler,
                                                     const std::string& bind, int port,
                                                     const std::optional<keys::PemPair>& tls);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Closes the listener and waits for the requests in progress (each connection ends after its
  // current request, or after the keep-alive or read time limit).
  void Stop();

 private:
  struct impl;
  explicit AdminServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace qs::daemon
