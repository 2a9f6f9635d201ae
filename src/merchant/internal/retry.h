// The retry loop every binding shares.
//
// An attempt (the client's binding, binding.h) sends one prepared call within the operation's
// deadline and reads the answer; the retry loop repeats an attempt while the classification allows
// it (429, 5xx, a 409 "in_progress" of a mutation), waiting the back-off or the answer's
// Retry-After, and records every attempt it does not return.
#pragma once

#include "base/context.h"
#include "merchant/client.h"
#include "merchant/internal/call.h"
#include "merchant/internal/internal.h"

namespace tallyvet::merchant::internal {

// A fresh attempt result: its number, a new request id and the start time.
attemptResult startAttempt(const Client& client, int n);
// One attempt over the client's binding (binding.h).
attemptResult attempt(const Context& ctx, const Client& client, int n, const callSpec& prepared);
// The retry loop; records every retried attempt and returns the last one.
attemptResult send(const Context& ctx, const Client& client, const callSpec& prepared);

}  // namespace tallyvet::merchant::internal
