/*
 * Checks merchant references against three RE2 patterns, compiled once on first use.
 */
#include "merchant/wire.h"

#include <re2/re2.h>

namespace tallyvet::merchant {

using namespace internal;

namespace {

struct patterns {
  RE2 reference{kReferencePattern};
  RE2 cardRun{kCardRunPattern};
  RE2 uuid{kCanonicalUUIDPattern};
};

const patterns& compiled() {
  static const patterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool internal::cardShapedRef(std::string_view text) {
  const patterns& p = compiled();
  // 12345678-1234-4234-8234-123456789012 contains a card run, but as a whole it is a UUID and so
  // is not card-shaped.
  return RE2::PartialMatch(piece(text), p.cardRun) && !RE2::FullMatch(piece(text), p.uuid);
}

bool ValidReference(std::string_view text) {
  return RE2::FullMatch(piece(text), compiled().reference) && !cardShapedRef(text);
}

}  // namespace tallyvet::merchant
