/*
 * Feeds RFC 3339 text to ParseRFC3339 and checks the Time that comes back through its accessors,
 * its comparisons and the formatters. The parse result holds either a time or an error, so a value
 * is read only after a check that parsing succeeded. FormatRFC3339Nano keeps the written offset
 * and FormatWire converts to UTC, which is why some tests compare both. The last test looks only
 * for crashes and ignores the results.
 */
#include "base/time.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <random>

namespace tallyvet {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::testing::StartsWith;

using ::tallyvet::testsupport::IsOk;

// The offset is kept in seconds, here 19800. FormatWire subtracts it: 13:11:25 at +05:30 becomes
// 07:41:25Z with the fraction untouched.
TEST(Time, ParseKeepsOffsetAndNanoseconds) {
  auto r = ParseRFC3339("2026-12-15T13:11:25.123456789+05:30");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Offset(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(r->Nanosecond(), 123456789);
  EXPECT_EQ(FormatRFC3339Nano(*r), "2026-12-15T13:11:25.123456789+05:30");
  EXPECT_EQ(FormatWire(*r), "2026-12-15T07:41:25.123456789Z");
}

// Each text is already in the form the formatter writes, with no trailing zeros in the fraction,
// so it must come back unchanged. The list covers both ends of the year range, the largest
// negative offset, a leap day and a fraction before 1970, where the Unix seconds are negative.
TEST(Time, RoundTrips) {
  const char* cases[] = {
      "2026-12-15T13:11:25Z",
      "2026-12-15T13:11:25.5Z",
      "1999-01-01T00:00:00.000000001-08:00",
      "2024-02-29T23:59:59.9+14:00",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999-23:59",
      "1969-12-31T23:59:59.25Z",
  };
  for (const char* c : cases) {
    auto r = ParseRFC3339(c);
    ASSERT_THAT(r, IsOk()) << c;
    EXPECT_EQ(FormatRFC3339Nano(*r), c);
  }
}

TEST(Time, FractionTrailingZerosDroppedAndExtraDigitsTruncated) {
  auto r = ParseRFC3339("2026-01-02T03:04:05.120000000Z");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*r), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339(*r), "2026-01-02T03:04:05Z");
  auto z = ParseRFC3339("2026-01-02T03:04:05.000Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*z), "2026-01-02T03:04:05Z");
  // Thirteen fraction digits are cut to nine, not rounded, and do not cause a refusal.
  auto long_frac = ParseRFC3339("2026-01-02T03:04:05.1234567891234Z");
  ASSERT_TRUE(long_frac.has_value());
  EXPECT_EQ(long_frac->Nanosecond(), 123456789);
}

// Equal and Sub compare instants, not the written fields: 13:00 at +01:00 is 12:00Z, so the
// difference is zero although the offsets differ.
TEST(Time, SameInstantDifferentOffsetsAreEqual) {
  auto a = ParseRFC3339("2026-12-15T13:00:00+01:00");
  auto b = ParseRFC3339("2026-12-15T12:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(a->Sub(*b).count(), 0);
  EXPECT_TRUE(a->Add(std::chrono::seconds(1)).After(*b));
}

TEST(Time, Refusals) {
  const char* cases[] = {
      "2026-12-15T13:11:25",        // no offset
      "2026-12-15 13:11:25Z",       // space instead of T
      "2026-13-01T00:00:00Z",       // month
      "2026-02-29T00:00:00Z",       // not a leap year
      "2026-12-15T24:00:00Z",       // hour
      "2026-12-15T23:60:00Z",       // minute
      "2026-12-15T12:30:60Z",       // leap second before another minute than 23:59 UTC
      "2026-12-15T23:59:60+01:00",  // the same: 22:59 UTC
      "2026-12-15T23:59:61Z",       // second
      "2026-12-15T23:59:59x",       // zone designator
      "2026-12-15T23:59:59.Z",      // empty fraction
      "2026-12-15T23:59:59+0100",   // offset without colon
      "2026-12-15T23:59:59+24:00",  // offset hour
      "2026-12-15T23:59:59Zjunk",   // trailing text
      "26-12-15T23:59:59Z",         // short year
      "",
  };
  for (const char* c : cases) {
    auto r = ParseRFC3339(c);
    EXPECT_FALSE(r.has_value()) << c;
    // The error may be read only when parsing failed; without this guard an unexpected success
    // would be read as an error.
    if (!r) {
      EXPECT_THAT(r, ErrorText(StartsWith("parsing time \"")));
    }
  }
}

// RFC 3339 allows "t" and "z" in lower case; they read as upper case.
TEST(Time, LowerCaseSeparatorAndZoneDesignator) {
  struct Case {
    const char* in;
    const char* same;  // the same instant and offset in the usual form
  };
  // Case is spelled out in each entry because a range-for over a plain braced list cannot deduce
  // the element type from nested braces.
  for (const Case& c : {
           Case{"2026-12-15t13:11:25Z", "2026-12-15T13:11:25Z"},
           Case{"2026-12-15T13:11:25.5z", "2026-12-15T13:11:25.5Z"},
           Case{"2026-12-15t13:11:25.123456789z", "2026-12-15T13:11:25.123456789Z"},
           Case{"2026-12-15t13:11:25-08:00", "2026-12-15T13:11:25-08:00"},
       }) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    auto want = ParseRFC3339(c.same);
    ASSERT_THAT(got, IsOk());
    ASSERT_THAT(want, IsOk());
    EXPECT_TRUE(got->Equal(*want));
    EXPECT_EQ(got->Offset(), want->Offset());
    EXPECT_EQ(FormatRFC3339Nano(*got), c.same);
  }
}

// A leap second reads as the last nanosecond of its minute at the offset it was written with:
// after every instant of that minute, before the next one, and the same text every time.
TEST(Time, LeapSecondIsTheLastNanosecondOfItsMinute) {
  struct Case {
    const char* in;
    const char* want;  // FormatRFC3339Nano
  };
  for (const Case& c : {
           Case{"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
           Case{"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:59.999999999Z"},
           Case{"2016-12-31t23:59:60z", "2016-12-31T23:59:59.999999999Z"},
           Case{"2017-01-01T05:29:60+05:30", "2017-01-01T05:29:59.999999999+05:30"},
           Case{"2016-12-31T15:59:60-08:00", "2016-12-31T15:59:59.999999999-08:00"},
       }) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
    EXPECT_EQ(FormatWire(*t), "2016-12-31T23:59:59.999999999Z");
  }
  auto leap = ParseRFC3339("2016-12-31T23:59:60Z");
  auto before = ParseRFC3339("2016-12-31T23:59:59.999999998Z");
  auto after = ParseRFC3339("2017-01-01T00:00:00Z");
  ASSERT_TRUE(leap && before && after);
  EXPECT_TRUE(leap->After(*before));
  EXPECT_TRUE(leap->Before(*after));
  // Sub counts nanoseconds, so the leap second lies one tick before the new year.
  EXPECT_EQ(after->Sub(*leap).count(), 1);
}

// A default Time is the first instant of year 1, not the Unix epoch, so FromUnix(0) is a real,
// non-zero time.
TEST(Time, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(t), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, ParseNeverCrashesOnArbitraryBytes) {
  std::mt19937 rng(3);
  std::string base = "2026-12-15T13:11:25.123456789+05:30";
  // The fixed seed repeats the same inputs on each run. The prefix length goes from 0 to the full
  // 35 bytes, and up to three bytes are then overwritten; the empty check keeps the modulo from
  // dividing by zero.
  for (int i = 0; i < 20000; i++) {
    std::string s = base.substr(0, rng() % (base.size() + 1));
    for (int k = 0; k < 3 && !s.empty(); k++) s[rng() % s.size()] = static_cast<char>(rng());
    (void)ParseRFC3339(s);
  }
}

}  // namespace
}  // namespace tallyvet
