/*
 * Checks hex output in both letter cases, for whole buffers and for appending.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace tallyvet {
namespace {

TEST(Hex, Digits) {
  const std::array<std::uint8_t, 6> bytes = {0x00, 0x09, 0x0A, 0x7F, 0xA5, 0xFF};
  EXPECT_EQ(HexLower(bytes), "00090a7fa5ff");
  EXPECT_EQ(HexLower(std::string_view("\x01\xAB\xCD", 3)), "01abcd");
  EXPECT_EQ(HexLower(std::string_view()), "");

  std::string out = "\\x";
  // Appending keeps what the string already holds: E9, then the first two bytes 00 and 09, follow
  // the prefix.
  AppendHexLower(out, 0xE9);
  AppendHexLower(out, std::span(bytes).first(2));
  EXPECT_EQ(out, "\\xe90009");

  std::string escaped = "%";
  AppendHexUpper(escaped, 0xC2);
  escaped += '%';
  AppendHexUpper(escaped, 0x0A);
  EXPECT_EQ(escaped, "%C2%0A");
}

}  // namespace
}  // namespace tallyvet
