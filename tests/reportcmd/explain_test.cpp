// explain: the failure-code table (docs/failure-codes.md, embedded) covers the report schema's
// closed code list and the http_ form, each with all three parts, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "command_test.h"
#include "reportcmd/vocabulary.h"

namespace tallyvet::reportcmd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The counts are pinned, so adding or removing a code or a check in the schema must be matched
// here. The first and last names also pin the order of the check list.
TEST(Vocabulary, ReadFromTheReportSchema) {
  EXPECT_EQ(FailureCodes().size(), 65u);
  EXPECT_EQ(CheckNames().size(), 24u);
  EXPECT_EQ(CheckNames().front(), "reachability");
  EXPECT_EQ(CheckNames().back(), "operation_states");
  // 100 and 599 are the two ends of the accepted HTTP range.
  for (const char* code : {"schema_invalid", "http_100", "http_429", "http_599"}) {
    EXPECT_TRUE(IsFailureCode(code)) << code;
  }
  // Each word misses by one rule: no digits, 600 above the range, two digits, four digits, letters
  // for digits, a capital letter in a listed code. The last is the result of a check, not a code.
  for (const char* code :
       {"", "http_", "http_600", "http_42", "http_4290", "http_abc", "Schema_invalid", "passed"}) {
    EXPECT_FALSE(IsFailureCode(code)) << code;
  }
}

TEST(Explanations, EveryCodeAndTheHTTPFormOnceAndComplete) {
  std::set<std::string> expected(FailureCodes().begin(), FailureCodes().end());
  // The table explains the HTTP codes in one shared section under this literal name, so it is
  // added to the expected codes by hand.
  expected.insert("http_NNN");
  // A multiset keeps repeats. Comparing it as a set finds missing and extra sections, and
  // comparing the sizes then finds a code that is explained twice, which the set would hide.
  std::multiset<std::string> found;
  for (const CodeExplanation& e : Explanations()) {
    found.insert(e.code);
    EXPECT_FALSE(e.means.empty()) << e.code << ": what it means";
    EXPECT_FALSE(e.causes.empty()) << e.code << ": what usually causes it";
    EXPECT_FALSE(e.change.empty()) << e.code << ": what to change in the sandbox";
  }
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  EXPECT_EQ(found.size(), expected.size()) << "a code has two sections";
}

// A single line break inside a paragraph becomes a space, and a blank line still separates
// paragraphs. The Appendix heading closes the section of a_code, so the part below it must not
// replace what a_code already has. A section with missing parts is returned with empty strings,
// which is what lets the completeness test above notice them.
TEST(ParseExplanations, PartsRunUntilTheNextPartOrSection) {
  const auto table = ParseExplanations(
      "# Title\n\nintro\n\n### `a_code`\n\n**What it means.** One\nline.\n\nSecond paragraph.\n\n"
      "**What usually causes it.** Two.\n\n**What to change in the sandbox.** Three.\n\n"
      "## Appendix\n\n**What it means.** not a part of a_code\n\n### `b_code`\n\n"
      "**What it means.** B.\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].code, "a_code");
  EXPECT_EQ(table[0].means, "One line.\n\nSecond paragraph.");
  EXPECT_EQ(table[0].causes, "Two.");
  EXPECT_EQ(table[0].change, "Three.");
  EXPECT_EQ(table[1].code, "b_code");
  EXPECT_EQ(table[1].means, "B.");
  EXPECT_EQ(table[1].change, "");
}

TEST(Explain, PrintsTheThreeParts) {
  const Outcome o = runCommand({"explain", "stale_timestamp_accepted"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, StartsWith("stale_timestamp_accepted\n\nWhat it means:\n  A correctly signed "
                                "request with a ten-minute-old timestamp"));
  EXPECT_THAT(o.out, HasSubstr("\nWhat usually causes it:\n  "));
  EXPECT_THAT(o.out, HasSubstr("\nWhat to change in the sandbox:\n  Refuse requests whose"));
  EXPECT_EQ(o.out.find("**"), std::string::npos) << "Markdown emphasis on a terminal";
  // Measures each line without its newline. For "ab\ncd\n" the first pass has at 0 and end 2, the
  // second at 3 and end 5, so both lengths are 2. Text after the last newline would not be
  // measured.
  for (std::size_t at = 0, end; (end = o.out.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_LE(end - at, 80u) << o.out.substr(at, end - at);
  }
}

// The heading and the text must show the requested 401, although the table has one section for the
// whole http_ form.
TEST(Explain, AnHTTPCodeFindsTheHTTPSection) {
  const Outcome o = runCommand({"explain", "http_401"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out,
              StartsWith("http_401\n\nWhat it means:\n  The call ended on the HTTP status 401 "));
}

// Nothing may reach standard output here, so a caller that captures it cannot mistake the refusal
// for an explanation.
TEST(Explain, AnUnknownCodeIsRefused) {
  const Outcome o = runCommand({"explain", "no_such_code"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tallyvet-report: \"no_such_code\" is not a failure code of tallyvet "
            "(docs/failure-codes.md lists them all)\n");
}

}  // namespace
}  // namespace tallyvet::reportcmd::testing
