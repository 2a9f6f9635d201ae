// Format assertions: the RFC 3339 date and time forms, e-mail addresses, host names, IP addresses,
// URIs, UUIDs, JSON pointers, ISO 8601 durations and regular expressions.
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/uidna.h>

#include "jsonschema/internal.h"

namespace tallyvet::jsonschema::detail {
namespace {

// Digit, Alpha and Hex compare ranges directly, so they ignore the locale and take bytes of 0x80
// and above, where char may be negative, without the undefined behaviour std::isdigit would have.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n ASCII digits at s[i]; -1 when they are not there.
int Digits(std::string_view s, size_t i, size_t n) {
  // The length is tested before any byte is read, so callers may pass an offset near the end.
  // Since -1 is outside every valid field, a caller's range check also catches missing digits.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!Digit(s[i + k])) return -1;
    v = v * 10 + (s[i + k] - '0');
  }
  return v;
}

// 2000 is a leap year through the 400 rule, 1900 is not, 2024 is through the 4 rule.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool FullDate(std::string_view s) {
  // The exact size makes the fixed offsets below valid: year at 0, month at 5, day at 8.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  // Must come before the table lookup, which indexes with m - 1. Year 0000 passes; a month or day
  // that is not numeric arrives as -1 and fails here.
  if (y < 0 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  return d <= max;
}

bool FullTime(std::string_view s) {
  // HH:MM:SS[.frac](Z|±HH:MM)
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  int h = Digits(s, 0, 2), m = Digits(s, 3, 2), sec = Digits(s, 6, 2);
  // Second 60 is let through for now; it is decided at the end, once the offset is known.
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60) return false;
  size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && Digit(s[i])) ++i;
    // A dot needs at least one digit after it, so "12:00:00.Z" fails; the number of digits has no
    // upper limit.
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int off_h = 0, off_m = 0, sign = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    // Sign, two digits, colon and two digits make exactly six characters, so nothing can follow
    // the offset.
    if (s.size() - i != 6 || s[i + 3] != ':') return false;
    sign = s[i] == '+' ? 1 : -1;
    off_h = Digits(s, i + 1, 2);
    off_m = Digits(s, i + 4, 2);
    if (off_h < 0 || off_h > 23 || off_m < 0 || off_m > 59) return false;
  } else {
    return false;
  }
  if (sec == 60) {
    // A leap second happens at 23:59:60 UTC only.
    int minutes = h * 60 + m - sign * (off_h * 60 + off_m);
    // The remainder keeps the sign of the dividend in C++, so 1440 is added before the second
    // modulo. "00:29:60+00:30" gives 29 - 30 = -1, which becomes 1439, that is 23:59 UTC, and
    // passes. "15:59:60-08:00" gives 959 + 480 = 1439 and passes too.
    minutes = ((minutes % 1440) + 1440) % 1440;
    if (minutes != 23 * 60 + 59) return false;
  }
  return true;
}

bool DateTime(std::string_view s) {
  // 20 is ten characters of date, the separator and the shortest time, such as "00:00:00Z". The
  // check also keeps s[10] and both substr calls in range.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  return FullDate(s.substr(0, 10)) && FullTime(s.substr(11));
}

bool Duration(std::string_view s) {
  // P(nY)(nM)(nD)(T(nH)(nM)(nS)) or PnW, at least one element, T needs a time element.
  if (s.size() < 2 || s[0] != 'P') return false;
  size_t i = 1;
  // Advances the shared index i over a run of digits and reports whether there was at least one.
  // The value is never computed, so long numbers cannot overflow.
  auto number = [&]() {
    size_t start = i;
    while (i < s.size() && Digit(s[i])) ++i;
    return i > start;
  };
  // Weeks stand alone: the digits must reach right up to the final 'W', so "P1Y2W" fails here.
  if (s.size() > 2 && s.back() == 'W') {
    return number() && i == s.size() - 1;
  }
  const std::string_view date_units = "YMD", time_units = "HMS";
  size_t next_unit = 0;
  bool any = false;
  while (i < s.size() && s[i] != 'T') {
    if (!number() || i >= s.size()) return false;
    size_t u = date_units.find(s[i]);
    // The first element may be any unit, but each later one must be the direct successor of the
    // one before. "P1Y2M" passes with next_unit going 0, 1, 2; "P1Y2D" fails because D is at 2
    // while next_unit is 1.
    if (u == std::string_view::npos || (any && u != next_unit) || u < next_unit) return false;
    next_unit = u + 1;
    ++i;
    any = true;
  }
  if (i < s.size()) {
    ++i;  // 'T'
    // The time part has its own unit list, so the order starts again; 'M' means minutes from here
    // on.
    next_unit = 0;
    bool any_time = false;
    while (i < s.size()) {
      if (!number() || i >= s.size()) return false;
      size_t u = time_units.find(s[i]);
      if (u == std::string_view::npos || (any_time && u != next_unit) || u < next_unit)
        return false;
      next_unit = u + 1;
      ++i;
      any_time = true;
    }
    // Rejects a bare 'T', as in "P1DT".
    if (!any_time) return false;
    any = true;
  }
  return any;
}

bool Ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && Digit(s[i]) && i - start < 4) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    // Leading zeros are refused, so "0" is a valid part but "01" is not.
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // A dot after the fourth part fails here, and a trailing dot fails in the next round with len
    // == 0.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool Ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  // A leading "::" is consumed here because the loop expects each round to begin with a group.
  // "::" alone is a complete address.
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && Hex(s[i])) ++i;
    size_t len = i - start;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address ends the text and counts as two groups.
      if (!Ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the number of omitted groups ambiguous.
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      // A single trailing colon, as in "1:2:", has no group after it.
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

bool HostLabel(std::string_view l) {
  // The empty test comes first because front() and back() need a character. Empty labels are also
  // how Hostname rejects leading, doubled and trailing dots.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!Alpha(c) && !Digit(c) && c != '-') return false;
  }
  // "--" in the third and fourth positions is reserved for A-labels ("xn--").
  if (l.size() >= 4 && l[2] == '-' && l[3] == '-') {
    if (!((l[0] == 'x' || l[0] == 'X') && (l[1] == 'n' || l[1] == 'N'))) return false;
    if (l.size() == 4) return false;
  }
  return true;
}

// IDNA2008 through ICU's UTS #46 processing without transitional mappings, with the STD3,
// BiDi, CONTEXTJ and CONTEXTO rules. The ICU object is immutable and shared by all threads.
bool IdnaValid(std::string_view s, bool to_ascii, std::string* converted = nullptr) {
  // Initialised once, thread-safely, on the first call. If opening fails, the null pointer is kept
  // and every later call returns false.
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_CHECK_CONTEXTO | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  if (idna == nullptr || s.size() > 1024) return false;
  char out[4096];
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n;
  if (to_ascii) {
    n = uidna_nameToASCII_UTF8(idna, s.data(), static_cast<int32_t>(s.size()), out, sizeof out,
                               &info, &err);
  } else {
    n = uidna_nameToUnicodeUTF8(idna, s.data(), static_cast<int32_t>(s.size()), out, sizeof out,
                                &info, &err);
  }
  // ICU reports label errors in info.errors while err still shows success, so both are tested.
  // Output that does not fit the buffer sets err, so past this line n is within out.
  if (U_FAILURE(err) || info.errors != 0) return false;
  if (converted) converted->assign(out, static_cast<size_t>(n));
  // Code points UTS #46 accepts but IDNA2008 lists as DISALLOWED exceptions (RFC 5892, 2.6).
  std::string unicode;
  if (to_ascii) {
    // The ASCII form hides the original characters in Punycode, so a second pass produces the
    // Unicode form to search. It passes to_ascii as false, so the recursion is one level deep.
    if (!IdnaValid(s, false, &unicode)) return false;
  } else {
    unicode.assign(out, static_cast<size_t>(n));
  }
  static const std::string_view kDisallowed[] = {"\u0640", "\u07FA", "\u302E", "\u302F", "\u3031",
                                                 "\u3032", "\u3033", "\u3034", "\u3035", "\u303B"};
  for (std::string_view d : kDisallowed) {
    // A byte search is enough: in valid UTF-8 one character's encoding cannot match in the middle
    // of others.
    if (unicode.find(d) != std::string::npos) return false;
  }
  return true;
}

bool Hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  bool a_label = false;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!HostLabel(label)) return false;
    // OR with 0x20 folds ASCII letters to lower case, so "XN--" counts as well. One such label is
    // enough to send the whole name through ICU; plain ASCII names skip that cost.
    a_label = a_label || (label.size() >= 4 && (label[0] | 0x20) == 'x' &&
                          (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-');
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A-labels must decode to valid IDNA2008 U-labels.
  return !a_label || IdnaValid(s, false);
}

bool IdnHostname(std::string_view s) {
  if (s.empty() || s.back() == '.') return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Other ASCII characters are refused before ICU is involved; bytes of 0x80 and above are left
    // for it to judge.
    if (u < 0x80 && !Alpha(c) && !Digit(c) && c != '-' && c != '.') return false;
  }
  std::string ascii;
  if (!IdnaValid(s, true, &ascii)) return false;
  // Ideographic and full-width full stops are separators too: no empty last label.
  return !ascii.empty() && ascii.back() != '.';
}

bool Email(std::string_view s, bool intl) {
  // Splitting at the last '@' allows one inside a quoted local part, as in "\"a@b\"@example.com".
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  // The limit counts bytes, so non-ASCII characters in an internationalised address use up several
  // each.
  if (local.size() > 64) return false;
  if (local.front() == '"') {
    // A lone quote is both front and back, hence the size test.
    if (local.size() < 2 || local.back() != '"') return false;
    for (size_t i = 1; i + 1 < local.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(local[i]);
      if (c == '\\') {
        ++i;
        // The escaped character must lie before the closing quote; otherwise the backslash would
        // be escaping that quote and the string would be unterminated.
        if (i + 1 >= local.size()) return false;
        continue;
      }
      if (c == '"' || c < 0x20 || (c >= 0x80 && !intl)) return false;
    }
  } else {
    static const std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
    if (local.front() == '.' || local.back() == '.') return false;
    for (size_t i = 0; i < local.size(); ++i) {
      char c = local[i];
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '.') {
        // Reading i + 1 stays in range because a local part ending in '.' was refused above.
        if (local[i + 1] == '.') return false;
        continue;
      }
      if (!Alpha(c) && !Digit(c) && kSpecials.find(c) == std::string_view::npos &&
          !(intl && u >= 0x80)) {
        return false;
      }
    }
  }
  if (domain.front() == '[') {
    // Also catches a domain of just "[", so the subtraction below cannot wrap around.
    if (domain.back() != ']') return false;
    std::string_view lit = domain.substr(1, domain.size() - 2);
    if (lit.starts_with("IPv6:")) return Ipv6(lit.substr(5));
    return Ipv4(lit);
  }
  if (intl) {
    for (char c : domain) {
      if (c == '.' || static_cast<unsigned char>(c) >= 0x80 || Alpha(c) || Digit(c) || c == '-')
        continue;
      return false;
    }
    return !domain.empty() && domain.front() != '.' && domain.back() != '.';
  }
  return Hostname(domain);
}

bool Uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    // Dashes sit at these offsets in the 8-4-4-4-12 layout. Any hex digit is accepted elsewhere,
    // including the version and variant positions.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!Hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool JsonPointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // '~' is only valid as "~0" or "~1", which stand for '~' and '/'; one at the end of the text
    // fails.
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool RelativeJsonPointer(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Digit(s[i])) ++i;
  // The leading count of levels is required and has no leading zero: "0" and "10/a" pass, "01" and
  // "/a" fail.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  if (rest == "#") return true;
  return JsonPointer(rest);
}

// RFC 3986 (and RFC 3987 when iri is set) syntax of a URI reference.
bool Unreserved(char c) {
  return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool SubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether s[i..] is valid text of the given extra characters plus unreserved, sub-delims and
// %-escapes.
bool UriText(std::string_view s, std::string_view extra, bool iri) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist, so "%4" at the end fails. The index then moves by two and the
      // loop adds the third step.
      if (i + 2 >= s.size() || !Hex(s[i + 1]) || !Hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (Unreserved(c) || SubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    if (iri && static_cast<unsigned char>(c) >= 0x80) continue;
    return false;
  }
  return true;
}

bool Authority(std::string_view a, bool iri) {
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    // The extra set has no '@', so when there are several, the earlier ones fail here unless
    // percent-encoded.
    if (!UriText(a.substr(0, at), ":", iri)) return false;
    a = a.substr(at + 1);
  }
  // Bracketed addresses are handled before the port search, since their own colons would be
  // mistaken for the port separator.
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view lit = a.substr(1, close - 1);
    if (!Ipv6(lit) && !(lit.size() > 1 && (lit[0] == 'v' || lit[0] == 'V'))) return false;
    a = a.substr(close + 1);
    if (a.empty()) return true;
    if (a[0] != ':') return false;
    for (char c : a.substr(1)) {
      if (!Digit(c)) return false;
    }
    return true;
  }
  // An empty port is accepted, as in "host:". Only the last colon is cut off, so "a:b:80" leaves
  // "a:b", which fails below because ':' is not an allowed extra.
  if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    for (char c : a.substr(colon + 1)) {
      if (!Digit(c)) return false;
    }
    a = a.substr(0, colon);
  }
  return UriText(a, "", iri);
}

bool UriReference(std::string_view s, bool absolute, bool iri) {
  std::string_view rest = s;
  // The fragment goes first because it may contain '?', and the query next because it may contain
  // ':' and '/', which would upset the scheme and path detection below.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    if (!UriText(rest.substr(h + 1), ":@/?", iri)) return false;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (!UriText(rest.substr(q + 1), ":@/?", iri)) return false;
    rest = rest.substr(0, q);
  }
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  bool has_scheme =
      colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  if (has_scheme) {
    std::string_view scheme = rest.substr(0, colon);
    // Applies to relative references too: "1a:b" is refused rather than read as a path.
    if (scheme.empty() || !Alpha(scheme[0])) return false;
    for (char c : scheme) {
      if (!Alpha(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = rest.substr(colon + 1);
  } else if (absolute) {
    return false;
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // With query and fragment already removed, only '/' can end the authority; if there is none,
    // substr takes everything and the path is empty.
    size_t end = rest.find('/');
    if (!Authority(rest.substr(0, end), iri)) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return UriText(rest, ":@/", iri);
}

// RFC 6570 URI templates (up to level 4).
bool UriTemplate(std::string_view s) {
  size_t i = 0;
  // Tests for two hex digits after the position of a '%', without moving the index.
  auto pct = [&](size_t at) { return at + 2 < s.size() && Hex(s[at + 1]) && Hex(s[at + 2]); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '{') {
      if (c <= 0x20 || c == 0x7F ||
          std::string_view("\"<>\\^`|}").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
      if (c == '%') {
        if (!pct(i)) return false;
        i += 3;
        continue;
      }
      ++i;
      continue;
    }
    ++i;  // '{'
    // At most one operator character may precede the variable list.
    if (i < s.size() && std::string_view("+#./;?&").find(s[i]) != std::string_view::npos) ++i;
    while (true) {
      // varname: varchar *( ["."] varchar )
      size_t start = i;
      // Starting as true means a name cannot begin with a dot; the same flag rejects doubled and
      // trailing dots, as in "{a..b}" and "{a.}".
      bool last_dot = true;
      while (i < s.size()) {
        char v = s[i];
        if (Alpha(v) || Digit(v) || v == '_') {
          ++i;
          last_dot = false;
        } else if (v == '%' && pct(i)) {
          i += 3;
          last_dot = false;
        } else if (v == '.' && !last_dot && i != start) {
          ++i;
          last_dot = true;
        } else {
          break;
        }
      }
      if (i == start || last_dot) return false;
      if (i < s.size() && s[i] == '*') {
        ++i;
      } else if (i < s.size() && s[i] == ':') {
        ++i;
        size_t ds = i;
        while (i < s.size() && Digit(s[i])) ++i;
        // A prefix length runs from 1 to 9999: one to four digits, the first not zero.
        if (i == ds || i - ds > 4 || s[ds] == '0') return false;
      }
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        ++i;
        // The next round requires a name, so "{a,}" fails on the empty one.
        continue;
      }
      // Also refuses a second modifier, as in "{a*:3}", because only one of '*' and ':' is
      // consumed above.
      if (s[i] != '}') return false;
      ++i;
      break;
    }
  }
  return true;
}

}  // namespace

// Names are matched exactly, including case. An unknown name becomes kOther, which CheckFormat
// accepts for any string.
Format FormatByName(std::string_view name) {
  if (name == "date-time") return Format::kDateTime;
  if (name == "date") return Format::kDate;
  if (name == "time") return Format::kTime;
  if (name == "duration") return Format::kDuration;
  if (name == "email") return Format::kEmail;
  if (name == "idn-email") return Format::kIdnEmail;
  if (name == "hostname") return Format::kHostname;
  if (name == "idn-hostname") return Format::kIdnHostname;
  if (name == "ipv4") return Format::kIpv4;
  if (name == "ipv6") return Format::kIpv6;
  if (name == "uri") return Format::kUri;
  if (name == "uri-reference") return Format::kUriReference;
  if (name == "iri") return Format::kIri;
  if (name == "iri-reference") return Format::kIriReference;
  if (name == "uuid") return Format::kUuid;
  if (name == "json-pointer") return Format::kJsonPointer;
  if (name == "relative-json-pointer") return Format::kRelativeJsonPointer;
  if (name == "regex") return Format::kRegex;
  if (name == "uri-template") return Format::kUriTemplate;
  return Format::kOther;
}

bool CheckFormat(Format f, std::string_view s) {
  switch (f) {
    case Format::kDateTime: return DateTime(s);
    case Format::kDate: return FullDate(s);
    case Format::kTime: return FullTime(s);
    case Format::kDuration: return Duration(s);
    case Format::kEmail: return Email(s, false);
    case Format::kIdnEmail: return Email(s, true);
    case Format::kHostname: return Hostname(s);
    case Format::kIdnHostname: return IdnHostname(s);
    case Format::kIpv4: return Ipv4(s);
    case Format::kIpv6: return Ipv6(s);
    // The flags are absolute, which demands a scheme, and iri, which admits bytes beyond ASCII.
    case Format::kUri: return UriReference(s, true, false);
    case Format::kUriReference: return UriReference(s, false, false);
    case Format::kIri: return UriReference(s, true, true);
    case Format::kIriReference: return UriReference(s, false, true);
    case Format::kUuid: return Uuid(s);
    case Format::kJsonPointer: return JsonPointer(s);
    case Format::kRelativeJsonPointer: return RelativeJsonPointer(s);
    // The pattern is compiled only to learn whether that succeeds; the result is dropped.
    case Format::kRegex: return CompilePattern(s, nullptr) != nullptr;
    case Format::kUriTemplate: return UriTemplate(s);
    case Format::kNone:
    case Format::kOther: return true;
  }
  return true;
}

}  // namespace tallyvet::jsonschema::detail
