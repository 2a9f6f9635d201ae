// The MCP session: requests, answers and their reading.
#include "mcpclient/mcpclient.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "json/scanner.h"
#include "mcpclient/internal.h"

namespace tallyvet::mcpclient {

// The kinds of failure that callers can tell apart. The helpers below wrap one of them and add the
// method name and the detail to the text.
const Error ErrProtocol = Error::New("mcp: protocol violation");
const Error ErrJSONRPC = Error::New("mcp: JSON-RPC error");
const Error ErrHTTPStatus = Error::New("mcp: HTTP status");
const Error ErrTooLarge = Error::New("mcp: message exceeds the size limit");
const Error ErrClosed = Error::New("mcp: session closed");

namespace {

using internal::Member;
using internal::Message;

// Bytes asked of the body reader at a time.
constexpr std::size_t kChunk = 16 * 1024;

// The wait before resuming a stream whose server gave no retry interval.
constexpr std::int64_t kDefaultRetryMs = 1000;

// Redirects are not followed at this level: a 3xx status counts as a failure like 4xx and 5xx.
bool success(int status) { return status >= 200 && status <= 299; }

Error protocol(std::string_view what, std::string_view detail) {
  return Wrap(ErrProtocol, std::string(what) + ": " + std::string(detail));
}

// Carries the status number as a payload besides the text, so a caller can branch on it without
// parsing the message.
Error httpStatus(std::string_view what, int status) {
  return Error::WithPayload(
      HTTPStatusError{status},
      ErrHTTPStatus.Text() + ": " + std::string(what) + " answered " + std::to_string(status),
      {ErrHTTPStatus});
}

// A JSON string of s (valid UTF-8, checked by the caller).
std::string jsonString(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A caller's value that must be one JSON object: checked, never rewritten.
bool isObject(std::string_view raw) {
  // Valid JSON may also be an array or a bare value, so the first character after white space must
  // be a brace. The whole text is then validated, because callers splice it unchanged into a
  // request body.
  std::string_view t = TrimASCIISpace(raw);
  return !t.empty() && t.front() == '{' && json::Validate(raw).has_value();
}

// Must run on caller text before jsonString, since nlohmann's dump() throws on invalid UTF-8 by
// default.
Status checkText(std::string_view what, std::string_view s) {
  if (ValidUTF8(s)) return Ok();
  return Fail(Error::New("mcp: " + std::string(what) + " is not valid UTF-8"));
}

// Visible ASCII, as a session id must be.
bool visibleASCII(std::string_view s) {
  // The range leaves out the space (0x20) and DEL (0x7f). Bytes from 0x80 up fail whether char is
  // signed (they are negative) or unsigned (they exceed 0x7e). Empty text fails too.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// The result, or the error of an error answer.
Result<std::string> responseOf(std::string_view what, const Message& m) {
  // An error answer becomes a failed Result with an RPCError payload, but only when its shape
  // holds: an integer code and a string message are required, while data is optional and kept as
  // raw JSON.
  if (m.error) {
    auto members = internal::ObjectMembers(*m.error);
    RPCError e;
    bool ok = members.has_value();
    if (ok) {
      const Member* code = internal::Find(*members, "code");
      const Member* message = internal::Find(*members, "message");
      std::optional<std::string> text =
          message ? internal::StringValue(message->raw) : std::nullopt;
      if (code == nullptr || !text) {
        ok = false;
      } else {
        auto [end, ec] =
            std::from_chars(code->raw.data(), code->raw.data() + code->raw.size(), e.code);
        // The number must use up the whole raw value: -32601 passes, while 1.5 stops at the dot
        // and a quoted "5" fails at its first character.
        ok = ec == std::errc() && end == code->raw.data() + code->raw.size();
        e.message = std::move(*text);
      }
      if (const Member* data = internal::Find(*members, "data")) e.data = std::string(data->raw);
    }
    if (!ok) {
      return Fail(protocol(what, "an error answer without an integer code and a string message"));
    }
    // Built before e is moved into the payload on the next statement, as it reads e.code and
    // e.message.
    std::string text = ErrJSONRPC.Text() + ": " + std::string(what) + ": " +
                       std::to_string(e.code) + " " + Quote(e.message);
    return Fail(Error::WithPayload(std::move(e), std::move(text), {ErrJSONRPC}));
  }
  // Relies on a decoded response holding a result whenever it holds no error. The copy returned
  // below is needed because m only views the caller's buffer.
  if (m.result->front() != '{') return Fail(protocol(what, "the result is not an object"));
  return std::string(*m.result);
}

// Reads a plain JSON answer: one message, the response to request id.
Result<std::string> readJSON(const Context& ctx, egress::Response& resp, std::string_view what,
                             std::int64_t id, std::size_t max) {
  auto tooLarge = [&] {
    return Fail(Wrap(ErrTooLarge, std::string(what) + ": a JSON answer longer than " +
                                      std::to_string(max) + " bytes"));
  };
  // Refuses early when the declared length is already too great. The cast is reached only for
  // positive lengths, and the loop below enforces the limit again on the bytes that really arrive.
  if (resp.ContentLength > 0 && static_cast<std::uint64_t>(resp.ContentLength) > max) {
    return tooLarge();
  }
  std::string body;
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    std::size_t have = body.size();
    // Asks for at most one byte beyond the limit, which is enough to notice an overrun. With max
    // at 100 and 100 bytes held, want is 1: a byte read makes 101 and fails, while a read of 0
    // ends a body that just fits. want never reaches 0 here, so a zero count can only mean the
    // end.
    std::size_t want = std::min(kChunk, max + 1 - have);
    body.resize(have + want);
    auto n = resp.Body->Read(std::span<char>(body.data() + have, want));
    if (!n) return Fail(n.error());
    // Cuts the buffer back to the bytes really read, so the padding added by the first resize
    // never reaches the decoder.
    body.resize(have + *n);
    if (*n == 0) break;
    if (body.size() > max) return tooLarge();
  }
  // m holds views into body, so body must stay alive and unchanged until responseOf has copied the
  // result.
  auto m = internal::DecodeMessage(body);
  if (!m) return Fail(protocol(what, "the answer does not decode: " + m.error()));
  if (m->kind != Message::Kind::kResponse || !internal::SameID(m->id, id)) {
    return Fail(protocol(what, "the answer is not the response to request " + std::to_string(id)));
  }
  return responseOf(what, *m);
}

// Opens the stream again after the event with the given id (a resumption), or fails.
using Reopen = std::function<Result<egress::Response>(std::string_view lastEventID)>;

// Reads an event stream until the response to request id arrives. A stream that ends before it
// is resumed through reopen (when given) after the server's retry interval, as long as the
// streams gave an event id and each resumed stream brought a new event; the context bounds the
// whole.
Result<std::string> readStream(const Context& ctx, egress::Response& resp, std::string_view what,
                               std::int64_t id, std::size_t max, const Reopen& reopen) {
  // One reader serves the first stream and every resumed one, so ids already met, the last event
  // id and the retry time survive a reconnection and replayed events are not handled twice.
  internal::EventStream events(max, std::string(what));
  std::optional<Result<std::string>> found;
  auto on = [&](std::string_view data) -> Result<bool> {
    auto m = internal::DecodeMessage(data);
    if (!m) return Fail(protocol(what, "a stream event does not decode: " + m.error()));
    // Notifications, server requests (never answered: the client declares no capability) and
    // responses to anything else are passed over.
    if (m->kind != Message::Kind::kResponse || !internal::SameID(m->id, id)) return false;
    // Copies the result out at once, because data is gone after the handler returns. An error
    // answer is stored here too and also stops the reading: it is the awaited response, not a
    // stream failure.
    found = responseOf(what, *m);
    return true;
  };
  std::string buf(kChunk, '\0');
  egress::Response* current = &resp;
  std::optional<egress::Response> resumed;
  // A resumed answer is closed whichever way reading ends; the caller closes the first.
  struct closer {
    // Refers to the optional itself, so it closes whichever resumed response is held last. It is
    // declared after resumed and is therefore destroyed before it.
    std::optional<egress::Response>& r;
    ~closer() {
      if (r && r->Body) r->Body->Close();
    }
  } closeResumed{resumed};
  for (bool first = true;; first = false) {
    for (;;) {
      if (auto e = ctx.Err()) return Fail(*e);
      auto n = current->Body->Read(std::span<char>(buf));
      if (!n) return Fail(n.error());
      // A read of 0 bytes is the end of the stream, and Finish may still deliver the response from
      // an event that no blank line closed.
      auto stop = *n == 0 ? events.Finish(on) : events.Feed(std::string_view(buf.data(), *n), on);
      if (!stop) return Fail(stop.error());
      // found is set by now, as the handler stores it before it returns true, the only source of a
      // true stop.
      if (*stop) return std::move(*found);
      if (*n == 0) break;
    }
    current->Body->Close();
    // The counter is taken on every pass, the first included, so each resumed stream is judged by
    // its own events alone. If the first stream gives 3 new events and the resumed one only
    // replays them, fresh is 0 and reading fails instead of reconnecting forever.
    if (std::size_t fresh = events.TakeNewEvents(); !first && fresh == 0) {
      return Fail(protocol(what, "the resumed event stream ended again with no new event"));
    }
    const std::optional<std::string>& last = events.LastEventID();
    // An empty last id counts as none: an event with an empty id field withdraws the point to
    // resume from.
    if (!reopen || !last || last->empty()) {
      return Fail(protocol(what,
                           "the event stream ended before the response, with no event id to "
                           "resume it from"));
    }
    // The wait comes before every resumption and ends early with an error when the context does.
    std::int64_t wait = events.Retry().value_or(kDefaultRetryMs);
    if (auto e = ctx.WaitFor(std::chrono::milliseconds(wait))) return Fail(*e);
    auto again = reopen(*last);
    if (!again) return Fail(again.error());
    if (!success(again->Status)) {
      again->Body->Close();
      return Fail(protocol(what, "resuming the event stream after event " + Quote(*last) +
                                     " was answered " + std::to_string(again->Status)));
    }
    std::string media = internal::MediaType(again->Header.Get("Content-Type"));
    if (media != "text/event-stream") {
      again->Body->Close();
      return Fail(protocol(what, "the resumed answer is not an event stream (Content-Type " +
                                     Quote(again->Header.Get("Content-Type")) + ")"));
    }
    // Overwrites the previous resumed response, whose body was closed above. current then points
    // into the optional, so resumed must not be reset while reading goes on.
    resumed = std::move(*again);
    current = &*resumed;
  }
}

}  // namespace

struct Session::state {
  Options opts;
  ServerInfo server;
  std::int64_t nextID = 0;
  bool initialized = false;  // the session headers go on every request from now on
  bool closed = false;

  // Builds each request from the session's present state. Until initialized is set, neither the
  // protocol version nor the session id is sent, which is why the initialize request goes without
  // them.
  egress::Request newRequest(std::string method, std::optional<std::string> body) const {
    egress::Request r{.Method = std::move(method), .URL = opts.endpoint};
    r.Header.Set("Accept", "application/json, text/event-stream");
    if (body) r.Header.Set("Content-Type", "application/json");
    r.Body = std::move(body);
    if (initialized) {
      r.Header.Set("MCP-Protocol-Version", server.protocolVersion);
      if (!server.sessionID.empty()) r.Header.Set("Mcp-Session-Id", server.sessionID);
    }
    return r;
  }

  // Sends a request and returns its raw result object; answerHeader, when given, receives the
  // answer's headers.
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view params,
                           egress::Headers* answerHeader = nullptr) {
    if (closed) return Fail(Wrap(ErrClosed, method));
    // The id is used up even when the call fails, so a late answer to an earlier request cannot
    // match a later one. initialize takes 0 and the first call after it takes 1.
    std::int64_t id = nextID++;
    // params goes in as it is, so the caller must pass a complete JSON object. Only the method is
    // escaped here.
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" +
                       jsonString(method) + R"(,"params":)" + std::string(params) + "}";
    auto resp = opts.http->Do(ctx, newRequest("POST", std::move(body)));
    if (!resp) return Fail(resp.error());
    if (!success(resp->Status)) {
      resp->Body->Close();
      return Fail(httpStatus(method, resp->Status));
    }
    // Filled only after a success status; on an earlier failure the caller's headers stay
    // untouched.
    if (answerHeader != nullptr) *answerHeader = resp->Header;
    std::string contentType = resp->Header.Get("Content-Type");
    std::string media = internal::MediaType(contentType);
    Result<std::string> out;
    if (media == "application/json") {
      out = readJSON(ctx, *resp, method, id, opts.maxMessageBytes);
    } else if (media == "text/event-stream") {
      Reopen reopen;
      // During initialize reopen stays empty, so readStream fails if that stream ends early: the
      // session id a resuming GET would need is not stored yet. The lambda captures by reference,
      // which holds because readStream returns before these locals go.
      if (initialized) {
        reopen = [&](std::string_view lastEventID) {
          egress::Request get = newRequest("GET", std::nullopt);
          get.Header.Set("Accept", "text/event-stream");
          get.Header.Set("Last-Event-ID", std::string(lastEventID));
          return opts.http->Do(ctx, get);
        };
      }
      out = readStream(ctx, *resp, method, id, opts.maxMessageBytes, reopen);
    } else {
      out = Fail(protocol(method, "the answer is neither JSON nor an event stream (Content-Type " +
                                      Quote(contentType) + ")"));
    }
    // Reached for all three media cases, an unknown type included, so the body is closed whether
    // or not it was read.
    resp->Body->Close();
    return out;
  }

  // Sends a message without an id, so there is no answer to match: the body is closed unread and
  // any 2xx status counts as delivered.
  Status notify(const Context& ctx, std::string_view method) {
    std::string body = R"({"jsonrpc":"2.0","method":)" + jsonString(method) + "}";
    auto resp = opts.http->Do(ctx, newRequest("POST", std::move(body)));
    if (!resp) return Fail(resp.error());
    resp->Body->Close();
    if (!success(resp->Status)) return Fail(httpStatus(method, resp->Status));
    return Ok();
  }
};

Session::Session(std::unique_ptr<state> s) : s_(std::move(s)) {}
// Defined here because the unique_ptr needs the complete state type to delete it. Destruction
// sends no request of its own; Close is what ends the session on the server.
Session::~Session() = default;

const ServerInfo& Session::Server() const { return s_->server; }

Result<std::unique_ptr<Session>> Session::Connect(const Context& ctx, Options opts) {
  if (opts.http == nullptr) return Fail(Error::New("mcp: no round-tripper"));
  // Both texts are checked before opts is moved into the state and before jsonString sees them.
  if (auto ok = checkText("the client name", opts.client.name); !ok) return Fail(ok.error());
  if (auto ok = checkText("the client version", opts.client.version); !ok) return Fail(ok.error());
  auto s = std::make_unique<state>();
  s->opts = std::move(opts);
  std::string params = R"({"protocolVersion":")" + std::string(kLatestProtocolVersion) +
                       R"(","capabilities":{},"clientInfo":{"name":)" +
                       jsonString(s->opts.client.name) + R"(,"version":)" +
                       jsonString(s->opts.client.version) + "}}";
  // Receives the answer's headers, the only place where the server hands out the session id.
  egress::Headers header;
  auto raw = s->call(ctx, "initialize", params, &header);
  if (!raw) return Fail(raw.error());
  auto members = internal::ObjectMembers(*raw);
  if (!members) return Fail(protocol("initialize", "the result " + members.error()));

  const Member* version = internal::Find(*members, "protocolVersion");
  auto revision = version ? internal::StringValue(version->raw) : std::nullopt;
  if (!revision) return Fail(protocol("initialize", "the result names no protocolVersion"));
  // The server may answer with a revision other than the one offered. It is accepted if it is in
  // the list, and from then on it is the one sent in the headers.
  if (std::find(kAcceptedProtocolVersions.begin(), kAcceptedProtocolVersions.end(), *revision) ==
      kAcceptedProtocolVersions.end()) {
    std::string spoken;
    for (std::string_view v : kAcceptedProtocolVersions) {
      spoken += (spoken.empty() ? "" : ", ") + std::string(v);
    }
    Error e = protocol("initialize", "the server answered protocol revision " + Quote(*revision) +
                                         ", which this client does not speak (" + spoken + ")");
    // Wraps e as the cause, so the error still matches ErrProtocol while the payload names the
    // refused revision.
    return Fail(Error::WithPayload(RevisionError{*revision}, e.Text(), {e}));
  }
  ServerInfo& info = s->server;
  info.protocolVersion = std::move(*revision);
  if (const Member* caps = internal::Find(*members, "capabilities")) {
    // A copy, since the members only view raw, which ends with this function.
    info.capabilities = std::string(caps->raw);
  }
  // serverInfo may be absent, but if present it must be an object. A missing or non-string name or
  // version becomes empty text instead of failing the connection.
  if (const Member* si = internal::Find(*members, "serverInfo")) {
    auto fields = internal::ObjectMembers(si->raw);
    if (!fields) return Fail(protocol("initialize", "serverInfo " + fields.error()));
    const Member* name = internal::Find(*fields, "name");
    const Member* ver = internal::Find(*fields, "version");
    info.server.name = name ? internal::StringValue(name->raw).value_or("") : "";
    info.server.version = ver ? internal::StringValue(ver->raw).value_or("") : "";
  }
  // A missing header means a session without an id. A header that is present but empty fails,
  // because visibleASCII rejects empty text.
  if (header.Has("Mcp-Session-Id")) {
    info.sessionID = header.Get("Mcp-Session-Id");
    if (!visibleASCII(info.sessionID)) {
      return Fail(protocol("initialize",
                           "the session id " + Quote(info.sessionID) + " is not visible ASCII"));
    }
  }
  // Set after the version and session id are stored and before the notification, which must
  // already carry both headers.
  s->initialized = true;
  if (auto ok = s->notify(ctx, "notifications/initialized"); !ok) return Fail(ok.error());
  return std::unique_ptr<Session>(new Session(std::move(s)));
}

Result<CallToolResult> Session::CallTool(const Context& ctx, std::string_view name,
                                         std::string_view rawArguments, std::string_view rawMeta) {
  // Tested before the arguments, so a closed session reports ErrClosed even when they are bad too.
  if (s_->closed) return Fail(Wrap(ErrClosed, "tools/call"));
  if (auto ok = checkText("the tool name", name); !ok) return Fail(ok.error());
  if (!isObject(rawArguments)) {
    return Fail(Error::New("mcp: the tool arguments are not one JSON object"));
  }
  if (!rawMeta.empty() && !isObject(rawMeta)) {
    return Fail(Error::New("mcp: the tool call's _meta is not one JSON object"));
  }
  // The arguments keep the caller's exact bytes. The isObject check above is what keeps the
  // spliced body well formed: text such as {},"x":1 would otherwise add members to params.
  std::string params =
      R"({"name":)" + jsonString(name) + R"(,"arguments":)" + std::string(rawArguments);
  if (!rawMeta.empty()) params += R"(,"_meta":)" + std::string(rawMeta);
  params += "}";
  auto raw = s_->call(ctx, "tools/call", params);
  if (!raw) return Fail(raw.error());
  auto members = internal::ObjectMembers(*raw);
  if (!members) return Fail(protocol("tools/call", "the result " + members.error()));
  CallToolResult out;
  if (const Member* e = internal::Find(*members, "isError")) {
    // Compares raw JSON text, so the string "true" with its quotes is refused. A tool that reports
    // isError still gives a successful Result; the caller must look at the flag.
    if (e->raw != "true" && e->raw != "false") {
      return Fail(protocol("tools/call", "isError is not a boolean"));
    }
    out.isError = e->raw == "true";
  }
  if (const Member* sc = internal::Find(*members, "structuredContent")) {
    out.structuredContent = std::string(sc->raw);
  }
  // Must stay last: members holds views into *raw, and moving the string away could leave them
  // dangling, above all for a short result stored inside the string object.
  out.raw = std::move(*raw);
  return out;
}

Result<ToolsPage> Session::ListTools(const Context& ctx, std::optional<std::string_view> cursor,
                                     std::string_view rawMeta) {
  if (s_->closed) return Fail(Wrap(ErrClosed, "tools/list"));
  std::string params = "{";
  // No cursor and an empty cursor differ: the first gives {} and the second {"cursor":""}. A
  // cursor "abc" with _meta {} gives {"cursor":"abc","_meta":{}}.
  if (cursor) {
    if (auto ok = checkText("the cursor", *cursor); !ok) return Fail(ok.error());
    params += R"("cursor":)" + jsonString(*cursor);
  }
  if (!rawMeta.empty()) {
    if (!isObject(rawMeta)) {
      return Fail(Error::New("mcp: the tools/list _meta is not one JSON object"));
    }
    params += std::string(cursor ? "," : "") + R"("_meta":)" + std::string(rawMeta);
  }
  params += "}";
  auto raw = s_->call(ctx, "tools/list", params);
  if (!raw) return Fail(raw.error());
  auto members = internal::ObjectMembers(*raw);
  if (!members) return Fail(protocol("tools/list", "the result " + members.error()));
  const Member* tools = internal::Find(*members, "tools");
  if (tools == nullptr) return Fail(protocol("tools/list", "the result has no tools"));
  auto elements = internal::ArrayElements(tools->raw);
  if (!elements) return Fail(protocol("tools/list", "tools " + elements.error()));
  ToolsPage page;
  page.tools.reserve(elements->size());
  // The index serves the error texts and counts from 0. One malformed tool fails the whole page,
  // so a caller never gets a partial list.
  for (std::size_t i = 0; i < elements->size(); ++i) {
    std::string_view element = (*elements)[i];
    std::string at = "tool " + std::to_string(i);
    auto fields = internal::ObjectMembers(element);
    if (!fields) return Fail(protocol("tools/list", at + " " + fields.error()));
    const Member* name = internal::Find(*fields, "name");
    auto text = name ? internal::StringValue(name->raw) : std::nullopt;
    if (!text) return Fail(protocol("tools/list", at + " has no string name"));
    Tool t;
    t.name = std::move(*text);
    // Keeps the tool's complete bytes, so fields not picked out below remain available to the
    // caller.
    t.raw = std::string(element);
    if (const Member* in = internal::Find(*fields, "inputSchema")) {
      t.inputSchema = std::string(in->raw);
    }
    if (const Member* o = internal::Find(*fields, "outputSchema")) {
      t.outputSchema = std::string(o->raw);
    }
    page.tools.push_back(std::move(t));
  }
  // When the member is absent, nextCursor keeps its initial value. A JSON null is not a string and
  // fails the call.
  if (const Member* next = internal::Find(*members, "nextCursor")) {
    auto text = internal::StringValue(next->raw);
    if (!text) return Fail(protocol("tools/list", "nextCursor is not a string"));
    page.nextCursor = std::move(*text);
  }
  return page;
}

Status Session::Close(const Context& ctx) {
  if (s_->closed) return Ok();
  // Set before the request, so the session stays closed even if the DELETE fails. A second Close
  // then returns success and sends nothing.
  s_->closed = true;
  // Without a session id the server was given nothing to end, so no request is made.
  if (s_->server.sessionID.empty()) return Ok();
  auto resp = s_->opts.http->Do(ctx, s_->newRequest("DELETE", std::nullopt));
  if (!resp) return Fail(resp.error());
  resp->Body->Close();
  // 405: the server does not let clients end sessions; it ends them itself.
  if (!success(resp->Status) && resp->Status != 405) {
    return Fail(httpStatus("DELETE", resp->Status));
  }
  return Ok();
}

}  // namespace tallyvet::mcpclient
