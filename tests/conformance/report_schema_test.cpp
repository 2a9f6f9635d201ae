// Every report the encoder writes satisfies the embedded report schema.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "conformance/seal.h"
#include "contracts/schemas/report.h"
#include "jsonschema/jsonschema.h"
#include "merchant/check/check.h"
#include "support/printers.h"

namespace tallyvet::conformance {
namespace {

using ::tallyvet::testsupport::IsOk;

// Seal refuses an empty secret; the schema tests only need some non-empty value, since they look
// at the form of the file and never recompute the signature.
const std::string kSecret = "hvsbx_schema_test_secret";

const char* const kLiveNames[] = {"reachability",      "describe",          "find_customers",
                                  "get_customer",      "list_transactions", "get_transaction",
                                  "get_subscription",  "refund_dry_run",    "cancel_dry_run",
                                  "unknown_operation", "outcome_callback",  "mcp_profile",
                                  "payment_attempts"};
const char* const kSandboxNames[] = {
    "refund_over_refundable", "refused_key_final",   "refund_executes", "refund_replay",
    "refund_conflict",        "cancel_executes",     "cancel_replay",   "cancel_conflict",
    "cancel_refused_key",     "one_effect_per_call", "operation_states"};

// The schema is compiled on the first call and shared by later ones. The lambda returns a value,
// so it can't use ASSERT; a failed compile is recorded by EXPECT and yields null, which each
// caller must stop on with ASSERT_TRUE.
std::shared_ptr<const jsonschema::Schema> reportSchema() {
  static std::shared_ptr<const jsonschema::Schema> schema = [] {
    jsonschema::Compiler c;
    const std::string id(schemas::kReportSchemaID);
    EXPECT_TRUE(c.AddResource(id, schemas::ReportSchema()));
    auto s = c.Compile(id);
    EXPECT_THAT(s, IsOk());
    return s ? *s : nullptr;
  }();
  return schema;
}

// Builds a passing report with the contract version and all three fixture references filled in.
// The samples start from a fresh copy and then break or empty parts of it.
Report fullReport() {
  Report r;
  r.Kit = std::string(KitID);
  r.RunID = "01890a5d-ac96-774b-bcce-b302099a8057";
  // Nine fractional digits and a negative offset give the longest time form:
  // 2026-12-15T07:05:09.123456789-07:00.
  r.CheckedAt = Time::FromUnix(1797343509, 123456789, -7 * 3600);
  r.Passed = true;
  r.Target = "https://sandbox.example.com";
  r.Transport = "rest";
  r.TenantID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  r.ContractVersion = "1.2";
  r.Fixture = {"cus_1", "txn_1", "sub_1"};
  int i = 0;
  for (const char* n : kLiveNames) {
    // Latencies run from 10 to 22, so each live line carries every member except the code, which
    // belongs to failed lines.
    r.Checks.push_back({n, "passed", "", "answered as the contract says",
                        "01890a5d-ac96-774b-bcce-b302099a8058", 200, 10 + i++});
  }
  // Empty strings and zeros are left out by the encoder, so these lines shrink to a name and a
  // result.
  for (const char* n : kSandboxNames) r.Checks.push_back({n, "passed", "", "", "", 0, 0});
  return r;
}

// Each sample pairs a label, printed when an expectation fails, with a report that must pass the
// schema. Together they cover passed, failed and skipped lines, absent optional members, both
// transports and several reference forms.
std::vector<std::pair<std::string, Report>> samples() {
  std::vector<std::pair<std::string, Report>> out;
  out.emplace_back("every line passed", fullReport());

  Report failed = fullReport();
  failed.Passed = false;
  failed.Checks[1] = {"describe",
                      "failed",
                      "http_503",
                      "describe answered 503 <Service Unavailable> & gave up",
                      "01890a5d-ac96-774b-bcce-b302099a8059",
                      503,
                      600000};
  // A 500-character detail and status 599 try long text and a high status; the empty request id is
  // dropped.
  failed.Checks[5] = {
      "get_transaction", "failed", "card_number_in_field", std::string(500, 'x'), "", 599, 1};
  failed.Checks[14] = {"refused_key_final",
                       "failed",
                       "refused_key_not_final",
                       "line\nbreak\ttab \u2028 \u00e9",
                       "",
                       100,
                       0};
  for (std::size_t k = 15; k < failed.Checks.size(); ++k) {
    failed.Checks[k] = {
        failed.Checks[k].Name, "skipped", "", "not run: the refused key was not final", "", 0, 0};
  }
  out.emplace_back("failed lines", failed);

  Report describeFailed = fullReport();
  describeFailed.Passed = false;
  // Clearing these two strings makes the encoder omit contract_version and subscription_ref, which
  // the schema has to accept as absent.
  describeFailed.ContractVersion.clear();
  describeFailed.Fixture.SubscriptionRef.clear();
  describeFailed.Transport = "mcp";
  describeFailed.Target = "http://[::1]:8443";
  // With no fraction and no offset this is the shortest time form, 2026-12-15T14:05:09Z.
  describeFailed.CheckedAt = Time::FromUnix(1797343509, 0, 0);
  describeFailed.Checks[1] = {"describe", "failed", "timeout", "", "", 0, 0};
  for (std::size_t k = 13; k < describeFailed.Checks.size(); ++k) {
    describeFailed.Checks[k] = {describeFailed.Checks[k].Name, "skipped", "", "", "", 0, 0};
  }
  out.emplace_back("describe failed, no subscription", describeFailed);

  Report uuidRefs = fullReport();
  // One UUID is in upper case and one in lower case, next to a plain reference, so the schema
  // can't insist on a single spelling.
  uuidRefs.Fixture = {"123E4567-E89B-42D3-A456-426614174000",
                      "123e4567-e89b-42d3-a456-426614174000", "ord_20261015000"};
  uuidRefs.Checks.resize(1);
  out.emplace_back("UUID references, one line", uuidRefs);
  return out;
}

TEST(ReportSchema, EveryEncodedReportValidates) {
  auto schema = reportSchema();
  ASSERT_TRUE(schema);
  // Each report takes the full path to disk form: sealed, encoded as a file, parsed again and
  // validated as a whole, signature included. A sealing or encoding error ends the test, while a
  // schema mismatch lets the remaining samples run.
  for (const auto& [name, report] : samples()) {
    auto sealed = Seal(kSecret, report);
    ASSERT_TRUE(sealed) << name;
    auto file = EncodeFile(*sealed);
    ASSERT_TRUE(file) << name;
    const auto doc = nlohmann::json::parse(*file);
    auto failure = schema->Validate(doc);
    std::string where;
    if (failure) {
      // Gathers keyword, location and message for each failure visited, so the output names the
      // member that broke the rule.
      jsonschema::Walk(*failure, [&](const jsonschema::Failure& f) {
        where += f.keyword + " at " + f.instance_location + ": " + f.message + "\n";
      });
    }
    EXPECT_FALSE(failure.has_value()) << name << "\n" << where;
  }
}

// Guards against a schema that accepts everything, which would let the test above pass for
// nothing. The encoder itself doesn't refuse the code-less line, so the schema is what catches it.
TEST(ReportSchema, RefusesWhatTheEncoderMustNotWrite) {
  auto schema = reportSchema();
  ASSERT_TRUE(schema);
  Report r = fullReport();
  r.Checks[0] = {"reachability", "failed", "", "no code", "", 0, 0};  // a failed line needs a code
  auto bad = EncodeFile(*Seal(kSecret, r));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(schema->IsValid(nlohmann::json::parse(*bad)));

  // Starts from the report that validates as the first sample, so the empty contract_version is
  // the only possible reason for refusal.
  auto ok = EncodeFile(*Seal(kSecret, fullReport()));
  auto doc = nlohmann::json::parse(*ok);
  doc["report"]["contract_version"] = "";  // an empty member instead of an absent one
  EXPECT_FALSE(schema->IsValid(doc));
}

// The failure codes a line can carry are the report schema's: every word of the vocabulary is in
// its list and every entry of its list is a word, and the http_ form fits its pattern. A code
// outside the list cannot be written, since lines take codes only as FailureCode.
TEST(ReportSchema, FailureCodesAreTheSchemasList) {
  const nlohmann::json schema = nlohmann::json::parse(schemas::ReportSchema());
  // The word list is taken to be the first anyOf branch; reordering the branches in the schema
  // means changing this index.
  const nlohmann::json& listed = schema["$defs"]["failure_code"]["anyOf"][0]["enum"];
  ASSERT_TRUE(listed.is_array());
  std::set<std::string> inSchema;
  for (const nlohmann::json& c : listed) inSchema.insert(c.get<std::string>());
  std::set<std::string> words;
  for (auto w : merchant::FailureCodeTag::kWords) words.insert(std::string(w.Text()));
  EXPECT_EQ(words, inSchema);

  // Compiles just the failure_code definition through its JSON pointer, so a bare string can be
  // validated without wrapping it in a whole report.
  const auto codeSchema = [] {
    jsonschema::Compiler c;
    const std::string id(schemas::kReportSchemaID);
    EXPECT_TRUE(c.AddResource(id, schemas::ReportSchema()));
    return c.Compile(id + "#/$defs/failure_code");
  }();
  ASSERT_THAT(codeSchema, IsOk());
  struct row {
    int status;
    std::string code;
  };
  // Statuses 100 to 599 keep their number, as 429 gives http_429. The neighbours 99 and 600, and
  // 0, fall back to unexpected_status, which must fit the schema too.
  for (const row& r : std::vector<row>{{.status = 100, .code = "http_100"},
                                       {.status = 429, .code = "http_429"},
                                       {.status = 599, .code = "http_599"},
                                       {.status = 0, .code = "unexpected_status"},
                                       {.status = 600, .code = "unexpected_status"},
                                       {.status = 99, .code = "unexpected_status"}}) {
    SCOPED_TRACE(r.status);
    const merchant::FailureCode code = merchant::HTTPFailureCode(r.status);
    EXPECT_EQ(code, r.code);
    EXPECT_FALSE((*codeSchema)->Validate(nlohmann::json(std::string(code))))
        << code << " does not fit the schema";
  }
}

}  // namespace
}  // namespace tallyvet::conformance
