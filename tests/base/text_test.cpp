#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tallyvet {
namespace {

// The code points of a walk over the whole text (-1 for each byte that starts no character).
std::vector<std::int32_t> walk(std::string_view s) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(NextCodePoint(s, i));
  return out;
}

TEST(Text, NextCodePoint) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::int32_t> want;
  } cases[] = {
      {"ascii", "a\n\x7F", {'a', '\n', 0x7F}},
      {"nul", std::string("a\0b", 3), {'a', 0, 'b'}},
      {"two_byte_bounds", "\xC2\x80\xDF\xBF", {0x80, 0x7FF}},
      {"three_byte_bounds", "\xE0\xA0\x80\xEF\xBF\xBF", {0x800, 0xFFFF}},
      {"around_surrogates", "\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}},
      {"four_byte_bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x10000, 0x10FFFF}},
      {"overlong_line_feed",
       "a\xC0\x8A"
       "b",
       {'a', -1, -1, 'b'}},
      {"overlong_slash", "\xC1\xAF", {-1, -1}},
      {"overlong_three", "\xE0\x80\x8A", {-1, -1, -1}},
      {"overlong_four", "\xF0\x80\x80\x8A", {-1, -1, -1, -1}},
      {"surrogate", "\xED\xA0\x80", {-1, -1, -1}},
      {"above_max", "\xF4\x90\x80\x80", {-1, -1, -1, -1}},
      {"no_lead_byte", "\xF5\xFE\xFF", {-1, -1, -1}},
      {"stray_continuation", "\x80x", {-1, 'x'}},
      {"cut_at_end", "x\xE2\x82", {'x', -1, -1}},
      {"cut_by_ascii",
       "\xE2\x82"
       "A",
       {-1, -1, 'A'}},
      {"cut_by_lead", "\xE2\xC3\xA9", {-1, 0xE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.in), c.want);
    bool valid = true;
    for (std::int32_t cp : c.want) valid = valid && cp >= 0;
    EXPECT_EQ(ValidUTF8(c.in), valid);
  }
  EXPECT_TRUE(ValidUTF8(""));
}

// One rule for every cut to N code points: the report's details, the check's details, the
// merchant's texts.
TEST(Text, CodePointCuts) {
  const std::string e = "\xC3\xA9";              // U+00E9, two bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string first;  // the first n code points
    std::size_t count;  // the code points of the whole text
  };
  const std::vector<Case> cases = {
      {.name = "shorter than n is kept", .text = "abc", .n = 5, .first = "abc", .count = 3},
      {.name = "ascii cut", .text = "abcdef", .n = 4, .first = "abcd", .count = 6},
      {.name = "never splits a character", .text = e + e + e, .n = 2, .first = e + e, .count = 3},
      {.name = "four-byte characters",
       .text = smile + "a" + smile,
       .n = 2,
       .first = smile + "a",
       .count = 3},
      {.name = "a stray byte counts as one",
       .text = "\xFF"
               "ab",
       .n = 2,
       .first = "\xFF"
                "a",
       .count = 3},
      {.name = "an overlong form counts per byte",
       .text = "\xC0\x80"
               "a",
       .n = 2,
       .first = "\xC0\x80",
       .count = 3},
      {.name = "a sequence cut short at the end",
       .text = "ab\xE2\x82",
       .n = 3,
       .first = "ab\xE2",
       .count = 4},
      {.name = "zero code points", .text = "abc", .n = 0, .first = "", .count = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstCodePoints(c.text, c.n), c.first);
    EXPECT_EQ(CountCodePoints(c.text), c.count);
  }
}

TEST(Text, Trim) {
  struct Case {
    const char* name;
    std::string in;
    std::string ascii;    // TrimASCIISpace
    std::string unicode;  // TrimUnicodeSpace
  } cases[] = {
      {"empty", "", "", ""},
      {"only_ascii_space", " \t\n\v\f\r", "", ""},
      {"inner_space_stays", "  a b\t", "a b", "a b"},
      {"no_break_space_end", "https://x/mp\u00A0", "https://x/mp\u00A0", "https://x/mp"},
      {"wide_spaces", "\u3000\u2028x\u205F\u0085", "\u3000\u2028x\u205F\u0085", "x"},
      {"mixed", " \u00A0 x \u2000\t", "\u00A0 x \u2000", "x"},
      {"ogham_and_narrow", "\u1680x\u202F", "\u1680x\u202F", "x"},
      {"only_unicode_space", "\u00A0\u2029", "\u00A0\u2029", ""},
      // Not white space: zero-width space, byte order mark, Mongolian vowel separator.
      {"not_space", "\u200Bx\uFEFF\u180E", "\u200Bx\uFEFF\u180E", "\u200Bx\uFEFF\u180E"},
      // Bytes of a white-space character that do not form it are no white space.
      {"cut_no_break_space", "\xA0x\xC2", "\xA0x\xC2", "\xA0x\xC2"},
      {"overlong_space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"continuation_after_space", "x \x80", "x \x80", "x \x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(Text, LetterCase) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"HTTPS://Api.Example.COM:443", "https://api.example.com:443", "HTTPS://API.EXAMPLE.COM:443"},
      {"@[`{", "@[`{", "@[`{"},  // the bytes next to the letters
      // Non-ASCII letters stay as they are, byte for byte.
      {"\u00C4b\u00E4", "\u00C4b\u00E4", "\u00C4B\u00E4"},
      {"\u0130I", "\u0130i", "\u0130I"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowerASCII(c.in), c.lower) << c.in;
    EXPECT_EQ(UpperASCII(c.in), c.upper) << c.in;
  }
}

}  // namespace
}  // namespace tallyvet
