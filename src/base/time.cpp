/*
 * Converts between instants and calendar text. A Time holds UTC seconds, nanoseconds and an offset
 * used only for display: format adds the offset and splits the sum into date and clock fields,
 * while ParseRFC3339 checks the fields, builds local seconds and subtracts the offset. FromUnix is
 * where nanoseconds are brought into range, and the other functions that build a Time go through
 * it.
 */
#include "base/time.h"

#include <chrono>
#include <ctime>
#include <limits>

namespace tallyvet {

namespace {

constexpr std::int64_t kNano = 1000000000;

// Days since 1970-01-01 for a proleptic Gregorian date (valid for years 0..9999 and beyond).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year and shifts no
  // later month.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 1 January gives 306. Five months from March
  // hold 153 days, hence the fraction.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and eras.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era only: doe 146096 becomes 145999 and gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, which undoes the shift in
  // daysFromCivil.
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Rounds towards minus infinity, where C++ division rounds towards zero. One second before the
// epoch is thus day -1, second 86399, rather than day 0, second -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::string format(const Time& t, bool frac) {
  // Shifting by the offset first lets the rest read the fields as if they were UTC.
  std::int64_t local = t.Unix() + t.Offset();
  std::int64_t days = floorDiv(local, 86400);
  auto secs = static_cast<unsigned>(local - days * 86400);
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(40);
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out += '-';
  put2(out, m);
  out += '-';
  put2(out, d);
  out += 'T';
  put2(out, secs / 3600);
  out += ':';
  put2(out, secs / 60 % 60);
  out += ':';
  put2(out, secs % 60);
  if (frac && t.Nanosecond() != 0) {
    char digits[10];
    std::int32_t ns = t.Nanosecond();
    // Filled from the last digit back, which keeps leading zeros: 50000000 ns becomes "050000000"
    // and, once trimmed, ".05".
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') n--;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  }
  std::int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    // The sign is already written; a negative value would wrap in the unsigned casts below. An
    // offset of -5400 gives "-01:30".
    if (off < 0) off = -off;
    put2(out, static_cast<unsigned>(off / 3600));
    out += ':';
    put2(out, static_cast<unsigned>(off / 60 % 60));
  }
  return out;
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_seconds) {
  Time t;
  // Carries whole seconds out of nsec and leaves it in 0..999999999, so an instant has a single
  // representation, as Equal and Compare need. Second 10 with nsec -1 becomes second 9 with
  // 999999999.
  sec += nsec / kNano;
  nsec %= kNano;
  if (nsec < 0) {
    nsec += kNano;
    sec--;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(floorDiv(ns, kNano), static_cast<std::int32_t>(ns - floorDiv(ns, kNano) * kNano))
      .Local();
}

Time Time::Local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  // localtime_r fails when the year does not fit in tm; the instant is then kept, at offset zero.
  if (localtime_r(&tt, &tm) == nullptr) return UTC();
  return FromUnix(sec_, nsec_, static_cast<std::int32_t>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  std::int64_t n = d.count();
  // Splitting d first keeps the nanosecond sum below two billion in size, which fits 32 bits;
  // FromUnix carries the excess either way.
  return FromUnix(sec_ + n / kNano, nsec_ + static_cast<std::int32_t>(n % kNano), offset_);
}

Duration Time::Sub(const Time& o) const {
  // Compute in 128 bits to saturate instead of overflowing.
  __extension__ using Wide = __int128;
  Wide diff = static_cast<Wide>(sec_ - o.sec_) * kNano + (nsec_ - o.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(diff));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](const char* why) {
    return Fail(Error::New("parsing time \"" + std::string(s) + "\": " + why));
  };
  std::size_t i = 0;
  auto digits = [&](int n, unsigned& out) -> bool {
    unsigned v = 0;
    for (int k = 0; k < n; k++) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      i++;
    }
    out = v;
    return true;
  };
  // Leaves i in place on a mismatch, so litFold can try the second letter case on the same byte.
  auto lit = [&](char c) -> bool {
    if (i >= s.size() || s[i] != c) return false;
    i++;
    return true;
  };
  unsigned year = 0, mon = 0, day = 0, hh = 0, mm = 0, ss = 0;
  if (!digits(4, year) || !lit('-') || !digits(2, mon) || !lit('-') || !digits(2, day)) {
    return bad("not a date of the form YYYY-MM-DD");
  }
  // RFC 3339 allows the separator and the zone designator in either letter case.
  const auto litFold = [&](char upper) {
    return lit(upper) || lit(static_cast<char>(upper - 'A' + 'a'));
  };
  if (!litFold('T')) return bad("missing T between date and time");
  if (!digits(2, hh) || !lit(':') || !digits(2, mm) || !lit(':') || !digits(2, ss)) {
    return bad("not a time of the form hh:mm:ss");
  }
  if (mon < 1 || mon > 12) return bad("month out of range");
  // Must follow the month check, because daysIn indexes its table by month.
  if (day < 1 || day > daysIn(year, mon)) return bad("day out of range");
  if (hh > 23) return bad("hour out of range");
  if (mm > 59) return bad("minute out of range");
  // Lets 60 through for now: whether it is a leap second can be judged only once the offset is
  // known.
  if (ss > 60) return bad("second out of range");
  std::int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    std::size_t start = i;
    std::int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000000 ns, so ".25" gives 250000000. After the ninth digit scale
      // is 0, and further digits are read but add nothing.
      if (scale > 0) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      i++;
    }
    if (i == start) return bad("fraction of a second without digits");
  }
  if (i >= s.size()) return bad("missing time zone offset");
  std::int32_t offset = 0;
  if (litFold('Z')) {
    // The offset is zero.
  } else if (s[i] == '+' || s[i] == '-') {
    bool neg = s[i] == '-';
    i++;
    unsigned oh = 0, om = 0;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return bad("malformed time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (neg) offset = -offset;
  } else {
    return bad("missing time zone offset");
  }
  if (i != s.size()) return bad("extra text after the time zone offset");
  // With second 60 this is already the start of the next minute, which the leap second check below
  // relies on.
  std::int64_t local = daysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
  if (ss == 60) {
    // A leap second is inserted after 23:59:59 UTC only. The instants here have no room for
    // it: it reads as the last nanosecond of its minute, so that it still comes after every
    // earlier instant and before the next minute, and formats the same every time.
    const std::int64_t utc = local - offset;  // the midnight the leap second ends at
    // "00:59:60+01:00" passes: its local 01:00:00 less 3600 is midnight UTC.
    if (floorDiv(utc, 86400) * 86400 != utc) {
      return bad("leap second outside 23:59 UTC");
    }
    local -= 1;
    nsec = static_cast<std::int32_t>(kNano - 1);
  }
  // Local time is UTC plus the offset, so the offset is taken off here and added back by format.
  return Time::FromUnix(local - offset, nsec, offset);
}

std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }
std::string FormatRFC3339(const Time& t) { return format(t, false); }
std::string FormatWire(const Time& t) { return format(t.UTC(), true); }

}  // namespace tallyvet
