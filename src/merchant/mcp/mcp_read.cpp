// Reading a tool call's answer from the exchange's capture, independently of the MCP library:
// the JSON-RPC response in a JSON body or an event stream, the tool result's shape, and the
// status and body the REST binding would have produced.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "json/scanner.h"
#include "mcpclient/mcpclient.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/schema.h"
#include "merchant/mcp/mcp.h"
#include "merchant/words.h"
#include "platform/egress/egress.h"

namespace tallyvet::merchant::internal {

// Kept apart from other toolResult errors so that readToolResponse can report it as mcp_protocol
// instead of schema_invalid.
const Error ErrNotComplete = Error::New("a tool result that is not complete (resultType)");

namespace {

// A JSON-RPC message as raw members: a response carries result or error.
struct rpcMessage {
  // Values are raw JSON text, so a string still has its quotes and escapes.
  std::map<std::string, std::string> fields;
  bool response() const {
    return !fields.contains("method") && (fields.contains("result") || fields.contains("error"));
  }
};

// Gives nothing for text that is not exactly one JSON object, repeats a key or lacks the "2.0"
// version. Versions are compared with their quotes on, so the number 2.0 does not pass.
std::optional<rpcMessage> decodeMessage(std::string_view raw) {
  Result<std::map<std::string, std::string>> f = objectFields(TrimASCIISpace(raw));
  if (!f) return std::nullopt;
  auto v = f->find("jsonrpc");
  if (v == f->end() || TrimASCIISpace(v->second) != "\"2.0\"") return std::nullopt;
  return rpcMessage{std::move(*f)};
}

// Same JSON type and value.
bool sameID(std::string_view a, std::string_view b) {
  try {
    nlohmann::json x = nlohmann::json::parse(a);
    nlohmann::json y = nlohmann::json::parse(b);
    // The library stores integers and floats as different types, so numbers are matched by
    // is_number() and not by type. 1 equals 1.0, while 1 and "1" differ.
    if (x.is_number() != y.is_number() || (!x.is_number() && x.type() != y.type())) return false;
    return x == y;
  } catch (const std::exception&) {
    return false;
  }
}

bool success(int status) { return status >= 200 && status <= 299; }

// Why the session did not open, as far as the report may say it: a refused revision is named
// when it has the form of one (a date), never as other text of the answer.
std::string sessionNotOpened(const libraryCall& call) {
  // Starts with the general sentence and adds detail only if the client failed with a
  // RevisionError. Other errors leave the text as it is.
  std::string text = "the MCP session did not open";
  const mcpclient::RevisionError* refused =
      call.err ? As<mcpclient::RevisionError>(*call.err) : nullptr;
  if (refused == nullptr) return text;
  static const RE2 date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  text += RE2::FullMatch(refused->revision, date)
              ? ": initialize answered protocol revision " + refused->revision + ", not one of"
              : std::string(": initialize answered a protocol revision not one of");
  for (std::size_t i = 0; i < mcpclient::kAcceptedProtocolVersions.size(); i++) {
    text += (i == 0 ? " " : ", ") + std::string(mcpclient::kAcceptedProtocolVersions[i]);
  }
  return text;
}

}  // namespace

// Splits one JSON object into its top-level members, leaving each value as source text:
// {"a":{"b":1},"c":2} gives a as {"b":1} and c as 2. It fails on anything but an object, on a
// repeated key and on trailing data. The gate uses it for requests and this reader for answers.
Result<std::map<std::string, std::string>> objectFields(std::string_view raw) {
  json::Scanner sc(raw);
  json::Token t;
  if (!sc.Next(t) || t.kind != json::Kind::kBeginObject) {
    return Fail(Error::New("the tool result is not an object"));
  }
  const Error undecodable = Error::New("the tool result does not decode");
  std::map<std::string, std::string> out;
  for (;;) {
    if (!sc.Next(t)) return Fail(undecodable);
    // Nested objects are consumed by SkipValue below, so the end seen here is that of the outer
    // object. The next token must be the end of the input.
    if (t.kind == json::Kind::kEndObject && t.depth == 0) {
      if (!sc.Next(t) || t.kind != json::Kind::kEnd) {
        return Fail(Error::New("data after the tool result"));
      }
      return out;
    }
    if (t.kind != json::Kind::kKey) return Fail(undecodable);
    Result<std::string> key = json::Unescape(sc.Text(t));
    if (!key) return Fail(undecodable);
    if (out.contains(*key)) return Fail(Error::New("the tool result repeats a key"));
    json::Token first;
    if (!sc.Next(first)) return Fail(undecodable);
    std::optional<std::string_view> value = sc.SkipValue(first);
    if (!value) return Fail(undecodable);
    // The value is copied, so the map stays usable after raw is gone.
    out.emplace(std::move(*key), std::string(*value));
  }
}

// Checks the shape of a tool result and picks out the parts the attempt needs. structuredContent
// stays raw text, so the contract body is passed on as the merchant wrote it.
Result<toolOutcome> toolResult(std::string_view raw) {
  Result<std::map<std::string, std::string>> fields = objectFields(raw);
  if (!fields) return Fail(fields.error());
  for (const auto& [key, value] : *fields) {
    if (key == "isError" || key == "structuredContent") continue;
    // A decoder that ignores case could take "IsError" for isError and reach another verdict than
    // this one, so such a key fails the whole result.
    std::string folded = LowerASCII(key);
    if (folded == "iserror" || folded == "structuredcontent") {
      return Fail(
          Error::New("a tool result key differs from isError or structuredContent only by case"));
    }
  }
  toolOutcome out;
  if (auto it = fields->find("resultType"); it != fields->end()) {
    // A result without resultType counts as complete; only another value is refused.
    if (TrimASCIISpace(it->second) != "\"complete\"") return Fail(ErrNotComplete);
  }
  if (auto it = fields->find("isError"); it != fields->end()) {
    std::string_view v = TrimASCIISpace(it->second);
    if (v != "true" && v != "false") return Fail(Error::New("isError is not a boolean"));
    out.isError = v == "true";
  }
  if (auto it = fields->find("structuredContent"); it != fields->end()) {
    out.structured = it->second;
  }
  if (auto it = fields->find("content"); it != fields->end()) {
    // Only read for the merchant's words: content that does not decode has none.
    if (std::optional<nlohmann::json> items = decodeJSON(it->second); items && items->is_array()) {
      for (const nlohmann::json& item : *items) {
        // Items that are not text, or have no string text, are skipped and do not fail the result.
        if (!item.is_object() || item.value("type", nlohmann::json()) != "text") continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        if (!out.text.empty()) out.text += ' ';
        out.text += text->get<std::string>();
        // The limit is tested after an item is added, so the text may exceed kMaxSaidBytes by part
        // of the last item. It ends the loop and does not shorten the text.
        if (out.text.size() > kMaxSaidBytes) break;
      }
    }
  }
  return out;
}

// "Text/Event-Stream; charset=utf-8" becomes "text/event-stream". Without a semicolon the whole
// header is used.
std::string mediaType(std::string_view header) {
  return LowerASCII(TrimASCIISpace(header.substr(0, header.find(';'))));
}

// Splits an event stream into events and hands each message's data to handler, which returns true
// to go on, false to stop, or an error to abort. With a set in seen, an event whose id was met
// before is dropped; with null, repeats are delivered.
Status sseMessages(std::string_view stream,
                   const std::function<Result<bool>(std::string_view data)>& handler,
                   std::set<std::string>* seen) {
  std::string data;
  std::string name;
  std::optional<std::string> id;
  // Dispatches the pending event; false when reading stops.
  auto dispatch = [&]() -> Result<bool> {
    // Events without data and events of another type than "message" are passed over.
    bool deliver = !data.empty() && (name.empty() || name == "message");
    // The id is entered even for an event that is not delivered, so a later event with the same id
    // is dropped too.
    if (seen != nullptr && id && !id->empty() && !seen->insert(*id).second) deliver = false;
    Result<bool> more = true;
    if (deliver) more = handler(data);
    data.clear();
    name.clear();
    id.reset();
    return more;
  };
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t nl = stream.find('\n', pos);
    std::string_view line =
        stream.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The last line may lack its newline; pos then moves to the end and the loop stops.
    pos = nl == std::string_view::npos ? stream.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      Result<bool> more = dispatch();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(Error::New("a malformed line in the event stream"));
    }
    // A comment line starts with a colon, so its field name is empty and no branch below takes it.
    // Unknown fields are ignored the same way.
    std::string_view field = line.substr(0, colon);
    std::string_view value = TrimASCIISpace(line.substr(colon + 1));
    if (field == "data") {
      // Several data lines of one event are joined with newlines, so JSON spread over lines
      // arrives as one text.
      if (!data.empty()) data += '\n';
      data += value;
    } else if (field == "event") {
      name = std::string(value);
    } else if (field == "id") {
      id = std::string(value);
    }
  }
  // A stream may end without the closing blank line, so the pending event is still delivered.
  Result<bool> more = dispatch();
  if (!more) return Fail(more.error());
  return Ok();
}

// Looks for the response with the call's id. An error means the answer could not be read; found ==
// false means it was readable but did not hold the response. readToolResponse treats the two
// differently.
Result<foundResponse> findResponse(std::string_view contentType, std::string_view body,
                                   std::string_view callID,
                                   const std::vector<std::string>& resumed) {
  foundResponse out;
  // Returns whether m is the wanted response and, if so, fills out. Notifications, server requests
  // and responses with another id leave it untouched.
  auto take = [&](const rpcMessage& m) {
    if (!m.response()) return false;
    auto id = m.fields.find("id");
    if (id == m.fields.end() || !sameID(id->second, callID)) return false;
    out.found = true;
    out.isError = m.fields.contains("error");
    if (auto r = m.fields.find("result"); r != m.fields.end()) {
      out.hasResult = true;
      out.result = r->second;
    }
    return true;
  };
  std::string mt = mediaType(contentType);
  if (mt == "application/json") {
    std::optional<rpcMessage> m = decodeMessage(body);
    if (!m) return Fail(Error::New("the response does not decode"));
    // The return value is not needed: a single response with another id leaves found false.
    take(*m);
    return out;
  }
  if (mt == "text/event-stream") {
    // Shared by the answer and its resumed streams, so events the server replays after a resume
    // are not processed twice.
    std::set<std::string> seen;
    auto read = [&](std::string_view stream) -> Status {
      return sseMessages(
          stream,
          [&](std::string_view data) -> Result<bool> {
            std::optional<rpcMessage> m = decodeMessage(data);
            if (!m) return Fail(Error::New("a stream event does not decode"));
            // Reading stops at the matching response, so later events are not decoded and cannot
            // fail the call.
            return !take(*m);
          },
          &seen);
    };
    if (Status s = read(body); !s) return Fail(s.error());
    for (const std::string& stream : resumed) {
      if (out.found) break;
      if (Status s = read(stream); !s) return Fail(s.error());
    }
    return out;
  }
  return Fail(Error::New("the response is neither JSON nor an event stream"));
}

// Gives a tool error the HTTP status that goes with its code: rate_limited becomes 429. A code
// outside the table becomes 422, so an unknown one still counts as a client error.
int statusOfCode(std::string_view code) {
  static const std::map<std::string_view, int> table = {
      {"invalid_request", 400}, {"credentials_rejected", 401}, {"not_found", 404},
      {"in_progress", 409},     {"idempotency_conflict", 409}, {"rate_limited", 429},
      {"internal_error", 500},  {"unavailable", 503},
  };
  auto it = table.find(code);
  return it == table.end() ? 422 : it->second;
}

// Explains why no tool call went out, the most direct cause first: a transport error, then a
// refusing HTTP status, the expired attempt, a JSON-RPC error. What remains is a handshake that
// worked over HTTP but gave no usable session.
void handshakeFailed(attemptResult& r, const libraryCall& call, bool expired,
                     const exchangeSnapshot& s) {
  if (s.handshake.err) {
    r.err = s.handshake.err;
    r.timedOut = expired || Is(*s.handshake.err, ErrDeadlineExceeded);
    return;
  }
  if (s.handshake.done && !success(s.handshake.status)) {
    r.status = s.handshake.status;
    r.endpointStatus = true;
    return;
  }
  if (expired) {
    r.err = ErrDeadlineExceeded;
    r.timedOut = true;
    return;
  }
  if (call.jsonRPC) {
    r.status = 500;
    r.detail = "jsonrpc_error";
    return;
  }
  r.status = s.handshake.status;
  r.violation = mcpViolation("mcp_protocol", Error::New(sessionNotOpened(call)));
}

// Reads an answer whose request is known to have gone through: requestFailed must have returned
// false first. It compares the captured bytes with what the client library reported, and a
// disagreement between them becomes a violation.
void readToolResponse(attemptResult& r, const libraryCall& call, bool expired,
                      const exchangeSnapshot& s) {
  // This is provisional. A readable result replaces it with 200, 500 or the status of its error
  // code; violations found before that keep the HTTP one.
  r.status = s.call.status;
  // Tested before the body is parsed, because the capture stops short of the cap and would look
  // like a broken answer.
  if (s.readErr && Is(*s.readErr, egress::ErrBodyTooLarge)) {
    r.err = s.readErr;
    return;
  }
  Result<foundResponse> found = findResponse(s.contentType, s.body, s.callID, s.resumed);
  // Expiry counts only if the client failed as well. A call that finished just before the deadline
  // is still read as an answer.
  if (expired && call.err) {
    r.err = ErrDeadlineExceeded;
    r.timedOut = true;
    return;
  }
  if (!found) {
    r.violation = mcpViolation("mcp_protocol", found.error());
    return;
  }
  // The response is missing, so the cause is sought in order: a client that claims success, a
  // failed read, a failed resume, a resume answered with a refusing status, and last a stream that
  // simply ended.
  if (!found->found) {
    if (!call.err) {
      r.violation = mcpViolation("mcp_protocol",
                                 Error::New("the client read a response the stream does not hold"));
    } else if (s.readErr) {
      r.err = s.readErr;
    } else if (s.resume.err) {
      r.err = s.resume.err;
      r.timedOut = expired || Is(*s.resume.err, ErrDeadlineExceeded);
    } else if (s.resume.done && !success(s.resume.status)) {
      r.violation = mcpViolation(
          "mcp_protocol",
          Error::New("the MCP stream ended without the tool call's response, and resuming it was "
                     "answered " +
                     std::to_string(s.resume.status)));
    } else {
      // Ended with no event id to resume from, or resumed streams that ended without a new event.
      r.violation = mcpViolation(
          "mcp_protocol", Error::New("the MCP stream ended without the tool call's response"));
    }
    return;
  }
  // A JSON-RPC error counts as the merchant's answer, reported as 500, only if the client saw one
  // too.
  if (found->isError) {
    if (call.jsonRPC) {
      r.status = 500;
      r.detail = "jsonrpc_error";
    } else {
      r.violation =
          mcpViolation("mcp_protocol", Error::New("a JSON-RPC error the client did not return"));
    }
    return;
  }
  // call.isError is set only when CallTool returned a result. This test must stay ahead of the
  // dereference below.
  if (call.err || !call.isError || !found->hasResult) {
    r.violation =
        mcpViolation("mcp_protocol", Error::New("a tool result the MCP client could not read"));
    return;
  }
  Result<toolOutcome> result = toolResult(found->result);
  if (!result) {
    if (Is(result.error(), ErrNotComplete)) {
      r.violation = mcpViolation("mcp_protocol", result.error());
    } else {
      r.violation = mcpViolation("schema_invalid", result.error());
    }
    return;
  }
  // Success or failure must read the same in both decoders before either is acted on.
  if (result->isError != *call.isError) {
    r.violation =
        mcpViolation("mcp_protocol", Error::New("isError differs from what the client read"));
    return;
  }
  if (!result->isError) {
    r.status = 200;
    if (!result->structured) {
      r.violation =
          mcpViolation("schema_invalid",
                       Error::New("a tool result without structuredContent, the contract answer"));
      return;
    }
    // The raw structuredContent takes the place of a REST response body, so later stages can treat
    // both bindings alike.
    r.body = *result->structured;
    return;
  }
  if (!result->structured) {
    r.violation = mcpViolation("unreadable_error",
                               Error::New("a tool error without the contract's error envelope"));
    // There is no envelope to take a code from, so the merchant's own words are kept beside the
    // violation.
    r.said = result->text;
    return;
  }
  std::optional<wireError> envelope = errorEnvelope(*result->structured);
  if (!envelope) {
    r.violation = mcpViolation("unreadable_error",
                               Error::New("a tool error without a readable error envelope"));
    return;
  }
  // An envelope with code not_found yields status 404 and the envelope as body, as a REST answer
  // would.
  r.status = statusOfCode(envelope->code);
  r.body = *result->structured;
}

// Returns true when the request itself decided the attempt and r is filled in. False means the
// tool call was answered with a status from 200 to 299 and its content still has to be read.
bool requestFailed(attemptResult& r, const libraryCall& call, bool expired,
                   const exchangeSnapshot& s) {
  r.toolCallSent = s.sent;
  // Must come first: without a sent call, the s.call fields describe nothing.
  if (!s.sent) {
    handshakeFailed(r, call, expired, s);
    return true;
  }
  if (s.call.err) {
    r.err = s.call.err;
    r.timedOut = expired || Is(*s.call.err, ErrDeadlineExceeded);
    return true;
  }
  if (!success(s.call.status)) {
    r.status = s.call.status;
    // Marks a status that came from HTTP itself, as opposed to one derived from an error code in a
    // tool result.
    r.endpointStatus = true;
    return true;
  }
  return false;
}

void readMCP(attemptResult& r, const libraryCall& call, bool expired, const exchangeSnapshot& s) {
  if (!requestFailed(r, call, expired, s)) readToolResponse(r, call, expired, s);
}

}  // namespace tallyvet::merchant::internal
