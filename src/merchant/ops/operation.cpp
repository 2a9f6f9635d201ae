/*
 * Asks the merchant what became of an earlier mutation and judges the answer in three stages. The
 * body is decoded into a wire record, agree() checks that its members fit its status, and
 * decodeOperation compares it with the query and with what the caller has seen before. The nested
 * result is kept as raw JSON until the operation kind is known, then goes through the same readers
 * as a direct refund or cancellation. Malformed or mismatched answers are errors, whereas a
 * contradiction of earlier answers is attached to the decoded value.
 */
#include "merchant/ops/operation.h"

#include "base/quote.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/state.h"
#include "merchant/internal/wire.h"
#include "merchant/ops/mutations.h"
#include "psp/encode.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

// Statuses that the nested result may have. They are compared with the result's own status, which
// can differ from the status of the operation around it.
constexpr char kResultPending[] = "pending";
constexpr char kResultSucceeded[] = "succeeded";

// These four characters are the whitespace JSON allows between tokens; isspace would also accept
// vertical tab and form feed.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Narrows the view without copying, so the returned text lives as long as the input. " null\n"
// becomes "null", and a string of nothing but spaces becomes empty.
std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && jsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && jsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

void internal::read(wireReader& r, wireRefusal& w) {
  r.req("code", w.code);
  r.req("message", w.message);
}

// Beyond the key and the status, members are read as optional here because the need for them
// depends on the status; agree() settles that afterwards.
void internal::read(wireReader& r, wireOperation& w) {
  r.req("idempotency_key", w.idempotency_key);
  r.req("status", w.status);
  r.opt("operation", w.operation);
  r.opt("target_ref", w.target_ref);
  r.opt("result", w.result);
  r.opt("refusal", w.refusal);
  r.opt("reversed_at", w.reversed_at);
  r.opt("updated_at", w.updated_at);
}

// ---- Structure ------------------------------------------------------------------------------

Status internal::wireOperation::agree() const {
  std::string_view raw = trimJSONSpace(result.JSON);
  // An absent result and an explicit null count the same.
  const bool hasResult = !raw.empty() && raw != "null";
  std::string resultStatus;
  if (hasResult) {
    // Looks just at the shape and the status member; the full reading waits for decodeOperation. A
    // missing status passes here and leaves resultStatus empty, which the later comparisons
    // refuse: {} under a succeeded operation ends as status_mismatch, while a numeric status fails
    // here as schema_invalid.
    Result<wireNode> r = parseWire(raw);
    bool decodes = r && r->type == wireNode::Type::kObject;
    if (decodes) {
      if (const wireNode* st = r->find("status")) {
        decodes = st->type == wireNode::Type::kString;
        if (decodes) resultStatus = std::string(st->text);
      }
    }
    if (!decodes) return Fail(fieldViolation("schema_invalid", "result does not decode"));
  }

  // Handled before the operation and target checks, which an unknown key could not pass since it
  // has neither.
  if (status == psp::kOperationUnknown.Text()) {
    if (!operation.empty() || !target_ref.empty() || hasResult || refusal || reversed_at ||
        updated_at) {
      return Fail(fieldViolation("status_mismatch", "unknown carries more than the key"));
    }
    return Ok();
  }
  const bool pending = status == psp::kOperationPending.Text();
  const bool succeeded = status == psp::kOperationSucceeded.Text();
  const bool failed = status == psp::kOperationFailed.Text();
  if (!pending && !succeeded && !failed) {
    return Fail(fieldViolation("schema_invalid", "status is not one of its values"));
  }
  if (Status s = oneOf("operation", operation,
                       {psp::kOperationRefund.Text(), psp::kOperationCancelSubscription.Text()});
      !s) {
    return s;
  }
  if (target_ref.empty() || !updated_at) {
    return Fail(
        fieldViolation("status_mismatch", "an operation without its target or update time"));
  }
  if (pending || succeeded) {
    if (!hasResult || refusal || reversed_at) {
      return Fail(fieldViolation("status_mismatch", status + " needs a result and nothing else"));
    }
    // The reverse is allowed: a succeeded operation may still hold the result first given as
    // pending. The next check therefore accepts both words.
    if (pending && resultStatus != kResultPending) {
      return Fail(fieldViolation("status_mismatch",
                                 "a pending operation with a result that is not pending"));
    }
  }
  if (hasResult && resultStatus != kResultPending && resultStatus != kResultSucceeded) {
    return Fail(fieldViolation("status_mismatch", "a result that is not pending or succeeded"));
  }
  // Failure has two forms that exclude each other. Either the merchant refused and there is a
  // refusal alone, or a refund went through and was later reversed, with its result and
  // reversed_at. A cancellation has no reversal, so it can fail just by refusal.
  if (failed) {
    if (refusal) {
      if (hasResult || reversed_at) {
        return Fail(
            fieldViolation("status_mismatch", "a refusal together with a result or a reversal"));
      }
    } else if (!hasResult || !reversed_at || operation != psp::kOperationRefund.Text()) {
      return Fail(fieldViolation("status_mismatch",
                                 "failed needs a refusal, or a refund result with reversed_at"));
    }
  }
  return Ok();
}

// ---- Decoding -------------------------------------------------------------------------------

Result<decoded<psp::Operation>> internal::decodeOperation(std::string_view wireKey,
                                                          const psp::OperationQuery& query,
                                                          std::string_view body) {
  wireOperation w;
  if (Status s = decode(body, w); !s) return Fail(s.error());
  // The key is compared first, so that an answer about another key is not interpreted further.
  if (w.idempotency_key != wireKey) {
    return Fail(fieldViolation("key_mismatch", "get_operation answered for another key"));
  }
  // The code below builds on these rules: without a refusal there is a result to read, and
  // updated_at is set for known operations.
  if (Status s = w.agree(); !s) return Fail(s.error());

  decoded<psp::Operation> d;
  psp::Operation& op = d.value;
  op.Status = psp::OperationStatus(w.status);
  // Returns early because no other member is present. A key the merchant had answered before
  // cannot become unknown, so that is recorded in broke while the status still reaches the caller.
  if (w.status == psp::kOperationUnknown.Text()) {
    if (query.PreviouslyFailed || query.PreviouslyAcknowledged || query.PreviouslySucceeded) {
      d.broke = breach("unknown_after_answer", "unknown for a key the merchant had answered");
    }
    return d;
  }

  // Kind and target are matched to the query, which catches one key used for two different
  // mutations.
  if (w.operation != query.Kind) {
    return Fail(fieldViolation("operation_mismatch", "the key was used for another operation"));
  }
  if (Status s = checkRefField("target_ref", w.target_ref, false); !s) return Fail(s.error());
  if (w.target_ref != query.TargetRef) {
    return Fail(fieldViolation("target_mismatch", "the key was used for another target"));
  }
  Result<Time> updated = parseTime(w.updated_at.value_or(std::string()));
  if (!updated) return Fail(updated.error());
  Result<std::optional<Time>> reversed = parseTimePtr(w.reversed_at);
  if (!reversed) return Fail(reversed.error());
  op.UpdatedAt = *updated;
  op.ReversedAt = *reversed;

  if (w.refusal) {
    op.Refusal = refusal(w.refusal->code, w.refusal->message);
    d.outcome = Outcome(kOutcomeRefused);
    d.detail = op.Refusal->Code;
  } else if (query.Kind == psp::kOperationRefund) {
    Result<psp::RefundResult> r =
        refundResult(wireKey, query.TargetRef, query.Amount, false, w.result.JSON);
    if (!r) return Fail(r.error());
    // The operation's status replaces the one in the result, which may be older. A reversed refund
    // arrives as failed around a result saying succeeded, and ends with State failed and
    // ReversedAt set.
    r->State = psp::RefundState(w.status);
    if (w.status == psp::kOperationFailed.Text()) r->ReversedAt = *reversed;
    op.Refund = std::move(*r);
  } else {
    Result<psp::SubscriptionResult> c =
        cancelResult(wireKey, query.TargetRef, query.AtPeriodEnd, w.result.JSON, false);
    if (!c) return Fail(c.error());
    // A pending operation must not show an end state, so whatever the nested result produced is
    // overwritten.
    if (w.status == psp::kOperationPending.Text()) {
      c->Pending = true;
      c->State = psp::SubscriptionState();
      c->CanceledAt.reset();
    }
    op.Cancel = std::move(*c);
  }

  // After a failure, any status but failed is a breach. After a success, failed with reversed_at
  // passes as a reversal, but pending or a plain refusal does not. The value is returned along
  // with the breach.
  if (query.PreviouslyFailed && w.status != psp::kOperationFailed.Text()) {
    d.broke = breach("failed_then_succeeded", "a failed key reported another outcome");
  } else if (query.PreviouslySucceeded && w.status != psp::kOperationSucceeded.Text() &&
             !w.reversed_at) {
    d.broke = breach("succeeded_then_changed",
                     "a succeeded key reported another outcome than a reversal");
  }
  return d;
}

// ---- The call -------------------------------------------------------------------------------

Answer<psp::Operation> internal::getOperation(const Context& ctx, const Client& client,
                                              const correlation& corr,
                                              const psp::OperationQuery& query) {
  Answer<psp::Operation> out;
  // Kind, key and target are checked before the call is built, so a bad query costs no request.
  if (query.Kind != psp::kOperationRefund && query.Kind != psp::kOperationCancelSubscription) {
    out.err = Wrap(psp::ErrInvalidRequest, "unknown operation kind " + Quote(query.Kind));
    return out;
  }
  Result<std::string> key = WireKey(state(client).tenantID, query.IdempotencyKey);
  if (!key) {
    out.err = key.error();
    return out;
  }
  if (Status s = checkRef("target_ref", query.TargetRef); !s) {
    out.err = s.error();
    return out;
  }
  callSpec prepared = operationSpec(kOpGetOperation);
  // The wire key is path, target and record key at once. prepared.key, which the mutations fill as
  // well, keeps its default.
  prepared.path += *key;
  prepared.target = *key;
  prepared.recordKey = *key;
  prepared.corr = corr;
  decoder<psp::Operation> dec = [&](std::string_view body) {
    return decodeOperation(*key, query, body);
  };
  return exchange(ctx, client, dec, std::move(prepared));
}

// Derives the correlation from the query's action ID and leaves the rest to getOperation, which
// callers holding a correlation can use directly.
Answer<psp::Operation> Client::GetOperation(const Context& ctx,
                                            const psp::OperationQuery& query) const {
  Result<correlation> corr = actionCorrelation(ctx, query.ActionID);
  if (!corr) {
    Answer<psp::Operation> out;
    out.err = corr.error();
    return out;
  }
  return getOperation(ctx, *this, *corr, query);
}

}  // namespace tallyvet::merchant
