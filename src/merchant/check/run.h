// The run of one live contract check: the report being filled, the call records each step
// produced, and the rules that turn a step into a line (the line book's set and pass with the
// client's latency budgets, and skipRest), plus the failure texts built on FailureOf for fixture
// references and dry runs.
//
// A run executes on one thread, one step at a time. The call records reach it through the
// observer its context carries (context), gathered by a CallCollector (linebook.h).
#pragma once

#include "merchant/internal/internal.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "merchant/check/check.h"
#include "merchant/check/profile.h"
#include "merchant/client.h"
#include "merchant/internal/signing.h"
#include "merchant/linebook.h"
#include "merchant/recorder.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

// What one step (one client operation) produced.
using checkStep = CallTrace;

// The check's lines.
using checkLines = LineBook<ContractCheck, ContractCheckName, ContractCheckResult>;

// One run of the live contract check. Not copyable or movable: the observer in its context
// points at it.
struct checkRun {
  const Client* c = nullptr;     // the client the run calls through; outlives the run
  ContractCheckReport report{};  // the report being filled
  CallCollector calls;           // the records finished since the current step began
  // The copy of c that knows the capabilities describe declared; set once describe answered.
  std::shared_ptr<const Client> declared{};
  // Told of every line decided; taken from the parent context (context).
  const LineObserver* lineObserver = nullptr;
  Interruption cut{};  // what the run's interruption did, once its context is done

  checkRun() = default;
  checkRun(const checkRun&) = delete;
  checkRun& operator=(const checkRun&) = delete;

  // The run's context: parent's values and cancellation, the check's correlation (channel
  // "system", kind "check", the run id) and an observer that hands every finished call record
  // to observe. It replaces any observer parent carried. The line observer parent carries, if
  // any, is told of the lines as they are decided.
  Context context(const Context& parent);

  // Runs one step: fn makes one client operation with the run's context and returns its error
  // (an std::optional<Error>, a Status, a Result or an Answer). The records observed meanwhile
  // become the step's. fn runs without the lock held. (The step runner cannot be called `do`,
  // which C++ reserves.)
  // Once the run's context is done, fn is not run at all: the step is a call never sent.
  template <class F>
  checkStep doStep(F&& fn) {
    calls.Begin();
    if (std::optional<Error> done = ctx_.Err()) {
      checkStep refused = calls.End(std::move(done));
      NoteInterruption(cut, ctx_, refused);
      return refused;
    }
    std::optional<Error> err = ErrorOf(std::forward<F>(fn)());
    checkStep step = calls.End(std::move(err));
    NoteInterruption(cut, ctx_, step);
    return step;
  }

  // The report's lines, held to the client's latency budgets ("the go-live budget") and decided
  // by the interruption once it is noticed.
  checkLines lines();

  // Decides the named line (appending it when the report has none): result, code and detail
  // (cut to its first 500 code points), and the request id, status and latency of the step's
  // last record when step is given and holds one; the call fields are cleared otherwise.
  void set(const ContractCheckName& name, const ContractCheckResult& result, FailureCode code,
           std::string detail, const checkStep* step = nullptr);

  // Passes the named line pointing at the first step, unless the last record of a step took
  // longer than its budget (the client's mutation budget for "refund" and
  // "cancel_subscription", its read budget for every other operation): then the line fails
  // with "latency_budget_exceeded", pointing at the first such step.
  void pass(const ContractCheckName& name, std::string detail, const std::vector<checkStep>& steps);

  // Skips, with detail, every line after from (every line when from is no line's name) that is
  // still in its initial state: "skipped" with no detail. Decided lines keep what they have.
  void skipRest(const ContractCheckName& from, std::string_view detail);

  // Decides the mcp_profile line from the tool profile check, pointing at its listing.
  void profileLine(const internal::profileCheck& p);

  // ---- The checks (live.cpp), in the order run calls them ----

  // Decides the thirteen lines: describe first, then every check whose line depends on it, each
  // skipped with its reason when an earlier one did not pass. ctx is the run's context.
  void run(const Context& ctx, std::string_view customerRef, std::string_view transactionRef,
           std::string_view subscriptionRef);

  // The endpoint answered the describe step at all (any status but a redirect).
  bool reachability(const checkStep& describeStep);
  // The signature probes after describe answered: a wrong key and a stale timestamp must both
  // be refused with 401 or 403.
  void describe(const Context& ctx, const checkStep& describeStep,
                const psp::MerchantDescription& description);
  // find_customers, get_customer and list_transactions of a usable customer reference.
  void customer(const Context& ctx, std::string_view customerRef);
  // The fixture transaction: read, the fixture customer's, in a declared currency, refundable.
  std::pair<bool, std::optional<psp::Transaction>> transaction(
      const Context& ctx, std::string_view customerRef, std::string_view transactionRef,
      const psp::MerchantDescription& description);
  // The fixture subscription: read, the fixture customer's, still cancellable.
  std::pair<bool, std::optional<psp::Subscription>> subscription(const Context& ctx,
                                                                 std::string_view customerRef,
                                                                 std::string_view subscriptionRef);
  // The refund and cancellation dry runs; a dry run that changed the fixture stops every later
  // one.
  void dryRuns(const Context& ctx, bool transactionPassed, bool subscriptionPassed,
               const psp::MerchantDescription& description,
               const std::optional<psp::Transaction>& transaction,
               const std::optional<psp::Subscription>& subscription);
  // One unit over the remainder must be refused with amount_exceeds_refundable; the remainder
  // (and one unit, with partial refunds) must answer would_succeed and change nothing.
  bool refundDryRun(const Context& ctx, const psp::Transaction& transaction,
                    const psp::MerchantDescription& description);
  // One cancellation dry run and the read-back; on success its two steps.
  std::pair<std::vector<checkStep>, bool> cancelDryRun(const Context& ctx, bool atPeriodEnd,
                                                       const psp::Subscription& subscription);
  // get_operation of a key never sent must answer unknown.
  void unknownOperation(const Context& ctx, bool transactionPassed, std::string_view transactionRef,
                        const std::optional<psp::Transaction>& transaction,
                        const psp::MerchantDescription& description);
  // One page of the payment attempts of the last 24 hours.
  void paymentAttempts(const Context& ctx);

  // The client the checks after describe call through: declared once there is one, else c.
  const Client& client() const { return declared ? *declared : *c; }

  Context ctx_{};  // the run's context, as context made it
};

// A run for client c: runID when it is a UUID other than the nil UUID (lower-cased), else a
// fresh id from the client's generator; CheckedAt from the client's clock; the thirteen lines
// "skipped" with nothing else set.
std::unique_ptr<checkRun> newCheckRun(const Client& c, std::string_view runID);

// Whether a fixture reference can be used: nothing when it can, else "fixture_missing",
// "fixture_ref_invalid" or "card_number_in_field". field is the wire name ("customer_ref").
std::optional<CheckFailure> fixtureRef(std::string_view field, std::string_view value);

// "fixture_not_found" when the last record is a 404 ("not_found"), else FailureOf. what names
// the fixture object ("the fixture customer").
CheckFailure fixtureFailure(const std::vector<CallRecord>& records, const std::optional<Error>& err,
                            std::string_view what);

// What the signature probe's single attempt got: its HTTP status (0 when there was no usable
// answer) and, on the MCP binding, whether the correctly signed handshake was refused.
struct probeResult {
  int status = 0;
  bool handshakeRefused = false;
};

// Sends describe once, without retries, with the deliberate signature fault probe, and records
// the attempt like any call: a 401 or 403 as "credentials_rejected" ("auth_probe"), a 2xx as the
// contract violation the fault names.
probeResult probeAuth(const Client& c, const Context& ctx, internal::authProbe probe,
                      const internal::correlation& corr);

// "dry_run_refused" when the error is a refusal, else FailureOf. what names the dry run ("a
// refund of 1.00 USD").
CheckFailure dryRunFailure(const std::vector<CallRecord>& records, const std::optional<Error>& err,
                           std::string_view what);

}  // namespace tallyvet::merchant
