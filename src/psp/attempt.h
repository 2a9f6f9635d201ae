// The platform's own rules for payment attempts: validation, the truncation of a card's issuer
// identification number and the masked, cut issuer name. The record itself is in psp.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "psp/psp.h"

namespace tallyvet::psp {

// The longest issuer name the platform keeps, in bytes.
inline constexpr std::size_t kIssuerNameLimit = 200;

// Reduces a card's issuer identification number to what the platform may keep: empty stays
// empty; anything but 6 to 8 ASCII digits fails (wrapping ErrInvalidPaymentAttempt); 8 digits
// stay whole when the card number has 16 or more digits; everything else keeps its first 6.
Result<std::string> TruncateBIN(std::string_view bin, std::int64_t pan_length);

// The issuer name with card data masked, cut to at most 200 bytes without splitting a UTF-8
// character.
std::string CutIssuerName(std::string_view text);

// Masks card data in text, then cuts it to at most limit bytes on a character boundary.
std::string maskAndCut(std::string_view text, std::size_t limit);

// At most limit bytes, valid UTF-8, and no NUL character.
bool validText(std::string_view text, std::size_t limit);

}  // namespace tallyvet::psp
