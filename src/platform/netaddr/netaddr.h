// IP addresses and the public-address rule of the outbound client.
//
// An address is public when it can be reached on the public internet: not unspecified,
// loopback, multicast, link-local, the limited broadcast address, private, nor inside one of the
// special-purpose blocks below (documentation, benchmarking, shared address space, translation
// and tunnelling prefixes that can lead back into a private network). An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is judged as the IPv4 address it carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyvet::netaddr {

// Whether a 4-byte (IPv4) or 16-byte (IPv6) address is public. Any other length is not.
bool Public(std::span<const std::uint8_t> address);

// An IPv4 or IPv6 address held by value.
class Addr {
 public:
  Addr() = default;
  static Addr V4(std::array<std::uint8_t, 4> b);
  static Addr V6(std::array<std::uint8_t, 16> b);

  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  bool Valid() const { return len_ != 0; }
  // The 4 or 16 address bytes (empty for a default-constructed Addr).
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  // Dotted decimal for IPv4, RFC 5952 text for IPv6 (a mapped address reads "::ffff:1.2.3.4").
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t len_ = 0;
};

// Parses an IP literal: dotted decimal IPv4 (four parts, no leading zeros) or IPv6 text
// (without brackets or zone). Nothing for anything else.
std::optional<Addr> ParseAddr(std::string_view text);

}  // namespace tallyvet::netaddr
