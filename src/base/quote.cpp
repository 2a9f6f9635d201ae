/*
 * Escapes bytes one at a time into a double-quoted string, so that a logged or reported value
 * stays on one line and its end can be found.
 */
#include "base/quote.h"

#include "base/hex.h"

namespace tallyvet {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control bytes
  // below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHexLower(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tallyvet
