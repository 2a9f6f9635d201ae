// The kit's inside, for its own sources and tests: the state of one run, the line operations
// every sandbox check writes through (the line book, merchant/linebook.h, with the kit's budgets),
// the call wrapper that captures a call's records, the re-reads of the fixture and the polling of
// a pending outcome, and the sandbox checks.
//
// A run executes on the caller's thread, one call at a time. The client hands each attempt's
// record to the observer the call's context carries; the kit's collector is emptied around
// every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conformance/config.h"
#include "conformance/kit.h"
#include "conformance/report.h"
#include "merchant/check/check.h"
#include "merchant/client.h"
#include "merchant/linebook.h"
#include "merchant/recorder.h"
#include "platform/money/money.h"
#include "psp/psp.h"

namespace tallyvet::conformance {

// The line texts every check shares.
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSkipped = "skipped";

// What one client call left behind.
using call = merchant::CallTrace;
using merchant::ErrorOf;

// The kit's lines: the report's, decided by sandbox check name.
using kitLines = merchant::LineBook<Check, SandboxCheckName, std::string>;

// The live contract check as the kit runs it: the first client's ContractCheck with the fixture
// and the kit's run id. Tests put a scripted one in its place.
using liveCheck = std::function<merchant::ContractCheckReport(
    const Context& ctx, const merchant::Client& client, const psp::MerchantFixture& fixture,
    const std::string& runID)>;

// The configuration with every zero, negative or unset value replaced by its default.
Config withDefaults(Config cfg);

// A live line as the report carries it: name, result, code and request id unchanged, the detail
// cut, the status kept only from 100 to 599, the latency in whole milliseconds (truncated,
// capped at 600000, absent below 1).
Check reportLine(const merchant::ContractCheck& live);

// The origin of a base URL: the scheme in lower case, "://" and the host with its port; empty
// when the URL has no host.
std::string origin(std::string_view baseURL);

// Run with the given live check (Run passes the client's own).
Result<Report> runKit(const Context& ctx, const Config& cfg, const liveCheck& live);

// What the over-refund hands on.
struct overRefundOutcome {
  bool provedFinal = false;  // the refused key replayed refused and get_operation said failed
  std::string key{};
  std::string actionID{};
};

// What the refund check hands on.
struct refundOutcome {
  std::string key{};
  std::string actionID{};
  money::Amount amount{};
  bool verified = false;  // executed once, listed once under the kit's key
};

// What the cancellation hands on.
struct cancelOutcome {
  std::string key{};
  std::string actionID{};
  bool verified = false;  // executed, and the subscription read as cancelled
};

// One read of the operation-state check: the query, the status it must answer and the phrase
// naming the key in texts.
struct read {
  psp::OperationQuery q{};
  psp::OperationStatus want{};
  std::string what{};
};

// One run of the kit.
class kit {
 public:
  kit() = default;
  kit(const kit&) = delete;
  kit& operator=(const kit&) = delete;

  Config cfg{};                                    // completed with the defaults
  std::string runID{};                             // canonical lower-case UUID
  psp::MerchantTransport transport{};              // the credentials' transport
  std::shared_ptr<const merchant::Client> client;  // the client the checks call through
  psp::MerchantCapabilities caps{};                // what describe declared
  Report report{};                                 // the report being filled
  bool pendingSeen = false;                        // a read of an outcome answered pending
  // Told of each line decided: the run context's line observer, if it carries one.
  const merchant::LineObserver* lineObserver = nullptr;
  // By sandbox line name, the merchant's words (merchant/words.h) on the call a failed line
  // points at; never part of the report.
  std::map<std::string, std::string> said{};

  // ---- Lines ----

  // The line with that name, live or sandbox (appended as "skipped" when the report has none).
  Check& line(std::string_view name);
  bool passed(std::string_view name);
  // The sandbox lines, held to the kit's budgets (MutationBudget for refund and
  // cancel_subscription, ReadBudget otherwise; "the budget").
  kitLines lines();
  // The line book's set: the line's result, code and detail (cut to 500 code points); the
  // request id, status and latency come from the call's last record, cleared without one.
  void set(const SandboxCheckName& name, std::string_view result, merchant::FailureCode code,
           std::string detail, const call* c = nullptr);
  // The line book's pass: passed pointing at the first call, or "latency_budget_exceeded"
  // pointing at the first call whose last record took longer than its budget.
  void pass(const SandboxCheckName& name, std::string detail,
            const std::vector<const call*>& calls);
  // Fails the line with the failure classifier's code and detail for the call, the detail after
  // prefix and ": " when prefix is not empty.
  void failCall(const SandboxCheckName& name, const call& c, std::string_view prefix);
  // Whether every provoked error answer's retryable flag agrees with its status; at the first
  // that does not, the line fails with "retryable_mismatch" pointing at that call.
  bool flagsAgree(const SandboxCheckName& name,
                  const std::vector<std::pair<const call*, std::string_view>>& entries);
  void fail(const SandboxCheckName& name, merchant::FailureCode code, std::string detail,
            const call* c);
  void skip(const SandboxCheckName& name, std::string detail);
  // skip for each of the eleven sandbox lines, in order.
  void skipAll(std::string_view detail);

  // ---- Calls ----

  // Runs one client call with a context whose calls hand their records to the kit and carry
  // the check's correlation; fn receives that context and returns the call's error (an
  // std::optional<Error>). (The wrapper cannot be called `do`, which C++ reserves.)
  // Once ctx is done (the run was interrupted), fn is not run: the call is never sent.
  template <class F>
  call doCall(const Context& ctx, F&& fn) {
    calls_.Begin();
    if (std::optional<Error> done = ctx.Err()) {
      call refused = calls_.End(std::move(done));
      merchant::NoteInterruption(cut_, ctx, refused);
      return refused;
    }
    Context cctx = calls_.Observe(readCtx(ctx));
    std::optional<Error> err = std::forward<F>(fn)(cctx);
    call made = calls_.End(std::move(err));
    merchant::NoteInterruption(cut_, ctx, made);
    return made;
  }
  // "conformance:", the run id, ":" and the suffix.
  std::string key(std::string_view suffix) const;
  // key(suffix) and a fresh action id.
  std::pair<std::string, std::string> mutation(std::string_view suffix);
  // The context with the correlation channel "system", kind "check" and the run id.
  Context readCtx(const Context& ctx) const;
  // The fixture transaction and subscription, read again.
  std::pair<merchant::Answer<psp::Transaction>, call> transaction(const Context& ctx);
  std::pair<merchant::Answer<psp::Subscription>, call> subscription(const Context& ctx);
  // Reads the outcome under the query (marked as acknowledged) until it is no longer pending or
  // the settle timeout has passed, waiting PollInterval between reads. A failing wait ends the
  // loop with the last answer and a call carrying the wait's error.
  std::pair<merchant::Answer<psp::Operation>, call> settle(const Context& ctx,
                                                           psp::OperationQuery query);
  // settle for a pending execution of the line's mutation ("refund", "cancellation"): false,
  // with the line failed, when the wait failed or the operation did not end succeeded (a wait
  // the run's interruption cut short says so). The last outcome read is left in settled.
  bool settleExecution(const Context& ctx, psp::OperationQuery query, const SandboxCheckName& line,
                       std::string_view what, call& settled);

  // ---- The sandbox checks ----

  // The eleven sandbox lines, in their order and with their skip rules.
  void sandbox(const Context& ctx);
  overRefundOutcome overRefund(const Context& ctx, const psp::Transaction& snapshot);
  refundOutcome refund(const Context& ctx, const psp::Transaction& snapshot,
                       const psp::Subscription& subscription, bool watched);
  // Writes refund_replay; returns the transaction as read back after the replay, when the check
  // got that far.
  std::optional<psp::Transaction> refundReplay(const Context& ctx, const psp::RefundRequest& req,
                                               const psp::RefundResult& first,
                                               const psp::Transaction& after);
  cancelOutcome cancel(const Context& ctx, const psp::Subscription& snapshot);
  void operationStates(const Context& ctx, const overRefundOutcome& over,
                       const refundOutcome& refunded, const cancelOutcome& cancelled,
                       const psp::Transaction& transactionSnapshot,
                       const psp::Subscription& subscriptionSnapshot);

  // Skips every sandbox line not decided yet (skipped, no detail) for the interruption.
  void skipInterrupted();

 private:
  merchant::CallCollector calls_;  // the records of the current call
  merchant::Interruption cut_;     // what the run's interruption did, once ctx is done
};

// The refund the kit sends and the query that reads its outcome.
psp::RefundRequest refundReq(const std::string& transactionRef, const money::Amount& amount,
                             const std::string& key, const std::string& actionID);
psp::OperationQuery refundQuery(const std::string& key, const std::string& actionID,
                                const std::string& transactionRef, const money::Amount& amount);
// The cancellation the kit sends and the query that reads its outcome.
psp::CancelRequest cancelReq(const std::string& subscriptionRef, const std::string& key,
                             const std::string& actionID, bool atPeriodEnd,
                             std::string_view reasonCode);
psp::OperationQuery cancelQuery(const std::string& key, const std::string& actionID,
                                const std::string& subscriptionRef);

// What is left to refund: amount minus refunded, in minor units (saturating).
std::int64_t remainder(const psp::Transaction& t);

}  // namespace tallyvet::conformance
