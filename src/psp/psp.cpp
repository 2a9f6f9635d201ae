#include "psp/psp.h"

#include <string>
#include <utility>

namespace tallyvet::psp {

const Error ErrInvalidPaymentAttempt = Error::New("psp: invalid payment attempt");
const Error ErrCursorExpired = Error::New("psp: the page cursor is unknown or expired");
const Error ErrNotFound = Error::New("psp: object not found");
const Error ErrNotSupported = Error::New("psp: operation not supported by provider");
const Error ErrCredentialsNotConfigured = Error::New("psp: credentials not configured");
const Error ErrCredentialsRejected = Error::New("psp: the provider refused the credentials");
const Error ErrInvalidRequest = Error::New("psp: invalid request");
const Error ErrOutcomeUnknown = Error::New("psp: the outcome of the call is unknown");
const Error ErrContractViolation = Error::New("psp: the provider's answer violates its contract");
const Error ErrIdempotencyConflict =
    Error::New("psp: idempotency key reused with other parameters");

namespace {

const ContextKey<Call> kCallKey;

}  // namespace

Context WithCall(const Context& parent, Call c) {
  return WithValue(parent, kCallKey, std::move(c));
}

std::optional<Call> CallFrom(const Context& ctx) {
  if (const Call* c = ctx.Value(kCallKey)) return *c;
  return std::nullopt;
}

std::string RefusalError::Error() const {
  std::string s = "psp ";
  s += Provider;
  s += ": refused at execution (";
  s += Code;
  s += ", ";
  s += Class;
  s += " class)";
  return s;
}

std::string ProviderError::Error() const {
  std::string s = "psp ";
  s += Provider;
  s += ": ";
  s += Message;
  s += " (";
  s += Code;
  s += ", http ";
  s += std::to_string(Status);
  s += ")";
  return s;
}

tallyvet::Error MakeRefusalError(RefusalError r) {
  std::string text = r.Error();
  return tallyvet::Error::WithPayload(std::move(r), std::move(text));
}

tallyvet::Error MakeProviderError(ProviderError p) {
  std::string text = p.Error();
  return tallyvet::Error::WithPayload(std::move(p), std::move(text));
}

}  // namespace tallyvet::psp
