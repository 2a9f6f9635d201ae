// Call records: one per attempt on the wire, handed to the client's Recorder, to the observer
// the caller placed in the call's context (ObserveCalls), and logged as "merchant provider call".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/ids/ids.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

// A contract operation. Everything the client knows of one (its path, tool, documents, lane) is
// its row in the operation table; the words below are the only way code names an operation.
using Operation = psp::StringType<struct OperationTag>;
inline constexpr psp::Word<OperationTag> kOpDescribe{"describe"};
inline constexpr psp::Word<OperationTag> kOpFindCustomers{"find_customers"};
inline constexpr psp::Word<OperationTag> kOpGetCustomer{"get_customer"};
inline constexpr psp::Word<OperationTag> kOpListTransactions{"list_transactions"};
inline constexpr psp::Word<OperationTag> kOpGetTransaction{"get_transaction"};
inline constexpr psp::Word<OperationTag> kOpGetSubscription{"get_subscription"};
inline constexpr psp::Word<OperationTag> kOpRefund{"refund"};
inline constexpr psp::Word<OperationTag> kOpCancelSubscription{"cancel_subscription"};
inline constexpr psp::Word<OperationTag> kOpGetOperation{"get_operation"};
inline constexpr psp::Word<OperationTag> kOpListPaymentAttempts{"list_payment_attempts"};
struct OperationTag {
  static constexpr std::array kWords{
      kOpDescribe,       kOpFindCustomers,       kOpGetCustomer, kOpListTransactions,
      kOpGetTransaction, kOpGetSubscription,     kOpRefund,      kOpCancelSubscription,
      kOpGetOperation,   kOpListPaymentAttempts,
  };
};

// Whether the operation changes something at the merchant (refund, cancel_subscription); false
// for a text that names no operation.
bool IsMutation(std::string_view op);

// The classification word of one attempt ("ok", "refused", "not_found", "invalid_request",
// "credentials_rejected", "idempotency_conflict", "in_progress", "rate_limited",
// "server_error", "transport_error", "timeout", "contract_violation").
using Outcome = psp::StringType<struct OutcomeTag>;

inline constexpr char kOutcomeOK[] = "ok";
inline constexpr char kOutcomeRefused[] = "refused";
inline constexpr char kOutcomeNotFound[] = "not_found";
inline constexpr char kOutcomeInvalidRequest[] = "invalid_request";
inline constexpr char kOutcomeCredentialsRejected[] = "credentials_rejected";
inline constexpr char kOutcomeIdempotencyConflict[] = "idempotency_conflict";
inline constexpr char kOutcomeInProgress[] = "in_progress";
inline constexpr char kOutcomeRateLimited[] = "rate_limited";
inline constexpr char kOutcomeServerError[] = "server_error";
inline constexpr char kOutcomeTransportError[] = "transport_error";
inline constexpr char kOutcomeTimeout[] = "timeout";
inline constexpr char kOutcomeContractViolation[] = "contract_violation";

// One attempt on the wire.
struct CallRecord {
  ids::UUID TenantID{};
  ids::UUID ConnectionID{};
  psp::Provider Provider{};  // always "merchant"
  merchant::Operation Operation{};
  psp::CorrelationKind CorrelationKind{};
  ids::UUID CorrelationID{};
  psp::Channel Channel{};
  std::string IdempotencyKey{};  // the wire key of a mutation; empty for reads
  ids::UUID RequestID{};
  int Attempt = 0;
  int HTTPStatus = 0;  // 0 when no answer arrived
  merchant::Outcome Outcome{};
  std::string Detail{};
  std::optional<std::int64_t> ResultCount{};
  std::optional<bool> ErrorRetryable{};
  Duration Latency{0};
  Time At{};

  // Whether the envelope's retryable flag is present and differs from what the contract fixes
  // for the status (ExpectedRetryable).
  bool RetryableMismatch() const;
};

// The retryable flag term 7 of the contract fixes for a status and outcome, and whether it
// fixes one at all.
std::pair<bool, bool> ExpectedRetryable(int status, std::string_view outcome);

// Receives every call record (the platform's store).
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Status RecordProviderCall(const Context& ctx, const CallRecord& record) = 0;
};

using CallObserver = std::function<void(const CallRecord&)>;

// A context whose calls hand each of their records to fn, synchronously, in attempt order.
Context ObserveCalls(const Context& ctx, CallObserver fn);

}  // namespace tallyvet::merchant
