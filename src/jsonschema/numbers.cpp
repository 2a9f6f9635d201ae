// Exact number semantics: comparisons across int64, uint64 and double, JSON equality, and
// multipleOf computed on the shortest decimal form of each value.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "jsonschema/internal.h"

namespace tallyvet::jsonschema::detail {
namespace {

// Sign and magnitude, so the whole int64 range and the whole uint64 range fit one type and compare
// without conversion to double.
struct Int {
  bool neg;
  uint64_t mag;
};

Int ToInt(const json& v) {
  if (v.is_number_unsigned()) return {false, v.get<uint64_t>()};
  int64_t i = v.get<int64_t>();
  // Negating i directly would overflow for INT64_MIN; adding 1 first gives 2^63 - 1, and the last
  // 1 is added back in uint64.
  if (i < 0) return {true, static_cast<uint64_t>(-(i + 1)) + 1};
  return {false, static_cast<uint64_t>(i)};
}

int CompareInts(Int a, Int b) {
  if (a.neg != b.neg) {
    if (a.mag == 0 && b.mag == 0) return 0;
    return a.neg ? -1 : 1;
  }
  // Signs agree from here on; of two negatives the one with the larger magnitude is the smaller.
  int c = a.mag < b.mag ? -1 : (a.mag > b.mag ? 1 : 0);
  return a.neg ? -c : c;
}

// Compares an integer with a finite double exactly.
int CompareIntDouble(Int a, double d) {
  if (std::isnan(d)) return 0;
  // These bounds also settle the infinities, and they keep the casts to uint64_t below in range.
  if (d >= 18446744073709551616.0) return -1;
  if (d <= -18446744073709551616.0) return 1;
  double fl = std::floor(d);
  double frac = d - fl;
  // fl is an integer in (-2^64, 2^64).
  Int t{fl < 0, fl < 0 ? static_cast<uint64_t>(-fl) : static_cast<uint64_t>(fl)};
  int c = CompareInts(a, t);
  if (c != 0) return c;
  // The integer equals the floor, so a fraction puts d above it: -3 against -2.5 has floor -3 and
  // gives -1.
  return frac > 0 ? -1 : 0;
}

// Stands for digits * 10^exp; the sign is dropped, as divisibility does not depend on it.
struct Dec {
  uint64_t digits = 0;  // without trailing zeros
  int exp = 0;
};

Dec ToDec(const json& v) {
  Dec d;
  if (v.is_number_integer()) {  // int64 or uint64
    d.digits = ToInt(v).mag;
  } else {
    double x = std::fabs(v.get<double>());
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as x, so 0.1 becomes
    // digits 1, exp -1 and not its binary expansion.
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    int frac_digits = 0;
    bool after_point = false;
    size_t i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.') {
        after_point = true;
      } else if (c >= '0' && c <= '9') {
        d.digits = d.digits * 10 + static_cast<uint64_t>(c - '0');
        if (after_point) ++frac_digits;
      } else {
        break;
      }
    }
    int e = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // from_chars takes a minus sign but rejects a plus, which is stepped over.
      std::from_chars(s.data() + i + 1 + (s[i + 1] == '+' ? 1 : 0), s.data() + s.size(), e);
    }
    // 1.25e-07 gives digits 125, two of them after the point, so exp is -7 - 2 = -9.
    d.exp = e - frac_digits;
  }
  // Zero must leave here, or the loop below would never end.
  if (d.digits == 0) return {0, 0};
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exp;
  }
  return d;
}

}  // namespace

int CompareNumbers(const json& a, const json& b) {
  bool af = a.is_number_float(), bf = b.is_number_float();
  if (!af && !bf) return CompareInts(ToInt(a), ToInt(b));
  if (af && bf) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (af) return -CompareIntDouble(ToInt(b), a.get<double>());
  return CompareIntDouble(ToInt(a), b.get<double>());
}

bool IsIntegral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool JsonEqual(const json& a, const json& b) {
  // Comes before the type comparison so that 1 and 1.0 are equal.
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!JsonEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      // Walking both in step relies on nlohmann::json keeping object keys sorted.
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !JsonEqual(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool IsMultipleOf(const json& x, const json& m) {
  if (x.is_number_float() && !std::isfinite(x.get<double>())) return false;
  Dec a = ToDec(x), b = ToDec(m);
  if (a.digits == 0) return true;
  if (b.digits == 0) return false;
  if (a.exp < b.exp) return false;  // a carries no factor 10 left to absorb b's exponent
  __extension__ typedef unsigned __int128 U128;
  U128 r = a.digits % b.digits;
  // Appends the exponent difference as zeros, keeping only the remainder: 2 by 0.4 goes 2, then 20
  // % 4 = 0. As r stays below 2^64, r * 10 fits in 128 bits.
  for (int k = a.exp - b.exp; k > 0 && r != 0; --k) r = (r * 10) % b.digits;
  return r == 0;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a two-byte character adds
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace tallyvet::jsonschema::detail
