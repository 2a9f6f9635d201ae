/*
 * Compiles the contract documents twice, as they are and with closed objects opened, and checks
 * JSON bodies against the result. buildValidators fills the shared tables first; afterwards they
 * are read without a lock, while the cache and the compilers stay under mu. An answer passes the
 * size check, the key check and then the schema, whereas validate goes from decodeJSON to the
 * schema alone. Both paths end in validateDocument, where problemLeaf picks one node of the
 * failure tree and fieldProblem words it for the merchant.
 */
#include "merchant/internal/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "base/quote.h"
#include "base/text.h"
#include "contracts/schemas/schemas.h"
#include "json/pointer.h"
#include "json/scanner.h"
#include "merchant/internal/guard.h"
#include "merchant/internal/operations.h"

namespace tallyvet::merchant::internal {

using nlohmann::json;

namespace {

// Removes every "additionalProperties": false, at any depth.
void openObjects(json& node) {
  // Only the literal false is removed; a schema given as the value of additionalProperties stays
  // and still applies. The erase comes before the loop, so no iterator of the loop is live when
  // the node changes.
  if (node.is_object()) {
    if (auto it = node.find("additionalProperties");
        it != node.end() && it->is_boolean() && !it->get<bool>()) {
      node.erase(it);
    }
    for (auto& [k, v] : node.items()) openObjects(v);
  } else if (node.is_array()) {
    for (auto& v : node) openObjects(v);
  }
}

// Every key of every "properties" object.
void collectDeclared(const json& node, textSet& out) {
  // The walk continues into the property schemas themselves, so names of nested objects are
  // collected too. The set has no notion of where a name was declared.
  if (node.is_object()) {
    if (auto it = node.find("properties"); it != node.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) out.insert(k);
    }
    for (const auto& [k, v] : node.items()) collectDeclared(v, out);
  } else if (node.is_array()) {
    for (const auto& v : node) collectDeclared(v, out);
  }
}

// An empty pointer means the whole document and gives no tokens, while "/" gives one empty token.
// "/items/0" becomes "items" and "0". Tokens are unescaped after the split, so an escaped slash
// inside a name does not divide it.
std::vector<std::string> pointerTokens(std::string_view ptr) {
  std::vector<std::string> out;
  if (ptr.empty()) return out;
  if (ptr.front() == '/') ptr.remove_prefix(1);
  while (true) {
    std::size_t slash = ptr.find('/');
    // The locations come from the validator and are well formed; a token that is not stays as
    // it is.
    std::string_view token = ptr.substr(0, slash);
    out.push_back(::tallyvet::json::UnescapePointerToken(token).value_or(std::string(token)));
    if (slash == std::string_view::npos) break;
    ptr.remove_prefix(slash + 1);
  }
  return out;
}

// Four digits at most, so the std::stoul in validators::at cannot overflow. "9999" is an index,
// "10000" is not.
bool isIndex(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string stripBase(std::string_view loc) {
  if (loc.starts_with(schemas::kContractBase)) loc.remove_prefix(schemas::kContractBase.size());
  return std::string(loc);
}

// The location is searched for the definition's path, not compared with it, so a "not" nested
// deeper below that definition counts as well.
bool isCardRule(const jsonschema::Failure& f) {
  return f.keyword == "not" && f.schema_location.find("/defs.json#/$defs/ref") != std::string::npos;
}

// Depth first, a node before its causes. The pointer returned points into the tree of f and is
// valid only as long as that tree.
const jsonschema::Failure* findCardRule(const jsonschema::Failure& f) {
  if (isCardRule(f)) return &f;
  for (const auto& c : f.causes) {
    if (const jsonschema::Failure* hit = findCardRule(c)) return hit;
  }
  return nullptr;
}

bool plainTypeMismatch(const jsonschema::Failure& f) {
  return f.keyword == "type" && f.causes.empty();
}

std::string lastToken(std::string_view ptr) {
  std::vector<std::string> t = pointerTokens(ptr);
  return t.empty() ? std::string() : t.back();
}

}  // namespace

// ---- validators -----------------------------------------------------------------------------

validators::validators()
    : strict(std::make_unique<jsonschema::Compiler>()),
      lenient(std::make_unique<jsonschema::Compiler>()) {}
validators::~validators() = default;

namespace {

// Where a compiled document is cached: "<strict>|<name>" ("true|refund-request.json").
std::string cacheKey(bool strictness, std::string_view name) {
  return std::string(strictness ? "true|" : "false|") + std::string(name);
}

// The identifier of a contract document.
std::string contractID(std::string_view name) {
  return std::string(schemas::kContractBase) + std::string(name);
}

}  // namespace

// The lock is held through the compilation, so two threads that miss the same name compile it
// once, and other lookups wait meanwhile. A failure is not cached: the next call for that name
// compiles again.
Result<std::shared_ptr<const jsonschema::Schema>> validators::schema(bool strictness,
                                                                     std::string_view name) {
  std::string key = cacheKey(strictness, name);
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto compiled = (strictness ? strict : lenient)->Compile(contractID(name));
  if (!compiled) {
    return Fail(Prefix("merchant: compile " + std::string(name), compiled.error()));
  }
  cache.emplace(std::move(key), *compiled);
  return *compiled;
}

// Results are matched to names by position, so ids must keep the order of names. A name listed
// twice is harmless because emplace keeps the first entry. When the compilation fails, nothing is
// added to the cache.
Status validators::compileAll(bool strictness, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) ids.push_back(contractID(name));
  std::lock_guard<std::mutex> lock(mu);
  auto compiled = (strictness ? strict : lenient)->CompileAll(ids);
  if (!compiled) return Fail(Prefix("merchant: compile the contract's schemas", compiled.error()));
  for (std::size_t i = 0; i < names.size(); i++) {
    cache.emplace(cacheKey(strictness, names[i]), (*compiled)[i]);
  }
  return Ok();
}

bool validators::cached(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu);
  return cache.find(key) != cache.end();
}

// Splits the location at '#': the part before it selects the document, the rest is walked token by
// token. Without a '#' the whole document is returned. The pointer refers into docs, so it lives
// as long as this object.
const json* validators::at(std::string_view location) const {
  std::size_t hash = location.find('#');
  std::string_view id = location.substr(0, hash);
  auto it = docs.find(id);
  if (it == docs.end()) return nullptr;
  const json* node = &it->second;
  if (hash == std::string_view::npos) return node;
  for (const std::string& tok : pointerTokens(location.substr(hash + 1))) {
    // Objects are tried first, so a numeric token is looked up as a key there and is an index only
    // within an array.
    if (node->is_object()) {
      auto f = node->find(tok);
      if (f == node->end()) return nullptr;
      node = &*f;
    } else if (node->is_array() && isIndex(tok)) {
      std::size_t i = std::stoul(tok);
      if (i >= node->size()) return nullptr;
      node = &(*node)[i];
    } else {
      return nullptr;
    }
  }
  return node;
}

Result<std::shared_ptr<validators>> buildValidators(
    const std::map<std::string, std::string>& resources) {
  auto v = std::make_shared<validators>();
  // Both compilers get the same settings, so strict and lenient results differ only through
  // openObjects.
  for (auto* c : {v->strict.get(), v->lenient.get()}) {
    c->AssertFormat(true);
    c->AssertContent(false);
  }
  std::map<std::string, json> parsed;  // each document parsed once, for the bounds and docs
  for (const auto& [id, bytes] : resources) {
    json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) {
      return Fail(Prefix("merchant: schema " + id, Error::New("not a JSON document")));
    }
    if (Status s = v->strict->AddResource(id, doc); !s) {
      return Fail(Prefix("merchant: schema " + id, s.error()));
    }
    // openObjects edits in place, so it works on a copy. The untouched doc is still needed for the
    // declared names, the bounds and the docs table.
    json open = doc;
    openObjects(open);
    if (Status s = v->lenient->AddResource(id, std::move(open)); !s) {
      return Fail(Prefix("merchant: schema " + id, s.error()));
    }
    collectDeclared(doc, v->declared);
    parsed.emplace(id, std::move(doc));
  }
  v->declaredList.assign(v->declared.begin(), v->declared.end());
  // The set has no fixed order; sorting makes the list the same for the same contract.
  std::sort(v->declaredList.begin(), v->declaredList.end());
  for (const std::string& d : v->declaredList) v->declaredFolded.insert(LowerASCII(d));

  std::vector<std::string> answers;
  std::vector<std::string> requests;  // a document two rows share is compiled once
  for (const operationRow& row : kOperations) {
    // Answer names are not deduplicated here, as compileAll and the emplace calls below tolerate
    // repeats.
    answers.emplace_back(row.answer);
    auto limits = answerBounds(parsed, row.answer);
    if (!limits) return Fail(limits.error());
    // The guard is built from the limits before the next line moves them away; swapping the two
    // lines would prepare it from an emptied value.
    v->guards.emplace(std::string(row.answer), jsonguard::Guard(*limits));
    v->bounds.emplace(std::string(row.answer), std::move(*limits));
    for (std::string_view name : {row.request, row.input}) {
      // An empty name means that the row has no such document.
      if (!name.empty() && std::find(requests.begin(), requests.end(), name) == requests.end()) {
        requests.emplace_back(name);
      }
    }
  }
  // compileAll takes mu itself, and the mutex is not recursive, so it must not be held here.
  // Documents outside the operation table are compiled later, when schema() first misses them.
  if (Status s = v->compileAll(false, answers); !s) return Fail(s.error());
  if (Status s = v->compileAll(true, requests); !s) return Fail(s.error());
  // The documents stay for the problem sentences; the bounds have been taken from them.
  for (auto& [id, doc] : parsed) v->docs.emplace(id, std::move(doc));
  return v;
}

buildOnce::Built buildOnce::get(const std::function<Built()>& build) {
  // Only a returned result is kept. If build throws, std::call_once leaves the flag unset, the
  // exception reaches the caller and the next call builds again. Once a result exists, the build
  // argument of later calls is ignored.
  std::call_once(once_, [&] { result_.emplace(build()); });
  return *result_;
}

Result<std::shared_ptr<validators>> contractValidators() {
  // Never destroyed: freeing every compiled schema at exit is work nobody waits for, and a
  // thread still validating at exit keeps valid schemas.
  static buildOnce* once = new buildOnce;
  return once->get([]() -> buildOnce::Built {
    auto resources = schemas::MerchantProviderV1Resources();
    if (!resources) return Fail(resources.error());
    return buildValidators(*resources);
  });
}

// ---- Validation -----------------------------------------------------------------------------

Status validateAnswer(std::string_view name, std::string_view body) {
  auto v = contractValidators();
  if (!v) return Fail(v.error());
  return validateAnswer(**v, name, body);
}

Status validateAnswer(validators& v, std::string_view name, std::string_view body) {
  // An unknown schema name fails before the body is looked at. The size check then reads the raw
  // bytes, so a body beyond the bounds is refused before a tree is built from it. The tree from
  // the key check is reused for the schema, which saves a second parse.
  auto it = v.guards.find(name);
  if (it == v.guards.end()) {
    return Fail(Error::New("merchant: no bounds for answer schema " + std::string(name)));
  }
  if (Status s = answerSize(body, it->second); !s) return s;
  Result<json> doc = keyedDocument(body, v);
  if (!doc) return Fail(doc.error());
  return validateDocument(v, false, name, *doc);
}

Status validate(bool strict, std::string_view name, std::string_view body) {
  auto v = contractValidators();
  if (!v) return Fail(v.error());
  return validate(**v, strict, name, body);
}

std::optional<json> decodeJSON(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_discarded()) return doc;
  // The parser refuses a number that overflows a double. Write every such literal as the
  // largest finite double of its sign and parse once more; other failures stay failures.
  std::string clamped;
  // The end of the last replaced literal. For [1e400,2] the loop appends "[" and the largest
  // double and sets this to 6; the rest, ",2]", is appended after the loop.
  std::size_t copied = 0;
  tallyvet::json::Scanner scanner(body);
  tallyvet::json::Token t;
  while (scanner.Next(t)) {
    if (t.kind != tallyvet::json::Kind::kNumber) continue;
    const std::string literal(scanner.Text(t));
    // strtod gives infinity on overflow but a finite value on underflow, so tiny numbers keep
    // their text. It needs a terminated string, hence the copy of the literal.
    if (std::isfinite(std::strtod(literal.c_str(), nullptr))) continue;
    clamped.append(body.substr(copied, t.offset - copied));
    clamped += literal.front() == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    copied = t.end();
  }
  // A replaced literal ends past offset 0, so copied == 0 means that no number was out of range
  // and the first parse failed for another reason.
  if (scanner.Failed() || copied == 0) return std::nullopt;
  clamped.append(body.substr(copied));
  doc = json::parse(clamped, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

Status validate(validators& v, bool strict, std::string_view name, std::string_view body) {
  std::optional<json> doc = decodeJSON(body);
  if (!doc) {
    // An unknown schema name is named before the body.
    if (auto compiled = v.schema(strict, name); !compiled) return Fail(compiled.error());
    return Fail(schemaError("not a JSON document"));
  }
  return validateDocument(v, strict, name, *doc);
}

Status validateDocument(validators& v, bool strict, std::string_view name, const json& doc) {
  auto compiled = v.schema(strict, name);
  if (!compiled) return Fail(compiled.error());
  std::optional<jsonschema::Failure> failure = (*compiled)->Validate(doc);
  if (!failure) return Ok();
  // The choice made by problemLeaf points into failure, which lives until this function returns;
  // the error itself receives finished strings.
  return Fail(schemaError(keywordLocations(*failure), failedRefCardRule(*failure),
                          fieldProblem(problemLeaf(*failure), v)));
}

Result<json> exactKeys(std::string_view body) {
  auto v = contractValidators();
  if (!v) return Fail(v.error());
  return keyedDocument(body, **v);
}

// ---- Problem sentences ----------------------------------------------------------------------

bool failedRefCardRule(const jsonschema::Failure& root) { return findCardRule(root) != nullptr; }

std::string keywordLocations(const jsonschema::Failure& root) {
  std::vector<std::string> leaves;
  std::function<void(const jsonschema::Failure&)> visit = [&](const jsonschema::Failure& f) {
    // Checked on entry, so once three leaves are found the remaining siblings return at once. The
    // leaves are the first three in depth-first order.
    if (leaves.size() >= 3) return;
    if (f.causes.empty()) {
      leaves.push_back(stripBase(f.schema_location));
      return;
    }
    for (const auto& c : f.causes) visit(c);
  };
  visit(root);
  if (leaves.empty()) return "invalid";
  std::string out;
  for (const std::string& l : leaves) {
    if (!out.empty()) out += "; ";
    out += l;
  }
  return out;
}

// A broken card rule wins wherever it sits in the tree. Otherwise the walk follows the first cause
// downwards until a node has no causes or one of the special cases below applies. The node chosen
// points into root, which must outlive the choice.
problemChoice problemLeaf(const jsonschema::Failure& root) {
  if (const jsonschema::Failure* card = findCardRule(root)) return {card, "not", {}};
  const jsonschema::Failure* n = &root;
  while (true) {
    if (n->causes.empty()) return {n, n->keyword, {}};
    // Stops one level early: the sentence is about the object that holds the bad key, not about
    // the key.
    if (n->causes.front().keyword == "propertyNames") return {n, "propertyNames", {}};
    // When each alternative failed on the type alone, their expected types are merged without
    // duplicates. A field that may be a string or null then reads "must be a string or null, not a
    // number". If one alternative failed in another way, the walk goes on into the first cause.
    if ((n->keyword == "anyOf" || n->keyword == "oneOf") &&
        std::all_of(n->causes.begin(), n->causes.end(), plainTypeMismatch)) {
      problemChoice c{&n->causes.front(), "type", {}};
      for (const auto& cause : n->causes) {
        for (const std::string& t : cause.expected_types) {
          if (std::find(c.expected.begin(), c.expected.end(), t) == c.expected.end()) {
            c.expected.push_back(t);
          }
        }
      }
      return c;
    }
    n = &n->causes.front();
  }
}

// With items and attributes declared, "/items/0/attributes/color" becomes "items[0].attributes.…".
// Undeclared key text from the document is thus kept out of the sentence, except for short runs of
// digits, which print as indexes.
std::string fieldPath(std::string_view instance_location, const textSet& declared) {
  std::string out;
  std::string prev;
  bool first = true;
  for (const std::string& seg : pointerTokens(instance_location)) {
    // A key directly below "attributes" is chosen by the sender, so it is masked even when it
    // equals a declared name or looks like an index.
    bool attributeKey = !first && prev == "attributes";
    if (!attributeKey && isIndex(seg)) {
      out += "[" + seg + "]";
    } else {
      if (!out.empty()) out += ".";
      if (!attributeKey && declared.count(seg) != 0) {
        out += seg;
      } else {
        out += "\xE2\x80\xA6";  // …
      }
    }
    prev = seg;
    first = false;
  }
  return out;
}

std::string typeName(std::string_view t) {
  if (t == "null") return "null";
  if (t == "boolean") return "a boolean";
  if (t == "object") return "an object";
  if (t == "array") return "an array";
  if (t == "string") return "a string";
  if (t == "number") return "a number";
  if (t == "integer") return "an integer";
  return "another type";
}

std::string typeNames(const std::vector<std::string>& types) {
  std::string out;
  for (const std::string& t : types) {
    if (!out.empty()) out += " or ";
    out += typeName(t);
  }
  return out;
}

std::string fieldProblem(const problemChoice& choice, const validators& v) {
  if (choice.node == nullptr) return "the answer does not match the schema";
  const jsonschema::Failure& f = *choice.node;
  std::string path = fieldPath(f.instance_location, v.declared);
  // An empty path is the root of the document, which has no field name to quote.
  std::string S = path.empty() ? std::string("the answer") : "`" + path + "`";
  const std::string& kw = choice.keyword;
  if (kw == "propertyNames") return S + " has a key the contract does not allow";
  if (kw == "minItems") return S + " has too few items";
  if (kw == "maxItems") return S + " has too many items";
  if (kw == "pattern") return S + " does not have the form the contract requires";
  // A "not" outside the card rule falls through to the general sentence at the end.
  if (kw == "not" && isCardRule(f)) {
    return S + " holds a run of 13 or more digits (a card number); see References in the guide";
  }
  if (kw == "minimum" || kw == "maximum" || kw == "exclusiveMinimum" || kw == "exclusiveMaximum" ||
      kw == "multipleOf") {
    return S + " is outside the range the contract allows";
  }
  if (kw == "type") {
    // The merged list exists only when problemLeaf joined several alternatives; otherwise the
    // node's own types are used.
    const std::vector<std::string>& expected =
        choice.expected.empty() ? f.expected_types : choice.expected;
    return S + " must be " + typeNames(expected) + ", not " + typeName(f.actual_type);
  }
  if (kw == "maxProperties") return S + " has too many entries";
  if (kw == "const" || kw == "enum") return S + " is not one of the values the contract allows";
  if (kw == "required") {
    std::vector<std::string> names;
    for (const std::string& p : f.properties) {
      // Undeclared names are skipped before the limit of three is applied, so they take no place
      // in the list. With path "refund" and the declared names "id" and "amount" missing, the
      // result is "`refund.id`, `refund.amount` are missing". A fourth name is dropped silently.
      if (v.declared.count(p) == 0) continue;
      if (names.size() == 3) break;
      names.push_back("`" + (path.empty() ? p : path + "." + p) + "`");
    }
    if (names.empty()) return S + " lacks a required field";
    if (names.size() == 1) return names.front() + " is missing";
    std::string out;
    for (const std::string& n : names) {
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out + " are missing";
  }
  if (kw == "minLength") return S + " is too short";
  if (kw == "maxLength") return S + " is too long";
  if (kw == "format") {
    std::string format;
    // The schema location of the failure leads to the value of the "format" keyword, which is the
    // format's name. If it cannot be resolved to a string, the name is cut from the message after
    // the last "valid ", which is six characters long.
    if (const json* node = v.at(f.schema_location); node != nullptr && node->is_string()) {
      format = node->get<std::string>();
    } else if (auto at = f.message.rfind("valid "); at != std::string::npos) {
      format = f.message.substr(at + 6);
    }
    return S + " is not a valid " + format;
  }
  if (kw.empty()) return S + " does not match the schema";
  // Names the rule by the last step of the keyword path, or by the keyword itself when that path
  // is empty.
  std::string last = lastToken(f.keyword_path);
  if (last.empty()) last = kw;
  return S + " breaks the schema's " + Quote(last) + " rule";
}

}  // namespace tallyvet::merchant::internal
