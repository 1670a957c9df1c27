/*
 * Prepares the administration page for browser mode. It finds a port for a new section, stores the
 * password's bcrypt hash, builds the page's address, and reads a new password from a descriptor.
 * set_admin_password hashes first, then adds a loopback section on the port free_admin_port finds
 * when none exists, and validates last. read_new_password keeps echo off with NoEcho across both
 * prompts on a terminal. It reads each answer through read_line.
 */
#include "daemon/admin_setup.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "auth/auth.h"
#include "base/ip.h"

namespace qs::daemon {
namespace {

// Longer lines than this are no password anyone typed; bcrypt takes at most 72 bytes anyway.
constexpr size_t kMaxPasswordLine = 1024;

// Whether a listener could bind `addr` at `port` now, as the administration listener would
// (SO_REUSEADDR, so that connections still closing do not count).
bool can_bind(const IPAddr& addr, int64_t port) {
  // The address is IPv4 or IPv6 by is_v4, and its raw bytes are copied as they are into the
  // matching sockaddr.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, addr.bytes(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, addr.bytes(), 16);
    len = sizeof(sockaddr_in6);
  }
  // The socket is closed right after bind, so the answer holds only for the moment of the check. A
  // failing socket call counts as not bindable.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// The terminal's settings with echo off for as long as this lives, and restored also when a
// signal ends the program meanwhile.
class NoEcho {
 public:
  // When tcgetattr fails, as on a non-terminal, on_ stays false and the destructor restores
  // nothing.
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL keeps the newline visible, so the cursor moves on after the hidden answer.
    quiet.c_lflag |= ECHONL;
    active_ = saved_;
    active_fd_ = fd;
    struct sigaction sa = {};
    sa.sa_handler = &NoEcho::on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    on_ = true;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~NoEcho() {
    if (!on_) return;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    active_fd_ = -1;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  static void on_signal(int sig) {
    if (active_fd_ >= 0) ::tcsetattr(active_fd_, TCSANOW, &active_);
    ::raise(sig);  // the handler was reset: the default action ends the program
  }

  // These are static because the signal handler gets no object, and it must still reach the
  // descriptor and the settings to restore.
  static inline volatile sig_atomic_t active_fd_ = -1;
  static inline termios active_ = {};
  int fd_;
  termios saved_ = {};
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
  bool on_ = false;
};

// One line from `fd` without its line end; nothing at the end of the input before any byte.
Result<std::optional<std::string>> read_line(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    // Reading one byte per call takes nothing past the newline, so a second ask on the same fd
    // still finds its line.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error(errno, "reading the password"));
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    // The check precedes the push, so a line holds at most 1024 bytes, and a 1025th byte fails the
    // whole read.
    if (line.size() >= kMaxPasswordLine) return fail("the password is too long");
    line.push_back(c);
  }
  // Empty input gives no line. A lone newline gives an empty line, which callers refuse as empty.
  if (!any) return std::optional<std::string>{};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>{std::move(line)};
}

Result<std::string> ask(int fd, std::ostream& prompt, std::string_view question) {
  prompt << question << std::flush;
  auto line = TRY(read_line(fd));
  if (!line) return fail("no password given");
  return std::move(*line);
}

}  // namespace

Result<int64_t> free_admin_port(const config::Config& cfg, std::string_view bind, int64_t first) {
  auto addr = IPAddr::parse(bind);
  if (!addr) return fail(std::string(bind) + " is not an IP address");
  // Example: with servers configured on 8080 and 8081 and first 8080, the result is 8082 if it
  // binds. A configured port is skipped even when nothing listens on it.
  for (int64_t port = first; port <= 65535; ++port) {
    bool taken = std::any_of(cfg.Servers.begin(), cfg.Servers.end(),
                             [&](const config::ServerConfig& s) { return s.Port == port; });
    if (!taken && can_bind(addr->without_zone(), port)) return port;
  }
  return fail("no free port from " + std::to_string(first) + " up on " + std::string(bind));
}

Status set_admin_password(config::Config& cfg, std::string_view password) {
  // Hashing first means a failure leaves cfg untouched. An existing section keeps its bind and
  // port, and only its hash changes.
  std::string hash = TRY(auth::Hash(password, kAdminHashCost));
  if (!cfg.Admin) {
    config::AdminConfig admin;
    admin.Bind = std::string(kAdminBind);
    admin.Port = TRY(free_admin_port(cfg, kAdminBind, kFirstAdminPort));
    cfg.Admin = std::move(admin);
  }
  cfg.Admin->PasswordHash = std::move(hash);
  return cfg.Validate();
}

std::string admin_url(const config::AdminConfig& admin) {
  auto addr = IPAddr::parse(admin.Bind);
  // An unparseable bind counts as not loopback and gets https, the same choice serve_admin makes
  // for TLS.
  bool plain = addr && addr->is_loopback();
  return (plain ? "http://" : "https://") + admin.Addr() + "/";
}

Result<std::string> read_new_password(int fd, std::ostream& prompt) {
  std::string password;
  if (::isatty(fd)) {
    // Echo comes back when quiet leaves scope, also on an early return from TRY.
    NoEcho quiet(fd);
    password = TRY(ask(fd, prompt, "New administration password: "));
    // An empty first answer skips the repeat and falls to the empty-password refusal below.
    if (!password.empty()) {
      std::string again = TRY(ask(fd, prompt, "Repeat it: "));
      if (again != password) return fail("the two passwords differ");
    }
  } else {
    // Input ending before any byte gives no line, so password stays empty and is refused below.
    auto line = TRY(read_line(fd));
    if (line) password = std::move(*line);
  }
  if (password.empty()) return fail("the password is empty");
  return password;
}

}  // namespace qs::daemon
