/*
 * Resolves URI references, splits off fragments, decodes percent escapes, and builds and splits
 * JSON pointers. The functions share no state. Where PercentDecode or SplitPointer returns false,
 * its output may be partly filled.
 */
#include "jsonschema/uri.h"

#include <optional>

#include "base/uri.h"

namespace tallyvet::jsonschema::detail {

Result<std::string> ResolveURI(std::string_view base_text, std::string_view ref_text) {
  Result<URIReference> base = ParseURIReference(base_text);
  if (!base) return Fail(base.error());
  Result<URIReference> ref = ParseURIReference(ref_text);
  if (!ref) return Fail(ref.error());
  return FormatURIReference(ResolveURIReference(*base, *ref));
}

void SplitFragment(std::string_view uri, std::string& without, std::string& fragment,
                   bool* has_fragment) {
  auto h = uri.find('#');
  // The flag is the only way to tell "a#" from "a", since both give an empty fragment.
  if (has_fragment) *has_fragment = h != std::string_view::npos;
  if (h == std::string_view::npos) {
    without.assign(uri);
    fragment.clear();
  } else {
    without.assign(uri.substr(0, h));
    fragment.assign(uri.substr(h + 1));
  }
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two characters must follow the percent sign, so "%4" at the end is refused.
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

void AppendPointerToken(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  ::tallyvet::json::AppendEscapedPointerToken(pointer, token);
}

bool SplitPointer(std::string_view pointer, std::vector<std::string>& tokens) {
  tokens.clear();
  // The empty pointer names the whole document and has no tokens, whereas "/" has one empty token.
  if (pointer.empty()) return true;
  if (pointer[0] != '/') return false;
  pointer.remove_prefix(1);
  while (true) {
    const size_t slash = pointer.find('/');
    std::optional<std::string> token =
        ::tallyvet::json::UnescapePointerToken(pointer.substr(0, slash));
    if (!token) return false;
    tokens.push_back(std::move(*token));
    // The test comes after the push, so the last token is kept even when empty: "/a/" gives "a"
    // and "".
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace tallyvet::jsonschema::detail
