/*
 * Carries a line observer in a context, gathers the call records made under a context into a
 * trace, and finds the first trace over its latency budget. A collector is used in order: Observe
 * gives the context for the calls, Begin drops earlier records, End hands over what came since.
 * One mutex guards the records, so calls may report from several threads.
 */
#include "merchant/linebook.h"

#include <chrono>

#include "base/text.h"

namespace tallyvet::merchant {

namespace {

const ContextKey<LineObserver>& lineObserverKey() {
  static const ContextKey<LineObserver> key;
  return key;
}

}  // namespace

Context ObserveLines(const Context& ctx, LineObserver fn) {
  return WithValue(ctx, lineObserverKey(), std::move(fn));
}

const LineObserver* LineObserverOf(const Context& ctx) { return ctx.Value(lineObserverKey()); }

// The observer keeps a bare pointer to this collector, which must outlive every call made with the
// returned context.
Context CallCollector::Observe(const Context& ctx) {
  return ObserveCalls(ctx, [this](const CallRecord& rec) { Take(rec); });
}

void CallCollector::Take(const CallRecord& rec) {
  std::lock_guard<std::mutex> lock(mu_);
  observed_.push_back(rec);
}

void CallCollector::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  observed_.clear();
}

CallTrace CallCollector::End(std::optional<Error> err) {
  CallTrace t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t.recs = std::move(observed_);
    // A moved-from vector has no promised content, so it is cleared before the next round.
    observed_.clear();
  }
  t.err = std::move(err);
  return t;
}

std::size_t CallCollector::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return observed_.size();
}

// The cut is made at the byte length of the allowed code points, so no multi-byte character is
// split.
std::string CutDetail(std::string detail) {
  detail.resize(FirstCodePoints(detail, kDetailCodePoints).size());
  return detail;
}

std::int64_t WholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Null traces and traces without a record are skipped. Only a latency above the budget counts:
// exactly 2 s against 2 s passes.
overBudget OverBudget(std::span<const CallTrace* const> traces, const LatencyBudgets& budgets) {
  for (const CallTrace* t : traces) {
    const CallRecord* rec = t == nullptr ? nullptr : t->last();
    if (rec == nullptr) continue;
    const Duration budget = IsMutation(rec->Operation) ? budgets.mutation : budgets.read;
    if (rec->Latency > budget) {
      return {t, std::string(rec->Operation) + " answered correctly in " +
                     std::to_string(WholeMillis(rec->Latency)) + " ms; " +
                     std::string(budgets.name) + " for it is " +
                     std::to_string(WholeMillis(budget)) + " ms"};
    }
  }
  return {};
}

}  // namespace tallyvet::merchant
