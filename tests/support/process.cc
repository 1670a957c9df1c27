/*
 * Runs a program in a forked child with standard output and error sent to files and polls for its
 * end; eventually is the shared loop behind both wait and the tests' own waits.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/fixtures.h"

extern char** environ;

namespace qs::testing {

std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(QS_BINARY_DIR) / name;
}

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::filesystem::path& output_dir)
    : out_path_(output_dir / "stdout"), err_path_(output_dir / "stderr") {
  std::vector<std::string> env_strings;
  // Inherited variables named in env are dropped, then those with a value are added, so a name
  // mapped to nothing removes the variable.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> cargv, cenv;
  // const_cast only fits execve's signature; the strings stay alive in argv and env_strings until
  // execve.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // O_CLOEXEC closes these descriptors at exec, while the dup2 copies on 1 and 2 stay open.
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create output files");
  pid_ = ::fork();
  // If execve fails the child leaves with 127 through _exit, running none of the parent's
  // destructors.
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
  // A child still running is killed and reaped so no zombie is left.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  int status = 0;
  bool done = eventually(
      [&] {
        // Polled every 10 ms by eventually, without blocking.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      limit);
  if (!done) return std::nullopt;
  reaped_ = true;
  // A child killed by a signal gives its negative number, e.g. -9 for SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string Child::out() const {
  return read_text(out_path_);
}
std::string Child::err() const {
  return read_text(err_path_);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is checked, so it gets at least one try even with a
  // zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qs::testing
