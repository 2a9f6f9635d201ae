/*
 * Pins down how contexts end and what derived contexts inherit. Cancellation and deadlines pass
 * from parent to child, values are looked up through the chain of derivation, and WithoutCancel
 * keeps the values while cutting the rest. Several tests run against real time, with short
 * deadlines that must fire and one-hour ones that must not, and they poll with a bound where a
 * callback may arrive late.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tallyvet {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // SleepCtx holds a value when the sleep ran its full time, and an error when the context ended
  // first.
  EXPECT_TRUE(SleepCtx(bg, 1ms).has_value());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  // Cancelling the middle of the chain shows both directions: the parent stays live, the
  // grandchild ends long before its own hour is up.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  cancel_parent();
  cancel_gc();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  std::atomic<bool> fired{false};
  // The subscription must stay in scope, because its destruction deregisters the callback.
  auto sub = ctx.OnDone([&] { fired = true; });
  auto st = SleepCtx(ctx, 10s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // The callback may run on another thread after SleepCtx has returned, hence the atomic flag and
  // a wait of up to 200 times 5 ms, one second.
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  cancel();
}

// The deadline timer wakes for a deadline earlier than every queued one, and a context that
// ended before its deadline leaves no entry that could fire late or hold the queue back.
TEST(Context, DeadlineCallbacksFireInTimeWhateverWasQueuedBefore) {
  auto [later, cancel_later] = WithTimeout(Context(), 1h);
  std::this_thread::sleep_for(20ms);  // the timer is now waiting for the one-hour deadline
  auto [ended, cancel_ended] = WithTimeout(Context(), 10ms);
  cancel_ended();
  auto [soon, cancel_soon] = WithTimeout(Context(), 30ms);
  std::atomic<bool> fired{false};
  auto sub = soon.OnDone([&] { fired = true; });
  for (int i = 0; i < 400 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired) << "the 30 ms deadline did not fire behind a one-hour one";
  ASSERT_TRUE(ended.Err().has_value());
  EXPECT_TRUE(Is(*ended.Err(), ErrCanceled));
  EXPECT_FALSE(later.Done());
  cancel_soon();
  cancel_later();
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cp] = WithTimeout(Context(), 50ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for an hour but takes over its parent's 50 ms deadline exactly.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  cc();
  cp();
}

TEST(Context, CancelDuringLongSleepEndsItPromptly) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = SteadyClock::now();
  auto st = SleepCtx(ctx, 1h);
  auto waited = SteadyClock::now() - start;
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the program.
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  // Generous bound: the point is that an hour-long sleep did not run its course.
  EXPECT_LT(waited, 30s);
}

TEST(Context, ValuesAreFoundThroughDerivationAndShadowed) {
  Context a = WithValue(Context(), kName, std::string("outer"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kNumber, 5);
  Context d = WithValue(c, kName, std::string("inner"));
  // c is derived before d shadows the name, so it still sees "outer", and a does not see the
  // number added below it.
  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "outer");
  EXPECT_EQ(*d.Value(kName), "inner");
  EXPECT_EQ(*d.Value(kNumber), 5);
  EXPECT_EQ(a.Value(kNumber), nullptr);
  cancel();
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellationOrDeadline) {
  auto [parent, cancel] = WithTimeout(WithValue(Context(), kNumber, 9), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(kNumber), nullptr);
  EXPECT_EQ(*detached.Value(kNumber), 9);
  // A detached context can be given a new deadline, and the cancelled parent does not end it.
  auto [timed, cancel2] = WithTimeout(detached, 1h);
  EXPECT_FALSE(timed.Done());
  cancel2();
}

TEST(Context, OnDoneOnEndedContextRunsAtOnceAndResetDeregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  int calls = 0;
  {
    // The subscription dies with this block, so the later cancel must leave calls at 0.
    auto sub = ctx.OnDone([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  // The context has already ended, so the callback is expected to run before OnDone returns; a
  // plain int is enough.
  auto sub2 = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tallyvet
