// The rationing of answer validation: at most a few answers are validated at once in the whole
// process, in two lanes (bulk reads, and priority for mutations and operation status), and at
// most tenantLimit per tenant. A tenant's answers wait for its own slots before they compete for
// the shared ones, so one busy tenant cannot hold more than tenantLimit shared slots.
#pragma once

#include "merchant/internal/internal.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "merchant/client.h"
#include "platform/ids/ids.h"

namespace tallyvet::merchant::internal {

// A counting semaphore whose waits end with a context.
class ctxSemaphore {
 public:
  explicit ctxSemaphore(int capacity) : avail_(capacity) {}
  // Takes one unit, waiting until one frees or ctx ends (then the context's error).
  Status acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int avail_;
};

struct tenantAnswerSlots {
  explicit tenantAnswerSlots(int limit) : sem(limit) {}
  ctxSemaphore sem;
  int refs = 0;  // calls holding or waiting for it; guarded by answerSlots::mu
};

class answerSlots {
 public:
  answerSlots(Duration wait, int tenantLimit, int bulk, int priority)
      : wait(wait), tenantLimit(tenantLimit), bulk(bulk), priority(priority) {}

  // Takes a tenant unit, then a unit of the lane; the returned function gives both back.
  // Fails with ErrTooManyAnswers when they are not free within `wait`.
  Result<std::function<void()>> acquire(const Context& ctx, bool priorityLane,
                                        const ids::UUID& tenant);
  // Tenants with an entry (holding or waiting for a slot).
  std::size_t tenantEntries();

  const Duration wait;
  const int tenantLimit;
  ctxSemaphore bulk;
  ctxSemaphore priority;

 private:
  void drop(const ids::UUID& tenant);

  std::mutex mu;
  std::map<ids::UUID, std::shared_ptr<tenantAnswerSlots>> tenants;
};

std::shared_ptr<answerSlots> newAnswerSlots(Duration wait, int tenantLimit, int bulk, int priority);
// The process-wide slots: 5 s, 2 per tenant, 4 bulk, 2 priority.
std::shared_ptr<answerSlots> sharedAnswerSlots();

}  // namespace tallyvet::merchant::internal
