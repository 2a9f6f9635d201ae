// The refund checks against a merchant that breaks one duty at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "conformance/checks.h"
#include "support/fake_merchant.h"
#include "support/fakes.h"
#include "support/printers.h"

namespace tallyvet::conformance {
namespace {

using namespace ktest;
using namespace testsupport;

// The tail shared by the five retryable_mismatch lines in the flipped-flags test. It begins with a
// space because it is appended straight after a detail such as "the over-refund answered 422
// (refused)".
const std::string kFlagText =
    " with retryable true; term 7 makes it false. Paylark acts on the status only, but the flag "
    "must agree with it";

// The over-refund and the replay of its key both match here, so cases tell them apart by count: 1
// is the first call, 2 the replay. The plain refund's key ends in ":refund" and does not match.
matcher overRefund() { return keyed("refund", ":refund:over"); }
matcher theRefund() { return keyed("refund", ":refund", 1); }  // and its replay
// The conflicting call reuses the refund's key, so the amount is what separates the two: 1 minor
// unit for the refund and its replay, 2 for the conflict. A fault on one therefore leaves the
// other alone.
matcher theConflict() { return keyed("refund", ":refund", 2); }
matcher reads(const std::string& op) { return keyed(op); }

// The expected lines follow the status more than the code given here: failWith(503, "unavailable",
// true) is reported as http_503 with "(server_error)". With 422 the code does matter, since it is
// read as the refusal, as in "answered not_refundable".
faultFn failWith(int status, const std::string& code, bool retryable) {
  return answer(fakeMerchant::error(status, code, retryable));
}

// One way to break the merchant. The setup changes a fresh kitRun before it runs, and want names
// the report lines that the breach should affect, plus some that it must leave passing. It need
// not list the whole report. Where a lineWant ends in true, its detail is just the beginning of
// the real one, as with "4 keys read again".
struct Case {
  std::string what;
  std::function<void(kitRun&)> setup;
  std::vector<lineWant> want;
};

// Runs the kit once per case, with the case's name attached to whatever fails.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new kitRun for each case keeps faults, refunds and recorded requests from leaking into the
    // next one.
    kitRun k;
    c.setup(k);
    auto got = k.run();
    // A check that fails is a line in the report, not an error from run(), so even a badly broken
    // merchant must give OK here. The assertion also guards the dereference below. Being fatal, it
    // leaves this function, and the cases after it do not run.
    ASSERT_THAT(got, IsOk()) << c.what;
    expectLines(*got, c.want, c.what);
  }
}

// The over-refund is one minor unit more than the remainder: the fixture has 1999 left, so 2000 is
// sent. Two lines come from it. refund_over_refundable judges the first answer, and
// refused_key_final then replays the key, reads its operation and reads the transaction again. The
// second line is skipped when the first call brought no refusal, as there is then no refused key
// to hold final.
TEST(KitOverRefund, EachWayTheMerchantCanGetItWrong) {
  runCases({
      {"the over-refund executes",
       [](kitRun& k) { k.merchant.overRefundExecutes = true; },
       {{"refund_over_refundable", "failed", "over_refund_executed",
         "a refund of 20.00 USD, one minor unit over the remainder, succeeded: the merchant must "
         "refuse it with amount_exceeds_refundable (term 3)"},
        {"refused_key_final", "skipped", "", "not run: the over-refund was not refused"}}},
      {"the over-refund fails without a refusal",
       [](kitRun& k) {
         // A 503 is a failure and not a refusal, so it says nothing final about the key and
         // refused_key_final is skipped instead of failed.
         k.merchant.fault = from(1, overRefund(), failWith(503, "unavailable", true));
       },
       {{"refund_over_refundable", "failed", "http_503", "refund answered 503 (server_error)"},
        {"refused_key_final", "skipped", "", "not run: the over-refund did not answer a refusal"}}},
      // The refused key is replayed and read all the same, and holds.
      {"the over-refund is refused with another code",
       [](kitRun& k) {
         // Written without a count so that the first call and the replay are both refused with the
         // same code. The refusal goes through the merchant's own refuse(), under the request's
         // key, so get_operation agrees with it too. That is why refused_key_final passes although
         // the code is the wrong one.
         k.merchant.fault = [](const request& r, fakeMerchant& m) -> std::optional<reply> {
           // An empty optional means that the fault has no answer of its own, and the merchant
           // handles the request as usual.
           if (!overRefund()(r)) return std::nullopt;
           return m.refuse(r.key, "refund", kTransaction, "", "not_refundable");
         };
       },
       {{"refund_over_refundable", "failed", "refusal_code_mismatch",
         "the over-refund was refused with not_refundable; the contract's code is "
         "amount_exceeds_refundable"},
        {"refused_key_final", "passed", "",
         "the refused key replayed refused, get_operation reported it failed, and no money moved"},
        {"operation_states", "passed", "", "4 keys read again", true}}},
      {"the refused key executes when replayed",
       [](kitRun& k) {
         // Count 2 leaves the first over-refund properly refused, so refund_over_refundable
         // passes, and makes the replay answer success for 2000 minor units. The reply is canned
         // and adds nothing to the merchant's refunds: the answer alone fails the line.
         // operation_states then reads 3 keys instead of 4, because this key is no longer held to
         // be final.
         k.merchant.fault = from(2, overRefund(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(refundResult(r.key, 2000, "succeeded", "re_sbx_9"));
         });
       },
       {{"refund_over_refundable", "passed", "",
         "a real refund one minor unit over the remainder was refused with "
         "amount_exceeds_refundable (state class), retryable false"},
        {"refused_key_final", "failed", "refused_key_not_final",
         "replaying the refused key executed the refund: a refusal is final for its key"},
        {"operation_states", "passed", "", "3 keys read again", true}}},
      {"the refused key answers another refusal when replayed",
       [](kitRun& k) {
         // The replay is still a 422 refusal, but a final refusal has to repeat its original code,
         // so another code fails the line as well.
         k.merchant.fault = from(2, overRefund(), failWith(422, "not_refundable", false));
       },
       {{"refused_key_final", "failed", "refused_key_not_final",
         "replaying the refused key answered not_refundable instead of "
         "amount_exceeds_refundable"}}},
      {"the replay of the refused key fails",
       [](kitRun& k) {
         // A replay that fails outright shows neither that the key is final nor that it is not, so
         // the line carries http_500 and not refused_key_not_final.
         k.merchant.fault = from(2, overRefund(), failWith(500, "internal_error", true));
       },
       {{"refused_key_final", "failed", "http_500",
         "replaying the refused key: refund answered 500 (server_error)"}}},
      {"get_operation fails for the refused key",
       [](kitRun& k) {
         // The replay itself is refused correctly here. What fails is the read of the key's
         // operation, and the key then drops out of operation_states, which reads 3 keys.
         k.merchant.fault =
             from(1, keyed("get_operation", ":refund:over"), failWith(503, "unavailable", true));
       },
       {{"refused_key_final", "failed", "http_503",
         "get_operation for the refused key: get_operation answered 503 (server_error)"},
        {"operation_states", "passed", "", "3 keys read again", true}}},
      {"get_operation reports another refusal for the refused key",
       [](kitRun& k) {
         k.merchant.fault = [](const request& r, fakeMerchant& m) -> std::optional<reply> {
           // Alters the stored operation and then lets the merchant answer from it. The state is
           // still failed and only the refusal differs, so the check has to compare both.
           if (keyed("get_operation", ":refund:over")(r)) m.ops[r.key].refusal = "not_refundable";
           return std::nullopt;
         };
       },
       {{"refused_key_final", "failed", "refused_key_not_final",
         "get_operation answered failed for the refused key; it must be failed with "
         "amount_exceeds_refundable"}}},
      // The key still counts as final: operation_states reads it again.
      {"money moves under the refused key",
       [](kitRun& k) {
         // thenChange lets the merchant handle the request first and alters its state afterwards.
         // The replay is thus answered with the right refusal while 5 minor units appear in
         // refunds[], which only a new read of the transaction reveals. refund_executes still
         // passes: these 5 units were there before the refund, and it judges what the refund
         // itself adds.
         k.merchant.fault = from(2, overRefund(), thenChange([](fakeMerchant& m, const request&) {
                                   m.refunds.push_back({5, ""});
                                 }));
       },
       {{"refused_key_final", "failed", "refused_key_not_final",
         "the transaction's refunds changed under a refused key"},
        {"refund_executes", "passed", "",
         "a refund of 0.01 USD executed once and refunds[] lists it under Paylark's key"},
        {"operation_states", "passed", "", "4 keys read again", true}}},
      {"the transaction cannot be read again after the refused key",
       [](kitRun& k) {
         // Fails one get_transaction, the one that follows the read of the refused key's
         // operation. The fault has to be spent after that, since the later checks read the
         // transaction as well and are expected to go on.
         k.merchant.fault = onceAfter(keyed("get_operation", ":refund:over"),
                                      reads("get_transaction"), failWith(404, "not_found", false));
       },
       {{"refused_key_final", "failed", "not_found",
         "re-reading the transaction: get_transaction answered 404"},
        {"operation_states", "passed", "", "3 keys read again", true}}},
      {"the fixture's remainder is the largest amount",
       [](kitRun& k) { k.merchant.amount = std::numeric_limits<std::int64_t>::max(); },
       {{"refund_over_refundable", "failed", "fixture_not_refundable",
         "the fixture transaction's remainder is the largest amount the contract can carry, so no "
         "refund one minor unit over it can be sent; designate a fixture with a smaller amount"},
        {"refused_key_final", "skipped", "", "not run: no over-refund could be sent"},
        {"refund_executes", "passed", "",
         "a refund of 0.01 USD executed once and refunds[] lists it under Paylark's key"}}},
  });
}

// Looks at the requests that reached the merchant, where the case above looks at the report lines
// for the same fixture.
TEST(KitOverRefund, TheLargestRemainderSendsNoOverRefund) {
  kitRun k;
  // The remainder is then the highest value of std::int64_t, and one minor unit more cannot be
  // represented in that type.
  k.merchant.amount = std::numeric_limits<std::int64_t>::max();
  ASSERT_THAT(k.run(), IsOk());
  // Other refunds may be sent, since refund_executes still runs on this fixture. Just the
  // over-refund's key must be absent.
  for (const request& r : k.merchant.seen("refund")) EXPECT_FALSE(r.keyEndsWith(":refund:over"));
}

TEST(KitOverRefund, FlagsThatDisagreeFailTheirLinesAndTheChecksGoOn) {
  kitRun k;
  // The statuses and codes stay right and the flag alone is wrong. Each of the five lines that
  // look at a refusal or a conflict fails by itself, while refund_executes, which rests on a
  // success, passes.
  k.merchant.retryableFlipped = true;
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  // operation_states still reads 4 keys: a wrong flag on the refusal does not stop the refused key
  // from counting as final.
  expectLines(
      *got,
      {{"refund_over_refundable", "failed", "retryable_mismatch",
        "the over-refund answered 422 (refused)" + kFlagText},
       {"refused_key_final", "failed", "retryable_mismatch",
        "the replay of the refused over-refund answered 422 (refused)" + kFlagText},
       {"refund_executes", "passed", "",
        "a refund of 0.01 USD executed once and refunds[] lists it under Paylark's key"},
       {"refund_conflict", "failed", "retryable_mismatch",
        "the key reused with another amount answered 409 (idempotency_conflict)" + kFlagText},
       {"cancel_conflict", "failed", "retryable_mismatch",
        "the key reused with other parameters answered 409 (idempotency_conflict)" + kFlagText},
       {"cancel_refused_key", "failed", "retryable_mismatch",
        "the second cancellation answered 422 (refused)" + kFlagText},
       {"operation_states", "passed", "", "4 keys read again", true}},
      "flipped flags");
  // run() returned OK above, yet the verdict is negative. Whether the kit could run and whether
  // the merchant passed are separate answers.
  EXPECT_FALSE(got->Passed);
}

// refund_executes needs a refund that succeeded or settled, was added once to the transaction and
// is listed under its key with its amount. The replay and the conflict build on that refund, so
// when one of these conditions fails, both are skipped with the reason.
TEST(KitRefund, EachWayTheMerchantCanGetItWrong) {
  const std::string notRun = "not run: ";
  auto skippedBoth = [&](const std::string& why) {
    return std::vector<lineWant>{{"refund_replay", "skipped", "", notRun + why},
                                 {"refund_conflict", "skipped", "", notRun + why}};
  };
  // Puts one expected line in front of others. Calls can be nested, which is how the pending cases
  // add cancel_executes and operation_states before the two skipped lines.
  auto with = [](lineWant first, std::vector<lineWant> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  // The declared capability and the merchant's behaviour are switched together so that they agree.
  // The refund is then the whole remainder, 1999 minor units on the untouched fixture, instead of
  // 1.
  auto noPartial = [](kitRun& k) {
    k.caps.PartialRefunds = false;
    k.merchant.partialRefunds = false;
  };
  runCases({
      {"a fully refunded fixture without partial refunds",
       [&](kitRun& k) {
         noPartial(k);
         // 1999 of 1999 is already refunded. Without partial refunds the amount to send would be
         // the remainder, which is 0, so the check stops before sending a refund and blames the
         // fixture.
         k.merchant.refunds = {{1999, ""}};
       },
       with({"refund_executes", "failed", "fixture_not_refundable",
             "the fixture transaction has nothing left to refund"},
            skippedBoth("nothing left to refund"))},
      {"a fully refunded fixture with partial refunds",
       [](kitRun& k) {
         // The same empty remainder, but with partial refunds the amount is a fixed 1 minor unit.
         // It is sent, and the line reports the merchant's own refusal, already_refunded.
         k.merchant.refunds = {{1999, ""}};
       },
       with({"refund_executes", "failed", "unexpected_outcome",
             "refund answered 422 with refusal already_refunded"},
            skippedBoth("the refund did not execute"))},
      {"the refund fails",
       [](kitRun& k) {
         k.merchant.fault = from(1, theRefund(), failWith(500, "internal_error", true));
       },
       with({"refund_executes", "failed", "http_500", "refund answered 500 (server_error)"},
            skippedBoth("the refund did not execute"))},
      {"the refund is listed twice", [](kitRun& k) { k.merchant.refundAppliedTwice = true; },
       with({"refund_executes", "failed", "executed_twice",
             "one refund of 0.01 USD added 0.02 USD to the charge's refunds"},
            skippedBoth("the refund did not execute once"))},
      {"the refund is not listed",
       [](kitRun& k) {
         // The merchant executes the refund and answers success, and then its entry is removed.
         // The reply is therefore correct, and the missing money shows only when the transaction
         // is read again.
         k.merchant.fault =
             from(1, theRefund(),
                  thenChange([](fakeMerchant& m, const request&) { m.refunds.pop_back(); }));
       },
       with({"refund_executes", "failed", "refund_not_reported",
             "the succeeded refund of 0.01 USD is not in the transaction's refunds[]"},
            skippedBoth("the refund is not reported"))},
      {"the refund is listed without its key",
       [](kitRun& k) { k.merchant.refundWithoutKey = true; },
       with({"refund_executes", "failed", "refund_not_traced",
             "refunds[] lists the refund without Paylark's idempotency key (term 1, "
             "traceability)"},
            skippedBoth("the refund is not traced"))},
      {"the refund is listed under another key",
       [](kitRun& k) {
         // The entry keeps its amount, so the total adds up and the key is the only thing wrong.
         // It fails with the same code as an entry without a key.
         k.merchant.fault = from(1, theRefund(), thenChange([](fakeMerchant& m, const request&) {
                                   m.refunds.back().key = std::string(kTenant) + ":someone:else";
                                 }));
       },
       with({"refund_executes", "failed", "refund_not_traced",
             "refunds[] lists the refund without Paylark's idempotency key (term 1, "
             "traceability)"},
            skippedBoth("the refund is not traced"))},
      {"the refund is listed under its key with another amount",
       [&](kitRun& k) {
         // A refund of 1 minor unit could not be split into two entries, so this case needs the
         // full refund.
         noPartial(k);
         // theRefund() matches an amount of 1 and would miss this call, hence the matcher with
         // 1999.
         k.merchant.fault = from(1, keyed("refund", ":refund", 1999),
                                 thenChange([](fakeMerchant& m, const request&) {
                                   // The entry under the right key drops to 1000 and a second one
                                   // without a key holds the other 999. The total is still 1999,
                                   // so comparing sums would not notice: the entry under the key
                                   // must carry the full amount. The change to back() has to come
                                   // before push_back, which makes another entry the last one.
                                   m.refunds.back().minor = 1000;
                                   m.refunds.push_back({999, ""});
                                 }));
       },
       with({"refund_executes", "failed", "refund_not_traced",
             "refunds[] lists the refund without Paylark's idempotency key (term 1, "
             "traceability)"},
            skippedBoth("the refund is not traced"))},
      {"the refund stays pending", [](kitRun& k) { k.merchant.pendingReads = 1000; },
       with({"refund_executes", "failed", "outcome_not_settled",
             "the pending refund was still pending after 2m0s"},
            with({"cancel_executes", "failed", "outcome_not_settled",
                  "the pending cancellation was still pending after 2m0s"},
                 with({"operation_states", "passed", "",
                       "2 keys read again: final states held and a key never sent is unknown; "
                       "pending was observed while an outcome settled"},
                      skippedBoth("the refund did not settle"))))},
      {"the pending refund settles failed",
       [](kitRun& k) {
         // The first read still finds the operation pending and the next finds it settled as
         // failed. These settings are not tied to one kind of call, so the cancellation ends the
         // same way and its line is expected too.
         k.merchant.pendingReads = 1;
         k.merchant.settleRefusal = "x_processor_declined";
       },
       with({"refund_executes", "failed", "outcome_not_settled",
             "the pending refund settled failed with x_processor_declined"},
            with({"cancel_executes", "failed", "outcome_not_settled",
                  "the pending cancellation settled failed with x_processor_declined"},
                 skippedBoth("the refund did not settle")))},
      {"the pending refund's outcome cannot be read",
       [](kitRun& k) {
         // The refund must be pending for the check to call get_operation on its key at this
         // point. The fault names that key, so the cancellation, pending as well, is not affected.
         k.merchant.pendingReads = 1;
         k.merchant.fault =
             from(1, keyed("get_operation", ":refund"), failWith(503, "unavailable", true));
       },
       with({"refund_executes", "failed", "http_503",
             "get_operation for the pending refund: get_operation answered 503 (server_error)"},
            skippedBoth("the refund did not settle"))},
      {"the transaction cannot be read after the refund",
       [](kitRun& k) {
         // The refund has succeeded by now, but without the read after it there is no proof that
         // it ran once and is listed, so the line fails and the replay and conflict are not tried.
         k.merchant.fault =
             onceAfter(theRefund(), reads("get_transaction"), failWith(404, "not_found", false));
       },
       with({"refund_executes", "failed", "not_found",
             "re-reading the transaction: get_transaction answered 404"},
            skippedBoth("the transaction could not be read"))},
      {"the refund cancels the subscription",
       [](kitRun& k) {
         // The money part of the refund is right, so refund_executes passes and the change to the
         // subscription is reported on one_effect_per_call alone.
         k.merchant.fault =
             from(1, theRefund(),
                  thenChange([](fakeMerchant& m, const request&) { m.phase = "canceled"; }));
       },
       {{"one_effect_per_call", "failed", "side_effect",
         "the refund changed the fixture subscription: a refund never cancels (term 2)"},
        {"refund_executes", "passed", "",
         "a refund of 0.01 USD executed once and refunds[] lists it under Paylark's key"}}},
      {"the refund sets the subscription to end",
       [](kitRun& k) {
         // The phase stays as it was and just the scheduled end is set, so comparing phases would
         // not be enough to catch it.
         k.merchant.fault =
             from(1, theRefund(),
                  thenChange([](fakeMerchant& m, const request&) { m.cancelAtPeriodEnd = true; }));
       },
       {{"one_effect_per_call", "failed", "side_effect",
         "the refund changed the fixture subscription: a refund never cancels (term 2)"}}},
      {"the subscription cannot be read after the refund",
       [](kitRun& k) {
         // Unlike a failed read of the transaction, this leaves refund_executes passing, since
         // that line does not depend on the subscription.
         k.merchant.fault =
             onceAfter(theRefund(), reads("get_subscription"), failWith(404, "not_found", false));
       },
       {{"one_effect_per_call", "failed", "not_found",
         "re-reading the subscription after the refund: get_subscription answered 404"},
        {"refund_executes", "passed", "",
         "a refund of 0.01 USD executed once and refunds[] lists it under Paylark's key"}}},
  });
}

// Pending is an allowed answer as long as it settles in time: the run passes as a whole, and
// operation_states mentions that pending was observed.
TEST(KitRefund, APendingRefundThatSettlesPasses) {
  kitRun k;
  k.merchant.pendingReads = 2;
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->Passed);
  const Check executed = lineOf(*got, "refund_executes");
  EXPECT_EQ(executed.Result, "passed");
  // The refund calls begin with the over-refund at 0 and its replay at 1, so index 2 is the refund
  // itself. The line must cite that call and not the get_operation reads that settled it.
  EXPECT_EQ(executed.RequestID, k.merchant.seen("refund")[2].requestID);
  EXPECT_EQ(lineOf(*got, "operation_states").Detail,
            "4 keys read again: final states held and a key never sent is unknown; pending was "
            "observed while an outcome settled");
  EXPECT_EQ(k.sleeps.size(), 4u);  // two waits for each of the refund and the cancellation
  // The wait between reads stays at two seconds and does not grow.
  for (Duration d : k.sleeps) EXPECT_EQ(d, std::chrono::seconds(2));
}

TEST(KitRefund, ALatencyOverTheBudgetFailsTheLine) {
  kitRun k;
  // Every reading 10 ms after the one before, so that every call takes some time.
  k.cfg.Clock = std::make_shared<testsupport::fakeClock>(testsupport::kTestEpoch,
                                                         std::chrono::milliseconds(10));
  // One nanosecond is below the 10 ms between two clock readings, so a timed refund is over
  // budget. It also explains the "0 ms" in the detail below: the budget is less than one whole
  // millisecond.
  k.cfg.MutationBudget = std::chrono::nanoseconds(1);
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  const Check executed = lineOf(*got, "refund_executes");
  EXPECT_EQ(executed.Code, "latency_budget_exceeded");
  // The measured time depends on how often the clock is read during the call, so the test checks
  // the text on both sides of it and leaves the number open.
  EXPECT_TRUE(executed.Detail.starts_with("refund answered correctly in ")) << executed.Detail;
  EXPECT_TRUE(executed.Detail.ends_with(" ms; the budget for it is 0 ms")) << executed.Detail;
  EXPECT_EQ(executed.RequestID, k.merchant.seen("refund")[2].requestID);
  // The reads keep their own budget.
  EXPECT_EQ(lineOf(*got, "operation_states").Result, "passed");
}

// The replay and the conflict: the conflict is held against the latest read of the transaction
// before it.
TEST(KitRefund, ReplayAndConflict) {
  const lineWant conflictPassed{
      "refund_conflict", "passed", "",
      "the key with another amount was refused with idempotency_conflict, retryable false, and "
      "nothing ran"};
  // The merchant answers this call with the proper refusal and refunds anyway, so the answer looks
  // right and the transaction is what gives it away.
  const lineWant conflictExecuted{"refund_conflict", "failed", "conflict_executed",
                                  "the conflicting call was refused and still refunded"};
  const lineWant replayPassed{"refund_replay", "passed", "",
                              "the replay returned the original result and refunded nothing more"};
  const lineWant replayTwice{
      "refund_replay", "failed", "executed_twice",
      "replaying the key refunded again: the same key never executes twice (term 1)"};
  // Serves two cases: a replay with another status and a replay with another refund id. Either
  // difference is enough to fail the line.
  const lineWant replayDiffers{
      "refund_replay", "failed", "replay_result_differs",
      "replaying the key answered another result than the refund it executed"};
  runCases({
      // The replay's extra refund is the replay's fault, not the conflicting call's.
      {"the replay refunds again",
       [](kitRun& k) { k.merchant.replayRefundsAgain = true; },
       {replayTwice, conflictPassed}},
      {"the replay refunds again and the conflicting call executes",
       [](kitRun& k) {
         // Two breaches in one run, each of which must land on its own line. That works because
         // the conflict is compared with the read made after the replay, which already includes
         // the replay's extra refund.
         k.merchant.replayRefundsAgain = true;
         k.merchant.conflictExecutes = true;
       },
       {replayTwice, conflictExecuted}},
      {"the conflicting call executes",
       [](kitRun& k) { k.merchant.conflictExecutes = true; },
       {replayPassed, conflictExecuted}},
      // Without the replay's read-back the conflict is held against the after-read.
      {"the replay fails and the conflicting call executes",
       [](kitRun& k) {
         k.merchant.conflictExecutes = true;
         // The replay gets a canned 500. The conflict has another amount, so this fault does not
         // match it and it still executes.
         k.merchant.fault = from(2, theRefund(), failWith(500, "internal_error", true));
       },
       {{"refund_replay", "failed", "http_500",
         "replaying the refund: refund answered 500 (server_error)"},
        conflictExecuted}},
      {"the replay's read-back fails",
       [](kitRun& k) {
         // nth(2, ...) waits for the replay. With plain theRefund() the fault would hit the read
         // after the refund itself, and both lines would be skipped. It fails one read, so the
         // conflict can still be checked against its own.
         k.merchant.fault = onceAfter(nth(2, theRefund()), reads("get_transaction"),
                                      failWith(404, "not_found", false));
       },
       {{"refund_replay", "failed", "not_found",
         "re-reading the transaction: get_transaction answered 404"},
        conflictPassed}},
      {"the replay answers pending with the same refund",
       [](kitRun& k) {
         // The amount and the refund id are those of the original and just the status differs,
         // since the refund it repeats had succeeded.
         k.merchant.fault = from(2, theRefund(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(refundResult(r.key, 1, "pending", "re_sbx_1"));
         });
       },
       {replayDiffers, conflictPassed}},
      {"the replay answers another refund",
       [](kitRun& k) {
         k.merchant.fault = from(2, theRefund(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(refundResult(r.key, 1, "succeeded", "re_sbx_7"));
         });
       },
       {replayDiffers}},
      {"the conflict is refused with a refusal code",
       [](kitRun& k) {
         // A 422 does refuse the call, but as a judgement on the refund. Reusing a key with
         // another amount has to be refused as a conflict, 409 idempotency_conflict.
         k.merchant.fault = from(1, theConflict(), failWith(422, "not_refundable", false));
       },
       {replayPassed,
        {"refund_conflict", "failed", "conflict_not_refused",
         "the key with another amount was refused with not_refundable instead of 409 "
         "idempotency_conflict"}}},
      {"the conflict answers 400",
       [](kitRun& k) {
         k.merchant.fault = from(1, theConflict(), failWith(400, "invalid_request", false));
       },
       {{"refund_conflict", "failed", "conflict_not_refused",
         "the key with another amount was not refused with 409 idempotency_conflict: refund "
         "answered 400 (invalid_request)"}}},
      {"the conflict answers 2xx",
       [](kitRun& k) {
         // The reply claims success while nothing is added to the merchant's refunds, so the line
         // fails on the answer and not on money that moved.
         k.merchant.fault = from(1, theConflict(), [](const request& r, fakeMerchant&) {
           return std::optional<reply>(refundResult(r.key, 2, "succeeded", "re_sbx_8"));
         });
       },
       {{"refund_conflict", "failed", "conflict_not_refused",
         "the key with another amount answered 2xx: it must be refused with 409 "
         "idempotency_conflict"}}},
      {"the transaction cannot be read after the conflict",
       [](kitRun& k) {
         // The 409 was correct, but that nothing ran can be shown only by reading the transaction
         // again, so the line fails without that read.
         k.merchant.fault =
             onceAfter(theConflict(), reads("get_transaction"), failWith(404, "not_found", false));
       },
       {replayPassed,
        {"refund_conflict", "failed", "not_found",
         "re-reading the transaction: get_transaction answered 404"}}},
  });
}

TEST(KitRefund, WithoutPartialRefundsTheConflictIsOneUnitOverTheRemainder) {
  kitRun k;
  k.caps.PartialRefunds = false;
  k.merchant.partialRefunds = false;
  // 499 of the 1999 was refunded earlier under another key, which leaves 1500, the 15.00 USD
  // expected below. The earlier entry must not be taken for the kit's own refund.
  k.merchant.refunds = {{499, std::string(kTenant) + ":earlier"}};
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(lineOf(*got, "refund_executes").Detail,
            "a refund of 15.00 USD executed once and refunds[] lists it under Paylark's key");
  const std::vector<request> refunds = k.merchant.seen("refund");
  // Five calls in order: the over-refund, its replay, the refund of 1500, its replay and the
  // conflict. The count is asserted before the indexing below relies on it. The conflict needs an
  // amount other than 1500, and one unit over the remainder gives 1501, the same amount as the
  // over-refund but under the refund's key.
  ASSERT_EQ(refunds.size(), 5u);
  EXPECT_EQ(refunds[0].amountMinor(), 1501);  // the over-refund
  EXPECT_EQ(refunds[4].amountMinor(), 1501);  // the conflict
  EXPECT_TRUE(got->Passed);
}

}  // namespace
}  // namespace tallyvet::conformance
