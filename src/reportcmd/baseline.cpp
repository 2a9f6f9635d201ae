#include "reportcmd/baseline.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "reportcmd/vocabulary.h"

namespace tallyvet::reportcmd {

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsASCIISpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Text from a file, fit to print on one line of a terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out;
}

}  // namespace

Result<std::vector<BaselineEntry>> ParseBaseline(std::string_view text) {
  std::vector<BaselineEntry> out;
  std::map<std::string, int, std::less<>> listed;
  int number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    const auto w = words(line);
    if (w.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (w.size() > 2) {
      return Fail(Error::New(where + "expected a check name and at most one failure code, found " +
                             std::to_string(w.size()) + " words"));
    }
    const auto& names = CheckNames();
    if (std::find(names.begin(), names.end(), w[0]) == names.end()) {
      return Fail(Error::New(where + "\"" + printable(w[0]) + "\" is not a check of the report"));
    }
    if (w.size() == 2 && !IsFailureCode(w[1])) {
      return Fail(Error::New(where + "\"" + printable(w[1]) + "\" is not a failure code"));
    }
    if (auto it = listed.find(w[0]); it != listed.end()) {
      return Fail(Error::New(where + std::string(w[0]) + " is listed already on line " +
                             std::to_string(it->second)));
    }
    listed.emplace(std::string(w[0]), number);
    out.push_back({std::string(w[0]), w.size() == 2 ? std::string(w[1]) : std::string(), number});
  }
  return out;
}

BaselineVerdict CheckBaseline(const conformance::Report& r,
                              const std::vector<BaselineEntry>& entries) {
  BaselineVerdict v;
  const auto entryOf = [&](std::string_view name) -> const BaselineEntry* {
    for (const BaselineEntry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  for (const conformance::Check& c : r.Checks) {
    if (c.Result != "failed") continue;
    const BaselineEntry* e = entryOf(c.Name);
    if (e == nullptr) {
      v.unlisted.push_back(c.Name + " failed with " + c.Code +
                           ", which the baseline does not list");
    } else if (!e->code.empty() && e->code != c.Code) {
      v.stale.push_back(c.Name + " (line " + std::to_string(e->line) +
                        ") is expected to fail with " + e->code + " but failed with " + c.Code);
    } else {
      ++v.expected;
    }
  }
  for (const BaselineEntry& e : entries) {
    const auto line = std::find_if(r.Checks.begin(), r.Checks.end(),
                                   [&](const conformance::Check& c) { return c.Name == e.name; });
    const std::string where = e.name + " (line " + std::to_string(e.line) + ")";
    if (line == r.Checks.end()) {
      v.stale.push_back(where + " is not in the report");
    } else if (line->Result == "passed") {
      v.stale.push_back(where + " passes now; remove it from the baseline");
    } else if (line->Result == "skipped") {
      v.notes.push_back(where + " was skipped, so the run did not tell; the entry stays");
    }
  }
  return v;
}

}  // namespace tallyvet::reportcmd
