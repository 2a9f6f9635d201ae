/*
 * Hands out permission to validate an answer as a pair of units, first from the tenant's semaphore
 * and then from a lane's. Tenant entries are created on demand and counted by reference under one
 * mutex, while the waiting happens on the semaphores outside that mutex. Success yields a function
 * that undoes all of it, and the caller has to run it exactly once.
 */
#include "merchant/internal/answer_slots.h"

#include <chrono>

namespace tallyvet::merchant {

const Error ErrTooManyAnswers =
    Error::New("merchant: too many answers being validated; the answer was not read");

namespace internal {

Status ctxSemaphore::acquire(const Context& ctx) {
  // Registered before the lock is taken: the callback may run at once on this thread.
  DoneSubscription sub = ctx.OnDone([this] {
    { std::lock_guard<std::mutex> g(mu_); }
    // Passing through the lock first keeps this wake-up from falling between a waiter's ctx.Err()
    // check and its wait, where it would be lost.
    cv_.notify_all();
  });
  // Declared after sub, so it unlocks before sub is destroyed and a callback still running can
  // take mu_.
  std::unique_lock<std::mutex> lock(mu_);
  // A free unit is taken even if ctx has already ended; the context is consulted only while none
  // is left.
  while (avail_ == 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    cv_.wait(lock);
  }
  avail_--;
  return Ok();
}

void ctxSemaphore::release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    avail_++;
  }
  cv_.notify_one();
}

void answerSlots::drop(const ids::UUID& tenant) {
  std::lock_guard<std::mutex> g(mu);
  auto it = tenants.find(tenant);
  // refs also counts waiting calls, so an entry is erased only when no call uses its semaphore.
  if (it != tenants.end() && --it->second->refs == 0) tenants.erase(it);
}

std::size_t answerSlots::tenantEntries() {
  std::lock_guard<std::mutex> g(mu);
  return tenants.size();
}

Result<std::function<void()>> answerSlots::acquire(const Context& ctx, bool priorityLane,
                                                   const ids::UUID& tenant) {
  ctxSemaphore& lane = priorityLane ? priority : bulk;
  // One deadline covers both waits: 3 s spent on the tenant unit leave 2 s of a 5 s budget for the
  // lane.
  auto [waitCtx, cancel] = WithTimeout(ctx, wait);
  std::shared_ptr<tenantAnswerSlots> t;
  {
    std::lock_guard<std::mutex> g(mu);
    auto& entry = tenants[tenant];
    if (!entry) entry = std::make_shared<tenantAnswerSlots>(tenantLimit);
    entry->refs++;
    t = entry;
  }
  // The semaphore's own error is dropped, so a caller whose context ended gets ErrTooManyAnswers
  // as well.
  if (!t->sem.acquire(waitCtx)) {
    cancel();
    drop(tenant);
    return Fail(ErrTooManyAnswers);
  }
  if (!lane.acquire(waitCtx)) {
    cancel();
    t->sem.release();
    drop(tenant);
    return Fail(ErrTooManyAnswers);
  }
  cancel();
  // Captures this and the lane by reference, so the answerSlots object must outlive the returned
  // function; t is held by shared ownership.
  return std::function<void()>([this, &lane, t, tenant] {
    lane.release();
    t->sem.release();
    drop(tenant);
  });
}

std::shared_ptr<answerSlots> newAnswerSlots(Duration wait, int tenantLimit, int bulk,
                                            int priority) {
  return std::make_shared<answerSlots>(wait, tenantLimit, bulk, priority);
}

std::shared_ptr<answerSlots> sharedAnswerSlots() {
  static const std::shared_ptr<answerSlots> shared =
      newAnswerSlots(std::chrono::seconds(5), 2, 4, 2);
  return shared;
}

}  // namespace internal

}  // namespace tallyvet::merchant
