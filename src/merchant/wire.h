// Field rules of the merchant-provider contract that the request side needs before anything is
// sent: the merchant reference.
#pragma once

#include <string_view>

#include "merchant/internal.h"
#include "merchant/reference.h"

namespace tallyvet::merchant::internal {

// The reference pattern, the run of 13 or more digits (adjacent or joined by up to three of
// . _ : -) that a card number would form, and a canonical UUID written in one letter case.
inline constexpr std::string_view kReferencePattern = "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$";
inline constexpr std::string_view kCardRunPattern = "[0-9](?:[._:-]{0,3}[0-9]){12}";
inline constexpr std::string_view kCanonicalUUIDPattern =
    "^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|"
    "[0-9A-F]{8}-[0-9A-F]{4}-[1-8][0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})$";

// Whether the text holds a card-shaped run of digits and is not, as a whole, a canonical UUID.
bool cardShapedRef(std::string_view text);


}  // namespace tallyvet::merchant::internal
