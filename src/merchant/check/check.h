// The live contract check's report and its failure vocabulary.
//
// The live contract check is the platform's go-live check of a merchant provider: thirteen named
// checks, always in the same order, each run through the Client the platform uses in production
// and each ending as one line with a result, a failure code and one sentence for the merchant.
// FailureOf turns the last call of a failed step into that code and sentence; the kit uses it,
// and RetryableFailure, for its own lines too.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "merchant/recorder.h"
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
};

// A failure code and its sentence for the merchant.
struct CheckFailure {
  std::string Code{};
  std::string Detail{};

  friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};

// The code and sentence for a failed call: the last record decides; without records the call
// was never sent. err is the call's error; only an answer problem inside it is read when there
// are records.
CheckFailure FailureOf(const std::vector<CallRecord>& records, const std::optional<Error>& err);

// Whether the error answer's retryable flag is missing or disagrees with what term 7 of the
// contract fixes for its status; nothing when it agrees or the status fixes no flag. what names
// the call in the sentence.
std::optional<CheckFailure> RetryableFailure(std::string_view what, const CallRecord& record);

}  // namespace tallyvet::merchant
