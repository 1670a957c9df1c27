// The request handlers on a real confined file system: the status codes clients see and the
// order of set-status, for the cases a client cannot easily arrange.
#include "sftpd/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.h"
#include "vfs/vfs.h"

namespace qs::sftpd {
namespace {

namespace fs = std::filesystem;
using sftp::Request;

class HandlersTest : public ::testing::Test {
 protected:
  // Each test gets a home containing a 10-byte f.txt and a folder named full holding one file.
  HandlersTest() {
    fs::create_directories(home / "full");
    std::ofstream(home / "f.txt") << "0123456789";
    std::ofstream(home / "full" / "x") << "x";
  }

  // Each call builds Handlers over a fresh file system confined to home, with the given
  // permissions and size limit; log output is discarded.
  Handlers with(vfs::Perms perms, int64_t max_size = 0) {
    auto dir = vfs::OpenHome(tmp.path(), "home");
    EXPECT_TRUE(dir.has_value());
    return Handlers(vfs::FS::New(std::move(*dir), perms, log, max_size, nullptr));
  }

  // Maps success to kOk and failure to its status code, so commands compare as plain codes.
  static uint32_t code(const sftp::Reply<void>& r) { return r ? sftp::kOk : r.error().code; }

  qs::testing::TempDir tmp;
  fs::path home = tmp / "home";
  log::Logger log{log::NewJSONHandler([](std::string_view) {})};
  const vfs::Perms all{true, true, true, true};
};

TEST_F(HandlersTest, SetStatusStopsAtTheSizeWhenTheLimitRefusesIt) {
  Handlers h = with(all, 100);
  Request r{.type = sftp::kSetstat, .path = "/f.txt"};
  r.attrs = {.flags = sftp::kAttrSize | sftp::kAttrPermissions | sftp::kAttrTimes,
             .size = 1000,
             .permissions = 0600,
             .atime = 1000,
             .mtime = 2000};
  // The requested size of 1000 exceeds the 100-byte limit; the file keeps its 10 bytes and its
  // permissions, so the size is applied first and its refusal stops the rest.
  auto refused = h.Command(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, sftp::kFailure);
  EXPECT_NE(refused.error().message.find(vfs::kTooLargeReason), std::string::npos);
  EXPECT_EQ(fs::file_size(home / "f.txt"), 10u);
  EXPECT_NE(fs::status(home / "f.txt").permissions(), fs::perms(0600));

  r.attrs.size = 4;
  // With size 4 inside the limit, size, permissions and both times are all applied.
  ASSERT_EQ(code(h.Command(r)), sftp::kOk);
  struct stat st {};
  ASSERT_EQ(::stat((home / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtime, 2000);
  EXPECT_EQ(st.st_atime, 1000);
}

TEST_F(HandlersTest, StatusCodesFollowTheAccountsPermissions) {
  struct Case {
    const char* what;
    vfs::Perms perms;
    Request r;
    uint32_t want;
  };
  const vfs::Perms read_only{.Read = true};
  const vfs::Perms write_only{.Write = true};
  const vfs::Perms no_delete{true, true, false, true};
  const Case cases[] = {
      {"stat of a missing path with read",
       read_only,
       {.type = sftp::kStat, .path = "/nope"},
       sftp::kNoSuchFile},
      {"stat of a missing path without read or list",
       write_only,
       {.type = sftp::kStat, .path = "/nope"},
       sftp::kPermissionDenied},
      {"readlink", all, {.type = sftp::kReadlink, .path = "/f.txt"}, sftp::kOpUnsupported},
  };
  for (const auto& c : cases) {
    Handlers h = with(c.perms);
    // Stat of a missing path answers kNoSuchFile when reading is allowed, but kPermissionDenied
    // for an account with write only.
    auto l = h.List(c.r);
    EXPECT_EQ(l ? sftp::kOk : l.error().code, c.want) << c.what;
  }
  const Case commands[] = {
      {"remove a folder with files", all, {.type = sftp::kRmdir, .path = "/full"}, sftp::kFailure},
      {"symlink",
       all,
       {.type = sftp::kSymlink, .path = "/l", .target = "f.txt"},
       sftp::kOpUnsupported},
      {"rename onto a file",
       all,
       {.type = sftp::kRename, .path = "/full/x", .target = "/f.txt"},
       sftp::kFailure},
      {"remove without delete",
       no_delete,
       {.type = sftp::kRemove, .path = "/f.txt"},
       sftp::kPermissionDenied},
      {"mkdir without write",
       read_only,
       {.type = sftp::kMkdir, .path = "/d"},
       sftp::kPermissionDenied},
  };
  // Each command runs on its own fresh Handlers.
  for (const auto& c : commands) EXPECT_EQ(code(with(c.perms).Command(c.r)), c.want) << c.what;
  // The refused remove, rmdir and rename must leave both files in place.
  EXPECT_TRUE(fs::exists(home / "full" / "x"));
  EXPECT_TRUE(fs::exists(home / "f.txt"));
}

TEST_F(HandlersTest, StatVfsAnswersTheHomesFileSystemOrTheLookUpsStatus) {
  struct statvfs host {};
  ASSERT_EQ(::statvfs(home.c_str(), &host), 0);
  // StatVfs of a path inside home reports the host's statvfs for the home folder, field by field.
  auto got = with({.Read = true}).StatVfs({.type = sftp::kExtended, .path = "/f.txt"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->bsize, host.f_bsize);
  EXPECT_EQ(got->frsize, host.f_frsize);
  EXPECT_EQ(got->blocks, host.f_blocks);
  EXPECT_EQ(got->files, host.f_files);
  EXPECT_EQ(got->fsid, host.f_fsid);
  EXPECT_EQ(got->namemax, host.f_namemax);
  EXPECT_EQ(got->flag & sftp::kFsReadOnly, (host.f_flag & ST_RDONLY) ? sftp::kFsReadOnly : 0);
  // Apart from the read-only and no-suid bits, flag must be zero.
  EXPECT_EQ(got->flag & ~(sftp::kFsReadOnly | sftp::kFsNoSuid), 0u);

  const std::pair<vfs::Perms, uint32_t> missing[] = {
      {{.Read = true}, sftp::kNoSuchFile},
      {{.Write = true}, sftp::kPermissionDenied},
  };
  // A missing path follows the same rule as stat: kNoSuchFile with read permission,
  // kPermissionDenied without it.
  for (auto [perms, want] : missing) {
    auto r = with(perms).StatVfs({.type = sftp::kExtended, .path = "/nope"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, want);
  }
}

TEST_F(HandlersTest, AppendWritesAtTheEndAndIsHeldToTheLimitThere) {
  // The limit is 14 bytes and the file starts at 10.
  Handlers h = with(all, 14);
  auto f = h.OpenWrite(
      {.type = sftp::kOpen, .path = "/f.txt", .pflags = sftp::kOpenWrite | sftp::kOpenAppend});
  ASSERT_TRUE(f.has_value());
  // Append ignores offset 0, so "ab" goes to the end.
  ASSERT_TRUE((*f)->WriteAt("ab", 0).has_value());
  // 12 bytes now; 3 more at offset 0 would fit, at the real end they do not.
  auto over = (*f)->WriteAt("cde", 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, sftp::kFailure);
  (void)(*f)->Close();
  std::ifstream in(home / "f.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The refused write left nothing behind: only "ab" was added.
  EXPECT_EQ(content, "0123456789ab");
}

TEST_F(HandlersTest, WritingOverAnExistingFileNeedsDelete) {
  const vfs::Perms no_delete{true, true, false, true};
  Handlers h = with(no_delete);
  const uint32_t flags = sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate;
  auto existing = h.OpenWrite({.type = sftp::kOpen, .path = "/f.txt", .pflags = flags});
  ASSERT_FALSE(existing.has_value());
  // Truncating an existing file needs delete, so it is denied, while creating a new one is
  // allowed.
  EXPECT_EQ(existing.error().code, sftp::kPermissionDenied);
  auto fresh = h.OpenWrite({.type = sftp::kOpen, .path = "/new.txt", .pflags = flags});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)->Close().has_value());
}

}  // namespace
}  // namespace qs::sftpd
