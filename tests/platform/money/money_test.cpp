/*
 * Pins down arithmetic and formatting of amounts held as int64 minor units with a currency code.
 * Addition must report overflow and differing currencies as errors, and printing must place the
 * decimal point by the currency's exponent across the whole int64 range.
 */
#include "platform/money/money.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallyvet::money {
namespace {

using ::tallyvet::testsupport::ErrorText;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(Money, AddOverflowsBothWays) {
  auto up = Amount{kMax, "EUR"}.Add(Amount{1, "EUR"});
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(Is(up.error(), ErrOverflow));
  EXPECT_THAT(up, ErrorText("money: int64 overflow"));
  auto down = Amount{kMin, "EUR"}.Add(Amount{-1, "EUR"});
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(Is(down.error(), ErrOverflow));
  // Opposite signs cannot overflow: 9223372036854775807 - 9223372036854775808 is -1.
  auto edge = Amount{kMax, "EUR"}.Add(Amount{kMin, "EUR"});
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->Minor, -1);
}

TEST(Money, AddMismatchNamesBothCodesInOrder) {
  // Codes are compared case-sensitively, and the message keeps the left operand first.
  auto r = Amount{1, "EUR"}.Add(Amount{2, "eur"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCurrencyMismatch));
  EXPECT_THAT(r, ErrorText("money: currency mismatch: EUR + eur"));
  auto ok = Amount{1999, "USD"}.Add(Amount{-1, "USD"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Amount{1998, "USD"}));
}

// The exponent sets the digits after the point, padded with zeros: 7 KWD has three, giving 0.007.
// For -5 USD the whole part is 0, so the sign cannot come from it. The minimum is listed because
// its negation does not fit in int64. Empty and unknown codes print with two digits.
TEST(Money, DecimalString) {
  struct Case {
    Amount a;
    const char* want;
  } cases[] = {
      {{4999, "EUR"}, "49.99"},
      {{0, "EUR"}, "0.00"},
      {{-5, "USD"}, "-0.05"},
      {{5, "JPY"}, "5"},
      {{-5, "JPY"}, "-5"},
      {{1234, "KWD"}, "1.234"},
      {{7, "KWD"}, "0.007"},
      {{-1, "CLF"}, "-0.0001"},
      {{12345, "CLF"}, "1.2345"},
      {{100, ""}, "1.00"},
      {{100, "zz"}, "1.00"},
      {{kMin, "EUR"}, "-92233720368547758.08"},
      {{kMax, "JPY"}, "9223372036854775807"},
      {{kMin, "JPY"}, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.DecimalString(), c.want) << c.a.Minor << " " << c.a.Currency;
  }
  EXPECT_EQ((Amount{4999, "EUR"}).String(), "49.99 EUR");
}

TEST(Money, IsZeroIgnoresCurrency) {
  EXPECT_TRUE((Amount{0, ""}).IsZero());
  EXPECT_TRUE((Amount{0, "JPY"}).IsZero());
  EXPECT_FALSE((Amount{-1, "JPY"}).IsZero());
}

TEST(Money, Exponent) {
  EXPECT_EQ(Exponent("JPY"), 0);
  EXPECT_EQ(Exponent("XPF"), 0);
  EXPECT_EQ(Exponent("TND"), 3);
  EXPECT_EQ(Exponent("UYW"), 4);
  EXPECT_EQ(Exponent("EUR"), 2);
  // Lookup is case-sensitive too, so "jpy" gets the default of 2 and not the 0 of "JPY".
  EXPECT_EQ(Exponent("jpy"), 2);
}

}  // namespace
}  // namespace tallyvet::money
