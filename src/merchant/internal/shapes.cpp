#include "merchant/internal/shapes.h"

namespace tallyvet::merchant::internal {

namespace {

bool hexChar(char c, bool upper) {
  return digitChar(c) || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
}

bool uuidInCase(std::string_view s, bool upper) {
  for (std::size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!hexChar(s[i], upper)) {
      return false;
    }
  }
  const char version = s[14];
  const char variant = upper ? static_cast<char>(s[19] | 0x20) : s[19];
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace

bool referenceShape(std::string_view s) {
  if (s.empty() || s.size() > 128 || !alnumChar(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnumChar(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

bool canonicalUUIDShape(std::string_view s) {
  return s.size() == 36 && (uuidInCase(s, false) || uuidInCase(s, true));
}

bool integerToken(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s[0] == '0') return s.size() == 1;
  for (char c : s) {
    if (!digitChar(c)) return false;
  }
  return true;
}

bool labelShape(std::string_view s) {
  if (s.empty() || s.size() > 40 || !(lowerChar(s[0]) || digitChar(s[0]))) return false;
  for (char c : s.substr(1)) {
    if (!lowerChar(c) && !digitChar(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool digitRun(std::string_view s, std::string_view separators) {
  // The chain of digits ending at the last digit seen, and the separators since that digit. The
  // next digit after a run of separators is fixed, so a chain that breaks cannot be rescued by
  // starting it later.
  int chain = 0;
  int gap = 0;
  for (char c : s) {
    if (digitChar(c)) {
      chain = chain > 0 && gap <= 3 ? chain + 1 : 1;
      gap = 0;
      if (chain >= 13) return true;
    } else if (separators.find(c) != std::string_view::npos) {
      gap++;
    } else {
      chain = 0;
      gap = 0;
    }
  }
  return false;
}

}  // namespace tallyvet::merchant::internal
