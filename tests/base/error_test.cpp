/*
 * Covers the error type: identity of sentinels, the text built by wrapping, and typed payloads
 * found through layers of wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tallyvet {
namespace {

const Error kErrA = Error::New("pkg: a happened");
const Error kErrB = Error::New("pkg: b happened");

struct Detail {
  int code;
};

TEST(Error, SentinelsAreComparedByIdentityNotText) {
  // Same text, but a separate New call, so it must not match; a copy of kErrA does.
  Error lookalike = Error::New("pkg: a happened");
  EXPECT_TRUE(Is(kErrA, kErrA));
  EXPECT_FALSE(Is(lookalike, kErrA));
  Error copy = kErrA;
  EXPECT_TRUE(Is(copy, kErrA));
}

TEST(Error, WrapTwoLevelsKeepsSentinelAndBuildsText) {
  Error once = Wrap(kErrA, "first detail");
  // Wrap puts its detail after the error's text, Prefix puts it in front.
  Error twice = Prefix("outer", once);
  EXPECT_EQ(once.Text(), "pkg: a happened: first detail");
  EXPECT_EQ(twice.Text(), "outer: pkg: a happened: first detail");
  EXPECT_TRUE(Is(twice, kErrA));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_FALSE(Is(twice, kErrB));
}

TEST(Error, JoinKeepsBothSidesMatchableAndPayloadsFound) {
  Error typed = Error::WithPayload(Detail{42}, "typed detail");
  Error joined = Join(kErrA, typed);
  Error wrapped = Wrap(joined, "context");
  EXPECT_EQ(joined.Text(), "pkg: a happened: typed detail");
  EXPECT_TRUE(Is(wrapped, kErrA));
  EXPECT_TRUE(Is(wrapped, typed));
  const Detail* d = As<Detail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 42);
  // Lookup goes by the payload's own type, so the int inside Detail is not found.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // Fail turns an Error into the failing side of a Result, and the sentinel stays matchable
    // there.
    if (!ok) return Fail(Wrap(kErrB, "nope"));
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  auto r = f(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrB));
}

}  // namespace
}  // namespace tallyvet
