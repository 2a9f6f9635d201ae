// The tool call an operation prepares: tool name, argument bytes and _meta.
#include <nlohmann/json.hpp>

#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/mcp/mcp.h"

namespace tallyvet::merchant::internal {

namespace {

// A JSON string literal of s.
Result<std::string> jsonString(std::string_view s) {
  // dump() throws when s is not valid UTF-8. The catch turns that into an ordinary encode error,
  // so callers only have to check the Result.
  try {
    return nlohmann::json(std::string(s)).dump();
  } catch (const std::exception& e) {
    return Fail(Prefix("merchant: encode request", Error::New(e.what())));
  }
}

// {"name":<value>} with the value already encoded.
std::string member(std::string_view name, std::string_view encoded) {
  // The name goes in unescaped, so it must be plain text that needs no JSON escaping. The braces
  // are left to the caller, which joins several members into one object.
  std::string out;
  out.reserve(name.size() + encoded.size() + 4);
  out += '"';
  out += name;
  out += "\":";
  out += encoded;
  return out;
}

// Builds the argument object by hand, so that the body's own bytes go in unchanged. For a mutation
// with key K, argument transaction_ref and target ch_1001 the result is
// {"idempotency_key":"K","transaction_ref":"ch_1001","request":<body>}. The body and mutation
// forms fail when the spec has no body.
Result<std::string> arguments(const operationRow& row, const callSpec& p) {
  auto body = [&]() -> Result<std::string> {
    if (!p.body) return Fail(Prefix("merchant: encode request", Error::New("no request body")));
    return *p.body;
  };
  switch (row.arguments) {
    case toolArguments::none: return std::string("{}");
    case toolArguments::body: return body();
    case toolArguments::reference: {
      Result<std::string> v = jsonString(p.target);
      if (!v) return v;
      std::string object = "{";
      object += member(row.argument, *v);
      object += '}';
      return object;
    }
    case toolArguments::mutation: break;
  }
  // The key (absent for a dry run), the target when the tool names one, the request.
  Result<std::string> request = body();
  if (!request) return request;
  std::string out = "{";
  if (!p.key.empty()) {
    Result<std::string> key = jsonString(p.key);
    if (!key) return key;
    out += member("idempotency_key", *key) + ",";
  }
  if (!row.argument.empty()) {
    Result<std::string> ref = jsonString(p.target);
    if (!ref) return ref;
    out += member(row.argument, *ref) + ",";
  }
  out += member("request", *request) + "}";
  return out;
}

}  // namespace

// Tool and args are written only after the arguments pass the input schema. A spec that fails here
// keeps the tool it came with, and attemptMCP sends nothing when that is empty.
Status mcpCall(callSpec& prepared) {
  const operationRow* row = findOperation(prepared.op);
  if (row == nullptr) {
    return Fail(Wrap(psp::ErrInvalidRequest, std::string(prepared.op) + " has no MCP tool"));
  }
  Result<std::string> args = arguments(*row, prepared);
  if (!args) return Fail(args.error());
  if (Status s = validate(true, row->input, *args); !s) {
    return Fail(
        Join(Wrap(psp::ErrInvalidRequest, std::string(row->tool) + " arguments"), s.error()));
  }
  prepared.tool = std::string(row->tool);
  prepared.args = std::move(*args);
  return Ok();
}

// Text that cannot be encoded becomes "" instead of failing the call. The gate compares _meta byte
// for byte, so the string given to expect() has to be the one passed to CallTool.
std::string mcpMeta(const correlation& corr, std::string_view requestID) {
  auto text = [](std::string_view s) {
    Result<std::string> q = jsonString(s);
    return q ? *q : std::string("\"\"");
  };
  std::string out = "{";
  out += member("dev.halvane/request_id", text(requestID)) + ",";
  out += member("dev.halvane/correlation_id", text(corr.id.String())) + ",";
  out += member("dev.halvane/channel", text(corr.channel));
  if (!corr.ticket.empty()) {
    out += ',';
    out += member("dev.halvane/external_ticket", text(corr.ticket));
  }
  out += "}";
  return out;
}

}  // namespace tallyvet::merchant::internal
