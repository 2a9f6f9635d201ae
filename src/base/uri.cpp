/*
 * Splits, resolves and rebuilds URI references as plain text. ParseURIReference checks the
 * characters of the whole text first, then cuts parts off until only the path is left.
 * ResolveURIReference fills the parts a reference lacks from the base and cleans merged paths with
 * removeDotSegments. Absent and empty parts are kept apart throughout, so FormatURIReference can
 * write back the delimiters that were there.
 */
#include "base/uri.h"

#include <algorithm>

#include "base/quote.h"

namespace tallyvet {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool schemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Moves the path from input to out one segment at a time, and a ".." drops the last segment moved.
// For "/a/b/../c", out grows to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  std::string input(in);
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      const auto last = out.rfind('/');
      // With no segment left to drop, out stays empty, so "/../a" gives "/a" and never climbs
      // above the root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search skips a leading slash, which travels with its segment; otherwise nothing would
      // be moved and the loop would not end.
      const auto next = input.find('/', input[0] == '/' ? 1 : 0);
      out += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return out;
}

}  // namespace

Result<URIReference> ParseURIReference(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return Fail(Error::New("invalid character " + Quote(s.substr(i, 1)) + " in URL"));
    }
    // The length test comes first, so a "%" near the end of the text is refused without reading
    // past it.
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
      return Fail(Error::New("invalid URL escape " + Quote(s.substr(i, 3))));
    }
  }
  URIReference p;
  // The fragment goes first because it may itself hold "?", and the query next because it may hold
  // ":" or "/". In "a?b#c?d" the query is "b" and the fragment "c?d".
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    const std::string_view head = s.substr(0, colon);
    // A slash before the colon means the colon belongs to the path or authority, as in "/a:b", and
    // there is no scheme.
    if (head.find('/') == std::string_view::npos) {
      if (head.empty() || !isAlpha(head[0]) || !std::all_of(head.begin(), head.end(), schemeChar)) {
        return Fail(Error::New("missing protocol scheme"));
      }
      p.scheme = std::string(head);
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    const auto slash = s.find('/');
    p.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

URIReference ResolveURIReference(const URIReference& base, const URIReference& ref) {
  URIReference t;
  if (ref.scheme) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else if (ref.authority) {
    t = ref;
    t.scheme = base.scheme;
    t.path = removeDotSegments(ref.path);
  } else {
    t.scheme = base.scheme;
    t.authority = base.authority;
    if (ref.path.empty()) {
      t.path = base.path;
      // An empty path keeps the base's query unless ref brings its own, even an empty one: "?"
      // clears it.
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.starts_with("/")) {
        t.path = removeDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.authority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          const auto last = base.path.rfind('/');
          // Replaces whatever follows the base's last slash: "/a/b" with "c" gives "/a/c", and
          // "/a/b/" gives "/a/b/c".
          merged = (last == std::string::npos ? "" : base.path.substr(0, last + 1)) + ref.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.query = ref.query;
    }
  }
  // The base's fragment is never inherited, whichever branch was taken.
  t.fragment = ref.fragment;
  return t;
}

std::string FormatURIReference(const URIReference& r) {
  std::string out;
  if (r.scheme) out += *r.scheme + ":";
  if (r.authority) out += "//" + *r.authority;
  out += r.path;
  if (r.query) out += "?" + *r.query;
  if (r.fragment) out += "#" + *r.fragment;
  return out;
}

}  // namespace tallyvet
