/*
 * Decides whether an IP address is public and converts addresses between text and bytes. Public
 * picks the rules by length: 4 bytes go to public4, 16 bytes to public6, unless they carry a
 * mapped IPv4 address, whose last four bytes go to public4. Both rule sets try a table of blocked
 * prefixes, then fixed checks, and an address passes only when nothing matches. ParseAddr builds
 * its result through V4 or V6, which set the length that tells the families apart.
 */
#include "platform/netaddr/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tallyvet::netaddr {
namespace {

// The prefix is in network byte order, with unlisted bytes zero. For an IPv4 block bits must not
// exceed 32, since inBlock reads that many bits of a 4-byte address.
struct Block {
  std::array<std::uint8_t, 16> prefix;
  int bits;
};

constexpr Block v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  return Block{{a, b, c, d}, bits};
}

// Special-purpose blocks that are never public, besides the general rules.
constexpr std::array<Block, 8> kBlocked4 = {
    v4(0, 0, 0, 0, 8),     v4(100, 64, 0, 0, 10),   v4(192, 0, 0, 0, 24),   v4(192, 0, 2, 0, 24),
    v4(198, 18, 0, 0, 15), v4(198, 51, 100, 0, 24), v4(203, 0, 113, 0, 24), v4(240, 0, 0, 0, 4),
};

constexpr std::array<Block, 7> kBlocked6 = {
    Block{{0x00, 0x64, 0xff, 0x9b}, 96},              // 64:ff9b::/96 (NAT64)
    Block{{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // 64:ff9b:1::/48 (local NAT64)
    Block{{}, 96},                                    // ::/96 (IPv4-compatible)
    Block{{0x20, 0x02}, 16},                          // 2002::/16 (6to4)
    Block{{0x20, 0x01, 0x00, 0x00}, 32},              // 2001::/32 (Teredo)
    Block{{0xfe, 0xc0}, 10},                          // fec0::/10 (site-local)
    Block{{0x01, 0x00}, 64},                          // 100::/64 (discard)
};

bool inBlock(std::span<const std::uint8_t> a, const Block& b) {
  int bits = b.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b.prefix[i] & mask)) return false;
  }
  return true;
}

bool public4(std::span<const std::uint8_t> a) {
  for (const Block& b : kBlocked4) {
    if (inBlock(a, b)) return false;
  }
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;          // unspecified
  if (a[0] == 127) return false;                                               // loopback
  // Covers first bytes 224 to 239.
  if ((a[0] & 0xf0) == 224) return false;                                      // multicast
  if (a[0] == 169 && a[1] == 254) return false;                                // link-local
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  if (a[0] == 10) return false;                                                // private
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  return true;
}

bool public6(std::span<const std::uint8_t> a) {
  for (const Block& b : kBlocked6) {
    if (inBlock(a, b)) return false;
  }
  const bool zeroHead =
      std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zeroHead && a[15] == 0) return false;                 // ::
  if (zeroHead && a[15] == 1) return false;                 // ::1
  if (a[0] == 0xff) return false;                           // ff00::/8 multicast
  // The second byte may run from 0x80 to 0xbf, as only its top two bits belong to the prefix.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7 unique local
  return true;
}

// Needs all 16 bytes; Public checks the length before calling it.
bool mapped4(std::span<const std::uint8_t> a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

bool Public(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return public4(address);
  if (address.size() != 16) return false;
  if (mapped4(address)) return public4(address.subspan(12, 4));
  return public6(address);
}

Addr Addr::V4(std::array<std::uint8_t, 4> b) {
  Addr a;
  // The other twelve bytes stay zero, which operator== relies on because it compares the whole
  // array.
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.len_ = 4;
  return a;
}

Addr Addr::V6(std::array<std::uint8_t, 16> b) {
  Addr a;
  a.bytes_ = b;
  a.len_ = 16;
  return a;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len_ == 4) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  } else if (len_ == 16) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  } else {
    return "invalid IP";
  }
  return buf;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. Keeping the text
  // shorter than the buffer leaves at least one zero byte after the copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  if (text.find(':') == std::string_view::npos) {
    // inet_pton accepts exactly four decimal parts; leading zeros are refused here because
    // other parsers read them as octal and the same text must not name two addresses.
    std::size_t start = 0;
    // Running while start equals the size visits an empty part after a trailing dot; inet_pton
    // refuses such text below.
    while (start <= text.size()) {
      std::size_t end = text.find('.', start);
      if (end == std::string_view::npos) end = text.size();
      if (end - start > 1 && text[start] == '0') return std::nullopt;
      start = end + 1;
    }
    std::array<std::uint8_t, 4> b{};
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return Addr::V4(b);
  }
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return Addr::V6(b);
}

}  // namespace tallyvet::netaddr
