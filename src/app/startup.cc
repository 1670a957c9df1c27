#include "app/startup.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/flags.h"
#include "base/file.h"

namespace qs::app {
namespace {

constexpr mode_t kRootMode = 0755;
constexpr mode_t kConfigDirMode = 0700;

// Creates `dir` and any missing parents with `mode`; an existing folder is fine.
Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& element : dir) {
    partial /= element;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(sys_error(errno, "mkdir", partial.string()));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(sys_error(errno, "stat", dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(sys_error(ENOTDIR, "mkdir", dir.string()));
  return {};
}

}  // namespace

ParsedCommandLine parse_command_line(std::string program, std::span<const std::string> args,
                                     std::ostream& out, std::ostream& err) {
  ParsedCommandLine parsed;
  FlagSet flags(std::move(program));
  flags.text("config", &parsed.options.config,
             "configuration file (default: quaystone.json in your settings folder)", "string");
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
  path = TRY(absolute_path(path));

  auto loaded = config::Load(path);
  if (loaded) return Opened{path, std::move(*loaded)};
  if (!is(loaded.error(), ErrorKind::not_exist)) return fail(loaded.error());
  return Opened{path, TRY(firstRun(path))};
}

Result<config::Config> firstRun(const std::filesystem::path& config_path) {
  auto home = user_home_dir();
  if (!home) return fail(wrap(home.error(), "no home folder"));
  std::filesystem::path root = *home / "quaystone";
  TRY(make_dirs(root, kRootMode));
  TRY(make_dirs(config_path.parent_path(), kConfigDirMode));

  config::Config cfg = config::Example(root.string());
  TRY(cfg.Save(config_path));
  return cfg;
}

}  // namespace qs::app
