// Operations of the file system beyond permissions and confinement: their effects, events and
// host errors.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <thread>

#include "vfs_fixture.h"

namespace qs::vfs::testing {
namespace {

// Collects entry names in listing order, so a whole listing can be compared with one vector.
std::vector<std::string> names_of(const std::vector<FileInfo>& infos) {
  std::vector<std::string> names;
  for (const auto& i : infos) names.push_back(i.name);
  return names;
}

TEST_F(VfsTest, ReadDirSortsByBytesAndDescribesLinksThemselves) {
  write_file(home / "a.txt", "a");
  write_file(home / "B.txt", "bb");
  fs::create_directory(home / "_dir");
  fs::create_symlink("a.txt", home / "link");
  auto fs = open_fs("l");
  auto entries = fs->ReadDir("/");
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // Byte order puts "B" (0x42) before "_" (0x5F) before lowercase, so this is not a case-folded
  // sort.
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"B.txt", "_dir", "a.txt", "link"}));
  EXPECT_EQ((*entries)[0].size, 2);
  EXPECT_TRUE((*entries)[1].is_dir());
  // link is reported as a symlink rather than as the file it points to.
  EXPECT_TRUE((*entries)[3].is_symlink());
  // Listing logs no event.
  EXPECT_TRUE(events().empty());
}

TEST_F(VfsTest, ReadDirOfAFileOrMissingPathFails) {
  write_file(home / "a.txt", "a");
  auto fs = open_fs("rl");
  auto file = fs->ReadDir("a.txt");
  ASSERT_FALSE(file.has_value());
  // A file fails with a readdir message and the client's name.
  EXPECT_EQ(file.error().message(), "readdir a.txt: not a directory");

  auto missing = fs->ReadDir("nope");
  ASSERT_FALSE(missing.has_value());
  // A missing path is reported as a failed open, with the not_exist kind.
  EXPECT_EQ(missing.error().message(), "open nope: no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrorKind::not_exist));
}

TEST_F(VfsTest, ChangesAreLoggedWithTheClientsNames) {
  write_file(home / "f.txt", "x");
  auto fs = open_fs("rwdl");
  // The mode here is 0, yet the host folder gets full owner permissions, as the last check shows.
  ASSERT_TRUE(fs->Mkdir("/docs/", 0).has_value());
  ASSERT_TRUE(fs->MkdirAll("a\\b/c", 0700).has_value());
  // The host work uses the cleaned paths, so "../f.txt" moves home/f.txt to home/docs/g.txt. The
  // events keep the raw strings.
  ASSERT_TRUE(fs->Rename("../f.txt", "docs//g.txt").has_value());
  ASSERT_TRUE(fs->Remove("docs/g.txt").has_value());
  // RemoveAll of "/a" deletes the tree a/b/c made above.
  ASSERT_TRUE(fs->RemoveAll("/a").has_value());

  auto all = events();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].Event, "mkdir");
  EXPECT_EQ(attr(all[0], "path"), "/docs/");
  EXPECT_EQ(attr(all[1], "path"), "a\\b/c");
  EXPECT_EQ(all[2].Event, "rename");
  EXPECT_EQ(attr(all[2], "path"), "../f.txt");
  EXPECT_EQ(attr(all[2], "target"), "docs//g.txt");
  EXPECT_EQ(all[3].Event, "delete");
  EXPECT_EQ(attr(all[3], "path"), "docs/g.txt");
  EXPECT_EQ(attr(all[4], "path"), "/a");
  for (const auto& e : all) {
    EXPECT_EQ(e.Level, "INFO");
    EXPECT_EQ(attr(e, "user"), "alice");
  }
  EXPECT_TRUE(fs::is_directory(home / "docs"));
  EXPECT_FALSE(fs::exists(home / "a"));
  EXPECT_FALSE(fs::exists(home / "f.txt"));
  EXPECT_EQ((fs::status(home / "docs").permissions() & fs::perms::owner_all), fs::perms::owner_all);
}

TEST_F(VfsTest, HostFailuresCarryTheClientPathAndNoEvent) {
  write_file(home / "f.txt", "x");
  fs::create_directories(home / "full" / "x");
  auto fs = open_fs("rwdl");
  struct Case {
    Status got;
    std::string message;
    ErrorKind kind;
  };
  // Each operation runs while the array is built, in order, so an earlier case can affect a later
  // one.
  const Case cases[] = {
      {fs->Mkdir("f.txt", 0), "mkdir f.txt: file exists", ErrorKind::exist},
      {fs->Remove("nope"), "remove nope: no such file or directory", ErrorKind::not_exist},
      {fs->Remove("full"), "remove full: directory not empty", ErrorKind::exist},
      {fs->RemoveAll("nope"), "remove nope: no such file or directory", ErrorKind::not_exist},
      {fs->Rename("nope", "x"), "rename nope: no such file or directory", ErrorKind::not_exist},
      {fs->Truncate("nope", 0), "truncate nope: no such file or directory", ErrorKind::not_exist},
      {fs->Chmod("nope", 0600), "chmod nope: no such file or directory", ErrorKind::not_exist},
      {fs->MkdirAll("f.txt/sub", 0), "mkdir f.txt/sub: not a directory", ErrorKind::none},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
    if (c.kind != ErrorKind::none) {
      EXPECT_TRUE(is(c.got.error(), c.kind)) << c.message;
    }
  }
  auto st = fs->Stat("nope");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stat nope: no such file or directory");
  // Host failures add no event.
  EXPECT_TRUE(events().empty());
}

TEST_F(VfsTest, TruncateBeyondTheLimitFailsWithoutEvent) {
  write_file(home / "f.txt", "hello");
  // A limit of 10 against the 5-byte file.
  auto fs = open_fs("rwdl", 10);
  ASSERT_TRUE(fs->Truncate("f.txt", 10).has_value());
  auto r = fs->Truncate("f.txt", 11);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "truncate f.txt: file is larger than the upload limit");
  EXPECT_TRUE(is(r.error(), ErrorKind::too_large));
  // The refused truncate left the size at 10.
  EXPECT_EQ(fs::file_size(home / "f.txt"), 10u);
  // Unlike a refused handle truncation, this refusal logs nothing.
  EXPECT_TRUE(events().empty());
}

TEST_F(VfsTest, ChmodAndChtimesApplyToTheFile) {
  write_file(home / "f.txt", "x");
  auto fs = open_fs("w");
  // 0100640 also carries the regular-file type bits, and only the permission bits, 0640, are
  // applied.
  ASSERT_TRUE(fs->Chmod("f.txt", 0100640).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((home / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Whole seconds only; the second field is passed explicitly as 0.
  const Timestamp atime{SysNanos{std::chrono::seconds{1'000'000'000}}, 0};
  const Timestamp mtime{
      SysNanos{std::chrono::seconds{1'200'000'000} + std::chrono::nanoseconds{5}}};
  ASSERT_TRUE(fs->Chtimes("f.txt", atime, mtime).has_value());
  ASSERT_EQ(::stat((home / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);
  // The 5 nanoseconds of mtime survive to the host.
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
}

TEST_F(VfsTest, RenameReplacesAnExistingFileWithDelete) {
  write_file(home / "a.txt", "new");
  write_file(home / "b.txt", "old");
  // Delete is what allows the rename to replace b.txt.
  auto fs = open_fs("wd");
  ASSERT_TRUE(fs->Rename("a.txt", "b.txt").has_value());
  EXPECT_EQ(qs::testing::read_text(home / "b.txt"), "new");
  EXPECT_FALSE(fs::exists(home / "a.txt"));
}

TEST_F(VfsTest, StatNamesTheLastElement) {
  fs::create_directories(home / "d");
  write_file(home / "d" / "f.txt", "abc");
  auto fs = open_fs("r");
  auto st = fs->Stat("/d/f.txt");
  ASSERT_TRUE(st.has_value());
  // The name is the last path element, not the whole client path.
  EXPECT_EQ(st->name, "f.txt");
  EXPECT_EQ(st->size, 3);
  EXPECT_EQ(fs->Name(), "quaystone");
}

TEST_F(VfsTest, StatVfsDescribesTheHomesFileSystem) {
  write_file(home / "f.txt", "abc");
  auto fs = open_fs("r");
  struct statvfs want {};
  // The host's own statvfs of the home gives the values to match.
  ASSERT_EQ(::statvfs(home.c_str(), &want), 0);
  // Both the root and a file inside it describe the same host file system.
  for (const char* name : {"/", "f.txt"}) {
    auto got = fs->StatVfs(name);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->f_bsize, want.f_bsize) << name;
    EXPECT_EQ(got->f_blocks, want.f_blocks) << name;
    EXPECT_EQ(got->f_fsid, want.f_fsid) << name;
  }
  auto missing = fs->StatVfs("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "statvfs nope: no such file or directory");
  EXPECT_TRUE(is(missing.error(), ErrorKind::not_exist));
}

TEST_F(VfsTest, ClosedFileSystemFailsButOpenFilesStayUsable) {
  write_file(home / "f.txt", "hello");
  auto fs = open_fs("rw");
  auto f = fs->Open("f.txt");
  ASSERT_TRUE(f.has_value());
  // Closing the file system leaves handles opened earlier readable.
  ASSERT_TRUE(fs->Close().has_value());
  auto again = fs->Stat("f.txt");
  ASSERT_FALSE(again.has_value());
  // Path operations after the close fail with the host's "bad file descriptor" message.
  EXPECT_EQ(again.error().message(), "stat f.txt: bad file descriptor");
  char buf[8];
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n.has_value());
  // The 5 bytes of "hello" arrive in the 8-byte buffer.
  EXPECT_EQ(std::string(buf, *n), "hello");
}

TEST(OpenHomeKernel, RootMustBeAFolder) {
  qs::testing::TempDir tmp;
  write_file(tmp / "file", "x");
  // The root is a regular file, and only the substring "not a directory" is required in the
  // message.
  auto home = OpenHome(tmp / "file", ".");
  ASSERT_FALSE(home.has_value());
  EXPECT_NE(home.error().message().find("not a directory"), std::string::npos);
}

// A FIFO placed in a home by someone else must not hang the session: opens do not wait for a
// peer, and reading one without a writer ends at once.
TEST_F(VfsTest, FifoInTheHomeNeverBlocks) {
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0644), 0);
  auto fs = open_fs("rwd");
  // Opening a FIFO that has no reader for writing fails at once with ENXIO's message instead of
  // waiting.
  auto writer = fs->OpenFile("pipe", O_WRONLY, 0);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().message(), "open pipe: no such device or address");
  auto reader = fs->Open("pipe");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  char buf[4];
  // Reading a FIFO that has no writer returns 0 bytes at once.
  auto n = (*reader)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 0u);
}

// On a kernel without openat2 nothing is opened in any other, unconfined way. The system call is
// made to fail with ENOSYS by a seccomp filter on one thread only.
TEST(OpenHomeKernel, WithoutOpenat2TheHomeIsRefused) {
  qs::testing::TempDir tmp;
  std::string message;
  std::jthread([&] {
    // The filter loads the system call number, and when it is openat2 it returns ENOSYS. Every
    // other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privileges is required to install a filter without privilege, and both apply only to
    // this thread.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      message = "seccomp unavailable";
      return;
    }
    // OpenHome runs on the filtered thread, so only it sees openat2 fail.
    auto home = OpenHome(tmp.path(), ".");
    message = home ? "opened" : home.error().message();
  });
  if (message == "seccomp unavailable") GTEST_SKIP() << message;
  EXPECT_EQ(message, "openat2 is not available: this kernel cannot confine file access");
}

}  // namespace
}  // namespace qs::vfs::testing
