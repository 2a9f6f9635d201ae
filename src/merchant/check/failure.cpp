// The failure vocabulary of the live contract check: FailureOf and the texts built on it.
#include <re2/re2.h>

#include "contracts/cardmask/cardmask.h"
#include "merchant/check/check.h"
#include "merchant/check/run.h"
#include "merchant/internal/errors.h"
#include "merchant/internal/wire.h"
#include "merchant/linebook.h"
#include "platform/egress/egress.h"

namespace tallyvet::merchant {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// "; host:port: what": the transport's own words on a call that got no answer, when its error
// carries them.
std::string transportReason(const std::optional<Error>& err) {
  // An absent error or one that carries no reason gives an empty string, so callers append the
  // result without testing it. The leading "; " joins the reason to the sentence before it.
  if (!err) return "";
  const egress::FailureReason* reason = egress::ReasonOf(*err);
  if (reason == nullptr) return "";
  // The reason's text goes through the card mask because it ends up in a sentence shown to the
  // merchant.
  return "; " + cardmask::Mask(reason->Text()).Text;
}

// The pattern is compiled on the first call and shared afterwards; initialization of a
// function-local static is thread-safe in C++.
const RE2& referencePattern() {
  static const RE2 re{std::string(internal::kReferencePattern)};
  return re;
}

}  // namespace

// A status outside 100 to 599 never becomes part of a code: 503 gives "http_503", while 0 (no
// answer) and 600 both give unexpected_status.
FailureCode HTTPFailureCode(int status) {
  if (status < 100 || status > 599) return kCodeUnexpectedStatus;
  return FailureCode("http_" + std::to_string(status));
}

void NoteInterruption(Interruption& cut, const Context& ctx, const CallTrace& call) {
  // Once an interruption is noted, later calls leave the record as it is, so the first one found
  // keeps its place.
  if (cut.noticed || !call.err || !ctx.Done()) return;
  // A call the merchant answered was not cut short, even when the run's context ended before
  // it returned: its line stands as the answer decides it, and the run is noticed as interrupted
  // at the next call, which is never sent.
  if (!call.recs.empty() && call.recs.back().HTTPStatus != 0) return;
  // This is set before the test for records, so that a call refused without being sent also counts
  // as the interruption. Such a call leaves underWay and underWayCode untouched.
  cut.noticed = true;
  if (call.recs.empty()) return;
  cut.underWay = call;
  // The code comes from FailureOf on the same records and error, so it equals the code a line
  // built from this call would get.
  cut.underWayCode = FailureOf(call.recs, call.err).Code;
}

// Callers also come here when a call gave no error but no value either, so err may be empty in any
// branch. The outcome of the last record picks the branch, and the detail word refines it.
CheckFailure FailureOf(const std::vector<CallRecord>& records, const std::optional<Error>& err) {
  if (records.empty()) {
    // The context's errors are tested first, so that an interrupted run is not reported to the
    // merchant as a missing capability or a bad reference.
    if (err && (Is(*err, ErrCanceled) || Is(*err, ErrDeadlineExceeded))) {
      return {kCodeNotSent, std::string(kNotSentInterrupted)};
    }
    if (err && Is(*err, psp::ErrNotSupported)) {
      return {kCodeNotSent,
              "the call was not sent: the operation needs a capability describe does not declare"};
    }
    return {kCodeNotSent,
            "the call was not sent: Paylark refused the request before sending it (an invalid "
            "reference)"};
  }
  // Earlier attempts do not count: after a 503 and then a timeout the code is timeout, not
  // http_503.
  const CallRecord& r = records.back();
  const std::string op = r.Operation;
  const std::string status = std::to_string(r.HTTPStatus);
  const std::string& outcome = r.Outcome;
  const std::string& detail = r.Detail;
  const std::string answered = op + " answered " + status;
  // This is computed for every record, even one with status 0, but it is used just in the branches
  // where the status itself is the best code.
  const FailureCode httpCode = HTTPFailureCode(r.HTTPStatus);

  // The record can say OK while the caller still has nothing to work with, for example when the
  // answer's value is missing.
  if (outcome == kOutcomeOK) {
    return {kCodeUnexpectedOutcome, answered + " and the answer could not be used"};
  }
  if (outcome == kOutcomeRefused) {
    return {kCodeUnexpectedOutcome, answered + " with refusal " + detail};
  }
  if (outcome == kOutcomeTimeout) {
    // Here the merchant did answer, so the sentence must not blame its speed; the code stays
    // timeout.
    if (detail == "validation_busy") {
      return {kCodeTimeout,
              op + " answered, but Paylark was validating as many answers as it may and "
                   "did not read this one in time: run the check again"};
    }
    // The transport's words are added when no status arrived. With a status, the merchant had
    // begun to answer and the sentence stands alone.
    return {kCodeTimeout, op + " did not answer within the contract's timeout" +
                              (r.HTTPStatus == 0 ? transportReason(err) : std::string())};
  }
  if (outcome == kOutcomeNotFound) return {kCodeNotFound, op + " answered 404"};
  // These outcomes have no code of their own. A rate-limited call that ended on 429 gives
  // http_429, with the outcome word in brackets.
  if (outcome == kOutcomeInProgress || outcome == kOutcomeRateLimited ||
      outcome == kOutcomeInvalidRequest || outcome == kOutcomeIdempotencyConflict) {
    return {httpCode, answered + " (" + outcome + ")"};
  }
  if (outcome == kOutcomeServerError) {
    // A JSON-RPC error can arrive in an answer with HTTP status 200, so the status would mislead
    // as a code and is left out of the sentence.
    if (detail == "jsonrpc_error") {
      return {kCodeJSONRPCError,
              op + " answered a JSON-RPC error (an unknown tool, invalid arguments or a server "
                   "fault), handled as a 5xx"};
    }
    return {httpCode, answered + " (" + outcome + ")"};
  }
  if (outcome == kOutcomeTransportError) {
    if (detail == "dns") {
      return {kCodeDNSFailed, "the base URL's host name does not resolve" + transportReason(err)};
    }
    if (detail == "tls") {
      return {kCodeTLSHandshakeFailed,
              "the TLS handshake failed: the certificate must be valid for the host and chain to "
              "a public CA" +
                  transportReason(err)};
    }
    // A redirect is an HTTP answer, so this sentence can name the status. reachability does not
    // count a 3xx as reaching the endpoint, which is how a redirect becomes the reason that line
    // fails.
    if (detail == "redirect") {
      return {kCodeRedirectRefused,
              answered + " with a redirect; Paylark follows none: configure the final URL"};
    }
    if (detail == "egress_refused") {
      return {kCodeEgressRefused,
              "Paylark's egress refused the base URL: https on port 443 to a public host only"};
    }
    if (detail == "private_address") {
      return {kCodePrivateAddress,
              "the base URL's host resolves to an address outside the public internet; Paylark "
              "reaches only public addresses"};
    }
    // Any transport detail not named above ends here, with the transport's own words appended when
    // the error has them.
    return {kCodeConnectionFailed,
            "the connection failed or was closed without an answer" + transportReason(err)};
  }
  if (outcome == kOutcomeContractViolation) {
    if (detail.empty()) {
      return {kCodeUnexpectedOutcome, answered + " with a body that breaks the contract"};
    }
    std::string text = answered + " with a body that breaks the contract (" + detail + ")";
    // The error adds just the problem's text; the code depends on the record's detail word alone.
    if (err) {
      if (std::optional<internal::violation> v = internal::asViolation(*err);
          v && !v->problem.empty()) {
        text += ": " + v->problem;
      }
    }
    // The violation's detail word is the code, when it is one of the list; any other keeps the
    // report within its schema as an unexpected outcome, the word still named in the text.
    const FailureCode code(detail);
    return {psp::Valid(code) ? code : FailureCode(kCodeUnexpectedOutcome), std::move(text)};
  }
  if (outcome == kOutcomeCredentialsRejected) {
    return {httpCode, answered +
                          ": the merchant refused Paylark's signature, bearer token, client "
                          "certificate or edge header"};
  }
  // An outcome with no branch above still gets a code from the closed list, and the sentence names
  // the outcome.
  return {kCodeUnexpectedOutcome, op + " ended with " + outcome};
}

std::optional<CheckFailure> RetryableFailure(std::string_view what, const CallRecord& record) {
  // The second value says whether the contract fixes a flag at all. When it does not, the first
  // one means nothing and must not be compared.
  auto [expected, fixed] = ExpectedRetryable(record.HTTPStatus, record.Outcome);
  if (!fixed) return std::nullopt;
  const std::string answered = std::string(what) + " answered " + std::to_string(record.HTTPStatus);
  // Presence is tested before the value, because a missing flag is a different fault from a flag
  // of false. This test also makes the dereference below valid.
  if (!record.ErrorRetryable) {
    return CheckFailure{kCodeRetryableMismatch,
                        answered +
                            " without the error envelope's retryable flag; error.json requires "
                            "it, and term 7 makes it " +
                            flag(expected) + " for this status"};
  }
  if (*record.ErrorRetryable != expected) {
    return CheckFailure{kCodeRetryableMismatch,
                        answered + " (" + std::string(record.Outcome) + ") with retryable " +
                            flag(*record.ErrorRetryable) + "; term 7 makes it " + flag(expected) +
                            ". Paylark acts on the status only, but the flag must agree with it"};
  }
  return std::nullopt;
}

// The tests run from emptiness to form to card shape, and nothing is returned for a usable
// reference. Callers use this before any call, so a bad fixture costs no request.
std::optional<CheckFailure> fixtureRef(std::string_view field, std::string_view value) {
  const std::string f(field);
  if (value.empty()) {
    return CheckFailure{kCodeFixtureMissing,
                        "the fixture has no " + f + "; designate one in the provider settings"};
  }
  // FullMatch anchors the pattern at both ends, so a value that merely contains a valid reference
  // is refused.
  if (!RE2::FullMatch(value, referencePattern())) {
    return CheckFailure{kCodeFixtureRefInvalid,
                        "the fixture's " + f +
                            " is not a reference (1\u2013128 of A-Z a-z 0-9 . _ : -, starting "
                            "with a letter or a digit)"};
  }
  // This needs its own test: a 16-digit id starts with a digit and fits the form described above,
  // yet it looks like a card number.
  if (internal::cardShapedRef(value)) {
    return CheckFailure{kCodeCardNumberInField,
                        "the fixture's " + f +
                            " holds a run of 13 or more digits, which Paylark refuses as a card "
                            "number; encode numeric ids with base32 or base62 (a canonical UUID "
                            "is accepted)"};
  }
  return std::nullopt;
}

// On a read of the fixture, a 404 points at the merchant's choice of fixture, so it gets its own
// code in place of the general not_found. Everything else is left to FailureOf.
CheckFailure fixtureFailure(const std::vector<CallRecord>& records, const std::optional<Error>& err,
                            std::string_view what) {
  if (!records.empty() && records.back().Outcome == kOutcomeNotFound) {
    return {kCodeFixtureNotFound, std::string(records.back().Operation) + " answered 404: " +
                                      std::string(what) + " does not exist at the merchant"};
  }
  return FailureOf(records, err);
}

CheckFailure dryRunFailure(const std::vector<CallRecord>& records, const std::optional<Error>& err,
                           std::string_view what) {
  // The refusal is looked for before the records are read. FailureOf would turn the same call into
  // unexpected_outcome and lose the refusal's class and the advice about the fixture.
  if (err) {
    if (const psp::RefusalError* r = As<psp::RefusalError>(*err)) {
      return {kCodeDryRunRefused, "a dry run of " + std::string(what) + " was refused with " +
                                      r->Code + " (" + std::string(r->Class) +
                                      " class); the fixture must be one Paylark could act on"};
    }
  }
  return FailureOf(records, err);
}

}  // namespace tallyvet::merchant
