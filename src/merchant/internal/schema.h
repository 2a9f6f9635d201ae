// The compiled contract: strict and lenient validators, the declared property names, the answer
// size bounds, the key check, and the sentences that tell a merchant which field broke which
// rule.
//
// The validators are built once per process on first use; a failed build stays failed and is
// reported again on every later use. Answers are validated leniently (unknown keys pass, but no
// key may repeat or differ from a declared property only by letter case); the client's own
// request bodies and tool arguments strictly.
#pragma once

#include "merchant/internal/internal.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "contracts/jsonguard/jsonguard.h"
#include "jsonschema/jsonschema.h"
#include "merchant/bounds/bounds.h"
#include "merchant/internal/errors.h"

namespace tallyvet::merchant::internal {

// A set of texts that is searched with a string_view, without building a string.
struct textHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using textSet = std::unordered_set<std::string, textHash, std::equal_to<>>;

class validators {
 public:
  validators();
  ~validators();

  // The compiled schema of a document name (may carry a fragment), compiled on a miss under mu.
  Result<std::shared_ptr<const jsonschema::Schema>> schema(bool strict, std::string_view name);
  // The value at an absolute schema location (identifier "#" pointer), or nullptr.
  const nlohmann::json* at(std::string_view location) const;

  // Compiles the documents together (sharing what they have in common) into the cache.
  Status compileAll(bool strict, const std::vector<std::string>& names);
  // Whether a compiled schema is cached under "<strict>|<name>" ("true|refund-request.json").
  bool cached(std::string_view key);

  // Filled by buildValidators and only read afterwards.
  textSet declared;
  std::vector<std::string> declaredList;
  textSet declaredFolded;  // the declared names in lower case
  std::map<std::string, Limits, std::less<>> bounds;
  std::map<std::string, jsonguard::Guard, std::less<>> guards;  // bounds, prepared for answerSize
  std::map<std::string, nlohmann::json, std::less<>> docs;      // identifier -> parsed document

 private:
  friend Result<std::shared_ptr<validators>> buildValidators(
      const std::map<std::string, std::string>& resources);

  std::mutex mu;  // guards cache and the compilers
  std::unique_ptr<jsonschema::Compiler> strict;
  std::unique_ptr<jsonschema::Compiler> lenient;
  std::map<std::string, std::shared_ptr<const jsonschema::Schema>, std::less<>> cache;
};

// Builds the validators from the contract documents (identifier -> bytes): every answer document
// of the operation table compiled leniently with its size bounds, every request and tool input
// document strictly.
Result<std::shared_ptr<validators>> buildValidators(
    const std::map<std::string, std::string>& resources);

// A build that runs once: concurrent first callers wait for it, and its result, success or
// failure, is what every later call gets.
class buildOnce {
 public:
  using Built = Result<std::shared_ptr<validators>>;
  Built get(const std::function<Built()>& build);

 private:
  std::once_flag once_;
  std::optional<Built> result_;
};

// The process's validators, built once from the embedded contract on first use.
Result<std::shared_ptr<validators>> contractValidators();

// The whole answer check: size bounds, key check, lenient schema validation.
Status validateAnswer(std::string_view name, std::string_view body);
Status validateAnswer(validators& v, std::string_view name, std::string_view body);
// Schema validation alone against base + name (strict or lenient).
Status validate(bool strict, std::string_view name, std::string_view body);
Status validate(validators& v, bool strict, std::string_view name, std::string_view body);
// Schema validation of a document already parsed (decodeJSON, keyedDocument).
Status validateDocument(validators& v, bool strict, std::string_view name,
                        const nlohmann::json& doc);

// One JSON document as a tree, or nothing when the bytes are not one. A number beyond the range
// of a double (the size guard admits exponents up to 400) is read as the largest finite double
// of its sign, so that such a number makes no document unreadable.
std::optional<nlohmann::json> decodeJSON(std::string_view body);

// The key check with the process's declared names; the body's tree when it passes.
Result<nlohmann::json> exactKeys(std::string_view body);

// ---- Problem sentences ----------------------------------------------------------------------

// The leaf a problem sentence is written for: the node, the keyword the sentence is about and,
// for a type mismatch among alternatives, the expected types of every alternative.
struct problemChoice {
  const jsonschema::Failure* node = nullptr;
  std::string keyword{};
  std::vector<std::string> expected{};
};
problemChoice problemLeaf(const jsonschema::Failure& root);
bool failedRefCardRule(const jsonschema::Failure& root);
// Up to three leaf locations without the contract base identifier, joined with "; ".
std::string keywordLocations(const jsonschema::Failure& root);
// The merchant-facing path of an instance location: declared names as they are, indexes in
// brackets, undeclared keys and attribute keys as "…".
std::string fieldPath(std::string_view instance_location, const textSet& declared);
std::string fieldProblem(const problemChoice& choice, const validators& v);
std::string typeName(std::string_view t);
std::string typeNames(const std::vector<std::string>& types);

// ---- Request bodies -------------------------------------------------------------------------

// The JSON bytes of a value, or "merchant: encode request: <cause>".
template <class T>
Result<std::string> mustMarshal(const T& value) {
  try {
    return nlohmann::json(value).dump();
  } catch (const std::exception& e) {
    return Fail(Prefix("merchant: encode request", Error::New(e.what())));
  }
}

// Encodes a request body and validates it strictly against its document.
template <class T>
Result<std::string> validateRequest(std::string_view document, const T& value) {
  Result<std::string> body = mustMarshal(value);
  if (!body) return body;
  if (Status s = validate(true, document, *body); !s) return Fail(s.error());
  return body;
}

}  // namespace tallyvet::merchant::internal
