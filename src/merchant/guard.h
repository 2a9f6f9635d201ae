// The cheap checks an answer passes before it is parsed into a tree: its size bounds and its
// keys.
#pragma once

#include <string_view>

#include "base/error.h"
#include "merchant/bounds/bounds.h"

namespace tallyvet::merchant {

// The streaming size check with an answer document's limits; a failure is an errSchema whose
// guard is the size error.
Status answerSize(std::string_view body, const Limits& limits);

}  // namespace tallyvet::merchant
