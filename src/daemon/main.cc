// quaystoned: the file server without a desktop.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/startup.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread so that the main thread can wait for them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = qs::app::parse_command_line("quaystoned", args, std::cout, std::cerr);
  if (parsed.exit_status) return *parsed.exit_status;

  // A closed standard output or a peer that hangs up must not end the program.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals = block_stop_signals();

  auto logging = qs::app::make_logging(qs::log::fd_sink(STDOUT_FILENO));
  auto opened = qs::app::open(parsed.options.config);
  if (!opened) {
    std::cerr << "quaystone: " << opened.error().message() << "\n";
    return 1;
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
