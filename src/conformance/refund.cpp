// The refund checks: the over-refund and its refused key, the real refund, its replay and the
// key reused with another amount.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/duration.h"
#include "conformance/checks.h"

namespace tallyvet::conformance {

namespace {

// Both limits are reachable in the arithmetic below: the top one also marks a remainder that
// cannot be raised by one, and an amount that must be lowered instead of raised.
constexpr std::int64_t kMaxMinor = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinMinor = std::numeric_limits<std::int64_t>::min();
constexpr std::string_view kExceeds = "amount_exceeds_refundable";

// a - b, held at the ends of the signed 64-bit range.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // On overflow the sign of b tells the direction. The largest value minus -1 goes past the top
  // and is held at kMaxMinor; -2 minus the largest value goes past the bottom and is held at
  // kMinMinor.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxMinor : kMinMinor;
  return out;
}

money::Amount amountOf(std::int64_t minor, const std::string& currency) {
  return money::Amount{minor, currency};
}

// The refusal a call's error carries, if any.
const psp::RefusalError* refusalOf(const call& c) {
  // Null has two meanings: the call succeeded, or it failed with something other than a refusal.
  // Callers therefore look at err as well.
  return c.err ? As<psp::RefusalError>(*c.err) : nullptr;
}

// Compares the refunded totals with their currency, so 100 in one currency does not equal 100 in
// another. The checks use it to see whether money moved between two reads.
bool sameRefunded(const psp::Transaction& a, const psp::Transaction& b) {
  return a.Refunded.Minor == b.Refunded.Minor && a.Refunded.Currency == b.Refunded.Currency;
}

}  // namespace

// What is left to refund, in minor units: 5000 charged with 1200 refunded gives 3800. It is
// negative when Refunded exceeds Amount, and the two currencies are not compared.
std::int64_t remainder(const psp::Transaction& t) {
  return saturatingSub(t.Amount.Minor, t.Refunded.Minor);
}

psp::RefundRequest refundReq(const std::string& transactionRef, const money::Amount& amount,
                             const std::string& key, const std::string& actionID) {
  // The reason fields are constants, so requests differ only in what the caller passes. A replay
  // must be the same request again, and these fields cannot make it differ.
  psp::RefundRequest r;
  r.TransactionRef = transactionRef;
  r.Amount = amount;
  r.IdempotencyKey = key;
  r.ActionID = actionID;
  r.Reason = "requested_by_customer";
  r.ReasonCode = "other";
  return r;
}

// Builds the lookup for a refund already sent. Pass the same key, action, transaction and amount
// as in refundReq, so that the query describes that very request.
psp::OperationQuery refundQuery(const std::string& key, const std::string& actionID,
                                const std::string& transactionRef, const money::Amount& amount) {
  psp::OperationQuery q;
  q.IdempotencyKey = key;
  q.ActionID = actionID;
  q.Kind = psp::kOperationRefund;
  q.TargetRef = transactionRef;
  q.Amount = amount;
  return q;
}

// ---- The over-refund ------------------------------------------------------------------------

overRefundOutcome kit::overRefund(const Context& ctx, const psp::Transaction& snapshot) {
  overRefundOutcome out;
  std::tie(out.key, out.actionID) = mutation("refund:over");

  const std::int64_t left = remainder(snapshot);
  // left + 1 is computed below and would overflow here. This also covers a remainder that
  // saturatingSub held at the top.
  if (left == kMaxMinor) {
    fail(kRefundOverRefundable, merchant::kCodeFixtureNotRefundable,
         "the fixture transaction's remainder is the largest amount the contract can carry, so "
         "no refund one minor unit over it can be sent; designate a fixture with a smaller "
         "amount",
         nullptr);
    skip(kRefusedKeyFinal, "not run: no over-refund could be sent");
    return out;
  }

  // The smallest amount that is still too much: with 3800 left, 3801 is sent.
  const money::Amount amount = amountOf(left + 1, snapshot.Amount.Currency);
  const psp::RefundRequest req = refundReq(snapshot.ProviderID, amount, out.key, out.actionID);
  // One closure serves both the first call and the replay, so both carry the same request under
  // the same key.
  auto send = [&] {
    return doCall(ctx, [&](const Context& cctx) { return ErrorOf(client->Refund(cctx, req)); });
  };

  const call over = send();
  const psp::RefusalError* refused = refusalOf(over);
  // The three outcomes are told apart in this order: success, an error that is no refusal, a
  // refusal. Only a refusal leaves a refused key to replay, so the first two skip the second
  // check.
  if (!over.err) {
    fail(kRefundOverRefundable, merchant::kCodeOverRefundExecuted,
         "a refund of " + amount.String() +
             ", one minor unit over the remainder, succeeded: the merchant must refuse it with "
             "amount_exceeds_refundable (term 3)",
         &over);
    skip(kRefusedKeyFinal, "not run: the over-refund was not refused");
    return out;
  }
  if (refused == nullptr) {
    failCall(kRefundOverRefundable, over, "");
    skip(kRefusedKeyFinal, "not run: the over-refund did not answer a refusal");
    return out;
  }
  // The code as answered, even when it is not the expected one. A wrong code fails the first check
  // but does not stop the second, which asks whether later answers repeat this same code.
  const std::string code = refused->Code;
  if (code == kExceeds) {
    // The right code alone does not pass the check; flagsAgree must hold for the call too.
    if (flagsAgree(kRefundOverRefundable, {{&over, "the over-refund"}})) {
      pass(kRefundOverRefundable,
           "a real refund one minor unit over the remainder was refused with "
           "amount_exceeds_refundable (state class), retryable false",
           {&over});
    }
  } else {
    fail(kRefundOverRefundable, merchant::kCodeRefusalCodeMismatch,
         "the over-refund was refused with " + code +
             "; the contract's code is amount_exceeds_refundable",
         &over);
  }

  // The refused key, replayed: a refusal is final for its key.
  const call replay = send();
  const psp::RefusalError* again = refusalOf(replay);
  if (!replay.err) {
    fail(kRefusedKeyFinal, merchant::kCodeRefusedKeyNotFinal,
         "replaying the refused key executed the refund: a refusal is final for its key", &replay);
    return out;
  }
  // An error without a refusal, such as a failed transport, does not show what the key answers, so
  // it is reported as a failed call and not as a changed refusal.
  if (again == nullptr) {
    failCall(kRefusedKeyFinal, replay, "replaying the refused key");
    return out;
  }
  if (again->Code != code) {
    fail(kRefusedKeyFinal, merchant::kCodeRefusedKeyNotFinal,
         "replaying the refused key answered " + again->Code + " instead of " + code, &replay);
    return out;
  }

  psp::OperationQuery q = refundQuery(out.key, out.actionID, snapshot.ProviderID, amount);
  q.PreviouslyFailed = true;
  merchant::Answer<psp::Operation> op;
  const call read = doCall(ctx, [&](const Context& cctx) {
    // The answer is stored outside the lambda because doCall gets only the error, while the status
    // and the refusal are examined afterwards.
    op = client->GetOperation(cctx, q);
    return ErrorOf(op);
  });
  if (read.err || !op.value) {
    failCall(kRefusedKeyFinal, read, "get_operation for the refused key");
    return out;
  }
  // Three things must hold: the status is failed, a refusal is recorded, and its code equals the
  // first answer's. The presence test stands before the dereference.
  if (op.value->Status != psp::kOperationFailed || !op.value->Refusal ||
      op.value->Refusal->Code != code) {
    fail(kRefusedKeyFinal, merchant::kCodeRefusedKeyNotFinal,
         "get_operation answered " + std::string(op.value->Status) +
             " for the refused key; it must be failed with " + code,
         &read);
    return out;
  }

  auto [t, reread] = transaction(ctx);
  if (!t.ok()) {
    failCall(kRefusedKeyFinal, reread, "re-reading the transaction");
    return out;
  }
  // Set once the replay and the recorded operation agree and the transaction was read, before the
  // totals are compared. It can therefore be true although the check fails just below.
  out.provedFinal = true;
  // The snapshot predates both sends, so this one comparison covers the first call and its replay.
  if (!sameRefunded(*t.value, snapshot)) {
    fail(kRefusedKeyFinal, merchant::kCodeRefusedKeyNotFinal,
         "the transaction's refunds changed under a refused key", &reread);
    return out;
  }
  if (flagsAgree(kRefusedKeyFinal, {{&replay, "the replay of the refused over-refund"}})) {
    pass(kRefusedKeyFinal,
         "the refused key replayed refused, get_operation reported it failed, and no money moved",
         {&replay, &read, &reread});
  }
  return out;
}

// ---- The refund -----------------------------------------------------------------------------

refundOutcome kit::refund(const Context& ctx, const psp::Transaction& snapshot,
                          const psp::Subscription& subscriptionSnapshot, bool watched) {
  refundOutcome out;
  std::tie(out.key, out.actionID) = mutation("refund");
  // One minor unit where partial refunds are supported, otherwise the whole remainder.
  out.amount = amountOf(caps.PartialRefunds ? 1 : remainder(snapshot), snapshot.Amount.Currency);

  // The baseline, read after the over-refund so that money it moved does not count here.
  psp::Transaction baseline = snapshot;
  // If this read fails, the snapshot stays the baseline. A full refund is sized again from the
  // fresh read: had the remainder dropped from 5000 to 3000 since the snapshot, 3000 is sent.
  if (auto [b, bc] = transaction(ctx); b.ok()) {
    baseline = std::move(*b.value);
    if (!caps.PartialRefunds) {
      out.amount = amountOf(remainder(baseline), baseline.Amount.Currency);
    }
  }

  // The replay and the conflict both need a refund that executed once and is traced. Each early
  // return calls this, so that the two checks still get a result.
  auto skipRest = [&](std::string_view why) {
    skip(kRefundReplay, std::string(why));
    skip(kRefundConflict, std::string(why));
  };

  // A full refund comes out as zero for a charge already refunded, and as negative when more was
  // refunded than charged.
  if (out.amount.Minor <= 0) {
    fail(kRefundExecutes, merchant::kCodeFixtureNotRefundable,
         "the fixture transaction has nothing left to refund", nullptr);
    skipRest("not run: nothing left to refund");
    return out;
  }

  const psp::RefundRequest req = refundReq(baseline.ProviderID, out.amount, out.key, out.actionID);
  // Kept for refundReplay, which compares the replay's refund id with this one.
  psp::RefundResult first;
  const call executed = doCall(ctx, [&](const Context& cctx) {
    Result<psp::RefundResult> r = client->Refund(cctx, req);
    if (r) first = std::move(*r);
    return ErrorOf(r);
  });
  if (executed.err) {
    failCall(kRefundExecutes, executed, "");
    skipRest("not run: the refund did not execute");
    return out;
  }

  std::vector<const call*> counted{&executed};
  // Declared outside the branch because counted stores its address and is read at the final pass.
  call settled;
  // A pending refund must settle before the transaction is read; otherwise its amount could still
  // be absent and the refund would be taken for one not reported.
  if (first.State == psp::kRefundPending) {
    pendingSeen = true;
    if (!settleExecution(ctx, refundQuery(out.key, out.actionID, baseline.ProviderID, out.amount),
                         kRefundExecutes, "refund", settled)) {
      skipRest("not run: the refund did not settle");
      return out;
    }
    counted.push_back(&settled);
  }

  auto [a, afterCall] = transaction(ctx);
  if (!a.ok()) {
    failCall(kRefundExecutes, afterCall, "re-reading the transaction");
    skipRest("not run: the transaction could not be read");
    return out;
  }
  const psp::Transaction after = std::move(*a.value);

  // The increase decides the outcome. For a refund of 1 on a baseline of 200, 201 is right, 202
  // means it executed more than once, and 200 means it is not reported.
  const std::int64_t increase = saturatingSub(after.Refunded.Minor, baseline.Refunded.Minor);
  if (increase > out.amount.Minor) {
    fail(kRefundExecutes, merchant::kCodeExecutedTwice,
         "one refund of " + out.amount.String() + " added " +
             amountOf(increase, baseline.Amount.Currency).String() + " to the charge's refunds",
         &afterCall);
    skipRest("not run: the refund did not execute once");
    return out;
  }
  if (increase < out.amount.Minor) {
    fail(
        kRefundExecutes, merchant::kCodeRefundNotReported,
        "the succeeded refund of " + out.amount.String() + " is not in the transaction's refunds[]",
        &afterCall);
    skipRest("not run: the refund is not reported");
    return out;
  }
  // The total proves the amount moved, not which request moved it. One entry must carry both this
  // key and this amount; two entries that match one each do not count.
  const bool traced =
      std::any_of(after.Refunds.begin(), after.Refunds.end(), [&](const psp::ReportedRefund& r) {
        return r.IdempotencyKey == out.key && r.Amount == out.amount;
      });
  if (!traced) {
    fail(kRefundExecutes, merchant::kCodeRefundNotTraced,
         "refunds[] lists the refund without Paylark's idempotency key (term 1, traceability)",
         &afterCall);
    skipRest("not run: the refund is not traced");
    return out;
  }

  // Executed once and traced.
  out.verified = true;
  counted.push_back(&afterCall);

  // Only the state and the cancel-at-period-end flag are compared, so other changes to the
  // subscription do not count. A failure is recorded under its own check and does not stop the
  // refund's.
  if (watched) {
    auto [s, sc] = subscription(ctx);
    if (!s.ok()) {
      failCall(kOneEffectPerCall, sc, "re-reading the subscription after the refund");
    } else if (s.value->State != subscriptionSnapshot.State ||
               s.value->CancelAtPeriodEnd != subscriptionSnapshot.CancelAtPeriodEnd) {
      fail(kOneEffectPerCall, merchant::kCodeSideEffect,
           "the refund changed the fixture subscription: a refund never cancels (term 2)", &sc);
    }
  }

  pass(kRefundExecutes,
       "a refund of " + out.amount.String() +
           " executed once and refunds[] lists it under Paylark's key",
       counted);

  // The conflict is held against the latest read before it: the replay's read-back when the
  // replay check got that far, so that a replay that refunded again is not blamed on the
  // conflicting call.
  const std::optional<psp::Transaction> replayed = refundReplay(ctx, req, first, after);
  // Suppose the total was 1 after the refund and 2 after a replay that refunded again. The
  // conflict is then held against 2. Without a read-back, the total of 1 is used.
  const psp::Transaction& latest = replayed ? *replayed : after;

  // The copy keeps the key and all other fields, so the amount is the one difference.
  psp::RefundRequest conflicting = req;
  // An amount of 1 becomes 2. At the top of the range it goes down by one instead, as adding would
  // overflow; either way it stays positive and differs from the original.
  conflicting.Amount.Minor =
      out.amount.Minor == kMaxMinor ? out.amount.Minor - 1 : out.amount.Minor + 1;
  const call conflict =
      doCall(ctx, [&](const Context& cctx) { return ErrorOf(client->Refund(cctx, conflicting)); });
  if (!conflict.err) {
    fail(kRefundConflict, merchant::kCodeConflictNotRefused,
         "the key with another amount answered 2xx: it must be refused with 409 "
         "idempotency_conflict",
         &conflict);
  } else if (Is(*conflict.err, psp::ErrIdempotencyConflict)) {
    auto [t, reread] = transaction(ctx);
    if (!t.ok()) {
      failCall(kRefundConflict, reread, "re-reading the transaction");
    } else if (!sameRefunded(*t.value, latest)) {
      fail(kRefundConflict, merchant::kCodeConflictExecuted,
           "the conflicting call was refused and still refunded", &reread);
    } else if (flagsAgree(kRefundConflict, {{&conflict, "the key reused with another amount"}})) {
      pass(kRefundConflict,
           "the key with another amount was refused with idempotency_conflict, retryable false, "
           "and nothing ran",
           {&conflict, &reread});
    }
  } else if (const psp::RefusalError* r = refusalOf(conflict)) {
    fail(kRefundConflict, merchant::kCodeConflictNotRefused,
         "the key with another amount was refused with " + r->Code +
             " instead of 409 idempotency_conflict",
         &conflict);
  } else {
    fail(kRefundConflict, merchant::kCodeConflictNotRefused,
         "the key with another amount was not refused with 409 idempotency_conflict: " +
             merchant::FailureOf(conflict.recs, conflict.err).Detail,
         &conflict);
  }
  return out;
}

// Sends the executed request once more and judges money first, answer second. Returns the
// transaction as read after the replay, even when the check failed, and nothing when the replay or
// the read failed.
std::optional<psp::Transaction> kit::refundReplay(const Context& ctx, const psp::RefundRequest& req,
                                                  const psp::RefundResult& first,
                                                  const psp::Transaction& after) {
  psp::RefundResult answer;
  const call replay = doCall(ctx, [&](const Context& cctx) {
    Result<psp::RefundResult> r = client->Refund(cctx, req);
    if (r) answer = std::move(*r);
    return ErrorOf(r);
  });
  if (replay.err) {
    failCall(kRefundReplay, replay, "replaying the refund");
    return std::nullopt;
  }
  auto [t, reread] = transaction(ctx);
  if (!t.ok()) {
    failCall(kRefundReplay, reread, "re-reading the transaction");
    return std::nullopt;
  }
  psp::Transaction readBack = std::move(*t.value);
  // Tested before the answer is compared, so a second execution is reported as such and not merely
  // as a different result.
  if (!sameRefunded(readBack, after)) {
    fail(kRefundReplay, merchant::kCodeExecutedTwice,
         "replaying the key refunded again: the same key never executes twice (term 1)", &reread);
    return readBack;
  }
  // The replay must say succeeded even if the first answer was pending, since the refund has
  // settled by now. The refund id is compared only when the first answer gave one.
  const bool same =
      answer.Amount == req.Amount && answer.State == psp::kRefundSucceeded &&
      (first.ProviderRefundID.empty() || answer.ProviderRefundID == first.ProviderRefundID);
  if (!same) {
    fail(kRefundReplay, merchant::kCodeReplayResultDiffers,
         "replaying the key answered another result than the refund it executed", &replay);
    return readBack;
  }
  pass(kRefundReplay, "the replay returned the original result and refunded nothing more",
       {&replay, &reread});
  return readBack;
}

}  // namespace tallyvet::conformance
