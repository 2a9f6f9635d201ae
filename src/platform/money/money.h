// Money: an exact count of a currency's minor units and its ISO 4217 code. No floating point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet::money {

extern const Error ErrCurrencyMismatch;  // "money: currency mismatch"
extern const Error ErrOverflow;          // "money: int64 overflow"

struct Amount {
  std::int64_t Minor = 0;  // JSON "amount_minor"
  std::string Currency;    // JSON "currency": three upper-case ASCII letters

  bool IsZero() const { return Minor == 0; }
  bool IsNegative() const { return Minor < 0; }
  bool IsPositive() const { return Minor > 0; }
  bool SameCurrency(const Amount& o) const { return Currency == o.Currency; }
  // The sum, or ErrCurrencyMismatch ("<a's code> + <b's code>") or ErrOverflow.
  Result<Amount> Add(const Amount& o) const;
  // The amount in major units with the currency's minor-unit digits: 49.99, 5, 1.234, -0.0001.
  std::string DecimalString() const;
  // DecimalString, a blank, the code: "49.99 EUR".
  std::string String() const;
  // Whether the code has the form of an ISO 4217 code (three upper-case ASCII letters).
  Status Validate() const;

  friend bool operator==(const Amount&, const Amount&) = default;
};

// The number of minor-unit digits of a currency (2 when not listed, also for malformed codes).
int Exponent(std::string_view currency);

}  // namespace tallyvet::money
