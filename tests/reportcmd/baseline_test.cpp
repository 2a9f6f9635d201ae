// check --baseline: expected failures against the golden failing run, whose failed lines are
// refund_over_refundable (over_refund_executed) and refund_executes (unexpected_outcome), with
// refused_key_final skipped and cancel_executes passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_test.h"
#include "reportcmd/baseline.h"
#include "support/printers.h"

namespace tallyvet::reportcmd::testing {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::testing::HasSubstr;

// One run of the check command: the baseline file's text, the expected exit status and the exact
// standard output. The name becomes the test's suffix, and GoogleTest accepts letters, digits and
// underscores there.
struct Case {
  std::string name;
  std::string baseline;
  int status;
  std::string out;
};

// WithParamInterface supplies the parameter without a second ::testing::Test base, because
// ScratchTest already brings one.
class Baseline : public ScratchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Baseline, AgainstTheFailingRun) {
  const Case& c = GetParam();
  const Outcome o = runCommand(
      {"check", "--baseline", write("baseline.txt", c.baseline), testdata("rest-failed.json")});
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_EQ(o.out, c.out);
  // Standard error stays empty even when the status is 1. A baseline that does not hold is a
  // verdict, and verdicts go to standard output; the bad baseline at the end of the suite takes
  // status 2 and standard error instead.
  EXPECT_EQ(o.err, "");
}

// An entry without a code accepts whatever code the check failed with, while an entry with a code
// must match it. The skipped case has three entries but counts 2 expected failures, because an
// entry whose line was skipped is neither met nor stale. Comment lines, blank lines and trailing
// comments add no entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, Baseline,
    ::testing::Values(
        Case{"every_failure_listed",
             "# while the refund handler is rebuilt\n"
             "refund_over_refundable over_refund_executed\n"
             "\n"
             "refund_executes   # any code\n",
             0, "baseline holds: 2 expected failures, none other\n"},
        Case{"an_unlisted_failure", "refund_over_refundable\n", 1,
             "unlisted failure: refund_executes failed with unexpected_outcome, which the "
             "baseline does not list\n"
             "baseline does not hold: 1 unlisted failure, 0 stale entries\n"},
        Case{"a_stale_entry_that_passes_now",
             "refund_over_refundable\nrefund_executes\ncancel_executes\n", 1,
             "stale entry: cancel_executes (line 3) passes now; remove it from the baseline\n"
             "baseline does not hold: 0 unlisted failures, 1 stale entry\n"},
        Case{"a_stale_entry_that_fails_with_another_code",
             "refund_over_refundable over_refund_not_refused\nrefund_executes\n", 1,
             "stale entry: refund_over_refundable (line 1) is expected to fail with "
             "over_refund_not_refused but failed with over_refund_executed\n"
             "baseline does not hold: 0 unlisted failures, 1 stale entry\n"},
        Case{"a_skipped_line_keeps_its_entry",
             "refund_over_refundable\nrefund_executes\nrefused_key_final refused_key_not_final\n",
             0,
             "note: refused_key_final (line 3) was skipped, so the run did not tell; the entry "
             "stays\n"
             "baseline holds: 2 expected failures, none other\n"},
        Case{"an_empty_baseline", "", 1,
             "unlisted failure: refund_over_refundable failed with over_refund_executed, which "
             "the baseline does not list\n"
             "unlisted failure: refund_executes failed with unexpected_outcome, which the "
             "baseline does not list\n"
             "baseline does not hold: 2 unlisted failures, 0 stale entries\n"}),
    [](const auto& info) { return info.param.name; });

// A hand-built report separates the two ways an entry goes stale without a failure: describe is
// there and passed, mcp_profile has no line at all.
TEST(BaselineOfAPassingRun, AnyEntryIsStale) {
  conformance::Report r;
  r.Checks = {{"describe", "passed", "", "", "", 0, 0}};
  const BaselineVerdict v = CheckBaseline(r, {{"describe", "", 4}, {"mcp_profile", "", 5}});
  EXPECT_EQ(v.stale,
            (std::vector<std::string>{"describe (line 4) passes now; remove it from the baseline",
                                      "mcp_profile (line 5) is not in the report"}));
  EXPECT_FALSE(v.Holds());
}

// Each text must be refused with an error that names the line at fault, and the table pins that
// message as a substring.
TEST(ParseBaseline, RefusesWhatCannotBeAnEntry) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"describe schema_invalid extra\n",
            "line 1: expected a check name and at most one failure code, found 3 words"},
           {"\n# c\nrefund_exec\n", "line 3: \"refund_exec\" is not a check of the report"},
           {"describe not_a_code\n", "line 1: \"not_a_code\" is not a failure code"},
           {"describe http_999\n", "line 1: \"http_999\" is not a failure code"},
           {"describe\n  describe http_401\n", "line 2: describe is listed already on line 1"},
       }) {
    EXPECT_THAT(ParseBaseline(c.text), ErrorText(HasSubstr(c.error))) << c.text;
  }
  // One good text gathers the tolerated layout: a trailing comment, a carriage return before the
  // newline, and a tab before the name.
  auto ok = ParseBaseline("describe http_401 # the key is rotated\r\n\tget_customer\n");
  ASSERT_TRUE(ok);
  // The size is asserted, not just expected, so that the indexing below cannot run past the end.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].code, "http_401");
  EXPECT_EQ((*ok)[1].name, "get_customer");
  EXPECT_EQ((*ok)[1].line, 2);
}

// The flag is given here as one argument with an equals sign; the parameterized runs above pass it
// as two. The status is 2, and the message puts the file's path before the parser's own line
// number.
TEST_F(ScratchTest, ABadBaselineIsRefusedWithItsPath) {
  const std::string path = write("baseline.txt", "refund_executes maybe\n");
  const Outcome o = runCommand({"check", "--baseline=" + path, testdata("rest-failed.json")});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tallyvet-report: " + path + ": line 1: \"maybe\" is not a failure code\n");
}

}  // namespace
}  // namespace tallyvet::reportcmd::testing
