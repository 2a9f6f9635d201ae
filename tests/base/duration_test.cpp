/*
 * Checks the text form of durations in both directions: fixed tables for formatting, parsing and
 * exact error messages, then generated input. The random tests use fixed seeds, so a failure
 * repeats on the next run. The limits of the 64-bit nanosecond count appear throughout, since sign
 * and overflow handling are easiest to break there.
 */
#include "base/duration.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace tallyvet {
namespace {

using ::tallyvet::testsupport::IsOk;

using ::tallyvet::testsupport::ErrorText;

using namespace std::chrono_literals;

// The two limits differ in the last digit, 807 against 808: the minimum's magnitude does not fit
// in a positive 64-bit count, so simply negating it would overflow.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {2min + 30s, "2m30s"},
      {5s, "5s"},
      {-3ms, "-3ms"},
      {30min + 1s, "30m1s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// A bare "0" needs no unit, while "1" is refused in ParseInvalid. The minimum parses although its
// digits without the minus sign are out of range.
TEST(Duration, ParseValid) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"2m30s", 150s},
      {"1.5s", 1500ms},
      {"500ms", 500ms},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"-3ms", -3ms},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"30m", 30min},
      {"10\xC2\xB5s", 10us},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_THAT(r, IsOk()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// A unit runs up to the next digit or dot, so the space in "1h 2m" becomes part of the unit "h ".
// 3000000h is about 1.08e19 ns, above the limit of about 9.22e18.
TEST(Duration, ParseInvalid) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_THAT(r, ErrorText(c.want));
  }
}

TEST(Duration, FormatParseRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; i++) {
    // The cast spreads the values over the whole signed range, so about half are negative.
    Duration d(static_cast<std::int64_t>(rng()));
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.has_value()) << FormatDuration(d);
    EXPECT_EQ(*r, d) << FormatDuration(d);
  }
}

TEST(Duration, ParseNeverCrashesOnArbitraryBytes) {
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789.+-smhunµ \x00\xff";
  for (int i = 0; i < 20000; i++) {
    // Lengths run from 0 to 11, so the empty string is tried too. Results are discarded; the test
    // passes if each call returns.
    std::string s(rng() % 12, ' ');
    for (auto& ch : s) ch = alphabet[rng() % alphabet.size()];
    (void)ParseDuration(s);
  }
}

}  // namespace
}  // namespace tallyvet
