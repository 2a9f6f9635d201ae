// The MCP tool profile check: the merchant's tools/list held against the contract.
//
// Every required tool must be listed exactly once, and its published inputSchema and
// outputSchema must accept every argument sample the platform sends and every example answer of
// the contract. The schemas are a stranger's input: they are admitted only as the contract's own
// documents by their $id, or as small self-contained schemas whose only references are the
// contract's documents, under limits on size, nodes, nesting, references and time. Nothing is
// ever fetched: the only loader knows the contract's documents.
#pragma once

#include "merchant/internal/internal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jsonschema/jsonschema.h"
#include "mcpclient/mcpclient.h"
#include "merchant/check/check.h"
#include "merchant/client.h"
#include "merchant/internal/call.h"
#include "merchant/internal/signing.h"
#include "merchant/mcp/mcp.h"
#include "merchant/recorder.h"

namespace tallyvet::merchant::internal {

inline constexpr Duration kProfileCheckLimit = std::chrono::seconds(15);
inline constexpr int kMaxToolPages = 5;
inline constexpr std::size_t kMaxSchemaBytes = 65536;
inline constexpr int kMaxSchemaNodes = 4096;
inline constexpr int kProfileNodeBudget = 20000;
inline constexpr int kMaxSchemaDepth = 32;
inline constexpr int kMaxSchemaRefs = 8;

// The base URI a merchant's schemas are compiled under; it never leaves the machine.
inline constexpr std::string_view kServerSchemaBase = "https://merchant-tool-schemas.invalid/";

extern const Error ErrOutsideContract;  // "a reference outside the contract's schemas"

// The result of the check: its verdict and the record of the tool listing it rests on.
struct profileCheck {
  bool passed = false;
  FailureCode code{};
  std::string detail{};
  CallRecord rec{};
};

profileCheck checkProfile(const Context& ctx, const Client& client, const correlation& corr,
                          const psp::MerchantCapabilities& caps);

// The listed tools, or the failed check; the listing's record either way.
struct toolListing {
  std::vector<mcpclient::Tool> tools{};
  std::optional<profileCheck> failed{};
  CallRecord rec{};
};
toolListing listTools(const Context& ctx, const Client& client, const correlation& corr);
void listingFailed(attemptResult& r, const libraryCall& call, bool expired,
                   const exchangeSnapshot& s);

// A tool's first problem (empty when none), or an error that ends the whole check.
struct schemaVerdict {
  std::string problem{};
  std::optional<Error> err{};
  bool localPointer = false;  // the problem is a local JSON-pointer reference
};
schemaVerdict checkToolSchemas(const Context& ctx, const mcpclient::Tool& tool, int& budget,
                               const operationRow& row);

// A compiled schema, a refusal of it (a problem of the tool), or an error (the check ends).
struct compiledSchema {
  std::shared_ptr<const jsonschema::Schema> schema{};
  std::string refusal{};
  std::optional<Error> err{};
  bool localPointer = false;  // refused for a local JSON-pointer reference
};
compiledSchema compileServerSchema(const Context& ctx, std::string_view name,
                                   const std::optional<std::string>& raw, int& budget);
compiledSchema compileSchema(const std::string& uri, const std::optional<std::string>& bytes);
Result<std::string> contractLoader(const std::string& uri);

struct contractMatch {
  std::string id{};
  bool same = false;
  bool isContract = false;
};
contractMatch contractDocument(const nlohmann::json& value);
bool contractRef(std::string_view ref);

// The structure scan of a schema; refusal and error as in compiledSchema.
compiledSchema scanServerSchema(const nlohmann::json& value, int& budget);

bool validates(const jsonschema::Schema& schema, std::string_view sample);

}  // namespace tallyvet::merchant::internal
