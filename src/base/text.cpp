/*
 * Changes ASCII case, trims white space and counts or cuts text by code point. The trimming and
 * cutting functions return views into the caller's text, which must outlive them. The Unicode
 * functions share the NextCodePoint walk, so they agree on what one character is, malformed bytes
 * included.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace tallyvet {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// NextCodePoint gives -1 for a malformed byte; that ends the trimming instead of reaching ICU.
bool unicodeSpace(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t next = 0;
    if (!unicodeSpace(NextCodePoint(s, next))) break;
    s.remove_prefix(next);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end; it is white
    // space only when the walk from its first byte ends exactly at the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && continuationByte(s[start])) --start;
    std::size_t next = start;
    // With a space followed by a stray 0x80, start backs up to the space, but the walk ends one
    // byte short of the end, so both bytes stay.
    if (!unicodeSpace(NextCodePoint(s, next)) || next != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (NextCodePoint(s, i) < 0) return false;
  }
  return true;
}

std::size_t CountCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) NextCodePoint(s, i);
  return n;
}

std::string_view FirstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); k++) NextCodePoint(s, i);
  return s.substr(0, i);
}

}  // namespace tallyvet
