#include "merchant/ops.h"

#include <array>

namespace tallyvet::merchant::internal {

namespace {

struct entry {
  std::string_view op;
  std::string_view kind;
  std::string_view method;
  std::string_view path;  // the prefix the operation completes
};

// Reads name their answer kind; the mutations and the attempt listing return no receipt and
// have none.
constexpr std::array<entry, 10> kOperations{{
    {"describe", "description", "GET", "/v1/describe"},
    {"find_customers", "customer_candidates", "POST", "/v1/customers/search"},
    {"get_customer", "customer", "GET", "/v1/customers/"},
    {"list_transactions", "transaction_list", "GET", "/v1/customers/"},
    {"get_transaction", "transaction", "GET", "/v1/transactions/"},
    {"get_subscription", "subscription", "GET", "/v1/subscriptions/"},
    {"refund", "", "POST", "/v1/refunds"},
    {"cancel_subscription", "", "POST", "/v1/subscriptions/"},
    {"get_operation", "operation", "GET", "/v1/operations/"},
    {"list_payment_attempts", "", "POST", "/v1/payment-attempts/list"},
}};

}  // namespace

callSpec operationSpec(std::string_view op) {
  callSpec c;
  for (const entry& e : kOperations) {
    if (e.op != op) continue;
    c.op = Operation(e.op);
    c.kind = std::string(e.kind);
    c.method = std::string(e.method);
    c.path = std::string(e.path);
    break;
  }
  return c;
}

}  // namespace tallyvet::merchant::internal
