// The MCP binding's own reading of a captured tool-call answer: the JSON-RPC response in a JSON
// body or an event stream, the tool result's members, and its outcome.
//
// Input: one byte choosing the content type and the call id, then the answer body. The reading
// must end the same way twice; whatever it hands on (a result, structured content, member
// values, event data) must be what it claims to be; and the binding's member reading must agree
// with the MCP client's, which reads the same rule on its own.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz.h"
#include "json/scanner.h"
#include "mcpclient/internal.h"
#include "merchant/mcp/mcp.h"

namespace {

using namespace tallyvet;
using namespace tallyvet::merchant::internal;

constexpr std::string_view kContentTypes[] = {"application/json", "text/event-stream",
                                              " Text/Event-Stream; charset=utf-8",
                                              "APPLICATION/JSON;x=1", "text/plain"};
constexpr std::string_view kCallIDs[] = {"1", "0", "2", "\"1\""};

std::string ending(const Result<foundResponse>& r) {
  if (!r) return "error: " + r.error().Text();
  return std::to_string(r->found) + std::to_string(r->isError) + std::to_string(r->hasResult) +
         r->result;
}

void members(std::string_view raw) {
  Result<std::map<std::string, std::string>> fields = objectFields(raw);
  auto lib = mcpclient::internal::ObjectMembers(raw);
  FUZZ_CHECK(fields.has_value() == lib.has_value(), raw);
  if (!fields) return;
  FUZZ_CHECK(json::Validate(raw).has_value(), raw);
  FUZZ_CHECK(fields->size() == lib->size(), raw);
  for (const mcpclient::internal::Member& m : *lib) {
    auto it = fields->find(m.name);
    FUZZ_CHECK(it != fields->end() && it->second == m.raw, m.name);
    FUZZ_CHECK(json::Validate(it->second).has_value(), it->second);
  }
  Result<toolOutcome> outcome = toolResult(raw);
  if (outcome && outcome->structured) {
    FUZZ_CHECK(json::Validate(*outcome->structured).has_value(), *outcome->structured);
    FUZZ_CHECK(fields->at("structuredContent") == *outcome->structured, raw);
  }
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string_view contentType = kContentTypes[choice % std::size(kContentTypes)];
  const std::string_view callID = kCallIDs[(choice / 8) % std::size(kCallIDs)];
  const std::string_view body = in.rest();

  const std::string media = mediaType(contentType);
  FUZZ_CHECK(media.find(';') == std::string::npos && media == LowerASCII(media), media);

  Result<foundResponse> a = findResponse(contentType, body, callID);
  Result<foundResponse> b = findResponse(contentType, body, callID);
  FUZZ_CHECK(ending(a) == ending(b), ending(a) + " | " + ending(b));
  if (a && a->found && a->hasResult) {
    FUZZ_CHECK(json::Validate(a->result).has_value(), a->result);
    members(a->result);
  }
  if (a && !a->found) FUZZ_CHECK(!a->hasResult, ending(a));

  // The event stream read with a handler that stops after the chosen number of messages.
  const std::size_t stopAfter = choice / 32;
  std::vector<std::string> seen;
  Status s = sseMessages(body, [&](std::string_view d) -> Result<bool> {
    FUZZ_CHECK(!d.empty(), "an empty message");
    seen.emplace_back(d);
    return seen.size() <= stopAfter;
  });
  FUZZ_CHECK(seen.size() <= stopAfter + 1, "read on after the handler stopped");
  (void)s;

  // The body itself as a tool result.
  members(body);
  (void)statusOfCode(body.substr(0, 32));
  return 0;
}
