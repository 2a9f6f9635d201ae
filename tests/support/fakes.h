// The injected clock and id generator every test suite uses.
//
//   auto clock = std::make_shared<testsupport::fakeClock>();            // still until advanced
//   auto ticking = std::make_shared<testsupport::fakeClock>(start, 10ms);  // moves per reading
//   auto ids = std::make_shared<testsupport::countingIDs>();            // ...0001, ...0002, ...
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/time.h"
#include "platform/clock/clock.h"
#include "platform/ids/ids.h"

namespace tallyvet::testsupport {

// 2026-06-09T08:53:20Z, the instant the suites' fixtures are written around.
inline const Time kTestEpoch = Time::FromUnix(1781000000, 0);

// A clock that reads its time and then moves it by step (a zero step: it moves only when
// advanced), so that every call takes some time when the test wants it to.
class fakeClock : public clock::Clock {
 public:
  explicit fakeClock(Time start = kTestEpoch, Duration step = Duration(0))
      : t_(start), step_(step) {}

  Time Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    const Time now = t_;
    t_ = t_.Add(step_);
    return now;
  }
  void advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    t_ = t_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  mutable Time t_;
  const Duration step_;
};

// UUIDs counting up from 1 in their last two bytes, after a fixed first fourteen.
class countingIDs : public ids::Generator {
 public:
  explicit countingIDs(std::string_view first = "0190a5b2-7c3d-7e4f-8a9b-100000000000")
      : first_(*ids::Parse(first)) {}

  ids::UUID New() override {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
    ids::UUID u = first_;
    u.bytes[14] = static_cast<std::uint8_t>(n_ >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n_ & 0xFF);
    return u;
  }

 private:
  std::mutex mu_;
  const ids::UUID first_;
  int n_ = 0;
};

}  // namespace tallyvet::testsupport
