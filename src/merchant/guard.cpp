/*
 * Rejects an answer from its raw bytes. One pass holds the body to size limits; the other walks
 * its tokens and compares each object key with the keys already met in that object and with the
 * declared names. Both report failure as a schema error with a fixed phrase, and the size pass
 * also attaches the jsonguard error behind it.
 */
#include "merchant/guard.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "contracts/jsonguard/jsonguard.h"
#include "json/scanner.h"
#include "merchant/schema.h"

namespace tallyvet::merchant::internal {

namespace {

// Each multi-byte branch advances i by one less than the sequence length, because the loop's own
// increment covers the last byte. A sequence cut short at the end of s compares unequal and goes
// through byte by byte.
std::string foldASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    // The two non-ASCII letters that fold to ASCII ones: U+017F (long s), U+212A (Kelvin sign).
    if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += LowerASCII(s[i]);
    }
  }
  return out;
}

Error keyFailure(const char* where) { return schemaError({where, false, "", std::nullopt}); }

}  // namespace

Status answerSize(std::string_view body, const Limits& limits) {
  jsonguard::Limits l;
  l.MaxArrayItems = limits.MaxArrayItems;
  l.MaxObjectMembers = limits.MaxObjectMembers;
  l.Items = limits.Items;
  l.Members = limits.Members;
  Status s = jsonguard::CheckLimits(body, l);
  if (s) return s;
  const Error& e = s.error();
  // Stays the wording when none of the errors tested below matches.
  const char* where = "beyond the limits of an answer";
  if (Is(e, jsonguard::ErrNotJSON)) {
    where = "not a JSON document";
  } else if (Is(e, jsonguard::ErrNumberTooLong) || Is(e, jsonguard::ErrExponentTooLarge)) {
    where = "a number literal too long or with too large an exponent";
  } else if (Is(e, jsonguard::ErrTooDeep)) {
    where = "nested deeper than an answer may be";
  } else if (Is(e, jsonguard::ErrTooManyItems) || Is(e, jsonguard::ErrTooManyMembers)) {
    where = "an array or object larger than any the contract allows";
  }
  return Fail(schemaError({where, false, "", e}));
}

Status checkKeys(std::string_view body, const validators& v) {
  json::Scanner sc(body);
  json::Token t;
  // The keys seen so far in each open object (arrays hold an unused entry).
  std::vector<std::unordered_set<std::string>> open;
  while (sc.Next(t)) {
    switch (t.kind) {
      case json::Kind::kBeginObject:
      case json::Kind::kBeginArray:
        // Arrays push an entry too, so each end token pops its own level and back() is the
        // innermost object when a key arrives.
        open.emplace_back();
        break;
      case json::Kind::kEndObject:
      case json::Kind::kEndArray:
        if (!open.empty()) open.pop_back();
        break;
      case json::Kind::kKey: {
        std::string_view raw = sc.Text(t);
        std::string key;
        if (t.escaped) {
          auto k = json::Unescape(raw);
          if (!k) return Fail(keyFailure("not a JSON document"));
          key = std::move(*k);
        } else {
          // The raw text still carries its quotes: "id" is 4 bytes, of which the middle 2 are
          // kept.
          key.assign(raw.substr(1, raw.size() - 2));
        }
        // Repeats count within one object only: {"a":{"a":1}} passes, {"a":1,"a":2} fails.
        if (open.empty() || !open.back().insert(key).second) {
          return Fail(keyFailure("an object repeats a key"));
        }
        // An exact declared name passes, and so does an unrelated unknown key. With "amount"
        // declared, "Amount" is refused because only its folded form matches.
        if (v.declared.count(key) == 0 && v.declaredFolded.count(foldASCII(key)) != 0) {
          return Fail(keyFailure("a key differs from a declared property only by case"));
        }
        break;
      }
      default:
        break;
    }
  }
  // Next also returns false on broken input, so the end of the loop alone does not prove the
  // document was complete.
  if (sc.Failed()) return Fail(keyFailure("not a JSON document"));
  return Ok();
}

}  // namespace tallyvet::merchant::internal
