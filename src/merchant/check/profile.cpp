/*
 * Judges whether a merchant's MCP server offers the tools the profile requires, with schemas that
 * fit the contract. checkProfile gets the tools from listTools, keeps those named in kOperations
 * and hands each required one to checkToolSchemas, which compiles its input and output schemas and
 * validates sample documents against them. A server schema is scanned for size and structure
 * before the compiler sees it. Two kinds of failure travel upwards: a refusal or problem is
 * collected so that the other tools are still checked, while an err ends the check at once. One
 * node budget and one deadline are shared by the schemas of a whole check.
 */
#include "merchant/check/profile.h"

#include <algorithm>
#include <map>

#include "contracts/jsonguard/jsonguard.h"
#include "contracts/schemas/corpus.h"
#include "contracts/schemas/schemas.h"
#include "merchant/check/check.h"
#include "merchant/check/run.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/retry.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/state.h"
#include "platform/egress/egress.h"

namespace tallyvet::merchant::internal {

// Raised by contractLoader and looked for again in compileSchema, which turns it into the wording
// of the refusal.
const Error ErrOutsideContract = Error::New("a reference outside the contract's schemas");

namespace {

// Travels as an err, not a refusal, so checkProfile reports it under kCodeMCPSchemaTooComplex like
// the size limits.
const Error ErrTimeUp = Error::New("took longer than the profile check allows");

// A refusal of a schema's structure, told apart from the scan's errors; localPointer when it is
// a reference by JSON pointer into the schema itself ("#/properties/customer_ref").
struct refusedStructure {
  // A phrase without a subject, such as "uses a reference …"; checkSide puts "the inputSchema of
  // hv_refund" in front of it.
  std::string what;
  bool localPointer = false;
};
Error refusal(std::string what, bool localPointer = false) {
  // Copied before what is moved into the payload: the payload and the error's text both need it.
  std::string text = what;
  return Error::WithPayload(refusedStructure{std::move(what), localPointer}, std::move(text));
}

// Said once, right after the first schema refused for a local JSON-pointer reference: the way a
// server on zod v3 publishes a zod value it reused in two fields.
constexpr std::string_view kZodV3Hint =
    " \u2014 zod v3 writes a value reused in a second field as such a local reference, and a "
    "fresh zod value per field (or zod v4) publishes it in place";

// Polled before a schema is read and before each sample. A scan, compile or validation under way
// is not interrupted, so their cost is held down by the size and node limits instead.
bool timeUp(const Context& ctx) { return ctx.Done(); }

// The contract documents by $id, loaded once.
const std::map<std::string, std::string>* contractResources(std::optional<Error>& err) {
  // The result is kept whether it succeeded or not: after a failed load, later calls return the
  // same error and do not try again. The pointer handed out refers to this static, so callers need
  // not copy the map.
  static const Result<std::map<std::string, std::string>> loaded =
      schemas::MerchantProviderV1Resources();
  if (!loaded) {
    err = loaded.error();
    return nullptr;
  }
  return &*loaded;
}

// One schema's scan: its own node and reference counts and the check's shared node budget.
struct scanState {
  // Points at the caller's counter, which goes down across the schemas of a check; nodes and refs
  // start at zero for each schema.
  int* budget;
  int nodes = 0;
  int refs = 0;

  // Charges one node to both limits. With a budget of 1 the first node brings it to 0 and passes,
  // the next brings it to -1 and fails. These are plain errors without a refusedStructure, so
  // scanServerSchema reports them as err.
  Status count() {
    if (++nodes > kMaxSchemaNodes) {
      return Fail(Error::New("has more than " + std::to_string(kMaxSchemaNodes) + " nodes"));
    }
    if (--*budget < 0) {
      return Fail(Error::New("goes past the check's budget of " +
                             std::to_string(kProfileNodeBudget) +
                             " schema nodes for all the tools"));
    }
    return Ok();
  }

  // Visits a value and what lies below it, scalars included. data is true inside const, enum,
  // examples or default, where keys are ordinary content: a "$ref" in an enum value is no
  // reference and is not refused. Such content still counts towards nodes and depth.
  Status walk(const nlohmann::json& v, int depth, bool data) {
    if (depth > kMaxSchemaDepth) {
      return Fail(Error::New("nests deeper than " + std::to_string(kMaxSchemaDepth)));
    }
    if (Status s = count(); !s) return s;
    if (v.is_object()) {
      for (const auto& [key, member] : v.items()) {
        if (data || key == "const" || key == "enum" || key == "examples" || key == "default") {
          if (Status s = walk(member, depth + 1, true); !s) return s;
          continue;
        }
        if (key == "$ref") {
          // Counted before the target is looked at, and the string itself is not walked, so it
          // costs a reference but no node. Keywords beside the $ref are still visited.
          if (++refs > kMaxSchemaRefs) {
            return Fail(
                Error::New("has more than " + std::to_string(kMaxSchemaRefs) + " references"));
          }
          // localPointer is set for "#/properties/a" but not for "#", "#name" or "other.json",
          // which get the same refusal without the zod hint.
          if (!member.is_string() || !contractRef(member.get<std::string>())) {
            return Fail(refusal(
                "uses a reference outside the contract's schemas (only their $ids, never a local "
                "or relative reference)",
                member.is_string() && member.get<std::string>().starts_with("#/")));
          }
          continue;
        }
        // "id" is refused only with a string value, where older drafts read it as an identifier. A
        // property called "id" is not affected, since names under properties are never compared
        // with keywords.
        if (key == "$defs" || key == "definitions" || key == "$id" || key == "$anchor" ||
            key == "$dynamicAnchor" || key == "$recursiveAnchor" || key == "$dynamicRef" ||
            key == "$recursiveRef" || (key == "id" && member.is_string())) {
          return Fail(refusal(
              "uses local definitions, identifiers or dynamic references ($defs, $id, $anchor, "
              "$dynamicRef \u2026)"));
        }
        // The keys of these maps are names chosen by the server, so only their values are walked
        // as schemas; otherwise a property named "default" or "$ref" would be taken for the
        // keyword. A member that is not an object falls through to the general walk.
        if ((key == "properties" || key == "patternProperties" || key == "dependentSchemas" ||
             key == "dependencies") &&
            member.is_object()) {
          // The map is charged here because the loop goes straight to its members, skipping the
          // walk that would have counted it.
          if (Status s = count(); !s) return s;
          for (const auto& [name, schema] : member.items()) {
            (void)name;
            // Two levels down, one for the map and one for the schema in it: with "properties" at
            // depth 0, each property's schema is at depth 2.
            if (Status s = walk(schema, depth + 2, false); !s) return s;
          }
          continue;
        }
        // Unknown keywords come here too, so a $ref hidden below one is held to the same rules.
        if (Status s = walk(member, depth + 1, false); !s) return s;
      }
    } else if (v.is_array()) {
      for (const nlohmann::json& e : v) {
        // Elements inherit data: the members of allOf are schemas, those of enum stay plain
        // values.
        if (Status s = walk(e, depth + 1, data); !s) return s;
      }
    }
    return Ok();
  }
};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A JSON document as written compactly: the white space between its tokens dropped, every token
// (number literals, escapes in strings) kept as written. raw is one valid JSON document.
std::string compactJSON(std::string_view raw) {
  // For example { "a b" : 1.0 } becomes {"a b":1.0}. Parsing and dumping again could rewrite
  // number literals, and jsonguard::Check needs them as the server wrote them.
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  bool escaped = false;
  for (char ch : raw) {
    if (inString) {
      // An escape covers exactly one character. In "a\" b" the escaped quote does not end the
      // string, so the space after it is kept; in "\\" the second backslash uses up the escape and
      // the next quote closes the string.
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') {
      continue;
    } else if (ch == '"') {
      inString = true;
    }
    out += ch;
  }
  return out;
}

bool declares(const psp::MerchantCapabilities& caps, std::string_view capability) {
  if (capability == "cancel_subscription") return caps.CancelSubscription;
  if (capability == "payment_attempts") return caps.PaymentAttempts;
  // A capability not named above counts as declared, so its tool is required rather than silently
  // skipped.
  return true;
}

}  // namespace

// ---- Documents and references ---------------------------------------------------------------

Result<std::string> contractLoader(const std::string& uri) {
  // Looks up the exact $id in the loaded documents and fetches nothing, so a schema cannot make
  // the compiler reach for another address.
  std::optional<Error> err;
  const std::map<std::string, std::string>* docs = contractResources(err);
  if (docs == nullptr) return Fail(*err);
  auto it = docs->find(uri);
  if (it == docs->end()) return Fail(ErrOutsideContract);
  return it->second;
}

// Compares the part before '#' with the contract's $ids; without a '#' find gives npos and the
// whole reference is used. The fragment is not checked here, so a pointer to nothing inside a
// contract document is left to the compiler. If the documents failed to load, the answer is false.
bool contractRef(std::string_view ref) {
  std::string_view doc = ref.substr(0, ref.find('#'));
  if (!doc.starts_with(schemas::kContractBase)) return false;
  std::optional<Error> err;
  const std::map<std::string, std::string>* docs = contractResources(err);
  return docs != nullptr && docs->contains(std::string(doc));
}

// Tells three cases apart: no contract $id, a contract $id with the contract's content, and a
// contract $id with other content. isContract is set once the $id is found, before the contents
// are compared.
contractMatch contractDocument(const nlohmann::json& value) {
  contractMatch m;
  if (!value.is_object()) return m;
  auto id = value.find("$id");
  if (id == value.end() || !id->is_string()) return m;
  std::optional<Error> err;
  const std::map<std::string, std::string>* docs = contractResources(err);
  if (docs == nullptr) return m;
  auto doc = docs->find(id->get<std::string>());
  if (doc == docs->end()) return m;
  m.id = doc->first;
  m.isContract = true;
  std::optional<nlohmann::json> stored = decodeJSON(doc->second);
  try {
    // Dumps are compared because nlohmann::json sorts object keys, so key order and white space
    // make no difference, while 1 and 1.0 still differ, which operator== would treat as equal.
    // dump() throws on invalid UTF-8, and that counts as other content.
    m.same = stored && stored->dump() == value.dump();
  } catch (const std::exception&) {
    m.same = false;
  }
  return m;
}

// ---- Compiling a merchant's schema ----------------------------------------------------------

compiledSchema compileSchema(const std::string& uri, const std::optional<std::string>& bytes) {
  // With bytes, the document is registered under uri and compiled; without them, uri must be a
  // contract $id that contractLoader can supply. Failures here are reported as refusal, never as
  // err, so the check goes on to the next tool.
  compiledSchema out;
  jsonschema::Compiler compiler;
  compiler.SetLoader(contractLoader);
  compiler.AssertFormat(true);
  compiler.AssertContent(false);
  if (bytes) {
    if (!decodeJSON(*bytes)) {
      out.refusal = "cannot be read (not JSON)";
      return out;
    }
    if (!compiler.AddResource(uri, std::string_view(*bytes))) {
      out.refusal = "is not a valid schema document";
      return out;
    }
  }
  // The dialects the validator reads (draft 2020-12 and draft-07, as the MCP SDKs write tool
  // schemas) are known to it and never fetched; another one is named in the refusal.
  Result<std::shared_ptr<const jsonschema::Schema>> s = compiler.Compile(uri);
  if (!s) {
    // Tried first because this error carries the dialect's name, which the general refusal below
    // cannot give.
    if (const auto* d = As<jsonschema::UnsupportedDialect>(s.error())) {
      out.refusal = "cannot be compiled: its $schema names the dialect " + d->uri +
                    ", which is not read (draft 2020-12 and draft-07 are)";
    } else {
      out.refusal = Is(s.error(), ErrOutsideContract)
                        ? "cannot be compiled: " + ErrOutsideContract.Text()
                        : "cannot be compiled (an invalid schema, an unknown draft or a reference "
                          "outside the contract)";
    }
    return out;
  }
  out.schema = std::move(*s);
  return out;
}

// Runs the scan alone and leaves schema unset; the caller compiles when both refusal and err are
// empty. Nodes spent on a refused schema are not given back to the budget.
compiledSchema scanServerSchema(const nlohmann::json& value, int& budget) {
  compiledSchema out;
  scanState scan{&budget};
  Status s = scan.walk(value, 0, false);
  if (!s) {
    if (const refusedStructure* r = As<refusedStructure>(s.error())) {
      out.refusal = r->what;
      out.localPointer = r->localPointer;
    } else {
      out.err = s.error();
    }
  }
  return out;
}

// Goes from cheap to costly: decode, size, contract $id, structure scan, literal check, compile.
// The scan must come before the compile, since it is what bounds the nodes, depth and references
// the compiler gets.
compiledSchema compileServerSchema(const Context& ctx, std::string_view name,
                                   const std::optional<std::string>& raw, int& budget) {
  compiledSchema out;
  if (timeUp(ctx)) {
    out.err = ErrTimeUp;
    return out;
  }
  std::optional<nlohmann::json> value = raw ? decodeJSON(*raw) : std::nullopt;
  if (!value) {
    out.refusal = "cannot be read (no schema, or not JSON)";
    return out;
  }
  // The limits hold the schema as it is encoded, whatever white space the server added.
  const std::string encoded = compactJSON(*raw);
  if (encoded.size() > kMaxSchemaBytes) {
    out.err = Error::New("is " + std::to_string(encoded.size()) + " bytes, over the " +
                         std::to_string(kMaxSchemaBytes) + " a schema may have");
    return out;
  }
  // Must come before the scan, which would refuse a contract document for its own $id. A tool that
  // publishes one unchanged therefore spends none of the node budget.
  contractMatch m = contractDocument(*value);
  if (m.isContract) {
    if (!m.same) {
      out.refusal = "declares the contract's $id with other content";
      return out;
    }
    // No bytes are passed, so the contract's own copy is compiled, not the server's.
    return compileSchema(m.id, std::nullopt);
  }
  compiledSchema scanned = scanServerSchema(*value, budget);
  if (!scanned.refusal.empty() || scanned.err) return scanned;
  // Works on the text, because the decoded value no longer shows how a number was written.
  if (!jsonguard::Check(encoded)) {
    out.err = Error::New("holds a number literal or nesting beyond what Paylark reads");
    return out;
  }
  // name holds tool and side, as in "hv_refund/input", so the two schemas of one tool get
  // different URIs.
  return compileSchema(std::string(kServerSchemaBase) + std::string(name) + ".json", encoded);
}

bool validates(const jsonschema::Schema& schema, std::string_view sample) {
  std::optional<nlohmann::json> value = decodeJSON(sample);
  // Validate returns an error when the sample does not fit, hence the negation. A sample that
  // cannot be decoded counts as refused.
  return value && !schema.Validate(*value);
}

namespace {

// One side of a tool: its schema compiled and held to the samples, in order. The first problem
// ("the inputSchema of hv_refund refuses …"), or an error that ends the check.
schemaVerdict checkSide(const Context& ctx, const mcpclient::Tool& tool, std::string_view side,
                        const std::optional<std::string>& raw, int& budget,
                        const std::vector<schemas::corpusItem>& samples, std::string_view refuses,
                        std::string_view publish) {
  schemaVerdict v;
  const std::string what = std::string(side) + "Schema";
  compiledSchema c = compileServerSchema(ctx, tool.name + "/" + std::string(side), raw, budget);
  if (c.err) {
    v.err = Error::Make("its " + what + " " + c.err->Text(), {*c.err});
    return v;
  }
  if (!c.refusal.empty()) {
    v.problem = "the " + what + " of " + tool.name + " " + c.refusal;
    v.localPointer = c.localPointer;
    return v;
  }
  // Reached only with neither err nor refusal, which means compileSchema has set c.schema. With no
  // samples, a schema that compiles is enough.
  for (const schemas::corpusItem& sample : samples) {
    if (timeUp(ctx)) {
      v.err = ErrTimeUp;
      return v;
    }
    if (!validates(*c.schema, sample.doc)) {
      v.problem = "the " + what + " of " + tool.name + " " + std::string(refuses) + " (" +
                  sample.label + "); publish " + std::string(publish);
      return v;
    }
  }
  return v;
}

}  // namespace

// Input comes first, and a problem there ends the tool's check, so a tool adds at most one problem
// to the report.
schemaVerdict checkToolSchemas(const Context& ctx, const mcpclient::Tool& tool, int& budget,
                               const operationRow& row) {
  schemaVerdict v = checkSide(ctx, tool, "input", tool.inputSchema, budget, inputCorpus(row.op),
                              "refuses arguments Paylark sends", row.input);
  if (v.err || !v.problem.empty()) return v;
  const std::string output = std::string(row.answer);
  if (!tool.outputSchema) {
    v.problem = tool.name + " declares no outputSchema; publish " + output;
    return v;
  }
  Result<std::shared_ptr<const schemas::AnswerCorpus>> corpus = schemas::MCPAnswerCorpus();
  if (!corpus) {
    v.err = corpus.error();
    return v;
  }
  // Used when the corpus has no samples under the row's answer; static, so the reference given to
  // checkSide needs no temporary.
  static const std::vector<schemas::corpusItem> kNone;
  auto samples = (*corpus)->find(output);
  return checkSide(ctx, tool, "output", tool.outputSchema, budget,
                   samples == (*corpus)->end() ? kNone : samples->second,
                   "refuses a valid answer of the contract", output);
}

// ---- The listing ----------------------------------------------------------------------------

void listingFailed(attemptResult& r, const libraryCall& call, bool expired,
                   const exchangeSnapshot& s) {
  // The order of the tests decides the report: what requestFailed recognises, then an oversized
  // body, then the deadline, then a JSON-RPC error. Whatever is left is a protocol violation. An
  // error that arrives with the deadline already past is therefore reported as a timeout.
  if (requestFailed(r, call, expired, s)) return;
  // A page cut at the answer cap, as any answer over it.
  if (call.err && Is(*call.err, egress::ErrBodyTooLarge)) {
    r.status = s.call.status;
    r.err = call.err;
    return;
  }
  if (expired) {
    r.err = ErrDeadlineExceeded;
    r.timedOut = true;
    return;
  }
  r.status = s.call.status;
  if (call.jsonRPC) {
    // Replaces the HTTP status, since a JSON-RPC error can arrive with HTTP 200. The call record
    // shows this 500 as well.
    r.status = 500;
    r.detail = "jsonrpc_error";
    return;
  }
  r.violation =
      mcpViolation("mcp_protocol", Error::New("tools/list did not answer as MCP requires"));
}

toolListing listTools(const Context& ctx, const Client& client, const correlation& corr) {
  const clientState& c = state(client);
  toolListing out;
  attemptResult r = startAttempt(client, 1);
  const std::string requestID = r.requestID.String();
  // One timeout covers connecting, all the pages and closing; it does not start again for each
  // page.
  auto [lctx, release] = WithTimeout(ctx, c.readTimeout);
  std::shared_ptr<mcpExchange> x = newExchange(lctx, client, "", true, probeNone);

  libraryCall call;
  bool tooLong = false;
  Result<std::unique_ptr<mcpclient::Session>> session = mcpConnect(lctx, client, *x);
  if (!session) {
    call.err = session.error();
  } else {
    const std::string meta = mcpMeta(corr, requestID);
    std::optional<std::string> cursor;
    // Follows nextCursor until a page has none. If a later page fails, the tools already gathered
    // stay in out.tools and are counted in the record.
    for (int page = 1;; page++) {
      Result<mcpclient::ToolsPage> p = (*session)->ListTools(
          lctx, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, meta);
      if (!p) {
        call.err = p.error();
        break;
      }
      for (mcpclient::Tool& t : p->tools) out.tools.push_back(std::move(t));
      if (!p->nextCursor) break;
      // Tested after the missing cursor, so a listing that ends exactly on page kMaxToolPages is
      // accepted; only a further cursor on that page makes it too long.
      if (page == kMaxToolPages) {
        tooLong = true;
        break;
      }
      cursor = std::move(p->nextCursor);
    }
    // Told before Close whether time had already run out. Close's own result is dropped, because
    // the tools are already in hand.
    x->closing(lctx.Done());
    (void)(*session)->Close(lctx);
  }
  if (call.err) call.jsonRPC = Is(*call.err, mcpclient::ErrJSONRPC);
  r.end = c.clock->Now();
  exchangeSnapshot s = x->end();
  logRefused(ctx, client, s.refused, requestID);
  // Read before release(), after which Done() might no longer mean that the deadline passed.
  const bool expired = lctx.Done();
  release();

  // Set exactly when the call failed. A listing with too many pages leaves it empty, so its record
  // says OK although out.failed is set.
  std::optional<classified> k;
  if (call.err) {
    listingFailed(r, call, expired, s);
    k = classify("tools/list", r);
  } else {
    r.status = s.call.status;
  }

  CallRecord& rec = out.rec;
  rec.TenantID = c.tenantUUID;
  rec.ConnectionID = c.connectionID;
  rec.Provider = psp::Provider("merchant");
  rec.Operation = Operation("tools/list");
  rec.CorrelationKind = psp::CorrelationKind(corr.kind);
  rec.CorrelationID = corr.id;
  rec.Channel = psp::Channel(corr.channel);
  rec.RequestID = r.requestID;
  rec.Attempt = 1;
  rec.HTTPStatus = r.status;
  // Held at zero in case the clock stepped back between start and end.
  rec.Latency = std::max(Duration(0), r.end.Sub(r.start));
  rec.At = r.start;
  rec.ResultCount = static_cast<std::int64_t>(out.tools.size());
  rec.Outcome = k ? k->outcome : Outcome(kOutcomeOK);
  if (k) rec.Detail = k->detail;

  c.log->Info("merchant provider tool list",
              {{"tenant_id", c.tenantID},
               {"request_id", requestID},
               {"correlation_kind", corr.kind},
               {"correlation_id", corr.id.String()},
               {"http_status", rec.HTTPStatus},
               {"outcome", std::string_view(rec.Outcome)},
               {"tools", static_cast<std::int64_t>(out.tools.size())},
               {"latency_ms",
                static_cast<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(rec.Latency).count())}});

  // The two cases exclude each other: an error and the page limit each leave the loop at once.
  if (k) {
    CheckFailure f = FailureOf({rec}, k->err);
    out.failed = profileCheck{false, std::move(f.Code), std::move(f.Detail), rec};
  } else if (tooLong) {
    out.failed =
        profileCheck{false, kCodeMCPToolListTooLong,
                     "tools/list still had more pages after " + std::to_string(kMaxToolPages), rec};
  }
  return out;
}

// ---- The check ------------------------------------------------------------------------------

profileCheck checkProfile(const Context& ctx, const Client& client, const correlation& corr,
                          const psp::MerchantCapabilities& caps) {
  auto [pctx, release] = WithTimeout(ctx, kProfileCheckLimit);
  // Releases the context on each of the returns below. It keeps a reference, so it must be
  // declared after release and is destroyed before it.
  struct releaser {
    std::function<void()>& f;
    ~releaser() { f(); }
  } done{release};

  toolListing listing = listTools(pctx, client, corr);
  if (listing.failed) return *listing.failed;

  // Points into listing.tools, which must not grow or be moved from while these pointers are in
  // use.
  std::map<std::string, const mcpclient::Tool*> byName;
  std::vector<std::string> duplicates;
  int others = 0;
  for (const mcpclient::Tool& t : listing.tools) {
    // Matches the whole operation table, whatever the capabilities. A tool for an undeclared
    // capability is thus not counted among the others, and listing it twice is still a failure,
    // though its schemas are not checked.
    bool profile = std::any_of(std::begin(kOperations), std::end(kOperations),
                               [&](const operationRow& row) { return row.tool == t.name; });
    if (!profile) {
      others++;
      continue;
    }
    // The second listing of a name records it and the third finds it there, so the report names it
    // once. byName ends up with the last one.
    if (byName.contains(t.name) &&
        std::find(duplicates.begin(), duplicates.end(), t.name) == duplicates.end()) {
      duplicates.push_back(t.name);
    }
    byName[t.name] = &t;
  }

  // Shared by the tools in the order of kOperations: a large schema early on leaves fewer nodes
  // for the later ones.
  int budget = kProfileNodeBudget;
  int required = 0;
  std::vector<std::string> problems;
  bool hinted = false;
  std::vector<std::string> missing;
  std::string missingCapability;
  for (const operationRow& row : kOperations) {
    if (!row.capability.empty() && !declares(caps, row.capability)) continue;
    required++;
    auto it = byName.find(std::string(row.tool));
    if (it == byName.end()) {
      missing.emplace_back(row.tool);
      // Only the first missing tool that depends on a capability gives its name to the report,
      // even when several are missing.
      if (!row.capability.empty() && missingCapability.empty()) {
        missingCapability = std::string(row.capability);
      }
      continue;
    }
    schemaVerdict v = checkToolSchemas(pctx, *it->second, budget, row);
    // Returns at once, ahead of duplicates or missing tools already found, since the limits or the
    // deadline leave the remaining verdicts unknown.
    if (v.err) {
      return profileCheck{false, kCodeMCPSchemaTooComplex,
                          it->second->name + ": " + v.err->Text() +
                              "; reference the contract's schemas by their $id",
                          listing.rec};
    }
    if (!v.problem.empty()) {
      // Right after the first problem, so that the detail's cut to 500 code points keeps it.
      if (v.localPointer && !hinted) {
        v.problem += kZodV3Hint;
        hinted = true;
      }
      problems.push_back(std::move(v.problem));
    }
  }

  // Duplicates are reported before schema problems because byName kept just one of the copies, so
  // the verdict says nothing about the others. Missing tools come next, and schema problems are
  // reported only when the set of tools is complete.
  if (!duplicates.empty()) {
    return profileCheck{false, kCodeMCPToolDuplicated,
                        "tools/list names " + joined(duplicates, ", ") +
                            " more than once; each profile tool is listed once",
                        listing.rec};
  }
  if (!missing.empty()) {
    std::string suffix =
        missingCapability.empty() ? "" : " (describe declares " + missingCapability + ")";
    return profileCheck{false, kCodeMCPToolMissing,
                        "tools/list does not offer " + joined(missing, ", ") +
                            ", which the profile requires" + suffix,
                        listing.rec};
  }
  if (!problems.empty()) {
    return profileCheck{false, kCodeMCPSchemaIncompatible, joined(problems, "; "), listing.rec};
  }
  // required leaves out the operations skipped for an undeclared capability, so the number can be
  // smaller than the table.
  std::string detail = std::to_string(required) + " profile tools with compatible schemas";
  if (others > 0) {
    detail += "; " + std::to_string(others) + " other tools ignored, never called";
  }
  return profileCheck{true, FailureCode(), std::move(detail), listing.rec};
}

}  // namespace tallyvet::merchant::internal
