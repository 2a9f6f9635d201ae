// JSON Pointer reference tokens (RFC 6901).
#pragma once

#include <string>
#include <string_view>

namespace tallyvet::json {

// Appends token to out as a reference token: "~" becomes "~0" and "/" becomes "~1".
inline void AppendEscapedPointerToken(std::string& out, std::string_view token) {
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

inline std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  AppendEscapedPointerToken(out, token);
  return out;
}

}  // namespace tallyvet::json
