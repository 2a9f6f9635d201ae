/*
 * Turns one finished attempt into a call record and passes it on in a fixed order: to the client's
 * recorder, to the observer found in the context, then to the log. ObserveCalls puts that observer
 * into the context under a key private to this code. The record also compares the retryable flag
 * an error answer carried with the one ExpectedRetryable gives for its status and outcome.
 */
#include <chrono>

#include "merchant/recorder.h"

#include "merchant/client.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/records.h"
#include "merchant/internal/state.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

const ContextKey<CallObserver> observerKey;

}  // namespace

// The first value is the expected flag, the second whether the status and outcome settle it at
// all. A 409 depends on its outcome: in progress gives {true, true}, an idempotency conflict
// {false, true}, and any other 409 {false, false}, which leaves the first value without meaning.
std::pair<bool, bool> ExpectedRetryable(int status, std::string_view outcome) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 422: return {false, true};
    case 409:
      if (outcome == kOutcomeIdempotencyConflict) return {false, true};
      if (outcome == kOutcomeInProgress) return {true, true};
      return {false, false};
    case 429: return {true, true};
    default:
      if (status >= 500 && status <= 599) return {true, true};
      return {false, false};
  }
}

// An answer without the flag is no mismatch, nor is one whose case is not settled. A 503 that says
// false is a mismatch, since true is expected.
bool CallRecord::RetryableMismatch() const {
  if (!ErrorRetryable) return false;
  auto [expected, fixed] = ExpectedRetryable(HTTPStatus, Outcome);
  return fixed && *ErrorRetryable != expected;
}

Context ObserveCalls(const Context& ctx, CallObserver fn) {
  return WithValue(ctx, observerKey, std::move(fn));
}

void internal::finish(const Context& ctx, const Client& client, const Outcome& outcome,
                      const std::string& detail, std::optional<std::int64_t> count,
                      const callSpec& prepared, const attemptResult& r) {
  const clientState& c = state(client);
  CallRecord rec_;
  rec_.TenantID = c.tenantUUID;
  rec_.ConnectionID = c.connectionID;
  rec_.Provider = psp::Provider(psp::kProviderMerchant);
  rec_.Operation = prepared.op;
  rec_.CorrelationKind = psp::CorrelationKind(prepared.corr.kind);
  rec_.CorrelationID = prepared.corr.id;
  rec_.Channel = psp::Channel(prepared.corr.channel);
  rec_.IdempotencyKey = prepared.recordKey;
  rec_.RequestID = r.requestID;
  rec_.Attempt = r.attempt;
  rec_.HTTPStatus = r.status;
  rec_.Outcome = outcome;
  rec_.Detail = detail;
  rec_.ResultCount = count;
  rec_.ErrorRetryable = errorRetryable(r);
  Duration latency = r.end.Sub(r.start);
  // A clock set back between start and end would give a negative latency; it is recorded as zero.
  rec_.Latency = latency < Duration(0) ? Duration(0) : latency;
  rec_.At = r.start;

  {
    // Cut loose from the caller's cancellation, so an attempt that ended because the caller gave
    // up is still recorded; the two seconds bound the wait instead.
    auto [rctx, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(2));
    Status s = c.rec->RecordProviderCall(rctx, rec_);
    cancel();
    // A recorder failure is only logged: finish returns nothing, so the outcome of the call stays
    // as it was.
    if (!s) {
      c.log->Warn("merchant provider call not recorded",
                  {LogAttr("tenant_id", c.tenantID), LogAttr("request_id", r.requestID.String()),
                   LogAttr("error", s.error().Text())});
    }
  }

  // Runs on the calling thread, whether or not the recorder took the record, and ahead of the log
  // level test, whose early return would otherwise skip it.
  if (const CallObserver* observe = ctx.Value(observerKey); observe != nullptr && *observe) {
    (*observe)(rec_);
  }

  // The line is built only when the logger writes it.
  const bool quiet =
      outcome == kOutcomeOK || outcome == kOutcomeRefused || outcome == kOutcomeNotFound;
  const LogLevel level = quiet ? LogLevel::Info : LogLevel::Warn;
  if (!c.log->Enabled(level)) return;
  std::vector<LogAttr> attrs;
  // Eleven attributes are always added and up to four more depend on the record, so 15 avoids
  // regrowth.
  attrs.reserve(15);
  attrs.emplace_back("tenant_id", c.tenantID);
  attrs.emplace_back("transport", static_cast<const std::string&>(c.transport));
  attrs.emplace_back("operation", static_cast<const std::string&>(prepared.op));
  attrs.emplace_back("request_id", r.requestID.String());
  attrs.emplace_back("correlation_kind", prepared.corr.kind);
  attrs.emplace_back("correlation_id", prepared.corr.id.String());
  attrs.emplace_back("channel", prepared.corr.channel);
  attrs.emplace_back("attempt", rec_.Attempt);
  attrs.emplace_back("http_status", rec_.HTTPStatus);
  attrs.emplace_back("outcome", static_cast<const std::string&>(outcome));
  attrs.emplace_back(
      "latency_ms",
      static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(rec_.Latency).count()));
  if (!detail.empty()) attrs.emplace_back("detail", detail);
  // Without a flag in the answer there is nothing to compare, so both attributes are left out.
  if (rec_.ErrorRetryable) {
    attrs.emplace_back("error_retryable", *rec_.ErrorRetryable);
    attrs.emplace_back("retryable_mismatch", rec_.RetryableMismatch());
  }
  if (!rec_.IdempotencyKey.empty()) attrs.emplace_back("idempotency_key", rec_.IdempotencyKey);
  c.log->Log(level, "merchant provider call", attrs);
}

}  // namespace tallyvet::merchant
