/*
 * Builds the errors of failed calls as trees: a text, the causes beneath it and, for a contract
 * breach, a violation as payload. Rules and decoders report a breach with violationError or
 * schemaError; asViolation digs it out again, and contractErr turns it into the error the call
 * returns. The field where ties these together: schemaError sets it to mark a failed answer check,
 * and the other two clear it.
 */
#include "merchant/internal/errors.h"

#include <vector>

#include "merchant/recorder.h"
#include "psp/psp.h"

namespace tallyvet::merchant::internal {

namespace {

// The first node depth first that carries a violation, among the failed answer checks (checks)
// or the other violations.
const Error* findViolation(const Error& err, bool checks) {
  // A node is tested before its causes, so the outermost match wins. The result points into err's
  // tree and must not outlive it.
  if (const violation* v = err.Payload<violation>();
      v != nullptr && v->where.has_value() == checks) {
    return &err;
  }
  for (const Error& c : err.Causes()) {
    if (const Error* found = findViolation(c, checks)) return found;
  }
  return nullptr;
}

// The sentence that tells the merchant what broke: the violation's own, else the one of a
// failure in its cause, else the one of the two amount details; empty when there is none.
std::string problemOf(const violation& v) {
  if (!v.problem.empty()) return v.problem;
  // Lifts the sentence out of a wrapped failure, for instance the one schemaError stored, when the
  // outer violation brought none.
  if (v.cause) {
    if (std::optional<violation> inner = asViolation(*v.cause); inner && !inner->problem.empty()) {
      return inner->problem;
    }
  }
  if (v.detail == "amount_overflow") return "an `amount_minor` is larger than a 64-bit integer";
  if (v.detail == "amount_not_integer") {
    return "an `amount_minor` is not written as an integer: write `4999`, never `4999.0` or "
           "`4.999e3`";
  }
  return {};
}

}  // namespace

std::optional<violation> asViolation(const Error& err) {
  // Two passes over the whole tree: a plain violation deep down still beats a failed answer check
  // nearer the root.
  if (const Error* e = findViolation(err, false)) return *e->Payload<violation>();
  if (const Error* e = findViolation(err, true)) {
    violation v = *e->Payload<violation>();
    // The stored cause is at most the guard; replacing it with the whole failure keeps the
    // "schema: " text that says where.
    v.cause = *e;
    return v;
  }
  return std::nullopt;
}

// ---- Provider errors --------------------------------------------------------------------------

Error providerErr(std::string_view op, std::string_view outcome, int status, bool retryable) {
  psp::ProviderError p;
  p.Provider = psp::Provider(psp::kProviderMerchant);
  p.Code = std::string(outcome);
  p.Status = status;
  p.Retryable = retryable;
  if (status != 0) {
    p.Message =
        std::string(op) + " answered " + std::to_string(status) + " (" + std::string(outcome) + ")";
  } else {
    p.Message = std::string(op) + ": " + std::string(outcome);
  }
  return psp::MakeProviderError(std::move(p));
}

Error final(const Error& sentinel, std::string_view op, std::string_view outcome, int status) {
  return Join(sentinel, providerErr(op, outcome, status, false));
}

Error unknownOutcome(std::string_view op, std::string_view outcome, int status,
                     const std::optional<Error>& cause) {
  Error pe = providerErr(op, outcome, status, true);
  if (!cause) return Join(psp::ErrOutcomeUnknown, pe);
  // The text is put together by hand to place the cause in the middle, while all three stay
  // causes, so each can still be matched.
  return Error::Make(psp::ErrOutcomeUnknown.Text() + ": " + cause->Text() + ": " + pe.Text(),
                     {psp::ErrOutcomeUnknown, *cause, pe});
}

Error retryable(std::string_view op, std::string_view outcome, int status,
                const std::optional<Error>& cause) {
  // Repeating a read changes nothing at the merchant, but a mutation may already have taken
  // effect, so its caller must see ErrOutcomeUnknown.
  if (IsMutation(op)) return unknownOutcome(op, outcome, status, cause);
  Error pe = providerErr(op, outcome, status, true);
  if (!cause) return pe;
  return Join(*cause, pe);
}

// ---- Contract violations ----------------------------------------------------------------------

Error contractErr(std::string_view op, int status, const violation& v) {
  violation carried = v;
  carried.problem = problemOf(v);
  carried.where.reset();
  std::string text = psp::ErrContractViolation.Text() + " (" + v.detail + ")";
  if (!carried.problem.empty()) text += ": " + carried.problem;
  Error base = Error::WithPayload(std::move(carried), std::move(text), {psp::ErrContractViolation});
  // The base goes in as the cause, so a mutation's error matches both ErrOutcomeUnknown and
  // ErrContractViolation.
  if (IsMutation(op)) return unknownOutcome(op, kOutcomeContractViolation, status, base);
  return Join(base, providerErr(op, kOutcomeContractViolation, status, false));
}

Error violationError(const violation& v) {
  std::string text = "contract violation (" + v.detail + ")";
  std::vector<Error> causes;
  if (v.cause) {
    text += ": " + v.cause->Text();
    causes.push_back(*v.cause);
  }
  violation carried = v;
  // Without where this node counts as a plain violation, so asViolation finds it before anything
  // in its causes.
  carried.where.reset();
  return Error::WithPayload(std::move(carried), std::move(text), std::move(causes));
}

// The problem stays empty and the text becomes only the cause, so contractErr does not show it;
// for "amount_overflow" problemOf supplies the sentence instead.
violation breach(std::string_view code, std::string_view text) {
  return violation{std::string(code), Error::New(std::string(text))};
}

Error fieldViolation(std::string_view code, std::string_view text) {
  return violationError(breach(code, text));
}

Error undecodable() { return fieldViolation("schema_invalid", "body does not decode"); }

Error schemaError(std::string where, bool cardNumber, std::string problem,
                  std::optional<Error> guard) {
  // The order matters: where is read here and guard copied below before both are moved into the
  // violation.
  std::string text = "schema: " + where;
  std::vector<Error> causes;
  if (guard) causes.push_back(*guard);
  violation v{cardNumber ? "card_number_in_field" : "schema_invalid", std::move(guard),
              std::move(problem), std::move(where)};
  return Error::WithPayload(std::move(v), std::move(text), std::move(causes));
}

violation mcpViolation(std::string_view code, const Error& cause) {
  return violation{std::string(code), cause, cause.Text()};
}

}  // namespace tallyvet::merchant::internal
