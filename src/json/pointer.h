// JSON Pointer reference tokens (RFC 6901).
#pragma once

#include <optional>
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

// The text a reference token stands for: "~0" becomes "~" and "~1" becomes "/". Nothing when a
// "~" is followed by anything else or ends the token.
inline std::optional<std::string> UnescapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return std::nullopt;
    out += token[i + 1] == '0' ? '~' : '/';
    ++i;
  }
  return out;
}

}  // namespace tallyvet::json
