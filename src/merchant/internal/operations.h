// The operation table: everything the client knows of each contract operation, in one row.
//
// A row holds what both bindings and every rule of the core read: the answer kind a receipt
// carries, the REST method and path, the MCP tool and the capability that gates it, the request,
// tool input and answer documents, whether the operation changes something at the merchant, and
// the answer lane it waits in. Nothing else in the client names an operation's path, tool or
// document; a rule that differs by operation reads the row.
//
//   callSpec prepared = operationSpec(kOpGetCustomer);   // method, path prefix, kind
//   prepared.path += ref;                                // "/v1/customers/cus_1001"
//   rowOf(prepared.op).answer                            // "customer.json"
//
// Operations are named by their words (recorder.h), so a misspelt operation fails to compile.
#pragma once

#include "merchant/internal/internal.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "merchant/internal/call.h"
#include "merchant/recorder.h"

namespace tallyvet::merchant::internal {

// What a tool call's arguments hold, beside its _meta.
enum class toolArguments {
  none,       // {}
  body,       // the REST request body as it is
  reference,  // {"<argument>": target}
  mutation,   // {"idempotency_key": key (absent for a dry run), ["<argument>": target,]
              //  "request": body}
};

// The answer-validation lane (answer_slots.h): the mutations and get_operation, which settles
// them, never queue behind the reads.
enum class answerLane { bulk, priority };

struct operationRow {
  psp::Word<OperationTag> op;
  std::string_view kind{};        // the answer kind of a receipt; empty: the answer has none
  std::string_view method{};      // "GET" or "POST"
  std::string_view path{};        // the prefix the operation completes with its reference
  std::string_view suffix{};      // what follows the reference in the path
  std::string_view tool{};        // the MCP tool
  std::string_view capability{};  // the declared capability that gates the tool; empty: always
  std::string_view argument{};    // the reference the call is about, by its wire name
  toolArguments arguments = toolArguments::none;
  std::string_view request{};  // the request body's document; empty: no body
  std::string_view input{};    // the tool's input document
  std::string_view answer{};   // the answer document
  bool mutation = false;
  answerLane lane = answerLane::bulk;
};

// Documents are named relative to the contract base identifier.
inline constexpr operationRow kOperations[] = {
    {.op = kOpDescribe,
     .kind = "description",
     .method = "GET",
     .path = "/v1/describe",
     .tool = "hv_describe",
     .arguments = toolArguments::none,
     .input = "tool-inputs.json#/$defs/describe",
     .answer = "describe.json",
     .mutation = false,
     .lane = answerLane::bulk},
    {.op = kOpFindCustomers,
     .kind = "customer_candidates",
     .method = "POST",
     .path = "/v1/customers/search",
     .tool = "hv_find_customers",
     .arguments = toolArguments::body,
     .request = "customer-query.json",
     .input = "customer-query.json",
     .answer = "customer-candidates.json",
     .mutation = false,
     .lane = answerLane::bulk},
    {.op = kOpGetCustomer,
     .kind = "customer",
     .method = "GET",
     .path = "/v1/customers/",
     .tool = "hv_get_customer",
     .argument = "customer_ref",
     .arguments = toolArguments::reference,
     .input = "tool-inputs.json#/$defs/get_customer",
     .answer = "customer.json",
     .mutation = false,
     .lane = answerLane::bulk},
    {.op = kOpListTransactions,
     .kind = "transaction_list",
     .method = "GET",
     .path = "/v1/customers/",
     .suffix = "/transactions",
     .tool = "hv_list_transactions",
     .argument = "customer_ref",
     .arguments = toolArguments::reference,
     .input = "tool-inputs.json#/$defs/list_transactions",
     .answer = "transaction-list.json",
     .mutation = false,
     .lane = answerLane::bulk},
    {.op = kOpGetTransaction,
     .kind = "transaction",
     .method = "GET",
     .path = "/v1/transactions/",
     .tool = "hv_get_transaction",
     .argument = "transaction_ref",
     .arguments = toolArguments::reference,
     .input = "tool-inputs.json#/$defs/get_transaction",
     .answer = "transaction.json",
     .mutation = false,
     .lane = answerLane::bulk},
    {.op = kOpGetSubscription,
     .kind = "subscription",
     .method = "GET",
     .path = "/v1/subscriptions/",
     .tool = "hv_get_subscription",
     .capability = "cancel_subscription",
     .argument = "subscription_ref",
     .arguments = toolArguments::reference,
     .input = "tool-inputs.json#/$defs/get_subscription",
     .answer = "subscription.json",
     .mutation = false,
     .lane = answerLane::bulk},
    {.op = kOpRefund,
     .method = "POST",
     .path = "/v1/refunds",
     .tool = "hv_refund",
     .arguments = toolArguments::mutation,
     .request = "refund-request.json",
     .input = "tool-inputs.json#/$defs/refund",
     .answer = "refund-result.json",
     .mutation = true,
     .lane = answerLane::priority},
    {.op = kOpCancelSubscription,
     .method = "POST",
     .path = "/v1/subscriptions/",
     .suffix = "/cancel",
     .tool = "hv_cancel_subscription",
     .capability = "cancel_subscription",
     .argument = "subscription_ref",
     .arguments = toolArguments::mutation,
     .request = "cancel-request.json",
     .input = "tool-inputs.json#/$defs/cancel_subscription",
     .answer = "cancel-result.json",
     .mutation = true,
     .lane = answerLane::priority},
    {.op = kOpGetOperation,
     .kind = "operation",
     .method = "GET",
     .path = "/v1/operations/",
     .tool = "hv_get_operation",
     .argument = "idempotency_key",
     .arguments = toolArguments::reference,
     .input = "tool-inputs.json#/$defs/get_operation",
     .answer = "operation.json",
     .mutation = false,
     .lane = answerLane::priority},
    {.op = kOpListPaymentAttempts,
     .method = "POST",
     .path = "/v1/payment-attempts/list",
     .tool = "hv_list_payment_attempts",
     .capability = "payment_attempts",
     .arguments = toolArguments::body,
     .request = "payment-attempt-query.json",
     .input = "payment-attempt-query.json",
     .answer = "payment-attempt-list.json",
     .mutation = false,
     .lane = answerLane::bulk},
};

// The row of an operation word.
constexpr const operationRow& rowOf(psp::Word<OperationTag> op) {
  for (const operationRow& row : kOperations) {
    if (row.op == op) return row;
  }
  // Every word has its row (checked below), so this is never reached.
  return kOperations[0];
}

consteval bool everyWordHasItsRow() {
  if (std::size(kOperations) != OperationTag::kWords.size()) return false;
  for (std::size_t i = 0; i < std::size(kOperations); i++) {
    if (!(kOperations[i].op == OperationTag::kWords[i])) return false;
  }
  return true;
}
static_assert(everyWordHasItsRow(), "one row per operation word, in the words' order");

// The row of an operation's text, or nullptr when the text names no operation.
const operationRow* findOperation(std::string_view op);

// The prepared-call template of an operation: its op, answer kind, method and path prefix. The
// operation completes the path and sets the target, body, key and correlation.
callSpec operationSpec(psp::Word<OperationTag> op);

}  // namespace tallyvet::merchant::internal
