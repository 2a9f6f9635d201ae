/*
 * Answers which check names and failure codes exist, and what a code means, from two embedded
 * texts: the JSON report schema and a Markdown document. Each table is built on the first call
 * that needs it, in a function-local static, and later calls share it by reference. Explain joins
 * the two sources: a code must pass IsFailureCode and then have a section under its heading.
 */
#include "reportcmd/vocabulary.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/text.h"
#include "contracts/schemas/report.h"
#include "embedded/tallyvet_failure_codes_doc.h"

namespace tallyvet::reportcmd {

namespace {

// Text that does not parse, or a definition without an enum, gives an empty list. The definition
// must exist under $defs, since operator[] on a const json adds no missing key. Among anyOf
// branches the last enum wins.
std::vector<std::string> schemaEnum(std::string_view definition) {
  std::vector<std::string> out;
  const auto doc = nlohmann::json::parse(schemas::ReportSchema(), nullptr, false);
  if (doc.is_discarded()) return out;
  const auto& def = doc["$defs"][std::string(definition)];
  const nlohmann::json* values = nullptr;
  if (def.contains("enum")) values = &def["enum"];
  if (def.contains("anyOf")) {
    for (const auto& branch : def["anyOf"]) {
      if (branch.contains("enum")) values = &branch["enum"];
    }
  }
  if (values == nullptr) return out;
  for (const auto& v : *values) out.push_back(v.get<std::string>());
  return out;
}

constexpr std::string_view kHTTPSection = "http_NNN";
constexpr std::string_view kMeans = "**What it means.**";
constexpr std::string_view kCauses = "**What usually causes it.**";
constexpr std::string_view kChange = "**What to change in the sandbox.**";

// Lines joined into paragraphs: a blank line ends one, a line break inside one is a space.
void append(std::string& part, std::string_view line) {
  line = TrimASCIISpace(line);
  if (line.empty()) {
    // Leading and repeated blank lines add nothing: "a", "b", "", "", "c" become "a b", one blank
    // line, "c".
    if (!part.empty() && !part.ends_with("\n\n")) part += "\n\n";
    return;
  }
  if (!part.empty() && !part.ends_with("\n\n")) part += ' ';
  part += line;
}

std::string trimmed(const std::string& s) { return std::string(TrimASCIISpace(s)); }

}  // namespace

const std::vector<std::string>& CheckNames() {
  static const std::vector<std::string> names = schemaEnum("check_name");
  return names;
}

const std::vector<std::string>& FailureCodes() {
  static const std::vector<std::string> codes = schemaEnum("failure_code");
  return codes;
}

bool IsFailureCode(std::string_view code) {
  // "http_" and three digits make 8 characters: http_404 passes, http_600 fails on its first
  // digit, and the schema list is not asked.
  if (code.starts_with("http_") && code.size() == 8) {
    const std::string_view n = code.substr(5);
    return n[0] >= '1' && n[0] <= '5' &&
           std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  const auto& codes = FailureCodes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::vector<CodeExplanation> ParseExplanations(std::string_view markdown) {
  std::vector<CodeExplanation> out;
  CodeExplanation* section = nullptr;
  std::string* part = nullptr;
  std::size_t at = 0;
  while (at <= markdown.size()) {
    std::size_t end = markdown.find('\n', at);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("#")) {
      // Both pointers go before push_back below, which may move the sections they point into.
      part = nullptr;
      section = nullptr;
      // "### `code`" opens a section; any other heading ends the one before.
      if (line.starts_with("### `") && line.ends_with("`")) {
        // Five characters precede the code and one follows: "### `schema_invalid`" has 20, so 14
        // are kept.
        out.push_back({std::string(line.substr(5, line.size() - 6)), {}, {}, {}});
        section = &out.back();
      }
      continue;
    }
    if (section == nullptr) continue;
    CodeExplanation& e = *section;
    for (auto [label, field] :
         {std::pair{kMeans, &e.means}, {kCauses, &e.causes}, {kChange, &e.change}}) {
      if (line.starts_with(label)) {
        part = field;
        line = line.substr(label.size());
        break;
      }
    }
    if (part != nullptr) append(*part, line);
  }
  // append leaves a paragraph break at the end of a part that a blank line follows.
  for (CodeExplanation& e : out) {
    e.means = trimmed(e.means);
    e.causes = trimmed(e.causes);
    e.change = trimmed(e.change);
  }
  return out;
}

const std::vector<CodeExplanation>& Explanations() {
  static const std::vector<CodeExplanation> table = ParseExplanations(
      FindEmbedded(docfiles::Files(), "failure-codes.md").value_or(std::string_view()));
  return table;
}

std::optional<CodeExplanation> Explain(std::string_view code) {
  if (!IsFailureCode(code)) return std::nullopt;
  const std::string_view heading = code.starts_with("http_") ? kHTTPSection : code;
  for (const CodeExplanation& e : Explanations()) {
    if (e.code == heading) return e;
  }
  // A known code without a section ends here, so an empty result does not prove the code unknown.
  return std::nullopt;
}

}  // namespace tallyvet::reportcmd
