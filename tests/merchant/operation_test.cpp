// Operation status against a loopback merchant: the query refused before sending, the request on
// the wire, the structural rules, the echoes, and the finality rules that return the value
// together with the violation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "merchant/harness.h"
#include "merchant/ops/operation.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::IsOk;

using namespace internal;
using namespace mtest;
using json = nlohmann::ordered_json;

// The key as the merchant sees it: the tenant, a colon, then the IdempotencyKey that refundQuery()
// sets. If either "k1" changes without the other, the path check and the key echoes stop matching.
const std::string kWireKey = std::string(kTenant) + ":k1";

// The query the tests start from. Its target, amount and currency (ch_1001, 1999, USD) equal those
// in refundResultJSON(), so an unedited query passes the echo checks and a row fails for its own
// edit alone.
psp::OperationQuery refundQuery() {
  psp::OperationQuery q;
  q.IdempotencyKey = "k1";
  q.ActionID = kActionID;
  q.Kind = psp::OperationKind(psp::kOperationRefund);
  q.TargetRef = "ch_1001";
  q.Amount = money::Amount{1999, "USD"};
  return q;
}

// Built from the refund query so that the key and action id stay the same. The amount is cleared
// because a cancel result echoes none; atPeriodEnd is what gets compared with the result's
// at_period_end.
psp::OperationQuery cancelQuery(bool atPeriodEnd = false) {
  psp::OperationQuery q = refundQuery();
  q.Kind = psp::OperationKind(psp::kOperationCancelSubscription);
  q.TargetRef = "sub_1001";
  q.Amount = {};
  q.AtPeriodEnd = atPeriodEnd;
  return q;
}

// The key is pasted between two raw strings without escaping, so kWireKey must not contain a quote
// or a backslash; otherwise json::parse throws.
json refundResultJSON() {
  return json::parse(R"({"idempotency_key":")" + kWireKey + R"(","status":"succeeded",
    "transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},
    "refund_ref":"re_5001","processed_at":"2026-10-15T12:00:03Z"})");
}

// A refund still under way has no reference and no processing time yet. The reference stays
// present as null, while processed_at is dropped altogether.
json pendingRefundResultJSON() {
  json r = refundResultJSON();
  r["status"] = "pending";
  r["refund_ref"] = nullptr;
  r.erase("processed_at");
  return r;
}

// at_period_end is fixed to false here, which is why a query made with cancelQuery(true) disagrees
// with this result.
json cancelResultJSON(const char* status = "succeeded") {
  json r = json::parse(R"({"idempotency_key":")" + kWireKey + R"(","status":"succeeded",
    "subscription_ref":"sub_1001","at_period_end":false,"effective_at":"2026-10-15T12:00:03Z"})");
  r["status"] = status;
  // A pending cancel has not taken effect, so its time is null; the client is then expected to
  // leave CanceledAt unset.
  if (std::string_view(status) == "pending") r["effective_at"] = nullptr;
  return r;
}

// A succeeded refund operation.
json succeeded() {
  // The base document for the other operation builders below, which change a copy of it. Its own
  // status and the status inside result are separate fields, and several rows make them differ on
  // purpose.
  json j;
  j["idempotency_key"] = kWireKey;
  j["status"] = "succeeded";
  j["operation"] = "refund";
  j["target_ref"] = "ch_1001";
  j["result"] = refundResultJSON();
  j["updated_at"] = "2026-10-15T12:00:04Z";
  return j;
}

// Nothing but the key and the status is allowed here: adding an update time, an operation, a
// result or a refusal turns the answer into a violation.
json unknown() { return json{{"idempotency_key", kWireKey}, {"status", "unknown"}}; }

// A reversal keeps the original succeeded result and changes only the outer status and times. The
// failed status is acceptable because reversed_at stands beside a refund result; without it, a
// refusal would be needed.
json reversed() {
  json j = succeeded();
  j["status"] = "failed";
  j["reversed_at"] = "2026-10-20T08:30:00Z";
  j["updated_at"] = "2026-10-20T08:30:00Z";
  return j;
}

json refused(const char* code = "amount_exceeds_refundable") {
  json j = succeeded();
  j["status"] = "failed";
  // The result has to go, since a refusal together with a result is refused as a violation.
  j.erase("result");
  // The tab in the message is deliberate: the "refused" row expects a space in its place in the
  // decoded text.
  j["refusal"] = json{{"code", code}, {"message", "Above\twhat can still be refunded."}};
  return j;
}

json cancelled(const char* status = "succeeded") {
  json j = succeeded();
  j["status"] = status;
  j["operation"] = "cancel_subscription";
  j["target_ref"] = "sub_1001";
  // The result never takes a failed status from here: with status "failed" the outer document says
  // failed while the result still says succeeded, the same shape as a reversal.
  j["result"] = cancelResultJSON(std::string_view(status) == "pending" ? "pending" : "succeeded");
  return j;
}

// The document is taken by value, so the edit works on a copy and the builders can be shared
// between rows.
json with(json j, std::function<void(json&)> edit) {
  edit(j);
  return j;
}

// Returns the violation's detail first and the text of its cause second, with an empty text when
// there is no cause. An error that is no violation gives a marker that matches no expected detail,
// and its own text then shows up in the failure message.
std::pair<std::string, std::string> violationOf(const Error& err) {
  std::optional<violation> v = asViolation(err);
  if (!v) return {"(no violation)", err.Text()};
  return {v->detail, v->cause ? v->cause->Text() : std::string()};
}

// ---- Before anything is sent ------------------------------------------------------------------

TEST(GetOperation, RefusedBeforeSending) {
  // The rows compare the whole text, prefix included, so a change in the sentinel's wording does
  // not break them but a change in the reason does.
  const std::string invalid = psp::ErrInvalidRequest.Text() + ": ";
  struct row {
    const char* name;
    std::function<void(psp::OperationQuery&)> edit;
    std::string text;
  };
  // Each edit spoils an otherwise good refund query. The rows with two faults fix the order of the
  // checks, since only the first fault found is reported.
  const std::vector<row> rows = {
      {"kind_capitalised", [](auto& q) { q.Kind = psp::OperationKind("Refund"); },
       invalid + "unknown operation kind \"Refund\""},
      {"kind_empty", [](auto& q) { q.Kind = psp::OperationKind(""); },
       invalid + "unknown operation kind \"\""},
      {"kind_a_read", [](auto& q) { q.Kind = psp::OperationKind("get_subscription"); },
       invalid + "unknown operation kind \"get_subscription\""},
      // The kind before the key, the key before the target.
      {"kind_before_key",
       [](auto& q) {
         // Both the kind and the key are wrong; the expected text names the kind, so the kind must
         // be tested first.
         q.Kind = psp::OperationKind("void");
         q.IdempotencyKey = "";
       },
       invalid + "unknown operation kind \"void\""},
      {"key_empty", [](auto& q) { q.IdempotencyKey = ""; },
       invalid + "idempotency key is required"},
      {"key_before_target",
       [](auto& q) {
         // Both the key and the target are wrong; the expected text names the key.
         q.IdempotencyKey = "";
         q.TargetRef = "ch/1";
       },
       invalid + "idempotency key is required"},
      {"target_with_slash", [](auto& q) { q.TargetRef = "ch/1001"; },
       invalid + "target_ref is not a merchant reference"},
      {"target_empty", [](auto& q) { q.TargetRef = ""; },
       invalid + "target_ref is not a merchant reference"},
      {"target_card_shaped", [](auto& q) { q.TargetRef = "4111111111111111"; },
       invalid + "target_ref is not a merchant reference"},
      {"action_not_a_uuid", [](auto& q) { q.ActionID = "act_1"; },
       invalid + "a merchant provider mutation needs its action id"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new harness for each row keeps the lists of requests and call records empty at the start,
    // which the last two checks rely on. No answer is scripted because no request should arrive.
    clientHarness h;
    psp::OperationQuery q = refundQuery();
    r.edit(q);
    Answer<psp::Operation> a = h.client->GetOperation(Context::Background(), q);
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.err->Text(), r.text);
    // Callers tell refusals apart by the sentinel and not by the text, so the match is checked on
    // its own as well.
    EXPECT_TRUE(Is(*a.err, psp::ErrInvalidRequest));
    EXPECT_FALSE(a.value);
    EXPECT_TRUE(h.server.seen().empty());
    // A query refused up front leaves no call record either; records belong to calls that reached
    // the merchant.
    EXPECT_TRUE(h.recorder->records.empty());
  }
}

// Follows one good call from end to end: the request the server saw, the call record, the receipt
// and the decoded value.
TEST(GetOperation, ReadsTheWireKeyWithoutAKeyHeader) {
  clientHarness h;
  h.server.script({{200, succeeded().dump()}});
  Answer<psp::Operation> a = h.client->GetOperation(caseContext(), refundQuery());
  // Stops here on failure, because the value is dereferenced further down.
  ASSERT_TRUE(a.ok()) << (a.err ? a.err->Text() : "no value");
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The tenant-prefixed key travels in the path, not the caller's bare "k1".
  EXPECT_EQ(seen[0].path, "/mp/v1/operations/" + kWireKey);
  EXPECT_EQ(seen[0].body, "");
  // This is a read, so the key identifies the operation asked about and is not sent as the header
  // of a mutation.
  EXPECT_FALSE(seen[0].headers.count("Idempotency-Key"));
  EXPECT_TRUE(seen[0].signatureVerifies);
  // The query's ActionID doubles as the correlation id, which is why the call record below names
  // its kind as "action".
  EXPECT_EQ(seen[0].header("X-HV-Correlation-Id"), kActionID);
  EXPECT_EQ(seen[0].header("X-HV-Channel"), "staff");
  ASSERT_EQ(h.recorder->records.size(), 1u);
  const CallRecord& rec = h.recorder->records[0];
  EXPECT_EQ(rec.Operation, "get_operation");
  EXPECT_EQ(rec.IdempotencyKey, kWireKey);
  EXPECT_EQ(rec.CorrelationKind, "action");
  EXPECT_EQ(std::string(rec.Outcome), "ok");
  EXPECT_EQ(a.receipt.Kind, "operation");
  EXPECT_EQ(a.receipt.Digest.size(), 64u);

  const psp::Operation& op = *a.value;
  EXPECT_EQ(op.Status, "succeeded");
  EXPECT_TRUE(op.UpdatedAt.Equal(*ParseRFC3339("2026-10-15T12:00:04Z")));
  EXPECT_FALSE(op.ReversedAt);
  EXPECT_FALSE(op.Refusal);
  EXPECT_FALSE(op.Cancel);
  // A refund query fills Refund and leaves Cancel unset; the cancel rows further down check the
  // opposite.
  ASSERT_TRUE(op.Refund);
  EXPECT_EQ(op.Refund->ProviderRefundID, "re_5001");
  EXPECT_EQ(op.Refund->State, "succeeded");
  EXPECT_EQ(op.Refund->Amount, (money::Amount{1999, "USD"}));
}

// ---- Answers ---------------------------------------------------------------------------------

struct answerRow {
  const char* name;
  // Applied to a fresh refundQuery(); the cancel rows replace the query entirely.
  std::function<void(psp::OperationQuery&)> query;
  json answer;
  std::string detail;    // the violation; empty when none
  // Left empty where another row already pins the wording and only the detail matters.
  std::string text;      // its text; empty: not compared
  bool value;            // the value comes back (alone, or with the violation)
  std::string recorded;  // outcome of the call record
  // Holds the violation's detail, or the refusal's code when the outcome is "refused"; empty when
  // the outcome is "ok".
  std::string recordedDetail;
  // Defaults to an empty function, so rows may omit it; the loop tests for that before calling.
  std::function<void(const psp::Operation&)> check{};
};

// For rows that ask with the plain refund query and no earlier knowledge of the key.
void noEdit(psp::OperationQuery&) {}

TEST(GetOperation, Answers) {
  const Time reversal = *ParseRFC3339("2026-10-20T08:30:00Z");
  // Builds a check on the refund's State. State follows the status of the operation, not that of
  // the result inside it: a succeeded operation with a pending result gives "succeeded", and a
  // reversal whose result still says succeeded gives "failed".
  auto refundState = [](const char* state) {
    return [state](const psp::Operation& op) {
      // A fatal assertion returns from the enclosing function, which must return void. Here it
      // leaves only this lambda, so the row loop goes on.
      ASSERT_TRUE(op.Refund);
      EXPECT_EQ(op.Refund->State, state);
    };
  };
  // Takes a pointer to a bool member and returns an edit that sets it, so one helper serves all
  // three Previously flags.
  auto flag = [](bool psp::OperationQuery::*f) {
    return [f](psp::OperationQuery& q) { q.*f = true; };
  };
  // The flags tell the client what the caller already learned about the key. Each of them makes
  // "unknown" a violation; the failed and succeeded flags also limit which later outcomes are
  // acceptable.
  const auto failedBefore = flag(&psp::OperationQuery::PreviouslyFailed);
  const auto succeededBefore = flag(&psp::OperationQuery::PreviouslySucceeded);
  // Being acknowledged says nothing about the outcome, so a succeeded answer passes with this
  // flag; only "unknown" contradicts it.
  const auto acknowledged = flag(&psp::OperationQuery::PreviouslyAcknowledged);
  const std::string cv = "contract_violation";

  // Rows with a detail fall into two groups. Structural and echo violations return no value,
  // because the answer cannot be tied to the query. Finality violations return the value with the
  // error, because the answer itself is sound and only contradicts what was known before.
  const std::vector<answerRow> rows = {
      // Unknown: only for a key the merchant never answered.
      {"unknown_never_sent", noEdit, unknown(), "", "", true, "ok", "",
       [](const psp::Operation& op) {
         EXPECT_EQ(op.Status, "unknown");
         EXPECT_FALSE(op.Refund || op.Cancel || op.Refusal || op.ReversedAt);
         // The answer has no updated_at, so the time stays zero; callers must not read it as a
         // real moment.
         EXPECT_TRUE(op.UpdatedAt.IsZero());
       }},
      {"unknown_after_acknowledged", acknowledged, unknown(), "unknown_after_answer",
       "unknown for a key the merchant had answered", true, cv, "unknown_after_answer",
       [](const psp::Operation& op) { EXPECT_EQ(op.Status, "unknown"); }},
      {"unknown_after_failed", failedBefore, unknown(), "unknown_after_answer", "", true, cv,
       "unknown_after_answer"},
      {"unknown_after_succeeded", succeededBefore, unknown(), "unknown_after_answer", "", true, cv,
       "unknown_after_answer"},
      // Pending and succeeded.
      {"pending", noEdit,
       with(succeeded(),
            [](json& j) {
              // Both statuses have to become pending. The next row changes just this one and is
              // refused.
              j["status"] = "pending";
              j["result"] = pendingRefundResultJSON();
            }),
       "", "", true, "ok", "", refundState("pending")},
      {"pending_with_succeeded_result", noEdit,
       with(succeeded(), [](json& j) { j["status"] = "pending"; }), "status_mismatch",
       "a pending operation with a result that is not pending", false, cv, "status_mismatch"},
      {"succeeded_with_pending_result", noEdit,
       with(succeeded(), [](json& j) { j["result"] = pendingRefundResultJSON(); }), "", "", true,
       "ok", "", refundState("succeeded")},
      {"succeeded_with_would_succeed_result", noEdit,
       with(succeeded(),
            [](json& j) {
              // Shaped like a dry-run result, with no key, reference or time. The expected detail
              // is status_mismatch, so this passes the schema and is stopped by the status rule,
              // before the null key could count as a key mismatch.
              j["result"]["status"] = "would_succeed";
              j["result"]["idempotency_key"] = nullptr;
              j["result"]["refund_ref"] = nullptr;
              j["result"].erase("processed_at");
            }),
       "status_mismatch", "a result that is not pending or succeeded", false, cv,
       "status_mismatch"},
      // A reversal after success is the one change allowed.
      {"reversal", noEdit, reversed(), "", "", true, "ok", "",
       [&](const psp::Operation& op) {
         // The reversal time must appear on the operation and again on the refund, while the
         // refund id from the original success is kept.
         EXPECT_EQ(op.Status, "failed");
         ASSERT_TRUE(op.ReversedAt);
         EXPECT_TRUE(op.ReversedAt->Equal(reversal));
         ASSERT_TRUE(op.Refund);
         EXPECT_EQ(op.Refund->State, "failed");
         ASSERT_TRUE(op.Refund->ReversedAt);
         EXPECT_TRUE(op.Refund->ReversedAt->Equal(reversal));
         EXPECT_EQ(op.Refund->ProviderRefundID, "re_5001");
       }},
      {"reversal_after_succeeded", succeededBefore, reversed(), "", "", true, "ok", "",
       refundState("failed")},
      {"reversal_after_failed", failedBefore, reversed(), "", "", true, "ok", ""},
      // A refusal is recorded as one.
      {"refused", noEdit, refused(), "", "", true, "refused", "amount_exceeds_refundable",
       [](const psp::Operation& op) {
         EXPECT_EQ(op.Status, "failed");
         EXPECT_FALSE(op.Refund);
         ASSERT_TRUE(op.Refusal);
         EXPECT_EQ(op.Refusal->Code, "amount_exceeds_refundable");
         // The class is derived from the code: this one gives "state", while x_manual_review in
         // the next row gives "guard".
         EXPECT_EQ(op.Refusal->Class, "state");
         // The tab that refused() puts after "Above" has become a space.
         EXPECT_EQ(op.Refusal->Message, "Above what can still be refunded.");
       }},
      {"refused_by_a_custom_guard", noEdit, refused("x_manual_review"), "", "", true, "refused",
       "x_manual_review",
       [](const psp::Operation& op) {
         ASSERT_TRUE(op.Refusal);
         EXPECT_EQ(op.Refusal->Class, "guard");
       }},
      {"refused_after_failed", failedBefore, refused(), "", "", true, "refused",
       "amount_exceeds_refundable"},
      // Finality.
      {"refused_after_succeeded", succeededBefore, refused(), "succeeded_then_changed",
       "a succeeded key reported another outcome than a reversal", true, cv,
       "succeeded_then_changed",
       [](const psp::Operation& op) {
         // The contradicting answer is still readable: the refusal arrives beside the violation so
         // that the caller can see what the merchant now claims.
         ASSERT_TRUE(op.Refusal);
         EXPECT_EQ(op.Refusal->Code, "amount_exceeds_refundable");
       }},
      {"pending_after_succeeded", succeededBefore,
       with(succeeded(),
            [](json& j) {
              // Going back to pending also breaks finality. After a success, the only different
              // outcome accepted is a reversal.
              j["status"] = "pending";
              j["result"] = pendingRefundResultJSON();
            }),
       "succeeded_then_changed", "", true, cv, "succeeded_then_changed"},
      {"succeeded_after_failed", failedBefore, succeeded(), "failed_then_succeeded",
       "a failed key reported another outcome", true, cv, "failed_then_succeeded",
       refundState("succeeded")},
      // The failed flag is tested first.
      {"succeeded_after_failed_and_succeeded",
       [](psp::OperationQuery& q) { q.PreviouslyFailed = q.PreviouslySucceeded = true; },
       with(succeeded(),
            [](json& j) {
              // Pending conflicts with an earlier success too, as the pending_after_succeeded row
              // shows. Getting failed_then_succeeded here therefore proves which flag was looked
              // at first.
              j["status"] = "pending";
              j["result"] = pendingRefundResultJSON();
            }),
       "failed_then_succeeded", "", true, cv, "failed_then_succeeded"},
      {"succeeded_after_acknowledged", acknowledged, succeeded(), "", "", true, "ok", ""},
      // Echoes.
      {"another_key", noEdit,
       with(succeeded(), [](json& j) { j["idempotency_key"] = kWireKey + "0"; }), "key_mismatch",
       "get_operation answered for another key", false, cv, "key_mismatch"},
      {"result_with_another_key", noEdit,
       with(succeeded(), [](json& j) { j["result"]["idempotency_key"] = "k1"; }), "key_mismatch",
       "the result echoes another idempotency key", false, cv, "key_mismatch"},
      {"another_operation", noEdit, with(cancelled(), [](json& j) { j["target_ref"] = "ch_1001"; }),
       "operation_mismatch", "the key was used for another operation", false, cv,
       "operation_mismatch"},
      {"another_target", noEdit,
       with(succeeded(),
            [](json& j) {
              // The operation and its result agree on ch_1002, so the mismatch can only come from
              // comparing with the query. The next row changes the result alone and expects a
              // different text.
              j["target_ref"] = "ch_1002";
              j["result"]["transaction_ref"] = "ch_1002";
            }),
       "target_mismatch", "the key was used for another target", false, cv, "target_mismatch"},
      {"result_for_another_target", noEdit,
       with(succeeded(), [](json& j) { j["result"]["transaction_ref"] = "ch_1002"; }),
       "target_mismatch", "the result names another transaction", false, cv, "target_mismatch"},
      {"another_amount", noEdit,
       with(succeeded(), [](json& j) { j["result"]["amount"]["amount_minor"] = 999; }),
       "amount_mismatch", "echoed amount differs from the request", false, cv, "amount_mismatch"},
      {"another_currency", noEdit,
       with(succeeded(), [](json& j) { j["result"]["amount"]["currency"] = "EUR"; }),
       "currency_mismatch", "echoed currency differs from the request", false, cv,
       "currency_mismatch"},
      // Cancellations.
      {"cancel_succeeded", [](auto& q) { q = cancelQuery(); }, cancelled(), "", "", true, "ok", "",
       [](const psp::Operation& op) {
         ASSERT_TRUE(op.Cancel);
         EXPECT_FALSE(op.Refund);
         EXPECT_EQ(op.Cancel->ProviderSubscriptionID, "sub_1001");
         // The cancel's State is "canceled" and not the wire status "succeeded"; CanceledAt comes
         // from the result's effective_at.
         EXPECT_EQ(op.Cancel->State, "canceled");
         ASSERT_TRUE(op.Cancel->CanceledAt);
         EXPECT_TRUE(op.Cancel->CanceledAt->Equal(*ParseRFC3339("2026-10-15T12:00:03Z")));
         EXPECT_FALSE(op.Cancel->Pending);
       }},
      {"cancel_pending", [](auto& q) { q = cancelQuery(); }, cancelled("pending"), "", "", true,
       "ok", "",
       [](const psp::Operation& op) {
         ASSERT_TRUE(op.Cancel);
         EXPECT_TRUE(op.Cancel->Pending);
         // State stays empty while the cancel is pending, so callers have to look at Pending and
         // not wait for a state named "pending".
         EXPECT_EQ(op.Cancel->State, "");
         EXPECT_FALSE(op.Cancel->CanceledAt);
       }},
      {"cancel_with_another_at_period_end", [](auto& q) { q = cancelQuery(true); }, cancelled(),
       "status_mismatch", "the result has another at_period_end", false, cv, "status_mismatch"},
      {"cancel_asked_refund_answered", [](auto& q) { q = cancelQuery(); },
       with(succeeded(), [](json& j) { j["target_ref"] = "sub_1001"; }), "operation_mismatch", "",
       false, cv, "operation_mismatch"},
      // What operation.json forbids is refused by the schema first.
      {"unknown_with_updated_at", noEdit,
       with(unknown(), [](json& j) { j["updated_at"] = "2026-10-15T12:00:04Z"; }), "schema_invalid",
       "", false, cv, "schema_invalid"},
      {"failed_cancel_with_reversal", [](auto& q) { q = cancelQuery(); },
       with(cancelled(),
            [](json& j) {
              // A cancel cannot be reversed. Through the client the schema catches this first; the
              // Agree test gives the same combination to agree() directly and gets
              // status_mismatch.
              j["status"] = "failed";
              j["reversed_at"] = "2026-10-20T08:30:00Z";
            }),
       "schema_invalid", "", false, cv, "schema_invalid"},
      {"refusal_with_result", noEdit,
       with(refused(), [](json& j) { j["result"] = refundResultJSON(); }), "schema_invalid", "",
       false, cv, "schema_invalid"},
      {"updated_at_without_offset", noEdit,
       with(succeeded(), [](json& j) { j["updated_at"] = "2026-10-15T12:00:04"; }),
       "schema_invalid", "", false, cv, "schema_invalid"},
      {"target_card_shaped", noEdit,
       with(succeeded(), [](json& j) { j["target_ref"] = "ord_2026101500012"; }),
       "card_number_in_field", "", false, cv, "card_number_in_field"},
  };
  for (const answerRow& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    // The answer is sent with status 200 in every row, so whatever is refused is refused because
    // of its body.
    h.server.script({{200, r.answer.dump()}});
    psp::OperationQuery q = refundQuery();
    r.query(q);
    Answer<psp::Operation> a = h.client->GetOperation(Context::Background(), q);
    // Exactly one request, even when the answer is a violation: the client does not ask again.
    ASSERT_EQ(h.server.seen().size(), 1u);
    // Compared for all rows, with or without an error, because a finality violation returns both.
    ASSERT_EQ(a.value.has_value(), r.value) << (a.err ? a.err->Text() : "no error");
    if (r.detail.empty()) {
      // The message is evaluated only when the expectation fails, that is, when there is an error
      // to dereference.
      EXPECT_FALSE(a.err) << a.err->Text();
    } else {
      ASSERT_TRUE(a.err);
      EXPECT_TRUE(Is(*a.err, psp::ErrContractViolation));
      EXPECT_FALSE(Is(*a.err, psp::ErrOutcomeUnknown));  // a read's violation is final
      auto [detail, text] = violationOf(*a.err);
      EXPECT_EQ(detail, r.detail);
      if (!r.text.empty()) {
        EXPECT_EQ(text, r.text);
      }
    }
    // A value that comes with a violation still has its receipt, so the disputed answer can be
    // traced.
    if (r.value) {
      EXPECT_EQ(a.receipt.Kind, "operation");
      EXPECT_FALSE(a.receipt.RequestID.empty());
    }
    // One record per call whatever the outcome. A refusal is not an error to the caller, yet the
    // record calls it "refused".
    ASSERT_EQ(h.recorder->records.size(), 1u);
    EXPECT_EQ(std::string(h.recorder->records[0].Outcome), r.recorded);
    EXPECT_EQ(h.recorder->records[0].Detail, r.recordedDetail);
    if (r.check && a.value) r.check(*a.value);
  }
}

// ---- The structural rules alone --------------------------------------------------------------

TEST(GetOperation, Agree) {
  // Calls agree() directly, with neither the schema nor a query involved. Combinations that the
  // schema would stop earlier therefore reach the structural rules, and no echo is checked.
  auto base = [] {
    wireOperation w;
    w.idempotency_key = kWireKey;
    w.status = "succeeded";
    w.operation = "refund";
    w.target_ref = "ch_1001";
    // The result is kept as raw JSON text inside the wire struct, so the rows can put in text that
    // is blank, cut short or of the wrong type.
    w.result.JSON = refundResultJSON().dump();
    w.updated_at = "2026-10-15T12:00:04Z";
    return w;
  };
  // The smallest operation that agrees: other fields stay at their defaults, and the rows add one
  // at a time to show that each is refused.
  auto bare = [] {
    wireOperation w;
    w.idempotency_key = kWireKey;
    w.status = "unknown";
    return w;
  };
  const std::string pendingResult = pendingRefundResultJSON().dump();
  struct row {
    const char* name;
    wireOperation w;
    std::string detail;  // empty: agrees
    std::string text;
  };
  // Takes the struct by value, so each row edits its own copy.
  auto edit = [](wireOperation w, std::function<void(wireOperation&)> e) {
    e(w);
    return w;
  };
  const std::string sm = "status_mismatch";
  const std::string si = "schema_invalid";
  const std::string noRefusal = "failed needs a refusal, or a refund result with reversed_at";
  // Blank text and a null with spaces around it count as no result. Any other result must decode
  // to an object before the status is looked at: "nul" under "unknown" is reported as undecodable,
  // not as carrying too much.
  const std::vector<row> rows = {
      {"succeeded", base(), "", ""},
      {"unknown", bare(), "", ""},
      {"unknown_with_blank_result", edit(bare(), [](auto& w) { w.result.JSON = " \n\t "; }), "",
       ""},
      {"unknown_with_null_result", edit(bare(), [](auto& w) { w.result.JSON = " null "; }), "", ""},
      {"result_an_array", edit(base(), [](auto& w) { w.result.JSON = "[1]"; }), si,
       "result does not decode"},
      {"result_status_a_number", edit(base(), [](auto& w) { w.result.JSON = R"({"status":5})"; }),
       si, "result does not decode"},
      {"result_cut", edit(base(), [](auto& w) { w.result.JSON = R"({"status":)"; }), si,
       "result does not decode"},
      // Rule 1 comes before the rest.
      {"unknown_with_undecodable_result", edit(bare(), [](auto& w) { w.result.JSON = "nul"; }), si,
       "result does not decode"},
      {"unknown_with_updated_at",
       edit(bare(), [](auto& w) { w.updated_at = "2026-10-15T12:00:04Z"; }), sm,
       "unknown carries more than the key"},
      {"unknown_with_operation", edit(bare(), [](auto& w) { w.operation = "refund"; }), sm,
       "unknown carries more than the key"},
      {"unknown_with_result", edit(bare(), [&](auto& w) { w.result.JSON = pendingResult; }), sm,
       "unknown carries more than the key"},
      {"unknown_with_refusal",
       edit(bare(),
            [](auto& w) {
              // The contents are arbitrary, since the presence of a refusal is what breaks the
              // rule.
              w.refusal = wireRefusal{"a", "b"};
            }),
       sm, "unknown carries more than the key"},
      {"status_outside", edit(base(), [](auto& w) { w.status = "Succeeded"; }), si,
       "status is not one of its values"},
      {"status_empty", edit(base(), [](auto& w) { w.status = ""; }), si,
       "status is not one of its values"},
      {"operation_outside", edit(base(), [](auto& w) { w.operation = "charge"; }), si,
       "operation is not one of its values"},
      {"operation_missing", edit(base(), [](auto& w) { w.operation = ""; }), si,
       "operation is not one of its values"},
      {"no_target", edit(base(), [](auto& w) { w.target_ref = ""; }), sm,
       "an operation without its target or update time"},
      {"no_updated_at", edit(base(), [](auto& w) { w.updated_at.reset(); }), sm,
       "an operation without its target or update time"},
      {"pending_without_result",
       edit(base(),
            [](auto& w) {
              // A JSON null counts as absent, so this pending operation lacks the result it needs.
              w.status = "pending";
              w.result.JSON = "null";
            }),
       sm, "pending needs a result and nothing else"},
      {"succeeded_with_reversal",
       edit(base(), [](auto& w) { w.reversed_at = "2026-10-20T08:30:00Z"; }), sm,
       "succeeded needs a result and nothing else"},
      {"succeeded_with_refusal",
       edit(base(),
            [](auto& w) {
              w.refusal = wireRefusal{"a", "b"};
            }),
       sm, "succeeded needs a result and nothing else"},
      {"pending_with_pending_result",
       edit(base(),
            [&](auto& w) {
              // Unlike the row after it, which leaves the succeeded result from base() in place
              // and is refused.
              w.status = "pending";
              w.result.JSON = pendingResult;
            }),
       "", ""},
      {"pending_with_succeeded_result", edit(base(), [](auto& w) { w.status = "pending"; }), sm,
       "a pending operation with a result that is not pending"},
      {"result_without_status", edit(base(), [](auto& w) { w.result.JSON = "{}"; }), sm,
       "a result that is not pending or succeeded"},
      {"result_would_succeed",
       edit(base(), [](auto& w) { w.result.JSON = R"({"status":"would_succeed"})"; }), sm,
       "a result that is not pending or succeeded"},
      {"reversal",
       edit(base(),
            [](auto& w) {
              // The result from base() stays, so this is a refund result with a reversal time: one
              // of the two accepted forms of "failed".
              w.status = "failed";
              w.reversed_at = "2026-10-20T08:30:00Z";
            }),
       "", ""},
      {"refusal",
       edit(base(),
            [](auto& w) {
              // The other accepted form of "failed". The result from base() has to be cleared
              // first; the next row leaves it in and is refused.
              w.status = "failed";
              w.result.JSON = "";
              w.refusal = wireRefusal{"not_refundable", "m"};
            }),
       "", ""},
      {"refusal_with_result",
       edit(base(),
            [](auto& w) {
              w.status = "failed";
              w.refusal = wireRefusal{"not_refundable", "m"};
            }),
       sm, "a refusal together with a result or a reversal"},
      {"refusal_with_reversal",
       edit(base(),
            [](auto& w) {
              w.status = "failed";
              w.result.JSON = "";
              // The result is cleared here, so the reversal time alone must be enough to clash
              // with the refusal.
              w.refusal = wireRefusal{"not_refundable", "m"};
              w.reversed_at = "2026-10-20T08:30:00Z";
            }),
       sm, "a refusal together with a result or a reversal"},
      {"failed_cancel_with_reversal",
       edit(base(),
            [](auto& w) {
              // The operation, target and result are all changed to a consistent cancel, leaving
              // the reversal as the only thing wrong: reversed_at excuses a missing refusal for
              // refunds only.
              w.status = "failed";
              w.operation = "cancel_subscription";
              w.target_ref = "sub_1001";
              w.result.JSON = cancelResultJSON().dump();
              w.reversed_at = "2026-10-20T08:30:00Z";
            }),
       sm, noRefusal},
      {"failed_refund_without_reversal", edit(base(), [](auto& w) { w.status = "failed"; }), sm,
       noRefusal},
      {"failed_with_nothing",
       edit(base(),
            [](auto& w) {
              // With no result, refusal or reversal, nothing explains the failure.
              w.status = "failed";
              w.result.JSON = "";
            }),
       sm, noRefusal},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Status s = r.w.agree();
    if (r.detail.empty()) {
      EXPECT_THAT(s, IsOk());
      // Rows that agree have no error to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(s);
    // Compares the detail and the text together, since several rules share status_mismatch and
    // only the text tells them apart.
    EXPECT_EQ(violationOf(s.error()), std::make_pair(r.detail, r.text));
  }
}

// ---- Hostile answers -------------------------------------------------------------------------

TEST(GetOperation, HostileAnswersAreErrorValues) {
  // Bodies that are cut short, of the wrong type, with a repeated or wrongly cased member, with
  // invalid UTF-8, or nested very deeply. The long runs of brackets would exhaust the stack of a
  // parser that recurses without a limit.
  std::vector<std::string> bodies = {
      "",
      "null",
      "{}",
      "[]",
      "{\"idempotency_key\":",
      "{\"idempotency_key\":5,\"status\":\"unknown\"}",
      "{\"idempotency_key\":\"" + kWireKey + "\",\"status\":\"unknown\",\"status\":\"unknown\"}",
      "{\"idempotency_key\":\"" + kWireKey + "\",\"Status\":\"unknown\"}",
      "{\"idempotency_key\":\"" + kWireKey + "\",\"status\":\"\xff\"}",
      std::string(100000, '['),
      "{\"result\":" + std::string(1000, '{') + "}",
      "{\"result\":" + std::string(60, '[') + std::string(60, ']') + "}",
      "{\"idempotency_key\":\"" + kWireKey + "\",\"status\":\"failed\",\"refusal\":[]}",
  };
  const std::string whole = reversed().dump();
  // Cuts the document at every seventh byte: 0, 7, 14 and so on. n stays below the full length, so
  // the closing brace is always missing and no prefix is valid JSON.
  for (std::size_t n = 0; n < whole.size(); n += 7) bodies.push_back(whole.substr(0, n));
  for (const std::string& body : bodies) {
    // Shortened because some bodies are 100000 bytes long.
    SCOPED_TRACE(body.substr(0, 80));
    // Runs the check and the decoder on the body without a server. The decoder gets the same key
    // and query as a real call, so a failure here is due to the body.
    auto d = checkAndDecode(
        kOpGetOperation.Text(),
        [](std::string_view b) { return decodeOperation(kWireKey, refundQuery(), b); }, body);
    // Which violation is reported does not matter here, only that the answer comes back as an
    // error and not as a crash or an exception.
    ASSERT_FALSE(d);
  }
  // The structural test reads a result it was handed raw, without the schema in front.
  for (const std::string& raw :
       {std::string(100000, '['), std::string(100000, '{'), std::string("{\"status\":\"\xc0\"}"),
        std::string("{\"status\":[") + std::string(5000, '[')}) {
    // Every field except the result is good, so the expected schema_invalid can only come from
    // decoding the raw text.
    wireOperation w;
    w.idempotency_key = kWireKey;
    w.status = "succeeded";
    w.operation = "refund";
    w.target_ref = "ch_1001";
    w.updated_at = "2026-10-15T12:00:04Z";
    w.result.JSON = raw;
    Status s = w.agree();
    ASSERT_FALSE(s);
    EXPECT_EQ(violationOf(s.error()).first, "schema_invalid");
  }
}

}  // namespace
}  // namespace tallyvet::merchant
