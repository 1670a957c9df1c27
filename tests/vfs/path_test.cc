#include "vfs/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qs::vfs {
namespace {

struct LocalCase {
  std::string name;
  std::optional<std::string> want;  // nothing: refused
};

class LocalTest : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalTest, CleansOrRefuses) {
  EXPECT_EQ(local(GetParam().name), GetParam().want) << "client path: " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LocalTest,
    ::testing::Values(
        // The home itself.
        LocalCase{"", "."}, LocalCase{"/", "."}, LocalCase{"/./", "."}, LocalCase{".", "."},
        LocalCase{"..", "."}, LocalCase{"\\", "."}, LocalCase{"//..//.//", "."},
        // Plain and absolute-looking names land in the home.
        LocalCase{"a.txt", "a.txt"}, LocalCase{"/a/b.txt", "a/b.txt"},
        LocalCase{"a//b///c", "a/b/c"}, LocalCase{"./a/./b/", "a/b"},
        // ".." never climbs above the home.
        LocalCase{"../../secret.txt", "secret.txt"}, LocalCase{"/../etc/passwd", "etc/passwd"},
        LocalCase{"a/../../b", "b"}, LocalCase{"a/b/../c", "a/c"},
        LocalCase{"..\\..\\secret.txt", "secret.txt"},
        // Backslashes are separators.
        LocalCase{"a\\b/../c", "a/c"}, LocalCase{"a\\b\\c", "a/b/c"},
        // Drives and streams are refused, also after cleaning, but a ':' cleaned away is gone.
        LocalCase{"C:\\data\\x", std::nullopt}, LocalCase{"notes.txt:stream", std::nullopt},
        LocalCase{"a/b:/c", std::nullopt}, LocalCase{"c:/../x", "x"},
        // NUL would cut a path short in any system call.
        LocalCase{std::string("a\0b", 3), std::nullopt},
        // Windows device names are ordinary names on this host.
        LocalCase{"nul", "nul"}, LocalCase{"COM1", "COM1"}, LocalCase{"conin$", "conin$"},
        // Names that only look special stay names.
        LocalCase{"...", "..."}, LocalCase{"..a", "..a"}, LocalCase{".hidden", ".hidden"}));

TEST(BaseName, LastElement) {
  EXPECT_EQ(base_name("."), ".");
  EXPECT_EQ(base_name("a"), "a");
  EXPECT_EQ(base_name("a/b/c.txt"), "c.txt");
}

}  // namespace
}  // namespace qs::vfs
