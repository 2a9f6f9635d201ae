#include "merchant/check/run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "merchant/call.h"
#include "platform/ids/ids.h"

namespace tallyvet::merchant {

namespace {

constexpr std::size_t kDetailCodePoints = 500;

// The byte length of the first n code points of s (all of s when it has no more). A byte that
// does not start a well-formed UTF-8 sequence counts as one code point, so the cut never splits
// a character and never drops bytes of a detail that is short enough.
std::size_t codePointPrefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); count++) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 1;
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        for (std::size_t k = 1; k < len; k++) {
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    i += len;
  }
  return i;
}

std::int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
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
  return ObserveCalls(psp::WithCall(parent, std::move(call)),
                      [this](const CallRecord& rec) { observe(rec); });
}

void checkRun::observe(const CallRecord& rec) {
  std::lock_guard<std::mutex> lock(mu);
  observed.push_back(rec);
}

void checkRun::beginStep() {
  std::lock_guard<std::mutex> lock(mu);
  observed.clear();
}

checkStep checkRun::endStep(std::optional<Error> err) {
  checkStep step;
  {
    std::lock_guard<std::mutex> lock(mu);
    step.recs = std::move(observed);
    observed.clear();
  }
  step.err = std::move(err);
  return step;
}

void checkRun::set(const ContractCheckName& name, const ContractCheckResult& result,
                   std::string code, std::string detail, const checkStep* step) {
  auto it = std::find_if(report.Checks.begin(), report.Checks.end(),
                         [&](const ContractCheck& l) { return l.Name == name; });
  if (it == report.Checks.end()) {
    ContractCheck added;
    added.Name = name;
    added.Result = kCheckSkipped;
    report.Checks.push_back(std::move(added));
    it = report.Checks.end() - 1;
  }
  ContractCheck& line = *it;
  detail.resize(codePointPrefix(detail, kDetailCodePoints));
  line.Result = result;
  line.Code = std::move(code);
  line.Detail = std::move(detail);
  line.RequestID.clear();
  line.HTTPStatus = 0;
  line.Latency = Duration(0);
  if (step != nullptr) {
    if (const CallRecord* rec = step->last()) {
      line.RequestID = rec->RequestID.String();
      line.HTTPStatus = rec->HTTPStatus;
      line.Latency = rec->Latency;
    }
  }
}

void checkRun::pass(const ContractCheckName& name, std::string detail,
                    const std::vector<checkStep>& steps) {
  const internal::clientState& st = internal::state(*c);
  for (const checkStep& step : steps) {
    const CallRecord* rec = step.last();
    if (rec == nullptr) continue;
    Duration budget = internal::mutation(rec->Operation) ? st.mutationBudget : st.readBudget;
    if (rec->Latency > budget) {
      set(name, kCheckFailed, "latency_budget_exceeded",
          std::string(rec->Operation) + " answered correctly in " +
              std::to_string(wholeMillis(rec->Latency)) + " ms; the go-live budget for it is " +
              std::to_string(wholeMillis(budget)) + " ms",
          &step);
      return;
    }
  }
  set(name, kCheckPassed, "", std::move(detail), steps.empty() ? nullptr : &steps.front());
}

void checkRun::skipRest(const ContractCheckName& from, std::string_view detail) {
  const auto& names = ContractCheckNameTag::kWords;
  auto at = std::find_if(names.begin(), names.end(), [&](auto n) { return from == n; });
  auto first = at == names.end() ? names.begin() : at + 1;
  for (auto n = first; n != names.end(); ++n) {
    ContractCheckName name(*n);
    auto line = std::find_if(report.Checks.begin(), report.Checks.end(),
                             [&](const ContractCheck& l) { return l.Name == name; });
    if (line != report.Checks.end() && (line->Result != kCheckSkipped || !line->Detail.empty())) {
      continue;
    }
    set(name, kCheckSkipped, "", std::string(detail));
  }
}

}  // namespace tallyvet::merchant
