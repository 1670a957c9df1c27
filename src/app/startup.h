// What both programs do first: read the command line, make the activity log and the event
// logger, and find, load or create the configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"
#include "logbuf/logbuf.h"

namespace qs::app {

// How many events the activity log keeps in memory from the start.
inline constexpr int kBufferCapacity = 5000;

struct Options {
  std::string config;  // path of the configuration file; empty: the default location
};

// Parses the arguments after the program name. Gives the options, or the exit status the
// program ends with: 0 after the help text, 2 after a bad command line (usage on `err`).
struct ParsedCommandLine {
  Options options;
  std::optional<int> exit_status;
};
ParsedCommandLine parse_command_line(std::string program, std::span<const std::string> args,
                                     std::ostream& out, std::ostream& err);

// The activity log and the logger every event passes through: the buffer's handler in front of
// a JSON-lines handler on `stdout_sink` at level info.
struct Logging {
  std::shared_ptr<logbuf::Buffer> buffer;
  log::Logger logger;
};
Logging make_logging(log::LineSink stdout_sink);

struct Opened {
  std::filesystem::path path;  // absolute path of the configuration file
  config::Config config;
};

// Loads the configuration from `config_path` (empty: quaystone/quaystone.json in the user's
// settings folder), writing the first-run configuration when the file does not exist.
Result<Opened> open(const std::string& config_path);

// Makes the shared folder ~/quaystone and the configuration's folder, and saves the first-run
// configuration to `config_path` (absolute).
Result<config::Config> firstRun(const std::filesystem::path& config_path);

}  // namespace qs::app
