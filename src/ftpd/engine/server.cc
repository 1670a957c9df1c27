// The accept loop, the clients' tasks and the passive data listeners.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "ftpd/engine/internal.h"

namespace qs::ftpd::engine {

// Wraps the state in a shared_ptr so that each detached client thread can hold its own reference
// to the mutex, the client map and the counters.
Server::Server(std::shared_ptr<Driver> driver, log::Logger log)
    : st_(std::make_shared<State>(std::move(driver), std::move(log))) {}

// Stops accepting, closes every client still in the map, then blocks. Only after every client's
// run() has returned may the engine and its driver go away.
Server::~Server() {
  (void)Stop();
  std::unique_lock lock(st_->mu);
  for (auto& [id, client] : st_->clients) client->Close();
  // Each client thread lowers running and notifies idle under mu. This wait therefore returns only
  // when every thread that Serve started has removed itself from clients.
  st_->idle.wait(lock, [this] { return st_->running == 0; });
}

// Takes the settings from the driver and checks them. Each refusal closes the listener first, so a
// rejected configuration leaves no socket open.
Status Server::Listen(std::unique_ptr<net::Listener> listener) {
  st_->settings = st_->driver->GetSettings();
  const Settings& s = st_->settings;
  auto refuse = [&listener](std::string message) -> Status {
    (void)listener->Close();
    return fail(std::move(message), ErrorKind::invalid_config);
  };
  if (!s.public_host.empty()) {
    const auto ip = IPAddr::parse(s.public_host);
    if (!ip || !ip->is_v4()) return refuse("public host must be an IPv4 address");
  }
  // The passive range must be either unset (both ends zero) or ordered within 0..65535. For
  // example, 0..2000 and 3000..2999 are both refused.
  if ((s.passive_first == 0) != (s.passive_last == 0) || s.passive_first > s.passive_last ||
      s.passive_first < 0 || s.passive_last > 65535) {
    return refuse("bad passive port range");
  }
  // s refers to st_->settings, so these defaults are what later readers of the settings see. A
  // non-positive idle timeout becomes 900 s and a non-positive data timeout becomes 30 s.
  if (s.idle_timeout.count() <= 0) st_->settings.idle_timeout = std::chrono::seconds(900);
  if (s.data_timeout.count() <= 0) st_->settings.data_timeout = std::chrono::seconds(30);
  if (auto tls = st_->driver->GetTLSConfig()) st_->tls = *tls;
  if (s.tls != TLSRequirement::none && !st_->tls) {
    // GetTLSConfig is called a second time only to take its error and return it unchanged.
    auto err = st_->driver->GetTLSConfig().error();
    (void)listener->Close();
    return fail(std::move(err));
  }
  // Serve, Stop and Addr read addr and listener from other threads, so both are set under mu.
  std::lock_guard lock(st_->mu);
  st_->addr = listener->Addr();
  st_->listener = std::move(listener);
  return {};
}

Status Server::Serve() {
  net::Listener* listener = nullptr;
  {
    std::lock_guard lock(st_->mu);
    // A Stop that came before Serve makes Serve return at once, without error.
    if (st_->stopped) return {};
    if (!st_->listener) return fail("ftp engine: Serve before Listen");
    listener = st_->listener.get();
  }
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      std::lock_guard lock(st_->mu);
      if (st_->stopped) return {};
      if (is(conn.error(), ErrorKind::closed)) return {};
      // The listener retries what concerns one connection or passes; anything else ends it.
      return fail(conn.error());
    }
    std::shared_ptr<ClientConn> client;
    {
      std::lock_guard lock(st_->mu);
      // Stop may run while Accept is blocked. The connection it let through is closed instead of
      // served.
      if (st_->stopped) {
        (void)(*conn)->Close();
        return {};
      }
      const uint32_t id = ++st_->next_id;
      client = std::make_shared<ClientConn>(st_, id, std::move(*conn));
      st_->clients.emplace(id, client);
      // running is raised under the same lock as the insertion into clients, so the destructor's
      // wait always counts this thread.
      ++st_->running;
    }
    // The thread keeps client and st alive by value. After run() it removes its own entry and
    // wakes the destructor's wait.
    std::thread([client, st = st_] {
      client->run();
      std::lock_guard lock(st->mu);
      st->clients.erase(client->ID());
      --st->running;
      st->idle.notify_all();
    }).detach();
  }
}

// Closing the listener makes Serve's Accept fail and return. The clients' passive listeners are
// closed too, but their control connections stay open.
Status Server::Stop() {
  std::lock_guard lock(st_->mu);
  st_->stopped = true;
  if (!st_->listener) return {};
  // The listener object stays until the destructor, since Serve may still be inside Accept.
  Status closed = st_->listener->Close();
  for (auto& [id, client] : st_->clients) client->close_passive();
  return closed;
}

std::string Server::Addr() const {
  std::lock_guard lock(st_->mu);
  return st_->addr;
}

// --- passive listeners

// --- the clients' workers

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// Runs one job at a time. A second post blocks until the previous job has finished, and the thread
// starts with the first job.
void Worker::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  job_ = std::move(job);
  busy_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void Worker::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
}

// A job pending when quit is set still runs. The lock is released while the job runs so that post
// and wait can block on cv_. busy_ is cleared only after the job returns.
void Worker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || job_; });
    if (!job_) return;
    auto job = std::exchange(job_, nullptr);
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// The expected peer is stored unmapped, so an IPv4 client that reaches an IPv6 socket still
// compares equal. run() runs on the worker and uses this object, so the worker must outlive it.
Passive::Passive(std::unique_ptr<net::Listener> listener, IPAddr client, log::Logger log,
                 Worker& worker)
    : listener_(std::move(listener)),
      client_(client.unmap()),
      log_(std::move(log)),
      worker_(worker) {
  if (auto hp = net::SplitHostPort(listener_->Addr())) port_ = hp->port;
  worker_.post([this] { run(); });
}

// Closing the listener makes run()'s Accept fail, and waiting keeps this object alive until run()
// has returned.
Passive::~Passive() {
  close();
  worker_.wait();
}

void Passive::close() {
  (void)listener_->Close();
}

// Accepts until the client's own address connects and keeps that one connection. Any failure,
// including the listener being closed, is stored for take.
void Passive::run() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      std::lock_guard lock(mu_);
      error_ = conn.error();
      cv_.notify_all();
      return;
    }
    const auto peer = net::SplitHostPort((*conn)->RemoteAddr());
    const auto ip = peer ? IPAddr::parse(peer->host) : std::nullopt;
    if (!ip || ip->unmap() != client_) {
      // RFC 2577 section 4 ("protecting against port stealing"): only the client itself may
      // take the data connection it asked for.
      log_.Warn("ftp_data_foreign_address",
                {{"remote", (*conn)->RemoteAddr()}, {"expected", client_.to_string()}});
      (void)(*conn)->Close();
      continue;
    }
    const int one = 1;
    ::setsockopt((*conn)->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    conn_ = std::move(*conn);
    cv_.notify_all();
    (void)listener_->Close();
    return;
  }
}

// Waits up to limit for run() to produce a connection or an error. If neither comes, this returns
// a timeout.
Result<std::unique_ptr<net::Conn>> Passive::take(std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return conn_ || error_; })) {
    return fail("data connection was not opened in time", ErrorKind::timeout);
  }
  if (conn_) return std::move(conn_);
  return fail(*error_);
}

}  // namespace qs::ftpd::engine
