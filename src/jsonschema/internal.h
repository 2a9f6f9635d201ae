// Compiled form of a schema: a graph of nodes owned by one Program. Nodes are immutable once the
// compiler has filled them; references ($ref, $dynamicRef) are plain pointers inside the graph.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace tallyvet::jsonschema::detail {

using json = nlohmann::json;

enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

enum class Format : uint8_t {
  kNone,
  kDateTime,
  kDate,
  kTime,
  kDuration,
  kEmail,
  kIdnEmail,
  kHostname,
  kIdnHostname,
  kIpv4,
  kIpv6,
  kUri,
  kUriReference,
  kIri,
  kIriReference,
  kUuid,
  kJsonPointer,
  kRelativeJsonPointer,
  kRegex,
  kUriTemplate,
  kOther,  // unknown formats pass
};

// The kinds of value the fast path tells apart: one bit per JSON type, with numbers split into
// integral ones (any representation) and the others, as "type": "integer" splits them, and the
// empty array apart from the others (no item keyword but "contains" applies to it). Values that
// are no JSON (binary) are a kind of their own that no "type" allows.
enum Kind : uint16_t {
  kKindNull = 1,
  kKindBoolean = 2,
  kKindObject = 4,
  kKindArray = 8,
  kKindString = 16,
  kKindIntegral = 32,
  kKindFraction = 64,
  kKindOther = 128,
  kKindEmptyArray = 256,
};
constexpr uint16_t kAnyKind = 0x1ff;
constexpr unsigned kKinds = 9;

Format FormatByName(std::string_view name);
bool CheckFormat(Format f, std::string_view s);

// Translates an ECMA-262 pattern into RE2 syntax; false when it cannot be translated.
bool TranslatePattern(std::string_view ecma, std::string& re2_pattern);
// Compiles a pattern the way "pattern" and "patternProperties" use it (nullptr + error text).
std::unique_ptr<RE2> CompilePattern(std::string_view ecma, std::string* error);

// A pattern as a deterministic automaton over bytes (dfa.cpp), for the fast path.
struct Dfa {
  uint8_t column[256] = {};  // byte -> column
  uint16_t columns = 0;
  bool anchored_end = false;
  bool ascii_only = true;  // no character beyond ASCII can be part of a match
  // A state is the offset of its row in `next` (state 0, matching nothing more, is row 0), plus
  // kAccept when it accepts; next[row + column] is the following state.
  static constexpr uint32_t kAccept = 0x80000000u;
  uint32_t start = 0;
  std::vector<uint32_t> next;

  // 1 when the pattern matches somewhere in s (as RE2's unanchored search of the translated
  // pattern does), 0 when not, -1 when undecided (text beyond ASCII): ask RE2.
  int Match(std::string_view s) const;
};
// The automaton of an ECMA-262 pattern, or nullptr when the pattern is outside the subset the
// automaton covers exactly, or the automaton would be too large.
std::unique_ptr<Dfa> BuildDfa(std::string_view ecma);

// A compiled "pattern" (or "patternProperties" name). The automaton decides what it can; RE2,
// the reference, is compiled at once when there is no automaton, and otherwise only when a text
// first needs it (beyond ASCII, where a negated class could match it), which most never do. The
// automaton takes only patterns RE2 compiles, so a schema is refused or accepted alike.
class Regex {
 public:
  // One per pattern text in the process while any schema holds it: compilers share what another
  // compiled. nullptr and the reason when RE2 cannot run the pattern.
  static std::shared_ptr<const Regex> Compile(std::string_view ecma, std::string* error);

  // An unanchored search, as ECMA-262's RegExp.prototype.test does.
  bool Search(std::string_view text) const {
    if (dfa_ != nullptr) {
      int r = dfa_->Match(text);
      if (r >= 0) return r != 0;
    }
    return SearchRe2(text);
  }
  bool HasAutomaton() const { return dfa_ != nullptr; }
  // Whether RE2 has been compiled (tests, while no other thread searches).
  bool HasRe2() const { return re2_ != nullptr; }

 private:
  Regex() = default;
  bool SearchRe2(std::string_view text) const;

  std::string translated_;
  std::unique_ptr<Dfa> dfa_;
  mutable std::once_flag re2_once_;
  mutable std::unique_ptr<RE2> re2_;
};

struct Node;

struct Resource {
  std::string base;  // absolute URI of the resource
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

struct NamedNode {
  std::string name;
  const Node* node;
  bool required = false;
};

struct PatternNode {
  std::string source;
  std::shared_ptr<const Regex> re;
  const Node* node;
};

// What the fast path must do for a value of one kind (bits of Node::work).
enum Work : uint16_t {
  kWorkValues = 1,         // const, enum
  kWorkNumbers = 2,        // minimum, maximum, exclusive*, multipleOf
  kWorkStrings = 4,        // minLength, maxLength, pattern, format, content*
  kWorkArrayChecks = 8,    // minItems, maxItems, uniqueItems
  kWorkObjectChecks = 16,  // minProperties, maxProperties, dependentRequired, required (when not
                           // counted while the members are walked)
  kWorkLeaves = 31,        // the checks above evaluate no subschema
  kWorkInPlace = 32,       // $ref, $dynamicRef, allOf, anyOf, oneOf, not, if, dependentSchemas
  kWorkMembers = 64,       // properties, patternProperties, additional*, propertyNames,
                           // unevaluatedProperties
  kWorkItems = 128,        // prefixItems, items, contains, unevaluatedItems
  kWorkCollects = 256,     // gathers annotations for unevaluated*
};

// The in-place applicators of a schema (bits of Node::in_place_ops).
enum InPlaceOp : uint8_t {
  kOpRef = 1,
  kOpDynamicRef = 2,
  kOpAllOf = 4,
  kOpAnyOf = 8,
  kOpOneOf = 16,
  kOpNot = 32,
  kOpIf = 64,
  kOpDependentSchemas = 128,
};

struct Node {
  // For the fast path, filled once the whole graph is built (PrepareFastPath). `accepts` holds the
  // kinds of value the schema can possibly accept: what "type", "const" and "enum" allow,
  // narrowed by what its $ref, allOf, anyOf, oneOf and if/then/else subschemas accept; a value of
  // another kind fails without evaluation. `work`, by kind (bit index of Kind), holds what a
  // value of that kind must still go through; 0 when the schema accepts it as it is (in-place
  // subschemas that accept it as it is cost nothing either).
  uint16_t accepts = kAnyKind;
  uint16_t work[kKinds] = {};
  // The schema only applies another one ($ref, or an allOf of one), and checks nothing itself:
  // the fast path evaluates that one instead (the end of such a chain). Null otherwise.
  const Node* forward = nullptr;
  // Members matched once: a schema written in the allOf, anyOf, oneOf, not, if, then or else of
  // another (its owner) whose properties, or else required names, are all properties of the
  // owner too. While the owner evaluates an object it first matches the members against its own
  // properties, and such a schema then takes the members from that match (slot_checks) instead
  // of walking the object again or looking its required names up.
  const Node* slot_owner = nullptr;
  // What the schema asks of the owner's match, each by the owner's index of the property (its
  // slot): first one check per property of its own, in order, then one per required name that
  // is none of its properties.
  struct SlotCheck {
    const Node* node;    // the property's schema; null when it accepts every value as it is
    const Node* values;  // non-null when the schema checks nothing but const/enum: its verdict
                         // is those alone
    uint8_t slot;
    bool required;
  };
  std::vector<SlotCheck> slot_checks;
  // The checks of an object that remain once the slot checks ran (bits of Work, leaves only).
  uint16_t slot_leaves = 0;
  bool slot_provider = false;  // the owner of some schema's slots
  // On an object whose owner's match is at hand, the verdict is the slot checks alone, each a
  // presence or a const/enum ("if": {"required": [...], "properties": {"kind": {"const": …}}}).
  bool slot_test = false;
  // Which in-place applicators the schema holds (bits of InPlaceOp), so the fast path that
  // gathers annotations looks at those alone.
  uint8_t in_place_ops = 0;
  // The in-place applicators as the fast path applies them when no annotations are gathered, in
  // order: the schema's own, with the applicators of an allOf subschema that holds nothing else
  // taken in place of that subschema (one list, no frame for the subschema).
  struct Apply {
    InPlaceOp op;  // kOpRef and kOpAllOf: node must hold; kOpNot: node must not hold; the
                   // others: the applicator of that name of node
    const Node* node;
  };
  std::vector<Apply> applies;

  const Resource* resource = nullptr;
  std::string ptr;  // JSON pointer of this schema inside its resource

  bool is_bool = false;
  bool bool_value = true;
  // Written in draft-07: the failure tree names its keywords ("items" for prefixItems,
  // "additionalItems" for the items after them, "dependencies" for dependentRequired and
  // dependentSchemas).
  bool draft07 = false;
  bool collects = false;  // has unevaluatedItems/unevaluatedProperties
  // Which groups of keywords the schema holds, so evaluation skips the groups it lacks.
  bool has_assertions = false;
  bool has_in_place = false;
  bool has_object = false;
  bool has_array = false;
  // Every "required" name is also a key of "properties": presence is counted while the members
  // are walked instead of looked up one by one.
  bool required_in_properties = false;
  // "additionalProperties": false, and neither "patternProperties" nor "propertyNames": every
  // member must be a key of "properties".
  bool closed = false;

  // Core.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;  // static target of $dynamicRef
  std::string dynamic_anchor;         // non-empty when $dynamicRef may resolve dynamically

  // Applicators.
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  std::vector<NamedNode> dependent_schemas;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  std::vector<NamedNode> properties;  // sorted by name
  std::vector<PatternNode> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;

  // Validation.
  uint8_t types = 0;  // 0: no "type"
  std::vector<std::string> type_names;
  bool has_const = false;
  json const_;
  bool has_enum = false;
  std::vector<json> enum_;
  std::optional<json> multiple_of, maximum, exclusive_maximum, minimum, exclusive_minimum;
  int64_t max_length = -1, min_length = -1;
  std::string pattern_source;
  std::shared_ptr<const Regex> pattern;
  int64_t max_items = -1, min_items = -1;
  bool unique_items = false;
  int64_t max_contains = -1, min_contains = -1;
  int64_t max_properties = -1, min_properties = -1;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;

  // Format and content.
  Format format = Format::kNone;
  std::string format_name;
  bool content_base64 = false;
  bool content_json = false;

  const NamedNode* FindProperty(std::string_view name) const;
};

struct Program {
  std::deque<Node> nodes;
  std::deque<Resource> resources;
  // Some $dynamicRef may resolve through the dynamic scope, which must then be tracked.
  bool dynamic_scope = false;
};

// Fills the fast-path fields of every node of a complete graph.
void PrepareFastPath(Program& p);

// The kind of a value (see Kind), and its bit index.
uint16_t KindOf(const json& v);
[[gnu::always_inline]] inline unsigned KindIndex(const json& v) {
  // By json::value_t: null, object, array, string, boolean, integer, unsigned, float, binary,
  // discarded; arrays and floats are told apart further below.
  static constexpr uint8_t kByType[] = {0, 2, 3, 4, 1, 5, 5, 6, 7, 7};
  json::value_t t = v.type();
  if (t == json::value_t::array) return v.get_ptr<const json::array_t*>()->empty() ? 8 : 3;
  unsigned k =
      static_cast<unsigned>(t) < std::size(kByType) ? kByType[static_cast<unsigned>(t)] : 7;
  if (k == 6) {
    double d = *v.get_ptr<const json::number_float_t*>();
    return std::isfinite(d) && std::floor(d) == d ? 5 : 6;  // as IsIntegral
  }
  return k;
}

// Evaluation limits, shared by both evaluators. Evaluation depth (schema frames) beyond which an
// instance is refused rather than risking the stack: cyclic references that consume the instance
// slowly and extremely deep nesting end here.
constexpr int kMaxDepth = 512;
// Schemas applied per validation, beyond which the value is refused: applicators can multiply
// work (anyOf of anyOf of …), and a hostile schema must not buy unbounded time. The verdict
// always comes from the fast path under the larger budget; the failure tree is then built under
// a smaller one (each step may add a node to it), and is cut short rather than grow without end.
constexpr int64_t kMaxSteps = 1'000'000;
constexpr int64_t kMaxStepsWithTree = 200'000;
// Owners of slots name at most this many properties.
constexpr size_t kMaxSlots = 64;

// The fast path: whether the value is valid under the schema at root, without a failure tree.
bool Check(const Program& p, const Node* root, const json& v);

// Which properties and items the schemas applied so far evaluated, for unevaluatedItems and
// unevaluatedProperties.
struct Annot {
  bool all_props = false;
  std::unordered_set<const json*> props;
  bool all_items = false;
  size_t prefix = 0;
  std::vector<char> marks;

  void MarkItem(size_t i, size_t n) {
    if (marks.size() < n) marks.resize(n, 0);
    marks[i] = 1;
  }
  bool ItemDone(size_t i) const {
    return all_items || i < prefix || (i < marks.size() && marks[i] != 0);
  }
  bool PropDone(const json* v) const { return all_props || props.contains(v); }
  void Merge(const Annot& o) {
    all_props = all_props || o.all_props;
    if (!all_props) props.insert(o.props.begin(), o.props.end());
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    if (marks.size() < o.marks.size()) marks.resize(o.marks.size(), 0);
    for (size_t i = 0; i < o.marks.size(); ++i) marks[i] = static_cast<char>(marks[i] | o.marks[i]);
  }
};

// An unanchored search, as ECMA-262's RegExp.prototype.test does.
inline bool Search(const RE2& re, std::string_view text) {
  return re.Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}
// Decodes base64 text into out; false when it is not valid base64.
bool Base64Valid(std::string_view s, std::string* out);
// Finds two equal items of an array (the pair with the smallest indices among equal hashes).
bool FindDuplicate(const json& arr, size_t* first, size_t* second);

// Exact comparison of two JSON numbers (int64, uint64 or double); -1, 0 or 1.
int CompareNumbers(const json& a, const json& b);
// JSON Schema equality: numbers by value, objects and arrays deeply.
bool JsonEqual(const json& a, const json& b);
// Whether x is an integer multiple of m (m > 0), exactly for decimal literals.
bool IsMultipleOf(const json& x, const json& m);
// Whether a number is integral (an int64, a uint64, or a finite double without fraction).
bool IsIntegral(const json& v);
// The number of Unicode code points of UTF-8 text.
size_t CodePoints(std::string_view s);

}  // namespace tallyvet::jsonschema::detail
