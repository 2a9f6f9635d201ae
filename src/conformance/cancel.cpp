// The cancellation checks (the cancellation, its replay, the key reused with other parameters,
// the second cancellation and its refused key) and the re-reads of every settled key.
#include "base/duration.h"
#include "conformance/checks.h"

namespace tallyvet::conformance {

namespace {

// Null both when the call succeeded and when its error is not a refusal, so callers that must tell
// these apart test c.err as well. The pointer leads into c, which has to outlive it.
const psp::RefusalError* refusalOf(const call& c) {
  return c.err ? As<psp::RefusalError>(*c.err) : nullptr;
}

constexpr std::string_view kAlreadyCanceled = "already_canceled";

}  // namespace

psp::CancelRequest cancelReq(const std::string& subscriptionRef, const std::string& key,
                             const std::string& actionID, bool atPeriodEnd,
                             std::string_view reasonCode) {
  psp::CancelRequest r;
  r.SubscriptionRef = subscriptionRef;
  r.IdempotencyKey = key;
  r.AtPeriodEnd = atPeriodEnd;
  r.ActionID = actionID;
  r.ReasonCode = std::string(reasonCode);
  return r;
}

// AtPeriodEnd is fixed to false because the cancellations whose outcome is read back are immediate
// ones. The query has to describe the same operation the key was sent with.
psp::OperationQuery cancelQuery(const std::string& key, const std::string& actionID,
                                const std::string& subscriptionRef) {
  psp::OperationQuery q;
  q.IdempotencyKey = key;
  q.ActionID = actionID;
  q.Kind = psp::kOperationCancelSubscription;
  q.TargetRef = subscriptionRef;
  q.AtPeriodEnd = false;
  return q;
}

// ---- The cancellation -----------------------------------------------------------------------

cancelOutcome kit::cancel(const Context& ctx, const psp::Subscription& snapshot) {
  // Works in two stages. Until the subscription has been read as cancelled, a failure ends the
  // method, since the later checks need a cancellation that took effect. After that the side
  // effect, the replay, the conflict and the second cancellation are judged one by one, and a
  // failure in one does not stop the next.
  cancelOutcome out;
  std::tie(out.key, out.actionID) = mutation("cancel");

  // The baseline of the side-effect check.
  auto [b, bc] = transaction(ctx);
  if (!b.ok()) {
    failCall(kCancelExecutes, bc, "reading the transaction before the cancellation");
    return out;
  }
  // Kept from before the first cancellation is sent; a later reading could already include a
  // refund the cancellation caused.
  const psp::Transaction baseline = std::move(*b.value);

  auto skipRest = [&](std::string_view why) {
    for (SandboxCheckName name : {kCancelReplay, kCancelConflict, kCancelRefusedKey}) {
      skip(name, std::string(why));
    }
  };

  const psp::CancelRequest req =
      cancelReq(snapshot.ProviderID, out.key, out.actionID, false, "other");
  // Every cancellation here goes through this wrapper. The answer is written only on success, so
  // after an error the caller's result still has its default values and must not be judged.
  auto send = [&](const psp::CancelRequest& r, psp::SubscriptionResult* answer) {
    return doCall(ctx, [&](const Context& cctx) {
      Result<psp::SubscriptionResult> res = client->CancelSubscription(cctx, r);
      if (res && answer != nullptr) *answer = std::move(*res);
      return ErrorOf(res);
    });
  };

  psp::SubscriptionResult first;
  const call executed = send(req, &first);
  if (executed.err) {
    failCall(kCancelExecutes, executed, "");
    skipRest("not run: the cancellation did not execute");
    return out;
  }

  // The calls whose latency pass() checks. The executed call comes first because a passed line
  // points at the first entry. The vector holds pointers, so settled is declared outside the
  // branch that fills it and lives until pass() reads it.
  std::vector<const call*> counted{&executed};
  call settled;
  if (first.Pending) {
    pendingSeen = true;
    // On false, settleExecution has already failed the kCancelExecutes line, so only the lines
    // that depend on it are left to skip.
    if (!settleExecution(ctx, cancelQuery(out.key, out.actionID, snapshot.ProviderID),
                         kCancelExecutes, "cancellation", settled)) {
      skipRest("not run: the cancellation did not settle");
      return out;
    }
    counted.push_back(&settled);
  }

  auto [s, sc] = subscription(ctx);
  if (!s.ok()) {
    failCall(kCancelExecutes, sc, "re-reading the subscription");
    skipRest("not run: the subscription could not be read");
    return out;
  }
  // A succeeded answer is not taken as proof: the subscription itself must read as cancelled.
  if (s.value->State != psp::kSubscriptionCanceled) {
    fail(kCancelExecutes, merchant::kCodeCancelNotApplied,
         "the subscription is " + std::string(s.value->State) +
             " after a succeeded immediate cancellation",
         &sc);
    skipRest("not run: the cancellation did not apply");
    return out;
  }
  counted.push_back(&sc);
  // Set before the remaining checks, so a side effect or a call over its latency budget still
  // leaves the key to be read again in operationStates.
  out.verified = true;

  // Compares the refunded total with the baseline. With 1200 refunded before, 1200 is expected
  // now, and any other amount or currency fails kOneEffectPerCall. An unchanged total writes
  // nothing to that line here.
  auto [t, tc] = transaction(ctx);
  if (!t.ok()) {
    failCall(kOneEffectPerCall, tc, "re-reading the transaction after the cancellation");
  } else if (t.value->Refunded.Minor != baseline.Refunded.Minor ||
             t.value->Refunded.Currency != baseline.Refunded.Currency) {
    fail(kOneEffectPerCall, merchant::kCodeSideEffect,
         "the cancellation refunded the fixture charge: a cancellation never refunds (term 2)",
         &tc);
  }

  pass(kCancelExecutes, "an immediate cancellation executed and the subscription is cancelled",
       counted);

  // The replay answers the first result.
  psp::SubscriptionResult replayed;
  const call replay = send(req, &replayed);
  if (replay.err) {
    // A replay that still answers pending fails too, even when the first answer was pending,
    // because the cancellation has settled by this point.
    failCall(kCancelReplay, replay, "replaying the cancellation");
  } else if (replayed.Pending || replayed.State != psp::kSubscriptionCanceled) {
    fail(kCancelReplay, merchant::kCodeReplayResultDiffers,
         "replaying the key answered another result than the cancellation it executed", &replay);
  } else {
    pass(kCancelReplay, "the replay returned the original result", {&replay});
  }

  // The key reused with other parameters.
  const psp::CancelRequest conflicting =
      caps.CancelAtPeriodEnd
          ? cancelReq(snapshot.ProviderID, out.key, out.actionID, true, "other")
          : cancelReq(snapshot.ProviderID, out.key, out.actionID, false, "duplicate");
  // The conflicting request keeps the executed key and action id and differs in one parameter:
  // AtPeriodEnd is true where the merchant declared that capability, otherwise the reason is
  // "duplicate" in place of "other".
  const call conflict = send(conflicting, nullptr);
  if (!conflict.err) {
    fail(kCancelConflict, merchant::kCodeConflictNotRefused,
         "the key with other parameters answered 2xx: it must be refused with 409 "
         "idempotency_conflict",
         &conflict);
  } else if (Is(*conflict.err, psp::ErrIdempotencyConflict)) {
    // No else is needed: flagsAgree fails the line itself when the retryable flag does not fit the
    // status.
    if (flagsAgree(kCancelConflict, {{&conflict, "the key reused with other parameters"}})) {
      pass(kCancelConflict,
           "the key with other parameters was refused with idempotency_conflict, retryable false",
           {&conflict});
    }
  } else if (const psp::RefusalError* r = refusalOf(conflict)) {
    fail(kCancelConflict, merchant::kCodeConflictNotRefused,
         "the key with other parameters was refused with " + r->Code +
             " instead of 409 idempotency_conflict",
         &conflict);
  } else {
    // Errors that are not refusals keep the code for a conflict not refused; the classifier
    // supplies only the detail. failCall would put the classifier's own code on the line.
    fail(kCancelConflict, merchant::kCodeConflictNotRefused,
         "the key with other parameters was not refused with 409 idempotency_conflict: " +
             merchant::FailureOf(conflict.recs, conflict.err).Detail,
         &conflict);
  }

  // A second cancellation of the cancelled subscription, under a new key.
  auto [againKey, againAction] = mutation("cancel:again");
  // The new key makes this a separate operation and not a replay. The other parameters equal those
  // of the first cancellation, so the subscription's state is what should cause the refusal.
  const psp::CancelRequest againReq =
      cancelReq(snapshot.ProviderID, againKey, againAction, false, "other");
  const call second = send(againReq, nullptr);
  const psp::RefusalError* refused = refusalOf(second);
  // Success is tested first because refused is null for a success as well as for an error that is
  // not a refusal.
  if (!second.err) {
    fail(kCancelRefusedKey, merchant::kCodeAlreadyCanceledNotRefused,
         "cancelling the cancelled subscription again succeeded: it must be refused with "
         "already_canceled",
         &second);
  } else if (refused == nullptr) {
    failCall(kCancelRefusedKey, second, "");
  } else if (refused->Code != kAlreadyCanceled) {
    fail(kCancelRefusedKey, merchant::kCodeRefusalCodeMismatch,
         "cancelling the cancelled subscription again was refused with " + refused->Code +
             "; the contract's code is already_canceled",
         &second);
  } else {
    // Sends the identical request under the same key. The refusal has to be final, so success,
    // another kind of error or another refusal code all fail the line.
    const call secondReplay = send(againReq, nullptr);
    const psp::RefusalError* again = refusalOf(secondReplay);
    if (again == nullptr || again->Code != kAlreadyCanceled) {
      fail(kCancelRefusedKey, merchant::kCodeRefusedKeyNotFinal,
           "replaying the refused cancellation did not answer the same refusal", &secondReplay);
    } else {
      psp::OperationQuery q = cancelQuery(againKey, againAction, snapshot.ProviderID);
      // The key has been refused twice by now, and the query says so.
      q.PreviouslyFailed = true;
      merchant::Answer<psp::Operation> op;
      const call read = doCall(ctx, [&](const Context& cctx) {
        op = client->GetOperation(cctx, q);
        return ErrorOf(op);
      });
      // An answer can lack a value without carrying an error. Catching both here lets the next
      // branches read op.value.
      if (read.err || !op.value) {
        failCall(kCancelRefusedKey, read, "get_operation for the refused cancellation");
      } else if (op.value->Status != psp::kOperationFailed || !op.value->Refusal ||
                 op.value->Refusal->Code != kAlreadyCanceled) {
        // The status alone is not enough: the operation must also carry a refusal with the same
        // code the cancellation was refused with.
        fail(kCancelRefusedKey, merchant::kCodeRefusedKeyNotFinal,
             "get_operation answered " + std::string(op.value->Status) +
                 " for the refused cancellation",
             &read);
      } else if (flagsAgree(kCancelRefusedKey,
                            {{&second, "the second cancellation"},
                             {&secondReplay, "the replay of the refused cancellation"}})) {
        pass(kCancelRefusedKey,
             "a second cancellation was refused with already_canceled, retryable false, "
             "replayed refused and reported failed",
             {&second, &secondReplay, &read});
      }
    }
  }
  return out;
}

// ---- The operation states -------------------------------------------------------------------

void kit::operationStates(const Context& ctx, const overRefundOutcome& over,
                          const refundOutcome& refunded, const cancelOutcome& cancelled,
                          const psp::Transaction& transactionSnapshot,
                          const psp::Subscription& subscriptionSnapshot) {
  // Collects the reads first and then sends them in this order, so one loop judges them all. An
  // operation that was not proved earlier in the run is left out, as its expected state is not
  // known.
  std::vector<read> reads;
  if (over.provedFinal) {
    read r;
    // The amount is one minor unit more than the snapshot leaves to refund. With an amount of 5000
    // and 1200 refunded, remainder gives 3800 and the query names 3801.
    r.q = refundQuery(
        over.key, over.actionID, transactionSnapshot.ProviderID,
        money::Amount{remainder(transactionSnapshot) + 1, transactionSnapshot.Amount.Currency});
    r.q.PreviouslyFailed = true;
    r.want = psp::kOperationFailed;
    r.what = "the refused refund";
    reads.push_back(std::move(r));
  }
  if (refunded.verified) {
    read r;
    r.q = refundQuery(refunded.key, refunded.actionID, cfg.Fixture.TransactionRef, refunded.amount);
    r.q.PreviouslyAcknowledged = true;
    r.q.PreviouslySucceeded = true;
    r.want = psp::kOperationSucceeded;
    r.what = "the executed refund";
    reads.push_back(std::move(r));
  }
  if (cancelled.verified) {
    read r;
    r.q = cancelQuery(cancelled.key, cancelled.actionID, subscriptionSnapshot.ProviderID);
    r.q.PreviouslyAcknowledged = true;
    r.q.PreviouslySucceeded = true;
    r.want = psp::kOperationSucceeded;
    r.what = "the executed cancellation";
    reads.push_back(std::move(r));
  }
  {
    auto [neverKey, neverAction] = mutation("never_sent");
    read r;
    // This key is only queried, so none of the Previously flags is set. The read is added on every
    // run, which means reads is never empty.
    r.q = refundQuery(neverKey, neverAction, cfg.Fixture.TransactionRef,
                      money::Amount{1, transactionSnapshot.Amount.Currency});
    r.want = psp::kOperationUnknown;
    r.what = "a key never sent";
    reads.push_back(std::move(r));
  }

  std::vector<call> calls;
  calls.reserve(reads.size());
  for (const read& r : reads) {
    // Declared anew for each read, so an answer for one key cannot be mistaken for the next. If
    // the run was interrupted, doCall does not run the function, op stays empty and the error is
    // set.
    merchant::Answer<psp::Operation> op;
    calls.push_back(doCall(ctx, [&](const Context& cctx) {
      op = client->GetOperation(cctx, r.q);
      return ErrorOf(op);
    }));
    const call& c = calls.back();
    if (c.err || !op.value) {
      failCall(kOperationStates, c, "get_operation for " + r.what);
      // All reads share one report line, so the first failure decides it and the remaining keys
      // are not read.
      return;
    }
    if (op.value->Status != r.want) {
      fail(kOperationStates, merchant::kCodeUnexpectedState,
           "get_operation answered " + std::string(op.value->Status) + " for " + r.what +
               "; expected " + std::string(r.want),
           &c);
      return;
    }
  }
  std::vector<const call*> all;
  // Pointers are taken only after calls has its final size, since growing a vector can move its
  // elements.
  for (const call& c : calls) all.push_back(&c);
  // With all three earlier operations proved the text counts 4 keys, with none of them 1.
  // pendingSeen changes only the wording: a sandbox that settles at once passes too.
  pass(kOperationStates,
       std::to_string(reads.size()) +
           " keys read again: final states held and a key never sent is unknown; " +
           (pendingSeen ? "pending was observed while an outcome settled"
                        : "pending was not observed (the sandbox settled at once)"),
       all);
}

}  // namespace tallyvet::conformance
