/*
 * Turns bytes into hexadecimal text, with every public form ending in one helper that looks up two
 * digits.
 */
#include "base/hex.h"

namespace tallyvet {

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

void append(std::string& out, std::uint8_t byte, const char* digits) {
  // Byte 0x3C gives indexes 3 and 12, hence "3c" or "3C" depending on the table.
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

}  // namespace

void AppendHexLower(std::string& out, std::span<const std::uint8_t> bytes) {
  // Counts the text already in out, since digits are added after it.
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) append(out, b, kLower);
}

void AppendHexLower(std::string& out, std::uint8_t byte) { append(out, byte, kLower); }

std::string HexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  AppendHexLower(out, bytes);
  return out;
}

std::string HexLower(std::string_view bytes) {
  return HexLower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void AppendHexUpper(std::string& out, std::uint8_t byte) { append(out, byte, kUpper); }

}  // namespace tallyvet
