// Client options: each Option edits the client's options record; options apply in the order
// given, a later one overwriting what an earlier one set. The client applies its fallbacks for
// values at or below zero after all options ran.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/clock/clock.h"
#include "platform/egress/egress.h"
#include "platform/ids/ids.h"

namespace tallyvet::merchant {

class Recorder;  // receives every call record (recorder.h)
namespace internal {
class answerSlots;  // the answer-validation slots (answer_slots.h)
}  // namespace internal

// The function the client waits with between attempts.
using SleepFunc = std::function<Status(const Context&, Duration)>;

// The client's defaults, the one place they are written: the options record starts from them,
// New falls back on them for a value at or below zero, and the kit's latency budgets default to
// the same values.
inline constexpr Duration kDefaultReadTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultMutationTimeout = std::chrono::seconds(20);
inline constexpr int kDefaultAttempts = 3;
inline constexpr Duration kDefaultBackoff = std::chrono::milliseconds(200);
inline constexpr Duration kDefaultReadBudget = std::chrono::milliseconds(2500);
inline constexpr Duration kDefaultMutationBudget = std::chrono::seconds(10);

struct options {
  egress::Options egress;                                 // all zero
  std::shared_ptr<const egress::ClientCertificate> cert;  // absent
  std::shared_ptr<Recorder> rec;                          // absent: discard
  std::shared_ptr<Logger> log;                            // absent: the process's default logger
  std::shared_ptr<clock::Clock> clock;                    // absent: Real
  std::shared_ptr<ids::Generator> ids;                    // absent: V7
  Duration readTimeout = kDefaultReadTimeout;
  Duration mutationTimeout = kDefaultMutationTimeout;
  int attempts = kDefaultAttempts;  // at or below zero: 1
  Duration backoff = kDefaultBackoff;
  SleepFunc sleep;                                 // absent: SleepCtx
  Duration readBudget{0};                          // at or below zero: kDefaultReadBudget
  Duration mutationBudget{0};                      // at or below zero: kDefaultMutationBudget
  std::shared_ptr<internal::answerSlots> answers;  // absent: the process-wide slots
};

using Option = std::function<void(options&)>;

// A fresh record with the initial values, with every option applied in order.
options applyOptions(const std::vector<Option>& opts);

Option WithLogger(std::shared_ptr<Logger> log);
Option WithClientCertificate(std::shared_ptr<const egress::ClientCertificate> cert);
Option WithEgress(egress::Options opts);
Option WithTimeouts(Duration read, Duration mutation);
Option WithLatencyBudgets(Duration read, Duration mutation);
Option WithIDs(std::shared_ptr<ids::Generator> ids);
Option WithClock(std::shared_ptr<clock::Clock> clock);

}  // namespace tallyvet::merchant
