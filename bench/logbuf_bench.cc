// The cost of one event through the program's logger (buffer in front of the JSON-lines
// handler), of one event through the buffer alone with and without the event files, and of the
// page's poll for new entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "logbuf/logbuf.h"

namespace {

using qs::log::Logger;

// Formats every line as standard output would get it, then drops it.
qs::log::LineSink discard() {
  return [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
}

void BM_LogUploadEvent(benchmark::State& state) {
  auto buffer = qs::logbuf::New(5000);
  Logger logger(buffer->Handler(qs::log::NewJSONHandler(discard())));
  Logger session =
      logger.With({{"proto", "sftp"}, {"remote", "192.0.2.10:50512"}, {"user", "anna"}});
  for (auto _ : state) {
    session.Info("upload", {{"path", "photos/2025/holiday.jpg"}, {"bytes", int64_t{1048576}}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogUploadEvent);

// Takes every record and does nothing with it, so that only the buffer's own work is measured.
class NullHandler final : public qs::log::Handler {
 public:
  bool Enabled(qs::log::Level) const override { return true; }
  qs::Status Handle(const qs::log::Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(const std::vector<qs::log::Attr>&) const override {
    return std::make_shared<NullHandler>();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    return std::make_shared<NullHandler>();
  }
};

// Events per second through the buffer, with the event files off (0) or on (1). With them on
// every event is one append to a file in a fresh temporary folder; the size limit keeps the
// folder from growing without end while the benchmark runs.
void BM_BufferEvents(benchmark::State& state) {
  const bool persist = state.range(0) != 0;
  std::string dir = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto buffer = qs::logbuf::New(5000);
  if (persist) {
    auto kept = buffer->Keep(qs::logbuf::Keep{.Dir = dir, .MaxBytes = int64_t{64} << 20});
    if (!kept) {
      state.SkipWithError(kept.error().message().c_str());
      return;
    }
  }
  Logger logger(buffer->Handler(std::make_shared<NullHandler>()));
  Logger session =
      logger.With({{"proto", "sftp"}, {"remote", "192.0.2.10:50512"}, {"user", "anna"}});
  for (auto _ : state) {
    session.Info("upload", {{"path", "photos/2025/holiday.jpg"}, {"bytes", int64_t{1048576}}});
  }
  state.SetItemsProcessed(state.iterations());
  (void)buffer->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BufferEvents)->ArgName("persist")->Arg(0)->Arg(1);

void BM_DebugRecordIsDropped(benchmark::State& state) {
  auto buffer = qs::logbuf::New(5000);
  Logger logger(buffer->Handler(qs::log::NewJSONHandler(discard())));
  for (auto _ : state) logger.Debug("noise", {{"n", 1}});
}
BENCHMARK(BM_DebugRecordIsDropped);

// The page asks for what arrived since the newest entry it has: a few entries of a full window.
void BM_AfterOnFullWindow(benchmark::State& state) {
  auto buffer = qs::logbuf::New(5000);
  Logger logger(buffer->Handler(qs::log::NewJSONHandler(discard())));
  for (int i = 0; i < 9000; ++i) logger.Info("connect", {{"remote", "192.0.2.10:50512"}});
  const uint64_t since = 9000 - static_cast<uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(buffer->After(since, 500));
}
BENCHMARK(BM_AfterOnFullWindow)->Arg(0)->Arg(10)->Arg(500);

}  // namespace
