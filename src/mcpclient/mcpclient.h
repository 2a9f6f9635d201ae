// A small MCP client over the streamable HTTP transport (JSON-RPC 2.0), knowing nothing of what
// the tools it calls mean.
//
// Revisions: initialize asks for kLatestProtocolVersion (2025-11-25) and accepts an answer naming
// any of kAcceptedProtocolVersions (2025-11-25, 2025-06-18, 2025-03-26); any other is a protocol
// violation. The three revisions agree on everything this client sends and reads. A newer
// revision is added by putting it first in kAcceptedProtocolVersions (and making it
// kLatestProtocolVersion) once what changed in the messages used here is handled.
//
// What a session does, and nothing else:
//   - initialize (client name and version, empty capabilities), then the initialized
//     notification; the Mcp-Session-Id the server assigns and the negotiated
//     MCP-Protocol-Version are sent on every later request, DELETE included;
//   - tools/list one page at a time (cursor and _meta), tools/call with the caller's argument
//     bytes spliced verbatim into the request and a _meta object, each answer stream resumed
//     with a GET when the server ends it before the response (below);
//   - DELETE of the session on Close.
// Every request carries Accept "application/json, text/event-stream" and, with a body,
// Content-Type "application/json"; JSON-RPC ids are small integers counted from 0 per session.
// Answers come as application/json or as an event stream; a stream is read incrementally and a
// request completes as soon as its response arrives, even if the server keeps the stream open.
// Events whose data is empty (or only white space) are not messages and are skipped;
// notifications, server requests and responses to other ids met before the response are skipped
// too (the client declares no capability, so it answers none), while a JSON answer must be the
// response itself. The response is the one whose id is the request's, written as the same plain
// decimal integer. Only events named "message" (or unnamed) are read; a non-empty line without a
// colon makes the stream malformed (ErrProtocol), and an event the stream ends in the middle of
// is read as if the stream had ended it.
//
// Resumption (revision 2025-11-25: a server may end a stream before the response, once it sent an
// event with an id, and expects the client to poll). The client keeps the last event id and the
// last retry interval of a request's streams. When a stream of a request after initialize ends
// before the response, it waits the retry interval (1 second when none was given) and sends a
// GET to the endpoint with Accept "text/event-stream", Last-Event-ID, Mcp-Session-Id and
// MCP-Protocol-Version; the response may come on that stream, which is read the same way. An
// event whose id was already read is a replay and is skipped. ErrProtocol, as for any stream
// that ends before the response: no event id to resume from, a GET answered outside 200-299
// (405: the server does not resume) or with anything but an event stream, or a resumed stream
// that ends again with no new event. There is no other limit on the number of resumptions than
// the caller's context, which bounds the waits as well.
//
// There are no retries, no standalone GET stream and no threads: every HTTP request goes through
// the caller's round-tripper (an egress::Client), under the caller's context. Errors of the
// round-tripper, of an answer body and of the context are returned as they came.
//
// A Connect that fails after the server answered initialize sends no DELETE (the server's session
// is left to expire), and destroying a Session sends nothing: only Close deletes a session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/egress/egress.h"

namespace tallyvet::mcpclient {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::array<std::string_view, 3> kAcceptedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26"};

// Sentinels (compared with Is).
extern const Error ErrProtocol;    // "mcp: protocol violation": the server broke the transport or
                                   // JSON-RPC rules (the text after it says how)
extern const Error ErrJSONRPC;     // "mcp: JSON-RPC error": the server answered with an error
                                   // object; the error carries an RPCError payload
extern const Error ErrHTTPStatus;  // "mcp: HTTP status": an answer outside 200-299; the error
                                   // carries an HTTPStatusError payload
extern const Error ErrTooLarge;    // "mcp: message exceeds the size limit"
extern const Error ErrClosed;      // "mcp: session closed": a call after Close

// The error object of a JSON-RPC error answer (As<RPCError>(err)).
struct RPCError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // the raw JSON of "data", empty when absent
};

// An initialize answer naming a revision outside kAcceptedProtocolVersions
// (As<RevisionError>(err)); the error is an ErrProtocol.
struct RevisionError {
  std::string revision;  // as the server wrote it
};

// An HTTP answer outside 200-299 (As<HTTPStatusError>(err)).
struct HTTPStatusError {
  int status = 0;
};

struct Implementation {
  std::string name;
  std::string version;
};

struct Options {
  std::string endpoint;                  // the URL every request of the session is sent to
  Implementation client;                 // clientInfo of initialize
  const egress::Client* http = nullptr;  // the round-tripper; not owned, outlives the session
  // The largest JSON-RPC message read from an answer (a JSON body or one event's data). Larger
  // ones fail with ErrTooLarge; the round-tripper's own cap still applies to whole bodies.
  std::size_t maxMessageBytes = 8u << 20;
};

// The result of tools/call as the client reads it.
struct CallToolResult {
  bool isError = false;                          // "isError", false when absent
  std::optional<std::string> structuredContent;  // raw JSON of "structuredContent"
  std::string raw;                               // raw JSON of the whole result object
};

// One tool of a tools/list page, its schemas kept as raw JSON.
struct Tool {
  std::string name;
  std::optional<std::string> inputSchema;   // raw JSON of "inputSchema", when present
  std::optional<std::string> outputSchema;  // raw JSON of "outputSchema", when present
  std::string raw;                          // raw JSON of the whole tool object
};

struct ToolsPage {
  std::vector<Tool> tools;
  std::optional<std::string> nextCursor;  // absent on the last page
};

struct ServerInfo {
  std::string protocolVersion;  // the negotiated revision
  std::string sessionID;        // Mcp-Session-Id, empty when the server assigned none
  Implementation server;        // serverInfo of the initialize result
  std::string capabilities;     // raw JSON of the server's capabilities
};

class Session {
 public:
  // Opens a session: initialize, then the initialized notification. Fails with ErrHTTPStatus,
  // ErrJSONRPC, ErrProtocol, the round-tripper's error or the context's.
  static Result<std::unique_ptr<Session>> Connect(const Context& ctx, Options opts);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const ServerInfo& Server() const;

  // tools/call with params {"name":…,"arguments":<rawArguments>,"_meta":<rawMeta>}, the two raw
  // values spliced in byte for byte (rawMeta empty leaves "_meta" out). A result with isError is
  // a result, not an error; a JSON-RPC error answer fails with ErrJSONRPC. rawArguments (and
  // rawMeta when given) must each be one JSON object, and name valid UTF-8; otherwise the call
  // fails before anything is sent (a plain error, none of the sentinels).
  Result<CallToolResult> CallTool(const Context& ctx, std::string_view name,
                                  std::string_view rawArguments, std::string_view rawMeta);

  // One tools/list page: params {"cursor":…,"_meta":…}, each present only when given ({} when
  // neither is); rawMeta, when given, must be one JSON object, as for CallTool.
  Result<ToolsPage> ListTools(const Context& ctx, std::optional<std::string_view> cursor,
                              std::string_view rawMeta);

  // DELETE of the session when the server assigned an id (a 405 answer is accepted as "the server
  // does not close sessions"); without an id nothing is sent. Later calls fail with ErrClosed.
  // Closing twice sends nothing more.
  Status Close(const Context& ctx);

 private:
  struct state;
  explicit Session(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace tallyvet::mcpclient
