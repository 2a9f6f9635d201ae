// The MCP tool profile check: which tools must be listed, the shape a merchant's schemas may
// take, the limits that end the check, and the samples the schemas are held to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/schemas/schemas.h"
#include "merchant/check/profile.h"
#include "merchant/harness.h"

namespace tallyvet::merchant {
namespace {

using namespace mtest;
using json = nlohmann::json;
using ::testing::HasSubstr;

// The document name may carry a JSON pointer, as in "tool-inputs.json#/$defs/refund", so one
// helper serves for whole documents and for single definitions. Nothing checks that the document
// exists, and the row with "nope.json" relies on that.
std::string contract(std::string_view doc) {
  return std::string(schemas::kContractBase) + std::string(doc);
}

// A tool as the reference sandbox lists it: both schemas reference the contract by $id.
mcpclient::Tool profileTool(const operationRow& row) {
  // Schemas are held as JSON text, not as parsed values, so a test can replace them with text that
  // is not JSON at all.
  mcpclient::Tool t;
  t.name = std::string(row.tool);
  t.inputSchema = json{{"type", "object"}, {"$ref", contract(row.input)}}.dump();
  // A tool may answer with its operation's result or with the contract's error document, so the
  // output schema has to admit both. Narrowing it to the answer alone would describe a tool that
  // can never report an error.
  t.outputSchema = json{{"type", "object"},
                        {"anyOf", json::array({json{{"$ref", contract(row.answer)}},
                                               json{{"$ref", contract("error.json")}}})}}
                       .dump();
  return t;
}

// Returns a reference into the kOperations table itself, so callers may keep it. An unknown name
// throws, which makes a mistyped tool name in a row fail the test at once.
const operationRow& toolRowOf(std::string_view tool) {
  for (const operationRow& r : kOperations) {
    if (r.tool == tool) return r;
  }
  throw std::logic_error("no such tool");
}

// Reads a contract document through the same loader that resolves references by full identifier. A
// failed load gives an empty string, which json::parse then refuses by throwing, so a test cannot
// go on with a missing document.
std::string contractText(std::string_view doc) {
  std::optional<Error> err;
  Result<std::string> bytes = contractLoader(contract(doc));
  return bytes ? *bytes : "";
}

// Wraps an empty schema in the given number of "not" keywords, so the result is one object deeper
// than the argument: nested(2) is {"not":{"not":{}}}, three objects. An odd count also makes a
// schema that refuses everything, since "not" of the empty schema admits nothing.
std::string nested(int levels) {
  std::string s = "{}";
  for (int i = 0; i < levels; i++) s = R"({"not":)" + s + "}";
  return s;
}

TEST(ToolSchemas, WhatAToolsSchemasMayBe) {
  // A row replaces one or both schemas of the sandbox's tool and names the outcome. A fault in the
  // merchant's schema is expected in problem; a limit that ends the check is expected in err. With
  // both left empty the schemas must be accepted.
  struct row {
    const char* name;
    std::string tool;
    std::optional<std::string> input;   // nullopt: the sandbox's
    std::optional<std::string> output;  // nullopt: the sandbox's; "-" none
    std::string problem{};
    std::string err{};
  };
  const std::string refundInput = contract("tool-inputs.json#/$defs/refund");
  const std::string customerQuery = contractText("customer-query.json");
  // Only the description differs from the contract's document, and the $id stays. Validation would
  // behave the same, so the refusal can come only from comparing the content declared under that
  // $id.
  json changed = json::parse(customerQuery);
  changed["description"] = "changed";
  // Nine references to the same definition, one over the limit of 8. They are counted per
  // occurrence, so repeating one target does not make them cheaper.
  std::string nineRefs = R"({"allOf":[)";
  for (int i = 0; i < 9; i++) nineRefs += (i ? "," : "") + json{{"$ref", refundInput}}.dump();
  nineRefs += "]}";
  // The object, its allOf array and 4,095 elements of it.
  std::string manyNodes = R"({"allOf":[{})";
  // The text already holds one element, so the loop adds 4,094 more to reach 4,095. With the outer
  // object and the array that makes 4,097 nodes, exactly one over the limit of 4,096.
  for (int i = 1; i < 4095; i++) manyNodes += ",{}";
  manyNodes += "]}";

  // hv_refund's schemas as the official MCP SDK publishes zod shapes: draft-07, self-contained.
  const std::string draft07 = "http://json-schema.org/draft-07/schema#";
  // Written out without any reference to the contract, this must still accept both refund samples.
  // Only request is required at the top level, because the dry-run sample has no idempotency_key,
  // while the key is declared for the sample that does send one.
  json sdkInput = json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {
      "request": {
        "type": "object",
        "properties": {
          "transaction_ref": {"type": "string", "pattern": "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"},
          "amount": {
            "type": "object",
            "properties": {
              "amount_minor": {"type": "integer", "minimum": 1, "maximum": 9007199254740991},
              "currency": {"type": "string", "pattern": "^[A-Z]{3}$"}
            },
            "required": ["amount_minor", "currency"],
            "additionalProperties": false
          },
          "reason": {"type": "string", "pattern": "^[a-z0-9_]{1,64}$"},
          "dry_run": {"type": "boolean"}
        },
        "required": ["transaction_ref", "amount", "reason", "dry_run"],
        "additionalProperties": false
      },
      "idempotency_key": {"type": "string", "pattern": "^[A-Za-z0-9:_-]{1,255}$"}
    },
    "required": ["request"]
  })");
  // No property is named and additionalProperties is the empty schema, so any object is valid.
  // Such a loose output schema is accepted because it refuses none of the contract's example
  // answers.
  const std::string sdkOutput =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{},"additionalProperties":{}})";
  // Both changes are needed. With the property merely erased, the top level would still be open
  // and an undeclared idempotency_key would pass; closing the object is what makes the schema
  // refuse the sample that carries the key.
  json sdkWithoutKey = sdkInput;
  sdkWithoutKey["properties"].erase("idempotency_key");
  sdkWithoutKey["additionalProperties"] = false;
  // The same dialect written without its trailing "#". It has to be recognised as draft-07 too, so
  // this row expects the same clean result as the full spelling.
  json sdkNoFragment = sdkInput;
  sdkNoFragment["$schema"] = "http://json-schema.org/draft-07/schema";

  // Limits and content are judged separately. nested(31) is 32 objects deep, so it gets past the
  // depth limit and is then refused for its content: 31 negations of the empty schema admit
  // nothing, not even the empty arguments of hv_describe. The size rows show that bytes are
  // counted after white space is dropped: the pretty-printed schema is reported as 65554 bytes,
  // the same as its compact form, and the padded one is over 65536 as written but within it once
  // compacted.
  std::vector<row> rows = {
      {"the sandbox's references", "hv_refund", std::nullopt, std::nullopt},
      {"draft-07 schemas as the MCP SDK publishes zod shapes", "hv_refund", sdkInput.dump(),
       sdkOutput},
      {"draft-07 named without the empty fragment", "hv_refund", sdkNoFragment.dump(), sdkOutput},
      {"a draft-07 shape that leaves out a field Paylark sends", "hv_refund", sdkWithoutKey.dump(),
       sdkOutput,
       "the inputSchema of hv_refund refuses arguments Paylark sends (a refund with its key); "
       "publish tool-inputs.json#/$defs/refund"},
      // In draft-07 the siblings of $ref are not keywords: forbidding the key beside it is void.
      {"a draft-07 $ref overrides its siblings", "hv_refund",
       json{{"$schema", draft07},
            {"$ref", refundInput},
            {"properties", {{"idempotency_key", false}}}}
           .dump(),
       std::nullopt},
      {"draft-07 local definitions", "hv_refund",
       json{{"$schema", draft07}, {"definitions", {{"r", {{"type", "object"}}}}}}.dump(),
       std::nullopt,
       "the inputSchema of hv_refund uses local definitions, identifiers or dynamic references "
       "($defs, $id, $anchor, $dynamicRef \u2026)"},
      {"a dialect the validator does not read", "hv_refund",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object"})", std::nullopt,
       "the inputSchema of hv_refund cannot be compiled: its $schema names the dialect "
       "http://json-schema.org/draft-04/schema#, which is not read (draft 2020-12 and draft-07 "
       "are)"},
      {"a bare reference to the contract by its full identifier", "hv_refund",
       json{{"$ref", refundInput}}.dump(), json{{"$ref", contract("refund-result.json")}}.dump()},
      {"the contract's document itself", "hv_find_customers", customerQuery, std::nullopt},
      {"the contract's $id with one description changed", "hv_find_customers", changed.dump(),
       std::nullopt,
       "the inputSchema of hv_find_customers declares the contract's $id with other content"},
      {"local definitions", "hv_refund", R"({"$defs":{"r":{"type":"object"}},"$ref":"#/$defs/r"})",
       std::nullopt,
       "the inputSchema of hv_refund uses local definitions, identifiers or dynamic references "
       "($defs, $id, $anchor, $dynamicRef \u2026)"},
      {"a local reference", "hv_refund", R"({"properties":{"request":{"$ref":"#"}}})", std::nullopt,
       "the inputSchema of hv_refund uses a reference outside the contract's schemas (only their "
       "$ids, never a local or relative reference)"},
      {"a reference to a document the contract does not have", "hv_refund",
       json{{"$ref", contract("nope.json")}}.dump(), std::nullopt,
       "the inputSchema of hv_refund uses a reference outside the contract's schemas (only their "
       "$ids, never a local or relative reference)"},
      {"a schema that forbids the key", "hv_refund",
       json{{"$ref", refundInput}, {"properties", {{"idempotency_key", false}}}}.dump(),
       std::nullopt,
       "the inputSchema of hv_refund refuses arguments Paylark sends (a refund with its key); "
       "publish tool-inputs.json#/$defs/refund"},
      {"an output schema that requires a refund reference", "hv_refund", std::nullopt,
       json{{"$ref", contract("refund-result.json")},
            {"properties", {{"refund_ref", {{"type", "string"}}}}}}
           .dump(),
       "the outputSchema of hv_refund refuses a valid answer of the contract (example "
       "refund-result.dry-run.json); publish refund-result.json"},
      {"no output schema", "hv_refund", std::nullopt, "-",
       "hv_refund declares no outputSchema; publish refund-result.json"},
      {"an input schema that is not JSON", "hv_refund", "{", std::nullopt,
       "the inputSchema of hv_refund cannot be read (no schema, or not JSON)"},
      {"a meta-schema that would have to be fetched", "hv_refund",
       R"({"$schema":"https://example.com/a-draft-of-its-own"})", std::nullopt,
       "the inputSchema of hv_refund cannot be compiled: a reference outside the contract's "
       "schemas"},
      {"an invalid schema", "hv_refund", R"({"type":12})", std::nullopt,
       "the inputSchema of hv_refund cannot be compiled (an invalid schema, an unknown draft or "
       "a reference outside the contract)"},
      {"33 levels", "hv_refund", nested(33), std::nullopt, "",
       "its inputSchema nests deeper than 32"},
      {"32 levels", "hv_describe", nested(31), std::nullopt,
       "the inputSchema of hv_describe refuses arguments Paylark sends (no arguments); publish "
       "tool-inputs.json#/$defs/describe"},
      {"nine references", "hv_refund", nineRefs, std::nullopt, "",
       "its inputSchema has more than 8 references"},
      {"a number no reader holds", "hv_refund", R"({"maximum":1e999})", std::nullopt, "",
       "its inputSchema holds a number literal or nesting beyond what Paylark reads"},
      {"over 64 KiB", "hv_refund", json{{"description", std::string(65536, 'x')}}.dump(),
       std::nullopt, "", "its inputSchema is 65554 bytes, over the 65536 a schema may have"},
      {"over 64 KiB, pretty-printed", "hv_refund",
       json{{"description", std::string(65536, 'x')}}.dump(2), std::nullopt, "",
       "its inputSchema is 65554 bytes, over the 65536 a schema may have"},
      {"within 64 KiB once its white space is dropped", "hv_refund",
       "{\n" + std::string(1000, ' ') + "\"description\" :\t\"" + std::string(65000, 'x') +
           "\"\r\n}",
       std::nullopt},
      {"4,097 nodes", "hv_refund", manyNodes, std::nullopt, "",
       "its inputSchema has more than 4096 nodes"},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    const operationRow& tr = toolRowOf(r.tool);
    // Starting from the sandbox's own tool means that whatever a row leaves unset is known to be
    // acceptable, so the outcome is due to the schema the row replaces.
    mcpclient::Tool t = profileTool(tr);
    if (r.input) t.inputSchema = r.input;
    // The row needs three states from one optional: unset keeps the sandbox's schema, "-" removes
    // the schema from the tool, and other text replaces it.
    if (r.output) t.outputSchema = *r.output == "-" ? std::nullopt : r.output;
    // checkToolSchemas takes the budget by a variable that is meant to be carried from tool to
    // tool. Each row gets a full one, so a large schema in one row cannot change the result of the
    // next.
    int budget = kProfileNodeBudget;
    schemaVerdict v = checkToolSchemas(Context::Background(), t, budget, tr);
    // Both texts are compared for every row, so a limit must not also leave a problem behind, and
    // a problem must not be reported as an error.
    EXPECT_EQ(v.problem, r.problem);
    EXPECT_EQ(v.err ? v.err->Text() : "", r.err);
  }
}

// The limit on one schema is 4,096 nodes, so a small schema can be stopped only by what earlier
// tools left of the common budget. The number passed in plays the part of that remainder.
TEST(ToolSchemas, TheNodeBudgetIsSharedByEveryTool) {
  mcpclient::Tool t = profileTool(toolRowOf("hv_refund"));
  // Five nodes, counted as in the table above: the object, its allOf array and the three empty
  // objects. That is more than the 3 that remain.
  t.inputSchema =
      json{{"allOf", json::array({json::object(), json::object(), json::object()})}}.dump();
  int budget = 3;
  schemaVerdict v = checkToolSchemas(Context::Background(), t, budget, toolRowOf("hv_refund"));
  // The text is read through v.err on the next line, so the test has to stop here when there is no
  // error. The message quotes the full budget of 20000, not the 3 that were left.
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err->Text(),
            "its inputSchema goes past the check's budget of 20000 schema nodes for all the tools");
}

// The tool is the sandbox's own and would be accepted, so the only thing that can end this check
// is its context.
TEST(ToolSchemas, AnExpiredCheckEndsBeforeCompiling) {
  // A timeout of zero gives a context whose time is already up before the check looks at its first
  // schema.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(0));
  int budget = kProfileNodeBudget;
  schemaVerdict v =
      checkToolSchemas(ctx, profileTool(toolRowOf("hv_refund")), budget, toolRowOf("hv_refund"));
  // Called after the check and not before it, so that what the check meets is the passed deadline
  // and not a cancellation.
  cancel();
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err->Text(), "its inputSchema took longer than the profile check allows");
}

// The labels are part of the merchant's message: "a refund with its key" appears word for word in
// the refusals expected above. Renaming a sample therefore changes what checkToolSchemas reports.
TEST(InputCorpus, SamplesAreRealArguments) {
  std::vector<schemas::corpusItem> refund = inputCorpus(kOpRefund);
  ASSERT_EQ(refund.size(), 2u);
  EXPECT_EQ(refund[0].label, "a refund with its key");
  json first = json::parse(refund[0].doc);
  // nlohmann::json keeps object members sorted by name, so begin() is the smallest name and not
  // the first one written. The line shows that the key is present and that no member sorts before
  // it.
  EXPECT_EQ(first.begin().key(), "idempotency_key");
  EXPECT_EQ(first["request"]["dry_run"], false);
  EXPECT_EQ(refund[1].label, "a dry run, without a key");
  json second = json::parse(refund[1].doc);
  EXPECT_FALSE(second.contains("idempotency_key"));
  EXPECT_EQ(second["request"]["dry_run"], true);

  // Pins the number of samples for each operation. A dropped sample would otherwise go unnoticed,
  // since a schema is refused only when some sample meets the part it gets wrong.
  struct row {
    psp::Word<OperationTag> op;
    std::size_t samples;
  };
  for (const row& r : std::vector<row>{{kOpDescribe, 1},
                                       {kOpFindCustomers, 7},
                                       {kOpGetCustomer, 2},
                                       {kOpGetSubscription, 2},
                                       {kOpCancelSubscription, 3},
                                       {kOpGetOperation, 1},
                                       {kOpListPaymentAttempts, 2}}) {
    EXPECT_EQ(inputCorpus(r.op).size(), r.samples) << r.op;
  }
  std::vector<schemas::corpusItem> pages = inputCorpus(kOpListPaymentAttempts);
  ASSERT_EQ(pages.size(), 2u);
  // The second sample carries a cursor, so that a schema which leaves out or forbids that argument
  // is held to a call for a later page as well as the first.
  EXPECT_EQ(json::parse(pages[1].doc)["cursor"], "c2luY2U6MjAyNS0wOS0yMA==");
}

// ---- The whole check over a scripted MCP server ---------------------------------------------

std::string toolsPage(const std::vector<mcpclient::Tool>& tools, const char* next = nullptr) {
  json list = json::array();
  for (const mcpclient::Tool& t : tools) {
    json j{{"name", t.name}};
    if (t.inputSchema) j["inputSchema"] = json::parse(*t.inputSchema);
    if (t.outputSchema) j["outputSchema"] = json::parse(*t.outputSchema);
    list.push_back(j);
  }
  json page{{"tools", list}};
  if (next != nullptr) page["nextCursor"] = next;
  return page.dump();
}

// The tools come out in the order of kOperations. The row that splits the listing after four
// tools, and the order of names in the joined schema problems, both build on it.
std::vector<mcpclient::Tool> allTools() {
  std::vector<mcpclient::Tool> out;
  for (const operationRow& r : kOperations) out.push_back(profileTool(r));
  return out;
}

// Switches both optional capabilities together. In the listing test below this changes the profile
// from ten required tools to seven.
psp::MerchantCapabilities capabilities(bool all) {
  psp::MerchantCapabilities caps;
  caps.CancelSubscription = all;
  caps.PaymentAttempts = all;
  return caps;
}

TEST(ProfileCheck, VerdictsOverAListing) {
  // Two tools outside the profile, added after the ten. They have no outputSchema, which would be
  // a fault in a profile tool, yet the verdict passes because such tools are only counted.
  std::vector<mcpclient::Tool> withOthers = allTools();
  mcpclient::Tool other;
  other.name = "merchant_export";
  other.inputSchema = R"({"type":"object"})";
  withOthers.push_back(other);
  other.name = "merchant_ping";
  withOthers.push_back(other);
  // The second hv_refund is identical to the first, so the refusal is for the repeated name alone
  // and not for any difference between the two.
  std::vector<mcpclient::Tool> duplicated = allTools();
  duplicated.push_back(profileTool(toolRowOf("hv_refund")));
  std::vector<mcpclient::Tool> noSubscription;
  for (const mcpclient::Tool& t : allTools()) {
    if (t.name != "hv_get_subscription") noSubscription.push_back(t);
  }

  // The answers are served to successive tools/list calls, one page each. The field all is handed
  // to capabilities and so decides whether the gated tools are required.
  struct row {
    const char* name;
    std::vector<reply> answers;
    bool all;
    bool passed;
    std::string code;
    std::string detail;
  };
  // Tools as a server on zod v3 publishes them when it reuses one zod value: the second field
  // points at the first. A relative reference beside them is refused without the hint.
  std::vector<mcpclient::Tool> zodV3 = allTools();
  // The reference points inside the same schema, at the customer_ref property. Such a pointer is
  // refused like any local reference, but its form is what brings the hint about zod into the
  // message.
  const std::string reused =
      R"({"type":"object","properties":{"customer_ref":{"type":"string"},"transaction_ref":{"$ref":"#/properties/customer_ref"}}})";
  // Three tools are spoiled: two with the local pointer and hv_refund with a relative reference.
  // In the listing hv_refund stands between them, which shows that the hint follows the first
  // pointer and is not repeated for the later one.
  for (mcpclient::Tool& t : zodV3) {
    if (t.name == "hv_find_customers" || t.name == "hv_cancel_subscription") t.inputSchema = reused;
    if (t.name == "hv_refund") t.inputSchema = R"({"$ref":"request.json"})";
  }
  const std::string outside =
      "uses a reference outside the contract's schemas (only their $ids, never a local or "
      "relative reference)";
  // Kept in one named vector because the two-page row builds its pages from iterators into it. Two
  // calls to allTools() would give iterators of different vectors, which cannot form a range.
  const std::vector<mcpclient::Tool> all = allTools();
  // Five answers, each with a further cursor. The check must give up after reading the fifth, so
  // no sixth answer is scripted.
  std::vector<reply> sixPages;
  for (int i = 1; i <= 5; i++) sixPages.push_back(mcpAnswer(i, toolsPage({}, "more")));
  // With the capabilities off, the three gated tools are still among the twelve listed, yet the
  // detail counts 7 profile tools and 2 others: a gated tool that is not required is not reported
  // as a stranger. The duplicate is refused in that mode too.
  std::vector<row> rows = {
      {"ten tools and two others",
       {mcpAnswer(1, toolsPage(withOthers))},
       true,
       true,
       "",
       "10 profile tools with compatible schemas; 2 other tools ignored, never called"},
      {"seven without the capabilities",
       {mcpAnswer(1, toolsPage(withOthers), true)},
       false,
       true,
       "",
       "7 profile tools with compatible schemas; 2 other tools ignored, never called"},
      {"over two pages",
       {mcpAnswer(1, toolsPage({all.begin(), all.begin() + 4}, "p2")),
        mcpAnswer(2, toolsPage({all.begin() + 4, all.end()}))},
       true,
       true,
       "",
       "10 profile tools with compatible schemas"},
      {"a duplicated tool",
       {mcpAnswer(1, toolsPage(duplicated))},
       false,
       false,
       "mcp_tool_duplicated",
       "tools/list names hv_refund more than once; each profile tool is listed once"},
      {"a missing gated tool",
       {mcpAnswer(1, toolsPage(noSubscription))},
       true,
       false,
       "mcp_tool_missing",
       "tools/list does not offer hv_get_subscription, which the profile requires (describe "
       "declares cancel_subscription)"},
      {"a sixth page", sixPages, true, false, "mcp_tool_list_too_long",
       "tools/list still had more pages after 5"},
      {"local pointers as zod v3 writes a reused value: the hint once, after the first",
       {mcpAnswer(1, toolsPage(zodV3))},
       true,
       false,
       "mcp_schema_incompatible",
       "the inputSchema of hv_find_customers " + outside +
           " \u2014 zod v3 writes a value reused in a second field as such a local reference, "
           "and a fresh zod value per field (or zod v4) publishes it in place; the inputSchema "
           "of hv_refund " +
           outside + "; the inputSchema of hv_cancel_subscription " + outside},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row's answers start again at id 1, so each row needs a client and a server of its own.
    clientHarness h({}, psp::MerchantTransport("mcp"));
    h.server.script(mcpSession(r.answers));
    Context ctx = caseContext();
    profileCheck p = checkProfile(ctx, *h.client, *readCorrelation(ctx), capabilities(r.all));
    EXPECT_EQ(p.passed, r.passed);
    EXPECT_EQ(p.code, r.code);
    EXPECT_EQ(p.detail, r.detail);
    // The record describes the listing call and not the verdict. It shows status 200 and an ok
    // outcome even in rows that fail, because tools/list itself was answered properly.
    EXPECT_EQ(p.rec.Operation, Operation("tools/list"));
    EXPECT_EQ(p.rec.HTTPStatus, 200);
    EXPECT_EQ(p.rec.Outcome, Outcome(kOutcomeOK));
    EXPECT_TRUE(h.recorder->records.empty());  // the listing's record feeds the line only
  }
}

TEST(ProfileCheck, AJSONRPCErrorFailsTheListing) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  // The error comes inside an HTTP 200 answer, so the HTTP status alone would look like success.
  // The record is expected to show 500 in its place, and the check fails with the code
  // jsonrpc_error.
  h.server.script(mcpSession(
      {reply{200,
             R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
             {{"Content-Type", "application/json"}}}}));
  Context ctx = caseContext();
  profileCheck p = checkProfile(ctx, *h.client, *readCorrelation(ctx), capabilities(true));
  EXPECT_FALSE(p.passed);
  EXPECT_EQ(p.code, "jsonrpc_error");
  EXPECT_EQ(p.rec.HTTPStatus, 500);
}

TEST(ProfileCheck, APageOverTheAnswerCapIsTooLarge) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  // The cursor alone fills 1 MiB, so with the tools and the envelope around it the body is over
  // the answer cap. The status stays 200 in the record, and the outcome is a contract violation,
  // not a transport error.
  h.server.script(
      mcpSession({mcpAnswer(1, toolsPage(allTools(), std::string(1u << 20, 'c').c_str()))}));
  Context ctx = caseContext();
  profileCheck p = checkProfile(ctx, *h.client, *readCorrelation(ctx), capabilities(true));
  EXPECT_FALSE(p.passed);
  EXPECT_EQ(p.code, "response_too_large");
  EXPECT_EQ(p.rec.Outcome, Outcome(kOutcomeContractViolation));
  EXPECT_EQ(p.rec.HTTPStatus, 200);
}

TEST(ProfileCheck, ANextCursorTooLargeToSendIsKeptOffTheWireWithItsReason) {
  // A first page of exactly 1 MiB, within the answer cap, whose cursor makes the next tools/list
  // request longer than the gate carries.
  const std::string empty = mcpAnswer(1, toolsPage({}, "")).body;
  // The page is first measured with an empty cursor, and the cursor then takes up the remaining
  // bytes. The letter c needs no escaping in JSON, so each one adds exactly one byte to the body.
  const std::string cursor((1u << 20) - empty.size(), 'c');
  reply first = mcpAnswer(1, toolsPage({}, cursor.c_str()));
  // Guards the premise of the test. One byte more and the page would be refused for its own size,
  // as in the test before, and the request for the second page would never be tried.
  ASSERT_EQ(first.body.size(), 1u << 20);
  clientHarness h({}, psp::MerchantTransport("mcp"));
  h.server.script(mcpSession({first}));
  Context ctx = caseContext();
  profileCheck p = checkProfile(ctx, *h.client, *readCorrelation(ctx), capabilities(true));
  EXPECT_FALSE(p.passed);
  // Counts the listing requests that reached the server. Exactly one means the first page was
  // asked for and the request with the huge cursor was held back on the client's side.
  int lists = 0;
  for (const auto& req : h.server.seen()) {
    if (req.body.find(R"("tools/list")") != std::string::npos) lists++;
  }
  EXPECT_EQ(lists, 1);
  // The reason is looked for in the log, where the client states both that it held the request
  // back and why.
  const std::string log = h.logText->str();
  EXPECT_THAT(log, HasSubstr("merchant provider MCP request kept off the wire"));
  EXPECT_THAT(log, HasSubstr("request too large"));
}

}  // namespace
}  // namespace tallyvet::merchant
