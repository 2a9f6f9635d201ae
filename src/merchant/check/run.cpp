/*
 * Builds the report of a run and changes its lines. newCheckRun writes every contract line as
 * skipped, so a run that stops early still holds a complete list; set, pass and skipRest then
 * decide lines through a line book that lines() makes afresh over the report's own storage.
 * context has to come before the first step, because it installs the observer that collects the
 * call records and picks up the line observer that the book is given.
 */
#include "merchant/check/run.h"

#include <algorithm>

#include "merchant/internal/call.h"
#include "merchant/internal/state.h"
#include "platform/ids/ids.h"

namespace tallyvet::merchant {

namespace {

// A line takes a record's request id, its status as it came and its latency.
void takeCall(ContractCheck& line, const CallRecord* rec) {
  line.RequestID = rec == nullptr ? std::string() : rec->RequestID.String();
  line.HTTPStatus = rec == nullptr ? 0 : rec->HTTPStatus;
  line.Latency = rec == nullptr ? Duration(0) : rec->Latency;
}

}  // namespace

std::unique_ptr<checkRun> newCheckRun(const Client& c, std::string_view runID) {
  const internal::clientState& st = internal::state(c);
  auto run = std::make_unique<checkRun>();
  run->c = &c;
  ids::UUID id;
  if (auto parsed = ids::Parse(runID); parsed && !parsed->IsNil()) {
    id = *parsed;
  } else {
    id = st.ids->New();
  }
  run->report.RunID = id.String();
  run->report.CheckedAt = st.clock->Now();
  run->report.Checks.reserve(ContractCheckNameTag::kWords.size());
  for (auto name : ContractCheckNameTag::kWords) {
    ContractCheck line;
    line.Name = name;
    line.Result = kCheckSkipped;
    run->report.Checks.push_back(std::move(line));
  }
  return run;
}

Context checkRun::context(const Context& parent) {
  psp::Call call;
  call.Channel = psp::kChannelSystem;
  call.Kind = psp::kCorrelationCheck;
  call.ID = report.RunID;
  lineObserver = LineObserverOf(parent);
  ctx_ = calls.Observe(psp::WithCall(parent, std::move(call)));
  return ctx_;
}

checkLines checkRun::lines() {
  const internal::clientState& st = internal::state(*c);
  return checkLines(&report.Checks, {kCheckPassed, kCheckFailed, kCheckSkipped},
                    {st.readBudget, st.mutationBudget, "the go-live budget"}, takeCall, &cut,
                    &report.MerchantWords, lineObserver);
}

void checkRun::set(const ContractCheckName& name, const ContractCheckResult& result,
                   FailureCode code, std::string detail, const checkStep* step) {
  lines().set(name, result, std::move(code), std::move(detail), step);
}

void checkRun::pass(const ContractCheckName& name, std::string detail,
                    const std::vector<checkStep>& steps) {
  // The book takes pointers, so these traces point into steps, which has to stay alive and
  // unchanged until the call returns.
  std::vector<const checkStep*> traces;
  traces.reserve(steps.size());
  for (const checkStep& s : steps) traces.push_back(&s);
  lines().pass(name, std::move(detail), traces);
}

void checkRun::skipRest(const ContractCheckName& from, std::string_view detail) {
  const auto& names = ContractCheckNameTag::kWords;
  auto at = std::find_if(names.begin(), names.end(), [&](auto n) { return from == n; });
  // With from at index 2 the walk starts at index 3; with from as the last name it starts at the
  // end and changes nothing.
  auto first = at == names.end() ? names.begin() : at + 1;
  for (auto n = first; n != names.end(); ++n) {
    ContractCheckName name(*n);
    auto line = std::find_if(report.Checks.begin(), report.Checks.end(),
                             [&](const ContractCheck& l) { return l.Name == name; });
    // A line skipped earlier with a reason counts as decided, so a second call cannot replace the
    // first reason. A name the report lacks falls through to set.
    if (line != report.Checks.end() && (line->Result != kCheckSkipped || !line->Detail.empty())) {
      continue;
    }
    set(name, kCheckSkipped, FailureCode(), std::string(detail));
  }
}

}  // namespace tallyvet::merchant
