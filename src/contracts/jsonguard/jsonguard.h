// A cheap streaming check that bytes are one JSON document within fixed limits: nesting depth,
// number literal size, and items of arrays and members of objects, in general or at specific
// locations. It runs before any document tree is built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet::jsonguard {

// Locations: the root is ""; an object member adds "/" and the member name escaped as a JSON
// pointer token ("~" -> "~0", "/" -> "~1"); an array element adds "/*" whatever its index.
struct Limits {
  int64_t MaxArrayItems = 0;     // items of any array without a specific limit; <= 0: no limit
  int64_t MaxObjectMembers = 0;  // members of any object without a specific limit; <= 0: none
  std::map<std::string, int64_t> Items;    // specific item limits by location (> 0 to count)
  std::map<std::string, int64_t> Members;  // specific member limits by location (> 0 to count)
};

extern const Error ErrNotJSON;        // "jsonguard: not a JSON document"
extern const Error ErrTooDeep;        // "jsonguard: the document nests deeper than 64 levels"
extern const Error ErrNumberTooLong;  // "jsonguard: a number literal is longer than 32 characters"
extern const Error ErrExponentTooLarge;  // "jsonguard: a number literal's exponent is beyond ±400"
extern const Error
    ErrTooManyItems;  // "jsonguard: an array holds more items than the caller allows"
extern const Error
    ErrTooManyMembers;  // "jsonguard: an object holds more members than the caller allows"

// Nothing when data is one JSON document within limits; otherwise one of the six errors above
// (returned as the sentinel itself).
Status CheckLimits(std::string_view data, const Limits& limits);

struct Tracked;  // jsonguard.cpp

// Limits prepared once for many documents: Check(data) is CheckLimits(data, limits) without
// reading the locations of limits again. Immutable; used by many threads at once.
class Guard {
 public:
  explicit Guard(const Limits& limits);
  Status Check(std::string_view data) const;

 private:
  int64_t maxArrayItems_;
  int64_t maxObjectMembers_;
  std::shared_ptr<const Tracked> root_;  // null when no location has a limit of its own
};

// CheckLimits without item or member limits: syntax, depth and number literals only.
Status Check(std::string_view data);

}  // namespace tallyvet::jsonguard
