// The permission table: every operation under the permissions that allow it and those that do
// not. A refusal reads "<op> <path>: permission denied", has the permission kind, and is logged
// as exactly one `denied` event naming the operation and the client's path.
#include <gtest/gtest.h>

#include <functional>

#include "vfs_fixture.h"

namespace qs::vfs::testing {
namespace {

using Op = std::function<Status(FS&)>;

// A File-returning operation as a Status; the file is closed at once.
Status opened(Result<std::shared_ptr<File>> f) {
  // The Close result is discarded, so a case measures only the open.
  if (!f) return std::unexpected(f.error());
  (void)(*f)->Close();
  return {};
}

// Keeps only success or the error of any Result and drops its value.
template <class T>
Status status_of(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// One row of the table: letters is the permission set given to open_fs, and op is run once against
// the new file system.
struct PermCase {
  std::string label;
  std::string letters;
  Op op;
  std::string denied_op;    // empty: allowed
  std::string denied_path;  // the client path the refusal names
};

// Lets gtest print a failing case by its label instead of its bytes.
std::ostream& operator<<(std::ostream& os, const PermCase& c) {
  return os << c.label;
}

// The name is copied into the closure so the Op can run after the argument is gone. New files get
// mode 0644.
Op open_flags(std::string name, int flags) {
  return [name, flags](FS& fs) { return opened(fs.OpenFile(name, flags, 0644)); };
}
Op stat_of(std::string name) {
  return [name](FS& fs) { return status_of(fs.Stat(name)); };
}
Op lstat_of(std::string name) {
  return [name](FS& fs) { return status_of(fs.Lstat(name)); };
}
Op statvfs_of(std::string name) {
  return [name](FS& fs) { return status_of(fs.StatVfs(name)); };
}

// An allowed case leaves denied_op and denied_path empty.
PermCase allowed(std::string label, std::string letters, Op op) {
  return {std::move(label), std::move(letters), std::move(op), "", ""};
}
PermCase refused(std::string label, std::string letters, Op op, std::string denied_op,
                 std::string path) {
  return {std::move(label), std::move(letters), std::move(op), std::move(denied_op),
          std::move(path)};
}

// The home holds f.txt ("hello") and the folder d.
class PermTable : public VfsTest, public ::testing::WithParamInterface<PermCase> {
 protected:
  // Each case starts from the same two entries, f.txt and d, in the fixture's home.
  void SetUp() override {
    write_file(home / "f.txt", "hello");
    fs::create_directory(home / "d");
  }
};

TEST_P(PermTable, AllowsOrRefusesWithEvent) {
  const PermCase& c = GetParam();
  auto fs = open_fs(c.letters);
  Status got = c.op(*fs);
  // Only denied events are kept, because other events, such as an upload logged by opened()'s
  // Close, may also appear.
  std::vector<logbuf::Entry> denied;
  for (const auto& e : events()) {
    if (e.Event == "denied") denied.push_back(e);
  }
  if (c.denied_op.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(denied.empty());
    return;
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), c.denied_op + " " + c.denied_path + ": permission denied");
  EXPECT_TRUE(is(got.error(), ErrorKind::permission));
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Level, "WARN");
  EXPECT_EQ(attr(denied[0], "op"), c.denied_op);
  EXPECT_EQ(attr(denied[0], "path"), c.denied_path);
  EXPECT_EQ(attr(denied[0], "user"), "alice");
  EXPECT_EQ(attr(denied[0], "proto"), "sftp");
  EXPECT_EQ(attr(denied[0], "remote"), "192.0.2.10:50512");
}

// A fresh upload: on an existing file, O_TRUNC would empty it, so that case needs Delete.
const int kUpload = O_WRONLY | O_CREAT | O_TRUNC;

// Some rows have their own rules. stat of a folder or of the home needs no letter, but lstat of a
// file needs read or list. readdir without list is refused as "open". A rename onto an existing
// file names the target. chown is refused even with rwdl.
INSTANTIATE_TEST_SUITE_P(
    Operations, PermTable,
    ::testing::Values(
        // Opening for reading: Read for files, List for folders.
        allowed("open file with read", "r", open_flags("f.txt", O_RDONLY)),
        refused("open file with list only", "l", open_flags("f.txt", O_RDONLY), "open", "f.txt"),
        refused("open file with write delete", "wd", open_flags("f.txt", O_RDONLY), "open",
                "f.txt"),
        allowed("open folder with list", "l", open_flags("d", O_RDONLY)),
        refused("open folder with read only", "r", open_flags("d", O_RDONLY), "open", "d"),
        refused("open missing without read or list", "wd", open_flags("nope", O_RDONLY), "open",
                "nope"),
        // Opening for writing.
        allowed("upload new file with write", "w", open_flags("new.txt", kUpload)),
        refused("upload without write", "rdl", open_flags("new.txt", kUpload), "open", "new.txt"),
        refused("upload replacing a file without delete", "w", open_flags("f.txt", kUpload), "open",
                "f.txt"),
        allowed("upload replacing a file with delete", "wd", open_flags("f.txt", kUpload)),
        refused("truncate without create, without delete", "rw",
                open_flags("f.txt", O_WRONLY | O_TRUNC), "open", "f.txt"),
        allowed("resume into existing file without delete", "w", open_flags("f.txt", O_WRONLY)),
        allowed("append to existing file without delete", "w",
                open_flags("f.txt", O_WRONLY | O_APPEND)),
        allowed("create without truncating an existing file", "w",
                open_flags("f.txt", O_WRONLY | O_CREAT)),
        refused("read-write without read", "wd", open_flags("f.txt", O_RDWR), "open", "f.txt"),
        allowed("read-write with read and write", "rw", open_flags("f.txt", O_RDWR)),
        refused(
            "Create without delete on existing file", "rw",
            [](FS& fs) { return opened(fs.Create("f.txt")); }, "open", "f.txt"),
        // Looking.
        allowed("stat file with read", "r", stat_of("f.txt")),
        allowed("stat file with list", "l", stat_of("f.txt")),
        refused("stat file without read or list", "wd", stat_of("f.txt"), "stat", "f.txt"),
        allowed("stat folder without read or list", "", stat_of("d")),
        allowed("stat home without any permission", "", stat_of("/")),
        refused("stat missing without read or list", "w", stat_of("nope"), "stat", "nope"),
        refused("lstat file without read or list", "", lstat_of("f.txt"), "lstat", "f.txt"),
        allowed("lstat folder without read or list", "", lstat_of("d")),
        allowed("statvfs of a file with read", "r", statvfs_of("f.txt")),
        refused("statvfs of a file without read or list", "wd", statvfs_of("f.txt"), "statvfs",
                "f.txt"),
        allowed("statvfs of a folder without read or list", "", statvfs_of("d")),
        refused("statvfs of a missing path without read or list", "w", statvfs_of("nope"),
                "statvfs", "nope"),
        allowed("readdir with list", "l", [](FS& fs) { return status_of(fs.ReadDir("d")); }),
        refused(
            "readdir without list", "rwd", [](FS& fs) { return status_of(fs.ReadDir("d")); },
            "open", "d"),
        // Folders.
        allowed("mkdir with write", "w", [](FS& fs) { return fs.Mkdir("m", 0755); }),
        refused(
            "mkdir without write", "rdl", [](FS& fs) { return fs.Mkdir("m", 0755); }, "mkdir", "m"),
        refused(
            "mkdirall without write", "rdl", [](FS& fs) { return fs.MkdirAll("m/n", 0755); },
            "mkdir", "m/n"),
        // Removing.
        allowed("remove with delete", "d", [](FS& fs) { return fs.Remove("f.txt"); }),
        refused(
            "remove without delete", "rwl", [](FS& fs) { return fs.Remove("f.txt"); }, "remove",
            "f.txt"),
        refused(
            "remove the home", "rwdl", [](FS& fs) { return fs.Remove("/"); }, "remove", "/"),
        refused(
            "removeall the home", "rwdl", [](FS& fs) { return fs.RemoveAll("/./"); }, "remove",
            "/./"),
        refused(
            "removeall without delete", "rwl", [](FS& fs) { return fs.RemoveAll("d"); }, "remove",
            "d"),
        // Renaming.
        allowed("rename with write", "w", [](FS& fs) { return fs.Rename("f.txt", "g.txt"); }),
        refused(
            "rename without write", "rdl", [](FS& fs) { return fs.Rename("f.txt", "g.txt"); },
            "rename", "f.txt"),
        refused(
            "rename onto existing without delete", "w",
            [](FS& fs) { return fs.Rename("d", "f.txt"); }, "rename", "f.txt"),
        refused(
            "rename the home", "rwdl", [](FS& fs) { return fs.Rename("/", "x"); }, "rename", "/"),
        refused(
            "rename onto the home", "rwdl", [](FS& fs) { return fs.Rename("f.txt", ""); }, "rename",
            "f.txt"),
        // Truncating.
        allowed("truncate to same size without delete", "w",
                [](FS& fs) { return fs.Truncate("f.txt", 5); }),
        allowed("truncate longer without delete", "w",
                [](FS& fs) { return fs.Truncate("f.txt", 9); }),
        refused(
            "truncate shorter without delete", "w", [](FS& fs) { return fs.Truncate("f.txt", 2); },
            "truncate", "f.txt"),
        allowed("truncate shorter with delete", "wd",
                [](FS& fs) { return fs.Truncate("f.txt", 2); }),
        refused(
            "truncate without write", "rdl", [](FS& fs) { return fs.Truncate("f.txt", 9); },
            "truncate", "f.txt"),
        // Attributes.
        allowed("chmod with write", "w", [](FS& fs) { return fs.Chmod("f.txt", 0600); }),
        refused(
            "chmod without write", "rdl", [](FS& fs) { return fs.Chmod("f.txt", 0600); }, "chmod",
            "f.txt"),
        allowed("chtimes with write", "w",
                [](FS& fs) { return fs.Chtimes("f.txt", Timestamp{}, Timestamp{}); }),
        refused(
            "chtimes without write", "rdl",
            [](FS& fs) { return fs.Chtimes("f.txt", Timestamp{}, Timestamp{}); }, "chtimes",
            "f.txt"),
        refused(
            "chown even with every permission", "rwdl",
            [](FS& fs) { return fs.Chown("f.txt", 0, 0); }, "chown", "f.txt")),
    [](const ::testing::TestParamInfo<PermCase>& info) {
      std::string name;
      // gtest accepts only letters, digits and '_' in parameter names, so every other character
      // becomes '_'. Labels must still be unique after this.
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A refusal leaves the content alone: an upload without Delete cannot empty an existing file,
// and a rename without Delete cannot replace one.
TEST_F(VfsTest, RefusalsWithoutDeleteLeaveExistingContent) {
  write_file(home / "f.txt", "hello");
  write_file(home / "g.txt", "other");
  auto fs = open_fs("rw");
  // Create of an existing file is refused without Delete and does not empty it.
  EXPECT_FALSE(fs->Create("f.txt").has_value());
  EXPECT_FALSE(fs->OpenFile("f.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644).has_value());
  EXPECT_FALSE(fs->Rename("g.txt", "f.txt").has_value());
  // Truncating to 0 is shorter than "hello", and that needs Delete.
  EXPECT_FALSE(fs->Truncate("f.txt", 0).has_value());
  // None of the four refusals changed either file.
  EXPECT_EQ(qs::testing::read_text(home / "f.txt"), "hello");
  EXPECT_EQ(qs::testing::read_text(home / "g.txt"), "other");
}

// Without Delete, writing into an existing file is a resume or an append, never a replacement.
TEST_F(VfsTest, ResumeAndAppendIntoExistingFileWithoutDelete) {
  write_file(home / "f.txt", "hello");
  auto fs = open_fs("w");
  {
    auto f = fs->OpenFile("f.txt", O_WRONLY, 0);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    // Writing at offset 5 resumes at the end of "hello" without truncating it.
    ASSERT_TRUE((*f)->WriteAt(" world", 5).has_value());
    ASSERT_TRUE((*f)->Close().has_value());
  }
  {
    // O_CREAT on an existing file does not make it fresh, so it is a plain append that needs no
    // Delete.
    auto f = fs->OpenFile("f.txt", O_WRONLY | O_APPEND | O_CREAT, 0);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE((*f)->Write("!").has_value());
    ASSERT_TRUE((*f)->Close().has_value());
  }
  // "hello" + " world" + "!".
  EXPECT_EQ(qs::testing::read_text(home / "f.txt"), "hello world!");
}

}  // namespace
}  // namespace qs::vfs::testing
