/*
 * Turns a refund or a cancellation into one merchant call, and the merchant's answer into a psp
 * result or an error. A request passes its checks, becomes a wire record and is encoded with a
 * fixed key order. The call is then built from the operation table and handed to exchange with a
 * decoder lambda, which feeds the answer to a reader that compares it with the request. Dry runs
 * take the same path without an idempotency key and keep just the verdict. For cancellations,
 * cancelAllowed has to run before the body and the path are built.
 */
#include "merchant/ops/mutations.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "merchant/internal/exchange.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/signing.h"
#include "merchant/internal/state.h"
#include "psp/encode.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

constexpr char kWouldSucceed[] = "would_succeed";

// The static local compiles the pattern once, on first use, and later calls share it.
const RE2& reasonPattern() {
  static const RE2 p("^[a-z0-9_]{1,64}$");
  return p;
}

// A result status as the failure texts write it.
std::string statusWord(std::string_view status) {
  // Just the three known words are quoted. Other text comes from the merchant and is replaced by a
  // fixed phrase, so it does not end up in the error message.
  if (status == psp::kRefundPending.Text() || status == psp::kRefundSucceeded.Text() ||
      status == kWouldSucceed) {
    return std::string(status);
  }
  return "an unknown status";
}

// A request body with its keys in the order they are written, validated strictly against its
// document. (The JSON encoding of the validator's request helper orders keys by name.)
template <class T>
Result<std::string> requestBody(std::string_view document, const T& value) {
  std::string body;
  // Both halves of this line can throw: the conversion parses the amount text in moneyJSON, and
  // dump rejects strings that are not valid UTF-8. The catch turns either into an ordinary
  // failure.
  try {
    body = nlohmann::ordered_json(value).dump();
  } catch (const std::exception& e) {
    return Fail(Prefix("merchant: encode request", Error::New(e.what())));
  }
  // The encoded text is what gets validated, not the record, so the string returned is exactly the
  // one the document accepted.
  if (Status s = validate(true, document, body); !s) return Fail(s.error());
  return body;
}

// AmountMinor holds decimal text. Parsing it gives a JSON number, so "1250" is written as 1250;
// assigning the string itself would write it in quotes.
nlohmann::ordered_json moneyJSON(const wireMoney& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["amount_minor"] = nlohmann::ordered_json::parse(m.AmountMinor);
  j["currency"] = m.Currency;
  return j;
}

// The status rule shared by both readers.
Status resultStatus(std::string_view status, bool dryRun, std::string_view mutationText) {
  // The mode decides which words count: would_succeed fails on a real call, and succeeded or
  // pending fails on a dry run. An answer given in the wrong mode is therefore refused even though
  // its status is a known word.
  if (dryRun) {
    if (status == kWouldSucceed) return Ok();
    return Fail(fieldViolation("status_mismatch", "a dry run answered " + statusWord(status)));
  }
  if (status == psp::kRefundSucceeded.Text() || status == psp::kRefundPending.Text()) return Ok();
  return Fail(fieldViolation("status_mismatch", std::string(mutationText) + statusWord(status)));
}

// A null echo is compared as an empty string, so it can match nothing but an empty expected key.
Status keyEcho(const std::optional<std::string>& echoed, std::string_view expected) {
  if (echoed.value_or(std::string()) == expected) return Ok();
  return Fail(fieldViolation("key_mismatch", "the result echoes another idempotency key"));
}

// Narrows an Answer to a Result. An error wins over a value that came with it, and value is
// dereferenced unchecked, so an answer without an error must carry one.
template <class T>
Result<T> valueOf(Answer<T> a) {
  if (a.err) return Fail(*a.err);
  return std::move(*a.value);
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

void internal::read(wireReader& r, wireRefundResult& w) {
  // The key and refund_ref are read with req but land in optionals, so refundResult has to handle
  // them being unset.
  r.req("idempotency_key", w.idempotency_key);
  r.req("status", w.status);
  r.req("transaction_ref", w.transaction_ref);
  r.req("amount", w.amount);
  r.req("refund_ref", w.refund_ref);
  r.opt("processed_at", w.processed_at);
}

void internal::read(wireReader& r, wireCancelResult& w) {
  r.req("idempotency_key", w.idempotency_key);
  r.req("status", w.status);
  r.req("subscription_ref", w.subscription_ref);
  r.req("at_period_end", w.at_period_end);
  r.req("effective_at", w.effective_at);
}

// ---- Requests -------------------------------------------------------------------------------

std::string internal::reasonCode(std::string_view code, std::string_view reason) {
  // The code wins whenever it matches: "late_delivery" with reason "duplicate" gives
  // "late_delivery", while "Late!" with the same reason gives "duplicate". An empty code fails the
  // pattern, which needs at least one character.
  if (RE2::FullMatch(re2::StringPiece(code.data(), code.size()), reasonPattern())) {
    return std::string(code);
  }
  if (reason == "duplicate") return "duplicate";
  return "other";
}

// nlohmann finds this overload by argument-dependent lookup when requestBody converts the record.
// The assignments fix the order of the keys in the body, so moving a line changes the bytes sent.
void internal::to_json(nlohmann::ordered_json& j, const wireRefundRequest& r) {
  j = nlohmann::ordered_json::object();
  j["transaction_ref"] = r.transaction_ref;
  j["amount"] = moneyJSON(r.amount);
  j["reason"] = r.reason;
  j["dry_run"] = r.dry_run;
}

// The subscription reference is not part of the body; cancelSpec puts it into the path.
void internal::to_json(nlohmann::ordered_json& j, const wireCancelRequest& r) {
  j = nlohmann::ordered_json::object();
  j["at_period_end"] = r.at_period_end;
  j["reason"] = r.reason;
  j["dry_run"] = r.dry_run;
}

Result<std::string> internal::refundBody(bool dryRun, const psp::RefundRequest& req) {
  if (Status s = checkRef("transaction_ref", req.TransactionRef); !s) return Fail(s.error());
  // Zero and negative amounts stop here, before a record exists; 1 is the smallest amount
  // accepted.
  if (req.Amount.Minor < 1) {
    return Fail(Wrap(psp::ErrInvalidRequest, "refund amount must be at least one minor unit"));
  }
  if (!activeCurrency(req.Amount.Currency)) {
    return Fail(Wrap(psp::ErrInvalidRequest, "refund currency must be an ISO-4217 code"));
  }
  wireRefundRequest w;
  w.transaction_ref = req.TransactionRef;
  // The amount travels as text inside the record and becomes a number again in moneyJSON: 1250,
  // then "1250", then 1250 in the body.
  w.amount = wireMoney{std::to_string(req.Amount.Minor), req.Amount.Currency};
  w.reason = reasonCode(req.ReasonCode, req.Reason);
  w.dry_run = dryRun;
  Result<std::string> body = requestBody(rowOf(kOpRefund).request, w);
  // Join keeps both errors: ErrInvalidRequest for callers that test the kind, and the encoding or
  // validation error for the detail.
  if (!body) return Fail(Join(Wrap(psp::ErrInvalidRequest, "refund request"), body.error()));
  return body;
}

// Capabilities are tested before the reference, so an unsupported cancellation is reported as such
// even when its reference is malformed too.
Status internal::cancelAllowed(const Client& client, const psp::CancelRequest& req) {
  const std::optional<psp::MerchantCapabilities>& caps = state(client).caps;
  // Capabilities that are not set count as not declared, and this test also guards the dereference
  // of caps further down.
  if (!caps || !caps->CancelSubscription) {
    return Fail(
        Wrap(psp::ErrNotSupported, "the merchant provider did not declare cancel_subscription"));
  }
  // The second capability matters just for a period-end request. An immediate cancellation passes
  // with cancel_at_period_end undeclared.
  if (req.AtPeriodEnd && !caps->CancelAtPeriodEnd) {
    return Fail(
        Wrap(psp::ErrNotSupported, "the merchant provider did not declare cancel_at_period_end"));
  }
  return checkRef("subscription_ref", req.SubscriptionRef);
}

// The reference is not checked here, since it is not in the body; callers run cancelAllowed first.
Result<std::string> internal::cancelBody(bool dryRun, const psp::CancelRequest& req) {
  wireCancelRequest w;
  w.at_period_end = req.AtPeriodEnd;
  w.reason = reasonCode(req.ReasonCode, "");
  w.dry_run = dryRun;
  Result<std::string> body = requestBody(rowOf(kOpCancelSubscription).request, w);
  if (!body) return Fail(Join(Wrap(psp::ErrInvalidRequest, "cancel request"), body.error()));
  return body;
}

// ---- Results --------------------------------------------------------------------------------

Result<psp::RefundResult> internal::refundResult(std::string_view expectedKey,
                                                 std::string_view transactionRef,
                                                 const money::Amount& amount, bool dryRun,
                                                 std::string_view body) {
  // The checks run in a fixed order and the first failure is returned, so an answer with several
  // faults reports the earliest one. decodeOperation also calls this for the result nested in an
  // operation, with dryRun false.
  wireRefundResult w;
  if (Status s = decode(body, w); !s) return Fail(s.error());
  if (Status s = resultStatus(w.status, dryRun, "a refund answered "); !s) return Fail(s.error());
  if (Status s = keyEcho(w.idempotency_key, expectedKey); !s) return Fail(s.error());
  if (Status s = checkRefField("transaction_ref", w.transaction_ref, false); !s) {
    return Fail(s.error());
  }
  const std::string refundRef = w.refund_ref.value_or(std::string());
  if (Status s = checkRefField("refund_ref", refundRef, true); !s) return Fail(s.error());
  if (w.transaction_ref != transactionRef) {
    return Fail(fieldViolation("target_mismatch", "the result names another transaction"));
  }
  // Presence is tested, not content: on a dry run even an empty refund_ref is refused, because no
  // refund may have been created.
  if (dryRun && w.refund_ref) {
    return Fail(fieldViolation("status_mismatch", "a dry run named a refund"));
  }
  // A pending refund may lack processed_at; a succeeded one may not.
  if (w.status == psp::kRefundSucceeded.Text() && !w.processed_at) {
    return Fail(fieldViolation("schema_invalid", "a succeeded refund has no processed_at"));
  }
  Result<money::Amount> echoed = positive(w.amount);
  if (!echoed) return Fail(echoed.error());
  // Currency goes first because minor units compare meaningfully just within one currency: 500 JPY
  // against 500 USD has to fail as a currency mismatch, not pass on equal numbers.
  if (echoed->Currency != amount.Currency) {
    return Fail(fieldViolation("currency_mismatch", "echoed currency differs from the request"));
  }
  if (echoed->Minor != amount.Minor) {
    return Fail(fieldViolation("amount_mismatch", "echoed amount differs from the request"));
  }
  // The time is parsed to reject a malformed one and then dropped; the result built below does not
  // carry it.
  if (Result<std::optional<Time>> at = parseTimePtr(w.processed_at); !at) {
    return Fail(at.error());
  }
  psp::RefundResult out;
  out.ProviderRefundID = refundRef;
  // Whatever is not succeeded becomes pending, which includes would_succeed. That does no harm
  // because DryRunRefund discards the value.
  out.State = w.status == psp::kRefundSucceeded.Text() ? psp::RefundState(psp::kRefundSucceeded)
                                                       : psp::RefundState(psp::kRefundPending);
  out.Amount = *echoed;
  return out;
}

Result<psp::SubscriptionResult> internal::cancelResult(std::string_view expectedKey,
                                                       std::string_view subscriptionRef,
                                                       bool atPeriodEnd, std::string_view body,
                                                       bool dryRun) {
  wireCancelResult w;
  if (Status s = decode(body, w); !s) return Fail(s.error());
  if (Status s = resultStatus(w.status, dryRun, "a cancellation answered "); !s) {
    return Fail(s.error());
  }
  if (Status s = keyEcho(w.idempotency_key, expectedKey); !s) return Fail(s.error());
  if (Status s = checkRefField("subscription_ref", w.subscription_ref, false); !s) {
    return Fail(s.error());
  }
  if (w.subscription_ref != subscriptionRef) {
    return Fail(fieldViolation("target_mismatch", "the result names another subscription"));
  }
  // An answer that turned an immediate cancellation into a period-end one, or the reverse, is not
  // an answer to this request.
  if (w.at_period_end != atPeriodEnd) {
    return Fail(fieldViolation("status_mismatch", "the result has another at_period_end"));
  }
  if (w.status == psp::kRefundSucceeded.Text() && !w.effective_at) {
    return Fail(fieldViolation("schema_invalid", "a succeeded cancellation has no effective_at"));
  }
  // A dry run changes nothing, so a time at which it took effect contradicts its status.
  if (w.status == kWouldSucceed && w.effective_at) {
    return Fail(fieldViolation("status_mismatch", "a dry run named an effective time"));
  }
  Result<std::optional<Time>> effective = parseTimePtr(w.effective_at);
  if (!effective) return Fail(effective.error());
  psp::SubscriptionResult out;
  out.ProviderSubscriptionID = std::string(subscriptionRef);
  // State and CanceledAt are set just for an immediate cancellation that succeeded. With
  // atPeriodEnd true and status succeeded, State keeps its default, CanceledAt stays unset and
  // CancelAtPeriodEnd is true, because the subscription still runs until the period ends.
  if (!atPeriodEnd && w.status == psp::kRefundSucceeded.Text()) {
    out.State = psp::SubscriptionState(psp::kSubscriptionCanceled);
    out.CanceledAt = *effective;
  }
  out.CancelAtPeriodEnd = atPeriodEnd;
  out.Pending = w.status == psp::kRefundPending.Text();
  return out;
}

// ---- The client's mutations -----------------------------------------------------------------

Result<psp::RefundResult> Client::Refund(const Context& ctx, const psp::RefundRequest& req) const {
  Result<correlation> corr = actionCorrelation(ctx, req.ActionID);
  if (!corr) return Fail(corr.error());
  Result<std::string> key = WireKey(s_->tenantID, req.IdempotencyKey);
  if (!key) return Fail(key.error());
  Result<std::string> body = refundBody(false, req);
  if (!body) return Fail(body.error());
  callSpec prepared = operationSpec(kOpRefund);
  prepared.body = std::move(*body);
  // The key is copied, not moved: the decoder below refers to the same string, and moving it out
  // would make the key comparison fail.
  prepared.key = *key;
  prepared.recordKey = *key;
  prepared.corr = std::move(*corr);
  // The lambda captures key and req by reference, so it may run just while this call is on the
  // stack.
  decoder<psp::RefundResult> dec = [&](std::string_view answer) {
    return decodedFrom(refundResult(*key, req.TransactionRef, req.Amount, false, answer));
  };
  return valueOf(exchange(ctx, *this, dec, std::move(prepared)));
}

// Neither key nor recordKey is set on the call, and the correlation is read from the context
// without an action ID. The refund built from the answer is thrown away; the caller learns whether
// the answer passed the checks.
Status Client::DryRunRefund(const Context& ctx, const psp::RefundRequest& req) const {
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) return Fail(corr.error());
  Result<std::string> body = refundBody(true, req);
  if (!body) return Fail(body.error());
  callSpec prepared = operationSpec(kOpRefund);
  prepared.body = std::move(*body);
  prepared.corr = std::move(*corr);
  decoder<psp::RefundResult> dec = [&](std::string_view answer) {
    return decodedFrom(refundResult("", req.TransactionRef, req.Amount, true, answer));
  };
  Result<psp::RefundResult> r = valueOf(exchange(ctx, *this, dec, std::move(prepared)));
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

// The reference is appended to the path as it stands, so it must have passed checkRef in
// cancelAllowed before this runs.
callSpec cancelSpec(const psp::CancelRequest& req) {
  callSpec prepared = operationSpec(kOpCancelSubscription);
  prepared.path += req.SubscriptionRef;
  prepared.path += rowOf(kOpCancelSubscription).suffix;
  prepared.target = req.SubscriptionRef;
  return prepared;
}

}  // namespace

// Follows the steps of Refund, with the capability gate put first so that an unsupported request
// fails before a correlation or key is derived.
Result<psp::SubscriptionResult> Client::CancelSubscription(const Context& ctx,
                                                           const psp::CancelRequest& req) const {
  if (Status s = cancelAllowed(*this, req); !s) return Fail(s.error());
  Result<correlation> corr = actionCorrelation(ctx, req.ActionID);
  if (!corr) return Fail(corr.error());
  Result<std::string> key = WireKey(s_->tenantID, req.IdempotencyKey);
  if (!key) return Fail(key.error());
  Result<std::string> body = cancelBody(false, req);
  if (!body) return Fail(body.error());
  callSpec prepared = cancelSpec(req);
  prepared.body = std::move(*body);
  prepared.key = *key;
  prepared.recordKey = *key;
  prepared.corr = std::move(*corr);
  decoder<psp::SubscriptionResult> dec = [&](std::string_view answer) {
    // atPeriodEnd comes before the body and dryRun after it. Both are bool, so swapping them
    // compiles and silently changes the checks.
    return decodedFrom(cancelResult(*key, req.SubscriptionRef, req.AtPeriodEnd, answer, false));
  };
  return valueOf(exchange(ctx, *this, dec, std::move(prepared)));
}

// Passes the same gate as the real cancellation, so a dry run cannot approve what
// CancelSubscription would refuse for a missing capability.
Status Client::DryRunCancel(const Context& ctx, const psp::CancelRequest& req) const {
  if (Status s = cancelAllowed(*this, req); !s) return Fail(s.error());
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) return Fail(corr.error());
  Result<std::string> body = cancelBody(true, req);
  if (!body) return Fail(body.error());
  callSpec prepared = cancelSpec(req);
  prepared.body = std::move(*body);
  prepared.corr = std::move(*corr);
  decoder<psp::SubscriptionResult> dec = [&](std::string_view answer) {
    return decodedFrom(cancelResult("", req.SubscriptionRef, req.AtPeriodEnd, answer, true));
  };
  Result<psp::SubscriptionResult> r = valueOf(exchange(ctx, *this, dec, std::move(prepared)));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace tallyvet::merchant
