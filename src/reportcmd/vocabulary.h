// The report's closed vocabularies and what each failure code means.
//
// The check names and the failure codes are read from the embedded report schema (its
// check_name and failure_code definitions), the one place that lists them. The explanations
// are read from docs/failure-codes.md, embedded at build time: one section per code,
//
//   ### `schema_invalid`
//
//   **What it means.** ...
//
//   **What usually causes it.** ...
//
//   **What to change in the sandbox.** ...
//
// with a section "### `http_NNN`" for the http_ form. Each part runs until the next part or
// section; a test holds that every code of the schema has a complete section and no section
// names a code the schema does not know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyvet::reportcmd {

// The check names, in report order.
const std::vector<std::string>& CheckNames();
// The closed list of failure codes (without the http_ form).
const std::vector<std::string>& FailureCodes();
// A code of the closed list, or "http_" and a status 100 to 599.
bool IsFailureCode(std::string_view code);

struct CodeExplanation {
  std::string code;    // as the heading names it: a code, or "http_NNN"
  std::string means;   // what it means
  std::string causes;  // what usually causes it
  std::string change;  // what to change in the sandbox
};

// Every section of the embedded table, in file order.
const std::vector<CodeExplanation>& Explanations();
// The section for a code (an http_ code finds the http_NNN section); nothing for an unknown code.
std::optional<CodeExplanation> Explain(std::string_view code);

// Parses a table in the format above (exposed for tests).
std::vector<CodeExplanation> ParseExplanations(std::string_view markdown);

}  // namespace tallyvet::reportcmd
