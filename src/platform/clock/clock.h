// The clock every time stamp of the program is read from; tests inject their own.
#pragma once

#include <memory>

#include "base/time.h"

namespace tallyvet::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system clock, at the machine's local offset.
class Real final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

}  // namespace tallyvet::clock
