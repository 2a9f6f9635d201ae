/*
 * Turns parsed JSON Schemas into per-location size limits for one answer document. decodeResources
 * produces the document map; answerBounds starts a boundsWalk at the named schema, and the walk
 * follows references and subschemas, appending an entry to the current location for every array or
 * object schema it meets there. settle then reduces each location's entries to one number, where
 * -1 stands for no limit. The walk borrows the document map and points into it, so the map must
 * stay alive and unchanged until the walk ends.
 */
#include "merchant/bounds/bounds.h"
#include "base/quote.h"
#include "base/uri.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>

#include "contracts/schemas/schemas.h"
#include "json/pointer.h"

namespace tallyvet::merchant {

using nlohmann::json;

namespace {

// ---- the walk ----

struct resolved {
  // Borrowed from the document map, not owned.
  const json* node;
  std::string doc;   // identifier of the document the target lives in
  std::string full;  // identifier + "#" + fragment
};

// Unsigned values above INT64_MAX are clamped to it instead of wrapping negative. A number written
// as 10.0 is a float to the parser and gives nullopt, which the walk records as no limit.
std::optional<int64_t> integerOf(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return std::nullopt;
}

struct boundsWalk {
  const std::map<std::string, json>& docs;
  std::map<std::string, std::vector<int64_t>> items;
  std::map<std::string, std::vector<int64_t>> members;
  // Keyed by target, location and conditional: the same target adds separate entries at another
  // location, and records -1 instead of its limit when reached conditionally.
  std::set<std::tuple<std::string, std::string, bool>> visited;

  // docID is the base for relative references, so a target's own references must be resolved
  // against the target's document. The identifier without its fragment selects the document; the
  // fragment is then followed as a JSON Pointer, an empty one meaning the whole document. Each
  // token must name an object member, so a pointer that steps into an array does not resolve.
  Result<resolved> resolve(const std::string& ref, const std::string& docID) const {
    Result<URIReference> base = ParseURIReference(docID);
    if (!base) return Fail(Prefix("reference " + Quote(ref), base.error()));
    Result<URIReference> r = ParseURIReference(ref);
    if (!r) return Fail(Prefix("reference " + Quote(ref), r.error()));
    URIReference target = ResolveURIReference(*base, *r);
    const std::string fragment = target.fragment.value_or("");
    target.fragment.reset();
    const std::string id = FormatURIReference(target);
    auto it = docs.find(id);
    if (it == docs.end()) {
      return Fail(Error::New("reference " + Quote(ref) + ": no document " + id));
    }
    const json* node = &it->second;
    std::string_view ptr = fragment;
    if (!ptr.empty()) {
      if (ptr.front() == '/') ptr.remove_prefix(1);
      std::size_t start = 0;
      while (true) {
        const std::size_t slash = ptr.find('/', start);
        // For "$defs/item" the first pass takes "$defs" (slash at 5) and moves start to 6; the
        // second finds no slash, takes "item" and stops.
        const std::optional<std::string> seg = ::tallyvet::json::UnescapePointerToken(ptr.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (!seg || !node->is_object() || !node->contains(*seg)) {
          return Fail(Error::New("reference " + Quote(ref) + " does not resolve"));
        }
        node = &node->at(*seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    }
    return resolved{node, id, id + "#" + fragment};
  }

  // loc changes only on entering a property or an array element; $ref, allOf, anyOf, oneOf, then
  // and else describe the same value and keep it. Once conditional is true it stays true for
  // everything below.
  Status walk(const json& node, const std::string& docID, const std::string& loc, bool conditional,
              int depth) {
    // Boolean schemas and other non-objects add no entries.
    if (!node.is_object()) return Ok();
    // This is what ends a schema that contains itself through a property: the location grows each
    // turn (/child, /child/child), so visited does not match. Such a schema fails the walk.
    if (depth > kMaxBoundsDepth) {
      return Fail(Error::New("references nest deeper than " + std::to_string(kMaxBoundsDepth) +
                             " at " + Quote(loc)));
    }
    const int next = depth + 1;

    if (auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
      Result<resolved> target = resolve(ref->get<std::string>(), docID);
      if (!target) return Fail(target.error());
      // The key goes in before the target is walked, so a cycle of references at one location
      // ends. Skipping a repeat loses nothing, as it would add the same entries again. Keywords
      // beside $ref are still read afterwards.
      if (visited.emplace(target->full, loc, conditional).second) {
        if (Status st = walk(*target->node, target->doc, loc, conditional, next); !st) return st;
      }
    }

    if (isArrayNode(node)) {
      std::optional<int64_t> max;
      if (auto m = node.find("maxItems"); m != node.end()) max = integerOf(*m);
      // A limit inside a conditional branch need not hold for a valid answer, so it is recorded as
      // -1. maxItems 50 gives 50 on the plain path and -1 under anyOf.
      items[loc].push_back(conditional || !max ? -1 : *max);
    }
    // Only an object-valued additionalProperties marks a map whose maxProperties is used. A schema
    // with just properties records -1, which also cancels a map limit found at the same location.
    if (auto ap = node.find("additionalProperties"); ap != node.end() && ap->is_object()) {
      std::optional<int64_t> max;
      if (auto m = node.find("maxProperties"); m != node.end()) max = integerOf(*m);
      members[loc].push_back(conditional || !max ? -1 : *max);
    } else if (node.contains("properties")) {
      members[loc].push_back(-1);
    }

    if (auto props = node.find("properties"); props != node.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        // Escaping keeps a name containing a slash as one step: "a/b" becomes "a~1b".
        if (Status st = walk(*it, docID, loc + "/" + ::tallyvet::json::EscapePointerToken(it.key()),
                             conditional, next);
            !st) {
          return st;
        }
      }
    }
    if (auto it = node.find("items"); it != node.end()) {
      if (Status st = walk(*it, docID, loc + "/*", conditional, next); !st) return st;
    }
    if (auto pi = node.find("prefixItems"); pi != node.end() && pi->is_array()) {
      for (const json& sub : *pi) {
        if (Status st = walk(sub, docID, loc + "/*", conditional, next); !st) return st;
      }
    }
    // Every allOf branch applies, so conditional passes through unchanged, unlike the branches
    // below.
    if (auto all = node.find("allOf"); all != node.end() && all->is_array()) {
      for (const json& sub : *all) {
        if (Status st = walk(sub, docID, loc, conditional, next); !st) return st;
      }
    }
    for (const char* kw : {"anyOf", "oneOf"}) {
      if (auto any = node.find(kw); any != node.end() && any->is_array()) {
        for (const json& sub : *any) {
          if (Status st = walk(sub, docID, loc, true, next); !st) return st;
        }
      }
    }
    for (const char* kw : {"then", "else"}) {
      if (auto branch = node.find(kw); branch != node.end()) {
        if (Status st = walk(*branch, docID, loc, true, next); !st) return st;
      }
    }
    return Ok();
  }

  // items or prefixItems count even without a type, and a type list such as ["array","null"]
  // counts as well.
  static bool isArrayNode(const json& node) {
    if (node.contains("items") || node.contains("prefixItems")) return true;
    auto t = node.find("type");
    if (t == node.end()) return false;
    if (t->is_string()) return *t == "array";
    if (t->is_array()) {
      return std::any_of(t->begin(), t->end(), [](const json& v) { return v == "array"; });
    }
    return false;
  }
};

}  // namespace

// The loosest entry wins because the entries don't say which schemas apply together; a smaller one
// could refuse a valid answer. {10, 50} gives 50 and {10, -1} gives -1.
int64_t settle(const std::vector<int64_t>& entries) {
  int64_t best = 0;
  for (int64_t e : entries) {
    if (e == -1) return -1;
    best = std::max(best, e);
  }
  return best;
}

// The parser's exceptions are turned into an error here. The first document that fails, in
// identifier order, discards those already parsed.
Result<std::map<std::string, json>> decodeResources(
    const std::map<std::string, std::string>& resources) {
  std::map<std::string, json> out;
  for (const auto& [id, bytes] : resources) {
    try {
      out.emplace(id, json::parse(bytes));
    } catch (const json::exception& e) {
      return Fail(Prefix("merchant: schema " + id, Error::New(e.what())));
    }
  }
  return out;
}

Result<Limits> answerBounds(const std::map<std::string, json>& docs, std::string_view name) {
  const std::string id = std::string(schemas::kContractBase) + std::string(name);
  auto doc = docs.find(id);
  if (doc == docs.end()) {
    return Fail(Error::New("merchant: bounds: no schema " + std::string(name)));
  }
  boundsWalk w{docs, {}, {}, {}};
  if (Status st = w.walk(doc->second, id, "", false, 0); !st) {
    return Fail(Prefix("merchant: bounds of " + std::string(name), st.error()));
  }
  Limits out;
  out.MaxArrayItems = kGeneralArrayItems;
  out.MaxObjectMembers = kGeneralObjectMembers;
  for (const auto& [loc, entries] : w.items) {
    // Both -1 and 0 leave the location without an entry of its own. One plain array at
    // /transactions with maxItems 100 collects {100} and sets 100.
    if (int64_t n = settle(entries); n > 0) out.Items[loc] = n;
  }
  for (const auto& [loc, entries] : w.members) {
    if (int64_t n = settle(entries); n > 0) out.Members[loc] = n;
  }
  return out;
}

}  // namespace tallyvet::merchant
