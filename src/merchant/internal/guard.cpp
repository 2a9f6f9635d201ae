#include "merchant/internal/guard.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "contracts/jsonguard/jsonguard.h"
#include "json/scanner.h"
#include "merchant/internal/errors.h"
#include "merchant/internal/schema.h"

namespace tallyvet::merchant::internal {

namespace {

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

}  // namespace

Status answerSize(std::string_view body, const jsonguard::Guard& limits) {
  Status s = limits.Check(body);
  if (s) return s;
  const Error& e = s.error();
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
  return Fail(schemaError(where, false, "", e));
}

Status checkKeys(std::string_view body, const validators& v) {
  json::Scanner sc(body);
  json::Token t;
  // The keys of the open objects, innermost last: each open container remembers where its keys
  // begin (arrays hold none). A large object gets a set, so that no object costs quadratic time.
  constexpr std::size_t kLinear = 32;
  struct container {
    std::size_t from = 0;
    bool object = false;
    std::unique_ptr<std::unordered_set<std::string_view>> set{};
  };
  std::vector<container> open;
  std::vector<std::string_view> keys;
  // The keys written with escapes, decoded; each kept where it was put (keys points into them).
  std::vector<std::unique_ptr<std::string>> unescaped;
  while (sc.Next(t)) {
    switch (t.kind) {
      case json::Kind::kBeginObject:
      case json::Kind::kBeginArray:
        open.push_back({keys.size(), t.kind == json::Kind::kBeginObject, nullptr});
        break;
      case json::Kind::kEndObject:
      case json::Kind::kEndArray:
        if (!open.empty()) {
          keys.resize(open.back().from);
          open.pop_back();
        }
        break;
      case json::Kind::kKey: {
        std::string_view raw = sc.Text(t);
        std::string_view key = raw.substr(1, raw.size() - 2);
        if (t.escaped) {
          auto k = json::Unescape(raw);
          if (!k) return Fail(schemaError("not a JSON document"));
          key = *unescaped.emplace_back(std::make_unique<std::string>(std::move(*k)));
        }
        if (open.empty() || !open.back().object) {
          return Fail(schemaError("an object repeats a key"));
        }
        container& c = open.back();
        bool repeated = false;
        if (c.set) {
          repeated = !c.set->insert(key).second;
        } else {
          for (std::size_t i = c.from; i < keys.size() && !repeated; i++) repeated = keys[i] == key;
          if (!repeated && keys.size() - c.from >= kLinear) {
            c.set = std::make_unique<std::unordered_set<std::string_view>>(keys.begin() + c.from,
                                                                           keys.end());
            c.set->insert(key);
          }
        }
        if (repeated) return Fail(schemaError("an object repeats a key"));
        keys.push_back(key);
        if (!v.declared.contains(key) && v.declaredFolded.contains(foldASCII(key))) {
          return Fail(schemaError("a key differs from a declared property only by case"));
        }
        break;
      }
      default: break;
    }
  }
  if (sc.Failed()) return Fail(schemaError("not a JSON document"));
  return Ok();
}

}  // namespace tallyvet::merchant::internal
