// The compiler: a registry of schema documents (by URI, embedded $id and anchors), and the build of
// a Program graph from one entry point. The build is iterative (a work queue), so deeply nested
// schemas cannot overflow the stack while compiling.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "jsonschema/internal.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/uri.h"

namespace tallyvet::jsonschema {

using detail::json;

namespace {

constexpr std::string_view kDialect = kDraft202012;
constexpr std::string_view kDialect07 = "http://json-schema.org/draft-07/schema";
constexpr std::string_view kVocabPrefix = "https://json-schema.org/draft/2020-12/vocab/";

// Adds the "jsonschema: " prefix, so callers pass just the text after it.
Error SchemaError(std::string text) { return Error::New("jsonschema: " + std::move(text)); }

// Drops one trailing '#', so "x.json#" and "x.json" count as the same URI. A fragment with text in
// it is kept, and AddDocument refuses such a resource URI later.
std::string StripEmptyFragment(std::string uri) {
  if (!uri.empty() && uri.back() == '#') uri.pop_back();
  return uri;
}

// What a "$schema" names: one of the dialects read here, another dialect of json-schema.org, or
// a meta-schema of the caller's (located like any document, its $vocabulary read).
enum class Dialect : uint8_t { k202012, k07, kUnsupported, kMetaSchema };

// Sorts a "$schema" value by text alone, without loading anything. A json-schema.org URI for
// 2019-09 gives kUnsupported. One with "/2020-12/" in its path that is not the dialect URI itself
// gives kMetaSchema, and VocabOf then has to locate it like a document.
Dialect DialectOf(std::string_view named) {
  std::string uri = StripEmptyFragment(std::string(named));
  if (uri == kDialect) return Dialect::k202012;
  if (uri == kDialect07) return Dialect::k07;
  // The exact matches must come first: the draft-07 URI also contains "json-schema.org/" and lacks
  // "/2020-12/", so this test would call it unsupported.
  if (uri.find("json-schema.org/") != std::string::npos &&
      uri.find("/2020-12/") == std::string::npos) {
    return Dialect::kUnsupported;
  }
  return Dialect::kMetaSchema;
}

// The text is built before the payload because uri is moved away in the return statement.
Error UnsupportedDialectError(std::string uri) {
  std::string text = "jsonschema: unsupported dialect " + uri;
  return Error::WithPayload(UnsupportedDialect{std::move(uri)}, std::move(text));
}

// Whether a schema object names draft-07 in "$schema" (otherwise: as inherited).
bool NamesDraft07(const json& v, bool inherited) {
  // A string "$schema" decides by itself, so one that names something other than draft-07 gives
  // false even when the inherited value is true. A "$schema" that is not a string keeps the
  // inherited value here; VocabOf reports it as an error when a schema of that resource is built.
  if (!v.is_object()) return inherited;
  auto s = v.find("$schema");
  if (s == v.end() || !s->is_string()) return inherited;
  return DialectOf(s->get_ref<const std::string&>()) == Dialect::k07;
}

// One registered JSON document. ResourceEntry, Loc and the builder's work items hold plain
// pointers to it, so it must stay at one address while they are in use; the deque in Impl gives
// that.
struct Document {
  std::string uri;
  // Loc::value and the builder's work items point into this tree, so it must not change or go away
  // during a build.
  std::shared_ptr<const json> root;
  // Filled by Scan, then sorted by pointer with one entry per pointer. The entry for "" exists
  // after a successful scan whatever the root holds, which is why NodeAt can find a resource for a
  // pointer in the document.
  std::vector<std::pair<std::string, std::string>> roots;  // (pointer, base URI) of resources
  bool draft07 = false;                                    // the dialect of a root that names none
};

// What one base URI stands for: a place in a document and the anchor names declared there. A
// document whose root "$id" differs from the URI it was added under has a single entry shared by
// both keys, so an anchor is found through either.
struct ResourceEntry {
  const Document* doc = nullptr;
  // Empty for the document root. Locate puts it before a pointer fragment: with a resource at
  // "/$defs/x", the fragment "/properties/a" reads "/$defs/x/properties/a" of the document.
  std::string ptr;                                       // pointer of the resource root inside doc
  std::unordered_map<std::string, std::string> anchors;  // name -> pointer inside doc
  // These names are in anchors as well. The set serves to decide whether a "$dynamicRef" stays
  // dynamic and which nodes ResourceFor must build up front.
  std::unordered_set<std::string> dynamic;               // names of $dynamicAnchor
};

// Which keyword groups Fill reads for the schemas of one resource. The defaults are those of a
// 2020-12 schema, where "format" is an annotation and the compiler's assert_format setting decides
// whether it is checked.
struct Vocab {
  bool applicator = true;
  bool unevaluated = true;
  bool validation = true;
  bool format_annotation = true;
  bool format_assertion = false;
  bool content = true;
  // Draft-07: "$ref" overrides its siblings, "items" may be an array ("additionalItems" after
  // it), and the keywords draft-07 does not have (prefixItems, dependentSchemas, …) are ignored.
  bool draft07 = false;
};

// Keeps the defaults but switches off the unevaluated group, so Fill passes over
// "unevaluatedItems" and "unevaluatedProperties" in draft-07 schemas.
Vocab Draft07Vocab() {
  Vocab v;
  v.unevaluated = false;
  v.draft07 = true;
  return v;
}

// The result of resolving a reference. The pointer counts from the document root, not from the
// resource root, and value points into the document's tree without owning it.
struct Loc {
  const Document* doc;
  std::string ptr;
  const json* value;
};

// Accepts "a-1" and "_x", refuses "", "1a" and "a:b". Since a name cannot start with '/', Locate
// can tell an anchor from a JSON pointer by the first character of the fragment.
bool IsAnchorName(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Follows a JSON pointer one token at a time and returns null for a malformed pointer, a missing
// key, a bad index or a step into a scalar. The result points into root, so it is valid as long as
// that tree is.
const json* WalkPointer(const json& root, std::string_view pointer) {
  std::vector<std::string> tokens;
  if (!detail::SplitPointer(pointer, tokens)) return nullptr;
  const json* cur = &root;
  for (const std::string& t : tokens) {
    if (cur->is_object()) {
      auto it = cur->find(t);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // An array index has one spelling: "0" and "12" are read, while "", "01" and "-" are
      // refused. The limit of nine digits keeps idx at or below 999999999, so the sum below cannot
      // overflow.
      if (t.empty() || t.size() > 9 || (t.size() > 1 && t[0] == '0')) return nullptr;
      size_t idx = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Keywords whose value is one subschema, an array of subschemas, or an object of subschemas.
const std::set<std::string_view>& SingleSchemaKeywords() {
  // These sets steer Scan. An "$id" or anchor beneath a keyword missing from them is not
  // registered, so a new keyword that holds schemas needs an entry here as well as handling in
  // Fill.
  static const std::set<std::string_view> k = {"additionalProperties",
                                               "propertyNames",
                                               "items",
                                               "contains",
                                               "not",
                                               "if",
                                               "then",
                                               "else",
                                               "unevaluatedItems",
                                               "unevaluatedProperties",
                                               "contentSchema"};
  return k;
}
const std::set<std::string_view>& ArraySchemaKeywords() {
  static const std::set<std::string_view> k = {"allOf", "anyOf", "oneOf", "prefixItems"};
  return k;
}
const std::set<std::string_view>& MapSchemaKeywords() {
  static const std::set<std::string_view> k = {"$defs", "properties", "patternProperties",
                                               "dependentSchemas", "dependencies"};
  return k;
}
// The same for draft-07 ("items" is either).
const std::set<std::string_view>& SingleSchemaKeywords07() {
  static const std::set<std::string_view> k = {"additionalItems",
                                               "additionalProperties",
                                               "propertyNames",
                                               "items",
                                               "contains",
                                               "not",
                                               "if",
                                               "then",
                                               "else"};
  return k;
}
const std::set<std::string_view>& ArraySchemaKeywords07() {
  // "items" also stands in the draft-07 single set; Scan picks the right one by testing whether
  // the value is an array.
  static const std::set<std::string_view> k = {"allOf", "anyOf", "oneOf", "items"};
  return k;
}
const std::set<std::string_view>& MapSchemaKeywords07() {
  static const std::set<std::string_view> k = {"definitions", "properties", "patternProperties",
                                               "dependencies"};
  return k;
}

}  // namespace

// The state behind a Compiler, kept from one compile to the next: documents added by the caller or
// fetched by the loader stay registered, so later compiles find them without loading again.
struct Compiler::Impl {
  // A deque, because adding a document must not move the earlier ones: a reference met during a
  // build may load a document while pointers to others are held.
  std::deque<Document> docs;
  // Keyed by absolute URI without a fragment. Entries are shared pointers so that two URIs can
  // name one entry and an entry stays put when the map grows.
  std::unordered_map<std::string, std::shared_ptr<ResourceEntry>> resources;
  std::function<Result<std::string>(const std::string&)> loader;
  // Copied into a Document when it is added, so a change affects documents added or loaded
  // afterwards, not those already registered.
  bool default_draft07 = false;
  // This flag and the next are read while nodes are filled. Changing them affects later compiles;
  // schemas already built keep what they were built with.
  bool assert_format = true;
  bool assert_content = false;

  // Patterns compiled once per compiler, shared by every schema it compiles (RE2 and the
  // automata are immutable and safe to use from many threads).
  struct Pattern {
    std::shared_ptr<const detail::Regex> re;  // null when RE2 cannot compile it
    std::string error;
  };
  // Keyed by pattern source. Patterns that fail to compile are kept too, with a null re and their
  // error text, so a repeated bad pattern is not compiled again.
  std::unordered_map<std::string, Pattern> patterns;
  const Pattern& PatternOf(const std::string& source);

  Status AddDocument(const std::string& uri, std::shared_ptr<const json> root);
  Status Scan(Document& doc);
  Result<std::shared_ptr<ResourceEntry>> FindOrLoad(const std::string& base);
  Result<Loc> Locate(const std::string& uri);
};

// Schema documents nest at most this deep (JSON levels); deeper documents are refused before any
// work whose cost grows with the depth.
constexpr size_t kMaxDocumentDepth = 256;

// Walks with its own stack, so a deep document cannot exhaust the call stack here. The root is
// level 1 and scalars are not counted: an array at level 257 is refused, while a number at that
// level, inside a container at level 256, passes.
static bool TooDeep(const json& root) {
  std::vector<std::pair<const json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (d > kMaxDocumentDepth) return true;
    for (const json& c : *v) stack.emplace_back(&c, d + 1);
  }
  return false;
}

// Registers one parsed document under its URI and, through Scan, its embedded resources. A URI
// with a non-empty fragment is refused, as the registry is keyed by base URI and fragments are
// handled in Locate.
Status Compiler::Impl::AddDocument(const std::string& uri_in, std::shared_ptr<const json> root) {
  if (TooDeep(*root)) {
    return Fail(SchemaError("resource " + uri_in + " nests deeper than " +
                            std::to_string(kMaxDocumentDepth) + " levels"));
  }
  std::string uri, fragment;
  detail::SplitFragment(uri_in, uri, fragment);
  if (!fragment.empty()) return Fail(SchemaError("resource URI " + uri_in + " has a fragment"));
  // The URI may be taken by another document or by an "$id" embedded in one; both count as known.
  if (resources.contains(uri)) return Fail(SchemaError("resource " + uri + " is already known"));
  docs.push_back(Document{uri, std::move(root), {}, default_draft07});
  Document& doc = docs.back();
  auto entry = std::make_shared<ResourceEntry>();
  entry->doc = &doc;
  // Must be in place before Scan, which looks up the entry for doc.uri when it handles the root.
  resources[uri] = entry;
  if (Status s = Scan(doc); !s) {
    // Forget everything this document registered, so a failed add leaves no trace.
    for (auto it = resources.begin(); it != resources.end();) {
      it = it->second->doc == &doc ? resources.erase(it) : std::next(it);
    }
    // Comes after the loop, which still compares against the address of doc. Scan adds no
    // documents, so this one is still the last in the deque.
    docs.pop_back();
    return s;
  }
  return Ok();
}

// Walks the places where subschemas may stand and records resources, anchors and resource roots.
// Each item carries the base URI and dialect it inherits, so the order in which siblings are
// visited does not matter; a parent is handled before its children, which lets them find its
// resource entry.
Status Compiler::Impl::Scan(Document& doc) {
  struct Item {
    const json* v;
    std::string ptr;
    std::string base;
    bool draft07;  // the dialect the schema is read in
  };
  std::vector<Item> stack;
  // The root's own "$schema" wins over the document's default dialect.
  stack.push_back({doc.root.get(), "", doc.uri, NamesDraft07(*doc.root, doc.draft07)});
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    // Boolean schemas carry no keywords, and values that are not schemas at all are left for Fill
    // to report if they are ever built. A root of this kind still needs its entry in roots.
    if (!it.v->is_object()) {
      if (it.ptr.empty()) doc.roots.emplace_back("", doc.uri);
      continue;
    }
    const json& v = *it.v;
    std::shared_ptr<ResourceEntry> entry;
    std::string id_anchor;  // draft-07: the location an "$id" names ("#foo")
    auto id = v.find("$id");
    if (it.draft07 && v.contains("$ref")) id = v.end();  // draft-07: $ref hides its siblings
    bool new_resource = false;
    if (id != v.end()) {
      if (!id->is_string())
        return Fail(SchemaError("$id at " + doc.uri + "#" + it.ptr + " is not a string"));
      Result<std::string> resolved = detail::ResolveURI(it.base, id->get_ref<const std::string&>());
      if (!resolved) {
        return Fail(SchemaError("$id " + id->get<std::string>() + " at " + doc.uri + "#" + it.ptr +
                                ": " + resolved.error().Text()));
      }
      std::string without, frag;
      detail::SplitFragment(*resolved, without, frag);
      // Outside draft-07 a non-empty fragment in "$id" is an error. In draft-07 it may be an
      // anchor name, but a pointer such as "#/definitions/a" is refused.
      if (!frag.empty() && !(it.draft07 && IsAnchorName(frag))) {
        return Fail(SchemaError("$id " + id->get<std::string>() + " at " + doc.uri + "#" + it.ptr +
                                " has a fragment"));
      }
      id_anchor = frag;
      // Draft-07 allows both uses at once. "$id": "#foo" leaves the base as it was, so it starts
      // no resource and just names this place; "other.json#foo" changes the base, starts a
      // resource and makes foo an anchor of it.
      new_resource = frag.empty() || without != it.base;
      if (new_resource) it.base = without;
    }
    if (new_resource) {
      auto found = resources.find(it.base);
      if (found != resources.end()) {
        // A URI may be met again when the root's "$id" resolves to the URI the document was added
        // under. Another place in this document, or another document, claiming the same URI is an
        // error.
        if (found->second->doc != &doc || found->second->ptr != it.ptr) {
          if (!(it.ptr.empty() && found->second->doc == &doc)) {
            return Fail(SchemaError("$id " + it.base + " is declared twice"));
          }
        }
        entry = found->second;
      } else {
        if (it.ptr.empty()) {
          entry = resources[doc.uri];  // the document root: one entry under both names
        } else {
          entry = std::make_shared<ResourceEntry>();
          entry->doc = &doc;
          entry->ptr = it.ptr;
        }
        resources[it.base] = entry;
      }
      // The base recorded here is the one from "$id", so nodes report their location under that
      // URI even when the document was added under a different one.
      doc.roots.emplace_back(it.ptr, it.base);
      // An embedded resource may name its own dialect.
      it.draft07 = NamesDraft07(v, it.draft07);
    } else if (it.ptr.empty()) {
      entry = resources[doc.uri];
      doc.roots.emplace_back("", doc.uri);
    }
    // An object that starts no resource adds its anchors to the resource whose base it inherited.
    if (!entry) {
      auto found = resources.find(it.base);
      if (found == resources.end()) return Fail(SchemaError("no resource for " + it.base));
      entry = found->second;
    }
    if (!id_anchor.empty()) {
      // An "$id" anchor shares the name space of the resource's other anchors, so the same name at
      // a different place is refused rather than replaced.
      auto prev = entry->anchors.find(id_anchor);
      if (prev != entry->anchors.end() && prev->second != it.ptr) {
        return Fail(SchemaError("anchor " + id_anchor + " is declared twice in " + it.base));
      }
      entry->anchors[id_anchor] = it.ptr;
    }
    for (const char* kw : {"$anchor", "$dynamicAnchor"}) {
      if (it.draft07) break;  // no such keywords in draft-07
      auto a = v.find(kw);
      if (a == v.end()) continue;
      if (!a->is_string() || !IsAnchorName(a->get_ref<const std::string&>())) {
        return Fail(SchemaError(std::string(kw) + " at " + doc.uri + "#" + it.ptr +
                                " is not a valid anchor name"));
      }
      const std::string& name = a->get_ref<const std::string&>();
      auto prev = entry->anchors.find(name);
      // The pointer is compared so that one object may give the same name in both "$anchor" and
      // "$dynamicAnchor"; two different places with one name are an error.
      if (prev != entry->anchors.end() && prev->second != it.ptr) {
        return Fail(SchemaError("anchor " + name + " is declared twice in " + it.base));
      }
      entry->anchors[name] = it.ptr;
      if (std::string_view(kw) == "$dynamicAnchor") entry->dynamic.insert(name);
    }
    const auto& singles = it.draft07 ? SingleSchemaKeywords07() : SingleSchemaKeywords();
    const auto& arrays = it.draft07 ? ArraySchemaKeywords07() : ArraySchemaKeywords();
    const auto& maps = it.draft07 ? MapSchemaKeywords07() : MapSchemaKeywords();
    // The value's shape is tested along with the keyword, and a mismatch is skipped without an
    // error, as Fill checks shapes when the schema is built. In draft-07 the siblings of "$ref"
    // are still walked, so schemas under "definitions" beside it register their names.
    for (auto m = v.begin(); m != v.end(); ++m) {
      const std::string& key = m.key();
      if (singles.contains(key) && !m->is_array()) {
        std::string p = it.ptr;
        detail::AppendPointerToken(p, key);
        stack.push_back({&m.value(), std::move(p), it.base, it.draft07});
      } else if (arrays.contains(key) && m->is_array()) {
        for (size_t i = 0; i < m->size(); ++i) {
          // The keywords in the array sets hold no '/' or '~', so they can be joined without
          // escaping. Keys taken from the document go through AppendPointerToken instead.
          stack.push_back(
              {&(*m)[i], it.ptr + "/" + key + "/" + std::to_string(i), it.base, it.draft07});
        }
      } else if (maps.contains(key) && m->is_object()) {
        for (auto s = m->begin(); s != m->end(); ++s) {
          std::string p = it.ptr;
          detail::AppendPointerToken(p, key);
          detail::AppendPointerToken(p, s.key());
          stack.push_back({&s.value(), std::move(p), it.base, it.draft07});
        }
      }
    }
  }
  // Sorting brings equal pointers together, as std::unique needs, and leaves one base URI per
  // pointer for NodeAt and VocabOf to choose from.
  std::sort(doc.roots.begin(), doc.roots.end());
  doc.roots.erase(std::unique(doc.roots.begin(), doc.roots.end(),
                              [](auto& a, auto& b) { return a.first == b.first; }),
                  doc.roots.end());
  return Ok();
}

// Returns the cached pattern or compiles and stores it. The caller must test re for null before
// use. The reference stays valid as the map grows, since unordered_map does not move its elements.
const Compiler::Impl::Pattern& Compiler::Impl::PatternOf(const std::string& source) {
  auto it = patterns.find(source);
  if (it != patterns.end()) return it->second;
  Pattern p;
  p.re = detail::Regex::Compile(source, &p.error);
  return patterns.emplace(source, std::move(p)).first->second;
}

// Returns the entry for a base URI, asking the loader when the registry has none. A loaded
// document goes through AddDocument, so depth limit, "$id" and anchor rules hold for it too. After
// a failure nothing is registered, and the next request for the URI calls the loader again.
Result<std::shared_ptr<ResourceEntry>> Compiler::Impl::FindOrLoad(const std::string& base) {
  if (auto it = resources.find(base); it != resources.end()) return it->second;
  if (!loader) return Fail(SchemaError("no schema document " + base));
  Result<std::string> bytes = loader(base);
  if (!bytes) return Fail(Prefix("jsonschema: load " + base, bytes.error()));
  auto doc = std::make_shared<json>();
  try {
    *doc = json::parse(*bytes);
  } catch (const std::exception& e) {
    return Fail(SchemaError("load " + base + ": not JSON: " + e.what()));
  }
  if (Status s = AddDocument(base, std::move(doc)); !s) return Fail(s.error());
  // The lookup finds an entry because AddDocument registered the document under base, even if its
  // root "$id" gave it a second name.
  return resources[base];
}

// Resolves an absolute URI to a place in a document. The part before '#' picks the resource,
// loading it if needed; the rest is empty for the resource root, a JSON pointer if it starts with
// '/', or else an anchor name.
Result<Loc> Compiler::Impl::Locate(const std::string& uri) {
  std::string base, raw_fragment, fragment;
  detail::SplitFragment(uri, base, raw_fragment);
  // Decoding comes before the pointer is read: "#/%24defs/x" becomes "/$defs/x".
  if (!detail::PercentDecode(raw_fragment, fragment)) {
    return Fail(SchemaError("reference " + uri + " has a malformed fragment"));
  }
  auto entry = FindOrLoad(base);
  if (!entry) return Fail(entry.error());
  const ResourceEntry& e = **entry;
  std::string ptr;
  if (fragment.empty()) {
    ptr = e.ptr;
  } else if (fragment[0] == '/') {
    // Pointer fragments count from the resource root, so the resource's own place is put in front.
    // Anchors need no such step, as Scan stored them with pointers from the document root.
    ptr = e.ptr + fragment;
  } else {
    auto a = e.anchors.find(fragment);
    if (a == e.anchors.end()) return Fail(SchemaError("reference " + uri + " does not resolve"));
    ptr = a->second;
  }
  const json* v = WalkPointer(*e.doc->root, ptr);
  if (v == nullptr) return Fail(SchemaError("reference " + uri + " does not resolve"));
  return Loc{e.doc, std::move(ptr), v};
}

namespace {

// Builds one Program from an entry point.
class Builder {
 public:
  // Call NodeAt for the entry points first, then Run to fill everything they reach, then
  // CheckCycles, which needs the finished edges. The compiler and the program are held by
  // reference and must outlive the builder.
  Builder(Compiler::Impl& c, detail::Program& p) : c_(c), p_(p) {}

  Result<detail::Node*> NodeAt(const Document* doc, const std::string& ptr, const json* v);
  Status Run();
  Status CheckCycles();

 private:
  // A node that has been created but not filled. Here ptr counts from the document root, whereas
  // node->ptr counts from the resource root.
  struct Work {
    detail::Node* node;
    const Document* doc;
    std::string ptr;
    const json* v;
  };

  Result<detail::Resource*> ResourceFor(const Document* doc, const std::string& root_ptr,
                                        const std::string& base);
  Result<Vocab> VocabOf(const Document* doc, const std::string& root_ptr);
  Status Fill(const Work& w);

  Compiler::Impl& c_;
  detail::Program& p_;
  // One node per place in a document. This is what lets recursive schemas end: a "$ref" back to an
  // enclosing schema gets the node already made for it.
  std::map<std::pair<const Document*, std::string>, detail::Node*> memo_;
  std::unordered_map<std::string, detail::Resource*> resources_;
  // ResourceFor sets the entry for a resource before a node of that resource is filled, so Fill
  // can read it without a check.
  std::unordered_map<const detail::Resource*, Vocab> vocab_;
  std::deque<Work> queue_;
};

// Finds the keyword groups for the resource at root_ptr. Its own "$schema" decides; without one
// the nearest enclosing resource is asked, and at the document root the default dialect stored in
// the document applies.
Result<Vocab> Builder::VocabOf(const Document* doc, const std::string& root_ptr) {
  const json* root = WalkPointer(*doc->root, root_ptr);
  if (root == nullptr || !root->is_object() || !root->contains("$schema")) {
    // Inherit from the enclosing resource of the same document, else the default dialect.
    std::string parent;
    bool found = false;
    for (const auto& [p, base] : doc->roots) {
      // The '/' test keeps a root at "/$defs/a" from matching "/$defs/ab". Of the roots that
      // match, the longest pointer is the nearest one.
      if (p.size() < root_ptr.size() && root_ptr.starts_with(p) && root_ptr[p.size()] == '/' &&
          (!found || p.size() > parent.size())) {
        parent = p;
        found = true;
      }
    }
    // The recursion ends because parent is strictly shorter than root_ptr.
    if (found) return VocabOf(doc, parent);
    return doc->draft07 ? Draft07Vocab() : Vocab{};
  }
  const json& s = root->at("$schema");
  if (!s.is_string()) return Fail(SchemaError("$schema is not a string"));
  switch (DialectOf(s.get_ref<const std::string&>())) {
    case Dialect::k202012: return Vocab{};
    case Dialect::k07: return Draft07Vocab();
    case Dialect::kUnsupported: return Fail(UnsupportedDialectError(s.get<std::string>()));
    case Dialect::kMetaSchema: break;
  }
  std::string uri = StripEmptyFragment(s.get<std::string>());
  // The meta-schema is located, which may call the loader, but it is read for "$vocabulary" alone;
  // schemas are not validated against it here.
  auto meta = c_.Locate(uri);
  if (!meta) return Fail(meta.error());
  const json& m = *meta->value;
  if (!m.is_object()) return Fail(SchemaError("meta-schema " + uri + " is not an object"));
  auto voc = m.find("$vocabulary");
  if (voc == m.end()) return Vocab{};
  if (!voc->is_object()) return Fail(SchemaError("$vocabulary of " + uri + " is not an object"));
  // The vocabularies read, and the flag each turns on (core and meta-data have none).
  static constexpr std::pair<std::string_view, bool Vocab::*> kKnown[] = {
      {"core", nullptr},
      {"meta-data", nullptr},
      {"applicator", &Vocab::applicator},
      {"unevaluated", &Vocab::unevaluated},
      {"validation", &Vocab::validation},
      {"format-annotation", &Vocab::format_annotation},
      {"format-assertion", &Vocab::format_assertion},
      {"content", &Vocab::content},
  };
  // Starts with everything off, so a meta-schema with a "$vocabulary" gets just the groups it
  // lists. One without "$vocabulary" has already returned with the 2020-12 defaults.
  Vocab out{false, false, false, false, false, false, false};
  for (auto it = voc->begin(); it != voc->end(); ++it) {
    const std::string& name = it.key();
    // The boolean tells whether a vocabulary must be understood, not whether it is in use. A known
    // one listed with false is still turned on; an unknown one fails the compile with true and is
    // ignored with false.
    bool required = it->is_boolean() && it->get<bool>();
    if (name.starts_with(kVocabPrefix)) {
      std::string_view v = std::string_view(name).substr(kVocabPrefix.size());
      auto known = std::find_if(std::begin(kKnown), std::end(kKnown),
                                [&](const auto& k) { return k.first == v; });
      if (known != std::end(kKnown)) {
        if (known->second != nullptr) out.*(known->second) = true;
        continue;
      }
    }
    if (required) return Fail(SchemaError("unknown required vocabulary " + name));
  }
  return out;
}

// Returns the program's resource for a base URI, creating it on first use together with its
// vocabulary and the nodes of its dynamic anchors. The address is kept in several places, so
// p_.resources must not move its elements when it grows.
Result<detail::Resource*> Builder::ResourceFor(const Document* doc, const std::string& root_ptr,
                                               const std::string& base) {
  if (auto it = resources_.find(base); it != resources_.end()) return it->second;
  p_.resources.push_back(detail::Resource{base, {}});
  detail::Resource* r = &p_.resources.back();
  // Stored before the steps below because NodeAt, called for a dynamic anchor, asks for this same
  // resource again; without the entry the two would call each other without end.
  resources_[base] = r;
  auto vocab = VocabOf(doc, root_ptr);
  if (!vocab) return Fail(vocab.error());
  vocab_[r] = *vocab;
  // Every $dynamicAnchor of a resource in the dynamic scope must be reachable at run time.
  auto entry = c_.resources.find(base);
  if (entry != c_.resources.end()) {
    for (const std::string& name : entry->second->dynamic) {
      auto loc = c_.Locate(base + "#" + name);
      if (!loc) return Fail(loc.error());
      auto n = NodeAt(loc->doc, loc->ptr, loc->value);
      if (!n) return Fail(n.error());
      r->dynamic_anchors[name] = *n;
    }
  }
  return r;
}

// Returns the node for a place in a document, creating it on first request. A new node gets its
// resource and pointer here, but its keywords are read later, when Run takes it off the queue.
// Callers may store the pointer at once but must not read keyword fields from it yet.
Result<detail::Node*> Builder::NodeAt(const Document* doc, const std::string& ptr, const json* v) {
  auto key = std::make_pair(doc, ptr);
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  p_.nodes.emplace_back();
  detail::Node* n = &p_.nodes.back();
  // Must come before ResourceFor, which may ask for this very node when it is one of the
  // resource's dynamic anchors.
  memo_[key] = n;
  // The resource is the deepest resource root that contains ptr.
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& r : doc->roots) {
    // Matches whole pointer tokens: a root at "/$defs/a" holds "/$defs/a" and "/$defs/a/items",
    // but not "/$defs/ab".
    if (ptr.starts_with(r.first) && (ptr.size() == r.first.size() || ptr[r.first.size()] == '/') &&
        (best == nullptr || r.first.size() > best->first.size())) {
      best = &r;
    }
  }
  if (best == nullptr) return Fail(SchemaError("no resource holds " + doc->uri + "#" + ptr));
  // Makes the pointer relative to the resource: "/$defs/x/properties/y" under a root at "/$defs/x"
  // becomes "/properties/y", which goes with that resource's base URI in messages and locations.
  n->ptr = ptr.substr(best->first.size());
  auto res = ResourceFor(doc, best->first, best->second);
  if (!res) return Fail(res.error());
  n->resource = *res;
  queue_.push_back(Work{n, doc, ptr, v});
  return n;
}

// Fill adds the subschemas and reference targets it meets to the same queue. The loop ends because
// memo_ lets each place enter the queue once, so recursive schemas add no further work.
Status Builder::Run() {
  while (!queue_.empty()) {
    Work w = std::move(queue_.front());
    queue_.pop_front();
    if (Status s = Fill(w); !s) return s;
  }
  return Ok();
}

// A cycle made only of $ref and allOf edges recurses forever on any instance that reaches it.
Status Builder::CheckCycles() {
  // A depth-first search over the finished graph, with its own stack so that long chains do not
  // deepen the call stack. A node missing from the map reads as 0, not yet visited.
  std::unordered_map<const detail::Node*, int> color;  // 1: on the path, 2: done
  for (const detail::Node& start : p_.nodes) {
    if (color[&start] != 0) continue;
    struct Frame {
      const detail::Node* n;
      size_t next;
    };
    std::vector<Frame> stack{{&start, 0}};
    color[&start] = 1;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const detail::Node* n = f.n;
      size_t edges = (n->ref ? 1 : 0) + n->all_of.size();
      if (f.next >= edges) {
        color[n] = 2;
        stack.pop_back();
        continue;
      }
      // The step is counted before the push below, which may move the frames and leave f dangling.
      size_t i = f.next++;
      // Edge 0 is the "$ref" when there is one and the "allOf" entries follow. With a reference
      // and two entries, i = 0, 1, 2 gives ref, all_of[0], all_of[1].
      const detail::Node* to = n->ref ? (i == 0 ? n->ref : n->all_of[i - 1]) : n->all_of[i];
      int& c = color[to];
      if (c == 1) {
        return Fail(SchemaError("the schema at " + to->resource->base + "#" + to->ptr +
                                " refers to itself without consuming any of the instance"));
      }
      // A node marked 2 is skipped: being reached by two separate paths is no cycle, and its own
      // edges have already been followed.
      if (c == 0) {
        c = 1;
        stack.push_back({to, 0});
      }
    }
  }
  return Ok();
}

// Reads the keywords of one schema into its node. Subschemas and references become node pointers
// through NodeAt, which queues them, so nesting in the schema does not become recursion here.
// Wrong keyword values fail the whole compile. The summary flags at the end are computed from the
// fields set before them, so a new keyword must be read above the flags that depend on it.
Status Builder::Fill(const Work& w) {
  detail::Node& n = *w.node;
  const json& v = *w.v;
  std::string where = n.resource->base + "#" + n.ptr;
  if (v.is_boolean()) {
    n.is_bool = true;
    n.bool_value = v.get<bool>();
    return Ok();
  }
  if (!v.is_object()) return Fail(SchemaError(where + ": a schema must be an object or a boolean"));
  // The reference stays valid although NodeAt may add other resources to vocab_ during this call,
  // since unordered_map does not move its elements.
  const Vocab& vocab = vocab_[n.resource];
  const std::string& base = n.resource->base;
  n.draft07 = vocab.draft07;

  auto bad = [&](std::string_view kw, std::string_view what) {
    return Fail(SchemaError(where + ": " + std::string(kw) + " " + std::string(what)));
  };
  auto sub = [&](const std::string& ptr, const json* sv) { return NodeAt(w.doc, ptr, sv); };
  // An absent keyword leaves the output untouched and counts as success; the same holds for the
  // list, map, count and number helpers.
  auto single = [&](const char* kw, const detail::Node*& out) -> Status {
    auto it = v.find(kw);
    if (it == v.end()) return Ok();
    if (!it->is_object() && !it->is_boolean()) return bad(kw, "must be a schema");
    std::string p = w.ptr;
    detail::AppendPointerToken(p, kw);
    auto r = sub(p, &*it);
    if (!r) return Fail(r.error());
    out = *r;
    return Ok();
  };
  auto list = [&](const char* kw, std::vector<const detail::Node*>& out) -> Status {
    auto it = v.find(kw);
    if (it == v.end()) return Ok();
    if (!it->is_array() || it->empty()) return bad(kw, "must be a non-empty array of schemas");
    for (size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      if (!e.is_object() && !e.is_boolean()) return bad(kw, "must be a non-empty array of schemas");
      auto r = sub(w.ptr + "/" + kw + "/" + std::to_string(i), &e);
      if (!r) return Fail(r.error());
      out.push_back(*r);
    }
    return Ok();
  };
  auto map = [&](const char* kw, std::vector<detail::NamedNode>& out) -> Status {
    auto it = v.find(kw);
    if (it == v.end()) return Ok();
    if (!it->is_object()) return bad(kw, "must be an object of schemas");
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!m->is_object() && !m->is_boolean()) return bad(kw, "must be an object of schemas");
      std::string p = w.ptr;
      detail::AppendPointerToken(p, kw);
      detail::AppendPointerToken(p, m.key());
      auto r = sub(p, &m.value());
      if (!r) return Fail(r.error());
      out.push_back({m.key(), *r});
    }
    return Ok();
  };
  // Reads a size limit. Integral floats such as 2.0 are accepted, 1.5 and -1 are refused. A result
  // is 0 or more, so a negative value in the node can stand for an absent keyword, as the tests
  // for has_assertions rely on.
  auto count = [&](const char* kw, int64_t& out) -> Status {
    auto it = v.find(kw);
    if (it == v.end()) return Ok();
    if (!it->is_number() || !detail::IsIntegral(*it) || detail::CompareNumbers(*it, json(0)) < 0) {
      return bad(kw, "must be a non-negative integer");
    }
    if (it->is_number_float()) {
      double d = it->get<double>();
      // Converting a double beyond the int64_t range is undefined, so large values are capped
      // first. The threshold lies a little below 2^63, which is about 9.223e18; 1e19 becomes
      // INT64_MAX.
      out = d > 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
    } else if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      out = INT64_MAX;
    } else {
      out = it->get<int64_t>();
    }
    return Ok();
  };
  auto number = [&](const char* kw, std::optional<json>& out) -> Status {
    auto it = v.find(kw);
    if (it == v.end()) return Ok();
    if (!it->is_number()) return bad(kw, "must be a number");
    out = *it;
    return Ok();
  };
  auto strings = [&](const json& arr, std::vector<std::string>& out) -> bool {
    if (!arr.is_array()) return false;
    for (const json& e : arr) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  // Resolves a reference against the resource's base and returns the target's node, which may load
  // a document. The two outputs go together: when fragment_out is given, base_out must be given as
  // well, since it is written under the same test.
  auto resolve_ref = [&](const char* kw, std::string* fragment_out,
                         std::string* base_out) -> Result<detail::Node*> {
    const json& r = v[kw];
    if (!r.is_string()) return Fail(SchemaError(where + ": " + kw + " must be a string"));
    Result<std::string> target = detail::ResolveURI(base, r.get_ref<const std::string&>());
    if (!target) {
      return Fail(SchemaError(where + ": " + kw + " " + r.get<std::string>() + ": " +
                              target.error().Text()));
    }
    if (fragment_out) detail::SplitFragment(*target, *base_out, *fragment_out);
    auto loc = c_.Locate(*target);
    if (!loc) return Fail(Prefix(where, loc.error()));
    return NodeAt(loc->doc, loc->ptr, loc->value);
  };

  // Core.
  if (v.contains("$ref")) {
    auto r = resolve_ref("$ref", nullptr, nullptr);
    if (!r) return Fail(r.error());
    n.ref = *r;
    if (vocab.draft07) {
      // Draft-07: the reference is the whole schema; its siblings are not keywords.
      n.has_in_place = true;
      return Ok();
    }
  }
  if (v.contains("$dynamicRef") && !vocab.draft07) {
    std::string frag, target_base;
    auto r = resolve_ref("$dynamicRef", &frag, &target_base);
    if (!r) return Fail(r.error());
    n.dynamic_ref = *r;
    // The reference is dynamic when its fragment is a name that the first target declares with
    // "$dynamicAnchor". With a pointer, an empty fragment or a plain "$anchor", dynamic_anchor
    // stays unset and the node keeps just the target found here.
    if (!frag.empty() && frag[0] != '/') {
      auto e = c_.resources.find(target_base);
      if (e != c_.resources.end() && e->second->dynamic.contains(frag)) n.dynamic_anchor = frag;
    }
  }

  if (vocab.applicator) {
    if (Status s = list("allOf", n.all_of); !s) return s;
    if (Status s = list("anyOf", n.any_of); !s) return s;
    if (Status s = list("oneOf", n.one_of); !s) return s;
    if (Status s = single("not", n.not_); !s) return s;
    if (Status s = single("if", n.if_); !s) return s;
    if (Status s = single("then", n.then_); !s) return s;
    if (Status s = single("else", n.else_); !s) return s;
    if (!vocab.draft07) {
      if (Status s = map("dependentSchemas", n.dependent_schemas); !s) return s;
    }
    // "dependencies" of earlier drafts: arrays are dependentRequired, schemas dependentSchemas.
    if (auto it = v.find("dependencies"); it != v.end() && it->is_object()) {
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (m->is_array()) {
          std::vector<std::string> names;
          if (!strings(*m, names)) return bad("dependencies", "must hold string arrays or schemas");
          n.dependent_required.emplace_back(m.key(), std::move(names));
        } else if (m->is_object() || m->is_boolean()) {
          std::string p = w.ptr;
          detail::AppendPointerToken(p, "dependencies");
          detail::AppendPointerToken(p, m.key());
          auto r = sub(p, &m.value());
          if (!r) return Fail(r.error());
          n.dependent_schemas.push_back({m.key(), *r});
        } else {
          return bad("dependencies", "must hold string arrays or schemas");
        }
      }
    }
    if (!vocab.draft07) {
      if (Status s = list("prefixItems", n.prefix_items); !s) return s;
      if (Status s = single("items", n.items); !s) return s;
    } else if (auto it = v.find("items"); it != v.end() && it->is_array()) {
      // Draft-07's array form: one schema per position, then "additionalItems" for the rest.
      if (Status s = list("items", n.prefix_items); !s) return s;
      // Read in this branch alone, so "additionalItems" beside a single "items" schema has no
      // effect.
      if (Status s = single("additionalItems", n.items); !s) return s;
    } else if (Status s = single("items", n.items); !s) {
      return s;
    }
    if (Status s = single("contains", n.contains); !s) return s;
    if (Status s = map("properties", n.properties); !s) return s;
    // FindProperty and the check of "required" below use binary search, so the list must be sorted
    // by name and stay so.
    std::sort(
        n.properties.begin(), n.properties.end(),
        [](const detail::NamedNode& a, const detail::NamedNode& b) { return a.name < b.name; });
    if (auto it = v.find("patternProperties"); it != v.end()) {
      std::vector<detail::NamedNode> pats;
      if (Status s = map("patternProperties", pats); !s) return s;
      for (auto& p : pats) {
        // The compiled pattern is shared with the compiler's cache, so the node keeps it alive on
        // its own.
        const Compiler::Impl::Pattern& re = c_.PatternOf(p.name);
        if (!re.re)
          return bad("patternProperties",
                     "holds a pattern RE2 cannot compile: " + p.name + ": " + re.error);
        n.pattern_properties.push_back({p.name, re.re, p.node});
      }
    }
    if (Status s = single("additionalProperties", n.additional_properties); !s) return s;
    if (Status s = single("propertyNames", n.property_names); !s) return s;
  }
  if (vocab.unevaluated) {
    if (Status s = single("unevaluatedItems", n.unevaluated_items); !s) return s;
    if (Status s = single("unevaluatedProperties", n.unevaluated_properties); !s) return s;
    // Set when this schema has an unevaluated keyword of its own; one in a subschema marks that
    // subschema's node instead.
    n.collects = n.unevaluated_items != nullptr || n.unevaluated_properties != nullptr;
  }

  if (vocab.validation) {
    if (auto it = v.find("type"); it != v.end()) {
      std::vector<std::string> names;
      if (it->is_string()) {
        names.push_back(it->get<std::string>());
      } else if (!strings(*it, names)) {
        return bad("type", "must be a type name or an array of type names");
      }
      for (const std::string& t : names) {
        // Each type name maps to one bit and the bits are joined, so ["string", "null"] gives
        // kString | kNull. Zero is left to mean an unknown name here and, in n.types, that no
        // "type" was given.
        uint8_t bit = t == "null"      ? detail::kNull
                      : t == "boolean" ? detail::kBoolean
                      : t == "object"  ? detail::kObject
                      : t == "array"   ? detail::kArray
                      : t == "number"  ? detail::kNumber
                      : t == "string"  ? detail::kString
                      : t == "integer" ? detail::kInteger
                                       : 0;
        if (bit == 0) return bad("type", "names an unknown type " + t);
        n.types |= bit;
      }
      n.type_names = std::move(names);
      // A non-zero value is needed because has_assertions takes zero to mean no type check; 0x80
      // is used as a bit that no type name above sets.
      if (n.types == 0) n.types = 0x80;  // "type": [] allows nothing
    }
    if (auto it = v.find("enum"); it != v.end()) {
      if (!it->is_array()) return bad("enum", "must be an array");
      // The flag is separate from the list so that an empty "enum" still counts as an assertion.
      // has_const likewise keeps "const": null apart from no "const" at all.
      n.has_enum = true;
      n.enum_.assign(it->begin(), it->end());
    }
    if (auto it = v.find("const"); it != v.end()) {
      n.has_const = true;
      n.const_ = *it;
    }
    if (Status s = number("multipleOf", n.multiple_of); !s) return s;
    // Zero and negative steps are refused at compile time, so a node's multiple_of is positive
    // when present.
    if (n.multiple_of && detail::CompareNumbers(*n.multiple_of, json(0)) <= 0) {
      return bad("multipleOf", "must be greater than 0");
    }
    if (Status s = number("maximum", n.maximum); !s) return s;
    if (Status s = number("exclusiveMaximum", n.exclusive_maximum); !s) return s;
    if (Status s = number("minimum", n.minimum); !s) return s;
    if (Status s = number("exclusiveMinimum", n.exclusive_minimum); !s) return s;
    if (Status s = count("maxLength", n.max_length); !s) return s;
    if (Status s = count("minLength", n.min_length); !s) return s;
    if (auto it = v.find("pattern"); it != v.end()) {
      if (!it->is_string()) return bad("pattern", "must be a string");
      n.pattern_source = it->get<std::string>();
      const Compiler::Impl::Pattern& re = c_.PatternOf(n.pattern_source);
      if (!re.re)
        return bad("pattern", "cannot be compiled by RE2: " + n.pattern_source + ": " + re.error);
      n.pattern = re.re;
    }
    if (Status s = count("maxItems", n.max_items); !s) return s;
    if (Status s = count("minItems", n.min_items); !s) return s;
    if (auto it = v.find("uniqueItems"); it != v.end()) {
      if (!it->is_boolean()) return bad("uniqueItems", "must be a boolean");
      n.unique_items = it->get<bool>();
    }
    if (!vocab.draft07) {
      if (Status s = count("maxContains", n.max_contains); !s) return s;
      if (Status s = count("minContains", n.min_contains); !s) return s;
    }
    if (Status s = count("maxProperties", n.max_properties); !s) return s;
    if (Status s = count("minProperties", n.min_properties); !s) return s;
    if (auto it = v.find("required"); it != v.end()) {
      if (!strings(*it, n.required)) return bad("required", "must be an array of strings");
    }
    if (auto it = v.find("dependentRequired"); it != v.end() && !vocab.draft07) {
      if (!it->is_object()) return bad("dependentRequired", "must be an object of string arrays");
      for (auto m = it->begin(); m != it->end(); ++m) {
        std::vector<std::string> names;
        if (!strings(*m, names))
          return bad("dependentRequired", "must be an object of string arrays");
        n.dependent_required.emplace_back(m.key(), std::move(names));
      }
    }
  }

  if (auto it = v.find("format"); it != v.end()) {
    if (!it->is_string()) return bad("format", "must be a string");
    // A meta-schema that lists format-assertion forces the check whatever the compiler's setting
    // is. With format-annotation alone the setting decides, and with neither "format" is not
    // checked.
    bool asserted = vocab.format_assertion || (vocab.format_annotation && c_.assert_format);
    if (asserted) {
      n.format_name = it->get<std::string>();
      n.format = detail::FormatByName(n.format_name);
    }
  }
  // These flags summarise which groups of keywords the node has. They test the fields just filled,
  // so they must follow the keyword reading above.
  n.has_in_place = n.ref || n.dynamic_ref || !n.all_of.empty() || !n.any_of.empty() ||
                   !n.one_of.empty() || n.not_ || n.if_ || !n.dependent_schemas.empty();
  n.has_object = !n.properties.empty() || !n.pattern_properties.empty() ||
                 n.additional_properties || n.property_names || n.unevaluated_properties ||
                 !n.required.empty();
  n.has_array = !n.prefix_items.empty() || n.items || n.contains || n.unevaluated_items;
  if (!n.required.empty()) {
    // True when every required name has its own entry in properties, and that entry is then
    // marked. With properties a and b, required ["a"] marks a; ["a", "c"] gives false because c
    // has no entry.
    n.required_in_properties = true;
    for (const std::string& r : n.required) {
      auto it = std::lower_bound(
          n.properties.begin(), n.properties.end(), r,
          [](const detail::NamedNode& a, const std::string& b) { return a.name < b; });
      if (it == n.properties.end() || it->name != r || it->required) {
        n.required_in_properties = false;  // absent from properties, or named twice
        break;
      }
      it->required = true;
    }
    if (!n.required_in_properties) {
      // Clears marks made before the loop gave up, so required flags on properties are set for the
      // whole list or not at all.
      for (auto& p : n.properties) p.required = false;
    }
  }
  if (vocab.content && c_.assert_content) {
    if (auto it = v.find("contentEncoding"); it != v.end() && it->is_string()) {
      n.content_base64 = *it == "base64";
    }
    if (auto it = v.find("contentMediaType"); it != v.end() && it->is_string()) {
      n.content_json = *it == "application/json";
    }
  }
  // Computed last because it also reads the format and content fields set above. Limits use >= 0,
  // so "maxItems": 0 counts as an assertion.
  n.has_assertions = n.types != 0 || n.has_const || n.has_enum || n.multiple_of || n.maximum ||
                     n.exclusive_maximum || n.minimum || n.exclusive_minimum || n.max_length >= 0 ||
                     n.min_length >= 0 || n.pattern || n.max_items >= 0 || n.min_items >= 0 ||
                     n.unique_items || n.max_properties >= 0 || n.min_properties >= 0 ||
                     !n.required.empty() || !n.dependent_required.empty() ||
                     n.format != detail::Format::kNone || n.content_base64 || n.content_json;
  return Ok();
}

}  // namespace

// Binary search by exact name, relying on the order Fill gave the list. Returns null for an
// undeclared name; otherwise the pointer is into this node and lives as long as it does.
const detail::NamedNode* detail::Node::FindProperty(std::string_view name) const {
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const NamedNode& a, std::string_view b) { return a.name < b; });
  if (it == properties.end() || it->name != name) return nullptr;
  return &*it;
}

Compiler::Compiler() : impl_(std::make_unique<Impl>()) {}
Compiler::~Compiler() = default;

// Parses the text first, so bytes that are not JSON fail before the registry is touched. The
// parser's exception is turned into an error Status.
Status Compiler::AddResource(const std::string& uri, std::string_view json_bytes) {
  auto doc = std::make_shared<json>();
  try {
    *doc = json::parse(json_bytes);
  } catch (const std::exception& e) {
    return Fail(SchemaError("resource " + uri + " is not JSON: " + e.what()));
  }
  return impl_->AddDocument(StripEmptyFragment(uri), std::move(doc));
}

Status Compiler::AddResource(const std::string& uri, const nlohmann::json& doc) {
  // Checked before the copy: copying a document recurses once per level.
  if (TooDeep(doc)) {
    return Fail(SchemaError("resource " + uri + " nests deeper than " +
                            std::to_string(kMaxDocumentDepth) + " levels"));
  }
  return impl_->AddDocument(StripEmptyFragment(uri), std::make_shared<json>(doc));
}

Status Compiler::AddResource(const std::string& uri, nlohmann::json&& doc) {
  // Moved, not copied: AddDocument checks the depth.
  return impl_->AddDocument(StripEmptyFragment(uri), std::make_shared<json>(std::move(doc)));
}

// Accepts the two built-in dialects; a meta-schema URI is refused here with the same error as an
// unsupported dialect. Call it before adding documents, since each copies the setting when it is
// registered. A document's own "$schema" takes precedence over it.
Status Compiler::DefaultDialect(std::string_view uri) {
  switch (DialectOf(uri)) {
    case Dialect::k202012: impl_->default_draft07 = false; return Ok();
    case Dialect::k07: impl_->default_draft07 = true; return Ok();
    default: return Fail(UnsupportedDialectError(std::string(uri)));
  }
}

// The loader is called with a base URI, without its fragment, when a schema or meta-schema is not
// registered, and must return the document's JSON text. Without a loader such a URI is an error.
void Compiler::SetLoader(std::function<Result<std::string>(const std::string& uri)> loader) {
  impl_->loader = std::move(loader);
}

void Compiler::AssertFormat(bool on) { impl_->assert_format = on; }
void Compiler::AssertContent(bool on) { impl_->assert_content = on; }

// The case of a single URI: CompileAll returns one schema per URI on success, so front() exists.
Result<std::shared_ptr<const Schema>> Compiler::Compile(const std::string& uri) {
  auto all = CompileAll({uri});
  if (!all) return Fail(all.error());
  return std::move(all->front());
}

// Builds one Program for the listed URIs and returns one Schema per URI in the same order; an
// empty list gives an empty result. One failure fails the whole call and no schema is returned,
// though documents loaded on the way stay registered.
Result<std::vector<std::shared_ptr<const Schema>>> Compiler::CompileAll(
    const std::vector<std::string>& uris) {
  // One program for all: a subschema that several of the schemas reach is built once.
  auto program = std::make_shared<detail::Program>();
  Builder b(*impl_, *program);
  std::vector<detail::Node*> roots;
  roots.reserve(uris.size());
  const std::string* current = nullptr;  // the uri under way, for an exception's text
  try {
    for (const std::string& uri : uris) {
      current = &uri;
      auto loc = impl_->Locate(uri);
      if (!loc) return Fail(loc.error());
      auto root = b.NodeAt(loc->doc, loc->ptr, loc->value);
      if (!root) return Fail(root.error());
      roots.push_back(*root);
    }
    current = nullptr;
    // The order matters: Run fills the nodes, CheckCycles needs their finished edges, and
    // PrepareFastPath gets a program that has passed both.
    if (Status s = b.Run(); !s) return Fail(s.error());
    if (Status s = b.CheckCycles(); !s) return Fail(s.error());
    detail::PrepareFastPath(*program);
  } catch (const std::exception& e) {
    // Once the entry points are found, an exception can no longer be tied to one URI, so the first
    // of the list stands in for the batch.
    std::string which = current != nullptr ? *current : uris.empty() ? "" : uris.front();
    return Fail(SchemaError("compile " + which + ": " + e.what()));
  }
  std::vector<std::shared_ptr<const Schema>> out;
  out.reserve(roots.size());
  for (const detail::Node* root : roots) {
    auto schema = std::make_shared<Schema>();
    // Each Schema shares ownership of the program. Its root is a plain pointer into it, so the
    // program lives until the last schema built from it is gone.
    schema->program_ = program;
    schema->root_ = root;
    schema->location_ = root->resource->base + "#" + root->ptr;
    out.push_back(std::move(schema));
  }
  return out;
}

}  // namespace tallyvet::jsonschema
