// The payment-attempt listing: the query sent, the checks made before sending, the page and
// attempt rules (over a loopback merchant and on decoded pages alone), the normalisation into
// PaymentAttempt, dropped attempts, the cursor-expired 400, and hostile answers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "merchant/harness.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/state.h"
#include "merchant/ops/attempts.h"
#include "psp/encode.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::ErrorIs;
using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

using namespace internal;
using namespace mtest;
using nlohmann::json;

// 2026-10-15T09:00:00Z: the lower bound of most pages below.
const Time kSince = Time::FromUnix(1792054800);

// Dereferences the parse result without a check, so every literal passed in has to be valid RFC
// 3339. The literal's offset matters to the tests that pass +02:00 times to show that instants are
// compared or sent in UTC.
Time at(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// Builds the correlation anew on each call. The query test compares the recorded ID with that of a
// second call, so caseContext() has to give the same ID each time.
correlation checkCorrelation() { return *readCorrelation(caseContext()); }

// A failed card attempt that passes every rule, made at the bound of most pages below.
json attempt(const std::string& ref, const std::string& updated = "2026-10-15T10:00:01Z") {
  // The baseline is failed, has no failure_category and carries both a generic decline code and
  // network code 51, so it also exercises the category mapping. Its attempted_at equals kSince,
  // and its 8-digit bin goes with a 16-digit card, the case in which the bin is kept whole.
  json a = json::parse(R"({
    "attempt_ref": "att_1", "payment_ref": "pay_1", "subscription_ref": null,
    "status": "failed", "amount": {"amount_minor": 1999, "currency": "EUR"},
    "attempted_at": "2026-10-15T09:00:00Z", "updated_at": "2026-10-15T10:00:01Z",
    "card": {"brand": "mastercard", "network": "mastercard", "funding": "debit",
             "country": "DE", "bin": "55555555", "pan_length": 16, "last4": "4444",
             "issuer": "Example Savings Bank", "wallet": null, "three_ds_result": null},
    "decline_code": "card_declined", "network_decline_code": "51", "advice_code": null,
    "failure_category": null, "risk": {"level": "elevated", "score": 64},
    "payment_method_type": "card", "billing_country": "DE", "ip_country": "FR",
    "recurring": true})");
  // Only the reference and updated_at vary; attempted_at stays at 09:00:00Z. A caller passing an
  // earlier updated_at therefore breaks the rule that an update does not precede the attempt,
  // while exactly 09:00:00Z still passes.
  a["attempt_ref"] = ref;
  a["updated_at"] = updated;
  return a;
}

// The defaults describe a last page: null cursor and nothing more to read. Cursor and flag are
// separate arguments so that tests can also build pages on which the two contradict each other.
json page(json attempts, json cursor = nullptr, bool more = false) {
  return json{
      {"attempts", std::move(attempts)}, {"next_cursor", std::move(cursor)}, {"has_more", more}};
}

// Wraps the attempt in json::array explicitly, so that the attempts value is a one-element array.
// Tests take this page and edit ["attempts"][0] in place.
json onePage() { return page(json::array({attempt("att_1")})); }

// A file that cannot be opened yields an empty string rather than an error here. The loopback
// server then answers with an empty body, which the client refuses, so the mistake shows up as a
// failed IsOk in the calling test.
std::string corpusFile(const std::string& name) {
  std::ifstream in(TALLYVET_SOURCE_DIR "/contracts/mcpcorpus/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page rules alone, on a decoded answer that has not been through schema validation.
Result<psp::AttemptPage> rules(const json& answer, int limit = 10) {
  // The answer is dumped to text because decode reads text. A decoding failure and a rule failure
  // come back through the same Result, and callers tell them apart by the detail and cause.
  wireAttemptList list;
  if (Status s = decode(answer.dump(), list); !s) return Fail(s.error());
  return list.normalize(kSince, limit);
}

// The detail and cause text of a failed read or rule.
struct refusal {
  std::string detail;
  std::string cause;
  // True when the cause is itself a contract violation that names a place in the answer. A field
  // or page rule leaves a plain cause, so this flag tells which layer refused the answer.
  bool bySchema = false;
};

// Flattens the error chain into values the tables can compare. An error of another kind is
// reported as a test failure and gives an empty refusal, so the caller's comparisons go on without
// dereferencing an empty optional.
refusal refusalOf(const Error& err) {
  refusal r;
  std::optional<violation> v = asViolation(err);
  if (!v) {
    ADD_FAILURE() << "not a contract violation: " << err.Text();
    return r;
  }
  r.detail = v->detail;
  if (v->cause) {
    r.cause = v->cause->Text();
    // Looks one level further down: the outer violation gives the detail, and the inner one, if
    // there is one, shows whether schema validation was the source.
    std::optional<violation> inner = asViolation(*v->cause);
    r.bySchema = inner && inner->where;
  }
  return r;
}

// ---- The query ----------------------------------------------------------------------------------

TEST(AttemptQuery, BodySentLimitClampedBoundInUTCToTheMicrosecond) {
  // The expected body is compared byte for byte, so key order, the missing cursor key on a first
  // page and the shortest form of the fraction are all part of what is checked.
  struct row {
    const char* name;
    Time since;
    std::string cursor;
    int limit;
    std::string body;
  };
  // Limits of 0 and below become 100 and 500 is cut to 200. For the bound,
  // 11:00:00.123456789+02:00 moves back two hours and loses its last three digits, giving
  // 09:00:00.123456Z; .120000999 is cut to .120000 and written as .12, and .000000999 leaves no
  // fraction at all.
  const std::vector<row> rows = {
      {"limit_0_default", kSince, "", 0, R"({"updated_since":"2026-10-15T09:00:00Z","limit":100})"},
      {"limit_negative", kSince, "", -7, R"({"updated_since":"2026-10-15T09:00:00Z","limit":100})"},
      {"limit_500_max", kSince, "", 500, R"({"updated_since":"2026-10-15T09:00:00Z","limit":200})"},
      {"limit_1", kSince, "", 1, R"({"updated_since":"2026-10-15T09:00:00Z","limit":1})"},
      {"nanoseconds_truncated_offset_to_utc", at("2026-10-15T11:00:00.123456789+02:00"), "", 10,
       R"({"updated_since":"2026-10-15T09:00:00.123456Z","limit":10})"},
      {"minimal_fraction", at("2026-10-15T09:00:00.120000999Z"), "", 10,
       R"({"updated_since":"2026-10-15T09:00:00.12Z","limit":10})"},
      {"sub_microsecond_only", at("2026-10-15T09:00:00.000000999Z"), "", 10,
       R"({"updated_since":"2026-10-15T09:00:00Z","limit":10})"},
      {"cursor_between", kSince, "cGFnZToy+/=~._:-", 10,
       R"({"updated_since":"2026-10-15T09:00:00Z","cursor":"cGFnZToy+/=~._:-","limit":10})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new harness for each row keeps the seen requests and call records down to this one call,
    // which the count of one and the at(0) lookups below depend on.
    clientHarness h;
    // The same stored page answers every row, so it has to satisfy the strictest of them: no more
    // than one attempt for limit 1, and none updated before the latest bound, 09:00:00.123456Z.
    h.server.script({{200, corpusFile("payment-attempt-list.last.json")}});
    auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), r.since, r.cursor,
                                                 r.limit, checkCorrelation());
    ASSERT_THAT(p, IsOk());
    auto seen = h.server.seen();
    // Has to stop the test on a mismatch, because the checks below index the first request
    // directly.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/mp/v1/payment-attempts/list");
    EXPECT_EQ(seen[0].body, r.body);
    EXPECT_TRUE(seen[0].signatureVerifies);
    EXPECT_EQ(h.recorder->records.at(0).Operation, "list_payment_attempts");
    EXPECT_EQ(h.recorder->records.at(0).CorrelationID, checkCorrelation().id);
  }
}

// No answer is scripted, since these calls must end before anything goes out. The two error kinds
// tell the caller what to do: an unusable bound is an invalid request, while a stored cursor that
// breaks the contract counts as expired.
TEST(AttemptQuery, RefusedBeforeSending) {
  struct row {
    const char* name;
    Time since;
    std::string cursor;
    std::string text;
    const Error* sentinel;
  };
  // The same text is expected for every bad cursor, whether it is too long, has a space or holds a
  // digit run, so the message does not repeat the cursor itself.
  const std::string expired =
      psp::ErrCursorExpired.Text() + ": the stored cursor does not fit the contract";
  // A zero time moved to another offset is still the zero instant and is refused alike. The 16
  // characters of 1234/5678+9012=3 hold 13 digits with single separators between groups, which
  // count as one run. 253402300800 is the first second of year 10000, which a four-digit RFC 3339
  // year cannot express.
  const std::vector<row> rows = {
      {"zero_bound", Time(), "",
       psp::ErrInvalidRequest.Text() + ": list_payment_attempts needs updated_since",
       &psp::ErrInvalidRequest},
      {"zero_bound_at_an_offset", Time().In(3600), "",
       psp::ErrInvalidRequest.Text() + ": list_payment_attempts needs updated_since",
       &psp::ErrInvalidRequest},
      {"cursor_space", kSince, "page 2", expired, &psp::ErrCursorExpired},
      {"cursor_13_digits", kSince, "p1234567890123", expired, &psp::ErrCursorExpired},
      {"cursor_digits_joined", kSince, "1234/5678+9012=3", expired, &psp::ErrCursorExpired},
      {"cursor_513", kSince, std::string(513, 'c'), expired, &psp::ErrCursorExpired},
      {"bound_past_year_9999", Time::FromUnix(253402300800), "", "", &psp::ErrInvalidRequest},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), r.since, r.cursor, 10,
                                                 checkCorrelation());
    ASSERT_FALSE(p);
    EXPECT_THAT(p, ErrorIs(*r.sentinel));
    // An empty text marks the row whose message ends in the encoder's own wording; for that one
    // just the prefix is compared.
    if (!r.text.empty()) {
      EXPECT_THAT(p, ErrorText(r.text));
    } else {
      EXPECT_TRUE(
          p.error().Text().starts_with(psp::ErrInvalidRequest.Text() + ": payment attempt query: "))
          << p.error().Text();
    }
    // A refusal before sending leaves no call record either, unlike a refused answer, which is
    // recorded as contract_violation.
    EXPECT_TRUE(h.server.seen().empty());
    EXPECT_TRUE(h.recorder->records.empty());
  }
}

// Pins the two limits of a cursor: at most 512 characters, and fewer than 13 digits in a run,
// where a single separator between digits does not end the run.
TEST(AttemptQuery, ValidCursor) {
  EXPECT_TRUE(validCursor("cGFnZToyO2FmdGVyOmF0dF8zMDAz"));
  EXPECT_TRUE(validCursor(std::string(512, 'c')));
  EXPECT_TRUE(validCursor("123456789012x1"));      // twelve digits, then a letter
  EXPECT_TRUE(validCursor("1234----5678901234"));  // four separators break the run
  // The check itself rejects an empty string, although listPaymentAttempts accepts an empty cursor
  // and leaves the key out of the query. The two meanings have to stay apart.
  EXPECT_FALSE(validCursor(""));
  EXPECT_FALSE(validCursor(std::string(513, 'c')));
  EXPECT_FALSE(validCursor("1234567890123"));
  // Thirteen digits with one dot between each pair: the separators are skipped in the count, so
  // the run reaches the limit.
  EXPECT_FALSE(validCursor("1.2.3.4.5.6.7.8.9.0.1.2.3"));
  // The percent sign is outside the cursor alphabet, so a percent-encoded cursor is refused rather
  // than decoded.
  EXPECT_FALSE(validCursor("cur%2F"));
}

// ---- The page over the loopback merchant ------------------------------------------------------

TEST(AttemptPage, CorpusPageNormalised) {
  clientHarness h;
  h.server.script({{200, corpusFile("payment-attempt-list.page.json")}});
  // The corpus page dates from 2025, so it needs its own earlier bound. With kSince its attempts
  // would be refused as updated before updated_since.
  auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), at("2025-09-19T00:00:00Z"),
                                               "", 10, checkCorrelation());
  ASSERT_THAT(p, IsOk());
  ASSERT_EQ(p->Attempts.size(), 3u);
  EXPECT_EQ(p->Dropped, 0);
  EXPECT_TRUE(p->HasMore);
  EXPECT_EQ(p->NextCursor, "cGFnZToyO2FmdGVyOmF0dF8zMDAz");
  EXPECT_TRUE(p->MaxUpdatedAt.Equal(at("2025-09-20T08:16:31Z")));
  // Equal compares instants and would accept any offset, so the offset is checked on its own to
  // show that the time was converted to UTC.
  EXPECT_EQ(p->MaxUpdatedAt.Offset(), 0);

  const psp::PaymentAttempt& jpy = p->Attempts[0];
  EXPECT_EQ(jpy.ProviderAttemptID, "att_3001");
  EXPECT_EQ(jpy.ProviderPaymentID, "pay_7001");
  // A missing text field becomes an empty string, not an optional.
  EXPECT_EQ(jpy.SubscriptionProviderID, "");
  EXPECT_EQ(jpy.Status, "succeeded");
  EXPECT_EQ(jpy.Amount, (money::Amount{1200, "JPY"}));
  EXPECT_TRUE(jpy.AttemptedAt.Equal(at("2025-09-20T00:00:00Z")));
  EXPECT_EQ(jpy.AttemptedAt.Offset(), 0);  // written at +09:00, kept in UTC
  EXPECT_EQ(jpy.BIN, "42424242");          // 8 digits of a 16-digit card stay whole
  EXPECT_EQ(jpy.Last4, "4242");
  EXPECT_EQ(jpy.IssuerName, "Sample Bank of Japan");
  EXPECT_EQ(jpy.Wallet, "apple_pay");
  EXPECT_EQ(jpy.ThreeDSResult, "authenticated");
  EXPECT_EQ(jpy.RiskLevel, "normal");
  // The score stays optional, because 0 is a valid score and has to differ from no score.
  EXPECT_EQ(jpy.RiskScore, std::optional<std::int64_t>(8));
  EXPECT_EQ(jpy.FailureCategory, "");
  EXPECT_FALSE(jpy.Recurring);

  const psp::PaymentAttempt& eur = p->Attempts[1];
  EXPECT_EQ(eur.SubscriptionProviderID, "sub_1001");
  EXPECT_EQ(eur.BIN, "555555");
  EXPECT_EQ(eur.CardNetwork, "mastercard");
  EXPECT_EQ(eur.Funding, "debit");
  EXPECT_EQ(eur.CardCountry, "DE");
  EXPECT_EQ(eur.DeclineCode, "insufficient_funds");
  EXPECT_EQ(eur.NetworkDeclineCode, "51");
  EXPECT_EQ(eur.AdviceCode, "02");
  EXPECT_EQ(eur.FailureCategory, "insufficient_funds");
  EXPECT_EQ(eur.PaymentMethodType, "card");
  EXPECT_EQ(eur.BillingCountry, "DE");
  EXPECT_TRUE(eur.Recurring);
  EXPECT_EQ(p->Attempts[2].IPCountry, "FR");

  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Outcome, "ok");
  EXPECT_EQ(h.recorder->records[0].ResultCount, std::optional<std::int64_t>(3));
}

// Pages that pass: the bound, order and cursor terms at their edges.
TEST(AttemptPage, PagesThatPass) {
  // The kept count is stated by the row, while the cursor and has_more are read back from the
  // scripted answer itself.
  struct row {
    const char* name;
    json answer;
    Time since;
    int limit;
    std::size_t kept;
  };
  // 12:00:01+02:00 is the same instant as 10:00:01Z, so the reference settles the order.
  // References compare by byte: ATT_9 comes before att_1 because capital letters have lower values
  // than small ones. Reaching the limit exactly and being updated exactly at the bound both pass.
  const std::vector<row> rows = {
      {"equal_instants_in_reference_order",
       page({attempt("att_1"), attempt("att_2", "2026-10-15T12:00:01+02:00")}), kSince, 10, 2},
      {"reference_order_is_bytewise", page({attempt("ATT_9"), attempt("att_1")}), kSince, 10, 2},
      {"more_with_cursor_and_one_attempt", page({attempt("att_1")}, "cGFnZToy", true), kSince, 10,
       1},
      {"exactly_the_limit", page({attempt("att_1"), attempt("att_2")}), kSince, 2, 2},
      {"updated_at_the_bound", page({attempt("att_1", "2026-10-15T09:00:00Z")}), kSince, 10, 1},
      // The bound is held truncated: .123456 is at the bound .123456789 is sent as.
      {"bound_truncated_to_the_microsecond",
       page({attempt("att_1", "2026-10-15T10:00:00.123456Z")}),
       at("2026-10-15T10:00:00.123456789Z"), 10, 1},
      {"empty_last_page", page(json::array()), kSince, 10, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    h.server.script({{200, r.answer.dump()}});
    auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), r.since, "", r.limit,
                                                 checkCorrelation());
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(p->Attempts.size(), r.kept);
    EXPECT_EQ(p->HasMore, r.answer["has_more"].get<bool>());
    EXPECT_EQ(p->NextCursor, r.answer["next_cursor"].is_null()
                                 ? std::string()
                                 : r.answer["next_cursor"].get<std::string>());
    // An empty page leaves the maximum at the zero time. A caller must not use that as the next
    // bound, since the query refuses a zero updated_since.
    if (r.kept == 0) {
      EXPECT_TRUE(p->MaxUpdatedAt.IsZero());
    }
  }
}

// Pages a full read refuses: by the field and page rules where the schema cannot see the fault,
// by schema validation first where it can.
TEST(AttemptPage, FullReadRefusals) {
  // The detail is the coarse code that also ends up in the call record, and the cause is the exact
  // rule.
  struct row {
    const char* name;
    json answer;
    int limit;
    std::string detail;
    std::string cause;  // empty: refused by schema validation
  };
  // Both attempts share one updated_at, so the reference order is the single fault on the page.
  json reversed = page({attempt("att_2"), attempt("att_1")});
  // The second time reads later as text, 12:00:01 against 10:00:01, but is the same instant at
  // +02:00. Comparing the strings would let this page through.
  json offsets = page({attempt("att_2"), attempt("att_1", "2026-10-15T12:00:01+02:00")});
  json before = onePage();
  // Moved back so that the update still follows the attempt. With attempted_at left at 09:00:00Z
  // another rule would refuse the page first.
  before["attempts"][0]["attempted_at"] = "2026-10-15T08:00:00Z";
  before["attempts"][0]["updated_at"] = "2026-10-15T10:59:59+02:00";  // 08:59:59Z
  json tooEarly = onePage();
  // 08:59:59Z is earlier than both attempted_at and the bound, which are both 09:00:00Z. The
  // expected cause names attempted_at, so this row also fixes which of the two checks comes first.
  tooEarly["attempts"][0]["updated_at"] = "2026-10-15T08:59:59Z";
  json withdrawn = onePage();
  // The Croatian kuna has the form of a currency code but is no longer active, so it takes the
  // currency table rather than a pattern to refuse it.
  withdrawn["attempts"][0]["amount"]["currency"] = "HRK";
  std::string fraction = onePage().dump();
  // Edited as text to get a fractional token. Parsing it gives a floating-point value, which is
  // dumped as 1999.0 again, so the token reaches the client even though its value is a whole
  // number.
  fraction.replace(fraction.find("1999"), 4, "1999.0");
  json succeededCategory = onePage();
  succeededCategory["attempts"][0]["status"] = "succeeded";
  // The category is a valid one; the fault is its pairing with a status other than failed.
  succeededCategory["attempts"][0]["failure_category"] = "other";
  json uuidCode = onePage();
  // The hyphens are single separators, so the 32 digits of this UUID count as one run.
  uuidCode["attempts"][0]["decline_code"] = "01234567-8901-4234-8567-890123456789";

  // The duplicate row gives the second att_1 a later updated_at, so the page is in ascending order
  // and the repeat must be found by a check of its own. In the earlier_updated_at row the
  // references ascend while the times fall from :02 to :01, which shows that time is compared
  // first.
  const std::vector<row> rows = {
      {"more_than_the_limit", page({attempt("att_1"), attempt("att_2"), attempt("att_3")}), 2,
       "schema_invalid", "the page holds more attempts than the limit"},
      {"updated_before_the_bound", before, 10, "schema_invalid",
       "an attempt was updated before updated_since"},
      {"same_reference_twice_in_order",
       page({attempt("att_1"), attempt("att_1", "2026-10-15T10:00:02Z")}), 10, "schema_invalid",
       "an attempt appears twice on the page"},
      {"equal_instants_reversed", reversed, 10, "schema_invalid",
       "the page is not ascending by (updated_at, attempt_ref)"},
      {"equal_instants_at_other_offsets_reversed", offsets, 10, "schema_invalid",
       "the page is not ascending by (updated_at, attempt_ref)"},
      {"earlier_updated_at", page({attempt("att_1", "2026-10-15T10:00:02Z"), attempt("att_2")}), 10,
       "schema_invalid", "the page is not ascending by (updated_at, attempt_ref)"},
      {"updated_before_attempted", tooEarly, 10, "schema_invalid",
       "updated_at is before attempted_at"},
      {"withdrawn_currency", withdrawn, 10, "unknown_currency",
       "currency is not an active ISO-4217 code"},
      {"amount_as_fraction", json::parse(fraction), 10, "amount_not_integer",
       "amount_minor is not an integer token"},
      // The schema states these rules too and refuses them first.
      {"cursor_without_more", page({attempt("att_1")}, "cGFnZToy", false), 10, "schema_invalid",
       ""},
      {"more_without_cursor", page({attempt("att_1")}, nullptr, true), 10, "schema_invalid", ""},
      {"more_on_an_empty_page", page(json::array(), "cGFnZToy", true), 10, "schema_invalid", ""},
      {"cursor_of_13_digits", page({attempt("att_1")}, "1234567890123", true), 10, "schema_invalid",
       ""},
      {"succeeded_with_failure_category", succeededCategory, 10, "schema_invalid", ""},
      {"code_a_uuid_with_a_digit_run", uuidCode, 10, "schema_invalid", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    h.server.script({{200, r.answer.dump()}});
    auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), kSince, "", r.limit,
                                                 checkCorrelation());
    ASSERT_FALSE(p);
    EXPECT_THAT(p, ErrorIs(psp::ErrContractViolation));
    refusal got = refusalOf(p.error());
    EXPECT_EQ(got.detail, r.detail);
    if (r.cause.empty()) {
      // For a schema refusal the cause text is not pinned, just the layer it came from.
      EXPECT_TRUE(got.bySchema) << got.cause;
    } else {
      EXPECT_FALSE(got.bySchema);
      EXPECT_EQ(got.cause, r.cause);
    }
    // Exactly one record is expected even though the read failed: the request did go out, and the
    // record carries the same detail as the error.
    ASSERT_EQ(h.recorder->records.size(), 1u);
    EXPECT_EQ(h.recorder->records[0].Outcome, "contract_violation");
    EXPECT_EQ(h.recorder->records[0].Detail, r.detail);
  }
}

// ---- The rules alone --------------------------------------------------------------------------

// Faults the schema would refuse first, met by the rules themselves on a decoded page.
TEST(AttemptRules, PageAndAttemptRules) {
  using edit = std::function<void(json&)>;
  struct row {
    const char* name;
    edit change;
    std::string detail;
    std::string cause;
  };
  // Turns an edit of one attempt into an edit of the whole page, so both kinds fit in one table.
  // The returned lambda outlives this call and therefore captures f by value.
  auto first = [](std::function<void(json&)> f) { return [f](json& p) { f(p["attempts"][0]); }; };
  // A digit run is reported as card_number_in_field and takes precedence over the general form of
  // the field. The 13-digit cursor shows the difference between the layers: here it gets that
  // detail, while a full read stops at the schema with schema_invalid. In ord_2026101500012 the
  // digits after the underscore number exactly 13.
  const std::vector<row> rows = {
      {"cursor_without_more", [](json& p) { p["next_cursor"] = "cGFnZToy"; }, "schema_invalid",
       "next_cursor must be set exactly when has_more is true"},
      {"more_without_cursor", [](json& p) { p["has_more"] = true; }, "schema_invalid",
       "next_cursor must be set exactly when has_more is true"},
      {"more_on_an_empty_page", [](json& p) { p = page(json::array(), "cGFnZToy", true); },
       "schema_invalid", "has_more on an empty page"},
      {"cursor_of_13_digits",
       [](json& p) {
         p["next_cursor"] = "1234567890123";
         // Set together with the cursor, so that the rule tying the two is met and the digit rule
         // is the one that refuses.
         p["has_more"] = true;
       },
       "card_number_in_field", "next_cursor holds a run of 13 or more digits"},
      {"cursor_with_a_space",
       [](json& p) {
         p["next_cursor"] = "page 2";
         // Again keeps cursor and flag consistent, leaving the space as the single fault.
         p["has_more"] = true;
       },
       "schema_invalid", "next_cursor is not a cursor"},
      {"attempt_ref_empty", first([](json& a) { a["attempt_ref"] = ""; }), "schema_invalid",
       "attempt_ref is not a reference"},
      {"payment_ref_with_a_digit_run",
       first([](json& a) { a["payment_ref"] = "ord_2026101500012"; }), "card_number_in_field",
       "payment_ref holds a run of 13 or more digits"},
      {"subscription_ref_with_a_space", first([](json& a) { a["subscription_ref"] = "sub 1"; }),
       "schema_invalid", "subscription_ref is not a reference"},
      {"status_unknown", first([](json& a) { a["status"] = "settled"; }), "schema_invalid",
       "status is not one of its values"},
      {"succeeded_with_failure_category", first([](json& a) {
         a["status"] = "succeeded";
         a["failure_category"] = "other";
       }),
       "schema_invalid", "failure_category on an attempt that did not fail"},
      {"pending_with_failure_category", first([](json& a) {
         // Pending counts as not failed, so a category is refused here just as on a succeeded
         // attempt.
         a["status"] = "pending";
         a["failure_category"] = "do_not_honor";
       }),
       "schema_invalid", "failure_category on an attempt that did not fail"},
      {"failure_category_unknown", first([](json& a) { a["failure_category"] = "declined"; }),
       "schema_invalid", "failure_category is not one of its values"},
      {"risk_score_101", first([](json& a) { a["risk"]["score"] = 101; }), "schema_invalid",
       "risk.score is outside 0–100"},
      {"risk_score_negative", first([](json& a) { a["risk"]["score"] = -1; }), "schema_invalid",
       "risk.score is outside 0–100"},
      // Codes have no UUID exception.
      {"decline_code_uuid",
       first([](json& a) { a["decline_code"] = "01234567-8901-4234-8567-890123456789"; }),
       "card_number_in_field", "decline_code holds a run of 13 or more digits"},
      {"network_code_joined_digits",
       first([](json& a) { a["network_decline_code"] = "4111.1111:1111-1"; }),
       "card_number_in_field", "network_decline_code holds a run of 13 or more digits"},
      {"advice_code_not_a_code", first([](json& a) { a["advice_code"] = "-02"; }), "schema_invalid",
       "advice_code is not a code"},
      {"payment_method_type_65_chars",
       first([](json& a) { a["payment_method_type"] = std::string(65, 'c'); }), "schema_invalid",
       "payment_method_type is not a code"},
      {"risk_level_digit_run", first([](json& a) { a["risk"]["level"] = "r1234567890123"; }),
       "card_number_in_field", "risk.level holds a run of 13 or more digits"},
      {"wallet_not_a_code", first([](json& a) { a["card"]["wallet"] = "apple pay"; }),
       "schema_invalid", "card.wallet is not a code"},
      {"three_ds_result_not_a_code", first([](json& a) { a["card"]["three_ds_result"] = "ok!"; }),
       "schema_invalid", "card.three_ds_result is not a code"},
      {"codes_in_field_order", first([](json& a) {
         // Three codes are bad at once and the payment method type is the one reported. The checks
         // thus follow their own fixed order, not the key order of the JSON, where card would come
         // first.
         a["card"]["wallet"] = "bad wallet";
         a["risk"]["level"] = "bad level";
         a["payment_method_type"] = "bad type";
       }),
       "schema_invalid", "payment_method_type is not a code"},
      {"billing_country_lower", first([](json& a) { a["billing_country"] = "de"; }),
       "schema_invalid", "a country is not ISO 3166-1 alpha-2"},
      {"ip_country_three_letters", first([](json& a) { a["ip_country"] = "DEU"; }),
       "schema_invalid", "a country is not ISO 3166-1 alpha-2"},
      {"brand_capitalised", first([](json& a) { a["card"]["brand"] = "Visa"; }), "schema_invalid",
       "card brand or network is not a brand code"},
      {"network_with_digit", first([](json& a) { a["card"]["network"] = "visa2"; }),
       "schema_invalid", "card brand or network is not a brand code"},
      {"funding_unknown_value", first([](json& a) { a["card"]["funding"] = "charge"; }),
       "schema_invalid", "card.funding is not one of its values"},
      {"card_country_lower", first([](json& a) { a["card"]["country"] = "de"; }), "schema_invalid",
       "card.country is not ISO 3166-1 alpha-2"},
      {"bin_5_digits", first([](json& a) { a["card"]["bin"] = "55555"; }), "card_number_in_field",
       "card.bin is not 6 to 8 digits"},
      {"bin_9_digits", first([](json& a) { a["card"]["bin"] = "555555555"; }),
       "card_number_in_field", "card.bin is not 6 to 8 digits"},
      {"pan_length_11", first([](json& a) { a["card"]["pan_length"] = 11; }), "schema_invalid",
       "card.pan_length is outside 12–19"},
      {"pan_length_20", first([](json& a) { a["card"]["pan_length"] = 20; }), "schema_invalid",
       "card.pan_length is outside 12–19"},
      {"last4_letters", first([](json& a) { a["card"]["last4"] = "44a4"; }), "card_number_in_field",
       "card.last4 is not four digits"},
      {"issuer_with_a_tab", first([](json& a) { a["card"]["issuer"] = "Example\tBank"; }),
       "schema_invalid",
       "card.issuer is empty, longer than 200 characters or holds a control character"},
      {"issuer_with_delete", first([](json& a) { a["card"]["issuer"] = "Example\x7f"; }),
       "schema_invalid",
       "card.issuer is empty, longer than 200 characters or holds a control character"},
      {"issuer_empty", first([](json& a) { a["card"]["issuer"] = ""; }), "schema_invalid",
       "card.issuer is empty, longer than 200 characters or holds a control character"},
      {"issuer_201_characters", first([](json& a) {
         std::string s;
         // Each pass adds one character of two bytes, giving 201 characters in 402 bytes. The
         // limit counts characters: 200 of them, 400 bytes long, pass in the normalisation test.
         for (int i = 0; i < 201; i++) s += "\xc3\xa9";
         a["card"]["issuer"] = s;
       }),
       "schema_invalid",
       "card.issuer is empty, longer than 200 characters or holds a control character"},
      // The attempt's check runs before its amount and times.
      {"card_before_currency", first([](json& a) {
         a["card"]["bin"] = "1";
         a["amount"]["currency"] = "HRK";
       }),
       "card_number_in_field", "card.bin is not 6 to 8 digits"},
      {"timestamp_without_offset",
       first([](json& a) { a["attempted_at"] = "2026-10-15T10:00:00"; }), "schema_invalid",
       "timestamp is not RFC 3339"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row edits its own fresh page, so no change carries over to the next.
    json answer = onePage();
    r.change(answer);
    auto p = rules(answer);
    ASSERT_FALSE(p) << answer.dump();
    refusal got = refusalOf(p.error());
    EXPECT_EQ(got.detail, r.detail);
    // The layer is not checked here because schema validation is not part of this path; the exact
    // cause text shows which rule fired.
    EXPECT_EQ(got.cause, r.cause);
  }
}

// An empty code passes, as it stands for an absent one. The first argument is the field name and
// is used to word the refusal.
TEST(AttemptRules, CheckAttemptCode) {
  EXPECT_TRUE(checkAttemptCode("decline_code", ""));
  EXPECT_TRUE(checkAttemptCode("decline_code", "do_not_honor"));
  EXPECT_TRUE(checkAttemptCode("decline_code", "N7"));
  EXPECT_TRUE(checkAttemptCode("decline_code", "123456789012"));  // twelve digits
  // The longest code allowed; the table above shows 65 characters being refused.
  EXPECT_TRUE(checkAttemptCode("decline_code", std::string(64, 'c')));
  auto uuid = checkAttemptCode("advice_code", "01234567-8901-4234-8567-890123456789");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(refusalOf(uuid.error()).detail, "card_number_in_field");
  auto space = checkAttemptCode("advice_code", "a b");
  ASSERT_FALSE(space);
  EXPECT_EQ(refusalOf(space.error()).cause, "advice_code is not a code");
}

// ---- Normalisation ----------------------------------------------------------------------------

TEST(AttemptNormalise, CardReductionAndFailureCategories) {
  // Takes the codes as JSON values, so that nullptr becomes a JSON null and an absent code can be
  // given like any other.
  auto withCodes = [](const std::string& ref, json decline, json network, json advice) {
    json a = attempt(ref);
    a["decline_code"] = std::move(decline);
    a["network_decline_code"] = std::move(network);
    a["advice_code"] = std::move(advice);
    return a;
  };
  // References are padded to two digits because every attempt here has the same updated_at,
  // leaving the order to the references. Unpadded, att_10 would sort before att_2 and the page
  // would be refused.
  json specific = withCodes("att_01", "card_declined", "51", nullptr);
  // With no network code to narrow it down, card_declined alone maps to do_not_honor; with 51
  // beside it, as in the attempt above, the network code decides and gives insufficient_funds.
  json generic = withCodes("att_02", "card_declined", nullptr, nullptr);
  json none = withCodes("att_03", nullptr, nullptr, nullptr);
  // A lower-case network code is still recognised for the category, while the stored code keeps
  // the letter case the merchant sent.
  json lowerNetwork = withCodes("att_04", nullptr, "n7", nullptr);
  json given = withCodes("att_05", "card_declined", "51", nullptr);
  given["failure_category"] = "blocked_by_risk";
  json pending = attempt("att_06");
  pending["status"] = "pending";
  json sevenDigits = attempt("att_07");
  // Seven digits pass the 6 to 8 digit rule but are cut to six when stored.
  sevenDigits["card"]["bin"] = "5555555";
  json fifteen = attempt("att_08");
  // The bin still has eight digits, but on a 15-digit card it is cut to six.
  fifteen["card"]["pan_length"] = 15;
  json noLength = attempt("att_09");
  // With the length unknown, the eight digits are not kept whole either; the shorter form is the
  // fallback.
  noLength["card"]["pan_length"] = nullptr;
  json noCard = attempt("att_10");
  noCard["card"] = nullptr;
  // Card and risk are both allowed to be null. The attempt is kept, with empty strings for their
  // text fields and no risk score.
  noCard["risk"] = nullptr;
  json cardInIssuer = attempt("att_11");
  // A card number inside the issuer name does not refuse the page. The number is removed during
  // normalisation while the start of the name stays.
  cardInIssuer["card"]["issuer"] = "Bank 4111 1111 1111 1111";
  json longIssuer = attempt("att_12");
  std::string e200;
  for (int i = 0; i < 200; i++) e200 += "\xc3\xa9";  // 200 characters, 400 bytes
  longIssuer["card"]["issuer"] = e200;

  clientHarness h;
  h.server.script({{200, page({specific, generic, none, lowerNetwork, given, pending, sevenDigits,
                               fifteen, noLength, noCard, cardInIssuer, longIssuer})
                             .dump()}});
  // The limit is raised to 20 because the 12 attempts would break the page rule at the 10 used
  // elsewhere.
  auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), kSince, "", 20,
                                               checkCorrelation());
  ASSERT_THAT(p, IsOk());
  // Shows that none was dropped, which also makes the fixed indexes below line up with att_01 to
  // att_12.
  ASSERT_EQ(p->Attempts.size(), 12u);
  const auto& a = p->Attempts;
  EXPECT_EQ(a[0].FailureCategory, "insufficient_funds");
  EXPECT_EQ(a[1].FailureCategory, "do_not_honor");
  EXPECT_EQ(a[2].FailureCategory, "other");
  EXPECT_EQ(a[3].FailureCategory, "incorrect_details");
  EXPECT_EQ(a[3].NetworkDeclineCode, "n7");
  EXPECT_EQ(a[4].FailureCategory, "blocked_by_risk");  // the merchant's own wins
  EXPECT_EQ(a[5].FailureCategory, "");                 // only a failed attempt has one
  EXPECT_EQ(a[0].BIN, "55555555");
  EXPECT_EQ(a[6].BIN, "555555");
  EXPECT_EQ(a[7].BIN, "555555");
  EXPECT_EQ(a[8].BIN, "555555");
  EXPECT_EQ(a[9].BIN, "");
  EXPECT_EQ(a[9].CardBrand, "");
  EXPECT_EQ(a[9].Funding, "");
  EXPECT_EQ(a[9].IssuerName, "");
  EXPECT_EQ(a[9].RiskScore, std::nullopt);
  EXPECT_EQ(a[9].RiskLevel, "");
  EXPECT_EQ(a[10].IssuerName.find("4111 1111 1111 1111"), std::string::npos) << a[10].IssuerName;
  EXPECT_TRUE(a[10].IssuerName.starts_with("Bank ")) << a[10].IssuerName;
  // The rule accepts 200 characters, but the stored name is cut at 200 bytes. For these two-byte
  // characters that leaves 100 of them.
  EXPECT_EQ(a[11].IssuerName, e200.substr(0, 200));
}

// One attempt that fails validation costs just itself, not the page, and the Dropped count tells
// the caller about the gap.
TEST(AttemptNormalise, InvalidAttemptsAreDroppedAndCounted) {
  json zero = attempt("att_2", "2026-10-15T10:00:05Z");
  zero["attempted_at"] = "0001-01-01T00:00:00Z";  // fails the platform's own validation
  clientHarness h;
  h.server.script({{200, page({attempt("att_1"), zero}, "cGFnZToy", true).dump()}});
  auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), kSince, "", 10,
                                               checkCorrelation());
  ASSERT_THAT(p, IsOk());
  ASSERT_EQ(p->Attempts.size(), 1u);
  EXPECT_EQ(p->Attempts[0].ProviderAttemptID, "att_1");
  EXPECT_EQ(p->Dropped, 1);
  // The kept attempt alone would give 10:00:01Z, and a later read from there would fetch the
  // dropped attempt again.
  EXPECT_TRUE(p->MaxUpdatedAt.Equal(at("2026-10-15T10:00:05Z")));  // kept from the dropped one
  // The record counts what the merchant returned, one kept and one dropped, rather than what the
  // caller receives.
  EXPECT_EQ(h.recorder->records.at(0).ResultCount, std::optional<std::int64_t>(2));
  EXPECT_EQ(h.recorder->records.at(0).Outcome, "ok");
}

// ---- Failures of the call ---------------------------------------------------------------------

TEST(AttemptCall, BadRequestToACursorIsAnExpiredCursor) {
  struct row {
    const char* name;
    std::string cursor;
    int status;
    std::string code;
    bool expired;
  };
  // The error becomes an expired cursor when both conditions hold: a cursor was sent and the
  // answer was 400. Each of the other two rows takes one condition away.
  const std::vector<row> rows = {
      {"cursor_400", "cGFnZToy", 400, "invalid_request", true},
      {"no_cursor_400", "", 400, "invalid_request", false},
      {"cursor_404", "cGFnZToy", 404, "not_found", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    h.server.script({{r.status, envelope(r.code)}});
    auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), kSince, r.cursor, 10,
                                                 checkCorrelation());
    ASSERT_FALSE(p);
    EXPECT_EQ(Is(p.error(), psp::ErrCursorExpired), r.expired) << p.error().Text();
    // Holds for a 400 with or without a cursor, so this test alone does not tell the caller that
    // the cursor was at fault.
    EXPECT_EQ(invalidRequestAnswer(p.error()), r.status == 400);
    // The provider's own error stays reachable through the wrapping. The null check has to stop
    // the test because the next line dereferences the pointer.
    ASSERT_NE(As<psp::ProviderError>(p.error()), nullptr);
    EXPECT_EQ(As<psp::ProviderError>(p.error())->Status, r.status);
    if (r.expired) {
      // An expired cursor matches both sentinels, so code that treats them differently has to ask
      // for ErrCursorExpired first.
      EXPECT_TRUE(Is(p.error(), psp::ErrInvalidRequest));
      EXPECT_TRUE(p.error().Text().starts_with(psp::ErrCursorExpired.Text() + ": " +
                                               psp::ErrInvalidRequest.Text() + ": "))
          << p.error().Text();
    }
  }
}

// Answers no merchant should send: each ends in an error value, never a crash.
TEST(AttemptCall, HostileAnswers) {
  json deep = json::array();
  // Wraps the array a hundred times, giving 101 levels, to try the parser's depth handling.
  for (int i = 0; i < 100; i++) deep = json::array({deep});
  std::string big = onePage().dump();
  // Done on the text because the JSON library cannot hold 1e400 in a double. The text edits here
  // replace the first match, so they rely on the baseline's 1999 and 64 not occurring earlier in
  // the dump.
  big.replace(big.find("1999"), 4, "1e400");
  std::string huge = onePage().dump();
  // Twenty digits, above the int64 maximum of about 9.2e18, so the value must be refused and not
  // wrapped or rounded.
  huge.replace(huge.find("1999"), 4, "99999999999999999999");
  std::string scoreFraction = onePage().dump();
  scoreFraction.replace(scoreFraction.find("64"), 2, "64.5");
  std::string badUTF8 = onePage().dump();
  // The bytes go in after the dump, since dump() throws on invalid UTF-8 in its default mode.
  badUTF8.replace(badUTF8.find("Example"), 7, "Ex\xff\xfe");
  json nullAttempt = page(json::array({nullptr}));
  json attemptsObject = onePage();
  attemptsObject["attempts"] = json::object();
  json stringScore = onePage();
  stringScore["attempts"][0]["risk"]["score"] = "64";
  json caseKey = onePage();
  // Added beside the correct status key, not in place of it. The decoder and page rules still find
  // what they need, so refusing this page is left to the schema.
  caseKey["attempts"][0]["Status"] = "failed";

  struct row {
    const char* name;
    std::string body;
    // False for the key_in_other_case row, the one fault here that needs schema validation to be
    // noticed.
    bool rulesRefuse;  // the decoding and page rules alone refuse it too
  };
  const std::vector<row> rows = {
      {"empty", "", true},
      {"null", "null", true},
      {"array", "[]", true},
      {"object", "{}", true},
      {"truncated", onePage().dump().substr(0, 120), true},
      {"deep", json{{"attempts", deep}}.dump(), true},
      {"exponent_too_large", big, true},
      {"amount_beyond_int64", huge, true},
      {"score_fraction", scoreFraction, true},
      {"invalid_utf8", badUTF8, true},
      {"null_attempt", nullAttempt.dump(), true},
      {"attempts_object", attemptsObject.dump(), true},
      {"score_as_string", stringScore.dump(), true},
      {"key_in_other_case", caseKey.dump(), false},
      {"trailing_garbage", onePage().dump() + "}", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    h.server.script({{200, r.body}});
    auto p = clientInternal::listPaymentAttempts(*h.client, caseContext(), kSince, "", 10,
                                                 checkCorrelation());
    ASSERT_FALSE(p);
    EXPECT_THAT(p, ErrorIs(psp::ErrContractViolation));
    EXPECT_EQ(h.recorder->records.at(0).Outcome, "contract_violation");

    // Runs the same body a second time without the schema, to show that decoding and the page
    // rules hold up on their own.
    wireAttemptList list;
    Status decoded = decode(r.body, list);
    // Normalises only what was decoded; otherwise the decoding error is carried over, so both
    // outcomes can be checked through one Result.
    Result<psp::AttemptPage> page =
        decoded ? list.normalize(kSince, 10) : Result<psp::AttemptPage>(Fail(decoded.error()));
    EXPECT_EQ(!page, r.rulesRefuse);
    if (!page) {
      // Even without the schema the failure has to be a contract violation, so that callers handle
      // both layers alike.
      EXPECT_TRUE(asViolation(page.error())) << page.error().Text();
    }
  }
}

// ---- Encoding ---------------------------------------------------------------------------------

TEST(AttemptEncoding, SameInstantSameEncoding) {
  // Two pages that differ just in how their times are written must encode to the same text.
  // Otherwise comparing encodings would report a change where there is none.
  psp::AttemptPage a;
  a.Attempts.push_back(psp::PaymentAttempt{.ProviderAttemptID = "att_1",
                                           .Amount = {1999, "EUR"},
                                           .AttemptedAt = at("2026-10-15T12:00:00+02:00")});
  a.MaxUpdatedAt = at("2026-10-15T12:00:01.5+02:00");
  psp::AttemptPage b = a;
  // 12:00:00+02:00 and 10:00:00Z are one instant, and below it .5 and .500 are the same fraction;
  // both differences must vanish in the encoding.
  b.Attempts[0].AttemptedAt = at("2026-10-15T10:00:00Z");
  b.MaxUpdatedAt = at("2026-10-15T10:00:01.500Z");
  EXPECT_EQ(psp::EncodeJSON(a), psp::EncodeJSON(b));
  json j = json::parse(*psp::EncodeJSON(a));
  EXPECT_EQ(j["MaxUpdatedAt"], "2026-10-15T10:00:01.5Z");
  EXPECT_EQ(j["Attempts"][0]["Amount"], (json{{"Minor", 1999}, {"Currency", "EUR"}}));
  // An unset optional is written as an explicit null, so the key is present either way.
  EXPECT_TRUE(j["Attempts"][0]["RiskScore"].is_null());
  EXPECT_TRUE(j["Attempts"][0]["Presentment"].is_null());
  // A score of 0 is a real value and must encode differently from the null in the other page.
  b.Attempts[0].RiskScore = 0;
  EXPECT_NE(psp::EncodeJSON(a), psp::EncodeJSON(b));
}

}  // namespace
}  // namespace tallyvet::merchant
