/*
 * Checks which IP addresses count as public and which texts parse as an address. Each table row
 * becomes a test of its own that parses the text and passes the raw bytes to Public(), so the rows
 * depend on ParseAddr() as well. The rows probe the edges of reserved blocks, where a wrong prefix
 * length would show. Separate tests cover byte strings that are no address and the strictness of
 * the parser.
 */
#include "platform/netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyvet::netaddr {
namespace {

// One row of the table: a literal that ParseAddr() must accept, and the verdict expected for it.
struct Case {
  const char* addr;
  // The trailing underscore is needed because public is a keyword.
  bool public_;
};

// The fixture holds no state; it exists to carry the row as the test parameter.
class PublicTable : public testing::TestWithParam<Case> {};

TEST_P(PublicTable, Classifies) {
  const Case& c = GetParam();
  auto a = ParseAddr(c.addr);
  // Stops the test here, since the next line dereferences the result; a typo in a row thus shows
  // as a parse failure and not as a wrong verdict.
  ASSERT_TRUE(a.has_value()) << c.addr;
  EXPECT_EQ(Public(a->Bytes()), c.public_) << c.addr;
}

// Each block: its first and last address inside, and the neighbours outside it where those are
// not caught by another rule.
const Case kCases[] = {
    // 0.0.0.0/8
    {"0.0.0.0", false},
    {"0.0.0.1", false},
    {"0.255.255.255", false},
    {"1.0.0.0", true},
    // 100.64.0.0/10 (shared address space)
    {"100.63.255.255", true},
    {"100.64.0.0", false},
    {"100.64.0.1", false},
    {"100.127.255.255", false},
    {"100.128.0.0", true},
    // 192.0.0.0/24 and 192.0.2.0/24
    {"191.255.255.255", true},
    {"192.0.0.0", false},
    {"192.0.0.255", false},
    {"192.0.1.0", true},
    {"192.0.1.255", true},
    {"192.0.2.0", false},
    {"192.0.2.10", false},
    {"192.0.2.255", false},
    {"192.0.3.0", true},
    // 198.18.0.0/15
    {"198.17.255.255", true},
    {"198.18.0.0", false},
    {"198.19.255.255", false},
    {"198.20.0.0", true},
    // 198.51.100.0/24
    {"198.51.99.255", true},
    {"198.51.100.0", false},
    {"198.51.100.255", false},
    {"198.51.101.0", true},
    // 203.0.113.0/24
    {"203.0.112.255", true},
    {"203.0.113.0", false},
    {"203.0.113.255", false},
    {"203.0.114.0", true},
    {"203.0.114.5", true},
    // 240.0.0.0/4 and the limited broadcast address
    {"240.0.0.0", false},
    {"255.255.255.254", false},
    {"255.255.255.255", false},
    // loopback
    {"126.255.255.255", true},
    {"127.0.0.0", false},
    {"127.0.0.1", false},
    {"127.255.255.255", false},
    {"128.0.0.0", true},
    // multicast
    {"223.255.255.255", true},
    {"224.0.0.0", false},
    {"239.255.255.255", false},
    // link-local
    {"169.253.255.255", true},
    {"169.254.0.0", false},
    {"169.254.169.254", false},
    {"169.254.255.255", false},
    {"169.255.0.0", true},
    // private
    {"9.255.255.255", true},
    {"10.0.0.0", false},
    {"10.0.0.1", false},
    {"10.255.255.255", false},
    {"11.0.0.0", true},
    {"172.15.255.255", true},
    {"172.16.0.0", false},
    {"172.31.255.255", false},
    {"172.32.0.0", true},
    {"192.167.255.255", true},
    {"192.168.0.0", false},
    {"192.168.255.255", false},
    {"192.169.0.0", true},
    // public IPv4
    {"8.8.8.8", true},
    {"1.1.1.1", true},

    // IPv4-mapped IPv6 is judged as the IPv4 address
    {"::ffff:127.0.0.1", false},
    {"::ffff:10.0.0.1", false},
    {"::ffff:100.64.0.1", false},
    {"::ffff:0.0.0.0", false},
    {"::ffff:255.255.255.255", false},
    {"::ffff:8.8.8.8", true},
    // 64:ff9b::/96 (NAT64) and 64:ff9b:1::/48
    {"64:ff9b::", false},
    {"64:ff9b::1", false},
    {"64:ff9b::7f00:1", false},
    {"64:ff9b::ffff:ffff", false},
    {"64:ff9b::1:0:0", true},
    {"64:ff9b:1::", false},
    {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false},
    {"64:ff9b:2::", true},
    {"64:ff9b:0:ffff::", true},
    // ::/96 (IPv4-compatible), with :: and ::1 besides
    {"::", false},
    {"::1", false},
    {"::2", false},
    {"::7f00:1", false},
    {"::ffff:ffff", false},
    {"::1:0:0", true},
    // 2002::/16 (6to4)
    {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2002::", false},
    {"2002::1", false},
    {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2003::", true},
    // 2001::/32 (Teredo)
    {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001::", false},
    {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2001:1::", true},
    // fec0::/10 (site-local), fe80::/10 (link-local), fc00::/7 (unique local), ff00::/8
    {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"fe80::", false},
    {"fe80::1", false},
    {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fec0::", false},
    {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"fc00::", false},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe00::", true},
    {"ff00::", false},
    {"ff02::1", false},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    // 100::/64 (discard)
    {"ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"100::", false},
    {"100::ffff:ffff:ffff:ffff", false},
    {"100:0:0:1::", true},
    // public IPv6
    {"2606:4700:4700::1111", true},
    {"2001:4860:4860::8888", true},
};

// Test names end in the row's index, counted from 0, so inserting a row renumbers those after it;
// the printed address is the steadier guide to a failure.
INSTANTIATE_TEST_SUITE_P(Blocks, PublicTable, testing::ValuesIn(kCases));

// Input that has no address length must come out as not public, so a caller that admits public
// addresses refuses it.
TEST(Public, RefusesOtherLengths) {
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> five = {8, 8, 8, 8, 8};
  EXPECT_FALSE(Public(empty));
  EXPECT_FALSE(Public(five));
}

TEST(ParseAddr, AcceptsLiteralsOnly) {
  EXPECT_EQ(ParseAddr("8.8.8.8")->String(), "8.8.8.8");
  EXPECT_TRUE(ParseAddr("8.8.8.8")->Is4());
  // Printing normalises: hex digits become lower case and the written 0 joins the run of zeros
  // that :: stands for.
  EXPECT_EQ(ParseAddr("2001:DB8::0:1")->String(), "2001:db8::1");
  EXPECT_EQ(ParseAddr("::ffff:1.2.3.4")->String(), "::ffff:1.2.3.4");
  // A mapped address remains IPv6 after parsing; treating it as IPv4 is left to Public().
  EXPECT_TRUE(ParseAddr("::ffff:1.2.3.4")->Is6());
  // The parser does not repair its input: leading zeros, which some parsers read as octal, are
  // refused, as are brackets, a zone suffix, a trailing space and host names.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.04", "01.2.3.4", "256.1.1.1", "[::1]",
                          "fe80::1%eth0", "example.com", "1.2.3.4 ", "::g"}) {
    EXPECT_FALSE(ParseAddr(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tallyvet::netaddr
