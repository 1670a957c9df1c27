/*
 * Sets up a start: parses the one -config option, builds the logging chain, and loads the
 * configuration, creating a first-run one when the file is missing.
 */
#include "app/startup.h"

#include "app/flags.h"
#include "base/file.h"

namespace qs::app {
namespace {

constexpr unsigned kRootMode = 0755;
constexpr unsigned kConfigDirMode = 0700;

}  // namespace

ParsedCommandLine parse_command_line(std::string program, std::span<const std::string> args,
                                     std::ostream& out, std::ostream& err) {
  ParsedCommandLine parsed;
  FlagSet flags(std::move(program));
  flags.text("config", &parsed.options.config,
             "configuration file (default: quaystone.json in your settings folder)", "string");
  // The option writes into parsed.options.config through a pointer while parse() runs, before
  // parsed is returned.
  parsed.exit_status = flags.parse(args, out, err);
  return parsed;
}

Logging make_logging(log::LineSink stdout_sink) {
  auto buffer = logbuf::New(kBufferCapacity);
  auto json = log::NewJSONHandler(std::move(stdout_sink), log::kInfo);
  return Logging{buffer, log::Logger(buffer->Handler(json))};
}

Result<Opened> open(const std::string& config_path) {
  std::filesystem::path path = config_path;
  if (path.empty()) {
    auto settings = user_config_dir();
    if (!settings) return fail(wrap(settings.error(), "no settings folder"));
    path = *settings / "quaystone" / "quaystone.json";
  }
  // Made absolute before loading, so Opened.path is absolute and firstRun() gets a path whose
  // parent_path() is a real folder even for a bare file name.
  path = TRY(absolute_path(path));

  auto loaded = config::Load(path);
  if (loaded) return Opened{path, std::move(*loaded)};
  // Only a missing file leads to the first run; an unreadable or malformed file is reported, so an
  // existing file is never overwritten.
  if (!is(loaded.error(), ErrorKind::not_exist)) return fail(loaded.error());
  return Opened{path, TRY(firstRun(path))};
}

Result<config::Config> firstRun(const std::filesystem::path& config_path) {
  auto home = user_home_dir();
  if (!home) return fail(wrap(home.error(), "no home folder"));
  std::filesystem::path root = *home / "quaystone";
  TRY(make_dirs(root, kRootMode));
  // The configuration folder gets the narrower mode 0700, the shared root 0755.
  TRY(make_dirs(config_path.parent_path(), kConfigDirMode));

  config::Config cfg = config::Example(root.string());
  TRY(cfg.Save(config_path));
  return cfg;
}

}  // namespace qs::app
