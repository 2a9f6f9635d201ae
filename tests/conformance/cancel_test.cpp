// The cancellation checks and the operation-state check against a merchant that breaks one duty
// at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conformance/checks.h"
#include "support/fake_merchant.h"
#include "support/printers.h"

namespace tallyvet::conformance {
namespace {

using namespace ktest;
using namespace testsupport;

// The three arguments are chosen separately so that a case can pair a correct status and code with
// a wrong retryable flag, as the last refused-cancellation case below does.
faultFn failWith(int status, const std::string& code, bool retryable) {
  return answer(fakeMerchant::error(status, code, retryable));
}

// The cancellation and its replay (immediate, reason other), the conflict (at period end), the
// second cancellation and its replay.
matcher theCancellation() {
  // A missing at_period_end counts as true here and as false in theConflict, so a request without
  // the field matches neither. The two matchers separate the requests only while the kit may
  // cancel at period end: without that capability the conflict also sends false and would match
  // this one.
  return [](const request& r) {
    return keyed("cancel_subscription", ":cancel")(r) &&
           r.body.value("at_period_end", true) == false;
  };
}
matcher theConflict() {
  return [](const request& r) {
    return keyed("cancel_subscription", ":cancel")(r) && r.body.value("at_period_end", false);
  };
}
// The second cancellation has a key of its own, so it is a new request to the merchant and not
// another use of the first key. Its replay matches too, which is why cases count matches to pick
// one of the two.
matcher again() { return keyed("cancel_subscription", ":cancel:again"); }

// setup changes the merchant or the capabilities before the run starts; want lists the report
// lines the case is about, and what labels a failed expectation.
struct Case {
  std::string what;
  std::function<void(kitRun&)> setup;
  std::vector<lineWant> want;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Each case gets a new run with its own merchant, because a run leaves refunds, stored
    // operations and a cancelled subscription behind.
    kitRun k;
    c.setup(k);
    auto got = k.run();
    // A duty the merchant breaks shows up as a failed line in the report; run itself still
    // succeeds. If it does not, this assertion returns from the function and the remaining cases
    // of the table are not run.
    ASSERT_THAT(got, IsOk()) << c.what;
    expectLines(*got, c.want, c.what);
  }
}

// These three lines depend on an executed cancellation, so whatever stops cancel_executes leaves
// all of them skipped for the same reason.
std::vector<lineWant> skippedRest(const std::string& why) {
  std::vector<lineWant> out;
  for (const char* name : {"cancel_replay", "cancel_conflict", "cancel_refused_key"}) {
    out.push_back({name, "skipped", "", why});
  }
  return out;
}

// rest is taken by value, so the caller's list is untouched. Nested calls read from front to back:
// with(a, with(b, rest)) gives a, b and then rest.
std::vector<lineWant> with(lineWant first, std::vector<lineWant> rest) {
  rest.insert(rest.begin(), std::move(first));
  return rest;
}

// Cases whose fault strikes after the cancellation expect this line first, which shows that the
// fault did not disturb the cancellation itself.
const lineWant kExecuted{"cancel_executes", "passed", "",
                         "an immediate cancellation executed and the subscription is cancelled"};

TEST(KitCancel, TheCancellationItself) {
  // Each fault stops the cancellation check at a different step, in the order of the calls: the
  // read of the transaction before it, the cancellation, the settling of a pending answer, the
  // read of the subscription and the second read of the transaction. The earlier the stop, the
  // more of the later lines are skipped; a failure at the last step touches only
  // one_effect_per_call.
  runCases({
      {"the cancellation is not applied", [](kitRun& k) { k.merchant.cancelNotApplied = true; },
       with(
           {"cancel_executes", "failed", "cancel_not_applied",
            "the subscription is active after a succeeded immediate cancellation"},
           with({"one_effect_per_call", "passed", "", "the refund left the subscription unchanged"},
                skippedRest("not run: the cancellation did not apply")))},
      {"the cancellation fails",
       [](kitRun& k) {
         k.merchant.fault = from(1, theCancellation(), failWith(500, "internal_error", true));
       },
       with({"cancel_executes", "failed", "http_500",
             "cancel_subscription answered 500 (server_error)"},
            skippedRest("not run: the cancellation did not execute"))},
      // The other three lines stay as the run left them.
      {"the transaction cannot be read before the cancellation",
       [](kitRun& k) {
         // The refund conflict asks for 2 minor units, which singles it out from the refund and
         // its replay at 1. After it a correct run reads the transaction twice: once to see that
         // the conflict moved no money, and once before the cancellation. Picking the second read
         // leaves the refund checks intact.
         k.merchant.fault =
             onceAfter(keyed("refund", ":refund", 2), nth(2, keyed("get_transaction")),
                       failWith(404, "not_found", false));
       },
       with({"cancel_executes", "failed", "not_found",
             "reading the transaction before the cancellation: get_transaction answered 404"},
            skippedRest(""))},
      {"the cancellation refunds the charge",
       [](kitRun& k) {
         k.merchant.fault =
             from(1, theCancellation(), thenChange([](fakeMerchant& m, const request&) {
                    // The cancellation is still answered correctly, but the charge gains a refund
                    // that no request asked for. Only the comparison of the transaction before and
                    // after the cancellation can reveal it.
                    m.refunds.push_back({5, ""});
                  }));
       },
       {kExecuted,
        {"one_effect_per_call", "failed", "side_effect",
         "the cancellation refunded the fixture charge: a cancellation never refunds (term 2)"}}},
      {"the transaction cannot be read after the cancellation",
       [](kitRun& k) {
         // Arming the fault by the cancellation spares the earlier reads of the transaction, which
         // the refund checks need.
         k.merchant.fault = onceAfter(theCancellation(), keyed("get_transaction"),
                                      failWith(404, "not_found", false));
       },
       {kExecuted,
        {"one_effect_per_call", "failed", "not_found",
         "re-reading the transaction after the cancellation: get_transaction answered 404"}}},
      {"the subscription cannot be read after the cancellation",
       [](kitRun& k) {
         // The subscription's new state is the proof that the cancellation took effect. Without
         // that read cancel_executes fails, although the merchant did answer the cancellation.
         k.merchant.fault = onceAfter(theCancellation(), keyed("get_subscription"),
                                      failWith(404, "not_found", false));
       },
       with({"cancel_executes", "failed", "not_found",
             "re-reading the subscription: get_subscription answered 404"},
            skippedRest("not run: the subscription could not be read"))},
      {"the pending cancellation's outcome cannot be read",
       [](kitRun& k) {
         // One pending read makes the kit ask get_operation for the cancellation's outcome.
         // Without it that key is first read by operation_states at the end of the run, and the
         // same fault would fail that line instead. The refund is pending as well, but its key
         // does not match and it settles normally.
         k.merchant.pendingReads = 1;
         k.merchant.fault =
             from(1, keyed("get_operation", ":cancel"), failWith(503, "unavailable", true));
       },
       with({"cancel_executes", "failed", "http_503",
             "get_operation for the pending cancellation: get_operation answered 503 "
             "(server_error)"},
            skippedRest("not run: the cancellation did not settle"))},
  });
}

TEST(KitCancel, APendingCancellationThatSettlesCountsItsRead) {
  kitRun k;
  k.merchant.pendingReads = 1;
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  const Check executed = lineOf(*got, "cancel_executes");
  EXPECT_EQ(executed.Result, "passed");
  // The line points at the cancel_subscription call, not at the get_operation read that settled
  // it.
  EXPECT_EQ(executed.RequestID, k.merchant.seen("cancel_subscription")[0].requestID);
  EXPECT_TRUE(got->Passed);
}

TEST(KitCancel, ReplayConflictAndTheSecondCancellation) {
  const std::string flagText =
      " with retryable true; term 7 makes it false. Paylark acts on the status only, but the "
      "flag must agree with it";
  // Where a case counts from 2, the first matching request is answered correctly and the fault
  // starts with its replay; a count of 1 spoils the request itself. Each row therefore fails one
  // line while the checks before it can still pass.
  runCases({
      {"the replay answers pending",
       [](kitRun& k) {
         // Same key, but the status is pending where the original was succeeded, so a replay must
         // repeat the stored result and not just any accepted answer.
         k.merchant.fault = from(2, theCancellation(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(cancelResult(r.key, false, "pending"));
         });
       },
       {kExecuted,
        {"cancel_replay", "failed", "replay_result_differs",
         "replaying the key answered another result than the cancellation it executed"}}},
      {"the replay fails",
       [](kitRun& k) {
         k.merchant.fault = from(2, theCancellation(), failWith(500, "internal_error", true));
       },
       {{"cancel_replay", "failed", "http_500",
         "replaying the cancellation: cancel_subscription answered 500 (server_error)"}}},
      {"the conflict is refused with a refusal code",
       [](kitRun& k) {
         // A refusal with the wrong code and the 400 of the next case share one failure code but
         // not one text: here the refusal's code is named, there the call's status and class are.
         k.merchant.fault = from(1, theConflict(), failWith(422, "already_canceled", false));
       },
       {{"cancel_replay", "passed", "", "the replay returned the original result"},
        {"cancel_conflict", "failed", "conflict_not_refused",
         "the key with other parameters was refused with already_canceled instead of 409 "
         "idempotency_conflict"}}},
      {"the conflict answers 400",
       [](kitRun& k) {
         k.merchant.fault = from(1, theConflict(), failWith(400, "invalid_request", false));
       },
       {{"cancel_conflict", "failed", "conflict_not_refused",
         "the key with other parameters was not refused with 409 idempotency_conflict: "
         "cancel_subscription answered 400 (invalid_request)"}}},
      {"the conflict answers 2xx",
       [](kitRun& k) {
         k.merchant.fault = from(1, theConflict(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(cancelResult(r.key, true, "succeeded"));
         });
       },
       {{"cancel_conflict", "failed", "conflict_not_refused",
         "the key with other parameters answered 2xx: it must be refused with 409 "
         "idempotency_conflict"}}},
      {"the second cancellation succeeds",
       [](kitRun& k) {
         k.merchant.fault = from(1, again(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(cancelResult(r.key, false, "succeeded"));
         });
       },
       {{"cancel_refused_key", "failed", "already_canceled_not_refused",
         "cancelling the cancelled subscription again succeeded: it must be refused with "
         "already_canceled"}}},
      {"the second cancellation is refused with another code",
       [](kitRun& k) {
         k.merchant.fault = from(1, again(), failWith(422, "subscription_not_active", false));
       },
       {{"cancel_refused_key", "failed", "refusal_code_mismatch",
         "cancelling the cancelled subscription again was refused with subscription_not_active; "
         "the contract's code is already_canceled"}}},
      {"the second cancellation fails",
       [](kitRun& k) {
         k.merchant.fault = from(1, again(), failWith(500, "internal_error", true));
       },
       {{"cancel_refused_key", "failed", "http_500",
         "cancel_subscription answered 500 (server_error)"}}},
      {"the refused cancellation's replay is not refused",
       [](kitRun& k) {
         // The second cancellation is refused correctly first, so the line can fail only over its
         // replay: a refused key must stay refused.
         k.merchant.fault = from(2, again(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(cancelResult(r.key, false, "succeeded"));
         });
       },
       {{"cancel_refused_key", "failed", "refused_key_not_final",
         "replaying the refused cancellation did not answer the same refusal"}}},
      {"the refused cancellation's replay is refused with another code",
       [](kitRun& k) {
         // Being refused again is not enough; the replay must carry the code of the first refusal.
         k.merchant.fault = from(2, again(), failWith(422, "subscription_not_active", false));
       },
       {{"cancel_refused_key", "failed", "refused_key_not_final",
         "replaying the refused cancellation did not answer the same refusal"}}},
      {"get_operation reports another refusal for the refused cancellation",
       [](kitRun& k) {
         // Returning nullopt leaves the answer to the merchant, which by then holds the altered
         // refusal. The operation is still reported as failed, as it should be, so it is the
         // refusal's code that fails the line, though the text names only the status.
         k.merchant.fault = [](const request& r, fakeMerchant& m) -> std::optional<reply> {
           if (keyed("get_operation", ":cancel:again")(r)) {
             m.ops[r.key].refusal = "subscription_not_active";
           }
           return std::nullopt;
         };
       },
       {{"cancel_refused_key", "failed", "refused_key_not_final",
         "get_operation answered failed for the refused cancellation"}}},
      {"get_operation fails for the refused cancellation",
       [](kitRun& k) {
         k.merchant.fault =
             from(1, keyed("get_operation", ":cancel:again"), failWith(503, "unavailable", true));
       },
       {{"cancel_refused_key", "failed", "http_503",
         "get_operation for the refused cancellation: get_operation answered 503 (server_error)"}}},
      {"the replay of the refused cancellation has the wrong flag",
       [](kitRun& k) {
         // Status and code are both right here, so the replay counts as the same refusal and only
         // the comparison of the retryable flag can fail the line.
         k.merchant.fault = from(2, again(), failWith(422, "already_canceled", true));
       },
       {{"cancel_refused_key", "failed", "retryable_mismatch",
         "the replay of the refused cancellation answered 422 (refused)" + flagText}}},
  });
}

TEST(KitCancel, WithoutCancelAtPeriodEndTheConflictDiffersByItsReason) {
  kitRun k;
  // The conflict must reuse the key with different parameters. When at_period_end may not be true,
  // the reason has to make the difference: duplicate instead of other.
  k.caps.CancelAtPeriodEnd = false;
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->Passed);
  const std::vector<request> cancels = k.merchant.seen("cancel_subscription");
  // In order: the cancellation, its replay, the conflict, the second cancellation and its replay.
  // Index 2 therefore shares the key of index 0, and index 3 does not.
  ASSERT_EQ(cancels.size(), 5u);
  EXPECT_EQ(cancels[0].body["reason"], "other");
  EXPECT_EQ(cancels[2].body["at_period_end"], false);
  EXPECT_EQ(cancels[2].body["reason"], "duplicate");
  EXPECT_EQ(cancels[3].body["reason"], "other");
  EXPECT_EQ(cancels[0].key, cancels[2].key);
  EXPECT_NE(cancels[0].key, cancels[3].key);
}

TEST(KitOperationStates, EveryKeyIsReadAgain) {
  const std::string never = "a key never sent";
  runCases({
      {"a key never sent answers failed",
       [](kitRun& k) {
         k.merchant.fault = [](const request& r, fakeMerchant&) -> std::optional<reply> {
           if (!keyed("get_operation", ":never_sent")(r)) return std::nullopt;
           // The document is a complete failed operation, so the line fails for the state it
           // reports and not for a malformed body.
           nlohmann::json doc{{"idempotency_key", r.key},
                              {"status", "failed"},
                              {"operation", "refund"},
                              {"target_ref", kTransaction},
                              {"refusal", {{"code", "not_refundable"}, {"message", "x"}}},
                              {"updated_at", "2026-10-15T12:00:03Z"}};
           return reply{200, doc.dump()};
         };
       },
       {{"operation_states", "failed", "unexpected_state",
         "get_operation answered failed for a key never sent; expected unknown"}}},
      {"a key never sent cannot be read",
       [](kitRun& k) {
         k.merchant.fault =
             from(1, keyed("get_operation", ":never_sent"), failWith(500, "internal_error", true));
       },
       {{"operation_states", "failed", "http_500",
         "get_operation for a key never sent: get_operation answered 500 (server_error)"}}},
      {"the executed cancellation cannot be read",
       [](kitRun& k) {
         // Nothing is pending in this run, so the first read of the cancellation's key is the one
         // operation_states makes, and the fault lands on that line.
         k.merchant.fault =
             from(1, keyed("get_operation", ":cancel"), failWith(503, "unavailable", true));
       },
       {{"operation_states", "failed", "http_503",
         "get_operation for the executed cancellation: get_operation answered 503 "
         "(server_error)"}}},
      {"the merchant forgets its keys",
       [](kitRun& k) { k.merchant.operationForgetsKey = true; },
       {{"refused_key_final", "failed", "unknown_after_answer",
         "get_operation for the refused key: get_operation answered 200 with a body that breaks "
         "the contract (unknown_after_answer)",
         true},
        {"operation_states", "failed", "unknown_after_answer",
         "get_operation for the executed refund: get_operation answered 200 with a body that "
         "breaks the contract (unknown_after_answer)",
         true}}},
      // The text keeps its plural for a single key.
      {"only the key never sent is read",
       [](kitRun& k) {
         // Without cancel_subscription among the capabilities no cancellation is sent, and with
         // every refund failing no refund key has an outcome to read again. That leaves the key
         // never sent, hence a count of 1 where a full run reads 4.
         k.caps = psp::MerchantCapabilities{};
         k.caps.Currencies = {"USD"};
         k.merchant.fault = from(1, keyed("refund"), failWith(500, "internal_error", true));
       },
       {{"operation_states", "passed", "",
         "1 keys read again: final states held and a key never sent is unknown; pending was not "
         "observed (the sandbox settled at once)"}}},
  });
}

}  // namespace
}  // namespace tallyvet::conformance
