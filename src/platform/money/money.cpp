/*
 * Adds, prints and checks amounts held as a whole count of minor units. Exponent looks a currency
 * code up in three tables to get its number of decimals, DecimalString uses that number to place
 * the point, and String appends the code. No method changes its object, and Add fails rather than
 * convert or wrap around.
 */
#include "platform/money/money.h"

#include <algorithm>
#include <array>

namespace tallyvet::money {

const Error ErrCurrencyMismatch = Error::New("money: currency mismatch");
const Error ErrOverflow = Error::New("money: int64 overflow");

namespace {

constexpr std::array<std::string_view, 17> kZero = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY",
                                                    "KMF", "KRW", "PYG", "RWF", "UGX", "UYI",
                                                    "VND", "VUV", "XAF", "XOF", "XPF"};
constexpr std::array<std::string_view, 7> kThree = {"BHD", "IQD", "JOD", "KWD",
                                                    "LYD", "OMR", "TND"};
constexpr std::array<std::string_view, 2> kFour = {"CLF", "UYW"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view code) {
  return std::find(table.begin(), table.end(), code) != table.end();
}

}  // namespace

int Exponent(std::string_view currency) {
  if (in(kZero, currency)) return 0;
  if (in(kThree, currency)) return 3;
  if (in(kFour, currency)) return 4;
  return 2;
}

Result<Amount> Amount::Add(const Amount& o) const {
  // Compared first, so two currencies give the mismatch error even when the sum would overflow
  // too.
  if (!SameCurrency(o)) return Fail(Wrap(ErrCurrencyMismatch, Currency + " + " + o.Currency));
  std::int64_t sum = 0;
  // Signed overflow is undefined in C++, so the builtin adds and reports it in one step.
  if (__builtin_add_overflow(Minor, o.Minor, &sum)) return Fail(ErrOverflow);
  return Amount{sum, Currency};
}

std::string Amount::DecimalString() const {
  const auto d = static_cast<std::size_t>(Exponent(Currency));
  // Work on the magnitude as unsigned so the most negative value prints correctly.
  std::uint64_t mag =
      Minor < 0 ? ~static_cast<std::uint64_t>(Minor) + 1 : static_cast<std::uint64_t>(Minor);
  std::string digits = std::to_string(mag);
  if (d > 0) {
    // Pads so that one digit stands before the point: 5 in EUR has d = 2, becomes "005" and then
    // "0.05".
    if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
    digits.insert(digits.size() - d, 1, '.');
  }
  // The sign goes on last, or the padding would count it as a digit.
  if (Minor < 0) digits.insert(0, 1, '-');
  return digits;
}

std::string Amount::String() const { return DecimalString() + " " + Currency; }

Status Amount::Validate() const {
  // Only the form is tested, not the tables: "ZZZ" passes.
  bool ok = Currency.size() == 3 && std::all_of(Currency.begin(), Currency.end(),
                                                [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!ok) return Fail(Error::New("money: invalid currency code \"" + Currency + "\""));
  return Ok();
}

}  // namespace tallyvet::money
