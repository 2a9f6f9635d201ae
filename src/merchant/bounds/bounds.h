// Answer size bounds derived from the contract's JSON Schemas.
//
// answerBounds walks the schema of one answer document and collects, per location, the item
// limits of arrays (maxItems) and the member limits of map-like objects (maxProperties), so the
// streaming JSON guard can refuse an oversized answer before any tree of it is built. Locations
// are JSON Pointer texts with "*" standing for every element of an array: /transactions/*/refunds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "contracts/jsonguard/jsonguard.h"

namespace tallyvet::merchant {

// Size limits of one answer document, as the streaming guard enforces them.
using Limits = jsonguard::Limits;

// The general limits answerBounds sets.
inline constexpr int64_t kGeneralArrayItems = 256;
inline constexpr int64_t kGeneralObjectMembers = 256;

// The deepest nesting of schema steps the walk follows.
inline constexpr int kMaxBoundsDepth = 64;

// Parses the contract documents (identifier -> bytes). A parse failure is
// "merchant: schema <identifier>: <cause>".
Result<std::map<std::string, nlohmann::json>> decodeResources(
    const std::map<std::string, std::string>& resources);

// The limits of the answer document base + name (such as "transaction-list.json"), derived from
// the parsed documents. Fails with "merchant: bounds: no schema <name>" for an unknown document
// and "merchant: bounds of <name>: <cause>" when the walk fails.
Result<Limits> answerBounds(const std::map<std::string, nlohmann::json>& docs,
                            std::string_view name);

// Reduces the limits collected for one location: -1 (no limit) when any entry is -1, otherwise
// the largest entry (0 for no entry).
int64_t settle(const std::vector<int64_t>& entries);

}  // namespace tallyvet::merchant
