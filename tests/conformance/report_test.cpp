/*
 * Pins the exact text the report encoder produces, both the compact form and the indented file
 * form. Most tests take the small record from smallReport, change one aspect and look for the
 * resulting fragment; two compare the whole output byte for byte. The compact bytes are what the
 * seal is computed over, so a change in member order, omission, time format or escaping here also
 * changes signatures. Failure is covered as well: a time whose year doesn't fit four digits must
 * yield an error rather than text.
 */
#include "conformance/report.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyvet::conformance {
namespace {

using ::tallyvet::testsupport::IsOk;

// 2026-12-15T14:05:09.1234Z at +01:00.
Time sampleTime() { return Time::FromUnix(1797343509, 123400000, 3600); }

// Holds one passed, one failed and one skipped line, and leaves the contract version and
// subscription empty. Tests on omitted members rely on those two staying empty.
Report smallReport() {
  Report r;
  r.Kit = "tallyvet/2";
  r.RunID = "01890a5d-ac96-774b-bcce-b302099a8057";
  r.CheckedAt = sampleTime();
  r.Passed = false;
  r.Target = "https://sandbox.example.com";
  r.Transport = "rest";
  r.TenantID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  r.Fixture = {"cus_1", "txn_1", ""};
  // Each line lacks something different: the first has no request id, the second a zero latency,
  // the third nothing but name and result.
  r.Checks = {
      {"reachability", "passed", "", "", "", 200, 12},
      {"describe", "failed", "http_503", "describe answered 503",
       "01890a5d-ac96-774b-bcce-b302099a8058", 503, 0},
      {"refund_executes", "skipped", "", "", "", 0, 0},
  };
  return r;
}

TEST(ReportEncode, CompactFormByteForByte) {
  auto got = EncodeCompact(smallReport());
  ASSERT_THAT(got, IsOk());
  // Fixes member order and the absence of whitespace. The time is shown at its own offset,
  // 14:05:09Z becoming 15:05:09+01:00, and 123400000 ns loses its trailing zeros to give .1234.
  EXPECT_EQ(
      *got,
      R"({"kit":"tallyvet/2","run_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("checked_at":"2026-12-15T15:05:09.1234+01:00","passed":false,)"
      R"("target":"https://sandbox.example.com","transport":"rest",)"
      R"("tenant_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
      R"("fixture":{"customer_ref":"cus_1","transaction_ref":"txn_1"},"checks":[)"
      R"({"name":"reachability","result":"passed","http_status":200,"latency_ms":12},)"
      R"({"name":"describe","result":"failed","code":"http_503","detail":"describe answered 503",)"
      R"("request_id":"01890a5d-ac96-774b-bcce-b302099a8058","http_status":503},)"
      R"({"name":"refund_executes","result":"skipped"}]})");
}

TEST(ReportEncode, FileFormIndentsByTwoSpacesAndEndsInOneNewline) {
  Report r = smallReport();
  // Fills the members smallReport leaves empty, so their places are pinned too: contract_version
  // after tenant_id, subscription_ref last in the fixture.
  r.ContractVersion = "1.2";
  r.Fixture.SubscriptionRef = "sub_1";
  r.Checks.resize(1);
  // The encoder writes the signature as given and doesn't check it, so a made-up one of the right
  // length will do.
  auto got = EncodeFile(SignedReport{r, "v1=" + std::string(64, 'a')});
  ASSERT_THAT(got, IsOk());
  // The line break before the closing delimiter is the one final newline; reindenting this literal
  // would break the comparison.
  EXPECT_EQ(*got, R"({
  "report": {
    "kit": "tallyvet/2",
    "run_id": "01890a5d-ac96-774b-bcce-b302099a8057",
    "checked_at": "2026-12-15T15:05:09.1234+01:00",
    "passed": false,
    "target": "https://sandbox.example.com",
    "transport": "rest",
    "tenant_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "contract_version": "1.2",
    "fixture": {
      "customer_ref": "cus_1",
      "transaction_ref": "txn_1",
      "subscription_ref": "sub_1"
    },
    "checks": [
      {
        "name": "reachability",
        "result": "passed",
        "http_status": 200,
        "latency_ms": 12
      }
    ]
  },
  "signature": "v1=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
}
)");
}

// An empty list is still written, unlike empty strings and zero numbers, and the indented form
// keeps its brackets on one line.
TEST(ReportEncode, EmptyChecksAreAnEmptyArray) {
  Report r = smallReport();
  r.Checks.clear();
  auto file = EncodeIndented(SignedReport{r, "v1="});
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"checks\": []\n"), std::string::npos) << *file;
  auto compact = EncodeCompact(r);
  ASSERT_TRUE(compact);
  EXPECT_NE(compact->find("\"checks\":[]}"), std::string::npos) << *compact;
}

TEST(ReportEncode, OptionalMembersAreLeftOut) {
  Report r = smallReport();  // no contract version, no subscription
  // Both lines carry a code although neither failed, to show that the result decides whether it is
  // written.
  r.Checks = {{"refund_replay", "passed", "stale_code", "replayed", "", 0, 0},
              {"refund_conflict", "skipped", "stale_code", "", "", 0, 0}};
  auto got = EncodeCompact(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("contract_version"), std::string::npos);
  EXPECT_EQ(got->find("subscription_ref"), std::string::npos);
  // A code belongs to failed lines only, whatever the record holds.
  EXPECT_EQ(got->find("\"code\""), std::string::npos);
  // Matching the object from brace to brace also proves that no zero status, zero latency or empty
  // request id slipped in.
  EXPECT_NE(got->find(R"({"name":"refund_replay","result":"passed","detail":"replayed"})"),
            std::string::npos);
  EXPECT_NE(got->find(R"({"name":"refund_conflict","result":"skipped"})"), std::string::npos);
}

TEST(ReportEncode, CheckedAtForms) {
  struct Case {
    Time at;
    std::string want;
  };
  // A zero offset prints as Z. In the second case 5 h 30 min is taken from 14:05:09, giving
  // 08:35:09, and half a second prints as .5; a single nanosecond needs all nine digits.
  const Case cases[] = {
      {Time::FromUnix(1797343509, 0, 0), "2026-12-15T14:05:09Z"},
      {Time::FromUnix(1797343509, 500000000, -5 * 3600 - 1800), "2026-12-15T08:35:09.5-05:30"},
      {Time::FromUnix(1797343509, 1, 3600), "2026-12-15T15:05:09.000000001+01:00"},
  };
  for (const Case& c : cases) {
    Report r = smallReport();
    r.CheckedAt = c.at;
    auto got = EncodeCompact(r);
    ASSERT_TRUE(got);
    // The closing quote is part of the search, so extra digits after the expected text would fail.
    EXPECT_NE(got->find("\"checked_at\":\"" + c.want + "\""), std::string::npos) << *got;
  }
}

TEST(ReportEncode, YearOutsideRangeFails) {
  // The first value is one second past the end of year 9999, the second one second before year 0.
  // Both encoders must refuse them.
  for (std::int64_t sec : {std::int64_t{253402300800} /* 10000-01-01 */,
                           std::int64_t{-62167219201} /* -0001-12-31 */}) {
    Report r = smallReport();
    r.CheckedAt = Time::FromUnix(sec);
    EXPECT_FALSE(EncodeCompact(r));
    EXPECT_FALSE(EncodeFile(SignedReport{r, "v1="}));
  }
  Report r = smallReport();
  // One second earlier than the first refused value, this still encodes, which fixes the upper
  // limit exactly.
  r.CheckedAt = Time::FromUnix(253402300799);  // 9999-12-31T23:59:59Z
  EXPECT_TRUE(EncodeCompact(r));
}

TEST(ReportEncode, EscapesApplyToTheFileAndTheCompactForm) {
  Report r = smallReport();
  r.Checks[1].Detail = "answered <b>503</b> & \"retry\"";
  auto compact = EncodeCompact(r);
  auto file = EncodeFile(SignedReport{r, "v1="});
  ASSERT_TRUE(compact && file);
  const std::string want = R"(answered \u003cb\u003e503\u003c/b\u003e \u0026 \"retry\")";
  EXPECT_NE(compact->find(want), std::string::npos);
  EXPECT_NE(file->find(want), std::string::npos);
  // Nothing else in the sample contains these characters, so the whole output can be searched for
  // them.
  for (char c : {'<', '>', '&'}) {
    EXPECT_EQ(compact->find(c), std::string::npos);
    EXPECT_EQ(file->find(c), std::string::npos);
  }
}

}  // namespace
}  // namespace tallyvet::conformance
