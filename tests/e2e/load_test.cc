// 200 clients at once through quaystoned, and the daemon's threads and memory afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/daemon.h"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

struct Usage {
  long threads = 0;
  long rss_kib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  return u;
}

// The usage once the thread count has stayed the same for a second.
Usage settled(pid_t pid) {
  Usage last = usage_of(pid);
  auto since = std::chrono::steady_clock::now();
  eventually(
      [&] {
        Usage now = usage_of(pid);
        if (now.threads != last.threads) since = std::chrono::steady_clock::now();
        last = now;
        return std::chrono::steady_clock::now() - since >= 1s;
      },
      30s);
  return last;
}

std::string load_settings(const Daemon& d, int clients, int size) {
  auto s = nlohmann::json::parse(d.settings());
  s["clients"] = clients;
  s["size"] = size;
  s["users"] = {"load0", "load1", "load2", "load3"};
  return s.dump();
}

TEST(Load, TwoHundredClientsAtOnceLoseNothingAndLeaveNothingBehind) {
  constexpr int kLoadClients = 200;
  constexpr int kSize = 96 * 1024;
  TempDir dir;
  DaemonOptions options;
  options.accounts.clear();
  for (int i = 0; i < 4; ++i) {
    std::string name = "load" + std::to_string(i);
    options.accounts.push_back({name, name + "-pw"});
  }
  Daemon daemon(dir, options);
  ASSERT_TRUE(daemon.ready()) << daemon.child().err();
  const pid_t pid = daemon.child().pid();

  // A few clients first, so that whatever the daemon makes on first use is there.
  auto warm = run_python(dir / "warm", kClients, {"load", load_settings(daemon, 4, kSize)});
  ASSERT_EQ(warm.status, 0) << warm.output;
  const Usage idle = settled(pid);

  // The clients connect and sign in, and wait at the gate until the daemon has been looked at.
  const auto gate = dir / "gate";
  std::filesystem::create_directories(gate);
  std::filesystem::create_directories(dir / "load");
  auto settings = nlohmann::json::parse(load_settings(daemon, kLoadClients, kSize));
  settings["gate"] = gate.string();
  Child load({"/usr/bin/python3", kClients.string(), "load", settings.dump()}, {}, dir / "load");
  std::optional<int> status;
  ASSERT_TRUE(eventually(
      [&] {
        status = load.wait(0ms);
        return status || std::filesystem::exists(gate / "connected");
      },
      180s));
  ASSERT_FALSE(status) << load.out() << load.err();
  // One thread serves each session: they are all open at once.
  const Usage busy = usage_of(pid);
  EXPECT_GE(busy.threads, idle.threads + kLoadClients) << "idle " << idle.threads;
  { std::ofstream(gate / "go") << "go"; }

  status = load.wait(300s);
  ASSERT_EQ(status, 0) << load.out() << load.err() << "\n--- daemon:\n" << daemon.child().err();

  Usage after;
  bool back = eventually(
      [&] {
        after = usage_of(pid);
        return after.threads <= idle.threads + 2 && after.rss_kib <= idle.rss_kib + 32 * 1024;
      },
      60s);
  EXPECT_TRUE(back) << "threads " << idle.threads << " idle, " << after.threads << " after; RSS "
                    << idle.rss_kib << " KiB idle, " << after.rss_kib << " KiB after";
  std::cerr << "threads: idle " << idle.threads << ", all connected " << busy.threads << ", after "
            << after.threads << "; RSS KiB: idle " << idle.rss_kib << ", after " << after.rss_kib
            << "\n";
}

}  // namespace
}  // namespace qs::testing
