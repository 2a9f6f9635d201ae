// The input samples the profile check holds a merchant's tool input schemas to: built by the
// operations' own body builders and prepared as real tool calls, so that each sample is exactly
// the argument bytes a call would carry.
#include "merchant/internal/operations.h"
#include "merchant/internal/signing.h"
#include "merchant/mcp/mcp.h"
#include "merchant/ops/attempts.h"
#include "merchant/ops/mutations.h"
#include "merchant/ops/reads.h"

namespace tallyvet::merchant::internal {

namespace {

// Sample identifiers; none is a secret.
constexpr std::string_view kSampleTenant = "0199a3c1-0a0b-7c0d-8e0f-101112131415";
constexpr std::string_view kSampleAction =
    "staff:0199e2c4-5b6a-7c8d-9e0f-a1b2c3d4e5f6:refund:ch_1001:after:"
    "0199e2c4-7777-7c8d-9e0f-a1b2c3d4e5f6";
constexpr std::string_view kSampleUUID = "0199e2c4-5b6a-7c8d-9e0f-a1b2c3d4e5f6";
constexpr std::string_view kSampleEmail = "customer@example.com";
constexpr std::string_view kSamplePhone = "+905321234567";
constexpr std::string_view kSampleOrder = "ord-2026-10-15-0001";
constexpr std::string_view kSampleCursor = "c2luY2U6MjAyNS0wOS0yMA==";  // since:2025-09-20

struct sample {
  std::string label;
  std::string target;
  std::string key;
  std::optional<std::string> body;
};

// An empty result stands for "no key": arguments() then leaves idempotency_key out of a mutation.
std::string wireKey() {
  Result<std::string> k = WireKey(kSampleTenant, kSampleAction);
  return k ? *k : std::string();
}

using sampleList = std::vector<sample>;

// A body its builder refuses adds no sample, so the corpus gets shorter and no error is raised.
// Target and key may be empty, which mcpCall reads as absent for a mutation's key.
void withBody(sampleList& out, std::string label, std::string target, std::string key,
              Result<std::string> body) {
  if (body) out.push_back({std::move(label), std::move(target), std::move(key), *body});
}

// Covers the identifiers one at a time, then card_last4 together with an order_ref, then all of
// them at once. Fields not named in an initializer keep their defaults.
void customerQueries(sampleList& out) {
  auto query = [&](std::string what, psp::CustomerQuery q) {
    withBody(out, "a query by " + what, "", "", customerQueryBody(q));
  };
  query("an email", {.Email = std::string(kSampleEmail)});
  query("a phone", {.Phone = std::string(kSamplePhone)});
  query("a customer_ref", {.CustomerRef = "cus_1001"});
  query("a transaction_ref", {.TransactionRef = "ch_1001"});
  query("an order_ref", {.OrderRef = std::string(kSampleOrder)});
  query("card_last4 with an order_ref",
        {.OrderRef = std::string(kSampleOrder), .CardLast4 = "4242"});
  query("every identifier", {.Email = std::string(kSampleEmail),
                             .Phone = std::string(kSamplePhone),
                             .CustomerRef = "cus_1001",
                             .TransactionRef = "ch_1001",
                             .OrderRef = std::string(kSampleOrder),
                             .CardLast4 = "4242"});
}

// Both samples share one request and differ in the dry-run flag and the key. With the empty key of
// the dry run, the prepared arguments hold no idempotency_key member at all.
void refunds(sampleList& out) {
  psp::RefundRequest req;
  req.TransactionRef = "ch_1001";
  req.Amount = money::Amount{1999, "USD"};
  req.ReasonCode = "duplicate";
  withBody(out, "a refund with its key", "ch_1001", wireKey(), refundBody(false, req));
  withBody(out, "a dry run, without a key", "ch_1001", "", refundBody(true, req));
}

// atEnd is copied from now before AtPeriodEnd is set, so the two differ in that field alone and
// the immediate form stays as it was.
void cancellations(sampleList& out) {
  psp::CancelRequest now{.SubscriptionRef = "sub_1001", .ReasonCode = "other"};
  psp::CancelRequest atEnd = now;
  atEnd.AtPeriodEnd = true;
  withBody(out, "an immediate cancellation with its key", "sub_1001", wireKey(),
           cancelBody(false, now));
  withBody(out, "a cancellation at period end with its key", "sub_1001", wireKey(),
           cancelBody(false, atEnd));
  withBody(out, "a dry run, without a key", "sub_1001", "", cancelBody(true, now));
}

// Both pages start from the same time. The first passes an empty cursor and the second a filled
// one, so a schema is tried with each form.
void attemptQueries(sampleList& out) {
  const Time since = Time::FromUnix(1758326400);  // 2025-09-20T00:00:00Z
  out.push_back({"a first page", "", "", attemptQueryBody(since, "", 100)});
  out.push_back(
      {"a later page with its cursor", "", "", attemptQueryBody(since, kSampleCursor, 200)});
}

// The samples of the operations whose arguments carry a request body, made by the operations'
// own body builders.
struct bodySamples {
  // The operation is matched against row.op in samplesOf, and build appends its samples to the
  // list it is given.
  psp::Word<OperationTag> op;
  void (*build)(sampleList&);
};
// An operation whose arguments are a body or a mutation gets its samples from here alone. Without
// a row in this table its corpus is empty, so a new operation of that kind needs one.
constexpr bodySamples kBodySamples[] = {
    {kOpFindCustomers, customerQueries},
    {kOpRefund, refunds},
    {kOpCancelSubscription, cancellations},
    {kOpListPaymentAttempts, attemptQueries},
};

// A fixture-like value for each reference argument.
std::string sampleReference(std::string_view argument) {
  // Any argument name not tested here falls through to the customer reference, so a new kind of
  // reference needs its own line above the last return.
  if (argument == "transaction_ref") return "ch_1001";
  if (argument == "subscription_ref") return "sub_1001";
  return "cus_1001";
}

// Picks samples by the shape of the tool's arguments. Reference tools get two forms of identifier,
// so that a schema accepting just one of them shows up.
sampleList samplesOf(const operationRow& row) {
  sampleList out;
  switch (row.arguments) {
    case toolArguments::none: out.push_back({"no arguments", "", "", std::nullopt}); break;
    case toolArguments::reference:
      // Here the key is the thing looked up, so it goes in the target field: for a reference tool
      // arguments() encodes the target under row.argument and does not read the key.
      if (row.argument == "idempotency_key") {
        out.push_back({"a wire key", wireKey(), "", std::nullopt});
        break;
      }
      out.push_back({"a reference", sampleReference(row.argument), "", std::nullopt});
      out.push_back({"a UUID reference", std::string(kSampleUUID), "", std::nullopt});
      break;
    case toolArguments::body:
    case toolArguments::mutation:
      // Operations without an entry in the table match nothing and leave the list empty.
      for (const bodySamples& b : kBodySamples) {
        if (b.op == row.op) b.build(out);
      }
      break;
  }
  return out;
}

}  // namespace

// Runs each sample through mcpCall, the same preparation a real call gets, and keeps the resulting
// argument bytes with the sample's label. The result can be empty.
std::vector<schemas::corpusItem> inputCorpus(psp::Word<OperationTag> op) {
  std::vector<schemas::corpusItem> items;
  for (sample& s : samplesOf(rowOf(op))) {
    // A new spec for each sample keeps the tool, arguments and body of one sample out of the next.
    callSpec prepared = operationSpec(op);
    prepared.target = std::move(s.target);
    prepared.key = std::move(s.key);
    prepared.body = std::move(s.body);
    // A sample the contract's own input document refuses is left out.
    if (!mcpCall(prepared)) continue;
    items.push_back({std::move(s.label), std::move(prepared.args)});
  }
  return items;
}

}  // namespace tallyvet::merchant::internal
