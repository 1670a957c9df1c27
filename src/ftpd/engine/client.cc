// The control connection: the command table, the state machine around sign-in and TLS, and the
// commands that need no data connection.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <charconv>

#include "ftpd/engine/internal.h"
#include "ftpd/engine/listing.h"

namespace qs::ftpd::engine {

namespace {

// Gives an empty IPAddr when the peer address does not split or parse. unmap turns an IPv4-mapped
// IPv6 peer into its IPv4 form.
IPAddr ip_of(std::string_view hostport) {
  const auto hp = net::SplitHostPort(hostport);
  if (!hp) return {};
  const auto ip = IPAddr::parse(hp->host);
  return ip ? ip->unmap() : IPAddr{};
}

}  // namespace

// One row per command. FEAT and HELP are derived from this table, so a command is announced
// exactly when it is dispatched. `feat` is the RFC 2389 feature line it brings, if any.
struct ClientConn::Handler {
  // dispatch checks this before calling run. required refuses an empty argument with 501, none
  // refuses any argument, and optional takes either.
  enum class Arg { none, required, optional };
  std::string_view verb;
  void (ClientConn::*run)(const Command&);
  // True when the command needs fs_, which only a successful PASS sets.
  bool needs_login;
  Arg arg;
  std::string_view feat = {};
  // A row with this set is left out of FEAT when the server has no TLS configuration.
  bool feat_needs_tls = false;
};

namespace {

using H = ClientConn::Handler;
using A = H::Arg;

// Aliases such as XCWD and CWD share a member, so they behave the same. The row order is the order
// HELP and FEAT print in.
const std::array kCommands = {
    // RFC 959 section 4.1.1, access control.
    H{"USER", &ClientConn::cmd_user, false, A::required},
    H{"PASS", &ClientConn::cmd_pass, false, A::optional},
    H{"QUIT", &ClientConn::cmd_quit, false, A::none},
    H{"CWD", &ClientConn::cmd_cwd, true, A::required},
    H{"XCWD", &ClientConn::cmd_cwd, true, A::required},
    H{"CDUP", &ClientConn::cmd_cdup, true, A::none},
    H{"XCUP", &ClientConn::cmd_cdup, true, A::none},
    // RFC 2228 / RFC 4217, security.
    H{"AUTH", &ClientConn::cmd_auth, false, A::required, "AUTH TLS", true},
    H{"PBSZ", &ClientConn::cmd_pbsz, false, A::required, "PBSZ", true},
    H{"PROT", &ClientConn::cmd_prot, false, A::required, "PROT", true},
    // RFC 959 section 4.1.2, transfer parameters; RFC 2428 extended addresses.
    H{"PORT", &ClientConn::cmd_port, true, A::required},
    H{"EPRT", &ClientConn::cmd_eprt, true, A::required, "EPRT"},
    H{"PASV", &ClientConn::cmd_pasv, true, A::none},
    H{"EPSV", &ClientConn::cmd_epsv, true, A::optional, "EPSV"},
    H{"TYPE", &ClientConn::cmd_type, false, A::required},
    H{"MODE", &ClientConn::cmd_mode, false, A::required},
    H{"STRU", &ClientConn::cmd_stru, false, A::required},
    // RFC 959 section 4.1.3, service commands; RFC 3659 extensions.
    H{"REST", &ClientConn::cmd_rest, true, A::required, "REST STREAM"},
    H{"RETR", &ClientConn::cmd_retr, true, A::required},
    H{"STOR", &ClientConn::cmd_stor, true, A::required},
    H{"APPE", &ClientConn::cmd_appe, true, A::required},
    H{"ALLO", &ClientConn::cmd_allo, true, A::optional},
    H{"RNFR", &ClientConn::cmd_rnfr, true, A::required},
    H{"RNTO", &ClientConn::cmd_rnto, true, A::required},
    H{"ABOR", &ClientConn::cmd_abor, true, A::none},
    H{"DELE", &ClientConn::cmd_dele, true, A::required},
    H{"RMD", &ClientConn::cmd_rmd, true, A::required},
    H{"XRMD", &ClientConn::cmd_rmd, true, A::required},
    H{"MKD", &ClientConn::cmd_mkd, true, A::required},
    H{"XMKD", &ClientConn::cmd_mkd, true, A::required},
    H{"PWD", &ClientConn::cmd_pwd, true, A::none},
    H{"XPWD", &ClientConn::cmd_pwd, true, A::none},
    H{"LIST", &ClientConn::cmd_list, true, A::optional},
    H{"NLST", &ClientConn::cmd_nlst, true, A::optional},
    H{"MLSD", &ClientConn::cmd_mlsd, true, A::optional},
    H{"MLST", &ClientConn::cmd_mlst, true, A::optional, "MLST type*;size*;modify*;perm*;"},
    H{"SIZE", &ClientConn::cmd_size, true, A::required, "SIZE"},
    H{"MDTM", &ClientConn::cmd_mdtm, true, A::required, "MDTM"},
    H{"MFMT", &ClientConn::cmd_mfmt, true, A::required, "MFMT"},
    H{"SITE", &ClientConn::cmd_site, true, A::optional},
    H{"SYST", &ClientConn::cmd_syst, false, A::none},
    H{"STAT", &ClientConn::cmd_stat, false, A::optional},
    H{"HELP", &ClientConn::cmd_help, false, A::optional},
    H{"NOOP", &ClientConn::cmd_noop, false, A::none},
    // RFC 2389 feature negotiation; RFC 2640 UTF-8 names.
    H{"FEAT", &ClientConn::cmd_feat, false, A::none},
    H{"OPTS", &ClientConn::cmd_opts, false, A::required, "UTF8"},
};

// Until a client has both signed in and, where TLS is required, protected its control
// connection, only these may run.
bool allowed_before_tls(std::string_view verb) {
  // USER and PASS are absent, so under required TLS a client must run AUTH before it can sign in.
  return verb == "AUTH" || verb == "FEAT" || verb == "QUIT" || verb == "NOOP" || verb == "SYST" ||
         verb == "HELP" || verb == "OPTS";
}

}  // namespace

ClientConn::ClientConn(std::shared_ptr<Server::State> server, uint32_t id,
                       std::unique_ptr<net::Conn> conn)
    : server_(std::move(server)),
      id_(id),
      remote_(conn->RemoteAddr()),
      remote_ip_(ip_of(remote_)),
      log_(server_->log.With({client_attr(id)})),
      conn_(std::move(conn)) {
  // Under implicit TLS the control connection counts as protected from the start, and data
  // connections default to protected with it.
  secure_ = server_->settings.tls == TLSRequirement::implicit;
  prot_private_ = secure_;
}

// Runs under conn_mu_ because another thread may call it through Closer while cmd_auth swaps
// conn_. closed_ tells cmd_auth not to wrap a connection already closed.
void ClientConn::Close() {
  std::lock_guard lock(conn_mu_);
  closed_ = true;
  if (conn_) (void)conn_->Close();
  if (data_) (void)data_->Close();
  if (passive_) passive_->close();
}

std::function<void()> ClientConn::Closer() {
  // The weak pointer lets the closer outlive the connection without keeping it alive. Once the
  // connection is gone, the call does nothing.
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Close();
  };
}

void ClientConn::close_passive() {
  std::lock_guard lock(conn_mu_);
  if (passive_) passive_->close();
}

// extra_ has a mutex of its own, separate from conn_mu_.
void ClientConn::SetExtra(std::shared_ptr<void> value) {
  std::lock_guard lock(extra_mu_);
  extra_ = std::move(value);
}

std::shared_ptr<void> ClientConn::Extra() const {
  std::lock_guard lock(extra_mu_);
  return extra_;
}

void ClientConn::run() {
  Driver& driver = *server_->driver;
  const int one = 1;
  // Urgent data stays in the stream, so the Telnet "synch" some clients send with ABOR (RFC 959
  // section 4.1.3) cannot swallow the end of the command line.
  ::setsockopt(conn_->fd(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  ::setsockopt(conn_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A driver error refuses the client with 421 and its message, and no command is read.
  auto greeting = driver.ClientConnected(*this);
  if (!greeting) {
    reply(421, greeting.error().message());
  } else if (implicit_handshake()) {
    reply(220, *greeting);
    serve();
  }
  // Closing comes before passive_ is released and before ClientDisconnected, so the driver is told
  // only after every socket has been closed.
  Close();
  {
    std::lock_guard lock(conn_mu_);
    passive_.reset();
  }
  driver.ClientDisconnected(*this);
}

// Implicit TLS: the handshake comes before the greeting, within the data time limit, so that a
// client that never starts it is not kept for the whole idle time. False when it failed.
bool ClientConn::implicit_handshake() {
  if (server_->settings.tls != TLSRequirement::implicit) return true;
  // A connection that is not a TLSConn is served as it is.
  auto* tls = dynamic_cast<net::TLSConn*>(conn_.get());
  if (!tls) return true;
  tls->SetDeadline(net::Clock::now() + server_->settings.data_timeout);
  if (auto ok = tls->Handshake(); !ok) {
    log_.Warn("ftp_tls_failed", {{"err", ok.error()}});
    return false;
  }
  return true;
}

void ClientConn::serve() {
  LineReader::Line line;
  // quit_ is checked before each read, so QUIT or a refused PASS stops the loop right after its
  // reply.
  while (!quit_ && read_line(line)) {
    // An overlong line gets 500 while the connection stays open, and reading goes on with the next
    // line.
    if (line.too_long) {
      reply(500, "Command line too long");
      continue;
    }
    const auto cmd = parse_command(line.text);
    if (!cmd) {
      reply(500, "Syntax error, command unrecognized");
      continue;
    }
    dispatch(*cmd);
  }
}

// The next command line; false when the connection ended, failed or stayed idle too long.
bool ClientConn::read_line(LineReader::Line& line) {
  // Queued lines are served first, even after control_ended_ is set.
  if (!pending_.empty()) {
    line = std::move(pending_.front());
    pending_.pop_front();
    return true;
  }
  if (control_ended_) return false;
  std::array<char, 4096> buf;
  for (;;) {
    if (auto next = lines_.next()) {
      line = std::move(*next);
      return true;
    }
    // The deadline is renewed before every read, so idle time counts from the latest wait, not
    // from the start of the line.
    conn_->SetReadDeadline(net::Clock::now() + server_->settings.idle_timeout);
    auto n = conn_->Read(buf);
    if (!n) {
      // Only a timeout gets a 421 notice. A read error, or the peer closing with zero bytes, ends
      // the session without a reply.
      if (is(n.error(), ErrorKind::timeout)) {
        log_.Info(kIdleNotice, {{"err", n.error()}});
        reply(421, "Idle timeout, closing control connection");
      }
      return false;
    }
    if (*n == 0) return false;
    lines_.feed(std::string_view(buf.data(), *n));
  }
}

void ClientConn::reply(int code, std::string_view text) {
  const std::string out = format_reply(code, text);
  // With conn_ null, the reply is formatted but nothing is sent.
  if (!conn_) return;
  // Writes share the idle time limit, and their result is discarded.
  conn_->SetWriteDeadline(net::Clock::now() + server_->settings.idle_timeout);
  (void)conn_->Write(out);
}

// The one mapping from a file-system error to a reply: the error's text is the client's own
// path and a reason, never a host path, so it is shown as it is.
void ClientConn::reply_error(const Error& err) {
  // Example: not_exist gives 550 with the error's text, timeout gives 426, and any kind not listed
  // here gives 451.
  if (is(err, ErrorKind::too_large)) return reply(552, err.message());
  if (is(err, ErrorKind::not_exist) || is(err, ErrorKind::permission) ||
      is(err, ErrorKind::exist) || is(err, ErrorKind::invalid)) {
    return reply(550, err.message());
  }
  if (is(err, ErrorKind::timeout) || is(err, ErrorKind::closed)) {
    return reply(426, err.message());
  }
  reply(451, err.message());
}

void ClientConn::dispatch(const Command& cmd) {
  const Handler* h = nullptr;
  // The verb is compared as it is, against every row of the table.
  for (const Handler& row : kCommands) {
    if (row.verb == cmd.verb) h = &row;
  }
  if (!h) return reply(502, "Command not implemented");
  // Checks run in a fixed order: unknown verb (502), the TLS gate, sign-in, then the argument
  // rules. Example: under required TLS, USER on a plain connection gets 530 asking for AUTH TLS.
  const bool tls_first = server_->settings.tls == TLSRequirement::required && !secure_;
  if (tls_first && !allowed_before_tls(cmd.verb)) {
    return reply(530, "TLS is required: use AUTH TLS first");
  }
  if (h->needs_login && !fs_) return reply(530, "Please sign in with USER and PASS");
  if (h->arg == Handler::Arg::required && cmd.arg.empty()) {
    return reply(501, "Syntax error in parameters or arguments");
  }
  if (h->arg == Handler::Arg::none && !cmd.arg.empty()) {
    return reply(501, "Syntax error: this command takes no argument");
  }
  // RFC 959 section 3.4: REST applies only to the transfer command that follows it at once.
  const bool keeps_rest = cmd.verb == "REST" || cmd.verb == "RETR" || cmd.verb == "STOR" ||
                          cmd.verb == "PASV" || cmd.verb == "EPSV" || cmd.verb == "PORT" ||
                          cmd.verb == "EPRT" || cmd.verb == "TYPE" || cmd.verb == "NOOP" ||
                          cmd.verb == "PBSZ" || cmd.verb == "PROT";
  // Example: REST 100, PASV, RETR f keeps the offset 100 for RETR, while REST 100 followed by LIST
  // sets it back to 0 first.
  if (!keeps_rest) rest_ = 0;
  // Any command other than RNFR or RNTO drops a pending rename, so RNFR a, NOOP, RNTO b gets 503.
  if (cmd.verb != "RNTO") {
    const bool keep_rename = cmd.verb == "RNFR";
    if (!keep_rename) rename_from_.clear();
  }
  (this->*(h->run))(cmd);
}

// --- access control, RFC 959 section 4.1.1

void ClientConn::cmd_user(const Command& cmd) {
  // USER only records the name; nothing is checked until PASS.
  user_ = cmd.arg;
  user_given_ = true;
  reply(331, "Password required");
}

void ClientConn::cmd_pass(const Command& cmd) {
  if (!user_given_) return reply(503, "Send USER first");
  // Cleared before the check, so every PASS needs its own USER.
  user_given_ = false;
  auto fs = server_->driver->AuthUser(*this, user_, cmd.arg);
  if (!fs) {
    // One password attempt per connection: a refusal ends it.
    reply(530, fs.error().message());
    quit_ = true;
    return;
  }
  // A non-null fs_ marks the client as signed in, and the current folder starts again at the home.
  fs_ = std::move(*fs);
  cwd_ = "/";
  reply(230, "Signed in");
}

void ClientConn::cmd_quit(const Command&) {
  reply(221, "Goodbye");
  quit_ = true;
}

void ClientConn::cmd_cwd(const Command& cmd) {
  const std::string path = path_of(cmd.arg);
  // Stat follows links, so a link to a folder can be entered.
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  if (!info->is_dir()) return reply(550, "Not a folder");
  cwd_ = path;
  reply(250, "Folder changed");
}

void ClientConn::cmd_cdup(const Command&) {
  // Goes through cmd_cwd, so the checks and replies are those of CWD on the argument "..".
  cmd_cwd(Command{"CWD", ".."});
}

// --- security, RFC 2228 and RFC 4217

void ClientConn::cmd_auth(const Command& cmd) {
  std::string mech = cmd.arg;
  // Compared in upper case, so "auth tls" is accepted. TLS-C and SSL are taken as the same
  // mechanism.
  for (char& c : mech) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (mech != "TLS" && mech != "TLS-C" && mech != "SSL") {
    return reply(504, "Only AUTH TLS is supported");
  }
  if (secure_) return reply(503, "TLS is already active");
  // Without a server TLS configuration, the driver is asked only to report why. The reply carries
  // its error text when that call fails, and a fixed text otherwise.
  if (!server_->tls) {
    auto tls = server_->driver->GetTLSConfig();
    return reply(534, tls ? "TLS is not available" : tls.error().message());
  }
  // The 234 goes out in clear, before conn_ is wrapped.
  reply(234, "Starting TLS");
  net::TLSConn* tls_conn = nullptr;
  {
    // conn_ is swapped under conn_mu_ so that Close never sees it half replaced.
    std::lock_guard lock(conn_mu_);
    if (closed_) return;
    auto tls = net::ServerTLS(std::move(conn_), server_->tls);
    if (!tls) {
      log_.Warn("ftp_tls_failed", {{"err", tls.error()}});
      quit_ = true;
      return;
    }
    tls_conn = tls->get();
    conn_ = std::move(*tls);
  }
  // Bytes sent before the handshake would be plain text pretending to be protected.
  lines_ = LineReader{};
  // secure_ is set before the handshake. A failed handshake sets quit_, so serve stops before
  // reading another command.
  secure_ = true;
  // RFC 4217 section 4: the handshake comes right after the 234 reply.
  tls_conn->SetDeadline(net::Clock::now() + server_->settings.data_timeout);
  if (auto ok = tls_conn->Handshake(); !ok) {
    log_.Warn("ftp_tls_failed", {{"err", ok.error()}});
    quit_ = true;
  }
}

void ClientConn::cmd_pbsz(const Command&) {
  // PBSZ and PROT both need a protected control connection first.
  if (!secure_) return reply(503, "PBSZ needs a protected control connection; use AUTH TLS");
  pbsz_ = true;
  // RFC 4217 section 8: the buffer size of a stream protocol is 0.
  reply(200, "PBSZ=0");
}

void ClientConn::cmd_prot(const Command& cmd) {
  if (!secure_) return reply(503, "PROT needs a protected control connection; use AUTH TLS");
  const std::string& level = cmd.arg;
  if (level == "P" || level == "p") {
    prot_private_ = true;
    return reply(200, "Data connections will be protected");
  }
  if (level == "C" || level == "c") {
    // Clear data connections are allowed only when the TLS setting is none; any other setting
    // answers 534.
    if (server_->settings.tls != TLSRequirement::none) {
      return reply(534, "Data connections must be protected; use PROT P");
    }
    prot_private_ = false;
    return reply(200, "Data connections will not be protected");
  }
  // S and E are recognised levels, so they get 536 rather than the 504 for an unknown level.
  if (level == "S" || level == "E" || level == "s" || level == "e") {
    return reply(536, "Only PROT P and PROT C are supported");
  }
  reply(504, "Unknown protection level");
}

// --- informational commands

void ClientConn::cmd_feat(const Command&) {
  // RFC 2389 section 3.2: the list of extensions, one per line after a space.
  std::string text = "Features:";
  for (const Handler& row : kCommands) {
    // Only rows with a feature line appear, and TLS rows are hidden without a server TLS
    // configuration, so FEAT does not announce AUTH TLS when AUTH would answer 534.
    if (row.feat.empty() || (row.feat_needs_tls && !server_->tls)) continue;
    text += "\n";
    text += row.feat;
  }
  text += "\nEnd";
  reply(211, text);
}

void ClientConn::cmd_opts(const Command& cmd) {
  std::string arg = cmd.arg;
  for (char& c : arg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // RFC 2640 section 3.3 (as clients send it): names are always UTF-8 here.
  if (arg == "UTF8 ON" || arg == "UTF8") return reply(200, "UTF8 mode is always on");
  // Any option string starting with MLST is accepted, and the reply names a fixed fact list
  // whatever the client asked for.
  if (arg.starts_with("MLST")) return reply(200, "MLST OPTS type;size;modify;perm;");
  reply(501, "Option not understood");
}

void ClientConn::cmd_syst(const Command&) {
  reply(215, "UNIX Type: L8");
}

void ClientConn::cmd_noop(const Command&) {
  reply(200, "OK");
}

void ClientConn::cmd_help(const Command&) {
  std::string text = "Commands:";
  // HELP lists every row, aliases included, whether or not the client has signed in.
  for (const Handler& row : kCommands) {
    text += "\n";
    text += row.verb;
  }
  text += "\nEnd";
  reply(214, text);
}

void ClientConn::cmd_stat(const Command& cmd) {
  // Without an argument STAT needs no sign-in, as its table row says. With an argument it is
  // refused until PASS has succeeded.
  if (cmd.arg.empty()) {
    // RFC 959 section 4.1.3: without an argument, the status of the connection.
    std::string text = fmt::format("{} FTP server status:", server_->settings.server_name);
    text += "\nConnected to " + remote_;
    if (fs_) text += "\nSigned in as " + user_;
    text += secure_ ? "\nControl connection protected by TLS" : "\nControl connection in clear";
    text += "\nType: binary; structure: file; mode: stream";
    text += "\nEnd of status";
    return reply(211, text);
  }
  if (!fs_) return reply(530, "Please sign in with USER and PASS");
  const std::string path = path_of(cmd.arg);
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  std::string text = "Status of " + std::string(last_element(path)) + ":";
  // One timestamp is used for all lines, so every entry is formatted against the same time.
  const Timestamp now = Timestamp::now();
  if (info->is_dir()) {
    auto entries = fs_->ReadDir(path);
    if (!entries) return reply_error(entries.error());
    for (const auto& e : *entries) {
      // Entries that listable_name refuses are left out of the status text.
      if (listable_name(e.name)) text += "\n" + list_line(e, e.name, now);
    }
  } else {
    text += "\n" + list_line(*info, last_element(path), now);
  }
  text += "\nEnd of status";
  reply(213, text);
}

// --- files and folders

void ClientConn::cmd_pwd(const Command&) {
  const auto quoted = quote_path(cwd_);
  if (!quoted) return reply(550, "The current folder's name cannot be shown");
  reply(257, *quoted + " is the current folder");
}

void ClientConn::cmd_mkd(const Command& cmd) {
  const std::string path = path_of(cmd.arg);
  // The name is quoted before Mkdir, so no folder is created that the 257 reply could not show.
  const auto quoted = quote_path(path);
  if (!quoted) return reply(550, "Folder names may not hold line breaks");
  if (auto ok = fs_->Mkdir(path, 0755); !ok) return reply_error(ok.error());
  reply(257, *quoted + " created");
}

void ClientConn::cmd_rmd(const Command& cmd) {
  const std::string path = path_of(cmd.arg);
  // Lstat rather than Stat: a link to a folder is not a folder here, so RMD refuses it, and DELE
  // removes the link itself.
  auto info = fs_->Lstat(path);
  if (!info) return reply_error(info.error());
  if (!info->is_dir()) return reply(550, "Not a folder");
  // The type check comes first, so this text answers only when "/" is a folder.
  if (path == "/") return reply(550, "The home folder cannot be removed");
  if (auto ok = fs_->Remove(path); !ok) return reply_error(ok.error());
  reply(250, "Folder removed");
}

void ClientConn::cmd_dele(const Command& cmd) {
  const std::string path = path_of(cmd.arg);
  auto info = fs_->Lstat(path);
  if (!info) return reply_error(info.error());
  if (info->is_dir()) return reply(550, "Is a folder; use RMD");
  if (auto ok = fs_->Remove(path); !ok) return reply_error(ok.error());
  reply(250, "File removed");
}

void ClientConn::cmd_rnfr(const Command& cmd) {
  const std::string path = path_of(cmd.arg);
  // The source must exist when RNFR is sent; the target is checked only by Rename.
  if (auto info = fs_->Lstat(path); !info) return reply_error(info.error());
  rename_from_ = path;
  reply(350, "Ready for RNTO");
}

void ClientConn::cmd_rnto(const Command& cmd) {
  if (rename_from_.empty()) return reply(503, "Send RNFR first");
  // exchange empties rename_from_ before the rename, so a failed RNTO needs a new RNFR.
  const std::string from = std::exchange(rename_from_, {});
  if (auto ok = fs_->Rename(from, path_of(cmd.arg)); !ok) return reply_error(ok.error());
  reply(250, "Renamed");
}

// RFC 3659 section 4.
void ClientConn::cmd_size(const Command& cmd) {
  auto info = fs_->Stat(path_of(cmd.arg));
  if (!info) return reply_error(info.error());
  // Folders and other non-regular entries get 550 rather than a size.
  if (!info->is_regular()) return reply(550, "Not a file");
  reply(213, std::to_string(info->size));
}

// RFC 3659 section 3.
void ClientConn::cmd_mdtm(const Command& cmd) {
  auto info = fs_->Stat(path_of(cmd.arg));
  if (!info) return reply_error(info.error());
  reply(213, fact_time(info->mtime));
}

// draft-somers-ftp-mfxx: "MFMT YYYYMMDDHHMMSS path".
void ClientConn::cmd_mfmt(const Command& cmd) {
  // The split is at the first space: the first field must parse as the time, and the rest, spaces
  // included, is the path.
  const size_t space = cmd.arg.find(' ');
  if (space == std::string::npos) return reply(501, "Expected a time and a path");
  const auto when = parse_fact_time(std::string_view(cmd.arg).substr(0, space));
  if (!when) return reply(501, "Bad time; expected YYYYMMDDHHMMSS");
  const std::string path = path_of(std::string_view(cmd.arg).substr(space + 1));
  auto info = fs_->Stat(path);
  if (!info) return reply_error(info.error());
  // The access time is kept from Stat; only the modification time changes.
  if (auto ok = fs_->Chtimes(path, info->atime, *when); !ok) return reply_error(ok.error());
  reply(213, "Modify=" + fact_time(*when) + "; " + std::string(last_element(path)));
}

// --- transfer parameters, RFC 959 section 4.1.2

void ClientConn::cmd_type(const Command& cmd) {
  std::string t = cmd.arg;
  // Upper-cased first, so "i" and "l 8" count. L 8 and L8 are taken as type I.
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Transfers are byte for byte whatever the type; A is accepted for clients that insist.
  if (t == "I" || t == "L 8" || t == "L8") return reply(200, "Type set to I");
  if (t == "A" || t == "A N") return reply(200, "Type set to A (transfers stay byte for byte)");
  reply(504, "Type not supported");
}

void ClientConn::cmd_mode(const Command& cmd) {
  // Lower-case arguments are accepted as well.
  if (cmd.arg == "S" || cmd.arg == "s") return reply(200, "Mode set to S");
  reply(504, "Only mode S is supported");
}

void ClientConn::cmd_stru(const Command& cmd) {
  if (cmd.arg == "F" || cmd.arg == "f") return reply(200, "Structure set to F");
  reply(504, "Only structure F is supported");
}

// ALLO is accepted with or without a size and reserves nothing.
void ClientConn::cmd_allo(const Command&) {
  reply(202, "No storage allocation necessary");
}

void ClientConn::cmd_site(const Command&) {
  // Both branches answer 502; only the text tells whether SITE is turned off.
  if (!server_->settings.site_enabled) return reply(502, "SITE commands are disabled");
  reply(502, "No SITE commands are implemented");
}

void ClientConn::cmd_rest(const Command& cmd) {
  int64_t offset = 0;
  // from_chars accepts no leading plus or spaces, and the whole argument must be consumed.
  // Example: "12x" fails with 501, and "-5" parses but is refused by the sign check.
  const auto [end, ec] = std::from_chars(cmd.arg.data(), cmd.arg.data() + cmd.arg.size(), offset);
  if (ec != std::errc{} || end != cmd.arg.data() + cmd.arg.size() || offset < 0) {
    return reply(501, "Bad restart offset");
  }
  rest_ = offset;
  reply(350, fmt::format("Restarting at {}", offset));
}

// Every flag is true for every entry, so a refused action only fails later, in the file system.
FactPerms ClientConn::fact_perms() const {
  // The file system refuses what the account may not do; MLSx perm facts are only a hint, so
  // they show what may be tried.
  return FactPerms{.read = true, .write = true, .remove = true, .list = true};
}

}  // namespace qs::ftpd::engine
