// Operation status: what became of the mutation sent under one idempotency key.
//
// The answer is held to the contract's finality terms: "succeeded" and "failed" are final for a
// key, the only later change allowed is the reversal of a succeeded refund, and "unknown" may
// only be said of a key the merchant never received. The caller says what it has seen of the key
// before; an answer that contradicts it is returned together with the contract violation, so
// that the caller can still report what the merchant said.
#pragma once

#include "merchant/internal/internal.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "merchant/client.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/signing.h"
#include "merchant/internal/wire.h"
#include "psp/psp.h"

namespace tallyvet::merchant::internal {

// The refusal of a failed operation.
struct wireRefusal {
  std::string code{};
  std::string message{};
};

// operation.json.
struct wireOperation {
  std::string idempotency_key{};
  std::string status{};
  std::string operation{};   // absent reads as empty
  std::string target_ref{};  // absent reads as empty
  wireRaw result{};          // the result as written; empty when absent
  std::optional<wireRefusal> refusal{};
  std::optional<std::string> reversed_at{};
  std::optional<std::string> updated_at{};

  // The structural rules: which members go with which status. Violations are "schema_invalid"
  // for a result that does not decode and for values outside an enumeration, "status_mismatch"
  // for the rest.
  Status agree() const;
};

// The readers of the records (decode).
void read(wireReader& r, wireRefusal& w);
void read(wireReader& r, wireOperation& w);

// Checks the query and sends get_operation for its wire key; nothing is sent when the kind,
// the key or the target is refused (ErrInvalidRequest).
Answer<psp::Operation> getOperation(const Context& ctx, const Client& client,
                                    const correlation& corr, const psp::OperationQuery& query);

// The decoder of get_operation for the wire key of the query.
Result<decoded<psp::Operation>> decodeOperation(std::string_view wireKey,
                                                const psp::OperationQuery& query,
                                                std::string_view body);

}  // namespace tallyvet::merchant::internal
