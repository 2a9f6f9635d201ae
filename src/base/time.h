// Instants with their zone offset, RFC 3339 parsing and the two output forms the system uses:
// the wire form (normalised to UTC) and the report form (the clock's local offset, up to nine
// fraction digits with trailing zeros dropped).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tallyvet {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  // From seconds and nanoseconds since the Unix epoch, shown at the given offset east of UTC.
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offset_seconds = 0);
  // The current system time at the local offset.
  static Time Now();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  std::int32_t Offset() const { return offset_; }

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  // The same instant at the local offset of this machine for that instant.
  Time Local() const;
  Time In(std::int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }
  Time Add(Duration d) const;
  // The difference this - other; saturates at the 64-bit nanosecond range.
  Duration Sub(const Time& other) const;

  // Same instant (the offset plays no part).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering Compare(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }

  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// Parses an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The fraction
// has at least one digit (digits past the ninth are dropped); the offset is kept. "T" and "Z"
// may be written in lower case. A leap second (second 60, at 23:59 UTC only, written at any
// offset) reads as the last nanosecond of its minute at the same offset: "23:59:60Z" is
// 23:59:59.999999999Z, whatever its fraction, so instants stay ordered and format the same every
// time. A time without an offset, or any other deviation, fails with
// `parsing time "<s>": <reason>`.
Result<Time> ParseRFC3339(std::string_view s);

// "2006-01-02T15:04:05.999999999Z07:00" at the time's own offset: the fraction with up to nine
// digits, trailing zeros dropped, none when zero; "Z" for offset zero.
std::string FormatRFC3339Nano(const Time& t);
// The same without fraction ("2006-01-02T15:04:05Z07:00").
std::string FormatRFC3339(const Time& t);
// The wire form: the instant normalised to UTC, with the fraction as in FormatRFC3339Nano.
std::string FormatWire(const Time& t);

}  // namespace tallyvet
