// Event commands: programs the administrator names, started when a chosen event happens. Runs
// wait in one small queue and a fixed set of workers starts them, directly and never through a
// shell, with the event's values as arguments and environment; a program that outlives its time
// limit is killed with its whole process group. Every run is reported as an event.
//
// Every operation takes the runner as a shared pointer that may be null and then does nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "logbuf/logbuf.h"

namespace qs::hooks {

class Runner;

struct RunnerOptions {
  int workers = 4;
  size_t queue = 64;
  // How often dropped runs are reported.
  std::chrono::milliseconds report_every = std::chrono::minutes(1);
};

// A runner with four workers and a queue of 64 runs. Without a logger, reports go as JSON lines
// to standard error.
std::shared_ptr<Runner> NewRunner(std::optional<log::Logger> log = {});
std::shared_ptr<Runner> NewRunner(std::optional<log::Logger> log, RunnerOptions options);

// Puts the enabled commands in force in one step. Runs already queued or running keep the
// command as it was when their event arrived.
void Configure(const std::shared_ptr<Runner>& r,
               const std::vector<config::CommandConfig>& commands);

// Queues a run for every command that lists the event, counting a drop when the queue is full.
// Never waits, logs or starts a process: it is called on the logging thread with the log buffer
// locked. Events beginning with "command_" never start a command.
void Deliver(const std::shared_ptr<Runner>& r, const logbuf::Entry& entry);

// Stops taking runs, lets the queued and running ones finish within `grace`, then kills the
// programs still running and skips the runs not yet started. Returns when every worker has
// ended. Only the first call does anything.
void Close(const std::shared_ptr<Runner>& r, std::chrono::milliseconds grace);

}  // namespace qs::hooks
