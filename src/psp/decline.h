// Classification of processor and network decline codes into provider-neutral failure
// categories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "psp/psp.h"

namespace tallyvet::psp {

// The category of one code: a named code (looked up in lower case) or else a network response
// code (looked up in upper case); nothing when neither table knows it.
std::optional<FailureCategory> DeclineCategory(std::string_view code);

// The category of a failed attempt's codes, in order, empty ones skipped: the first code with a
// specific category decides; otherwise the first generic one ("do_not_honor" or "other");
// otherwise "other".
FailureCategory ClassifyDeclineCodes(const std::vector<std::string>& codes);

}  // namespace tallyvet::psp
