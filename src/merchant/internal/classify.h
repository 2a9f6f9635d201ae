// Outcome classification and retry rules: which outcome word, detail word and error (errors.h) an
// attempt ends with.
//
// The HTTP status decides (term 7 of the contract); the error envelope is read only where the
// status needs it (409 and 422 on a mutation) and for the retryable flag of the call record.
// A read that fails is a plain failure, possibly retryable; a mutation that fails after it may
// have reached the merchant has an unknown outcome (ErrOutcomeUnknown).
#pragma once

#include "merchant/internal/internal.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "merchant/internal/call.h"
#include "merchant/internal/errors.h"

namespace tallyvet::merchant::internal {

// The outcome word, detail word and error of a classified attempt.
struct classified {
  Outcome outcome{};
  std::string detail{};
  Error err;
};

// ---- Retry rules ---------------------------------------------------------------------------

// 429, 500-599, and 409 "in_progress" on a mutation.
bool retryStatus(std::string_view op, int status, std::string_view body);
// Whether the attempt may be made again.
bool retryableAttempt(std::string_view op, const attemptResult& r);
// A "Retry-After" value: whole seconds 0 to 999999; anything else (dates included) is 0.
Duration retryAfter(std::string_view header);
// Whether the attempt may have reached the merchant (everything but an egress refusal).
bool mayHaveReached(const attemptResult& r);

// ---- Error envelope -------------------------------------------------------------------------

struct wireError {
  std::string code{};
  std::string message{};
  std::optional<bool> retryable{};
};

// The envelope of an error answer: the key check passes, it decodes, the code is non-empty.
std::optional<wireError> errorEnvelope(std::string_view body);
// The envelope's retryable flag for the call record (absent for answers below 300, failures,
// violations and MCP endpoint statuses).
std::optional<bool> errorRetryable(const attemptResult& r);

// A refusal code, class and staff message reduced from the merchant's envelope.
psp::Refusal refusal(std::string_view code, std::string_view message);
// "state" for the six state refusals, "guard" for every other code.
psp::RefusalClass ClassOf(std::string_view code);

// ---- Classification -------------------------------------------------------------------------

classified classifyStatus(std::string_view op, int status, std::string_view body);
classified classifyEndpoint(std::string_view op, int status);
classified classify(std::string_view op, const attemptResult& r);
// "dns", "tls" or "connection".
std::string transportDetail(const Error& err);
// classified, also carrying the transport's reason (egress::FailureReason) that transport holds,
// when it holds one; the text stays classified's.
Error keepReason(const Error& classified, const Error& transport);
// The final error of a mutation after a possibly delivered earlier attempt.
Error settledAfterReach(std::string_view op, std::string_view outcome, std::string_view detail,
                        const Error& err, const attemptResult& r);

}  // namespace tallyvet::merchant::internal

namespace tallyvet::merchant {
using internal::ClassOf;
}  // namespace tallyvet::merchant
