// What the server, its clients and their data connections share inside the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/ip.h"
#include "ftpd/engine/command.h"
#include "ftpd/engine/engine.h"
#include "ftpd/engine/listing.h"

namespace qs::ftpd::engine {

class ClientConn;

struct Server::State {
  State(std::shared_ptr<Driver> d, log::Logger l) : driver(std::move(d)), log(std::move(l)) {}

  std::shared_ptr<Driver> driver;
  log::Logger log;
  Settings settings;
  std::shared_ptr<const net::TLSConfig> tls;  // null when the driver has none

  std::mutex mu;
  std::condition_variable idle;  // signalled when a client's task ends
  std::unique_ptr<net::Listener> listener;
  std::string addr;
  bool stopped = false;
  uint32_t next_id = 0;
  std::map<uint32_t, std::shared_ptr<ClientConn>> clients;
  size_t running = 0;  // client tasks not yet ended
};

// A thread of one client's own that runs one job at a time and waits between jobs, so that the
// jobs of every transfer (accepting the passive connection, watching the control connection)
// cost no thread creation each.
class Worker {
 public:
  Worker() = default;
  // Waits for the running job, then ends the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` on the worker's thread, once the job before it has ended.
  void post(std::function<void()> job);
  // Waits until the job posted last has ended.
  void wait();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// A passive data listener that accepts at once, on the client's worker, so that the connection
// is ready when the transfer command comes; connections from any address but the client's are
// closed and the wait goes on. The worker must be idle and outlive it.
class Passive {
 public:
  Passive(std::unique_ptr<net::Listener> listener, IPAddr client, log::Logger log, Worker& worker);
  ~Passive();
  Passive(const Passive&) = delete;
  Passive& operator=(const Passive&) = delete;

  uint16_t port() const { return port_; }
  // The accepted connection, waiting for it until `limit` has passed.
  Result<std::unique_ptr<net::Conn>> take(std::chrono::seconds limit);
  void close();

 private:
  void run();

  std::unique_ptr<net::Listener> listener_;
  const IPAddr client_;
  const log::Logger log_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<net::Conn> conn_;
  std::optional<Error> error_;
  Worker& worker_;
};

// One client: the control connection's state machine and its commands.
class ClientConn final : public Client, public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(std::shared_ptr<Server::State> server, uint32_t id, std::unique_ptr<net::Conn> conn);

  uint32_t ID() const override { return id_; }
  std::string RemoteAddr() const override { return remote_; }
  void Close() override;
  std::function<void()> Closer() override;
  void SetExtra(std::shared_ptr<void> value) override;
  std::shared_ptr<void> Extra() const override;

  // Serves the connection until it ends; the driver is told of the start and the end.
  void run();
  // Closes the passive listener, if any (the server's Stop).
  void close_passive();

  struct Handler;
  class TransferWatch;

 private:
  // --- the control connection
  bool implicit_handshake();
  void serve();
  void reply(int code, std::string_view text);
  void reply_error(const Error& err);
  bool read_line(LineReader::Line& line);
  void dispatch(const Command& cmd);
  bool secure() const { return secure_; }

 public:
  // --- commands, dispatched through the table in client.cc
  void cmd_user(const Command&);
  void cmd_pass(const Command&);
  void cmd_auth(const Command&);
  void cmd_pbsz(const Command&);
  void cmd_prot(const Command&);
  void cmd_feat(const Command&);
  void cmd_opts(const Command&);
  void cmd_syst(const Command&);
  void cmd_stat(const Command&);
  void cmd_noop(const Command&);
  void cmd_quit(const Command&);
  void cmd_help(const Command&);
  void cmd_pwd(const Command&);
  void cmd_cwd(const Command&);
  void cmd_cdup(const Command&);
  void cmd_mkd(const Command&);
  void cmd_rmd(const Command&);
  void cmd_dele(const Command&);
  void cmd_rnfr(const Command&);
  void cmd_rnto(const Command&);
  void cmd_size(const Command&);
  void cmd_mdtm(const Command&);
  void cmd_mfmt(const Command&);
  void cmd_type(const Command&);
  void cmd_mode(const Command&);
  void cmd_stru(const Command&);
  void cmd_allo(const Command&);
  void cmd_site(const Command&);
  void cmd_pasv(const Command&);
  void cmd_epsv(const Command&);
  void cmd_port(const Command&);
  void cmd_eprt(const Command&);
  void cmd_rest(const Command&);
  void cmd_retr(const Command&);
  void cmd_stor(const Command&);
  void cmd_appe(const Command&);
  void cmd_list(const Command&);
  void cmd_nlst(const Command&);
  void cmd_mlsd(const Command&);
  void cmd_mlst(const Command&);
  void cmd_abor(const Command&);

 private:
  // --- data connections
  bool data_allowed();
  // Reads the control connection during a transfer, on the watch's thread, until `wake` is
  // readable: the lines go to pending_; an ABOR closes the data connection.
  void watch_control(int wake);
  void take_lines();
  void abort_transfer();
  void reply_aborted();
  Result<std::unique_ptr<net::Conn>> open_data();
  std::unique_ptr<net::Conn> begin_transfer(TransferWatch& watch, vfs::File* file,
                                            std::string_view opening);
  void store(const Command& cmd, int flags, bool append);
  void send_listing(const std::string& body);
  std::string path_of(std::string_view arg) const { return resolve_path(cwd_, arg); }
  FactPerms fact_perms() const;
  Status start_data(net::Conn& data);
  Status copy(vfs::File& file, net::Conn& data, bool download);

  const std::shared_ptr<Server::State> server_;
  const uint32_t id_;
  const std::string remote_;
  const IPAddr remote_ip_;
  const log::Logger log_;

  // The control connection. Replaced only by the client's own task (AUTH TLS), under conn_mu_,
  // so that Close from another thread always reaches the current one.
  mutable std::mutex conn_mu_;
  std::unique_ptr<net::Conn> conn_;
  net::Conn* data_ = nullptr;  // the running transfer's data connection, under conn_mu_
  bool closed_ = false;
  bool abort_asked_ = false;  // an ABOR came during the running transfer, under conn_mu_

  mutable std::mutex extra_mu_;
  std::shared_ptr<void> extra_;

  // Touched by the client's own task only, or by its transfer watch while the task waits for
  // the transfer.
  LineReader lines_;
  std::deque<LineReader::Line> pending_;  // lines read during a transfer, not yet run
  bool control_ended_ = false;            // the control connection ended during a transfer
  bool aborted_ = false;                  // the last transfer was cut short by ABOR
  std::shared_ptr<FileSystem> fs_;
  std::string user_;
  bool user_given_ = false;
  bool secure_ = false;        // the control connection runs TLS
  bool pbsz_ = false;          // PBSZ seen (RFC 4217 section 8)
  bool prot_private_ = false;  // PROT P
  std::string cwd_ = "/";
  std::string rename_from_;
  int64_t rest_ = 0;
  bool quit_ = false;
  // Declared before passive_, which uses accept_worker_ and goes first.
  Worker accept_worker_;
  Worker watch_worker_;
  std::unique_ptr<Passive> passive_;
  std::optional<net::HostPort> active_;
  std::unique_ptr<char[]> copy_buf_;  // the transfers' buffer, made at the first transfer
};

// Logging attribute of every record about a client.
inline log::Attr client_attr(uint32_t id) {
  return {"clientId", id};
}

}  // namespace qs::ftpd::engine
