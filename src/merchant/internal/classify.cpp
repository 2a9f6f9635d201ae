/*
 * Turns the result of one attempt into an outcome word, a detail word and an error, and decides
 * whether the attempt may be repeated. classify looks at violations and transport failures first
 * and leaves the rest to the status table, which reads the error envelope only for 409 and 422
 * answers to mutations. Mutations and reads part ways throughout: where a read gets a plain
 * provider error, a mutation often ends as an unknown outcome. settledAfterReach then corrects the
 * error of a call whose earlier attempt may have arrived.
 */
#include "merchant/internal/classify.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/shapes.h"
#include "merchant/internal/wire.h"
#include "platform/egress/egress.h"

namespace tallyvet::merchant::internal {

namespace {

bool inRange(int status, int lo, int hi) { return status >= lo && status <= hi; }

const RE2& codePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,63}$");
  return re;
}

// The same detail word goes into both the error and the result, so it is copied into the violation
// before being moved out.
classified contractRow(std::string_view op, int status, std::string detail) {
  Error err = contractErr(op, status, violation{detail, std::nullopt});
  return classified{Outcome(kOutcomeContractViolation), std::move(detail), std::move(err)};
}

}  // namespace

// ---- Retry rules ----------------------------------------------------------------------------

bool retryStatus(std::string_view op, int status, std::string_view body) {
  if (status == 429 || inRange(status, 500, 599)) return true;
  // A 409 is repeated only while the merchant reports the same mutation as still running; a
  // conflict or an unreadable body is final.
  if (status == 409 && IsMutation(op)) {
    std::optional<wireError> env = errorEnvelope(body);
    return env && env->code == "in_progress";
  }
  return false;
}

// The order matters: a violation is final whatever the status says, and the status is consulted
// only when the transport reported no error. Timeouts, refused targets and oversized bodies are
// not repeated; other transport errors are.
bool retryableAttempt(std::string_view op, const attemptResult& r) {
  if (r.violation) return false;
  if (!r.err) return retryStatus(op, r.status, r.body);
  if (r.timedOut) return false;
  if (Is(*r.err, egress::ErrTargetRefused) || Is(*r.err, egress::ErrBodyTooLarge)) return false;
  return true;
}

Duration retryAfter(std::string_view header) {
  header = TrimUnicodeSpace(header);
  // Six digits at most keep the sum far from overflow, the largest being 999999 seconds. "120"
  // builds up as 1, 12, 120, while a sign, a fraction or an HTTP date gives zero.
  if (header.empty() || header.size() > 6) return Duration(0);
  std::int64_t n = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return Duration(0);
    n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(n);
}

bool mayHaveReached(const attemptResult& r) {
  // Only a refused target proves that nothing was sent; every other result, including a failed
  // connection, counts as possibly delivered.
  return !(r.err && Is(*r.err, egress::ErrTargetRefused));
}

// ---- Error envelope -------------------------------------------------------------------------

std::optional<wireError> errorEnvelope(std::string_view body) {
  // Parsing goes through exactKeys, and a body it rejects counts as having no envelope.
  Result<nlohmann::json> doc = exactKeys(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  wireError w;
  auto it = doc->find("error");
  if (it == doc->end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return std::nullopt;
  const nlohmann::json& e = *it;
  // Returns false only for a member of the wrong type. A missing or null one is accepted and
  // leaves out unchanged.
  auto text = [&](const char* key, std::string& out) {
    auto f = e.find(key);
    if (f == e.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  if (!text("code", w.code) || !text("message", w.message)) return std::nullopt;
  if (auto f = e.find("retryable"); f != e.end() && !f->is_null()) {
    if (!f->is_boolean()) return std::nullopt;
    w.retryable = f->get<bool>();
  }
  // The code is what callers branch on, so {"error":{"message":"x"}} is no envelope.
  if (w.code.empty()) return std::nullopt;
  return w;
}

std::optional<bool> errorRetryable(const attemptResult& r) {
  // The merchant's flag is read only from a real error answer: a transport failure, a violation,
  // an endpoint-level status or anything below 300 has none.
  if (r.err || r.violation || r.endpointStatus || r.status < 300) return std::nullopt;
  std::optional<wireError> env = errorEnvelope(r.body);
  if (!env) return std::nullopt;
  return env->retryable;
}

// ---- Refusals -------------------------------------------------------------------------------

psp::RefusalClass ClassOf(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kState = {
      "already_refunded",        "amount_exceeds_refundable", "not_refundable",
      "subscription_not_active", "already_canceled",          "currency_mismatch"};
  // Codes outside this list, "unrecognized_code" included, fall into the guard class.
  bool state = std::find(kState.begin(), kState.end(), code) != kState.end();
  return psp::RefusalClass(state ? psp::kRefusalState : psp::kRefusalGuard);
}

psp::Refusal refusal(std::string_view code, std::string_view message) {
  psp::Refusal r;
  // The code is kept only if it is 1 to 64 characters of the expected shape and digitRun finds
  // nothing in it, since it is carried on into errors and details.
  bool keep = RE2::FullMatch(code, codePattern()) && !digitRun(code, kCardRunSeparators);
  r.Code = keep ? std::string(code) : std::string("unrecognized_code");
  // Classified from the code that was kept, not from the raw one, so a replaced code lands in the
  // guard class.
  r.Class = ClassOf(r.Code);
  r.Message = staffText(message);
  return r;
}

// ---- Classification -------------------------------------------------------------------------

classified classifyStatus(std::string_view op, int status, std::string_view body) {
  const bool mut = IsMutation(op);
  if (inRange(status, 300, 399)) {
    // A redirect is not followed up here, and for a mutation it does not settle whether the action
    // took place.
    Error err = mut ? unknownOutcome(op, kOutcomeTransportError, status)
                    : providerErr(op, kOutcomeTransportError, status, false);
    return {Outcome(kOutcomeTransportError), "redirect", err};
  }
  if (status == 400) {
    return {Outcome(kOutcomeInvalidRequest), "",
            final(psp::ErrInvalidRequest, op, kOutcomeInvalidRequest, status)};
  }
  if (status == 401 || status == 403) {
    return {Outcome(kOutcomeCredentialsRejected), "",
            final(psp::ErrCredentialsRejected, op, kOutcomeCredentialsRejected, status)};
  }
  if (status == 404) {
    // For a mutation a 404 is a refusal with a fixed code and no body is read; for a read it is
    // ErrNotFound, except for the operation status query, where it breaks the contract.
    if (mut) {
      psp::RefusalError r;
      r.Provider = psp::Provider(psp::kProviderMerchant);
      r.Code = "not_found";
      r.Class = psp::RefusalClass(psp::kRefusalGuard);
      return {Outcome(kOutcomeNotFound), "", psp::MakeRefusalError(std::move(r))};
    }
    if (op == kOpGetOperation.Text()) return contractRow(op, status, "unexpected_status");
    return {Outcome(kOutcomeNotFound), "", final(psp::ErrNotFound, op, kOutcomeNotFound, status)};
  }
  if (status == 409 && mut) {
    std::optional<wireError> env = errorEnvelope(body);
    if (env && env->code == "idempotency_conflict") {
      return {Outcome(kOutcomeIdempotencyConflict), "",
              final(psp::ErrIdempotencyConflict, op, kOutcomeIdempotencyConflict, status)};
    }
    if (env && env->code == "in_progress") {
      return {Outcome(kOutcomeInProgress), "", unknownOutcome(op, kOutcomeInProgress, status)};
    }
    // Reached without a readable envelope and also with one whose code is neither of the two
    // above.
    return contractRow(op, status, "unreadable_error");
  }
  if (status == 422 && mut) {
    std::optional<wireError> env = errorEnvelope(body);
    if (!env) return contractRow(op, status, "unreadable_error");
    psp::RefusalError r;
    static_cast<psp::Refusal&>(r) = refusal(env->code, env->message);
    r.Provider = psp::Provider(psp::kProviderMerchant);
    // Copied before r is moved into the error, because the code also serves as the detail word.
    std::string code = r.Code;
    return {Outcome(kOutcomeRefused), code, psp::MakeRefusalError(std::move(r))};
  }
  if (status == 429) {
    // For a read the last argument marks the error as retryable; a mutation is reported as unknown
    // instead.
    Error err = mut ? unknownOutcome(op, kOutcomeRateLimited, status)
                    : providerErr(op, kOutcomeRateLimited, status, true);
    return {Outcome(kOutcomeRateLimited), "", err};
  }
  if (inRange(status, 500, 599)) {
    Error err = mut ? unknownOutcome(op, kOutcomeServerError, status)
                    : providerErr(op, kOutcomeServerError, status, true);
    return {Outcome(kOutcomeServerError), "", err};
  }
  // Takes whatever has no row above, such as 418, a 409 or 422 on a read, or a 2xx status passed
  // in.
  return contractRow(op, status, "unexpected_status");
}

classified classifyEndpoint(std::string_view op, int status) {
  // The statuses let through are those whose rows never read the body, so an empty one can be
  // passed. 404, 409 and 422 would be given an operation's meaning there and become
  // unexpected_status instead.
  if (inRange(status, 300, 401) || status == 403 || status == 429 || inRange(status, 500, 599)) {
    return classifyStatus(op, status, "");
  }
  return contractRow(op, status, "unexpected_status");
}

Error keepReason(const Error& classified, const Error& transport) {
  const egress::FailureReason* reason = egress::ReasonOf(transport);
  // Without a known reason the classified error is returned as it is; otherwise the text stays the
  // same and the reason is added as a second cause.
  if (reason == nullptr) return classified;
  return Error::Make(classified.Text(), {classified, egress::ReasonError(*reason)});
}

std::string transportDetail(const Error& err) {
  if (Is(err, egress::ErrNameResolution)) return "dns";
  if (Is(err, egress::ErrTLS)) return "tls";
  return "connection";
}

classified classify(std::string_view op, const attemptResult& r) {
  if (r.violation) {
    return {Outcome(kOutcomeContractViolation), r.violation->detail,
            contractErr(op, r.status, *r.violation)};
  }
  if (!r.err && r.endpointStatus) return classifyEndpoint(op, r.status);
  if (!r.err) {
    classified c = classifyStatus(op, r.status, r.body);
    // The table's own detail wins; the attempt's detail only fills a gap.
    if (c.detail.empty()) c.detail = r.detail;
    return c;
  }
  const Error& err = *r.err;
  // Tested before the timeout flag, so an oversized body is reported as a contract violation even
  // if the attempt also timed out.
  if (Is(err, egress::ErrBodyTooLarge)) {
    return {Outcome(kOutcomeContractViolation), "response_too_large",
            contractErr(op, r.status, violation{"response_too_large", std::nullopt})};
  }
  if (r.timedOut) {
    return {Outcome(kOutcomeTimeout), "", keepReason(retryable(op, kOutcomeTimeout, 0), err)};
  }
  // Not retryable, and told apart by cause: a non-public address gets its own detail word.
  if (Is(err, egress::ErrTargetRefused)) {
    std::string detail = Is(err, egress::ErrNotPublic) ? "private_address" : "egress_refused";
    return {Outcome(kOutcomeTransportError), detail,
            providerErr(op, kOutcomeTransportError, 0, false)};
  }
  return {Outcome(kOutcomeTransportError), transportDetail(err),
          keepReason(retryable(op, kOutcomeTransportError, 0), err)};
}

Error settledAfterReach(std::string_view op, std::string_view outcome, std::string_view,
                        const Error& err, const attemptResult& r) {
  // A refusal stands only if this answer carried a readable envelope. After a first attempt ending
  // in 503, a 422 with a code is kept, while a bare 404 becomes an unknown outcome.
  if (As<psp::RefusalError>(err) != nullptr && !r.err && errorEnvelope(r.body)) return err;
  // Already says the outcome is unknown, so wrapping it again would only replace its more specific
  // cause.
  if (Is(err, psp::ErrOutcomeUnknown)) return err;
  return unknownOutcome(op, outcome, r.status,
                        Error::New("an earlier attempt may have reached the merchant"));
}

}  // namespace tallyvet::merchant::internal
