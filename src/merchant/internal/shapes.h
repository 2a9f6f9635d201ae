// The short fixed-class text shapes of the contract, checked by hand.
//
// Every field of every answer goes through several of these, so they are plain loops rather than
// regular expressions; each one matches exactly what the pattern beside it in wire.h or
// attempts.h matches (the client's tests hold them to those patterns on many texts).
#pragma once

#include "merchant/internal/internal.h"

#include <cstddef>
#include <string_view>

namespace tallyvet::merchant::internal {

constexpr bool digitChar(char c) { return c >= '0' && c <= '9'; }
constexpr bool upperChar(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool lowerChar(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool alnumChar(char c) { return digitChar(c) || upperChar(c) || lowerChar(c); }

// kReferencePattern: ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool referenceShape(std::string_view s);
// kCanonicalUUIDPattern: a canonical UUID of version 1 to 8, variant 10, all in one letter case.
bool canonicalUUIDShape(std::string_view s);
// kIntegerTokenPattern: ^-?(0|[1-9][0-9]*)$
bool integerToken(std::string_view s);
// kLabelPattern: ^[a-z0-9][a-z0-9_.-]{0,39}$
bool labelShape(std::string_view s);
// Somewhere in s, 13 digits in a row, each joined to the next by up to three characters of
// separators: the partial match of "[0-9](?:[<separators>]{0,3}[0-9]){12}".
bool digitRun(std::string_view s, std::string_view separators);

}  // namespace tallyvet::merchant::internal
