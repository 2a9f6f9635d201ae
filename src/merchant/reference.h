// The merchant reference rule, as callers check a reference before handing it to the client.
#pragma once

#include <string_view>

namespace tallyvet::merchant {

// Whether the text may be sent as a merchant reference: 1 to 128 of A-Z a-z 0-9 . _ : -,
// starting with a letter or a digit, and without a run of 13 or more digits (adjacent or joined
// by up to three of . _ : -) unless the whole text is a canonical UUID.
bool ValidReference(std::string_view text);

// Whether somewhere in the text 13 digits follow each other, each joined to the next by up to
// three of . _ : - (the run that makes a reference card-shaped).
bool HasCardRun(std::string_view text);

}  // namespace tallyvet::merchant
