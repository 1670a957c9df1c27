// The guard's cost per connection: a whole Accept and Close through the guarded listener, with
// 100 allow and 100 deny networks, against the same round trip without a guard.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"
#include "guard/guard.h"
#include "log/log.h"
#include "logbuf/logbuf.h"
#include "net/net.h"

namespace {

using qs::Result;
using qs::Status;

class IdleConn final : public qs::net::Conn {
 public:
  explicit IdleConn(const std::string& remote) : remote_(remote) {}
  Result<size_t> Read(std::span<char>) override { return 0; }
  Status Write(std::string_view) override { return {}; }
  void SetReadDeadline(qs::net::Deadline) override {}
  void SetWriteDeadline(qs::net::Deadline) override {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return "192.0.2.100:22"; }
  int fd() const override { return -1; }
  Status Close() override { return {}; }

 private:
  std::string remote_;
};

// Gives a connection from `remote` at every Accept; with `then_stop`, every other Accept fails
// instead, which ends the guarded listener's loop after a refusal.
class OneClient final : public qs::net::Listener {
 public:
  OneClient(std::string remote, bool then_stop) : remote_(std::move(remote)), stop_(then_stop) {}
  Result<std::unique_ptr<qs::net::Conn>> Accept() override {
    ready_ = !ready_ || !stop_;
    if (!ready_) return qs::fail("no client", qs::ErrorKind::closed);
    return std::make_unique<IdleConn>(remote_);
  }
  std::string Addr() const override { return "[::]:22"; }
  Status Close() override { return {}; }

 private:
  std::string remote_;
  bool stop_;
  bool ready_ = false;
};

qs::log::Logger program_logger() {
  static auto buffer = qs::logbuf::New(5000);
  return qs::log::Logger(buffer->Handler(qs::log::NewJSONHandler(
      [](std::string_view line) { benchmark::DoNotOptimize(line.data()); })));
}

// Allow 10.0.0.0/24 … 10.0.<n-1>.0/24 and deny 172.16.0.0/24 … 172.16.<n-1>.0/24; with n 0
// both lists are empty. No connection limits.
std::shared_ptr<qs::guard::Guard> guard_with_lists(int n) {
  qs::config::SecurityConfig cfg = qs::config::DefaultSecurity();
  cfg.MaxConnections = 0;
  cfg.MaxConnectionsPerIP = 0;
  for (int i = 0; i < n; ++i) {
    cfg.Allow.push_back("10.0." + std::to_string(i) + ".0/24");
    cfg.Deny.push_back("172.16." + std::to_string(i) + ".0/24");
  }
  return qs::guard::New(program_logger(), cfg);
}

// Admitted only after scanning every deny network and every allow network.
void BM_AcceptAdmitted(benchmark::State& state) {
  static auto g = guard_with_lists(100);
  auto ln = qs::guard::Listener(g, std::make_unique<OneClient>("10.0.99.7:50000", false), "sftp");
  for (auto _ : state) {
    auto conn = ln->Accept();
    benchmark::DoNotOptimize(conn);
    (void)(*conn)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptAdmitted)->ThreadRange(1, 2)->UseRealTime();

// Refused by the last deny network; the report is logged once and then kept quiet.
void BM_AcceptRefused(benchmark::State& state) {
  static auto g = guard_with_lists(100);
  auto ln = qs::guard::Listener(g, std::make_unique<OneClient>("172.16.99.7:50000", true), "sftp");
  for (auto _ : state) benchmark::DoNotOptimize(ln->Accept());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptRefused)->ThreadRange(1, 2)->UseRealTime();

// The same admission with empty lists: what the scans of the lists cost by difference.
void BM_AcceptAdmittedNoLists(benchmark::State& state) {
  auto g = guard_with_lists(0);
  auto ln = qs::guard::Listener(g, std::make_unique<OneClient>("10.0.99.7:50000", false), "sftp");
  for (auto _ : state) {
    auto conn = ln->Accept();
    benchmark::DoNotOptimize(conn);
    (void)(*conn)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptAdmittedNoLists);

// The same round trip with no guard: what the fake listener itself costs.
void BM_AcceptUnguarded(benchmark::State& state) {
  auto ln =
      qs::guard::Listener(nullptr, std::make_unique<OneClient>("10.0.99.7:50000", false), "sftp");
  for (auto _ : state) {
    auto conn = ln->Accept();
    benchmark::DoNotOptimize(conn);
    (void)(*conn)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptUnguarded);

}  // namespace
