/*
 * Pins down which digits in a text are masked as card numbers or security codes and which must
 * stay. Most tests are tables that runCases sends through Mask, comparing the masked text and both
 * counters, so a misplaced span and a wrong count show up separately. The others call
 * maskMessages, validIBAN, isCardNumber and normalizeDigits directly, which checks message
 * handling, checksums and offset mapping on their own. The tests share only constants and the
 * table runner, so they may run in any order.
 */
#include "contracts/cardmask/cardmask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/cardmask/detect.h"

namespace tallyvet::cardmask {
namespace {

// Both placeholders are spelled out rather than fetched from placeholder(), so a change of their
// wording fails these tests.
const std::string kCard = "[card number removed]";
const std::string kCode = "[security code removed]";

// One row: the input, the full text expected back, and how many card numbers and security codes
// must be counted. Rows where nothing is masked repeat the input as want.
struct Case {
  std::string name;
  std::string in;
  std::string want;
  int cards;
  int codes;
};

// The checks are EXPECT, not ASSERT, so one failing row does not hide the rows after it; the trace
// adds the row's name to each failure.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Masked got = Mask(c.in);
    EXPECT_EQ(got.Text, c.want);
    EXPECT_EQ(got.CardNumbers, c.cards);
    EXPECT_EQ(got.SecurityCodes, c.codes);
  }
}

// Up to three separators between two digit groups keep them in one run, and a fourth ends it. That
// is why 123 stays after a card and four spaces: it is no longer in the card's run, so it is not
// read as its code. In the row with two cards, the 32 digits of one run yield two cards and the
// space between them is kept.
TEST(CardmaskMask, SeparatorsBetweenGroups) {
  runCases({
      {"spaces", "4111 1111 1111 1111", kCard, 1, 0},
      {"hyphens", "4111-1111-1111-1111", kCard, 1, 0},
      {"full stop and space", "4111. 1111. 1111. 1111", kCard, 1, 0},
      {"no separators", "card 4111111111111111 please", "card " + kCard + " please", 1, 0},
      {"in a sentence", "my card is 4111 1111 1111 1111, thanks",
       "my card is " + kCard + ", thanks", 1, 0},
      {"three spaces join", "4111   1111   1111   1111", kCard, 1, 0},
      {"four spaces split", "4111    1111    1111    1111", "4111    1111    1111    1111", 0, 0},
      {"four spaces before three digits", "4111111111111111    123", kCard + "    123", 1, 0},
      {"slash and zero-width space", "4111/1111\u200B1111\u00AD1111", kCard, 1, 0},
      {"no-break space and line feed", "4111\u00A01111\n1111 1111", kCard, 1, 0},
      {"two cards in one run", "4111 1111 1111 1111 4111 1111 1111 1111", kCard + " " + kCard, 2,
       0},
      {"symbol is no separator", "4111+1111+1111+1111", "4111+1111+1111+1111", 0, 0},
  });
}

// A control character shows as nothing or as a gap, so groups joined by controls are a card as
// much as groups joined by spaces; a run of four controls splits them like four spaces.
TEST(CardmaskMask, ControlCharactersAreSeparators) {
  // Built by count because a NUL inside a plain literal would end the string when it is converted
  // to std::string.
  const std::string nul(1, '\0');
  // The literals are cut after each \x escape because such an escape swallows every hex digit that
  // follows, here the card's own digits. The limit counts characters, not bytes: NUL, U+0001 and
  // U+0090 take four bytes together but are three separators, so the groups still join.
  runCases({
      {"NUL", "4111" + nul + "1111" + nul + "1111" + nul + "1111", kCard, 1, 0},
      {"U+0001",
       "card 4111\x01"
       "1111\x01"
       "1111\x01"
       "1111.",
       "card " + kCard + ".", 1, 0},
      {"escape and DEL",
       "4111\x1b"
       "1111\x7f"
       "1111\x1f"
       "1111",
       kCard, 1, 0},
      {"C1 controls",
       "4111\u0080"
       "1111\u009B"
       "1111\u009F"
       "1111",
       kCard, 1, 0},
      {"three controls join",
       "4111" + nul +
           "\x01\u0090"
           "1111 1111 1111",
       kCard, 1, 0},
      {"four controls split",
       "4111\x01\x02\x03\x04"
       "1111 1111 1111",
       "4111\x01\x02\x03\x04"
       "1111 1111 1111",
       0, 0},
      {"code after a control",
       "4111 1111 1111 1111\x01"
       "123",
       kCard + "\x01" + kCode, 1, 1},
  });
}

// What follows a card is a code only if it has three or four digits, either right after the card
// or after a valid expiry. 13/26 is no expiry, so the 123 behind it stays. The longest valid
// number wins over a card plus a code: with 003 appended the Luhn sum over 19 digits is 27 + 3 =
// 30, so all is one card, while with 123 it is 27 + 8 = 35, which leaves a 16-digit card and a
// code.
TEST(CardmaskMask, TrailingCodesAndExpiry) {
  runCases({
      {"card, expiry, code", "4111 1111 1111 1111 12/26 123", kCard + " 12/26 " + kCode, 1, 1},
      {"expiry with spaces and four-digit year", "4111 1111 1111 1111 1 / 2027 1234",
       kCard + " 1 / 2027 " + kCode, 1, 1},
      {"month 13 is no expiry", "4111 1111 1111 1111 13/26 123", kCard + " 13/26 123", 1, 0},
      {"card then code", "4111 1111 1111 1111 123", kCard + " " + kCode, 1, 1},
      {"nineteen Luhn digits are one card", "4111 1111 1111 1111 003", kCard, 1, 0},
      {"two digits are no code", "4111 1111 1111 1111 12", kCard + " 12", 1, 0},
      {"five digits are no code", "4111 1111 1111 1111 12345", kCard + " 12345", 1, 0},
  });
}

// A letter touching the digits turns on the strict check, which also looks at how the number
// starts: 4 is accepted, 8 is not. The numbers starting with 8 and 7 are Luhn-valid (both sum to
// 30), so only the glued letter keeps the former from being masked. A space between letter and
// digits is enough to lift the strict check, and letters of other scripts count too.
TEST(CardmaskMask, LettersAroundTheDigits) {
  runCases({
      {"both sides, starts with 4", "abc4111111111111111def", "abc" + kCard + "def", 1, 0},
      {"both sides, starts with 8", "abc8111111111111112def", "abc8111111111111112def", 0, 0},
      {"before only, starts with 8", "ref8111111111111112", "ref8111111111111112", 0, 0},
      {"after only, starts with 8", "8111111111111112x", "8111111111111112x", 0, 0},
      {"separated by a space", "ref 8111111111111112 x", "ref " + kCard + " x", 1, 0},
      {"no letters, starts with 7", "7111111111111114", kCard, 1, 0},
      // The letter touches only the first group; the card from the second group is not strict.
      {"strict only where the letter touches", "Ref12 8111 1111 1111 1112", "Ref12 " + kCard, 1, 0},
      {"non-Latin letter glued", "\u0628\u0637\u0627\u0642\u06298111111111111112",
       "\u0628\u0637\u0627\u0642\u06298111111111111112", 0, 0},
  });
}

// A card has 13 to 19 digits and is made of whole groups, so the 20-digit group starting with
// 4111111111111111 is left alone although its first 16 digits would pass. The IBAN rows show that
// the IBAN check comes into play: 5150 5877 0658 9481 is Luhn-valid, stays inside the valid DE24
// number, and is masked once the check digits are changed to 25.
TEST(CardmaskMask, WhatOnlyLooksLikeACardStays) {
  runCases({
      {"Luhn failure", "4111 1111 1111 1112", "4111 1111 1111 1112", 0, 0},
      // Luhn-valid, but too short or too long.
      {"twelve digits", "411111111117", "411111111117", 0, 0},
      {"twenty digits", "41111111111111111115", "41111111111111111115", 0, 0},
      {"forty digits", std::string(40, '4'), std::string(40, '4'), 0, 0},
      {"a card is never a prefix of one group", "41111111111111111111", "41111111111111111111", 0,
       0},
      {"valid IBAN", "IBAN DE24 5150 5877 0658 9481 13 please",
       "IBAN DE24 5150 5877 0658 9481 13 please", 0, 0},
      {"valid IBAN in lower case", "de24515058770658948113", "de24515058770658948113", 0, 0},
      {"wrong IBAN check digits", "IBAN DE25 5150 5877 0658 9481 13 please",
       "IBAN DE25 " + kCard + " 13 please", 1, 0},
  });
}

// Digits of other scripts count by their value, and the placeholder replaces all bytes of each.
// The mathematical digits start at U+1D7CE in sets of ten, so U+1D7FA is 44 places on and means 4,
// and U+1D7F7 is 41 places on and means 1. The ideographic full stop after the full-width card is
// outside the card and stays.
TEST(CardmaskMask, OtherDecimalDigitsAreReplacedWhole) {
  runCases({
      {"Arabic-Indic",
       "\u0631\u0642\u0645 \u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 "
       "\u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0634\u0643\u0631\u0627",
       "\u0631\u0642\u0645 " + kCard + " \u0634\u0643\u0631\u0627", 1, 0},
      {"full-width with full-width hyphens",
       "\uFF14\uFF11\uFF11\uFF11\uFF0D\uFF11\uFF11\uFF11\uFF11\uFF0D\uFF11\uFF11\uFF11\uFF11"
       "\uFF0D\uFF11\uFF11\uFF11\uFF11\u3002",
       kCard + "\u3002", 1, 0},
      // The last of the five contiguous sets of mathematical digits: values count from each
      // set's zero.
      {"mathematical monospace digits",
       "\U0001D7FA" + std::string("\U0001D7F7\U0001D7F7\U0001D7F7\U0001D7F7\U0001D7F7") +
           "\U0001D7F7\U0001D7F7\U0001D7F7\U0001D7F7\U0001D7F7" +
           "\U0001D7F7\U0001D7F7\U0001D7F7\U0001D7F7\U0001D7F7",
       kCard, 1, 0},
      {"mixed scripts with a code", "4111 \u0661\u0661\u0661\u0661 1111 1111 \u0661\u0662\u0663",
       kCard + " " + kCode, 1, 1},
  });
}

// A keyword makes the next three or four digits a code even without a card, and only the digits
// are replaced, not the keyword or the words and signs between. The keyword must not be glued to a
// letter before it, but digits may be glued to its end.
TEST(CardmaskMask, SecurityCodeKeywords) {
  // When a code and a card compete for digits, the card keeps its own. In "CVV: 324 2
  // 201123010540" the card is the 13 digits from the lone 2 on, so the code ends at 324. In
  // "CVV201 34 32405401342" the card starts at 34, so the 2 belongs to the code 201 and not to the
  // keyword.
  runCases({
      {"CVV colon", "CVV: 123", "CVV: " + kCode, 0, 1},
      {"security code is", "my security code is 1234", "my security code is " + kCode, 0, 1},
      {"Spanish", "c\u00f3digo de seguridad 123", "c\u00f3digo de seguridad " + kCode, 0, 1},
      {"Spanish without accent", "codigo de seguridad: 456", "codigo de seguridad: " + kCode, 0, 1},
      {"Portuguese", "C\u00f3digo de seguran\u00e7a \u00e9 789",
       "C\u00f3digo de seguran\u00e7a \u00e9 " + kCode, 0, 1},
      {"Turkish", "g\u00fcvenlik kodu: 321", "g\u00fcvenlik kodu: " + kCode, 0, 1},
      {"Turkish number", "g\u00fcvenl\u0131k numaras\u0131 321",
       "g\u00fcvenl\u0131k numaras\u0131 " + kCode, 0, 1},
      {"keyword glued to the digits", "cvv123", "cvv" + kCode, 0, 1},
      {"cvc2 with equals", "cvc2=123", "cvc2=" + kCode, 0, 1},
      {"cvv no.", "cvv no. 123", "cvv no. " + kCode, 0, 1},
      {"digits with spaces", "cvv 1 2 3", "cvv " + kCode, 0, 1},
      {"keyword glued to a letter", "xcvv 123", "xcvv 123", 0, 0},
      {"five digits are no code", "cvv 12345", "cvv 12345", 0, 0},
      {"two digits are no code", "cvv 12", "cvv 12", 0, 0},
      // Each keyword in ASCII letters of either case: no shortcut may skip it.
      {"CSC", "CSC: 123", "CSC: " + kCode, 0, 1},
      {"CID", "Cid 1234", "Cid " + kCode, 0, 1},
      {"cv2", "order cV2 456", "order cV2 " + kCode, 0, 1},
      {"security code in capitals", "SECURITY CODE 321", "SECURITY CODE " + kCode, 0, 1},
      {"Turkish in ASCII letters", "GUVENLIK KODU: 321", "GUVENLIK KODU: " + kCode, 0, 1},
      {"digits without a keyword", "order 4999 of 1234 left", "order 4999 of 1234 left", 0, 0},
      {"keyword before a card", "cvv 4111 1111 1111 1111", "cvv " + kCard, 1, 0},
      // The code's pattern would take the card's first digit too; the code still goes.
      {"code before a card with a one-digit group", "CVV: 324 2 201123010540",
       "CVV: " + kCode + " " + kCard, 1, 1},
      // Read as CVV2 the code would be 01 34, running into the card: CVV and 201 it is.
      {"glued code before a card", "CVV201 34 32405401342", "CVV" + kCode + " " + kCard, 1, 1},
      {"keyword after a card", "4111 1111 1111 1111 cvv 123", kCard + " cvv " + kCode, 1, 1},
  });
}

// Digits are joined across message borders, here 8 and 8, and each message holding a part gets a
// whole placeholder. The card is still counted once.
TEST(CardmaskMaskMessages, CardSplitAcrossMessages) {
  const std::vector<std::string> in = {"hello", "my card is 4111 1111", "1111 1111 thanks"};
  MaskedMessages got = maskMessages(in);
  // Fatal on purpose: the lines below index Texts and would read past its end if the size were
  // wrong.
  ASSERT_EQ(got.Texts.size(), 3u);
  EXPECT_EQ(got.Texts[0], "hello");
  EXPECT_EQ(got.Texts[1], "my card is " + kCard);
  EXPECT_EQ(got.Texts[2], kCard + " thanks");
  EXPECT_EQ(got.CardNumbers, 1);
  EXPECT_EQ(got.SecurityCodes, 0);
}

// Earlier messages are masked but add nothing to the counters; a card that began earlier and ends
// in the last message does count. An empty message between two halves neither breaks the card nor
// receives a placeholder.
TEST(CardmaskMaskMessages, OnlyTheLastMessageIsCounted) {
  struct MCase {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    int cards;
    int codes;
  };
  const std::vector<MCase> cases = {
      {"card earlier", {"4111 1111 1111 1111", "ok"}, {kCard, "ok"}, 0, 0},
      {"code last", {"4111 1111 1111 1111", "cvv 123"}, {kCard, "cvv " + kCode}, 0, 1},
      {"two in last",
       {"hi", "4111111111111111 and 4111111111111111"},
       {"hi", kCard + " and " + kCard},
       2,
       0},
      {"empty list", {}, {}, 0, 0},
      {"empty message between halves", {"4111 1111", "", "1111 1111"}, {kCard, "", kCard}, 1, 0},
  };
  for (const MCase& c : cases) {
    SCOPED_TRACE(c.name);
    MaskedMessages got = maskMessages(c.in);
    EXPECT_EQ(got.Texts, c.want);
    EXPECT_EQ(got.CardNumbers, c.cards);
    EXPECT_EQ(got.SecurityCodes, c.codes);
  }
}

// The IBAN rule moves the first four characters to the end, reads letters as numbers (A is 10) and
// wants remainder 1 modulo 97. Turning DE89 into DE88 lowers the number by one, so the remainder
// becomes 0. Spaces and lower case are accepted, hyphens are not.
TEST(CardmaskValidIBAN, ModNinetySevenCheck) {
  struct ICase {
    std::string in;
    bool want;
  };
  const std::vector<ICase> cases = {
      {"DE89 3704 0044 0532 0130 00", true},
      {"DE89370400440532013000", true},
      {"gb82 west 1234 5698 7654 32", true},
      {"GB82 WEST 1234 5698 7654 33", false},
      {"DE88 3704 0044 0532 0130 00", false},
      {"NO93 8601 1117 947", true},  // 15 characters, the shortest
      {"NO93 8601 1117 94", false},  // 14
      {"DE89-3704-0044-0532-0130-00", false},
      {"", false},
  };
  for (const ICase& c : cases) EXPECT_EQ(validIBAN(c.in), c.want) << c.in;
}

// Each rejected row breaks a single rule. The numbers of 12 and 20 digits have Luhn sums of 30 and
// 40, so only their length fails them, and 1111111111111117 sums to 30, so only its strict start
// does.
TEST(CardmaskIsCardNumber, LengthLuhnAndStrictPrefix) {
  struct LCase {
    std::string digits;
    bool strict;
    bool want;
  };
  const std::vector<LCase> cases = {
      {"4111111111111111", false, true},      {"4111111111111111", true, true},
      {"8111111111111112", false, true},      {"8111111111111112", true, false},
      {"1111111111111117", true, false},      {"4111111111111112", false, false},
      {"4111111111111111003", false, true},    // 19
      {"4222222222222", false, true},          // 13
      {"411111111117", false, false},          // 12, Luhn-valid
      {"41111111111111111115", false, false},  // 20, Luhn-valid
  };
  for (const LCase& c : cases) {
    EXPECT_EQ(isCardNumber(c.digits, c.strict), c.want) << c.digits << " strict=" << c.strict;
  }
}

// A byte that is not UTF-8 stands between words and digits like any separator: it neither glues
// a keyword to what precedes it nor hides digits on either side of it, and it stays in the text.
TEST(CardmaskMask, InvalidBytesAreSeparators) {
  // Each invalid byte counts as one separator, so four of them end a run just as four spaces do.
  // In \xc3\x28 the lead byte has no continuation, so it stands alone and the "(" after it is a
  // second separator. The literals are split because the c of cvv is a hex digit and would
  // otherwise join the escape.
  runCases({
      {"before a keyword",
       "\xff"
       "cvv 123",
       "\xff"
       "cvv " +
           kCode,
       0, 1},
      {"stray continuation before a keyword",
       "\x80"
       "CVC2: 4321",
       "\x80"
       "CVC2: " +
           kCode,
       0, 1},
      {"cut sequence before a keyword",
       "\xe2\x82"
       "security code is 1234",
       "\xe2\x82"
       "security code is " +
           kCode,
       0, 1},
      {"between keyword and digits",
       "cvv\xff"
       "123",
       "cvv\xff" + kCode, 0, 1},
      {"overlong form between keyword and digits",
       "cvv\xc0\xaf"
       "123",
       "cvv\xc0\xaf" + kCode, 0, 1},
      {"after the code", "cvv 123\xff", "cvv " + kCode + "\xff", 0, 1},
      {"between card groups",
       "4111\xff"
       "1111\xff"
       "1111\xff"
       "1111",
       kCard, 1, 0},
      {"two between card groups",
       "4111\xc3\x28"
       "1111 1111 1111",
       kCard, 1, 0},
      {"around a card",
       "\xff"
       "4111111111111111"
       "\xfe",
       "\xff" + kCard + "\xfe", 1, 0},
      {"card then code",
       "4111 1111 1111 1111\xff"
       "123",
       kCard + "\xff" + kCode, 1, 1},
      {"four between groups end the run",
       "4111\xff\xff\xff\xff"
       "1111 1111 1111",
       "4111\xff\xff\xff\xff"
       "1111 1111 1111",
       0, 0},
      {"a letter before the byte does not glue",
       "x\xff"
       "cvv 123",
       "x\xff"
       "cvv " +
           kCode,
       0, 1},
  });
}

TEST(CardmaskNormalizeDigits, OffsetsPointAtWholeCharacters) {
  // "a", ARABIC-INDIC DIGIT FOUR (2 bytes), "b", FULLWIDTH DIGIT SEVEN (3 bytes), "é" (2 bytes).
  normalized n = normalizeDigits("a\u0664b\uFF17\u00e9");
  EXPECT_EQ(n.text, "a4b7\u00e9");
  // There is one offset per byte of the normalized text plus one for the end of the input. The 7
  // at index 3 came from bytes 4 to 7, which are offsets[3] and offsets[4], so a span found in the
  // normalized text maps back to whole characters. The two bytes of "é" are unchanged and keep an
  // offset each.
  EXPECT_EQ(n.offsets, (std::vector<std::size_t>{0, 1, 3, 4, 7, 8, 9}));
}

}  // namespace
}  // namespace tallyvet::cardmask
