/*
 * Checks that a URI reference is split into its five parts, written back byte for byte, refused
 * with an exact message when malformed, and resolved against a base. Parse results flow into
 * ResolveURIReference and then FormatURIReference, so the resolve table depends on parsing and
 * formatting being right. Missing and empty parts are kept apart throughout.
 */
#include "base/uri.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallyvet {
namespace {

using ::tallyvet::testsupport::ErrorText;

using ::tallyvet::testsupport::IsOk;

using opt = std::optional<std::string>;

TEST(URI, Parse) {
  struct Case {
    const char* in;
    opt scheme, authority;
    std::string path;
    opt query, fragment;
  } cases[] = {
      {"HTTPS://User@Host:443/a/%2F/b?q=1&r#top", "HTTPS", "User@Host:443", "/a/%2F/b", "q=1&r",
       "top"},
      {"https://h", "https", "h", "", {}, {}},
      {"https://h/?", "https", "h", "/", "", {}},
      {"https://h/#", "https", "h", "/", {}, ""},
      {"//host/mp", {}, "host", "/mp", {}, {}},
      {"https:///mp", "https", "", "/mp", {}, {}},
      {"mailto:ops@merchant.example", "mailto", {}, "ops@merchant.example", {}, {}},
      {"urn:uuid:0190a5b2", "urn", {}, "uuid:0190a5b2", {}, {}},
      {"a/b:c", {}, {}, "a/b:c", {}, {}},
      {"#/$defs/x", {}, {}, "", {}, "/$defs/x"},
      {"https://[2001:db8::1]:443/x", "https", "[2001:db8::1]:443", "/x", {}, {}},
      {"https://h/caf\xC3\xA9", "https", "h", "/caf\xC3\xA9", {}, {}},
      {"", {}, {}, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseURIReference(c.in);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->authority, c.authority);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->fragment, c.fragment);
    // Writing the parts back must give the input exactly: the scheme's case, the escape %2F and a
    // lone "?" or "#" all survive, so parsing may not normalize anything.
    EXPECT_EQ(FormatURIReference(*r), c.in);
  }
}

// Control characters and backslashes appear escaped inside the quoted message, and a bad percent
// escape is quoted as far as the text goes, so "%4" at the end shows two characters. A colon in
// the first segment needs a valid scheme before it; "a/b:c" in the table above parses because a
// slash comes first.
TEST(URI, ParseRefused) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"https://h/a b", "invalid character \" \" in URL"},
      {"https://h/a\tb", "invalid character \"\\t\" in URL"},
      {"https://h/\x7F", "invalid character \"\\x7f\" in URL"},
      {"https://h/{x}", "invalid character \"{\" in URL"},
      {"https://h/a\\b", "invalid character \"\\\\\" in URL"},
      {"https://h/%zz", "invalid URL escape \"%zz\""},
      {"https://h/#%4", "invalid URL escape \"%4\""},
      {"1http://h/", "missing protocol scheme"},
      {"://h/", "missing protocol scheme"},
      {"ht_tp://h/", "missing protocol scheme"},
  };
  for (const Case& c : cases) {
    auto r = ParseURIReference(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_THAT(r, ErrorText(c.error)) << c.in;
  }
}

// The reference's parts replace those of the base from the first one present. With base path
// /b/c/d;p, "../g" drops "d;p" and then "c", giving /b/g. Surplus ".." segments stop at the root,
// and dots inside a query or fragment are left alone. "http:g" keeps its own scheme and is not
// merged with the base, even though the schemes match.
TEST(URI, Resolve) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      // The examples of RFC 3986 section 5.4.
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
      {"http://a/b/c/d;p?q", "http:g", "http:g"},
      // A base with an authority and an empty path; a base without a path or authority.
      {"http://a", "g", "http://a/g"},
      {"urn:x", "#f", "urn:x#f"},
      {"https://contracts.example/v1/defs.json", "refund.json#/$defs/amount",
       "https://contracts.example/v1/refund.json#/$defs/amount"},
  };
  for (const Case& c : cases) {
    auto base = ParseURIReference(c.base);
    auto ref = ParseURIReference(c.ref);
    // Both inputs must parse before they are dereferenced; the message names the pair, since this
    // loop sets no trace.
    ASSERT_TRUE(base && ref) << c.base << " " << c.ref;
    EXPECT_EQ(FormatURIReference(ResolveURIReference(*base, *ref)), c.want)
        << c.base << " " << c.ref;
  }
}

}  // namespace
}  // namespace tallyvet
