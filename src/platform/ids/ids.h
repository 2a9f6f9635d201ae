// UUIDs: parsing of the common text forms, canonical formatting, and the id generator every run,
// request and action id comes from (RFC 9562 version 7: time-ordered).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet::ids {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  bool IsNil() const;
  int Version() const { return bytes[6] >> 4; }
  // The canonical text: 8-4-4-4-12 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Parses the usual UUID text forms: canonical 8-4-4-4-12 in either case, the same in braces,
// with a "urn:uuid:" prefix, or 32 hexadecimal digits without hyphens.
Result<UUID> Parse(std::string_view s);

// Whether s is the canonical text of a UUID (8-4-4-4-12 hexadecimal digits, either case).
bool IsCanonical(std::string_view s);

class Generator {
 public:
  virtual ~Generator() = default;
  virtual UUID New() = 0;
};

// Version 7 UUIDs: 48 bits of Unix milliseconds, then a 12-bit counter that keeps ids of one
// millisecond in order (started at a random value with room to grow), then 62 random bits.
// Ends the process if the system's random source fails. Safe for concurrent use.
class V7 final : public Generator {
 public:
  UUID New() override;

 private:
  std::mutex mu_;
  std::uint64_t last_ms_ = 0;
  std::uint16_t counter_ = 0;
};

}  // namespace tallyvet::ids
