// Hints for the common mistakes of a first run, read from the report it left: what to change on
// the command line when the lines show a target the kit may not reach without -allow-private,
// or a base URL that does not fit the binding.
#pragma once

#include <string>
#include <vector>

#include "conformance/report.h"

namespace tallyvet::cli {

// The lines for standard error ("tallyvet: hint: ..."), none for a report that shows no such
// mistake. allowPrivate is whether the run had -allow-private.
std::vector<std::string> Hints(const conformance::Report& r, bool allowPrivate);

}  // namespace tallyvet::cli
