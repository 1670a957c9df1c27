#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace qs {
namespace {

TEST(Random, BytesAndHexHaveTheAskedLength) {
  for (size_t n : {0, 1, 4, 6, 32, 100000}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), n);
    auto hex = random_hex(n);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
}

TEST(Random, ValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_hex(8).value());
  EXPECT_EQ(seen.size(), 100u);
  // The buffer is filled, not left as it was allocated.
  EXPECT_NE(random_bytes(4096).value(), std::string(4096, '\0'));
}

TEST(Random, HexEncode) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10\x0a"
                                   "ab",
                                   6)),
            "00ff100a6162");
}

}  // namespace
}  // namespace qs
