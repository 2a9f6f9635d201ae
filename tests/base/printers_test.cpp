#include "support/printers.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace tallyvet {
namespace {

using testsupport::ErrorIs;
using testsupport::ErrorText;
using testsupport::IsOk;

// What a failed expectation would say: the matchers explain with the error's own text.
template <class M, class V>
std::string explain(const M& m, const V& v) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(m, v, &listener);
  return listener.str();
}

TEST(TestSupportMatchers, JudgeAndExplainResults) {
  Status ok = Ok();
  Status wrapped = Fail(Wrap(ErrCanceled, "waiting for a slot"));

  EXPECT_THAT(ok, IsOk());
  EXPECT_FALSE(::testing::Matches(IsOk())(wrapped));
  EXPECT_EQ(explain(IsOk(), wrapped), "failed with: context canceled: waiting for a slot");

  EXPECT_THAT(wrapped, ErrorIs(ErrCanceled));
  EXPECT_FALSE(::testing::Matches(ErrorIs(ErrDeadlineExceeded))(wrapped));
  EXPECT_FALSE(::testing::Matches(ErrorIs(ErrCanceled))(ok));
  EXPECT_EQ(explain(ErrorIs(ErrCanceled), ok), "has no error");

  EXPECT_THAT(wrapped, ErrorText("context canceled: waiting for a slot"));
  EXPECT_FALSE(::testing::Matches(ErrorText("context canceled"))(wrapped));
  EXPECT_THAT(wrapped, ErrorText(::testing::StartsWith("context canceled: ")));
  EXPECT_FALSE(::testing::Matches(ErrorText(::testing::HasSubstr("deadline")))(wrapped));
  EXPECT_FALSE(::testing::Matches(ErrorText(::testing::HasSubstr("")))(ok));
}

TEST(TestSupportPrinters, ShowTheValueNotItsBytes) {
  EXPECT_EQ(::testing::PrintToString(Wrap(ErrCanceled, "x")), "Error(context canceled: x)");
  // A Result shows its error, so a failed IsOk names the cause and not the object's bytes.
  EXPECT_EQ(::testing::PrintToString(Result<int>(std::unexpected(Wrap(ErrCanceled, "y")))),
            "Error(context canceled: y)");
  EXPECT_EQ(::testing::PrintToString(Result<int>(3)), "a value");
}

}  // namespace
}  // namespace tallyvet
