// The errors of a failed call: the one payload they carry, the one way to read it back, and their
// constructors. Two errors are still made where the answer is read: the refusal of a 422 (or of
// a mutation's 404), a psp::RefusalError built by classifyStatus from the envelope, and the
// final error of a mutation after an earlier attempt may have reached the merchant
// (settledAfterReach); both are in classify.h.
//
// A call that fails returns one Error whose text the platform logs and whose sentinels (psp.h)
// callers match with Is. Every outcome but "contract_violation" ends as a ProviderError of
// provider "merchant" (found with As<psp::ProviderError>), its code the outcome word, alone or
// joined to a sentinel. A contract violation is a `violation`: its detail word (a failure code),
// what broke the rule, the sentence that tells the merchant what to change, and for an answer
// that failed the answer check, where. Every error that stands for a violation carries one as
// its payload; asViolation reads it back.
//
// Each constructor below names the outcome word its error goes with and the error it yields.
#pragma once

#include "merchant/internal/internal.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet::merchant::internal {

// A contract breach, and the payload of every error that stands for one.
struct violation {
  std::string detail{};          // the failure code ("schema_invalid", "mcp_protocol", ...)
  std::optional<Error> cause{};  // what broke the rule: a short text, or the failure underneath
  std::string problem{};         // the sentence for the merchant; may be empty
  std::optional<std::string> where{};  // an answer-check failure: where the answer failed
};

// The violation an error stands for, or nothing. The first one found depth first, preferring a
// violation to a failed answer check; a failed answer check reads as its detail word with the
// failure itself (the error "schema: <where>") as the cause.
std::optional<violation> asViolation(const Error& err);

// ---- The provider errors of a call that ended without a usable answer ------------------------

// Any outcome: a ProviderError of provider "merchant", code the outcome, message "<op> answered
// <status> (<outcome>)", or "<op>: <outcome>" without a status.
Error providerErr(std::string_view op, std::string_view outcome, int status, bool retryable);
// invalid_request, credentials_rejected, not_found, idempotency_conflict: "<sentinel>: <provider
// error>", the provider error not retryable.
Error final(const Error& sentinel, std::string_view op, std::string_view outcome, int status);
// A mutation that may have reached the merchant (in_progress, rate_limited, server_error,
// transport_error, timeout, contract_violation): "ErrOutcomeUnknown: [<cause>: ]<provider
// error>", the provider error retryable.
Error unknownOutcome(std::string_view op, std::string_view outcome, int status,
                     const std::optional<Error>& cause = std::nullopt);
// timeout, transport_error: a mutation's unknownOutcome, or a read's retryable provider error
// ("<cause>: <provider error>").
Error retryable(std::string_view op, std::string_view outcome, int status,
                const std::optional<Error>& cause = std::nullopt);

// ---- Contract violations -----------------------------------------------------------------

// contract_violation, the error a call returns: "ErrContractViolation (<detail>)[: <problem>]"
// carrying the violation, inside an unknownOutcome for a mutation, joined with a provider error
// that is not retryable for a read. The problem is the violation's own, else the one of a
// failure in its cause, else the sentence of the two amount details.
Error contractErr(std::string_view op, int status, const violation& v);
// contract_violation, as a rule or decoder reports it before the exchange makes it the call's
// error: "contract violation (<detail>)[: <cause>]", wrapping the cause.
Error violationError(const violation& v);
// contract_violation, a field rule: a violation with detail code and the cause text.
violation breach(std::string_view code, std::string_view text);
// contract_violation, a field rule that failed: violationError of breach(code, text).
Error fieldViolation(std::string_view code, std::string_view text);
// contract_violation "schema_invalid", a body that does not decode into its record: "contract
// violation (schema_invalid): body does not decode".
Error undecodable();
// contract_violation "schema_invalid", or "card_number_in_field" when the contract's card-number
// rule failed, an answer that failed the answer check: "schema: <where>", wrapping guard (the
// size or key check's error) when there is one; problem is the sentence naming the field.
Error schemaError(std::string where, bool cardNumber = false, std::string problem = {},
                  std::optional<Error> guard = std::nullopt);
// contract_violation, a tool call's answer that breaks the MCP binding ("mcp_protocol",
// "unreadable_error", or "schema_invalid" for a tool result of the wrong shape): the cause is
// also the problem, so that the report says what broke.
violation mcpViolation(std::string_view code, const Error& cause);

}  // namespace tallyvet::merchant::internal
