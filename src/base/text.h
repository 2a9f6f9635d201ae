// Text helpers shared by every module: ASCII letter case, trimming of ASCII or Unicode white
// space, and a UTF-8 walk one code point at a time.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallyvet {

// ASCII letters only: every other byte, UTF-8 included, stays as it is.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string_view TrimASCIISpace(std::string_view s);

// Without the characters of the Unicode White_Space property at both ends (the ASCII ones, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000). A byte that is not
// well-formed UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// The code point starting at s[i], moving i past it. A byte that does not begin a well-formed
// sequence (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a
// sequence cut short) gives -1 and moves i by that one byte, so each such byte counts as one
// character. i must be below s.size().
inline std::int32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t next = i;
  UChar32 c;
  U8_NEXT(p, next, s.size(), c);
  if (c < 0) {
    ++i;
    return -1;
  }
  i = next;
  return c;
}

// The number of code points of s, each byte that is not well-formed UTF-8 counted as one (as
// NextCodePoint reads it).
std::size_t CountCodePoints(std::string_view s);

// The first n code points of s (all of s when it has no more), counted as CountCodePoints counts
// them: a cut never splits a character, and a text short enough is kept byte for byte.
std::string_view FirstCodePoints(std::string_view s, std::size_t n);

// Whether s is well-formed UTF-8 throughout.
bool ValidUTF8(std::string_view s);

}  // namespace tallyvet
