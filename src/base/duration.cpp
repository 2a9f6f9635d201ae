/*
 * Converts between signed nanosecond counts and their text form. Formatting fills a fixed buffer
 * from its end towards its start: unit letter first, then fraction, then whole number, with each
 * helper handing back the new start position. Parsing reads number and unit pairs from left to
 * right and sums them as an unsigned magnitude, applying the sign last.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace tallyvet {

namespace {

// Writes v's fraction of `prec` digits into buf ending at w, dropping trailing zeros.
// Returns the new write position and v with the fraction removed.
std::pair<int, std::uint64_t> fmtFrac(char* buf, int w, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros; after the first nonzero digit, further zeros are
  // significant and are kept. For v 1500 and prec 3 the digits met are 0, 0 and 5, so ".5" is
  // written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int fmtInt(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, that of the minimum value, is "-2562047h47m16.854775808s", 25 bytes.
  std::array<char, 32> buf{};
  int w = static_cast<int>(buf.size());
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the minimum value its magnitude of 2^63, which the
  // signed type cannot hold.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs" is two bytes in UTF-8.
      w--;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    auto [nw, rest] = fmtFrac(buf.data(), w, u, prec);
    w = fmtInt(buf.data(), nw, rest);
  } else {
    buf[--w] = 's';
    auto [nw, rest] = fmtFrac(buf.data(), w, u, 9);
    w = fmtInt(buf.data(), nw, rest % 60);
    rest /= 60;
    // Minutes appear only from 60 seconds up and hours only from 60 minutes up, but lower units
    // stay even when zero: 3600 seconds gives "1h0m0s".
    if (rest > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf.data(), w, rest % 60);
      rest /= 60;
      if (rest > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf.data(), w, rest);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - static_cast<std::size_t>(w));
}

Result<Duration> ParseDuration(std::string_view whole) {
  auto invalid = [&] {
    return Fail(Error::New("time: invalid duration \"" + std::string(whole) + "\""));
  };
  std::string_view s = whole;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so that v * 10 plus a digit still fits in 64 bits. The limit is
      // 2^63, one above the largest positive value, because a negative duration may reach it.
      if (v > (kMax + 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax + 1) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool fover = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fover) {
          if (f > (kMax + 1) / 10) {
            fover = true;  // further digits cannot change the result
          } else {
            f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
            scale *= 10;
            if (f > kMax + 1) {
              fover = true;
            }
          }
        }
        j++;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "1.s" both pass; a dot with no digit on either side does not.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) {
      return Fail(Error::New("time: missing unit in duration \"" + std::string(whole) + "\""));
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ULL * 1000000000;
    else if (u == "h") unit = 3600ULL * 1000000000;
    else {
      return Fail(Error::New("time: unknown unit \"" + std::string(u) + "\" in duration \"" +
                             std::string(whole) + "\""));
    }
    // Dividing the limit avoids a product that could wrap.
    if (v > (kMax + 1) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of 3600 seconds is added to v. The cast drops any
      // part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax + 1) return invalid();
    }
    total += v;
    if (total > kMax + 1) return invalid();
  }
  if (!neg && total > kMax) return invalid();
  if (neg) {
    // A magnitude of 2^63 has no positive signed counterpart to negate, so the minimum is returned
    // directly.
    if (total == kMax + 1) return Duration(std::numeric_limits<std::int64_t>::min());
    return Duration(-static_cast<std::int64_t>(total));
  }
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace tallyvet
