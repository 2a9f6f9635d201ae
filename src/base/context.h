// Context: cancellation, a deadline and typed values carried through a call.
//
// A context ends when it is cancelled, when its deadline passes, or when its parent ends; its
// error then says which ("context canceled" or "context deadline exceeded"). Every blocking wait
// in the program waits on a context so that a signal or a deadline ends it promptly.
// Contexts are cheap to copy and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tallyvet {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A typed key for context values. Each key object is its own identity; declare keys as
// namespace-scope or static objects.
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// Deregisters a done-callback when destroyed; waits for the callback if it is running.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneSubscription(DoneSubscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  DoneSubscription& operator=(DoneSubscription&& o) noexcept;
  DoneSubscription(const DoneSubscription&) = delete;
  DoneSubscription& operator=(const DoneSubscription&) = delete;
  ~DoneSubscription() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, holds no values.
  Context();
  static Context Background() { return Context(); }

  // The context's error once it has ended, nothing before.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The effective deadline (the earliest of this context's and its ancestors'), if any.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends or `until` passes. Returns the context's error if it ended.
  std::optional<Error> WaitUntil(SteadyTime until) const;
  std::optional<Error> WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }

  // Runs fn once when the context ends (at once, on this thread, if it already has). The
  // callback runs on the thread that ends the context; it must be short and must not block on
  // contexts. Nothing is registered for a context that can never end.
  [[nodiscard]] DoneSubscription OnDone(std::function<void()> fn) const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);

  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  const void* lookup(const void* key) const;
  static Context withValueErased(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value);

  std::shared_ptr<const detail::ContextNode> node_;
};

// A child that ends when cancel() is called or the parent ends.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, when earlier).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout);
// A child that keeps the parent's values but neither its cancellation nor its deadline.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::withValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Waits d, or until ctx ends; returns the context's error in that case. A non-positive d
// returns at once (with the context's error if it has already ended).
Status SleepCtx(const Context& ctx, Duration d);

// A root context cancelled by SIGINT, SIGTERM or SIGHUP (SIGHUP only when the process was not
// started with it ignored, as nohup does). Call once, early in main. No signal ends the process
// while the handlers are in place, however many arrive; the returned function restores the
// default signal behaviour (main calls it once the run's report is written).
std::pair<Context, std::function<void()>> SignalContext();

}  // namespace tallyvet
