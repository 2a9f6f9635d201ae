// The input samples the profile check holds a merchant's tool input schemas to: built by the
// operations' own body builders and prepared as real tool calls, so that each sample is exactly
// the argument bytes a call would carry.
#include "merchant/attempts.h"
#include "merchant/mcp.h"
#include "merchant/mutations.h"
#include "merchant/ops.h"
#include "merchant/reads.h"
#include "merchant/signing.h"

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

// An empty target or key means the sample gives none, while body uses nullopt for that, so a call
// without a body stays distinct from one whose body is an empty string.
struct sample {
  std::string label;
  std::string target;
  std::string key;
  std::optional<std::string> body;
};

std::string wireKey() {
  Result<std::string> k = WireKey(kSampleTenant, kSampleAction);
  return k ? *k : std::string();
}

// Each branch lists the sample calls of one operation, and a name that matches no branch gives an
// empty list. A new operation therefore needs a branch here as well as its entry in the operation
// table, or its schema is held to no samples.
std::vector<sample> samplesOf(std::string_view op) {
  std::vector<sample> out;
  // A body builder that fails drops its sample silently, so the list can be shorter than the calls
  // below suggest.
  auto withBody = [&](std::string label, std::string target, std::string key,
                      Result<std::string> body) {
    if (body) out.push_back({std::move(label), std::move(target), std::move(key), *body});
  };
  if (op == "describe") {
    out.push_back({"no arguments", "", "", std::nullopt});
  } else if (op == "find_customers") {
    auto query = [&](std::string what, psp::CustomerQuery q) {
      withBody("a query by " + what, "", "", customerQueryBody(q));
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
  } else if (op == "get_customer" || op == "list_transactions" || op == "get_transaction" ||
             op == "get_subscription") {
    std::string ref = op == "get_transaction"    ? "ch_1001"
                      : op == "get_subscription" ? "sub_1001"
                                                 : "cus_1001";
    out.push_back({"a reference", ref, "", std::nullopt});
    // The UUID has no prefix such as cus_ or ch_, so a schema that insists on one fails on this
    // sample while accepting the one before it.
    out.push_back({"a UUID reference", std::string(kSampleUUID), "", std::nullopt});
  } else if (op == "refund") {
    psp::RefundRequest req;
    req.TransactionRef = "ch_1001";
    req.Amount = money::Amount{1999, "USD"};
    req.ReasonCode = "duplicate";
    withBody("a refund with its key", "ch_1001", wireKey(), refundBody(false, req));
    // The first argument of refundBody selects the dry run. This sample leaves the key empty,
    // while the real refund above it carries one.
    withBody("a dry run, without a key", "ch_1001", "", refundBody(true, req));
  } else if (op == "cancel_subscription") {
    psp::CancelRequest now{.SubscriptionRef = "sub_1001", .ReasonCode = "other"};
    psp::CancelRequest atEnd = now;
    atEnd.AtPeriodEnd = true;
    withBody("an immediate cancellation with its key", "sub_1001", wireKey(),
             cancelBody(false, now));
    withBody("a cancellation at period end with its key", "sub_1001", wireKey(),
             cancelBody(false, atEnd));
    withBody("a dry run, without a key", "sub_1001", "", cancelBody(true, now));
  } else if (op == "get_operation") {
    // The wire key travels as the target here, since it is what the operation is looked up by; the
    // sample's own key stays empty.
    out.push_back({"a wire key", wireKey(), "", std::nullopt});
  } else if (op == "list_payment_attempts") {
    const Time since = Time::FromUnix(1758326400);  // 2025-09-20T00:00:00Z
    // attemptQueryBody returns a plain string, so these two samples bypass withBody. The empty
    // cursor leaves that member out of the first body; 100 and 200 are the default and the largest
    // limit.
    out.push_back({"a first page", "", "", attemptQueryBody(since, "", 100)});
    out.push_back(
        {"a later page with its cursor", "", "", attemptQueryBody(since, kSampleCursor, 200)});
  }
  return out;
}

}  // namespace

// Each sample starts from a fresh template, so no target, key or body carries over to the next.
// The argument bytes are taken from the prepared call after mcpCall has succeeded, because the
// template itself holds none.
std::vector<schemas::corpusItem> inputCorpus(std::string_view op) {
  std::vector<schemas::corpusItem> items;
  for (sample& s : samplesOf(op)) {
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
