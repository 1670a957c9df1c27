// The cost of one event through the program's logger (buffer in front of the JSON-lines
// handler), and of the page's poll for new entries.
#include <benchmark/benchmark.h>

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
