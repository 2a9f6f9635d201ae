// The live checks: the order in which the thirteen lines are decided, the rule that skips each
// line when an earlier one did not pass, and each check with its calls and texts. Every call is
// a read or a dry run; the dry runs are read back to prove they changed nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "merchant/check/run.h"
#include "merchant/internal/binding.h"
#include "merchant/internal/call.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/records.h"
#include "merchant/internal/retry.h"
#include "merchant/internal/state.h"
#include "merchant/mcp/mcp.h"
#include "merchant/ops/operation.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

constexpr char kNotReachable[] = "not run: the endpoint is not reachable from Paylark's egress";
constexpr char kDescribeFailed[] = "not run: describe failed";
constexpr char kChanged[] =
    "not run: an earlier dry run changed the merchant's state, so no further dry run was sent";
constexpr char kNoCorrelation[] = "the check's correlation is missing";
// The dry-run checks write this code, and dryRuns reads it back from the lines to decide whether
// another dry run may be sent. Both sides must use the same constant.
constexpr auto kChangedState = kCodeDryRunChangedState;

// Pairs a kind of bad signature with the code and the words describe needs when the merchant lets
// it through.
struct probeKind {
  authProbe probe;
  psp::Word<FailureCodeTag> code;  // the line's code when the merchant accepted the probe
  const char* what;
};

// describe sends these in this order and stops at the first one that is not refused, so a merchant
// that accepts a wrong key never gets the stale probe.
constexpr probeKind kProbes[] = {
    {probeWrongKey, kCodeSignatureNotVerified, "a describe signed with a wrong key"},
    {probeStaleTimestamp, kCodeStaleTimestampAccepted,
     "a correctly signed describe with a timestamp ten minutes old"},
};

// The currency is taken from the transaction, so the dry runs differ in their amount alone and a
// refusal can be put down to that amount.
psp::RefundRequest dryRefund(const psp::Transaction& t, std::int64_t minor) {
  psp::RefundRequest req;
  req.TransactionRef = t.ProviderID;
  req.Amount = money::Amount{minor, t.Amount.Currency};
  req.Reason = "requested_by_customer";
  req.ReasonCode = "other";
  return req;
}

// The named line; every report has all thirteen.
const ContractCheck& lineOf(const ContractCheckReport& report, const ContractCheckName& name) {
  // The function returns a reference, so the fallback must outlive the call. Its empty code and
  // result match none of the words the callers compare with.
  static const ContractCheck none;
  auto it = std::find_if(report.Checks.begin(), report.Checks.end(),
                         [&](const ContractCheck& l) { return l.Name == name; });
  return it == report.Checks.end() ? none : *it;
}

}  // namespace

// ---- The signature probe ------------------------------------------------------------------

probeResult probeAuth(const Client& c, const Context& ctx, authProbe probe,
                      const correlation& corr) {
  // The probe is built as an ordinary describe and differs from it by the probe field. Its result
  // is the status the merchant gave, plus whether that status belongs to the MCP handshake; a
  // default result, with status 0, means there is no answer to judge.
  const bool mcp = state(c).transport == psp::kMerchantTransportMCP;
  callSpec prepared = operationSpec(kOpDescribe);
  prepared.corr = corr;
  prepared.probe = probe;
  // A call that cannot be prepared, or whose run is already done, returns before anything is sent
  // and before finish is reached.
  if (Status s = state(c).wire->prepare(prepared); !s) return {};
  if (ctx.Done()) return {};
  // There is no retry loop around this: one attempt is made per probe, and its answer is final.
  attemptResult r = attempt(ctx, c, 1, prepared);

  // A transport error or a contract violation leaves nothing that can be read as the merchant's
  // verdict on the signature.
  const bool usable = !r.err && !r.violation;
  // Over MCP a session is opened before the tool call. If that was answered but the tool call was
  // never sent, the status belongs to the correctly signed handshake and says nothing about the
  // probe.
  const bool handshakeRefused = mcp && !r.toolCallSent && usable;
  Outcome outcome;
  std::string detail;
  bool decided = false;
  // When endpointStatus is set, just 401 and 403 are judged here; a 2xx with it set falls through
  // to classify.
  if (!handshakeRefused && usable && (!r.endpointStatus || r.status == 401 || r.status == 403)) {
    // For a probe, refusal is the wanted result. The detail "auth_probe" tells this record apart
    // from a real rejection of the credentials.
    if (r.status == 401 || r.status == 403) {
      outcome = Outcome(kOutcomeCredentialsRejected);
      detail = "auth_probe";
      decided = true;
    } else if (r.status >= 200 && r.status <= 299) {
      // A 2xx is normally success, but here it means the bad signature was accepted. The detail
      // words are the same as the codes in kProbes, so record and line agree.
      outcome = Outcome(kOutcomeContractViolation);
      detail = probe == probeStaleTimestamp ? "stale_timestamp_accepted" : "signature_not_verified";
      decided = true;
    }
  }
  // Whatever the probe rules did not settle, such as a 500 or a lost connection, is classified
  // like any other describe call.
  if (!decided) {
    classified k = classify(prepared.op, r);
    outcome = std::move(k.outcome);
    detail = std::move(k.detail);
  }
  // Every attempt made above is finished here, including the unusable ones, so this must stay
  // ahead of the return below.
  finish(ctx, c, outcome, detail, std::nullopt, prepared, r);
  // The zero status sends describe to FailureOf, which explains the failure from the call's
  // records.
  if (!usable) return {};
  return {r.status, handshakeRefused};
}

void checkRun::profileLine(const profileCheck& p) {
  // The profile check hands over a finished record and not a call to run, so the record is wrapped
  // in a step by hand for the line to point at.
  checkStep step;
  step.recs.push_back(p.rec);
  set(kCheckMCPProfile, p.passed ? kCheckPassed : kCheckFailed, p.code, p.detail, &step);
}

// ---- The order of the checks --------------------------------------------------------------

void checkRun::run(const Context& ctx, std::string_view customerRef,
                   std::string_view transactionRef, std::string_view subscriptionRef) {
  std::optional<psp::MerchantDescription> described;
  // One describe call serves two lines: reachability looks at whether anything answered, and
  // describe at what the answer was. The lambda keeps the value and hands the error to doStep.
  checkStep describeStep = doStep([&] {
    Answer<psp::MerchantDescription> a = c->Describe(ctx);
    described = std::move(a.value);
    return std::move(a.err);
  });

  // This is decided first because a describe failure means little if the endpoint was never
  // reached. A merchant that answers 401 passes reachability and then fails describe below.
  if (!reachability(describeStep)) {
    skipRest(kCheckReachability, kNotReachable);
    return;
  }
  // A call without an error but without a value is treated as failed too, so the dereference
  // further down is valid.
  if (describeStep.err || !described) {
    if (describeStep.err) report.DescribeRefused = SignedOf(*describeStep.err);
    CheckFailure f = FailureOf(describeStep.recs, describeStep.err);
    set(kCheckDescribe, kCheckFailed, std::move(f.Code), std::move(f.Detail), &describeStep);
    skipRest(kCheckDescribe, kDescribeFailed);
    return;
  }

  // The description is stored before the signature probes run, so the report carries it even when
  // the describe line fails on a probe.
  report.Description = described;
  const psp::MerchantDescription& d = *described;
  // The outcome is not looked at: a merchant that fails a signature probe still gets all the later
  // lines decided in the same run.
  describe(ctx, describeStep, d);

  // Every later call goes through a copy that knows what the merchant declared, so an
  // operation it did not declare is refused before sending.
  declared = withCapabilities(*c, d.Capabilities);
  const psp::MerchantCapabilities& caps = d.Capabilities;

  // It stays true for the REST binding, which has no tool profile, so the dry runs below are not
  // held back there.
  bool profilePassed = true;
  if (state(*c).transport == psp::kMerchantTransportMCP) {
    // Without a passed profile no mutation tool is ever called, not even as a dry run.
    if (ctx.Done()) {
      // The profile check's sessions are not opened once the run is interrupted.
      NoteInterruption(cut, ctx, checkStep{{}, ctx.Err()});
      profilePassed = false;
      set(kCheckMCPProfile, kCheckFailed, kCodeNotSent, std::string(kNotSentInterrupted));
    } else if (Result<correlation> corr = readCorrelation(ctx); corr) {
      profileCheck p = checkProfile(ctx, *c, *corr, caps);
      profileLine(p);
      profilePassed = p.passed;
    } else {
      profilePassed = false;
      set(kCheckMCPProfile, kCheckFailed, kCodeNotSent, kNoCorrelation);
    }
  } else {
    set(kCheckMCPProfile, kCheckSkipped, FailureCode(),
        "not applicable: the REST binding is configured");
  }

  // One unusable customer_ref fails all three customer lines with the same code and sentence, and
  // no call is sent for them.
  if (std::optional<CheckFailure> f = fixtureRef("customer_ref", customerRef)) {
    for (auto name : {kCheckFindCustomers, kCheckGetCustomer, kCheckListTransactions}) {
      set(name, kCheckFailed, f->Code, f->Detail);
    }
  } else {
    customer(ctx, customerRef);
  }

  // The transaction is checked even when the customer lines failed, since it is fetched by its own
  // reference.
  auto [transactionPassed, txn] = transaction(ctx, customerRef, transactionRef, d);

  // Without the capability both values keep their defaults, and dryRuns then skips the
  // cancellation line on the capability before it looks at them.
  bool subscriptionPassed = false;
  std::optional<psp::Subscription> sub;
  if (caps.CancelSubscription) {
    std::tie(subscriptionPassed, sub) = subscription(ctx, customerRef, subscriptionRef);
  } else {
    set(kCheckGetSubscription, kCheckSkipped, FailureCode(),
        "not applicable: describe does not declare cancel_subscription");
  }

  // Just the dry runs depend on the profile. The operation lookup and the payment attempts below
  // run either way.
  if (profilePassed) {
    dryRuns(ctx, transactionPassed, subscriptionPassed, d, txn, sub);
  } else {
    for (auto name : {kCheckRefundDryRun, kCheckCancelDryRun}) {
      set(name, kCheckSkipped, FailureCode(),
          "not run: the MCP tool profile check failed, and no mutation tool is called before it "
          "passes");
    }
  }

  // This runs even when the transaction did not pass; the query then falls back to other values
  // for its target and amount.
  unknownOperation(ctx, transactionPassed, transactionRef, txn, d);

  set(kCheckOutcomeCallback, kCheckSkipped, FailureCode(),
      "checked at go-live from the stored configuration, not in this run");

  if (caps.PaymentAttempts) {
    paymentAttempts(ctx);
  } else {
    set(kCheckPaymentAttempts, kCheckSkipped, FailureCode(),
        "not applicable: describe does not declare payment_attempts");
  }
}

// ---- reachability and describe ------------------------------------------------------------

bool checkRun::reachability(const checkStep& describeStep) {
  // An HTTP answer on any attempt proves the endpoint reachable, even when a later attempt got
  // none; the line points at the last attempt that answered.
  for (auto it = describeStep.recs.rbegin(); it != describeStep.recs.rend(); ++it) {
    // Attempts without a status and redirects are passed over. With a 503 followed by a timeout,
    // the walk skips the timeout, finds the 503 and passes the line.
    if (it->HTTPStatus == 0 || (it->HTTPStatus >= 300 && it->HTTPStatus <= 399)) continue;
    // A step holding just the answering attempt, with no error, makes the line show that attempt's
    // status and not those of a later one that got nothing.
    const checkStep answered{{*it}, std::nullopt};
    set(kCheckReachability, kCheckPassed, FailureCode(),
        "TLS and an HTTP answer from the configured endpoint, through Paylark's egress", &answered);
    return true;
  }
  // No attempt counted as an answer, so the last one explains why; for a redirect that gives
  // redirect_refused.
  CheckFailure f = FailureOf(describeStep.recs, describeStep.err);
  set(kCheckReachability, kCheckFailed, std::move(f.Code), std::move(f.Detail), &describeStep);
  return false;
}

void checkRun::describe(const Context& ctx, const checkStep& describeStep,
                        const psp::MerchantDescription& description) {
  // The probes are sent outside the client's public methods, so the correlation has to be read
  // from the context here and passed to them.
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) {
    set(kCheckDescribe, kCheckFailed, kCodeNotSent, kNoCorrelation, &describeStep);
    return;
  }
  for (const probeKind& p : kProbes) {
    probeResult got;
    // probeAuth reports through its result and not through an error, so the step gets none and got
    // carries what the merchant answered.
    checkStep step = doStep([&] {
      got = probeAuth(*c, ctx, p.probe, *corr);
      return std::optional<Error>();
    });
    const std::string status = std::to_string(got.status);
    // This must come before the test for 401 and 403. A handshake refused with 401 would otherwise
    // count as the probe being refused, although the badly signed tool call never went out.
    if (got.handshakeRefused) {
      set(kCheckDescribe, kCheckFailed, kCodeAuthProbeUnexpected,
          "the merchant answered " + status + " to the correctly signed MCP handshake of " +
              p.what +
              "; only the tool call is signed wrongly, and the tool call must be the one refused",
          &step);
      return;
    }
    // A refusal is the right answer, but the line passes only after the loop has seen it for both
    // probes.
    if (got.status == 401 || got.status == 403) continue;
    if (got.status >= 200 && got.status <= 299) {
      set(kCheckDescribe, kCheckFailed, p.code,
          "the merchant answered " + status + " to " + p.what +
              "; it must verify X-Halvane-Signature and refuse anything older than five minutes "
              "with 401",
          &step);
      return;
    }
    // Any other status, such as 404 or 500, does not show that the signature was verified, so it
    // fails the line even though the probe was not accepted.
    if (got.status != 0) {
      set(kCheckDescribe, kCheckFailed, kCodeAuthProbeUnexpected,
          "the merchant answered " + status + " to " + p.what + "; the contract expects 401 or 403",
          &step);
      return;
    }
    // Status 0 means the probe has no usable answer, so the call's records supply the code.
    CheckFailure f = FailureOf(step.recs, step.err);
    set(kCheckDescribe, kCheckFailed, std::move(f.Code), std::move(f.Detail), &step);
    return;
  }
  // The passed line points at the original describe call and not at the probes, whose recorded
  // statuses are refusals.
  pass(kCheckDescribe,
       "contract version " + description.ContractVersion +
           "; a wrong signature and a stale timestamp were refused",
       {describeStep});
}

// ---- The fixture ----------------------------------------------------------------------------

void checkRun::customer(const Context& ctx, std::string_view customerRef) {
  // The local variable hides the method of the same name from its own declaration onwards, so the
  // call needs "this->".
  const Client& client = this->client();
  const std::string ref(customerRef);

  std::vector<std::string> candidates;
  // The three calls of this method are independent: each decides its own line, and a failed search
  // does not stop the two reads after it.
  checkStep find = doStep([&] {
    psp::CustomerQuery q;
    q.CustomerRef = ref;
    Answer<std::vector<std::string>> a = client.FindCustomers(ctx, q);
    if (a.value) candidates = std::move(*a.value);
    return std::move(a.err);
  });
  // An empty list from a successful call is not an error here; it reaches the next branch and
  // fails as "0 candidates".
  if (find.err) {
    CheckFailure f = FailureOf(find.recs, find.err);
    set(kCheckFindCustomers, kCheckFailed, std::move(f.Code), std::move(f.Detail), &find);
  } else if (std::find(candidates.begin(), candidates.end(), ref) == candidates.end()) {
    set(kCheckFindCustomers, kCheckFailed, kCodeFixtureNotFound,
        "find_customers by the fixture's customer_ref returned " +
            std::to_string(candidates.size()) + " candidates, none of them the fixture customer",
        &find);
  } else {
    pass(kCheckFindCustomers, "find_customers by customer_ref returned the fixture customer",
         {find});
  }

  checkStep get = doStep([&] { return client.GetCustomer(ctx, ref); });
  if (get.err) {
    // A 404 on this read means the fixture customer does not exist, which fixtureFailure reports
    // as fixture_not_found.
    CheckFailure f = fixtureFailure(get.recs, get.err, "the fixture customer");
    set(kCheckGetCustomer, kCheckFailed, std::move(f.Code), std::move(f.Detail), &get);
  } else {
    pass(kCheckGetCustomer, "the fixture customer, schema-valid", {get});
  }

  // The list itself ends with the lambda, so the two counts are copied out for the sentence.
  std::size_t transactions = 0;
  std::size_t subscriptions = 0;
  checkStep list = doStep([&] {
    Answer<psp::TransactionList> a = client.ListTransactions(ctx, ref);
    if (a.value) {
      transactions = a.value->Transactions.size();
      subscriptions = a.value->Subscriptions.size();
    }
    return std::move(a.err);
  });
  if (list.err) {
    CheckFailure f = fixtureFailure(list.recs, list.err, "the fixture customer");
    set(kCheckListTransactions, kCheckFailed, std::move(f.Code), std::move(f.Detail), &list);
  } else {
    pass(kCheckListTransactions,
         std::to_string(transactions) + " transactions and " + std::to_string(subscriptions) +
             " subscriptions, schema-valid, every listed reference accepted",
         {list});
  }
}

std::pair<bool, std::optional<psp::Transaction>> checkRun::transaction(
    const Context& ctx, std::string_view customerRef, std::string_view transactionRef,
    const psp::MerchantDescription& description) {
  // A bad reference fails the line without a call. The false result then makes dryRuns skip the
  // refund line.
  if (std::optional<CheckFailure> f = fixtureRef("transaction_ref", transactionRef)) {
    set(kCheckGetTransaction, kCheckFailed, f->Code, f->Detail);
    return {false, std::nullopt};
  }
  std::optional<psp::Transaction> txn;
  checkStep fetch = doStep([&] {
    Answer<psp::Transaction> a = client().FetchTransaction(ctx, transactionRef);
    txn = std::move(a.value);
    return std::move(a.err);
  });
  // Setting the line and returning the failed pair in one step keeps the two from disagreeing: no
  // path reports false without a failed line.
  auto fail = [&](FailureCode code, std::string detail) {
    set(kCheckGetTransaction, kCheckFailed, std::move(code), std::move(detail), &fetch);
    return std::pair<bool, std::optional<psp::Transaction>>{false, std::nullopt};
  };
  if (fetch.err || !txn) {
    CheckFailure f = fixtureFailure(fetch.recs, fetch.err, "the fixture transaction");
    return fail(std::move(f.Code), std::move(f.Detail));
  }
  const psp::Transaction& t = *txn;
  // An empty customer_ref is not compared, because it already failed the customer lines; comparing
  // it would add a misleading mismatch here.
  if (!customerRef.empty() && t.CustomerProviderID != customerRef) {
    return fail(kCodeFixtureMismatch,
                "the fixture transaction belongs to another customer than the fixture customer");
  }
  const std::vector<std::string>& currencies = description.Capabilities.Currencies;
  if (std::find(currencies.begin(), currencies.end(), t.Amount.Currency) == currencies.end()) {
    return fail(kCodeCurrencyNotDeclared, "the fixture transaction is in " + t.Amount.Currency +
                                              ", which describe does not list");
  }
  // This comes before the subtraction below, so the remainder is never negative. Amounts sent in
  // mixed units are a likely cause, hence the hint in the sentence.
  if (t.Refunded.Minor > t.Amount.Minor) {
    return fail(kCodeRefundsExceedAmount,
                "refunds[] adds up to " + t.Refunded.String() + " on a charge of " +
                    t.Amount.String() +
                    ": check that every amount is in the currency's minor unit");
  }
  // A charge of 5000 minor units with 2000 refunded leaves 3000. refundDryRun computes the same
  // number again and relies on it being above zero.
  const money::Amount remainder{t.Amount.Minor - t.Refunded.Minor, t.Amount.Currency};
  // A partly refunded charge is still usable. A charge refunded in full fails on the remainder
  // even if its state says succeeded.
  const bool refundable =
      (t.State == psp::kTransactionSucceeded || t.State == psp::kTransactionPartiallyRefunded) &&
      t.RefundRoute == psp::kRefundRouteProvider && remainder.Minor > 0;
  if (!refundable) {
    return fail(kCodeFixtureNotRefundable,
                "the fixture transaction must be a succeeded, undisputed charge with refund_route "
                "provider and an amount left to refund");
  }
  pass(kCheckGetTransaction,
       "the fixture transaction, schema-valid: " + t.Amount.String() + ", " + remainder.String() +
           " left to refund",
       {fetch});
  // The local reference t points into txn, so the move must stay after the last use of t, in the
  // line's text above.
  return {true, std::move(txn)};
}

std::pair<bool, std::optional<psp::Subscription>> checkRun::subscription(
    const Context& ctx, std::string_view customerRef, std::string_view subscriptionRef) {
  // This method runs just when cancel_subscription is declared, so a missing reference is a
  // failure here and not a skip, and the sentence adds why it is required.
  if (std::optional<CheckFailure> f = fixtureRef("subscription_ref", subscriptionRef)) {
    set(kCheckGetSubscription, kCheckFailed, f->Code,
        f->Detail + " (required with the cancel_subscription capability)");
    return {false, std::nullopt};
  }
  std::optional<psp::Subscription> sub;
  checkStep get = doStep([&] {
    Answer<psp::Subscription> a = client().GetSubscription(ctx, subscriptionRef);
    sub = std::move(a.value);
    return std::move(a.err);
  });
  auto fail = [&](FailureCode code, std::string detail) {
    set(kCheckGetSubscription, kCheckFailed, std::move(code), std::move(detail), &get);
    return std::pair<bool, std::optional<psp::Subscription>>{false, std::nullopt};
  };
  if (get.err || !sub) {
    CheckFailure f = fixtureFailure(get.recs, get.err, "the fixture subscription");
    return fail(std::move(f.Code), std::move(f.Detail));
  }
  const psp::Subscription& s = *sub;
  // As with the transaction, an empty customer_ref is not compared.
  if (!customerRef.empty() && s.CustomerProviderID != customerRef) {
    return fail(kCodeFixtureMismatch,
                "the fixture subscription belongs to another customer than the fixture customer");
  }
  // A subscription that has ended or is already set to end leaves nothing for a cancellation dry
  // run to act on, so it is turned down here before one is sent.
  if (s.State == psp::kSubscriptionCanceled || s.State == psp::kSubscriptionExpired ||
      s.CancelAtPeriodEnd) {
    return fail(kCodeFixtureNotCancellable,
                "the fixture subscription is " + std::string(s.State) +
                    (s.CancelAtPeriodEnd ? " and set to cancel at period end" : "") +
                    "; designate one that can still be cancelled");
  }
  pass(kCheckGetSubscription, "the fixture subscription, schema-valid, " + std::string(s.State),
       {get});
  return {true, std::move(sub)};
}

// ---- The dry runs ---------------------------------------------------------------------------

void checkRun::dryRuns(const Context& ctx, bool transactionPassed, bool subscriptionPassed,
                       const psp::MerchantDescription& description,
                       const std::optional<psp::Transaction>& transaction,
                       const std::optional<psp::Subscription>& subscription) {
  // The order is cancel at period end, refund, immediate cancel. Each stage looks at whether an
  // earlier one changed the merchant's state, and a change stops all further dry runs.
  const psp::MerchantCapabilities& caps = description.Capabilities;

  // Cancellation, first pass: at period end, when declared.
  std::vector<checkStep> cancelSteps;
  // It stays true when the first pass does not run. A merchant without period-end cancellation
  // therefore still gets the immediate one below.
  bool firstPassOK = true;
  if (!caps.CancelSubscription) {
    set(kCheckCancelDryRun, kCheckSkipped, FailureCode(),
        "not applicable: describe does not declare cancel_subscription");
  } else if (!subscriptionPassed || !subscription) {
    set(kCheckCancelDryRun, kCheckSkipped, FailureCode(),
        "not run: the fixture subscription did not pass get_subscription");
  } else if (caps.CancelAtPeriodEnd) {
    // On success the cancellation line is still undecided after this: cancelDryRun sets the line
    // just on failure, and the steps wait here for the second pass.
    std::tie(cancelSteps, firstPassOK) = cancelDryRun(ctx, true, *subscription);
  }

  // The line's code is the signal: other failures of the first pass, such as a refused dry run, do
  // not hold back the refund.
  bool changed = lineOf(report, kCheckCancelDryRun).Code == kChangedState.Text();

  // Refund.
  if (!transactionPassed || !transaction) {
    set(kCheckRefundDryRun, kCheckSkipped, FailureCode(),
        "not run: the fixture transaction did not pass get_transaction");
  } else if (changed) {
    set(kCheckRefundDryRun, kCheckSkipped, FailureCode(), kChanged);
  } else {
    bool passed = refundDryRun(ctx, *transaction, description);
    changed = !passed && lineOf(report, kCheckRefundDryRun).Code == kChangedState.Text();
  }

  // Cancellation, second pass: immediate.
  if (!subscriptionPassed || !subscription || !caps.CancelSubscription || !firstPassOK) return;
  // A change made by the cancellation itself has already returned above, so what is caught here is
  // a change after the refund dry run. The line becomes skipped even if its first pass went well.
  if (changed) {
    set(kCheckCancelDryRun, kCheckSkipped, FailureCode(), kChanged);
    return;
  }
  auto [steps, ok] = cancelDryRun(ctx, false, *subscription);
  // The failed second pass has already set the line, so the steps of the first are dropped.
  if (!ok) return;
  // This is counted before the loop below, which would leave cancelSteps non-empty in both cases.
  const int runs = cancelSteps.empty() ? 1 : 2;
  for (checkStep& s : steps) cancelSteps.push_back(std::move(s));
  pass(kCheckCancelDryRun,
       std::to_string(runs) +
           " dry run(s) answered would_succeed and the subscription did not change",
       cancelSteps);
}

bool checkRun::refundDryRun(const Context& ctx, const psp::Transaction& transaction,
                            const psp::MerchantDescription& description) {
  const Client& client = this->client();
  // The fixture check has made sure that this is above zero, so the dry runs below have a positive
  // amount to ask for.
  const money::Amount remainder{transaction.Amount.Minor - transaction.Refunded.Minor,
                                transaction.Amount.Currency};
  // The next step adds one to this number. At the int64 maximum, 9223372036854775807, that would
  // be signed overflow, which is undefined behavior in C++.
  if (remainder.Minor == std::numeric_limits<std::int64_t>::max()) {
    set(kCheckRefundDryRun, kCheckFailed, kCodeFixtureNotRefundable,
        "the fixture transaction's remainder, " + remainder.String() +
            ", is the largest amount the contract can carry, so no refund one minor unit over it "
            "can be sent; designate a fixture with a smaller amount");
    return false;
  }

  // With 3000 left to refund this asks for 3001, the smallest amount the merchant has to refuse.
  // It goes first, so a merchant that does not check the limit fails before the valid dry runs are
  // sent.
  const money::Amount over{remainder.Minor + 1, remainder.Currency};
  checkStep overStep =
      doStep([&] { return client.DryRunRefund(ctx, dryRefund(transaction, over.Minor)); });
  auto failOver = [&](FailureCode code, std::string detail) {
    set(kCheckRefundDryRun, kCheckFailed, std::move(code), std::move(detail), &overStep);
    return false;
  };
  // No error means the dry run was answered with would_succeed, which is the failure in this one
  // case.
  if (!overStep.err) {
    return failOver(kCodeOverRefundNotRefused,
                    "a dry run of " + over.String() +
                        ", one minor unit over the remainder, answered would_succeed; the "
                        "merchant must refuse it with amount_exceeds_refundable (term 3)");
  }
  // An error that is not a refusal, such as a timeout or a 500, says nothing about the limit and
  // is reported as a failed call.
  const psp::RefusalError* refusal = As<psp::RefusalError>(*overStep.err);
  if (refusal == nullptr) {
    CheckFailure f = FailureOf(overStep.recs, overStep.err);
    return failOver(std::move(f.Code), std::move(f.Detail));
  }
  // The right refusal needs the right code. A guard-class refusal points to a fixture that cannot
  // be acted on at all, while any other code means the merchant refused but named the wrong
  // reason.
  if (refusal->Code != "amount_exceeds_refundable") {
    if (refusal->Class == psp::kRefusalGuard) {
      return failOver(kCodeDryRunRefused, "a dry run over the remainder was refused with " +
                                              refusal->Code +
                                              " (guard class); the fixture must be one Paylark "
                                              "could act on");
    }
    return failOver(kCodeRefusalCodeMismatch,
                    "a dry run one minor unit over the remainder was refused with " +
                        refusal->Code + "; the contract's code is amount_exceeds_refundable");
  }
  // Even a correct refusal fails the line when its retryable flag is missing or wrong. The pointer
  // is tested because last() can give none.
  if (const CallRecord* last = overStep.last()) {
    if (std::optional<CheckFailure> f =
            RetryableFailure("a dry run one minor unit over the remainder", *last)) {
      return failOver(std::move(f->Code), std::move(f->Detail));
    }
  }

  std::vector<std::int64_t> amounts{remainder.Minor};
  // With partial refunds and 3000 left, the dry runs ask for 1 and then 3000. With 1 left, both
  // amounts would be the same, so one run is enough.
  if (description.Capabilities.PartialRefunds && remainder.Minor > 1) {
    amounts = {1, remainder.Minor};
  }

  std::vector<checkStep> runs;
  // Every dry run is followed by a read of the transaction before the next is sent, so a change is
  // pinned to the run that caused it.
  for (std::int64_t minor : amounts) {
    const money::Amount amount{minor, remainder.Currency};
    checkStep dry = doStep([&] { return client.DryRunRefund(ctx, dryRefund(transaction, minor)); });
    if (dry.err) {
      CheckFailure f = dryRunFailure(dry.recs, dry.err, "a refund of " + amount.String());
      set(kCheckRefundDryRun, kCheckFailed, std::move(f.Code), std::move(f.Detail), &dry);
      return false;
    }
    std::optional<psp::Transaction> after;
    checkStep back = doStep([&] {
      Answer<psp::Transaction> a = client.FetchTransaction(ctx, transaction.ProviderID);
      after = std::move(a.value);
      return std::move(a.err);
    });
    // A failed read leaves it open whether the dry run changed anything, so the line fails and no
    // further amount is tried.
    if (back.err || !after) {
      CheckFailure f = FailureOf(back.recs, back.err);
      set(kCheckRefundDryRun, kCheckFailed, std::move(f.Code),
          "reading the transaction back after a dry run: " + f.Detail, &back);
      return false;
    }
    // The comparison is with the transaction as fetched before any dry run. The number of refunds
    // is compared besides their sum, so an extra entry that leaves the total alone is noticed too.
    if (after->Refunded != transaction.Refunded ||
        after->Refunds.size() != transaction.Refunds.size() || after->State != transaction.State) {
      set(kCheckRefundDryRun, kCheckFailed, kChangedState,
          "the fixture transaction changed after a dry run: a dry run must change nothing (term 5)",
          &back);
      return false;
    }
    runs.push_back(std::move(dry));
    runs.push_back(std::move(back));
  }

  std::vector<checkStep> steps;
  // The list alternates dry run and read, so the second from the end is the dry run of the full
  // remainder: with four steps that is index 2. It is copied and not moved, because the loop below
  // still needs it in its own place.
  steps.push_back(runs[runs.size() - 2]);
  steps.push_back(std::move(overStep));
  for (checkStep& s : runs) steps.push_back(std::move(s));
  pass(kCheckRefundDryRun,
       "one minor unit over the remainder was refused with amount_exceeds_refundable, retryable "
       "false; a dry run of " +
           remainder.String() + " answered would_succeed; the transaction did not change",
       steps);
  // The answer is read back from the line, so the caller is told what the report says even if pass
  // did not leave the line as passed.
  return lineOf(report, kCheckRefundDryRun).Result == kCheckPassed;
}

std::pair<std::vector<checkStep>, bool> checkRun::cancelDryRun(
    const Context& ctx, bool atPeriodEnd, const psp::Subscription& subscription) {
  // This sets the cancellation line on failure and returns no steps. On success it leaves the line
  // alone and returns the dry run and the read, so that dryRuns can write one line for both
  // passes.
  const Client& client = this->client();
  const std::string what =
      atPeriodEnd ? "a cancellation at period end" : "an immediate cancellation";
  checkStep dry = doStep([&] {
    psp::CancelRequest req;
    req.SubscriptionRef = subscription.ProviderID;
    req.AtPeriodEnd = atPeriodEnd;
    req.ReasonCode = "other";
    return client.DryRunCancel(ctx, req);
  });
  // A refusal gets its own code here, because the fixture was checked beforehand to be one that
  // can still be cancelled.
  if (dry.err) {
    CheckFailure f = dryRunFailure(dry.recs, dry.err, what);
    set(kCheckCancelDryRun, kCheckFailed, std::move(f.Code), std::move(f.Detail), &dry);
    return {{}, false};
  }
  std::optional<psp::Subscription> after;
  checkStep back = doStep([&] {
    Answer<psp::Subscription> a = client.GetSubscription(ctx, subscription.ProviderID);
    after = std::move(a.value);
    return std::move(a.err);
  });
  if (back.err || !after) {
    CheckFailure f = FailureOf(back.recs, back.err);
    set(kCheckCancelDryRun, kCheckFailed, std::move(f.Code),
        "reading the subscription back after a dry run: " + f.Detail, &back);
    return {{}, false};
  }
  // The state alone is not enough: a period-end cancellation that was really carried out can leave
  // the subscription active and show just in CancelAtPeriodEnd.
  if (after->State != subscription.State ||
      after->CancelAtPeriodEnd != subscription.CancelAtPeriodEnd) {
    set(kCheckCancelDryRun, kCheckFailed, kChangedState,
        "the fixture subscription changed after " + what +
            " dry run: a dry run must change nothing (term 5)",
        &back);
    return {{}, false};
  }
  std::vector<checkStep> steps;
  steps.push_back(std::move(dry));
  steps.push_back(std::move(back));
  return {std::move(steps), true};
}

// ---- Operation status and payment attempts --------------------------------------------------

void checkRun::unknownOperation(const Context& ctx, bool transactionPassed,
                                std::string_view transactionRef,
                                const std::optional<psp::Transaction>& transaction,
                                const psp::MerchantDescription& description) {
  // The lookup takes its correlation as an argument, so a context without one fails the line
  // before any call is made.
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) {
    set(kCheckUnknownOperation, kCheckFailed, kCodeNotSent, kNoCorrelation);
    return;
  }
  psp::OperationQuery q;
  // The run's id makes the key specific to this run, and none of the dry runs is given it, so the
  // merchant has no reason to know it.
  q.IdempotencyKey = "check:" + report.RunID + ":never_sent";
  q.Kind = psp::kOperationRefund;
  // A passed fixture supplies a real target and its currency, so the query is well formed and the
  // key is the one thing the merchant cannot find.
  if (transactionPassed && transaction) {
    q.TargetRef = transaction->ProviderID;
    q.Amount = money::Amount{1, transaction->Amount.Currency};
  } else {
    // fixtureRef returns a failure when the reference is unusable, so a result here selects the
    // placeholder, and no result selects the merchant's own reference.
    q.TargetRef = fixtureRef("transaction_ref", transactionRef) ? std::string("hv_contract_check")
                                                                : std::string(transactionRef);
    const std::vector<std::string>& currencies = description.Capabilities.Currencies;
    // The currency is the first one describe lists. An empty list gives an empty currency, since
    // front() on an empty vector is undefined.
    q.Amount = money::Amount{1, currencies.empty() ? std::string() : currencies.front()};
  }

  std::optional<psp::OperationStatus> status;
  checkStep step = doStep([&] {
    // Just the status is kept from the answer; the line is decided on nothing else.
    Answer<psp::Operation> a = getOperation(ctx, client(), *corr, q);
    if (a.value) status = a.value->Status;
    return std::move(a.err);
  });
  // A 404 arrives here as a failed call and gives not_found: the merchant has to answer the lookup
  // with the status unknown.
  if (step.err || !status) {
    CheckFailure f = FailureOf(step.recs, step.err);
    set(kCheckUnknownOperation, kCheckFailed, std::move(f.Code), std::move(f.Detail), &step);
    return;
  }
  if (*status == psp::kOperationUnknown) {
    pass(kCheckUnknownOperation, "get_operation answered unknown for a key never sent", {step});
    return;
  }
  set(kCheckUnknownOperation, kCheckFailed, kCodeNotUnknown,
      "get_operation answered " + std::string(*status) +
          " for a key Paylark never sent; unknown is the only answer for such a key",
      &step);
}

void checkRun::paymentAttempts(const Context& ctx) {
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) {
    set(kCheckPaymentAttempts, kCheckFailed, kCodeNotSent, kNoCorrelation);
    return;
  }
  const Client& client = this->client();
  // The window starts 24 hours before the client's own clock and not the system's, so a client
  // with a set clock gives a repeatable query.
  const Time since = state(client).clock->Now().Add(-std::chrono::hours(24));
  std::optional<psp::AttemptPage> page;
  // This call returns a Result, which holds either a page or an error, while doStep wants an
  // optional error. The lambda translates between them and keeps the page outside.
  checkStep step = doStep([&] {
    Result<psp::AttemptPage> r =
        internal::clientInternal::listPaymentAttempts(client, ctx, since, "", 10, *corr);
    if (!r) return std::optional<Error>(r.error());
    page = std::move(*r);
    return std::optional<Error>();
  });
  if (step.err || !page) {
    CheckFailure f = FailureOf(step.recs, step.err);
    set(kCheckPaymentAttempts, kCheckFailed, std::move(f.Code), std::move(f.Detail), &step);
    return;
  }
  // Dropped entries are counted too, because the merchant did send them: 8 attempts and 2 dropped
  // are reported as 10. The cast keeps the unsigned size from mixing with a signed sum.
  const std::int64_t seen = static_cast<std::int64_t>(page->Attempts.size()) + page->Dropped;
  pass(kCheckPaymentAttempts,
       "list_payment_attempts answered a valid page (" + std::to_string(seen) +
           " attempts of the last 24 hours, has_more " + flag(page->HasMore) + ")",
       {step});
}

// ---- The whole check ------------------------------------------------------------------------

ContractCheckReport Client::ContractCheck(const Context& ctx, std::string_view customerRef,
                                          std::string_view transactionRef,
                                          std::string_view subscriptionRef,
                                          std::string_view runID) const {
  std::unique_ptr<checkRun> r = newCheckRun(*this, runID);
  // The whole run uses this derived context and not the caller's, and the tests for an
  // interruption below must look at the same one.
  const Context runCtx = r->context(ctx);
  r->run(runCtx, customerRef, transactionRef, subscriptionRef);
  if (runCtx.Done()) {
    // Interrupted: the lines the run did not reach say so, and the check has not passed.
    r->cut.noticed = true;
    // Both marks are set before skipRest, so it already sees the run as interrupted when it fills
    // in the remaining lines.
    r->cut.lineDecided = true;
    r->skipRest(ContractCheckName(), kNotRunInterrupted);
  }
  // The context is tested separately because skipped lines do not count as failed: a run cut short
  // after its first lines would otherwise pass.
  r->report.Passed =
      !runCtx.Done() &&
      std::none_of(r->report.Checks.begin(), r->report.Checks.end(),
                   [](const merchant::ContractCheck& l) { return l.Result == kCheckFailed; });
  // The report is a member of the run and not a local variable, so without std::move it would be
  // copied.
  return std::move(r->report);
}

}  // namespace tallyvet::merchant
