// The FTP protocol engine (RFC 959 with RFC 2228/4217 TLS, RFC 2428 extended addresses and
// RFC 3659 extensions). It knows commands, replies, data connections and TLS, and nothing of
// accounts, sessions or the host's files: it asks its Driver for settings, the TLS configuration,
// sign-in and connection notices, and reaches files only through the driver's FileSystem.
//
// Trust boundaries: every byte from the control and data connections is outside input. Command
// lines are bounded (kMaxLine); reply texts are written so that no name can start a reply line;
// a passive data connection is taken only from the control connection's client address, and
// PORT/EPRT may name only that address (no FTP bounce, RFC 2577). Paths reach the driver
// absolute and clean; confining them is the driver's file system's work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/log.h"
#include "net/net.h"
#include "net/tls.h"
#include "vfs/vfs.h"

namespace qs::ftpd::engine {

enum class TLSRequirement {
  none,      // plain FTP; AUTH TLS is answered with the driver's refusal
  required,  // explicit FTPS: AUTH TLS before sign-in, PROT P before any transfer
  implicit,  // the listener speaks TLS from the first byte; data connections are TLS too
};

struct Settings {
  // IPv4 address announced in PASV replies; empty announces the server-side address of the
  // client's control connection.
  std::string public_host;
  // Named in the STAT reply.
  std::string server_name = "ftp";
  std::chrono::seconds idle_timeout{900};
  std::chrono::seconds data_timeout{30};
  // Active-mode data connections may leave from any port, not only 20.
  bool active_any_port = true;
  bool site_enabled = false;
  // TYPE A is accepted but the bytes are never converted.
  bool ascii_conversion = false;
  // Passive ports; 0 and 0 let the system choose.
  int passive_first = 0;
  int passive_last = 0;
  TLSRequirement tls = TLSRequirement::none;
};

// The driver's view of the files of one signed-in client. Paths are absolute ("/" is the
// account's home), with forward slashes, cleaned against the client's current folder.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2) flags: a download is O_RDONLY; an upload O_WRONLY|O_CREAT|O_TRUNC, or O_WRONLY|
  // O_CREAT followed by a seek after REST; an append O_WRONLY|O_CREAT|O_APPEND.
  virtual Result<std::shared_ptr<vfs::File>> OpenFile(std::string_view path, int flags,
                                                      uint32_t mode) = 0;
  virtual Result<vfs::FileInfo> Stat(std::string_view path) = 0;
  virtual Result<vfs::FileInfo> Lstat(std::string_view path) = 0;
  // Entries sorted by name; used by LIST, NLST, MLSD and STAT.
  virtual Result<std::vector<vfs::FileInfo>> ReadDir(std::string_view path) = 0;
  virtual Status Mkdir(std::string_view path, uint32_t mode) = 0;
  virtual Status Remove(std::string_view path) = 0;
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
  virtual Status Chtimes(std::string_view path, Timestamp atime, Timestamp mtime) = 0;
  virtual std::string_view Name() const = 0;
};

// One connected client, as the driver sees it.
class Client {
 public:
  virtual ~Client() = default;
  // Unique per server.
  virtual uint32_t ID() const = 0;
  // "host:port" of the control connection's peer.
  virtual std::string RemoteAddr() const = 0;
  // Ends the control connection and any data connection; safe from any thread, more than once.
  virtual void Close() = 0;
  // A function that closes this client; unlike Close it may be kept and called after the client
  // has gone, when it does nothing.
  virtual std::function<void()> Closer() = 0;
  // One value the driver keeps with the client.
  virtual void SetExtra(std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> Extra() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual const Settings& GetSettings() = 0;
  // The configuration for AUTH TLS and implicit TLS; its error text is shown to a client that
  // asks for TLS when there is none.
  virtual Result<std::shared_ptr<const net::TLSConfig>> GetTLSConfig() = 0;
  // The greeting of the 220 reply; an error closes the connection with 421 and its text.
  virtual Result<std::string> ClientConnected(Client& client) = 0;
  virtual void ClientDisconnected(Client& client) = 0;
  // The signed-in client's files, or a refusal whose text the 530 reply carries.
  virtual Result<std::shared_ptr<FileSystem>> AuthUser(Client& client, std::string_view user,
                                                       std::string_view password) = 0;
};

// The engine's log records besides warnings and errors of its own: the notice given when a
// client is closed for idleness, with the attributes "clientId" and "err".
inline constexpr std::string_view kIdleNotice = "Client IDLE timeout";

class Server {
 public:
  // `log` receives the engine's records; every record about a client carries "clientId".
  Server(std::shared_ptr<Driver> driver, log::Logger log);
  // Stops, closes every client and waits for the clients' tasks to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the listener (implicit TLS already on top of it when configured), checks the
  // settings and keeps it for Serve. On failure the listener is closed.
  Status Listen(std::unique_ptr<net::Listener> listener);
  // Accepts clients until Stop; the result of a Stop is success.
  Status Serve();
  // Closes the listener and every passive listener; clients stay connected.
  Status Stop();
  // The listening address, "host:port"; empty before Listen.
  std::string Addr() const;

  // Shared by the server and its clients' tasks, which may outlive a Stop.
  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qs::ftpd::engine
