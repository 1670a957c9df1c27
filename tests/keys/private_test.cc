// Private key files: owner-only file and owner-only folders, replacing what is there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "keys/keys.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using qs::keys::writePrivate;
using qs::testing::read_text;
using qs::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WritePrivate, MakesOwnerOnlyFoldersAndReplacesAReadableFile) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  const fs::path file = dir / "a" / "b" / "key";
  ASSERT_TRUE(writePrivate(file, "first"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(writePrivate(file, "second"));
  EXPECT_EQ(read_text(file), "second");
  EXPECT_EQ(mode_of(file), 0600u);

  std::ofstream(dir / "plain") << "x";
  auto blocked = writePrivate(dir / "plain" / "key", "secret");
  EXPECT_FALSE(blocked);
  ::umask(old_umask);
}

}  // namespace
