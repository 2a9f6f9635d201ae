// URI references (RFC 3986): split into their five parts, resolved against a base, and written
// back as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet {

// The parts as written: no part is decoded or case-folded. An absent part differs from an empty
// one ("https://h/?" has an empty query, "https://h/" none).
struct URIReference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits s into its parts. Refused: a control byte, space, DEL or one of " < > \ ^ ` { | }
// anywhere, a "%" not followed by two hexadecimal digits, and text before the first ":" (when that
// text has no "/") that is not a scheme (a letter, then letters, digits, "+", "-" and ".").
Result<URIReference> ParseURIReference(std::string_view s);

// The target of ref resolved against base (RFC 3986 section 5.2, with dot segments removed).
URIReference ResolveURIReference(const URIReference& base, const URIReference& ref);

// The text of a reference: scheme ":", "//" authority, path, "?" query and "#" fragment, each
// part only when present.
std::string FormatURIReference(const URIReference& r);

}  // namespace tallyvet
