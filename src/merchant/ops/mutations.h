// The two mutations, refund and cancel_subscription, and their dry runs: the request bodies
// (checked and validated strictly before anything is sent), the capability gate of a
// cancellation, and the readers that accept a result only when it answers this request: the
// same key, the same target, the same amount or at_period_end, a status the request allows.
//
// The result readers also read the result of an operation (operation.h).
#pragma once

#include "merchant/internal/internal.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "merchant/client.h"
#include "merchant/internal/wire.h"
#include "platform/money/money.h"
#include "psp/psp.h"

namespace tallyvet::merchant::internal {

// The policy reason code sent as `reason`: the code when it is 1 to 64 of a-z 0-9 _, else
// "duplicate" when the processor-style reason is exactly "duplicate", else "other".
std::string reasonCode(std::string_view code, std::string_view reason);

// ---- Wire records ---------------------------------------------------------------------------

// refund-request.json, written in this order.
struct wireRefundRequest {
  std::string transaction_ref{};
  wireMoney amount{};
  std::string reason{};
  bool dry_run = false;
};

// refund-result.json.
struct wireRefundResult {
  std::optional<std::string> idempotency_key{};  // null only for a dry run
  std::string status{};
  std::string transaction_ref{};
  wireMoney amount{};
  std::optional<std::string> refund_ref{};
  std::optional<std::string> processed_at{};
};

// cancel-request.json, written in this order.
struct wireCancelRequest {
  bool at_period_end = false;
  std::string reason{};
  bool dry_run = false;
};

// cancel-result.json.
struct wireCancelResult {
  std::optional<std::string> idempotency_key{};  // null only for a dry run
  std::string status{};
  std::string subscription_ref{};
  bool at_period_end = false;
  std::optional<std::string> effective_at{};
};

// The readers of the result records (decode).
void read(wireReader& r, wireRefundResult& w);
void read(wireReader& r, wireCancelResult& w);

// The request bodies' JSON encodings, keys in the order above.
void to_json(nlohmann::ordered_json& j, const wireRefundRequest& r);
void to_json(nlohmann::ordered_json& j, const wireCancelRequest& r);

// ---- Requests -------------------------------------------------------------------------------

// The body of a refund or its dry run; every failure wraps ErrInvalidRequest and nothing is sent.
Result<std::string> refundBody(bool dryRun, const psp::RefundRequest& req);
// Whether the client may send this cancellation: the declared capabilities (ErrNotSupported),
// then the subscription reference (ErrInvalidRequest).
Status cancelAllowed(const Client& client, const psp::CancelRequest& req);
// The body of a cancellation or its dry run; a failure wraps ErrInvalidRequest.
Result<std::string> cancelBody(bool dryRun, const psp::CancelRequest& req);

// ---- Results --------------------------------------------------------------------------------

// A refund result held to the request: status, key echo, target, amount (currency first).
// Every failure is a contract violation.
Result<psp::RefundResult> refundResult(std::string_view expectedKey,
                                       std::string_view transactionRef, const money::Amount& amount,
                                       bool dryRun, std::string_view body);
// A cancellation result held to the request: status, key echo, target, at_period_end.
Result<psp::SubscriptionResult> cancelResult(std::string_view expectedKey,
                                             std::string_view subscriptionRef, bool atPeriodEnd,
                                             std::string_view body, bool dryRun);

}  // namespace tallyvet::merchant::internal
