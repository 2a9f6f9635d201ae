// The generic MCP client reading a server's answers: a Session driven against a scripted
// round-tripper whose answer bodies come from the input, delivered in small pieces as a network
// would deliver them.
//
// Input: one byte of switches, then NUL-separated answer bodies (for initialize unless the
// switches give a valid handshake, then for the calls). Whatever a call returns must be what it
// claims to be (raw JSON objects and values), the negotiated revision one the client accepts,
// and no request may follow a failed handshake.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "fuzz.h"
#include "json/scanner.h"
#include "mcpclient/fake_http.h"
#include "mcpclient/mcpclient.h"

namespace {

using namespace tallyvet;
using namespace tallyvet::mcpclient;
using testing::Answer;
using testing::FakeHTTP;

constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"srv","version":"1.2.3"}}})";

// An answer with the body cut into pieces of `piece` bytes, as JSON or as an event stream.
Answer answer(std::string_view body, std::uint8_t how) {
  Answer a;
  a.status = (how & 0x40) != 0 ? 202 : 200;
  const bool stream = (how & 1) != 0;
  a.header.emplace_back("Content-Type", stream ? "text/event-stream" : "application/json");
  if ((how & 0x80) != 0) a.header.emplace_back("Mcp-Session-Id", "sess-1");
  const std::size_t piece = 1 + ((how >> 1) & 0x1F) * 7;
  for (std::size_t i = 0; i < body.size(); i += piece) a.pieces.emplace_back(body.substr(i, piece));
  return a;
}

bool rawObject(std::string_view raw) {
  return json::Validate(raw).has_value() &&
         raw.find_first_not_of(" \t\r\n") != std::string_view::npos &&
         raw[raw.find_first_not_of(" \t\r\n")] == '{';
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const std::uint8_t switches = in.byte();
  FakeHTTP http;
  if ((switches & 1) != 0) {
    Answer init = answer(kInit, 0x80);
    http.Push(std::move(init));
  } else {
    std::string_view body = in.piece('\0');
    http.Push(answer(body, in.byte()));
  }
  http.Push(testing::Accepted());
  // Up to three call answers and a close.
  for (int i = 0; i < 3 && !in.empty(); ++i) {
    const std::uint8_t how = in.byte();
    http.Push(answer(in.piece('\0'), how));
  }
  http.Push(testing::Accepted());

  Options o;
  o.endpoint = "https://merchant.example/mcp";
  o.client = {"tallyvet", "fuzz"};
  o.http = &http;
  o.maxMessageBytes = (switches & 2) != 0 ? 64 : 1u << 20;
  const Context ctx;
  Result<std::unique_ptr<Session>> s = Session::Connect(ctx, o);
  if (!s) {
    FUZZ_CHECK(http.requests.size() <= 2, "requests after a failed handshake");
    return 0;
  }
  const ServerInfo& info = (*s)->Server();
  FUZZ_CHECK(std::find(kAcceptedProtocolVersions.begin(), kAcceptedProtocolVersions.end(),
                       info.protocolVersion) != kAcceptedProtocolVersions.end(),
             info.protocolVersion);
  FUZZ_CHECK(info.capabilities.empty() || json::Validate(info.capabilities).has_value(),
             info.capabilities);

  for (int i = 0; i < 3; ++i) {
    if (((switches >> (2 + i)) & 1) != 0) {
      Result<ToolsPage> page =
          (*s)->ListTools(ctx, i == 0 ? std::nullopt : std::optional<std::string_view>("c"),
                          R"({"request_id":"r"})");
      if (!page) continue;
      for (const Tool& t : page->tools) {
        FUZZ_CHECK(rawObject(t.raw), t.raw);
        FUZZ_CHECK(!t.inputSchema || json::Validate(*t.inputSchema).has_value(), *t.inputSchema);
        FUZZ_CHECK(!t.outputSchema || json::Validate(*t.outputSchema).has_value(), *t.outputSchema);
      }
    } else {
      Result<CallToolResult> r = (*s)->CallTool(ctx, "hv_describe", "{}", R"({"request_id":"r"})");
      if (!r) continue;
      FUZZ_CHECK(rawObject(r->raw), r->raw);
      FUZZ_CHECK(!r->structuredContent || json::Validate(*r->structuredContent).has_value(),
                 *r->structuredContent);
    }
  }
  if ((*s)->Close(ctx)) {
    Result<CallToolResult> after = (*s)->CallTool(ctx, "hv_describe", "{}", "");
    FUZZ_CHECK(!after && Is(after.error(), ErrClosed), "a call after Close");
  }
  return 0;
}
