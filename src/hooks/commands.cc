// The event-command runner: a queue of runs, a fixed set of worker threads, and one child
// process per run watched with poll(2) on its output, its input, its pidfd and a wake-up fd
// that the stop signal rings.
#include "hooks/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/utf8.h"
#include "hooks/detail.h"
#include "hooks/queue.h"
#include "log/events.h"

// The process environment, which environment() copies for each program; POSIX has the program
// declare it itself.
extern char** environ;

namespace qs::hooks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace events = log::events;

// Used when a command's TimeoutSeconds is 0 or less. A positive limit is capped at
// kMaxLimitSeconds, so 10 stays 10 and 900 becomes 300.
constexpr int64_t kDefaultLimitSeconds = 30;
constexpr int64_t kMaxLimitSeconds = 300;
// Bytes of output that Capture keeps for each run; at most kOutputLogged of them reach the report.
constexpr size_t kCaptureMax = 4096;
constexpr size_t kOutputLogged = 1024;
// How long a run waits for its output streams to close once the program has ended, so that a
// child left behind holding them cannot keep the worker.
constexpr auto kOutputGrace = 2s;

// Owns one file descriptor and closes it on reset or destruction. It is move-only, and the
// moved-from object holds -1, so nothing is closed twice. execute tests it as a bool to tell
// whether a stream is still open and belongs in poll.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this self-move check, reset would close the very fd that is about to be kept.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// How a run ended.
struct Ending {
  // Inside execute, not_started also means "no kill happened": it stays so until the loop ends and
  // is then replaced by exited or signaled. A kill sets timed_out or stopped first, and that value
  // is kept.
  enum class How { exited, signaled, timed_out, stopped, not_started } how = How::not_started;
  int code = 0;       // exit code, or signal number when signaled
  std::string error;  // why it could not be started
};

// argv or envp for posix_spawn, pointing into `texts`.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  // The pointers stay valid only while `texts` lives and is not changed, so start keeps argv and
  // env alive through posix_spawn.
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with the event's variables after it, an inherited variable of the
// same name left out so the event's value is the one the program sees.
std::vector<std::string> environment(const std::vector<std::string>& event_env) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v = *e;
    // The name keeps its '=', e.g. "PATH=", so an event variable "PATHX=..." does not replace
    // PATH.
    const std::string_view name = v.substr(0, v.find('=') + 1);
    const bool replaced = std::any_of(event_env.begin(), event_env.end(),
                                      [&](const std::string& x) { return x.starts_with(name); });
    if (!replaced) env.emplace_back(v);
  }
  env.insert(env.end(), event_env.begin(), event_env.end());
  return env;
}

// Initialises the spawn attributes and file actions in its constructor and destroys them in its
// destructor, so every return path of start frees them.
class Spawn {
 public:
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Starts `path` in a process group of its own, with a clean signal mask and default signal
// handling, standard input from `in`, standard output and error into `out`, and no other fd.
Result<pid_t> start(const std::string& path, std::vector<std::string> argv,
                    std::vector<std::string> env, int in, int out) {
  Spawn s;
  // The dup2 actions come before closefrom, so descriptors 0, 1 and 2 survive. closefrom then
  // drops everything from 3 up, including the original socket and pipe ends.
  posix_spawn_file_actions_adddup2(&s.actions, in, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  posix_spawn_file_actions_adddup2(&s.actions, out, 2);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child lead a new group whose id is its pid. This is what kill(-pid) in
  // execute relies on to reach the program's own children too.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // Default handling for every signal, so no signal ignored in this process stays ignored in the
  // program.
  posix_spawnattr_setsigdefault(&s.attr, &all);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, args.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail(sys_error(rc, "starting", path));
  return pid;
}

void set_nonblocking(int fd) {
  // Reads the status flags and ORs in O_NONBLOCK, so the other flags are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false once the stream has ended or failed.
bool drain(int fd, detail::Capture& capture) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      capture.write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True on EAGAIN: the stream is open but empty for now. False on end of file (0) or any other
    // error, after which callers close the stream. EINTR is retried.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int ms_until(Clock::time_point t) {
  // Rounds up, so 0.4 ms left waits 1 ms instead of polling with 0 and spinning. The result is
  // clamped to 0..60000, and a passed deadline gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Runs one program to its end: feeds `input` (none: an empty input), collects its output,
// kills its process group at `limit` or when `stop` is raised, and reaps it.
Ending execute(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env,
               const std::optional<std::string>& input, std::chrono::seconds limit,
               std::stop_token stop, detail::Capture& capture) {
  int pair[2], pipe_fds[2];
  // Standard input is a socket rather than a pipe, so send can use MSG_NOSIGNAL: a program that
  // closes its input yields EPIPE, not SIGPIPE. Every fd is close-on-exec, so a program that
  // another worker starts at the same time cannot inherit them.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return {.error = sys_error(errno, "starting", path).message()};
  }
  Fd in(pair[0]), child_in(pair[1]);
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return {.error = sys_error(errno, "starting", path).message()};
  Fd out(pipe_fds[0]), child_out(pipe_fds[1]);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return {.error = sys_error(errno, "starting", path).message()};

  auto pid = start(path, std::move(argv), std::move(env), child_in.get(), child_out.get());
  if (!pid) return {.error = pid.error().message()};
  // The parent's copies of the child ends are closed right away. `out` reaches end of file only
  // once every holder of its write end is gone, and these copies would otherwise keep it open.
  child_in.reset();
  child_out.reset();
  const Clock::time_point deadline = Clock::now() + limit;
  // Without pidfds (kernels before 5.3) the loop looks for the program's end every 20 ms.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
  // If stop was already requested, the callback runs here at once. Declared after `wake`, it is
  // unregistered before that fd closes.
  std::stop_callback ring(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  set_nonblocking(in.get());
  set_nonblocking(out.get());

  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // With no input, or empty input, the socket closes at once, so the program reads end of file
  // immediately.
  if (pending.empty()) in.reset();
  Ending ending;
  bool killed = false;
  int status = 0;
  for (;;) {
    // waitpid comes first on each turn, so the loop ends as soon as the program is reaped. Any
    // waitpid error other than EINTR also ends it. `status` matters only when r equals the pid.
    const pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid || (r < 0 && errno != EINTR)) break;
    // The kill happens only once. `how` is set before it, so the later decoding of the status does
    // not override the reason.
    if (!killed && (stop.stop_requested() || Clock::now() >= deadline)) {
      ending.how = stop.stop_requested() ? Ending::How::stopped : Ending::How::timed_out;
      kill(-*pid, SIGKILL);
      killed = true;
    }
    pollfd fds[4];
    nfds_t n = 0;
    // After the kill, the wake fd is left out: an eventfd stays readable once rung and would make
    // every poll return at once.
    if (!killed) fds[n++] = {wake.get(), POLLIN, 0};
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    // After a kill, the loop only waits for the end, through the pidfd or by the 60 s cap. Before
    // it, the wait ends at the deadline.
    int wait_ms = killed ? 60'000 : ms_until(deadline);
    if (!pidfd) wait_ms = std::min(wait_ms, 20);
    // A failed poll, such as one hit by EINTR, just starts the next turn, which checks waitpid
    // again.
    if (poll(fds, n, wait_ms) < 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Entries are matched by fd because slot positions shift with which streams are still open.
      if (out && fds[i].fd == out.get() && !drain(out.get(), capture)) out.reset();
      if (in && fds[i].fd == in.get()) {
        const ssize_t sent =
            send(in.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) pending.remove_prefix(static_cast<size_t>(sent));
        // A partial send keeps the rest pending. A hard error, such as EPIPE when the program has
        // stopped reading, closes the input.
        if (pending.empty() || (sent < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
      }
    }
  }
  in.reset();

  // Output can still be in flight after the program ends, or be held open by a descendant. This
  // drain stops after kOutputGrace either way.
  const Clock::time_point output_deadline = Clock::now() + kOutputGrace;
  while (out) {
    pollfd fd{out.get(), POLLIN, 0};
    const int wait_ms = ms_until(output_deadline);
    // Checking wait_ms == 0 stops a stream that is never quiet at the end of the grace as well.
    if (poll(&fd, 1, wait_ms) == 0 || wait_ms == 0) break;
    if (!drain(out.get(), capture)) out.reset();
  }

  if (ending.how == Ending::How::not_started) {
    if (WIFEXITED(status)) {
      ending = {.how = Ending::How::exited, .code = WEXITSTATUS(status), .error = {}};
    } else {
      ending = {.how = Ending::How::signaled, .code = WTERMSIG(status), .error = {}};
    }
  }
  return ending;
}

std::string exit_text(int code) {
  // An ordinary code reads as "exit status 3".
  if (code >= 65536) return fmt::format("exit status 0x{:x}", code);
  return "exit status " + std::to_string(code);
}

}  // namespace

// An enabled command and its trimmed event names.
struct RunnerCommand {
  config::CommandConfig cfg;
  // std::less<> lets contains look up the entry's event name directly.
  std::set<std::string, std::less<>> events;
};

// One queued run: the command as it was when the event arrived, and the event.
struct RunnerJob {
  // A copy of the command, so a later configure does not change runs already queued.
  config::CommandConfig cfg;
  logbuf::Entry entry;
};

class Runner {
 public:
  Runner(log::Logger log, RunnerOptions options)
      : log_(std::move(log)), options_(options), jobs_(options.queue) {
    // Set before any worker starts, so one that ends at once cannot leave close waiting on a wrong
    // count.
    running_ = options_.workers;
    for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
    reporter_ = std::jthread([this](std::stop_token st) { report_dropped(st); });
  }
  // No grace: queued runs are skipped and running programs are killed.
  ~Runner() { close(0ms); }

  void configure(const std::vector<config::CommandConfig>& commands) {
    // The list is built outside the lock and swapped in under it. A deliver that copied the old
    // pointer keeps using the old list.
    auto list = std::make_shared<std::vector<RunnerCommand>>();
    for (const auto& cfg : commands) {
      if (cfg.Disabled) continue;
      RunnerCommand c{.cfg = cfg, .events = {}};
      for (const auto& e : cfg.Events) c.events.emplace(trim_space(e));
      list->push_back(std::move(c));
    }
    std::lock_guard lock(cmds_mu_);
    cmds_ = std::move(list);
  }

  void deliver(const logbuf::Entry& entry) {
    // The runner's own reports are command_ events; letting them start commands could make each
    // run start another.
    if (entry.Event.starts_with(events::kCommandPrefix)) return;
    std::shared_ptr<const std::vector<RunnerCommand>> cmds;
    {
      std::lock_guard lock(cmds_mu_);
      cmds = cmds_;
    }
    if (!cmds) return;
    // A shared lock lets many deliveries run at once, while close's unique lock guarantees none
    // pushes after closed_ is set and the queue is closed.
    std::shared_lock lock(mu_);
    if (closed_) return;
    for (const auto& c : *cmds) {
      if (!c.events.contains(entry.Event)) continue;
      if (!jobs_.try_push(RunnerJob{c.cfg, entry}))
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void close(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu_);
      // closed_ makes every later call, including the destructor's, return here.
      if (closed_) return;
      closed_ = true;
      jobs_.close();
    }
    {
      std::unique_lock lock(wg_mu_);
      // Waits up to `grace` for the workers to finish the queued runs and end.
      wg_cv_.wait_for(lock, grace, [&] { return running_ == 0; });
    }
    // Rings the wake fd of every running execute, which kills its program, and makes run skip the
    // jobs still queued.
    stop_.request_stop();
    for (auto& w : workers_) w.join();
    reporter_.request_stop();
    reporter_.join();
  }

 private:
  void work() {
    while (auto job = jobs_.pop_until_closed()) run(*job);
    std::lock_guard lock(wg_mu_);
    --running_;
    wg_cv_.notify_all();
  }

  void run(const RunnerJob& job) {
    const std::stop_token stop = stop_.get_token();
    // Once stop is requested, the remaining jobs end without a report.
    if (stop.stop_requested()) return;
    const int64_t limit = job.cfg.TimeoutSeconds > 0
                              ? std::min(job.cfg.TimeoutSeconds, kMaxLimitSeconds)
                              : kDefaultLimitSeconds;
    const detail::Values values = detail::event_values(job.entry);
    std::vector<std::string> argv = {job.cfg.Path};
    for (auto& a : detail::expand_args(job.cfg.Args, values)) argv.push_back(std::move(a));
    std::optional<std::string> input;
    if (job.cfg.Stdin) input = job.entry.json();

    detail::Capture capture(kCaptureMax);
    const auto began = Clock::now();
    const Ending ending =
        execute(job.cfg.Path, std::move(argv), environment(detail::env_of(values)), input,
                std::chrono::seconds(limit), stop, capture);
    const int64_t duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    // values[0] is the event name, first in kValueNames; the output is the first 1024 of the 4096
    // bytes kept.
    report(job, ending, limit, duration_ms, capture.text(kOutputLogged), values[0]);
  }

  void report(const RunnerJob& job, const Ending& ending, int64_t limit, int64_t duration_ms,
              const std::string& output, const std::string& event) {
    std::vector<log::Attr> attrs = {
        {"name", job.cfg.Name}, {"event", event}, {"duration_ms", duration_ms}};
    // Only exit code 0 is logged at Info. Every other ending is a Warn whose exit is -1 unless the
    // program exited with a code.
    if (ending.how == Ending::How::exited && ending.code == 0) {
      attrs.push_back({"exit", int64_t{0}});
      if (!output.empty()) attrs.push_back({"output", output});
      log_.Info(events::kCommandDone, std::move(attrs));
      return;
    }
    int64_t code = -1;
    std::string error;
    switch (ending.how) {
      case Ending::How::timed_out:
        error = "timed out after " + detail::format_seconds(limit) + " and was killed";
        break;
      case Ending::How::stopped:
        error = "killed because the program is stopping";
        break;
      case Ending::How::exited:
        code = ending.code;
        error = exit_text(ending.code);
        break;
      case Ending::How::signaled: {
        // The libc text has its first letter lowered, e.g. "Killed" becomes "signal: killed".
        std::string name = strsignal(ending.code);
        if (!name.empty())
          name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        error = "signal: " + name;
        break;
      }
      case Ending::How::not_started:
        error = ending.error;
        break;
    }
    attrs.push_back({"exit", code});
    attrs.push_back({"error", error});
    if (!output.empty()) attrs.push_back({"output", output});
    log_.Warn(events::kCommandFailed, std::move(attrs));
  }

  void report_dropped(std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(mu);
        // The predicate is always false, so the wait ends only at the period or on a stop request.
        // The mutex is local because nothing else shares it.
        cv.wait_for(lock, st, options_.report_every, [] { return false; });
      }
      if (st.stop_requested()) return;
      // exchange reads and zeroes in one step, so drops counted meanwhile go into the next report.
      const uint64_t count = dropped_.exchange(0);
      if (count > 0) {
        log_.Warn(events::kCommandDropped,
                  {{"count", static_cast<int64_t>(count)}, {"reason", "queue is full"}});
      }
    }
  }

  const log::Logger log_;
  const RunnerOptions options_;
  // A plain mutex around the pointer rather than std::atomic<std::shared_ptr>: libstdc++ 12
  // builds that on a lock bit the thread sanitizer cannot see, and the copy is as short.
  std::mutex cmds_mu_;
  std::shared_ptr<const std::vector<RunnerCommand>> cmds_;
  std::shared_mutex mu_;  // guards closed_ and the closing of jobs_
  bool closed_ = false;
  detail::BoundedQueue<RunnerJob> jobs_;
  std::stop_source stop_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int running_ = 0;  // worker threads not yet ended
  std::vector<std::jthread> workers_;
  std::jthread reporter_;
};

std::shared_ptr<Runner> NewRunner(std::optional<log::Logger> log) {
  return NewRunner(std::move(log), RunnerOptions{});
}

std::shared_ptr<Runner> NewRunner(std::optional<log::Logger> log, RunnerOptions options) {
  // Without a logger, reports go as JSON to fd 2.
  if (!log) log.emplace(log::NewJSONHandler(log::fd_sink(2)));
  return std::make_shared<Runner>(std::move(*log), options);
}

void Configure(const std::shared_ptr<Runner>& r,
               const std::vector<config::CommandConfig>& commands) {
  if (r) r->configure(commands);
}

void Deliver(const std::shared_ptr<Runner>& r, const logbuf::Entry& entry) {
  if (r) r->deliver(entry);
}

void Close(const std::shared_ptr<Runner>& r, std::chrono::milliseconds grace) {
  if (r) r->close(grace);
}

}  // namespace qs::hooks
