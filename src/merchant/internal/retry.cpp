/*
 * Sends a prepared call over the client's wire and repeats it while the answer is retryable,
 * attempts remain and the context is live. An attempt is passed to finish just before the wait for
 * the next one.
 */
#include "merchant/internal/retry.h"

#include <algorithm>
#include <chrono>

#include "merchant/internal/binding.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/records.h"
#include "merchant/internal/state.h"

namespace tallyvet::merchant::internal {

namespace {

constexpr Duration kMaxWait = std::chrono::seconds(2);

}  // namespace

attemptResult attempt(const Context& ctx, const Client& client, int n, const callSpec& prepared) {
  return state(client).wire->attempt(ctx, client, n, prepared);
}

attemptResult startAttempt(const Client& client, int n) {
  const clientState& c = state(client);
  attemptResult r;
  r.attempt = n;
  r.requestID = c.ids->New();
  r.start = c.clock->Now();
  return r;
}

attemptResult send(const Context& ctx, const Client& client, const callSpec& prepared) {
  const clientState& c = state(client);
  bool reached = false;
  for (int i = 1;; i++) {
    attemptResult r = attempt(ctx, client, i, prepared);
    r.reachedBefore = reached;
    if (i >= c.attempts || !retryableAttempt(prepared.op, r)) return r;
    if (ctx.Done()) return r;
    if (r.retryAfter > kMaxWait) return r;
    classified k = classify(prepared.op, r);
    finish(ctx, client, k.outcome, k.detail, std::nullopt, prepared, r);
    // With a back-off of 200 ms, attempt 3 waits 800 ms. A longer Retry-After wins, but stays
    // within kMaxWait because of the return above.
    Duration wait = c.backoff;
    for (int j = 1; j < i && wait < kMaxWait; j++) wait *= 2;
    wait = std::min(wait, kMaxWait);
    wait = std::max(wait, r.retryAfter);
    if (mayHaveReached(r)) reached = true;
    if (!c.sleep(ctx, wait)) {
      // Unlike the returns above, this one hands back an attempt that finish has already recorded.
      r.interrupted = true;
      return r;
    }
  }
}

}  // namespace tallyvet::merchant::internal
