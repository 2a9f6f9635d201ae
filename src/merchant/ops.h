// The operation table: one prepared-call template per contract operation (its answer kind,
// method and path prefix). An operation copies its entry, completes the path where it names a
// reference, and sets the target, body, key and correlation.
#pragma once

#include <string_view>

#include "merchant/call.h"
#include "merchant/internal.h"

namespace tallyvet::merchant::internal {

// The entry of an operation: "describe", "find_customers", "get_customer", "list_transactions",
// "get_transaction", "get_subscription", "refund", "cancel_subscription", "get_operation" or
// "list_payment_attempts". Any other name is a programming error and yields an empty template.
callSpec operationSpec(std::string_view op);

}  // namespace tallyvet::merchant::internal
