/*
 * Turns an answer body into the tree the schema check walks, or refuses it with a schemaError.
 * answerSize applies the size limits and names which kind of limit broke. keyedDocument then reads
 * the tokens once, keeping a stack of the containers still open, and tests each key as it is
 * placed, so a bad key stops the reading at once. Numbers go through numberValue, which settles
 * how overlong and overflowing literals are stored.
 */
#include "merchant/internal/guard.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "contracts/jsonguard/jsonguard.h"
#include "json/scanner.h"
#include "merchant/internal/errors.h"
#include "merchant/internal/schema.h"

namespace tallyvet::merchant::internal {

namespace {

// Lower-cases ASCII letters and maps the two listed characters to s and k, so "Customer_Ref" gives
// "customer_ref"; other bytes pass through LowerASCII. Near the end of s, compare looks at the
// bytes that remain, so a cut-off sequence just fails to match. Each special branch skips one byte
// less than the character's length because the loop adds the last step.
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
  // The size error goes along as the cause, so a caller can still tell which limit was hit; an
  // error that none of the tests above matched keeps the general text.
  return Fail(schemaError(where, false, "", e));
}

namespace {

constexpr double kLargestDouble = std::numeric_limits<double>::max();

// The value of a number literal, as the tree's parser reads it: an integer literal in 64 bits
// (unsigned unless negative), anything else a double, whose overflow is the largest finite
// double of its sign.
nlohmann::json numberValue(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.front() == '-') {
      std::int64_t n = 0;
      auto [at, ec] = std::from_chars(first, last, n);
      if (ec == std::errc() && at == last) return nlohmann::json(n);
    } else {
      std::uint64_t n = 0;
      auto [at, ec] = std::from_chars(first, last, n);
      if (ec == std::errc() && at == last) return nlohmann::json(n);
    }
  }
  // Integers that do not fit 64 bits also arrive here: 18446744073709551615 stays an unsigned
  // integer, while 18446744073709551616 becomes a double.
  double d = 0;
  auto [at, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large, or too small for a normal double: the C library rounds it as the parser does.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    // from_chars leaves d at 0 when out of range, so the literal is read again: 1e400 comes back
    // infinite and is clamped below, 1e-400 comes back as 0. The fixed "C" locale keeps the
    // decimal point a dot whatever the process locale is, and the string copy supplies the
    // terminating null.
    d = strtod_l(std::string(literal).c_str(), nullptr, c);
  }
  if (!std::isfinite(d)) d = literal.front() == '-' ? -kLargestDouble : kLargestDouble;
  return nlohmann::json(d);
}

}  // namespace

Result<nlohmann::json> keyedDocument(std::string_view body, const validators& v) {
  json::Scanner sc(body);
  json::Token t;
  nlohmann::json root;
  // The containers being filled, innermost last; slot is where the next member's value goes.
  std::vector<nlohmann::json*> open;
  // Set by each accepted key and used by the value that follows it; arrays do not use it.
  nlohmann::json* slot = nullptr;
  // Puts a value at the current position and returns its address in the tree, which the begin
  // cases push on the stack. Those addresses stay good because an array grows only while it is the
  // innermost container, when no pointer to one of its items is on the stack.
  auto place = [&](nlohmann::json value) -> nlohmann::json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    if (open.back()->is_array()) {
      auto& items = open.back()->get_ref<nlohmann::json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot = std::move(value);
    return slot;
  };
  while (sc.Next(t)) {
    switch (t.kind) {
      case json::Kind::kBeginObject: open.push_back(place(nlohmann::json::object())); break;
      case json::Kind::kBeginArray: open.push_back(place(nlohmann::json::array())); break;
      case json::Kind::kEndObject:
      case json::Kind::kEndArray:
        if (!open.empty()) open.pop_back();
        break;
      case json::Kind::kKey: {
        std::string_view raw = sc.Text(t);
        // The token text includes its quotes, hence the cut at both ends.
        std::string key(raw.substr(1, raw.size() - 2));
        if (t.escaped) {
          auto k = json::Unescape(raw);
          if (!k) return Fail(schemaError("not a JSON document"));
          key = std::move(*k);
        }
        if (open.empty() || !open.back()->is_object()) {
          return Fail(schemaError("an object repeats a key"));
        }
        // An exact match passes first, and a name unlike any declared one passes too. With
        // "amount" declared, "Amount" is refused but "note" is not. The test does not depend on
        // which object holds the key.
        if (!v.declared.contains(key) && v.declaredFolded.contains(foldASCII(key))) {
          return Fail(schemaError("a key differs from a declared property only by case"));
        }
        // emplace leaves an existing member alone and reports it, which is how a duplicate shows.
        // The null holds the place until the value arrives.
        auto [member, added] =
            open.back()->get_ref<nlohmann::json::object_t&>().emplace(std::move(key), nullptr);
        if (!added) return Fail(schemaError("an object repeats a key"));
        slot = &member->second;
        break;
      }
      case json::Kind::kString: {
        std::string_view raw = sc.Text(t);
        if (!t.escaped) {
          place(std::string(raw.substr(1, raw.size() - 2)));
          break;
        }
        auto text = json::Unescape(raw);
        if (!text) return Fail(schemaError("not a JSON document"));
        place(std::move(*text));
        break;
      }
      case json::Kind::kNumber: place(numberValue(sc.Text(t))); break;
      case json::Kind::kTrue: place(true); break;
      case json::Kind::kFalse: place(false); break;
      case json::Kind::kNull: place(nullptr); break;
      case json::Kind::kEnd: break;
    }
  }
  // The loop ends both at the end of the body and on a scan error, so a partly built tree must be
  // ruled out here.
  if (sc.Failed()) return Fail(schemaError("not a JSON document"));
  return root;
}

}  // namespace tallyvet::merchant::internal
