/*
 * Checks the generated table of embedded files: names in sorted order, contents byte for byte.
 */
#include "embedded/tallyvet_test_embed.h"

#include <gtest/gtest.h>

namespace tallyvet {
namespace {

TEST(Embed, TableHoldsEveryFileSortedWithExactBytes) {
  auto files = testembed::Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[1].name, "sub/b.json");
  EXPECT_EQ(files[2].name, "z.bin");
  EXPECT_EQ(files[0].bytes, "alpha\n");
  // The explicit length is needed because the first byte is NUL, where a C string would end.
  EXPECT_EQ(files[2].bytes, std::string_view("\x00\xff\x01", 3));
  EXPECT_EQ(FindEmbedded(files, "sub/b.json").value_or(""), "{\"b\":1}");
  EXPECT_FALSE(FindEmbedded(files, "missing").has_value());
}

}  // namespace
}  // namespace tallyvet
