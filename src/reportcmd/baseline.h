// Expected failures while a merchant builds its sandbox.
//
// A baseline file lists one check name per line, optionally followed by white space and the
// code the line is expected to fail with; "#" starts a comment, blank lines are ignored:
//
//   # not built yet
//   cancel_executes
//   refund_replay   replay_result_differs
//
// Held against a report, every failed line must be listed (with its code, when the entry names
// one). An entry whose line now passes, or fails with another code, is stale: the list only
// shrinks. An entry whose line was skipped is neither, since the run did not reach it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conformance/report.h"

namespace tallyvet::reportcmd {

struct BaselineEntry {
  std::string name;
  std::string code;  // empty: any code
  int line = 0;      // where the file lists it
};

// The entries of a baseline file. Refused, with "line N: ..." and the reason: a line of more
// than two words, a name that is not a check of the report, a code outside the failure-code
// list, a name listed twice.
Result<std::vector<BaselineEntry>> ParseBaseline(std::string_view text);

struct BaselineVerdict {
  std::vector<std::string> unlisted;  // one sentence per failed line the baseline does not list
  std::vector<std::string> stale;     // one sentence per stale entry
  std::vector<std::string> notes;     // entries whose line did not run
  int expected = 0;                   // failed lines the baseline lists

  bool Holds() const { return unlisted.empty() && stale.empty(); }
};

BaselineVerdict CheckBaseline(const conformance::Report& r,
                              const std::vector<BaselineEntry>& entries);

}  // namespace tallyvet::reportcmd
