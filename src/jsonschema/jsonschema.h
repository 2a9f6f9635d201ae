// A JSON Schema validator for drafts 2020-12 and 07.
//
// A document's "$schema" names its dialect; a document that names none is read in the compiler's
// default dialect (draft 2020-12 unless changed), and a schema inside a document is read in the
// dialect of the resource that holds it. Draft-07 schemas are compiled onto the same evaluation
// as draft 2020-12 ones ("items" arrays as prefixItems, "additionalItems" as the items after them,
// "dependencies" as dependentRequired and dependentSchemas), with draft-07's own rules: a "$ref"
// overrides its sibling keywords, and "$id" may name a location ("#foo") as an anchor does. A
// document of one dialect may reference a document of the other; each is read under its own.
//
// Documents are added to a Compiler by identifier (or fetched through a caller-supplied loader),
// compiled into immutable Schema values, and used to validate nlohmann::json instances from any
// number of threads without locks. A failed validation yields a tree of Failure nodes that names
// the keyword, where it sits in the schema and where in the instance it failed.
//
// Failure tree shape: the root node stands for the compiled schema itself (keyword "", message
// "the value does not match the schema"); its causes are the failing keywords of that schema.
// Applicators ($ref, $dynamicRef, allOf, anyOf, oneOf, not, if/then/else, properties, items, …)
// carry the failures of the subschemas they applied as their own causes, so every leaf is one
// failing assertion. A `false` subschema that refuses a value is a leaf with keyword "false" whose
// keyword path is the path of that subschema (e.g. "/additionalProperties").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallyvet::jsonschema {

// One node of the failure tree.
struct Failure {
  std::string keyword;            // e.g. "type", "required", "additionalProperties", "$ref"
  std::string keyword_path;       // JSON pointer of keywords from the validated root schema,
                                  // through $ref, e.g. "/properties/amount/$ref/type"
  std::string schema_location;    // absolute URI + "#" + JSON pointer of the keyword
  std::string instance_location;  // JSON pointer into the instance ("" = root)
  std::string message;            // an English description
  std::vector<std::string> expected_types;  // for "type": the schema's types
  std::string actual_type;                  // for "type": the instance's type ("integer" for
                                            // integral numbers)
  // For "required" and "dependentRequired": the missing property names; for
  // "additionalProperties" and "unevaluatedProperties": the names that were refused.
  std::vector<std::string> properties;
  std::vector<Failure> causes;
};

// Depth-first walk in cause order (node before its causes).
void Walk(const Failure& root, const std::function<void(const Failure&)>& visit);

// The dialects the compiler reads, as "$schema" names them (an empty fragment may follow).
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";
inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

// The payload (found with As<UnsupportedDialect>) of the error of a schema whose "$schema" names
// a dialect of json-schema.org that the compiler does not read, such as draft-04.
struct UnsupportedDialect {
  std::string uri;  // as "$schema" names it
};

namespace detail {
struct Program;
struct Node;
}  // namespace detail

class Schema {
 public:
  // nullopt when the instance is valid; otherwise the failure tree.
  std::optional<Failure> Validate(const nlohmann::json& instance) const;
  // The fast path: no tree is built and evaluation stops at the first failure.
  bool IsValid(const nlohmann::json& instance) const;

  // The absolute location of the compiled schema (URI + "#" + JSON pointer).
  const std::string& Location() const { return location_; }

 private:
  friend class Compiler;
  std::shared_ptr<const detail::Program> program_;
  const detail::Node* root_ = nullptr;
  std::string location_;
};

// A Compiler is used from one thread at a time; the schemas it returns are shared freely.
class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Adds a schema document under an absolute URI (a fragment, if any, must be empty). Embedded
  // resources ($id) and anchors inside it become addressable too.
  Status AddResource(const std::string& uri, std::string_view json_bytes);
  Status AddResource(const std::string& uri, const nlohmann::json& doc);
  Status AddResource(const std::string& uri, nlohmann::json&& doc);  // takes the document over
  // The dialect of the documents added from now on (and of those the loader supplies) whose root
  // names none: kDraft202012 (the default) or kDraft07, with or without the empty fragment.
  // Another dialect is an error carrying UnsupportedDialect.
  Status DefaultDialect(std::string_view uri);
  // Supplies the bytes of every other document a schema refers to (URI without fragment).
  void SetLoader(std::function<Result<std::string>(const std::string& uri)> loader);
  // Whether "format" is asserted under the default vocabularies (default on). A meta-schema that
  // lists the format-assertion vocabulary always asserts formats.
  void AssertFormat(bool on);
  // Whether contentEncoding (base64) and contentMediaType (application/json) are asserted
  // (default off).
  void AssertContent(bool on);

  // Compiles the schema at uri (absolute, with an optional JSON pointer or anchor fragment).
  // Bad schemas, unresolvable references, patterns RE2 cannot compile and loader failures are
  // errors.
  Result<std::shared_ptr<const Schema>> Compile(const std::string& uri);
  // Compiles several schemas at once, in the order given: a subschema that more than one of them
  // reaches is compiled once and shared (the schemas keep their common part alive together).
  // Fails as a whole when one of them fails.
  Result<std::vector<std::shared_ptr<const Schema>>> CompileAll(
      const std::vector<std::string>& uris);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyvet::jsonschema
