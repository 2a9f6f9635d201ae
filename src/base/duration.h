// Durations in the hours-minutes-seconds text form ("2m0s", "1h0m0s", "1.5s", "500ms", "0s")
// and parsing of the combined unit syntax ("90s", "2m30s", "1.5h", "-3ms"; the units are ns,
// us, µs, ms, s, m and h).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tallyvet {

std::string FormatDuration(Duration d);

// Fails with `time: invalid duration "<s>"`, `time: missing unit in duration "<s>"` or
// `time: unknown unit "<u>" in duration "<s>"`. Overflow of the signed 64-bit nanosecond range
// is an invalid duration.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace tallyvet
