// A shared root with an account's home "alice" in it, a folder beside the home that the account
// must never reach, the session's logger feeding an activity log, and a counting meter.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "logbuf/logbuf.h"
#include "support/fixtures.h"
#include "vfs/vfs.h"

namespace qs::vfs::testing {

namespace fs = std::filesystem;

class CountingMeter : public Meter {
 public:
  void Uploaded(int64_t bytes) override { uploaded += bytes; }
  void Downloaded(int64_t bytes) override { downloaded += bytes; }
  void FileDone() override { ++done; }

  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> downloaded{0};
  std::atomic<int> done{0};
};

// "rwdl" letters to permissions: "rw" is Read and Write.
inline Perms perms(std::string_view letters) {
  Perms p;
  for (char c : letters) {
    if (c == 'r') p.Read = true;
    if (c == 'w') p.Write = true;
    if (c == 'd') p.Delete = true;
    if (c == 'l') p.List = true;
  }
  return p;
}

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class VfsTest : public ::testing::Test {
 protected:
  VfsTest() {
    fs::create_directories(home);
    fs::create_directories(outside);
    write_file(outside / "secret.txt", "secret");
  }

  std::shared_ptr<FS> open_fs(std::string_view letters, int64_t max_size = 0) {
    auto dir = OpenHome(root, "alice");
    EXPECT_TRUE(dir.has_value()) << dir.error().message();
    return FS::New(std::move(*dir), perms(letters), session_log, max_size, &meter);
  }

  std::vector<logbuf::Entry> events() const { return buf->After(0, 10000); }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.Event);
    return names;
  }
  // The only event logged so far; fails the test when there is not exactly one.
  logbuf::Entry only_event() const {
    auto all = events();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? logbuf::Entry{} : all.back();
  }

  qs::testing::TempDir tmp;
  fs::path root = tmp / "root";
  fs::path home = root / "alice";
  fs::path outside = root / "outside";  // beside the home, inside the shared root
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(10000);
  log::Logger session_log =
      log::Logger(buf->Handler(log::NewJSONHandler([](std::string_view) {
      }))).With({{"proto", "sftp"}, {"remote", "192.0.2.10:50512"}, {"user", "alice"}});
  CountingMeter meter;
};

// The attribute `key` of an entry as text ("" when absent).
inline std::string attr(const logbuf::Entry& e, const std::string& key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? "" : it->second.display();
}

}  // namespace qs::vfs::testing
