// The JSON Schema compiler and validator as the MCP tool profile check exposes them to a
// merchant: a schema the merchant publishes is compiled (with the check's settings and a loader
// that knows only the contract documents) and values are validated against it.
//
// Input: one byte of switches, the schema, a NUL byte, the instance. With the first switch the
// schema goes through the whole admission of the profile check (size, structure scan, number
// guard, contract identifiers); without it straight to the compiler, so that what the scan
// refuses is fuzzed too. Validation must give the same answer twice, and the fast path must
// agree with the full one.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fuzz.h"
#include "jsonschema/jsonschema.h"
#include "merchant/check/profile.h"
#include "merchant/internal/schema.h"

namespace {

using namespace tallyvet;
using namespace tallyvet::merchant::internal;

std::string tree(const jsonschema::Failure& root) {
  std::string out;
  jsonschema::Walk(root, [&](const jsonschema::Failure& f) {
    out += f.keyword + "|" + f.keyword_path + "|" + f.schema_location + "|" + f.instance_location +
           "|" + f.message + "|" + std::to_string(f.causes.size()) + "\n";
  });
  return out;
}

void check(const jsonschema::Schema& schema, const nlohmann::json& instance) {
  std::optional<jsonschema::Failure> a = schema.Validate(instance);
  std::optional<jsonschema::Failure> b = schema.Validate(instance);
  const bool fast = schema.IsValid(instance);
  FUZZ_CHECK(a.has_value() == b.has_value(), instance.dump());
  FUZZ_CHECK(fast == !a.has_value(), instance.dump() + (a ? "\n" + tree(*a) : ""));
  if (a) {
    FUZZ_CHECK(tree(*a) == tree(*b), tree(*a) + "\n--\n" + tree(*b));
    FUZZ_CHECK(a->keyword.empty(), tree(*a));
  }
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const std::uint8_t switches = in.byte();
  const std::string schemaBytes(in.piece('\0'));
  const std::string_view instanceBytes = in.rest();

  compiledSchema c;
  if ((switches & 1) != 0) {
    int budget = kProfileNodeBudget;
    c = compileServerSchema(Context(), "hv_fuzz/output", schemaBytes, budget);
  } else {
    c = compileSchema(std::string(kServerSchemaBase) + "fuzz.json", schemaBytes);
  }
  if (!c.schema) {
    FUZZ_CHECK(!c.refusal.empty() || c.err.has_value(), schemaBytes);
    return 0;
  }
  FUZZ_CHECK(c.refusal.empty() && !c.err, c.refusal);

  std::optional<nlohmann::json> instance = decodeJSON(instanceBytes);
  check(*c.schema, instance ? *instance : nlohmann::json(instanceBytes.size()));
  if (instance) {
    FUZZ_CHECK(validates(*c.schema, instanceBytes) == c.schema->IsValid(*instance),
               std::string(instanceBytes));
  }
  return 0;
}
