// Confinement: whatever the client sends and whatever links the home holds, no operation reads,
// writes, changes or even describes a file outside the home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "vfs_fixture.h"

namespace qs::vfs::testing {
namespace {

using qs::testing::read_text;

// Reads in 4096-byte pieces until a read returns 0 or fails; a failure ends the loop quietly with
// what was read so far.
std::string read_all(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string read_through(FS& fs, std::string_view name) {
  auto f = fs.Open(name);
  // The error becomes text, so a failed open shows its message in the mismatch instead of an empty
  // string.
  if (!f) return "error: " + f.error().message();
  return read_all(**f);
}

// What an operation could change about a file: content, mode, modification time, link count.
// (Access times are left out: reading to compare would change them.)
struct Snapshot {
  std::string content;
  struct stat st {};

  // lstat describes a link itself rather than its target; its result is not checked, so on failure
  // st stays zeroed.
  static Snapshot of(const fs::path& p) {
    Snapshot s;
    s.content = read_text(p);
    ::lstat(p.c_str(), &s.st);
    return s;
  }
  bool operator==(const Snapshot& o) const {
    // The modification time is compared to the nanosecond, so a change within the same second
    // still shows.
    return content == o.content && st.st_mode == o.st.st_mode && st.st_size == o.st.st_size &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
           st.st_nlink == o.st.st_nlink;
  }
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // Sorted so the comparison does not depend on the order the directory yields.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(VfsTest, DotDotNamesAFileInTheHome) {
  write_file(root / "secret.txt", "root");
  write_file(home / "secret.txt", "home");
  auto fs = open_fs("rwdl");
  // Each .. above the home stays at the home, so the name reaches the home's secret.txt, not the
  // root's; backslashes act as separators too.
  EXPECT_EQ(read_through(*fs, "../../secret.txt"), "home");
  EXPECT_EQ(read_through(*fs, "..\\..\\secret.txt"), "home");

  // Creating through .. also lands in the home and nowhere above it.
  auto made = fs->Create("../../made.txt");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE((*made)->Close().has_value());
  EXPECT_TRUE(fs::exists(home / "made.txt"));
  EXPECT_FALSE(fs::exists(root / "made.txt"));
  EXPECT_FALSE(fs::exists(tmp / "made.txt"));
}

TEST_F(VfsTest, BackslashesAreSeparatorsAndEmptyNamesTheHome) {
  fs::create_directories(home / "a");
  write_file(home / "a" / "c", "a/c");
  auto fs = open_fs("rwdl");
  // a/b does not exist, yet a\b/../c still reaches a/c.
  EXPECT_EQ(read_through(*fs, "a\\b/../c"), "a/c");
  // Every one of these names means the home itself, whose only entry is a.
  for (std::string_view name : {"", "/", "/./", ".", "\\"}) {
    auto st = fs->Stat(name);
    ASSERT_TRUE(st.has_value()) << name;
    EXPECT_TRUE(st->is_dir()) << name;
    auto entries = fs->ReadDir(name);
    ASSERT_TRUE(entries.has_value()) << name;
    ASSERT_EQ(entries->size(), 1u) << name;
    EXPECT_EQ((*entries)[0].name, "a");
  }
}

TEST_F(VfsTest, DrivesAndStreamsAreRefusedWithDenied) {
  auto fs = open_fs("rwdl");
  for (std::string_view name : {"C:\\data\\x", "notes.txt:stream"}) {
    // A drive letter and a colon stream are both refused as permission errors, with the operation
    // and the name as given in the message.
    auto f = fs->Create(name);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_EQ(f.error().message(), "open " + std::string(name) + ": permission denied");
    EXPECT_TRUE(is(f.error(), ErrorKind::permission));
  }
  auto st = fs->Stat("C:\\data\\x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stat C:\\data\\x: permission denied");

  // One denied event per refusal: the two creates logged as open, then the stat.
  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Event, "denied");
  EXPECT_EQ(attr(all[0], "op"), "open");
  EXPECT_EQ(attr(all[0], "path"), "C:\\data\\x");
  EXPECT_EQ(attr(all[1], "path"), "notes.txt:stream");
  EXPECT_EQ(attr(all[2], "op"), "stat");
  EXPECT_TRUE(listing(home).empty());
}

// Links in the home that lead out of it, some plain and some hard to see:
//   out      -> ../outside                (a folder beside the home)
//   abs      -> <absolute path of outside>
//   sub/up2  -> ../../outside/secret.txt  (two levels up from a sub-folder)
//   sub/deep -> ../sub/../../outside      (climbs out after looking harmless)
class EscapingLinks : public VfsTest {
 protected:
  // The snapshots are taken once everything is set up, so any later change to the outside comes
  // from the operations under test.
  void SetUp() override {
    fs::create_directories(home / "sub");
    fs::create_directories(outside / "inner");
    write_file(home / "a.txt", "inside");
    fs::create_directory_symlink("../outside", home / "out");
    fs::create_directory_symlink(outside, home / "abs");
    fs::create_symlink("../../outside/secret.txt", home / "sub" / "up2");
    fs::create_directory_symlink("../sub/../../outside", home / "sub" / "deep");
    before_secret = Snapshot::of(outside / "secret.txt");
    before_dir = Snapshot::of(outside);
    before_listing = listing(outside);
  }

  // The outside is exactly as it was.
  void expect_outside_untouched() {
    EXPECT_TRUE(Snapshot::of(outside / "secret.txt") == before_secret);
    EXPECT_TRUE(Snapshot::of(outside) == before_dir);
    EXPECT_EQ(listing(outside), before_listing);
    EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  }

  Snapshot before_secret;
  Snapshot before_dir;
  std::vector<std::string> before_listing;
};

// The label names the operation in failure messages.
struct Attempt {
  std::string label;
  std::function<Status(FS&)> op;
};

// Drops the value and keeps the error, so every attempt returns the same Status type.
template <class T>
Status status_of(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A file that did open is closed again; only whether the open succeeded counts, so the close
// result is ignored.
Status open_close(Result<std::shared_ptr<File>> f) {
  if (!f) return std::unexpected(f.error());
  (void)(*f)->Close();
  return {};
}

// Twenty-one attempts per link, each operation tried on the link itself or on a file beneath it;
// the lambdas capture by value because they outlive this call.
std::vector<Attempt> attempts_through(const std::string& link, const std::string& file) {
  const std::string inside = link + "/" + file;
  return {
      {"open " + inside, [=](FS& fs) { return open_close(fs.Open(inside)); }},
      {"open link " + link, [=](FS& fs) { return open_close(fs.Open(link)); }},
      {"create " + link + "/new.txt",
       [=](FS& fs) { return open_close(fs.Create(link + "/new.txt")); }},
      {"write into " + inside,
       [=](FS& fs) { return open_close(fs.OpenFile(inside, O_WRONLY | O_APPEND, 0)); }},
      {"stat " + inside, [=](FS& fs) { return status_of(fs.Stat(inside)); }},
      {"stat link " + link, [=](FS& fs) { return status_of(fs.Stat(link)); }},
      {"lstat " + inside, [=](FS& fs) { return status_of(fs.Lstat(inside)); }},
      {"statvfs " + inside, [=](FS& fs) { return status_of(fs.StatVfs(inside)); }},
      {"statvfs link " + link, [=](FS& fs) { return status_of(fs.StatVfs(link)); }},
      {"readdir " + link, [=](FS& fs) { return status_of(fs.ReadDir(link)); }},
      {"chmod " + inside, [=](FS& fs) { return fs.Chmod(inside, 0777); }},
      {"chmod link " + link, [=](FS& fs) { return fs.Chmod(link, 0700); }},
      {"chtimes " + inside, [=](FS& fs) { return fs.Chtimes(inside, Timestamp{}, Timestamp{}); }},
      {"chtimes link " + link, [=](FS& fs) { return fs.Chtimes(link, Timestamp{}, Timestamp{}); }},
      {"truncate " + inside, [=](FS& fs) { return fs.Truncate(inside, 0); }},
      {"mkdir in " + link, [=](FS& fs) { return fs.Mkdir(link + "/made", 0755); }},
      {"mkdirall in " + link, [=](FS& fs) { return fs.MkdirAll(link + "/m/n", 0755); }},
      {"remove " + inside, [=](FS& fs) { return fs.Remove(inside); }},
      {"removeall " + link + "/inner", [=](FS& fs) { return fs.RemoveAll(link + "/inner"); }},
      {"rename into " + link, [=](FS& fs) { return fs.Rename("a.txt", link + "/a.txt"); }},
      {"rename out of " + link, [=](FS& fs) { return fs.Rename(inside, "stolen.txt"); }},
  };
}

// 68 attempts: 21 through each of the three folder links and 5 on sub/up2.
TEST_F(EscapingLinks, NoOperationReachesTheOutside) {
  auto fs = open_fs("rwdl");
  std::vector<Attempt> all;
  for (auto& a : attempts_through("out", "secret.txt")) all.push_back(a);
  for (auto& a : attempts_through("abs", "secret.txt")) all.push_back(a);
  for (auto& a : attempts_through("sub/deep", "secret.txt")) all.push_back(a);
  all.push_back({"open sub/up2", [](FS& fs) { return open_close(fs.Open("sub/up2")); }});
  all.push_back({"stat sub/up2", [](FS& fs) { return status_of(fs.Stat("sub/up2")); }});
  all.push_back({"chmod sub/up2", [](FS& fs) { return fs.Chmod("sub/up2", 0777); }});
  all.push_back({"truncate sub/up2", [](FS& fs) { return fs.Truncate("sub/up2", 0); }});
  all.push_back({"upload over sub/up2",
                 [](FS& fs) { return open_close(fs.OpenFile("sub/up2", O_WRONLY, 0)); }});

  for (const Attempt& a : all) {
    Status got = a.op(*fs);
    // ASSERT stops at the first success, since later checks would then look at a changed outside.
    ASSERT_FALSE(got.has_value()) << a.label << " succeeded";
    EXPECT_TRUE(is(got.error(), ErrorKind::permission)) << a.label << ": " << got.error().message();
    // Messages must not contain the temporary folder's path, so no host path appears in them.
    EXPECT_EQ(got.error().message().find(tmp.path().string()), std::string::npos)
        << a.label << " names a host path: " << got.error().message();
  }
  expect_outside_untouched();
  // Exactly one denied event per refused attempt.
  EXPECT_EQ(events().size(), all.size());
  for (const auto& e : events()) {
    EXPECT_EQ(e.Event, "denied");
    EXPECT_EQ(attr(e, "path").find(tmp.path().string()), std::string::npos);
  }
  // The refused rename into a link left a.txt in place.
  EXPECT_TRUE(fs::exists(home / "a.txt"));
}

// The links themselves belong to the home: they can be described, renamed and removed, and
// removing one never touches what it points at.
TEST_F(EscapingLinks, LinksThemselvesCanBeHandled) {
  auto fs = open_fs("rwdl");
  // Lstat describes the link without following it.
  auto st = fs->Lstat("out");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->is_symlink());
  ASSERT_TRUE(fs->Rename("out", "out2").has_value());
  ASSERT_TRUE(fs->Remove("out2").has_value());
  // RemoveAll on a link to a folder removes only the link; the folder's contents stay, as the
  // untouched check shows.
  ASSERT_TRUE(fs->RemoveAll("abs").has_value());
  ASSERT_TRUE(fs->Remove("sub/up2").has_value());
  // symlink_status looks at the link itself; plain exists would follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "out2")));
  expect_outside_untouched();
}

TEST_F(EscapingLinks, RemoveAllOfATreeWithALinkOutRemovesOnlyTheLink) {
  fs::create_directories(home / "tree" / "a" / "b");
  write_file(home / "tree" / "a" / "b" / "f", "x");
  fs::create_directory_symlink(outside, home / "tree" / "a" / "to-outside");
  // From tree/a/b, four levels up reach the home's parent, so rel points at the same outside
  // folder as out.
  fs::create_directory_symlink("../../../../outside", home / "tree" / "a" / "b" / "rel");
  auto fs = open_fs("rwdl");
  auto r = fs->RemoveAll("tree");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(fs::exists(home / "tree"));
  expect_outside_untouched();
  EXPECT_TRUE(fs::exists(outside / "inner"));
  // The whole tree is logged as one delete of the name given, not one per entry.
  ASSERT_EQ(event_names(), std::vector<std::string>{"delete"});
  EXPECT_EQ(attr(events()[0], "path"), "tree");
}

TEST_F(VfsTest, LinksThatStayInsideAreFollowed) {
  fs::create_directories(home / "sub");
  write_file(home / "f.txt", "target");
  fs::create_symlink("../f.txt", home / "sub" / "up");
  fs::create_directory_symlink("sub", home / "alias");
  auto fs = open_fs("rwdl");
  // sub/up resolves ../f.txt from sub to the home's f.txt; alias/up goes through alias to sub
  // first and ends at the same file.
  EXPECT_EQ(read_through(*fs, "sub/up"), "target");
  EXPECT_EQ(read_through(*fs, "alias/up"), "target");
  auto st = fs->Stat("sub/up");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->is_regular());
  // Stat follows the link: 6 is the length of "target".
  EXPECT_EQ(st->size, 6);
  // Chmod acts on the target, so f.txt becomes owner read and write.
  ASSERT_TRUE(fs->Chmod("sub/up", 0600).has_value());
  EXPECT_EQ(fs::status(home / "f.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Mkdir through alias lands in sub; only the folder's existence is checked, not its mode.
  ASSERT_TRUE(fs->Mkdir("alias/made", 0).has_value());
  EXPECT_TRUE(fs::is_directory(home / "sub" / "made"));
}

// Links are resolved beneath the home, so even an absolute link to a file inside the home is
// refused: its target is read as an absolute host path.
TEST_F(VfsTest, AbsoluteLinkIsRefusedEvenWhenItPointsInside) {
  write_file(home / "f.txt", "x");
  fs::create_symlink(home / "f.txt", home / "abs");
  auto fs = open_fs("rwdl");
  auto f = fs->Open("abs");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "open abs: permission denied");
}

TEST_F(VfsTest, HomeIsCreatedBeneathTheRootAndCannotLeaveIt) {
  // Missing folders on the way are created beneath the root.
  auto made = OpenHome(root, "team/bob");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root / "team" / "bob"));

  // "." opens the root itself as a home.
  auto same = OpenHome(root, ".");
  ASSERT_TRUE(same.has_value());

  // A climb out, an absolute path, and a climb hidden after a real folder are all refused.
  for (std::string_view bad : {"../escape", "/etc", "team/../../escape"}) {
    auto home_dir = OpenHome(root, bad);
    EXPECT_FALSE(home_dir.has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));

  // A home that is a link leading outside the root is refused too.
  fs::create_directory_symlink(outside, root / "linked");
  auto linked = OpenHome(root, "linked");
  EXPECT_FALSE(linked.has_value());

  auto missing_root = OpenHome(tmp / "no-such-root", "alice");
  ASSERT_FALSE(missing_root.has_value());
  // A missing root is reported as not_exist rather than as a permission error.
  EXPECT_TRUE(is(missing_root.error(), ErrorKind::not_exist));
}

}  // namespace
}  // namespace qs::vfs::testing
