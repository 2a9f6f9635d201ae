// The checks an answer passes before its schema check: its size bounds, then its keys, read in
// the same pass that builds the tree the schema check walks.
#pragma once

#include "merchant/internal/internal.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "contracts/jsonguard/jsonguard.h"

namespace tallyvet::merchant::internal {

// The streaming size check with an answer document's limits (prepared once: validators.guards);
// a failure is a schemaError (errors.h) wrapping the size error.
Status answerSize(std::string_view body, const jsonguard::Guard& limits);

class validators;
// The key check (no object repeats a key; no key differs from a declared name only by case)
// and the body as a tree for the schema check, in one reading: the tree is the one decodeJSON
// (schema.h) makes of the body.
Result<nlohmann::json> keyedDocument(std::string_view body, const validators& v);

}  // namespace tallyvet::merchant::internal
