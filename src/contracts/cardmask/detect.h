// The detector behind Mask: digit normalisation, the IBAN exemption, card-number runs and
// security codes. Declared here for the package and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyvet::cardmask {

// A half-open range of byte offsets.
struct span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const span&, const span&) = default;
};

enum class kind : std::uint8_t { cardNumber = 0, securityCode = 1 };

std::string_view placeholder(kind k);

struct found {
  span at;
  cardmask::kind kind = kind::cardNumber;
  friend bool operator==(const found&, const found&) = default;
};

// The text with every non-ASCII decimal digit (Unicode Nd) written as one ASCII digit and every
// byte that does not start a well-formed UTF-8 sequence written as a space (a separator), and
// for each byte of it the input offset it stands for, plus a final entry equal to the input
// length.
struct normalized {
  std::string text;
  std::vector<std::size_t> offsets;
};
normalized normalizeDigits(std::string_view text);

// ISO 13616 check digits (ISO 7064 MOD 97-10) of an IBAN candidate; spaces are ignored.
bool validIBAN(std::string_view candidate);

// 13 to 19 ASCII digits with a valid Luhn sum; when strict, the first digit is 2 to 6.
bool isCardNumber(std::string_view digits, bool strict);

// Card numbers and security codes in text: non-overlapping, sorted by start, in input offsets.
std::vector<found> detect(std::string_view text);

}  // namespace tallyvet::cardmask
