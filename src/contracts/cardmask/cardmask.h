// Card data masking: finds payment card numbers and card security codes in free text and
// replaces each with a fixed placeholder.
//
// Detection reads through separators (white space, punctuation, format and control characters:
// one to three of them join two digit groups), non-ASCII decimal digits and neighbouring
// letters, and leaves alone what only looks like a card: IBANs, expiry dates, digit runs that
// fail the Luhn test. Pure: no state besides the patterns compiled once, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyvet::cardmask {

inline constexpr std::string_view kCardNumberPlaceholder = "[card number removed]";
inline constexpr std::string_view kSecurityCodePlaceholder = "[security code removed]";

// One masked text and how many card numbers and security codes were replaced in it.
struct Masked {
  std::string Text{};
  int CardNumbers = 0;
  int SecurityCodes = 0;
};

// The masked messages of one conversation (same count and order) and the counts of
// replacements made in the last of them.
struct MaskedMessages {
  std::vector<std::string> Texts{};
  int CardNumbers = 0;
  int SecurityCodes = 0;
};

// Masks the messages of one conversation, oldest first. They are scanned as one text joined by
// line feeds, so a card number split across two messages is masked in both; only the last
// message's replacements are counted.
MaskedMessages maskMessages(std::span<const std::string> messages);

// Masks one text: maskMessages of a one-element list. A caller that needs to know whether a card
// number was present reads CardNumbers.
Masked Mask(std::string_view text);

}  // namespace tallyvet::cardmask
