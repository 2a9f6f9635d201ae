// Compiled form of a schema: a graph of nodes owned by one Program. Nodes are immutable once the
// compiler has filled them; references ($ref, $dynamicRef) are plain pointers inside the graph.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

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

Format FormatByName(std::string_view name);
bool CheckFormat(Format f, std::string_view s);

// Translates an ECMA-262 pattern into RE2 syntax; false when it cannot be translated.
bool TranslatePattern(std::string_view ecma, std::string& re2_pattern);
// Compiles a pattern the way "pattern" and "patternProperties" use it (nullptr + error text).
std::unique_ptr<RE2> CompilePattern(std::string_view ecma, std::string* error);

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
  std::unique_ptr<RE2> re;
  const Node* node;
};

struct Node {
  const Resource* resource = nullptr;
  std::string ptr;  // JSON pointer of this schema inside its resource

  bool is_bool = false;
  bool bool_value = true;
  bool collects = false;  // has unevaluatedItems/unevaluatedProperties
  // Which groups of keywords the schema holds, so evaluation skips the groups it lacks.
  bool has_assertions = false;
  bool has_in_place = false;
  bool has_object = false;
  bool has_array = false;
  // Every "required" name is also a key of "properties": presence is counted while the members
  // are walked instead of looked up one by one.
  bool required_in_properties = false;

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
  std::unique_ptr<RE2> pattern;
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
};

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
