// RFC 3339 instants, durations and UUIDs from text.
//
// Whatever parses must format to text that parses back to the same value (the same instant and
// offset; the same duration; the same UUID), and formatting what was parsed back changes nothing.
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/text.h"
#include "base/time.h"
#include "fuzz.h"
#include "platform/ids/ids.h"

namespace {

using namespace tallyvet;

bool fourDigitYear(std::string_view s) {
  if (s.size() < 5 || s[4] != '-') return false;
  for (int i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

void instant(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  if (!t) {
    FUZZ_CHECK(t.error().Text().starts_with("parsing time "), t.error().Text());
    return;
  }
  const std::string nano = FormatRFC3339Nano(*t);
  Result<Time> back = ParseRFC3339(nano);
  FUZZ_CHECK(back.has_value(), std::string(text) + " -> " + nano);
  FUZZ_CHECK(back->Equal(*t) && back->Offset() == t->Offset(), std::string(text) + " -> " + nano);
  FUZZ_CHECK(FormatRFC3339Nano(*back) == nano, nano);

  // The wire form is the same instant in UTC (where its year still has four digits).
  const std::string wire = FormatWire(*t);
  if (fourDigitYear(wire)) {
    Result<Time> w = ParseRFC3339(wire);
    FUZZ_CHECK(w.has_value(), wire);
    FUZZ_CHECK(w->Equal(*t) && w->Offset() == 0, std::string(text) + " -> " + wire);
    FUZZ_CHECK(wire.ends_with("Z"), wire);
  }
  // Without the fraction: the same second.
  Result<Time> whole = ParseRFC3339(FormatRFC3339(*t));
  FUZZ_CHECK(whole.has_value() && whole->Unix() == t->Unix() && whole->Nanosecond() == 0,
             FormatRFC3339(*t));
  FUZZ_CHECK(t->Sub(*t) == Duration(0), nano);
}

void duration(std::string_view text) {
  Result<Duration> d = ParseDuration(text);
  if (!d) {
    FUZZ_CHECK(d.error().Text().starts_with("time: "), d.error().Text());
    return;
  }
  const std::string formatted = FormatDuration(*d);
  Result<Duration> back = ParseDuration(formatted);
  FUZZ_CHECK(back.has_value() && *back == *d, std::string(text) + " -> " + formatted);
}

void uuid(std::string_view text) {
  Result<ids::UUID> u = ids::Parse(text);
  if (ids::IsCanonical(text)) {
    FUZZ_CHECK(u.has_value(), text);
    FUZZ_CHECK(u->String() == LowerASCII(text), text);
  }
  if (!u) return;
  const std::string canonical = u->String();
  FUZZ_CHECK(ids::IsCanonical(canonical) && canonical == LowerASCII(canonical), canonical);
  Result<ids::UUID> back = ids::Parse(canonical);
  FUZZ_CHECK(back.has_value() && *back == *u, canonical);
  FUZZ_CHECK(u->IsNil() == (canonical == "00000000-0000-0000-0000-000000000000"), canonical);
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  instant(text);
  duration(text);
  uuid(text);
  return 0;
}
