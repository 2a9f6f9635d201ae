/*
 * Tests the egress rules at two points, the URL before a request and the socket address before a
 * connection, and then the header container. The guard cases are tables that pair an input with
 * its exact refusal text, or nullptr when it must pass. The URL check covers scheme and port,
 * while the socket check covers port and address, so a name that resolves to a private address is
 * caught at the second point. Development mode relaxes both, though not equally.
 */
#include <gtest/gtest.h>

#include "platform/egress/internal.h"
#include "support/printers.h"

namespace tallyvet::egress {
namespace {

using ::tallyvet::testsupport::IsOk;

using ::tallyvet::testsupport::ErrorText;

struct URLCase {
  bool dev;
  const char* url;
  const char* refusal;  // nullptr: allowed
};

class CheckURL : public ::testing::TestWithParam<URLCase> {};

TEST_P(CheckURL, AppliesSchemeAndPortRules) {
  const URLCase& c = GetParam();
  guard g(c.dev);
  auto st = g.checkURL(c.url);
  if (c.refusal == nullptr) {
    EXPECT_THAT(st, IsOk()) << c.url;
    return;
  }
  ASSERT_FALSE(st.has_value()) << c.url;
  EXPECT_TRUE(Is(st.error(), ErrTargetRefused));
  // ErrNotPublic belongs to the address rule, so a URL refused for its scheme, port or syntax must
  // not carry it.
  EXPECT_FALSE(Is(st.error(), ErrNotPublic));
  EXPECT_THAT(st, ErrorText(c.refusal));
}

// Schemes compare without regard to case, and the scheme is judged before the port: plain http on
// 443 is refused for its scheme. Development mode admits http, other ports and private hosts, but
// still refuses ftp, with a message that drops the "https only" hint.
INSTANTIATE_TEST_SUITE_P(
    Guard, CheckURL,
    ::testing::Values(
        URLCase{false, "https://api.example.com/v1", nullptr},
        URLCase{false, "https://api.example.com:443/v1", nullptr},
        URLCase{false, "HTTPS://api.example.com/", nullptr},
        URLCase{false, "https://api.example.com:8443/v1",
                "egress: target refused: port 8443 (443 only)"},
        URLCase{false, "http://api.example.com/v1",
                "egress: target refused: scheme \"http\" (https only)"},
        URLCase{false, "http://api.example.com:443/",
                "egress: target refused: scheme \"http\" (https only)"},
        URLCase{false, "ftp://api.example.com/",
                "egress: target refused: scheme \"ftp\" (https only)"},
        URLCase{true, "https://10.0.0.1:8443/v1", nullptr},
        URLCase{true, "http://sandbox.internal:8080/", nullptr},
        URLCase{true, "ftp://sandbox.internal/", "egress: target refused: scheme \"ftp\""},
        URLCase{false, "not a url", "egress: target refused: invalid URL \"not a url\""}));

struct ControlCase {
  const char* address;
  const char* refusal;  // nullptr: allowed
  // Read only when a refusal is expected. It separates address refusals from port and syntax
  // refusals, all of which match ErrTargetRefused.
  bool notPublic;
};

class Control : public ::testing::TestWithParam<ControlCase> {};

TEST_P(Control, AppliesPortAndAddressRules) {
  const ControlCase& c = GetParam();
  guard g(false);
  auto st = g.control("tcp", c.address);
  if (c.refusal == nullptr) {
    EXPECT_THAT(st, IsOk()) << c.address;
  } else {
    ASSERT_FALSE(st.has_value()) << c.address;
    EXPECT_TRUE(Is(st.error(), ErrTargetRefused));
    EXPECT_EQ(Is(st.error(), ErrNotPublic), c.notPublic);
    EXPECT_THAT(st, ErrorText(c.refusal));
  }
  // Development mode allows every socket.
  EXPECT_TRUE(guard(true).control("tcp", c.address).has_value());
}

// A host name in place of an IP address counts as not public, because at this point an address
// should already be resolved.
INSTANTIATE_TEST_SUITE_P(
    Guard, Control,
    ::testing::Values(
        ControlCase{"8.8.8.8:443", nullptr, false},
        ControlCase{"[2606:4700:4700::1111]:443", nullptr, false},
        ControlCase{"8.8.8.8:80", "egress: target refused: port 80 (443 only)", false},
        ControlCase{"10.0.0.1:443", "egress: target refused: not a public address: 10.0.0.1", true},
        ControlCase{"[::ffff:127.0.0.1]:443",
                    "egress: target refused: not a public address: ::ffff:127.0.0.1", true},
        ControlCase{"[64:ff9b::7f00:1]:443",
                    "egress: target refused: not a public address: 64:ff9b::7f00:1", true},
        ControlCase{"[::1]:443", "egress: target refused: not a public address: ::1", true},
        ControlCase{"example.com:443", "egress: target refused: not a public address: example.com",
                    true},
        ControlCase{"8.8.8.8", "egress: target refused: address 8.8.8.8: missing port in address",
                    false},
        ControlCase{"[::1:443", "egress: target refused: address [::1:443: missing ']' in address",
                    false}));

TEST(Guard, TestHooksReplaceRuleAndPort) {
  guard g(
      false, [](const netaddr::Addr& a) { return a.String() == "127.0.0.1"; }, "9443");
  EXPECT_TRUE(g.control("tcp", "127.0.0.1:9443").has_value());
  EXPECT_FALSE(g.control("tcp", "127.0.0.1:443").has_value());
  EXPECT_FALSE(g.control("tcp", "8.8.8.8:9443").has_value());
  EXPECT_TRUE(g.checkURL("https://svc.test:9443/").has_value());
}

TEST(Headers, CanonicalCaseInsensitiveMultiValued) {
  EXPECT_EQ(CanonicalHeaderKey("x-edge-token"), "X-Edge-Token");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("te"), "Te");
  // A name with a character that is not allowed in header names comes back untouched instead of
  // being recased.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("X-Token", "t");
  EXPECT_TRUE(h.Has("SET-COOKIE"));
  ASSERT_EQ(h.Values("set-cookie").size(), 2u);
  EXPECT_EQ(h.Values("set-cookie")[1], "b=2");
  EXPECT_EQ(h.Get("x-token"), "t");
  // Set replaces the value stored under another spelling of the name, while Add above kept both
  // cookies.
  h.Set("x-token", "u");
  EXPECT_EQ(h.Values("X-Token").size(), 1u);
  EXPECT_EQ(h.Get("X-Token"), "u");
  h.Del("X-TOKEN");
  EXPECT_FALSE(h.Has("X-Token"));
  // Get returns an empty string for a missing name, so Has is needed to tell that from an empty
  // value.
  EXPECT_EQ(h.Get("X-Token"), "");
}

}  // namespace
}  // namespace tallyvet::egress
