// URI reference resolution (RFC 3986 section 5) and JSON pointer helpers used by the compiler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/pointer.h"

namespace tallyvet::jsonschema::detail {

// Resolves ref against base. Both must be URI references; the result keeps ref's fragment.
Result<std::string> ResolveURI(std::string_view base, std::string_view ref);

// Splits "a#b" into "a" and "b" (fragment without '#'); has_fragment tells whether '#' occurred.
void SplitFragment(std::string_view uri, std::string& without, std::string& fragment,
                   bool* has_fragment = nullptr);

// Decodes %XX escapes; false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string& out);

using ::tallyvet::json::EscapePointerToken;
void AppendPointerToken(std::string& pointer, std::string_view token);

// Splits a JSON pointer ("" or "/a/b") into unescaped tokens; false when malformed.
bool SplitPointer(std::string_view pointer, std::vector<std::string>& tokens);

}  // namespace tallyvet::jsonschema::detail
