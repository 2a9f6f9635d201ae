// The line book: how a check report's lines are written from client calls, for the live contract
// check and the conformance kit alike.
//
// A check runs client operations one at a time. Each operation's attempts leave call records,
// which the client hands to the observer in the call's context; a CallCollector gathers them
// into one CallTrace per operation (its records and its error). A LineBook then decides a line
// from traces: set (result, code, detail cut to 500 code points, and the request id, status and
// latency of a trace's last record), pass (unless a last record took longer than its latency
// budget) and skip.
//
//   CallCollector calls;
//   Context cctx = calls.Observe(ctx);           // once per run, or once per call
//   calls.Begin();
//   CallTrace t = calls.End(ErrorOf(client->GetCustomer(cctx, ref)));
//   book.pass(kCheckGetCustomer, "", {&t});     // or fails "latency_budget_exceeded"
//
// The two reports differ only in their line record, their name and result vocabularies, how a
// line carries a record's status and latency, and the wording of the budget; each supplies those
// and keeps its own check names.
//
// Threading: a collector's records may arrive from any thread the client uses; they are guarded
// by its mutex. A book is used from the one thread that runs the checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "merchant/check/check.h"
#include "merchant/client.h"
#include "merchant/recorder.h"
#include "merchant/words.h"

namespace tallyvet::merchant {

// What one client operation left behind: one record per attempt on the wire, in finishing order
// (several when the client retried, none when the call was never sent), and its error (none on
// success).
struct CallTrace {
  std::vector<CallRecord> recs{};
  std::optional<Error> err{};

  // The last record, or nullptr when there is none.
  const CallRecord* last() const { return recs.empty() ? nullptr : &recs.back(); }
};

// The error of an operation's answer, whatever its shape.
inline std::optional<Error> ErrorOf(std::optional<Error> err) { return err; }
inline std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}
template <class T>
std::optional<Error> ErrorOf(const Answer<T>& a) {
  return a.err;
}

// Gathers the call records of one operation at a time. Not copyable or movable: the observers
// it hands out point at it.
class CallCollector {
 public:
  CallCollector() = default;
  CallCollector(const CallCollector&) = delete;
  CallCollector& operator=(const CallCollector&) = delete;

  // ctx with an observer that hands every finished record to Take (replacing any observer ctx
  // carried).
  Context Observe(const Context& ctx);
  // Takes one finished record, from any thread.
  void Take(const CallRecord& rec);
  // Starts an operation: records gathered before are dropped.
  void Begin();
  // Ends the operation: its records so far, and err.
  CallTrace End(std::optional<Error> err);
  // The records gathered since the last Begin or End.
  std::size_t Pending() const;

 private:
  mutable std::mutex mu_;
  std::vector<CallRecord> observed_{};
};

// Told of each line a book decides, as it decides it: the line's name and result. It runs on
// the thread that runs the checks.
using LineObserver = std::function<void(std::string_view name, std::string_view result)>;

// A context whose checks (the live check's and the kit's) tell fn of every line they decide;
// for a progress display.
Context ObserveLines(const Context& ctx, LineObserver fn);
// The line observer ctx carries, or nullptr.
const LineObserver* LineObserverOf(const Context& ctx);

// What the run's interruption (its context ended) did to its lines. The checks note each call
// that ends once the context is done (NoteInterruption, check.h); from then on the line book
// decides the next line as the one the interruption cut short (failed: the call under way keeps
// its code and reads "the run was interrupted before <op> answered"; without one, "not_sent"
// and "the call was not sent: the run was interrupted") and every line after it as skipped ("not
// run: the run was interrupted").
struct Interruption {
  bool noticed = false;      // a call ended or was refused once the run's context was done
  bool lineDecided = false;  // the line the interruption cut short is decided
  // The call that was under way when the run was interrupted, and its failure code; none when
  // the interruption came between two calls.
  std::optional<CallTrace> underWay{};
  FailureCode underWayCode{};
};

// A detail as a report carries it: its first 500 code points.
inline constexpr std::size_t kDetailCodePoints = 500;
std::string CutDetail(std::string detail);

// Whole milliseconds, truncated toward zero.
std::int64_t WholeMillis(Duration d);

// The latency budgets a line is held to: mutation for refund and cancel_subscription, read for
// every other operation. name is how the detail calls the budget ("the budget").
struct LatencyBudgets {
  Duration read{0};
  Duration mutation{0};
  std::string_view name{};
};

// The first trace whose last record took longer than its budget, with the detail that says so
// ("<op> answered correctly in <n> ms; <name> for it is <m> ms"); nullptr when none did.
struct overBudget {
  const CallTrace* trace = nullptr;
  std::string detail{};
};
overBudget OverBudget(std::span<const CallTrace* const> traces, const LatencyBudgets& budgets);

// The lines of one report. Line is the report's line record (with Name, Result, Code and
// Detail; a code is always a FailureCode, check.h, so the report keeps to its schema); Name and
// Result are the vocabularies its lines are decided with; takeCall copies a last record's request
// id, status and latency into a line, or clears them for nullptr; observer, when given, is told
// of every line the book decides.
template <class Line, class Name, class Result>
class LineBook {
 public:
  using TakeCall = void (*)(Line& line, const CallRecord* last);
  struct Results {
    Result passed;
    Result failed;
    Result skipped;
  };

  // cut, when given, is the run's interruption, which decides every line once it is noticed.
  // said, when given, keeps by line name the merchant's words (words.h) on the call a failed line
  // points at, apart from the lines.
  LineBook(std::vector<Line>* lines, Results results, LatencyBudgets budgets, TakeCall takeCall,
           Interruption* cut = nullptr, std::map<std::string, std::string>* said = nullptr,
           const LineObserver* observer = nullptr)
      : lines_(lines),
        results_(std::move(results)),
        budgets_(budgets),
        takeCall_(takeCall),
        cut_(cut),
        said_(said),
        observer_(observer) {}

  // The line with that name, appended as skipped when the report has none.
  Line& line(const Name& name) {
    for (Line& l : *lines_) {
      if (std::string_view(l.Name) == std::string_view(name)) return l;
    }
    Line added{};
    added.Name = name;
    added.Result = results_.skipped;
    lines_->push_back(std::move(added));
    return lines_->back();
  }

  // Replaces the line's result, code and detail (cut); its call fields come from the trace's
  // last record, and are cleared without one. Once an interruption is noticed, what the
  // interruption says replaces what the check decided.
  void set(const Name& name, const Result& result, FailureCode code, std::string detail,
           const CallTrace* trace = nullptr) {
    if (cut_ != nullptr && cut_->noticed) {
      interrupted(name);
      return;
    }
    write(name, result, std::move(code), std::move(detail), trace);
  }

  // Decides the line the interruption cut short with the check's own code and detail (a wait
  // the check itself knows was cut short); every later line is skipped for the interruption.
  void setInterrupted(const Name& name, FailureCode code, std::string detail,
                      const CallTrace* trace) {
    if (cut_ != nullptr) {
      if (cut_->lineDecided) {
        interrupted(name);
        return;
      }
      cut_->noticed = true;
      cut_->lineDecided = true;
    }
    write(name, results_.failed, std::move(code), std::move(detail), trace);
  }

  // Passes the line pointing at the first trace, unless a trace's last record took longer than
  // its budget: then the line fails with "latency_budget_exceeded", pointing at that trace.
  void pass(const Name& name, std::string detail, std::span<const CallTrace* const> traces) {
    if (overBudget over = OverBudget(traces, budgets_); over.trace != nullptr) {
      set(name, results_.failed, kCodeLatencyBudgetExceeded, std::move(over.detail), over.trace);
      return;
    }
    set(name, results_.passed, FailureCode(), std::move(detail),
        traces.empty() ? nullptr : traces.front());
  }

  void skip(const Name& name, std::string detail) {
    set(name, results_.skipped, FailureCode(), std::move(detail));
  }

 private:
  void write(const Name& name, const Result& result, FailureCode code, std::string detail,
             const CallTrace* trace) {
    Line& l = line(name);
    l.Result = result;
    l.Code = std::move(code);
    l.Detail = CutDetail(std::move(detail));
    takeCall_(l, trace == nullptr ? nullptr : trace->last());
    if (observer_ != nullptr && *observer_) {
      (*observer_)(std::string_view(name), std::string_view(l.Result));
    }
    if (said_ != nullptr) {
      std::optional<std::string> words;
      if (result == results_.failed && trace != nullptr && trace->err) {
        words = MerchantSaid(*trace->err);
      }
      const std::string key(std::string_view(l.Name));
      if (words) {
        (*said_)[key] = std::move(*words);
      } else {
        said_->erase(key);
      }
    }
  }

  // The line as the interruption decides it: the line it cut short first, then every later one
  // skipped.
  void interrupted(const Name& name) {
    if (cut_->lineDecided) {
      write(name, results_.skipped, FailureCode(), std::string(kNotRunInterrupted), nullptr);
      return;
    }
    cut_->lineDecided = true;
    const CallRecord* last = cut_->underWay ? cut_->underWay->last() : nullptr;
    if (last == nullptr) {
      write(name, results_.failed, kCodeNotSent, std::string(kNotSentInterrupted), nullptr);
      return;
    }
    write(name, results_.failed, cut_->underWayCode,
          "the run was interrupted before " + std::string(last->Operation) + " answered",
          &*cut_->underWay);
  }

  std::vector<Line>* lines_;
  Results results_;
  LatencyBudgets budgets_;
  TakeCall takeCall_;
  Interruption* cut_;
  std::map<std::string, std::string>* said_;
  const LineObserver* observer_;
};

}  // namespace tallyvet::merchant
