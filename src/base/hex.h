// Hexadecimal text of bytes: two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tallyvet {

// Lower-case digits (0-9a-f).
void AppendHexLower(std::string& out, std::span<const std::uint8_t> bytes);
void AppendHexLower(std::string& out, std::uint8_t byte);
std::string HexLower(std::span<const std::uint8_t> bytes);
std::string HexLower(std::string_view bytes);

// Upper-case digits (0-9A-F), as percent-escapes in URLs are written.
void AppendHexUpper(std::string& out, std::uint8_t byte);

}  // namespace tallyvet
