#include "base/time.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <random>

namespace tallyvet {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::testing::StartsWith;

using ::tallyvet::testsupport::IsOk;

TEST(Time, ParseKeepsOffsetAndNanoseconds) {
  auto r = ParseRFC3339("2026-12-15T13:11:25.123456789+05:30");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Offset(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(r->Nanosecond(), 123456789);
  EXPECT_EQ(FormatRFC3339Nano(*r), "2026-12-15T13:11:25.123456789+05:30");
  EXPECT_EQ(FormatWire(*r), "2026-12-15T07:41:25.123456789Z");
}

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
  auto long_frac = ParseRFC3339("2026-01-02T03:04:05.1234567891234Z");
  ASSERT_TRUE(long_frac.has_value());
  EXPECT_EQ(long_frac->Nanosecond(), 123456789);
}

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
      "2026-12-15t13:11:25Z",       // lower-case t
      "2026-13-01T00:00:00Z",       // month
      "2026-02-29T00:00:00Z",       // not a leap year
      "2026-12-15T24:00:00Z",       // hour
      "2026-12-15T23:60:00Z",       // minute
      "2026-12-15T23:59:60Z",       // leap second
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
    if (!r) {
      EXPECT_THAT(r, ErrorText(StartsWith("parsing time \"")));
    }
  }
}

TEST(Time, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(t), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, ParseNeverCrashesOnArbitraryBytes) {
  std::mt19937 rng(3);
  std::string base = "2026-12-15T13:11:25.123456789+05:30";
  for (int i = 0; i < 20000; i++) {
    std::string s = base.substr(0, rng() % (base.size() + 1));
    for (int k = 0; k < 3 && !s.empty(); k++) s[rng() % s.size()] = static_cast<char>(rng());
    (void)ParseRFC3339(s);
  }
}

}  // namespace
}  // namespace tallyvet
