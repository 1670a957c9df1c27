// Data connections (RFC 959 section 3.2, RFC 2428 for EPSV/EPRT, RFC 4217 for their TLS) and
// the commands that use them.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <random>

#include "ftpd/engine/internal.h"
#include "ftpd/engine/listing.h"

namespace qs::ftpd::engine {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// Command lines kept from one transfer; a client that sends more is no longer read until the
// transfer ends, so it cannot fill the memory with them.
constexpr size_t kMaxPending = 64;

std::optional<int> parse_int(std::string_view s, int max) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s = s.substr(at + 1);
  }
}

// LIST and NLST arguments may begin with "ls" options ("-la"), which name no file.
std::string_view strip_options(std::string_view arg) {
  while (arg.starts_with('-')) {
    const size_t space = arg.find(' ');
    arg = space == std::string_view::npos ? std::string_view{} : arg.substr(space + 1);
  }
  return arg;
}

// The port number is the system's when no range is set; otherwise the ports of the range are
// tried from a random place, so that two clients rarely race for the same one.
Result<std::unique_ptr<net::Listener>> listen_passive(const std::string& host, int first,
                                                      int last) {
  if (first == 0) return net::Listen(host, 0);
  const int count = last - first + 1;
  std::random_device rd;
  const int start = static_cast<int>(rd() % static_cast<unsigned>(count));
  std::optional<Error> last_error;
  for (int i = 0; i < count; ++i) {
    auto l = net::Listen(host, static_cast<uint16_t>(first + (start + i) % count));
    if (l) return l;
    last_error = l.error();
  }
  return fail(wrap(*last_error, "no free passive port"));
}

// An upload over TLS that ends without close_notify is taken as ended, as a plain upload ends
// with the stream: curl closes its FTPS data connections without close_notify, and refusing that
// would refuse its every upload. The FIN still comes after every byte sent, so nothing is lost;
// RFC 4217 section 10.3's truncation protection is given up for uploads only, which plain FTP
// never had. A reset is not taken as an end: it may have thrown away the client's last bytes.
bool unclean_tls_end(const Error& err) {
  return err.message().ends_with("the stream ended without close_notify");
}

// A data connection that acknowledges what it receives at once. Clients keep Nagle's algorithm
// on, so a small write of theirs that follows another not yet acknowledged (a TLS Finished after
// its ChangeCipherSpec, the first data after the handshake) waits for our ACK, which the kernel
// holds back for up to 40 ms once the connection looks interactive: that would be the cost of
// every small file. TCP_QUICKACK does not stick, so it is set again before every read.
class QuickAckConn final : public net::Conn {
 public:
  explicit QuickAckConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(std::span<char> buf) override {
    const int one = 1;
    if (const int fd = inner_->fd(); fd >= 0) {
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return inner_->Read(buf);
  }
  Status Write(std::string_view data) override { return inner_->Write(data); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int fd() const override { return inner_->fd(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<net::Conn> inner_;
};

}  // namespace

// --- passive and active mode

void ClientConn::cmd_pasv(const Command&) {
  // RFC 959 section 4.1.2: an IPv4 address and port as six numbers.
  const IPAddr local = [this] {
    const auto hp = net::SplitHostPort(conn_->LocalAddr());
    const auto ip = hp ? IPAddr::parse(hp->host) : std::nullopt;
    return ip ? ip->unmap() : IPAddr{};
  }();
  IPAddr shown = local;
  if (!server_->settings.public_host.empty()) {
    shown = IPAddr::parse(server_->settings.public_host).value_or(IPAddr{});
  }
  if (!shown.is_v4() || !local.valid()) return reply(425, "PASV needs IPv4; use EPSV");
  {
    // The worker accepts for one passive listener at a time.
    std::lock_guard lock(conn_mu_);
    passive_.reset();
  }
  const Settings& s = server_->settings;
  auto listener = listen_passive(local.to_string(), s.passive_first, s.passive_last);
  if (!listener) {
    log_.Warn("ftp_passive_failed", {{"err", listener.error()}});
    return reply(425, "Cannot open a passive data connection");
  }
  auto passive = std::make_unique<Passive>(std::move(*listener), remote_ip_, log_, accept_worker_);
  const uint16_t port = passive->port();
  {
    std::lock_guard lock(conn_mu_);
    passive_ = std::move(passive);
    active_.reset();
  }
  const uint8_t* b = shown.bytes();
  reply(227, fmt::format("Entering Passive Mode ({},{},{},{},{},{})", b[0], b[1], b[2], b[3],
                         port >> 8, port & 0xff));
}

void ClientConn::cmd_epsv(const Command& cmd) {
  // RFC 2428 section 3. "EPSV ALL" only promises that no PORT will follow.
  std::string arg = cmd.arg;
  for (char& c : arg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (arg == "ALL") return reply(200, "EPSV ALL accepted");
  const IPAddr local = [this] {
    const auto hp = net::SplitHostPort(conn_->LocalAddr());
    const auto ip = hp ? IPAddr::parse(hp->host) : std::nullopt;
    return ip ? ip->unmap() : IPAddr{};
  }();
  if (!arg.empty() && arg != "1" && arg != "2")
    return reply(522, "Network protocol not supported, use (1,2)");
  if (!local.valid()) return reply(425, "Cannot open a passive data connection");
  {
    // The worker accepts for one passive listener at a time.
    std::lock_guard lock(conn_mu_);
    passive_.reset();
  }
  const Settings& s = server_->settings;
  auto listener = listen_passive(local.to_string(), s.passive_first, s.passive_last);
  if (!listener) {
    log_.Warn("ftp_passive_failed", {{"err", listener.error()}});
    return reply(425, "Cannot open a passive data connection");
  }
  auto passive = std::make_unique<Passive>(std::move(*listener), remote_ip_, log_, accept_worker_);
  const uint16_t port = passive->port();
  {
    std::lock_guard lock(conn_mu_);
    passive_ = std::move(passive);
    active_.reset();
  }
  reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", port));
}

void ClientConn::cmd_port(const Command& cmd) {
  const auto parts = split(cmd.arg, ',');
  std::array<int, 6> n{};
  bool ok = parts.size() == 6;
  for (size_t i = 0; ok && i < 6; ++i) {
    const auto v = parse_int(parts[i], 255);
    ok = v.has_value();
    if (ok) n[i] = *v;
  }
  if (!ok) return reply(501, "Bad PORT argument");
  const IPAddr ip = IPAddr::v4({uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]), uint8_t(n[3])});
  const int port = n[4] * 256 + n[5];
  // RFC 2577 section 3: an active data connection goes only to the client itself.
  if (ip != remote_ip_ || port == 0) return reply(504, "PORT may name only your own address");
  {
    std::lock_guard lock(conn_mu_);
    passive_.reset();
  }
  active_ = net::HostPort{ip.to_string(), static_cast<uint16_t>(port)};
  reply(200, "PORT command successful");
}

void ClientConn::cmd_eprt(const Command& cmd) {
  // RFC 2428 section 2: <d><proto><d><address><d><port><d>.
  if (cmd.arg.size() < 4) return reply(501, "Bad EPRT argument");
  const auto parts = split(cmd.arg, cmd.arg[0]);
  if (parts.size() != 5 || !parts[0].empty() || !parts[4].empty()) {
    return reply(501, "Bad EPRT argument");
  }
  if (parts[1] != "1" && parts[1] != "2")
    return reply(522, "Network protocol not supported, use (1,2)");
  const auto ip = IPAddr::parse(parts[2]);
  const auto port = parse_int(parts[3], 65535);
  if (!ip || !port || *port == 0 || ip->is_v4() != (parts[1] == "1")) {
    return reply(501, "Bad EPRT argument");
  }
  if (!ip->zone().empty() || ip->unmap() != remote_ip_) {
    return reply(504, "EPRT may name only your own address");
  }
  {
    std::lock_guard lock(conn_mu_);
    passive_.reset();
  }
  active_ = net::HostPort{ip->unmap().to_string(), static_cast<uint16_t>(*port)};
  reply(200, "EPRT command successful");
}

// Transfers need a data mode, and, where TLS is required, protection (RFC 4217 section 9).
bool ClientConn::data_allowed() {
  if (server_->settings.tls != TLSRequirement::none && !prot_private_) {
    reply(521, "Data connections must be protected; use PROT P");
    return false;
  }
  if (!passive_ && !active_) {
    reply(425, "Use PASV, EPSV, PORT or EPRT first");
    return false;
  }
  return true;
}

// The data connection of the mode chosen before, with TLS on it after PROT P. Passive mode
// takes the connection already accepted; active mode connects now. Either way the mode is
// used up.
Result<std::unique_ptr<net::Conn>> ClientConn::open_data() {
  const auto limit = server_->settings.data_timeout;
  std::unique_ptr<net::Conn> conn;
  if (passive_) {
    auto taken = passive_->take(limit);
    {
      std::lock_guard lock(conn_mu_);
      passive_.reset();
    }
    conn = TRY(std::move(taken));
  } else {
    const net::HostPort target = *std::exchange(active_, std::nullopt);
    conn = TRY(net::Dial(target.host, target.port, limit));
    const int one = 1;
    ::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  conn = std::make_unique<QuickAckConn>(std::move(conn));
  if (!prot_private_) return conn;
  // RFC 4217 section 10.2: the data connection may resume the control connection's session;
  // it is offered through the same session context and never demanded.
  net::TLSOptions options;
  if (auto* control = dynamic_cast<net::TLSConn*>(conn_.get())) {
    options.session_context = control->SessionContext();
  }
  auto tls = TRY(net::ServerTLS(std::move(conn), server_->tls, options));
  return std::unique_ptr<net::Conn>(std::move(tls));
}

// RFC 4217 section 7: the data connection's TLS handshake follows the 150 reply. It is run at
// once, so that even a transfer without a byte (an empty file or listing) ends with a finished
// handshake and close_notify, as clients expect.
Status ClientConn::start_data(net::Conn& data) {
  auto* tls = dynamic_cast<net::TLSConn*>(&data);
  if (!tls) return {};
  tls->SetDeadline(net::Clock::now() + server_->settings.data_timeout);
  return tls->Handshake();
}

Status ClientConn::copy(vfs::File& file, net::Conn& data, bool download) {
  // One buffer per client, left uninitialised: clearing 256 KiB is a noticeable part of the cost
  // of a small file.
  if (!copy_buf_) copy_buf_ = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  const std::span<char> buf(copy_buf_.get(), kCopyBuffer);
  const auto idle = server_->settings.idle_timeout;
  for (;;) {
    if (download) {
      const size_t n = TRY(file.Read(buf));
      if (n == 0) return {};
      data.SetWriteDeadline(net::Clock::now() + idle);
      TRY(data.Write(std::string_view(buf.data(), n)));
    } else {
      data.SetReadDeadline(net::Clock::now() + idle);
      const size_t n = TRY(data.Read(buf));
      if (n == 0) return {};
      TRY(file.Write(std::string_view(buf.data(), n)));
    }
  }
}

// --- the control connection during a transfer, RFC 959 section 4.1.3

// While a transfer runs on the client's task, its watch worker reads the control connection,
// so that ABOR ends the transfer at once: it closes the data connection, or the passive listener
// still waiting for it. Every line read is kept, in order, for after the transfer. The data
// connection is also where Close (an administrator's disconnect, a stop) reaches the transfer.
class ClientConn::TransferWatch {
 public:
  explicit TransferWatch(ClientConn& c) : c_(c), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    {
      std::lock_guard lock(c_.conn_mu_);
      c_.abort_asked_ = false;
    }
    c_.aborted_ = false;
    // Without an eventfd the transfer runs unwatched, as if no command came during it.
    if (wake_ >= 0) {
      watching_ = true;
      c_.watch_worker_.post([this] { c_.watch_control(wake_); });
    }
  }
  ~TransferWatch() {
    (void)stop();
    if (wake_ >= 0) ::close(wake_);
  }
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // The running transfer's data connection.
  void attach(net::Conn* data) {
    std::lock_guard lock(c_.conn_mu_);
    c_.data_ = data;
    if (data && (c_.abort_asked_ || c_.closed_)) (void)data->Close();
  }

  // Ends the watch (the control connection is the task's own again); true when an ABOR came.
  bool stop() {
    attach(nullptr);
    if (std::exchange(watching_, false)) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      c_.watch_worker_.wait();
    }
    std::lock_guard lock(c_.conn_mu_);
    return c_.abort_asked_;
  }

 private:
  ClientConn& c_;
  const int wake_;
  bool watching_ = false;
};

void ClientConn::watch_control(int wake) {
  take_lines();
  std::array<char, 4096> buf;
  while (!control_ended_ && pending_.size() < kMaxPending) {
    std::array<pollfd, 2> fds = {pollfd{conn_->fd(), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // The rest of a TLS record cut in two is waited for briefly; the wait starts again after.
    conn_->SetReadDeadline(net::Clock::now() + std::chrono::seconds(1));
    auto n = conn_->Read(buf);
    if (!n && is(n.error(), ErrorKind::timeout)) continue;
    if (!n || *n == 0) {
      control_ended_ = true;
      return;
    }
    lines_.feed(std::string_view(buf.data(), *n));
    take_lines();
  }
}

void ClientConn::take_lines() {
  while (auto line = lines_.next()) {
    if (!line->too_long) {
      const auto cmd = parse_command(line->text);
      if (cmd && cmd->verb == "ABOR") abort_transfer();
    }
    pending_.push_back(std::move(*line));
  }
}

void ClientConn::abort_transfer() {
  std::lock_guard lock(conn_mu_);
  abort_asked_ = true;
  if (data_) (void)data_->Close();
  if (passive_) passive_->close();
}

// The reply to a transfer that ABOR cut short; the ABOR itself then gets 226.
void ClientConn::reply_aborted() {
  aborted_ = true;
  reply(426, "Transfer aborted");
}

// --- transfers, RFC 959 section 4.1.3

// Opens the data connection of a transfer and says so with 150 `opening`, watching the control
// connection for ABOR meanwhile. When it cannot be opened, the client has been answered (and
// `file`, if any, closed as a failed transfer) and the result is null.
std::unique_ptr<net::Conn> ClientConn::begin_transfer(TransferWatch& watch, vfs::File* file,
                                                      std::string_view opening) {
  auto data = open_data();
  if (!data) {
    if (file != nullptr) {
      file->TransferError(data.error());
      (void)file->Close();
    }
    if (watch.stop()) {
      reply_aborted();
    } else {
      log_.Warn("ftp_data_failed", {{"err", data.error()}});
      reply(425, "Cannot open data connection");
    }
    return nullptr;
  }
  reply(150, opening);
  watch.attach(data->get());
  return std::move(*data);
}

void ClientConn::cmd_retr(const Command& cmd) {
  const int64_t offset = std::exchange(rest_, 0);
  if (!data_allowed()) return;
  const std::string path = path_of(cmd.arg);
  auto opened = fs_->OpenFile(path, O_RDONLY, 0);
  if (!opened) return reply_error(opened.error());
  std::shared_ptr<vfs::File> file = *opened;
  if (file->is_dir()) {
    (void)file->Close();
    return reply(550, "Is a folder");
  }
  if (offset > 0) {
    if (auto ok = file->Seek(offset, SEEK_SET); !ok) {
      (void)file->Close();
      return reply_error(ok.error());
    }
  }
  TransferWatch watch(*this);
  auto data = begin_transfer(watch, file.get(), "Opening data connection");
  if (!data) return;
  Status copied = start_data(*data);
  if (copied) copied = copy(*file, *data, true);
  const bool aborted = watch.stop();
  const Status closed_data = data->Close();
  if (!copied)
    file->TransferError(copied.error());
  else if (!closed_data)
    file->TransferError(closed_data.error());
  const Status closed_file = file->Close();
  if (!copied && aborted) return reply_aborted();
  if (!copied) return reply(426, "Transfer aborted: " + copied.error().message());
  if (!closed_data) return reply(426, "Transfer aborted: " + closed_data.error().message());
  if (!closed_file) return reply_error(closed_file.error());
  reply(226, "Transfer complete");
}

void ClientConn::store(const Command& cmd, int flags, bool append) {
  const int64_t offset = append ? 0 : std::exchange(rest_, 0);
  if (!data_allowed()) return;
  const std::string path = path_of(cmd.arg);
  if (offset > 0) flags &= ~O_TRUNC;
  auto opened = fs_->OpenFile(path, flags, 0644);
  if (!opened) return reply_error(opened.error());
  std::shared_ptr<vfs::File> file = *opened;
  if (offset > 0) {
    if (auto ok = file->Seek(offset, SEEK_SET); !ok) {
      file->TransferError(ok.error());
      (void)file->Close();
      return reply_error(ok.error());
    }
  }
  TransferWatch watch(*this);
  auto data = begin_transfer(watch, file.get(), "Opening data connection");
  if (!data) return;
  Status copied = start_data(*data);
  if (copied) {
    copied = copy(*file, *data, false);
    if (!copied && dynamic_cast<net::TLSConn*>(data.get()) && unclean_tls_end(copied.error())) {
      copied = {};
    }
  }
  const bool aborted = watch.stop();
  (void)data->Close();
  if (!copied) file->TransferError(copied.error());
  const Status closed_file = file->Close();
  if (!copied && aborted) return reply_aborted();
  if (!copied) {
    if (is(copied.error(), ErrorKind::too_large)) return reply(552, copied.error().message());
    return reply(426, "Transfer aborted: " + copied.error().message());
  }
  if (!closed_file) return reply_error(closed_file.error());
  reply(226, "Transfer complete");
}

void ClientConn::cmd_stor(const Command& cmd) {
  store(cmd, O_WRONLY | O_CREAT | O_TRUNC, false);
}

void ClientConn::cmd_appe(const Command& cmd) {
  store(cmd, O_WRONLY | O_CREAT | O_APPEND, true);
}

void ClientConn::send_listing(const std::string& body) {
  TransferWatch watch(*this);
  auto data = begin_transfer(watch, nullptr, "Here comes the listing");
  if (!data) return;
  Status sent = start_data(*data);
  data->SetWriteDeadline(net::Clock::now() + server_->settings.idle_timeout);
  if (sent && !body.empty()) sent = data->Write(body);
  const bool aborted = watch.stop();
  const Status closed = data->Close();
  if (!sent && aborted) return reply_aborted();
  if (!sent) return reply(426, "Transfer aborted: " + sent.error().message());
  if (!closed) return reply(426, "Transfer aborted: " + closed.error().message());
  reply(226, "Listing sent");
}

namespace {

enum class ListForm { list, nlst, mlsd };

}  // namespace

void ClientConn::cmd_list(const Command& cmd) {
  if (!data_allowed()) return;
  const std::string path = path_of(strip_options(cmd.arg));
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  std::string body;
  const Timestamp now = Timestamp::now();
  if (!info->is_dir()) {
    const std::string_view name = last_element(path);
    if (listable_name(name)) body = list_line(*info, name, now) + "\r\n";
  } else {
    auto entries = fs_->ReadDir(path);
    if (!entries) return reply_error(entries.error());
    for (const auto& e : *entries) {
      if (listable_name(e.name)) body += list_line(e, e.name, now) + "\r\n";
    }
  }
  send_listing(body);
}

void ClientConn::cmd_nlst(const Command& cmd) {
  if (!data_allowed()) return;
  const std::string_view arg = strip_options(cmd.arg);
  const std::string path = path_of(arg);
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  std::string body;
  if (!info->is_dir()) {
    if (listable_name(arg)) body = std::string(arg) + "\r\n";
  } else {
    auto entries = fs_->ReadDir(path);
    if (!entries) return reply_error(entries.error());
    for (const auto& e : *entries) {
      if (listable_name(e.name)) body += e.name + "\r\n";
    }
  }
  send_listing(body);
}

// RFC 3659 section 7.
void ClientConn::cmd_mlsd(const Command& cmd) {
  if (!data_allowed()) return;
  const std::string path = path_of(cmd.arg);
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  if (!info->is_dir()) return reply(501, "Not a folder; use MLST");
  auto entries = fs_->ReadDir(path);
  if (!entries) return reply_error(entries.error());
  const FactPerms perms = fact_perms();
  std::string body = mlsx_line(*info, "cdir", ".", perms) + "\r\n";
  for (const auto& e : *entries) {
    if (!listable_name(e.name)) continue;
    body += mlsx_line(e, e.is_dir() ? "dir" : "file", e.name, perms) + "\r\n";
  }
  send_listing(body);
}

// RFC 3659 section 7.2: the facts on the control connection, one line after a space.
void ClientConn::cmd_mlst(const Command& cmd) {
  const std::string path = path_of(cmd.arg);
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  if (!listable_name(path)) return reply(550, "The name cannot be shown");
  const std::string line = mlsx_line(*info, info->is_dir() ? "dir" : "file", path, fact_perms());
  reply(250, "Listing " + path + "\n" + line + "\nEnd");
}

void ClientConn::cmd_abor(const Command&) {
  // An ABOR read during a transfer has already ended it (TransferWatch) and comes here once the
  // transfer's 426 is out: RFC 959 section 4.1.3 then answers 226. Otherwise there is no transfer
  // to abort (225), and a pending passive connection is dropped.
  {
    std::lock_guard lock(conn_mu_);
    passive_.reset();
  }
  active_.reset();
  if (std::exchange(aborted_, false)) return reply(226, "ABOR successful");
  reply(225, "No transfer to abort");
}

}  // namespace qs::ftpd::engine
