/*
 * Tests for the file helpers on POSIX. `write_file_atomic` writes through a temporary file in the
 * target's folder and renames it over the target, and the tests check content, mode, leftover
 * files and the error text on each failure path. `read_file` reads with a byte cap. `make_dirs`
 * creates parent folders. `absolute_path` and `dir_of` normalise paths against the working folder.
 * `user_config_dir` and `user_home_dir` read the environment. Several tests change the umask or
 * the working folder and put it back themselves.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/fixtures.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// Returns the entry names sorted, so tests can compare whole folder listings and see any temporary
// file that was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void write_plain(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

class WriteFileAtomic : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes the expected file modes the same on every machine. TearDown
  // restores the previous value.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(WriteFileAtomic, CreatesAndReplacesWithOwnerOnlyMode) {
  const fs::path target = dir_ / "quaystone.json";
  ASSERT_TRUE(write_file_atomic(target, "first\n").has_value());
  EXPECT_EQ(read_text(target), "first\n");

  write_plain(dir_ / "other", "keep");
  ::chmod(target.c_str(), 0644);
  // 3 << 20 is 3 MiB, large enough for a write to take more than one call.
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(write_file_atomic(target, big).has_value());
  EXPECT_EQ(read_text(target), big);
  ASSERT_TRUE(write_file_atomic(target, "").has_value());
  EXPECT_EQ(read_text(target), "");

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target and the untouched neighbour remain, so no temporary file is left after three
  // writes.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"other", "quaystone.json"}));
}

TEST_F(WriteFileAtomic, MissingFolderFailsAndLeavesNothing) {
  const fs::path target = dir_ / "absent" / "quaystone.json";
  Status s = write_file_atomic(target, "data");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(is(s.error(), ErrorKind::not_exist));
  // The error names the temporary file the write tried to open inside the missing folder, a
  // dot-file ending in ".tmp".
  EXPECT_TRUE(std::regex_match(
      s.error().message(),
      std::regex("open " + (dir_ / "absent").string() + "/\\.quaystone-[0-9]+\\.tmp: .+")))
      << s.error().message();
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir_ / "taken";
  fs::create_directory(target);
  write_plain(target / "inside", "old");
  Status s = write_file_atomic(target, "new");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("rename ")) << s.error().message();
  // The temporary file is gone after the rename fails, and the folder keeps its old content.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_text(target / "inside"), "old");
}

TEST_F(WriteFileAtomic, GivesTheRequestedModeWhateverTheUmask) {
  const fs::path target = dir_ / "cert.pem";
  ::umask(077);
  ASSERT_TRUE(write_file_atomic(target, "old", 0600).has_value());
  ASSERT_TRUE(write_file_atomic(target, "public", 0644).has_value());
  EXPECT_EQ(read_text(target), "public");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"cert.pem"});
}

TEST_F(WriteFileAtomic, RelativePathWritesIntoTheWorkingFolder) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  Status s = write_file_atomic("plain.json", "x");
  // The old working folder is restored before any assertion, so a failure cannot leave the process
  // inside the temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(read_text(dir_ / "plain.json"), "x");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"plain.json"});
}

TEST_F(WriteFileAtomic, ConcurrentWritersEachLeaveAWholeFile) {
  const fs::path target = dir_ / "shared";
  const std::string a(100000, 'a'), b(200000, 'b');
  auto writer = [&](const std::string& text) {
    // Two writers of different sizes each replace the file 30 times at once.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(write_file_atomic(target, text).has_value());
  };
  std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
  t1.join();
  t2.join();
  const std::string result = read_text(target);
  EXPECT_TRUE(result == a || result == b);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"shared"});
}

TEST(ReadFile, ReadsWithinTheCapAndRefusesMore) {
  TempDir dir;
  write_plain(dir / "f", "0123456789");
  EXPECT_EQ(read_file(dir / "f", 10).value(), "0123456789");
  auto over = read_file(dir / "f", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::too_large);
  // A 10-byte file fits a cap of exactly 10 but fails with too_large at 9, and the message states
  // the cap.
  EXPECT_EQ(over.error().message(), "read " + (dir / "f").string() + ": larger than 9 bytes");

  auto missing = read_file(dir / "nope", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrorKind::not_exist));
  EXPECT_TRUE(missing.error().message().starts_with("open " + (dir / "nope").string() + ": "));

  auto folder = read_file(dir.path(), 100);
  ASSERT_FALSE(folder.has_value());
  // Opening a folder is not rejected, but reading from it fails, so the error starts with "read ".
  EXPECT_TRUE(folder.error().message().starts_with("read ")) << folder.error().message();
}

TEST(ReadFile, DoesNotTrustAReportedSizeOfZero) {
  // Files in /proc report a size of 0 and still have content.
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  auto capped = read_file("/proc/self/status", 16);
  ASSERT_FALSE(capped.has_value());
  // The 16-byte cap is still enforced on content read past a reported size of zero.
  EXPECT_EQ(capped.error().kind(), ErrorKind::too_large);
}

TEST(MakeDirs, CreatesMissingParentsWithTheModeAndAcceptsWhatExists) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(make_dirs(dir / "a/b/c", 0700).has_value());
  // A second call on a tree that already exists succeeds.
  ASSERT_TRUE(make_dirs(dir / "a/b/c", 0700).has_value());
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // The intermediate folder a/b also gets mode 0700, so the mode applies to created parents and
  // not only to the last folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_plain(dir / "file", "x");
  // A regular file in the middle of the path makes mkdir fail for the full path.
  auto blocked = make_dirs(dir / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir " + (dir / "file/sub").string()))
      << blocked.error().message();
  auto itself = make_dirs(dir / "file", 0755);
  ASSERT_FALSE(itself.has_value());
  // When the path already exists as a file, the call fails and the message says so.
  EXPECT_NE(itself.error().message().find(": not a directory"), std::string::npos)
      << itself.error().message();
}

TEST(Paths, AbsoluteAndFolder) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path in, abs, dir;
  };
  for (const Case& c : {
           Case{"conf.json", cwd / "conf.json", cwd},
           Case{"a/./b/../c.json", cwd / "a/c.json", cwd / "a"},
           Case{"", cwd, cwd.parent_path()},
           Case{"/etc/quaystone/q.json", "/etc/quaystone/q.json", "/etc/quaystone"},
           Case{"/x//y/", "/x/y", "/x"},
           Case{"/x/../../y", "/y", "/"},
           Case{"/", "/", "/"},
       }) {
    EXPECT_EQ(absolute_path(c.in).value(), c.abs) << c.in;
    EXPECT_EQ(dir_of(c.in).value(), c.dir) << c.in;
  }
}

TEST(Paths, VanishedWorkingFolderIsAnError) {
  const fs::path old = fs::current_path();
  {
    TempDir dir;
    // The temporary folder is deleted while it is still the working folder, so resolving a
    // relative path must fail.
    fs::current_path(dir.path());
  }
  auto abs = absolute_path("x");
  auto dir = dir_of("x");
  fs::current_path(old);
  ASSERT_FALSE(abs.has_value());
  EXPECT_TRUE(abs.error().message().starts_with("getwd: ")) << abs.error().message();
  EXPECT_FALSE(dir.has_value());
  // An absolute path needs no working folder and still resolves.
  EXPECT_EQ(absolute_path("/abs/x").value(), "/abs/x");
}

TEST(UserDirs, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string config;  // the folder, or the error message after "!"
    std::string home_dir;
  };
  for (const Case& c : {
           Case{"/xdg", "/home/a", "/xdg", "/home/a"},
           Case{"", "/home/a", "/home/a/.config", "/home/a"},
           Case{std::nullopt, "/home/a", "/home/a/.config", "/home/a"},
           Case{"rel/xdg", "/home/a", "!path in $XDG_CONFIG_HOME is relative", "/home/a"},
           Case{"/xdg", std::nullopt, "/xdg", "!$HOME is not defined"},
           Case{std::nullopt, "", "!neither $XDG_CONFIG_HOME nor $HOME are defined",
                "!$HOME is not defined"},
           Case{"", std::nullopt, "!neither $XDG_CONFIG_HOME nor $HOME are defined",
                "!$HOME is not defined"},
       }) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    auto got_config = user_config_dir();
    auto got_home = user_home_dir();
    auto text = [](const Result<fs::path>& r) {
      // Folds a value or an error into one string, so each case is checked with a single
      // comparison.
      return r ? r->string() : "!" + r.error().message();
    };
    EXPECT_EQ(text(got_config), c.config);
    EXPECT_EQ(text(got_home), c.home_dir);
  }
}

}  // namespace
}  // namespace qs
