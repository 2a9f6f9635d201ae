// Hostile input: invalid UTF-8, stray continuation bytes, NUL bytes and very long runs must
// never break masking, and placeholders always replace whole characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "contracts/cardmask/cardmask.h"
#include "contracts/cardmask/detect.h"

namespace tallyvet::cardmask {
namespace {

bool wellFormedUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Checks the spans against the input and that Mask's output is the input with exactly those
// spans replaced.
void checkConsistent(const std::string& in) {
  const std::vector<found> spans = detect(in);
  std::string rebuilt;
  std::size_t pos = 0;
  int cards = 0;
  int codes = 0;
  for (const found& f : spans) {
    ASSERT_LE(pos, f.at.start);
    ASSERT_LT(f.at.start, f.at.end);
    ASSERT_LE(f.at.end, in.size());
    // A span starts at a digit: an ASCII digit or the lead byte of a multi-byte one.
    const auto first = static_cast<unsigned char>(in[f.at.start]);
    EXPECT_TRUE((first >= '0' && first <= '9') || first >= 0xC2) << int(first);
    rebuilt += in.substr(pos, f.at.start - pos);
    rebuilt += placeholder(f.kind);
    pos = f.at.end;
    (f.kind == kind::cardNumber ? cards : codes) += 1;
  }
  rebuilt += in.substr(pos);
  Masked m = Mask(in);
  EXPECT_EQ(m.Text, rebuilt);
  EXPECT_EQ(m.CardNumbers, cards);
  EXPECT_EQ(m.SecurityCodes, codes);
}

TEST(CardmaskHostile, InvalidUTF8AroundDigits) {
  const std::vector<std::string> cases = {
      "\x80"
      "4111 1111 1111 1111"
      "\x80",
      "\xC3"
      "4111111111111111",
      "4111111111111111"
      "\xE2\x82",
      "4111\xFF"
      "1111 1111 1111",
      "\xF0\x9F\x92"
      "4111 1111 1111 1111 cvv 123",
      "cvv\xC0\xAF"
      "123",
      "\xED\xA0\x80"
      "4111-1111-1111-1111",
      std::string("4111 1111 1111 1111\0cvv 123", 27),
      std::string("4111\0"
                  "1111 1111 1111",
                  19),
      std::string(100, '\x80'),
      "\xD9"
      "\xA4\xD9\xA1\xD9\xA1\xD9\xA1",  // a stray lead byte before Arabic-Indic digits
      "",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    checkConsistent(in);
  }
  // A NUL between a card and a keyword hides neither.
  EXPECT_EQ(Mask(std::string("4111 1111 1111 1111\0cvv 123", 27)).Text,
            std::string("[card number removed]\0cvv [security code removed]", 49));
  EXPECT_EQ(Mask("\x80"
                 "4111 1111 1111 1111"
                 "\x80")
                .Text,
            "\x80"
            "[card number removed]"
            "\x80");
}

TEST(CardmaskHostile, RandomTextKeepsCharactersWhole) {
  // Pieces that exercise every class: digits of several scripts, separators, letters, invalid
  // bytes, keywords.
  const std::vector<std::string> pieces = {
      "4",
      "1",
      "0",
      "9",
      "\u0661",
      "\u0664",
      "\uFF11",
      "\U0001D7CF",
      " ",
      "-",
      ".",
      "/",
      "\u200B",
      "\u00A0",
      "\n",
      "a",
      "Z",
      "\u00e9",
      "\u0628",
      "cvv ",
      "CVC2:",
      "DE89 ",
      "\x80",
      "\xC3",
      "\xFF",
      std::string(1, '\0'),
      "4111 1111 1111 1111",
      "12/26 ",
  };
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 120);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string in;
    for (int n = length(rng); n > 0; --n) {
      const std::string& p = pieces[pick(rng)];
      in += p;
    }
    const bool valid = wellFormedUTF8(in);
    SCOPED_TRACE(::testing::PrintToString(in));
    checkConsistent(in);
    if (valid) {
      EXPECT_TRUE(wellFormedUTF8(Mask(in).Text));
    }
    if (HasFailure()) break;
  }
}

TEST(CardmaskHostile, RandomBytes) {
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 300);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string in;
    for (int n = length(rng); n > 0; --n) {
      // Bias towards digits and separators so that runs form.
      int b = byte(rng);
      in.push_back(static_cast<char>(b < 96 ? '0' + b % 10 : b < 128 ? " -./"[b % 4] : b));
    }
    SCOPED_TRACE(::testing::PrintToString(in));
    checkConsistent(in);
    if (HasFailure()) break;
  }
}

TEST(CardmaskHostile, MegabyteOfDigitsAndSeparators) {
  const std::string card = "4111 1111 1111 1111 ";
  std::string in;
  while (in.size() < (1u << 20)) in += card;
  const int n = static_cast<int>(in.size() / card.size());
  Masked m = Mask(in);
  EXPECT_EQ(m.CardNumbers, n);
  std::string want;
  for (int i = 0; i < n; ++i) want += "[card number removed] ";
  EXPECT_EQ(m.Text, want);

  // One group of a million digits is no card, and neither are a million one-digit groups.
  const std::string digits(1u << 20, '4');
  EXPECT_EQ(Mask(digits).Text, digits);
  std::string single;
  while (single.size() < (1u << 20)) single += "7-";
  EXPECT_EQ(Mask(single).CardNumbers, 0);

  // Many keyword codes in one text.
  std::string codes;
  while (codes.size() < (1u << 20)) codes += "cvv 123 ";
  EXPECT_EQ(Mask(codes).SecurityCodes, static_cast<int>(codes.size() / 8));
}

}  // namespace
}  // namespace tallyvet::cardmask
