#include "merchant/internal/exchange.h"

#include "base/crypto.h"
#include "base/hex.h"
#include "merchant/internal/answer_slots.h"
#include "merchant/internal/binding.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/records.h"
#include "merchant/internal/retry.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/state.h"
#include "merchant/recorder.h"
#include "merchant/signed.h"
#include "merchant/words.h"

namespace tallyvet::merchant::internal {

namespace {

bool priorityLane(std::string_view op) {
  const operationRow* row = findOperation(op);
  return row != nullptr && row->lane == answerLane::priority;
}

// The violation a failed decoder's error stands for.
violation decoderViolation(const Error& err) {
  if (std::optional<violation> v = asViolation(err)) return *v;
  return violation{"schema_invalid", err};
}

// The request-side checks of every operation, made once more where every call passes: a call
// without its correlation, or with a key that is not a wire key of this tenant, is refused
// before anything is sent and leaves no record.
Status checkPrepared(const Client& client, const callSpec& prepared) {
  const correlation& c = prepared.corr;
  if (c.kind.empty() || c.id.IsNil() || c.channel.empty()) {
    return Fail(Wrap(psp::ErrInvalidRequest,
                     "a merchant provider call needs its correlation (psp.WithCall)"));
  }
  // A mutation without a key is a dry run; the real mutations refuse an empty key themselves
  // (WireKey) before they prepare a call.
  if (!prepared.key.empty() && !ActionKey(state(client).tenantID, prepared.key).second) {
    return Fail(Wrap(psp::ErrInvalidRequest, "the idempotency key is not a key of this tenant"));
  }
  return Ok();
}

}  // namespace

Status checkAnswer(std::string_view op, std::string_view body) {
  const operationRow* row = findOperation(op);
  if (row == nullptr) {
    return Fail(Error::New("merchant: " + std::string(op) + " is not a contract operation"));
  }
  return validateAnswer(row->answer, body);
}

std::string digest(std::string_view encoding) {
  if (encoding.empty()) return "";
  Result<SHA256Bytes> sum = SHA256Sum(encoding);
  return sum ? HexLower(*sum) : std::string();
}

exchangeCoreResult exchangeCore(const Context& ctx, const Client& client, const coreDecoder& dec,
                                callSpec prepared) {
  exchangeCoreResult out;
  if (Status s = checkPrepared(client, prepared); !s) {
    out.err = s.error();
    return out;
  }
  if (Status s = state(client).wire->prepare(prepared); !s) {
    out.err = s.error();
    return out;
  }
  const std::string_view op = prepared.op;
  // A call whose context is done already (the run was interrupted) is not started: nothing is
  // sent, and it leaves no record.
  if (std::optional<Error> done = ctx.Err()) {
    out.err = Prefix("merchant: " + std::string(op) + " was not sent", *done);
    return out;
  }
  attemptResult r = send(ctx, client, prepared);

  if (r.err || r.violation || r.status < 200 || r.status > 299) {
    classified c = classify(op, r);
    Error err = c.err;
    if (IsMutation(op) && r.reachedBefore) err = settledAfterReach(op, c.outcome, c.detail, err, r);
    if (!r.interrupted) finish(ctx, client, c.outcome, c.detail, std::nullopt, prepared, r);
    // What the merchant wrote in its error answer goes with the error, never into the record.
    std::string said = r.said;
    if (said.empty() && !r.err && !r.violation && !r.endpointStatus && r.status >= 300) {
      if (std::optional<wireError> env = errorEnvelope(r.body)) said = std::move(env->message);
    }
    err = WithMerchantWords(err, said);
    // A refused signature: what was signed goes with the error, for the merchant to compare.
    if (c.outcome == kOutcomeCredentialsRejected && r.signedParts) {
      err = WithSigned(err, *r.signedParts);
    }
    out.err = std::move(err);
    return out;
  }

  auto release = state(client).answers->acquire(ctx, priorityLane(op), state(client).tenantUUID);
  if (!release) {
    finish(ctx, client, Outcome(kOutcomeTimeout), "validation_busy", std::nullopt, prepared, r);
    if (IsMutation(op)) {
      out.err = unknownOutcome(op, kOutcomeTimeout, r.status, ErrTooManyAnswers);
    } else {
      out.err = Join(ErrTooManyAnswers, retryable(op, kOutcomeTimeout, r.status));
    }
    return out;
  }
  Result<decodedCore> d = [&]() -> Result<decodedCore> {
    // The slots go back as soon as the decoder is done, however it ends.
    struct giveBack {
      const std::function<void()>& release;
      ~giveBack() { release(); }
    } guard{*release};
    // A decoder that throws has met an answer it cannot read: a contract violation like any
    // other failed decode. Its message is not kept, since it may quote the answer.
    try {
      if (Status s = checkAnswer(op, r.body); !s) return Fail(s.error());
      return dec(r.body);
    } catch (...) {
      return Fail(Error::New("merchant: the answer could not be decoded"));
    }
  }();

  if (!d) {
    violation v = decoderViolation(d.error());
    finish(ctx, client, Outcome(kOutcomeContractViolation), v.detail, std::nullopt, prepared, r);
    out.err = contractErr(op, r.status, v);
    return out;
  }
  Outcome outcome = d->outcome.empty() ? Outcome(kOutcomeOK) : d->outcome;
  std::string detail = d->detail;
  if (d->broke) {
    outcome = Outcome(kOutcomeContractViolation);
    detail = d->broke->detail;
  }
  finish(ctx, client, outcome, detail, d->count, prepared, r);

  out.accepted = true;
  out.receipt.Kind = prepared.kind;
  out.receipt.RequestID = r.requestID.String();
  out.receipt.At = r.end;
  out.receipt.Digest = digest(d->digest);
  if (d->broke) out.err = contractErr(op, r.status, *d->broke);
  return out;
}

}  // namespace tallyvet::merchant::internal
