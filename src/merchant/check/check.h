// The live contract check's report and its failure vocabulary.
//
// The live contract check is the platform's go-live check of a merchant provider: thirteen named
// checks, always in the same order, each run through the Client the platform uses in production
// and each ending as one line with a result, a failure code and one sentence for the merchant.
// FailureOf turns the last call of a failed step into that code and sentence; the kit uses it,
// and RetryableFailure, for its own lines too.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "merchant/recorder.h"
#include "merchant/signed.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

// The name of one line of the check.
using ContractCheckName = psp::StringType<struct ContractCheckNameTag>;
inline constexpr psp::Word<ContractCheckNameTag> kCheckReachability{"reachability"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckDescribe{"describe"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckFindCustomers{"find_customers"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckGetCustomer{"get_customer"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckListTransactions{"list_transactions"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckGetTransaction{"get_transaction"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckGetSubscription{"get_subscription"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckRefundDryRun{"refund_dry_run"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckCancelDryRun{"cancel_dry_run"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckUnknownOperation{"unknown_operation"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckOutcomeCallback{"outcome_callback"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckMCPProfile{"mcp_profile"};
inline constexpr psp::Word<ContractCheckNameTag> kCheckPaymentAttempts{"payment_attempts"};
struct ContractCheckNameTag {
  // The report's lines, in this order.
  static constexpr std::array kWords{
      kCheckReachability,     kCheckDescribe,         kCheckFindCustomers,   kCheckGetCustomer,
      kCheckListTransactions, kCheckGetTransaction,   kCheckGetSubscription, kCheckRefundDryRun,
      kCheckCancelDryRun,     kCheckUnknownOperation, kCheckOutcomeCallback, kCheckMCPProfile,
      kCheckPaymentAttempts,
  };
};

// "passed", "failed" or "skipped".
using ContractCheckResult = psp::StringType<struct ContractCheckResultTag>;
inline constexpr psp::Word<ContractCheckResultTag> kCheckPassed{"passed"};
inline constexpr psp::Word<ContractCheckResultTag> kCheckFailed{"failed"};
inline constexpr psp::Word<ContractCheckResultTag> kCheckSkipped{"skipped"};
struct ContractCheckResultTag {
  static constexpr std::array kWords{kCheckPassed, kCheckFailed, kCheckSkipped};
};

// A failure code: one word of this closed list, or "http_" and the status of a call that ended
// on a status with no code of its own (HTTPFailureCode). The report schema holds the same list.
using FailureCode = psp::StringType<struct FailureCodeTag>;
inline constexpr psp::Word<FailureCodeTag> kCodeAlreadyCanceledNotRefused{
    "already_canceled_not_refused"};
inline constexpr psp::Word<FailureCodeTag> kCodeAmountMismatch{"amount_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeAmountNotInteger{"amount_not_integer"};
inline constexpr psp::Word<FailureCodeTag> kCodeAmountOverflow{"amount_overflow"};
inline constexpr psp::Word<FailureCodeTag> kCodeAuthProbeUnexpected{"auth_probe_unexpected"};
inline constexpr psp::Word<FailureCodeTag> kCodeCancelNotApplied{"cancel_not_applied"};
inline constexpr psp::Word<FailureCodeTag> kCodeCardNumberInField{"card_number_in_field"};
inline constexpr psp::Word<FailureCodeTag> kCodeConflictExecuted{"conflict_executed"};
inline constexpr psp::Word<FailureCodeTag> kCodeConflictNotRefused{"conflict_not_refused"};
inline constexpr psp::Word<FailureCodeTag> kCodeConnectionFailed{"connection_failed"};
inline constexpr psp::Word<FailureCodeTag> kCodeCurrencyMismatch{"currency_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeCurrencyNotDeclared{"currency_not_declared"};
inline constexpr psp::Word<FailureCodeTag> kCodeDNSFailed{"dns_failed"};
inline constexpr psp::Word<FailureCodeTag> kCodeDryRunChangedState{"dry_run_changed_state"};
inline constexpr psp::Word<FailureCodeTag> kCodeDryRunRefused{"dry_run_refused"};
inline constexpr psp::Word<FailureCodeTag> kCodeEgressRefused{"egress_refused"};
inline constexpr psp::Word<FailureCodeTag> kCodeExecutedTwice{"executed_twice"};
inline constexpr psp::Word<FailureCodeTag> kCodeFailedThenSucceeded{"failed_then_succeeded"};
inline constexpr psp::Word<FailureCodeTag> kCodeFixtureMismatch{"fixture_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeFixtureMissing{"fixture_missing"};
inline constexpr psp::Word<FailureCodeTag> kCodeFixtureNotCancellable{"fixture_not_cancellable"};
inline constexpr psp::Word<FailureCodeTag> kCodeFixtureNotFound{"fixture_not_found"};
inline constexpr psp::Word<FailureCodeTag> kCodeFixtureNotRefundable{"fixture_not_refundable"};
inline constexpr psp::Word<FailureCodeTag> kCodeFixtureRefInvalid{"fixture_ref_invalid"};
inline constexpr psp::Word<FailureCodeTag> kCodeJSONRPCError{"jsonrpc_error"};
inline constexpr psp::Word<FailureCodeTag> kCodeKeyMismatch{"key_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeLatencyBudgetExceeded{"latency_budget_exceeded"};
inline constexpr psp::Word<FailureCodeTag> kCodeMCPProtocol{"mcp_protocol"};
inline constexpr psp::Word<FailureCodeTag> kCodeMCPSchemaIncompatible{"mcp_schema_incompatible"};
inline constexpr psp::Word<FailureCodeTag> kCodeMCPSchemaTooComplex{"mcp_schema_too_complex"};
inline constexpr psp::Word<FailureCodeTag> kCodeMCPToolDuplicated{"mcp_tool_duplicated"};
inline constexpr psp::Word<FailureCodeTag> kCodeMCPToolListTooLong{"mcp_tool_list_too_long"};
inline constexpr psp::Word<FailureCodeTag> kCodeMCPToolMissing{"mcp_tool_missing"};
inline constexpr psp::Word<FailureCodeTag> kCodeNotFound{"not_found"};
inline constexpr psp::Word<FailureCodeTag> kCodeNotSent{"not_sent"};
inline constexpr psp::Word<FailureCodeTag> kCodeNotUnknown{"not_unknown"};
inline constexpr psp::Word<FailureCodeTag> kCodeOperationMismatch{"operation_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeOutcomeNotSettled{"outcome_not_settled"};
inline constexpr psp::Word<FailureCodeTag> kCodeOverRefundExecuted{"over_refund_executed"};
inline constexpr psp::Word<FailureCodeTag> kCodeOverRefundNotRefused{"over_refund_not_refused"};
inline constexpr psp::Word<FailureCodeTag> kCodePrivateAddress{"private_address"};
inline constexpr psp::Word<FailureCodeTag> kCodeRedirectRefused{"redirect_refused"};
inline constexpr psp::Word<FailureCodeTag> kCodeRefundNotReported{"refund_not_reported"};
inline constexpr psp::Word<FailureCodeTag> kCodeRefundNotTraced{"refund_not_traced"};
inline constexpr psp::Word<FailureCodeTag> kCodeRefundsExceedAmount{"refunds_exceed_amount"};
inline constexpr psp::Word<FailureCodeTag> kCodeRefusalCodeMismatch{"refusal_code_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeRefusedKeyNotFinal{"refused_key_not_final"};
inline constexpr psp::Word<FailureCodeTag> kCodeReplayResultDiffers{"replay_result_differs"};
inline constexpr psp::Word<FailureCodeTag> kCodeResponseTooLarge{"response_too_large"};
inline constexpr psp::Word<FailureCodeTag> kCodeRetryableMismatch{"retryable_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeSchemaInvalid{"schema_invalid"};
inline constexpr psp::Word<FailureCodeTag> kCodeSideEffect{"side_effect"};
inline constexpr psp::Word<FailureCodeTag> kCodeSignatureNotVerified{"signature_not_verified"};
inline constexpr psp::Word<FailureCodeTag> kCodeStaleTimestampAccepted{"stale_timestamp_accepted"};
inline constexpr psp::Word<FailureCodeTag> kCodeStatusMismatch{"status_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeSucceededThenChanged{"succeeded_then_changed"};
inline constexpr psp::Word<FailureCodeTag> kCodeTargetMismatch{"target_mismatch"};
inline constexpr psp::Word<FailureCodeTag> kCodeTimeout{"timeout"};
inline constexpr psp::Word<FailureCodeTag> kCodeTLSHandshakeFailed{"tls_handshake_failed"};
inline constexpr psp::Word<FailureCodeTag> kCodeUnexpectedOutcome{"unexpected_outcome"};
inline constexpr psp::Word<FailureCodeTag> kCodeUnexpectedState{"unexpected_state"};
inline constexpr psp::Word<FailureCodeTag> kCodeUnexpectedStatus{"unexpected_status"};
inline constexpr psp::Word<FailureCodeTag> kCodeUnknownAfterAnswer{"unknown_after_answer"};
inline constexpr psp::Word<FailureCodeTag> kCodeUnknownCurrency{"unknown_currency"};
inline constexpr psp::Word<FailureCodeTag> kCodeUnreadableError{"unreadable_error"};
struct FailureCodeTag {
  static constexpr std::array kWords{
      kCodeAlreadyCanceledNotRefused,
      kCodeAmountMismatch,
      kCodeAmountNotInteger,
      kCodeAmountOverflow,
      kCodeAuthProbeUnexpected,
      kCodeCancelNotApplied,
      kCodeCardNumberInField,
      kCodeConflictExecuted,
      kCodeConflictNotRefused,
      kCodeConnectionFailed,
      kCodeCurrencyMismatch,
      kCodeCurrencyNotDeclared,
      kCodeDNSFailed,
      kCodeDryRunChangedState,
      kCodeDryRunRefused,
      kCodeEgressRefused,
      kCodeExecutedTwice,
      kCodeFailedThenSucceeded,
      kCodeFixtureMismatch,
      kCodeFixtureMissing,
      kCodeFixtureNotCancellable,
      kCodeFixtureNotFound,
      kCodeFixtureNotRefundable,
      kCodeFixtureRefInvalid,
      kCodeJSONRPCError,
      kCodeKeyMismatch,
      kCodeLatencyBudgetExceeded,
      kCodeMCPProtocol,
      kCodeMCPSchemaIncompatible,
      kCodeMCPSchemaTooComplex,
      kCodeMCPToolDuplicated,
      kCodeMCPToolListTooLong,
      kCodeMCPToolMissing,
      kCodeNotFound,
      kCodeNotSent,
      kCodeNotUnknown,
      kCodeOperationMismatch,
      kCodeOutcomeNotSettled,
      kCodeOverRefundExecuted,
      kCodeOverRefundNotRefused,
      kCodePrivateAddress,
      kCodeRedirectRefused,
      kCodeRefundNotReported,
      kCodeRefundNotTraced,
      kCodeRefundsExceedAmount,
      kCodeRefusalCodeMismatch,
      kCodeRefusedKeyNotFinal,
      kCodeReplayResultDiffers,
      kCodeResponseTooLarge,
      kCodeRetryableMismatch,
      kCodeSchemaInvalid,
      kCodeSideEffect,
      kCodeSignatureNotVerified,
      kCodeStaleTimestampAccepted,
      kCodeStatusMismatch,
      kCodeSucceededThenChanged,
      kCodeTargetMismatch,
      kCodeTimeout,
      kCodeTLSHandshakeFailed,
      kCodeUnexpectedOutcome,
      kCodeUnexpectedState,
      kCodeUnexpectedStatus,
      kCodeUnknownAfterAnswer,
      kCodeUnknownCurrency,
      kCodeUnreadableError,
  };
};

// "http_" and the status: the code of a call that ended on a status with no code of its own.
FailureCode HTTPFailureCode(int status);

// One line of the check.
struct ContractCheck {
  ContractCheckName Name{};
  ContractCheckResult Result{};
  std::string Code{};       // snake case; empty when the line passed or was skipped
  std::string Detail{};     // one sentence for the merchant, at most 500 code points
  std::string RequestID{};  // the request id of the call the line points at; empty for none
  int HTTPStatus = 0;       // that call's status; 0 when none
  Duration Latency{0};      // that call's latency; 0 when none

  friend bool operator==(const ContractCheck&, const ContractCheck&) = default;
};

// The whole check.
struct ContractCheckReport {
  std::string RunID{};  // canonical lower-case UUID
  Time CheckedAt{};     // the client clock's time when the run began
  bool Passed = false;  // no line "failed" (skipped lines do not fail the report)
  // What describe answered, as soon as the describe call itself succeeded.
  std::optional<psp::MerchantDescription> Description{};
  std::vector<ContractCheck> Checks{};  // always the thirteen lines, in ContractCheckName order
  // By line name, the merchant's own words (merchant/words.h) on the call a failed line points
  // at, as they came; never part of a line.
  std::map<std::string, std::string> MerchantWords{};
  // What describe signed when it was refused with 401 or 403 (merchant/signed.h).
  std::optional<SignedRequest> DescribeRefused{};
};

// A failure code and its sentence for the merchant.
struct CheckFailure {
  FailureCode Code{};
  std::string Detail{};

  friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};

// The texts of an interrupted run: a call refused because the run's context was done, and a line
// the run did not reach.
inline constexpr std::string_view kNotSentInterrupted =
    "the call was not sent: the run was interrupted";
inline constexpr std::string_view kNotRunInterrupted = "not run: the run was interrupted";

struct CallTrace;
struct Interruption;

// Notes a call that just ended: once ctx is done, the first such call that failed is the one the
// interruption cut short (with its records) or refused (without). A call that succeeded is not
// noted: the run is noticed as interrupted at its next call, which is never sent.
void NoteInterruption(Interruption& cut, const Context& ctx, const CallTrace& call);

// The code and sentence for a failed call: the last record decides; without records the call
// was never sent (because the run was interrupted, when err is the context's). err is the call's
// error; only an answer problem inside it is read when there are records.
CheckFailure FailureOf(const std::vector<CallRecord>& records, const std::optional<Error>& err);

// Whether the error answer's retryable flag is missing or disagrees with what term 7 of the
// contract fixes for its status; nothing when it agrees or the status fixes no flag. what names
// the call in the sentence.
std::optional<CheckFailure> RetryableFailure(std::string_view what, const CallRecord& record);

}  // namespace tallyvet::merchant
