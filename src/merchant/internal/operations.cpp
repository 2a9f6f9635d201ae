/*
 * Looks up operation rows, by text with a linear scan or by word through rowOf, and copies a row's
 * fields into fresh call specs.
 */
#include "merchant/internal/operations.h"

namespace tallyvet::merchant {

// Text that names no operation counts as no mutation.
bool IsMutation(std::string_view op) {
  const internal::operationRow* row = internal::findOperation(op);
  return row != nullptr && row->mutation;
}

namespace internal {

const operationRow* findOperation(std::string_view op) {
  for (const operationRow& row : kOperations) {
    if (row.op.Text() == op) return &row;
  }
  return nullptr;
}

callSpec operationSpec(psp::Word<OperationTag> op) {
  const operationRow& row = rowOf(op);
  callSpec c;
  c.op = Operation(row.op);
  c.kind = std::string(row.kind);
  c.method = std::string(row.method);
  c.path = std::string(row.path);
  return c;
}

}  // namespace internal

}  // namespace tallyvet::merchant
