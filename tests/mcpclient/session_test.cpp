// The MCP session against a scripted round-tripper: what it sends, how it reads answers (JSON and
// event streams, piece by piece), its bounds, deadlines and errors.
#include <gtest/gtest.h>

#include <chrono>

#include "mcpclient/fake_http.h"
#include "mcpclient/mcpclient.h"
#include "support/printers.h"

namespace tallyvet::mcpclient {
namespace {

using testing::Accepted;
using testing::Answer;
using testing::FakeHTTP;
using ::testing::HasSubstr;
using testing::JSON;
using testing::Stream;
using testsupport::ErrorIs;
using testsupport::ErrorText;
using testsupport::IsOk;

// Requests go to the scripted round-tripper, so this endpoint is never contacted. The tests
// compare it with the URL of each recorded request, which shows the session uses the configured
// endpoint unchanged.
constexpr std::string_view kEndpoint = "https://merchant.example/mcp";

// Builds the JSON text of an initialize response. Its id is 0 because the session numbers
// initialize 0 and the first later call 1. The version is spliced in without escaping, so it must
// not hold a quote or a backslash.
std::string initResult(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"srv","version":"1.2.3"}}})";
}

// An empty sid leaves the Mcp-Session-Id header out altogether instead of sending it empty. That
// is how the tests script a server that assigns no session id.
Answer initAnswer(std::string_view version = "2025-11-25", std::string sid = "sess-1") {
  Answer a = JSON(initResult(version));
  if (!sid.empty()) a.header.emplace_back("Mcp-Session-Id", std::move(sid));
  return a;
}

// The response to the first call after the handshake (id 1).
const std::string kOK =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{"ok":true}}})";

// The blank line ends the event, so "x" becomes "data: x" followed by an empty line. The data must
// hold no line feed: text after one would be read as a separate line of the stream, not as more
// data.
std::string ev(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Cuts s into pieces of n bytes, the last one possibly shorter: 10 bytes at n = 7 give pieces of 7
// and 3. An empty s gives no pieces. n must not be 0, or i never advances and the loop does not
// end.
std::vector<std::string> chop(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

// The options hold a plain pointer to http, so the fake has to outlive the session made from them.
// The tests declare it before the session for that reason. The default limit is 8 MiB (8,388,608
// bytes), far above what most of these cases send.
Options optionsFor(FakeHTTP& http, std::size_t maxMessageBytes = 8u << 20) {
  Options o;
  o.endpoint = std::string(kEndpoint);
  o.client = {"halvane", "merchant-provider/v1"};
  o.http = &http;
  o.maxMessageBytes = maxMessageBytes;
  return o;
}

// A session after a scripted handshake.
std::unique_ptr<Session> open(FakeHTTP& http, std::string sid = "sess-1",
                              std::size_t maxMessageBytes = 8u << 20) {
  // Both answers must be queued before Connect, because the fake hands them out in order: the
  // first to initialize, the second to the notification. Afterwards the script is empty again, so
  // what a test pushes next answers its own first call, which is recorded as requests[2] and
  // carries id 1.
  http.Push(initAnswer("2025-11-25", std::move(sid)));
  http.Push(Accepted());
  auto s = Session::Connect(Context(), optionsFor(http, maxMessageBytes));
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a pointer. A failed handshake is therefore recorded and nullptr returned, which is why callers
  // check the result with ASSERT_NE before using it.
  EXPECT_THAT(s, IsOk());
  return s ? std::move(*s) : nullptr;
}

// ---- Handshake ------------------------------------------------------------------------------

TEST(MCPSession, HandshakeSendsInitializeThenTheInitializedNotification) {
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  // Fatal on a mismatch, since the lines below index both requests and hold references to them. No
  // further request may be made while those references are in use, as growing the vector could
  // move its elements.
  ASSERT_EQ(http.requests.size(), 2u);

  const egress::Request& init = http.requests[0];
  EXPECT_EQ(init.Method, "POST");
  EXPECT_EQ(init.URL, kEndpoint);
  EXPECT_EQ(init.Header.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(init.Header.Get("Content-Type"), "application/json");
  // Neither header can be sent yet: the session id and the agreed revision are first learned from
  // the answer to this request. The notification below is the first request to carry them.
  EXPECT_FALSE(init.Header.Has("Mcp-Session-Id"));
  EXPECT_FALSE(init.Header.Has("MCP-Protocol-Version"));
  EXPECT_EQ(
      init.Body.value_or(""),
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"halvane","version":"merchant-provider/v1"}}})");

  const egress::Request& note = http.requests[1];
  EXPECT_EQ(note.Method, "POST");
  EXPECT_EQ(note.URL, kEndpoint);
  // There is no id member, which is what makes this a JSON-RPC notification: no response object is
  // expected for it, and the bare 202 in the script is enough.
  EXPECT_EQ(note.Body.value_or(""), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.Header.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(note.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(note.Header.Get("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(note.Header.Get("MCP-Protocol-Version"), "2025-11-25");

  const ServerInfo& info = s->Server();
  EXPECT_EQ(info.protocolVersion, "2025-11-25");
  EXPECT_EQ(info.sessionID, "sess-1");
  EXPECT_EQ(info.server.name, "srv");
  EXPECT_EQ(info.server.version, "1.2.3");
  // The capabilities are compared as JSON text, the same bytes the server wrote, not as a decoded
  // structure.
  EXPECT_EQ(info.capabilities, R"({"tools":{"listChanged":true}})");
  // The fake adds one log for each answer that has a response, so this covers the initialize
  // answer as well as the empty body of the 202.
  for (const auto& b : http.bodies) EXPECT_TRUE(b->closed);
}

TEST(MCPSession, NegotiatesOnlyTheRevisionsItSpeaks) {
  // One revision the server may answer with, and whether the handshake should go on from there.
  // The client offers 2025-11-25 each time, so the two older accepted rows test a downgrade.
  struct Case {
    std::string answered;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"2025-11-25", true},
                                         {"2025-06-18", true},
                                         {"2025-03-26", true},
                                         {"2024-11-05", false},
                                         {"2026-01-01", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.answered);
    FakeHTTP http;
    // All three answers are queued even for a refused revision. If the client wrongly went on, it
    // would find answers waiting, and the request count below would show it.
    http.Push(initAnswer(c.answered));
    http.Push(Accepted());
    http.Push(JSON(kOK));
    auto s = Session::Connect(Context(), optionsFor(http));
    if (!c.accepted) {
      EXPECT_THAT(
          s, ErrorText(
                 "mcp: protocol violation: initialize: the server answered protocol revision \"" +
                 c.answered +
                 "\", which this client does not speak (2025-11-25, 2025-06-18, 2025-03-26)"));
      // Fatal, because reading s.error() next is valid only when s holds no session.
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), ErrProtocol));
      // The typed error carries the refused revision as a value, so a caller can read it without
      // parsing the message text.
      const RevisionError* refused = As<RevisionError>(s.error());
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->revision, c.answered);
      EXPECT_EQ(http.requests.size(), 1u) << "nothing follows a refused revision";
      continue;
    }
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ((*s)->Server().protocolVersion, c.answered);
    ASSERT_THAT((*s)->CallTool(Context(), "t", "{}", ""), IsOk());
    // Index 1 is the notification and index 2 the tool call. Both must name the revision the
    // server answered, not the one the client offered: after an answer of 2025-03-26, that is the
    // value sent.
    EXPECT_EQ(http.requests[1].Header.Get("MCP-Protocol-Version"), c.answered);
    EXPECT_EQ(http.requests[2].Header.Get("MCP-Protocol-Version"), c.answered);
  }
}

TEST(MCPSession, HandshakeFailures) {
  // Kept in a variable so that the cases can expect exactly its own text. A failure of the
  // round-tripper has to come back without an added "mcp:" prefix or method name.
  Error dial = Wrap(egress::ErrConnection, "connection refused");
  // One way for Connect to fail. The answers are served in order and the last one causes the
  // failure; sent is the number of requests made by then, 1 when initialize fails and 2 when the
  // notification does.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    const Error* err;
    std::string text;
    std::size_t sent;
  };
  std::vector<Case> cases;
  cases.push_back({"401 on initialize",
                   {JSON(R"({"error":{"code":"credentials_rejected"}})", 401)},
                   &ErrHTTPStatus,
                   "mcp: HTTP status: initialize answered 401",
                   1});
  cases.push_back({"JSON-RPC error on initialize",
                   {JSON(R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"no"}})")},
                   &ErrJSONRPC,
                   "mcp: JSON-RPC error: initialize: -32600 \"no\"",
                   1});
  cases.push_back({"no protocolVersion",
                   {JSON(R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{}}})")},
                   &ErrProtocol,
                   "mcp: protocol violation: initialize: the result names no protocolVersion",
                   1});
  cases.push_back({"initialized answered 400",
                   {initAnswer(), JSON("{}", 400)},
                   &ErrHTTPStatus,
                   "mcp: HTTP status: notifications/initialized answered 400",
                   2});
  // A space (0x20) lies just below the visible ASCII range, 0x21 to 0x7E. The rest of the answer
  // is valid, so the session id alone can cause the refusal, and no notification may follow it.
  Answer badSID = JSON(initResult("2025-11-25"));
  badSID.header.emplace_back("Mcp-Session-Id", "a b");
  cases.push_back(
      {"session id with a space",
       {badSID},
       &ErrProtocol,
       "mcp: protocol violation: initialize: the session id \"a b\" is not visible ASCII",
       1});
  cases.push_back(
      {"round-tripper error", {Answer{.err = dial}}, &egress::ErrConnection, dial.Text(), 1});
  cases.push_back({"round-tripper error on the notification",
                   {initAnswer(), Answer{.err = dial}},
                   &egress::ErrConnection,
                   dial.Text(),
                   2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP http;
    // Pushes a copy, since the case is const and its last answer is read again below for the
    // expected status.
    for (const Answer& a : c.answers) http.Push(a);
    auto s = Session::Connect(Context(), optionsFor(http));
    EXPECT_THAT(s, ErrorIs(*c.err));
    EXPECT_THAT(s, ErrorText(c.text));
    EXPECT_EQ(http.requests.size(), c.sent);
    // A round-tripper error produces no body, so for those cases this covers just the answers that
    // came before it, if there were any.
    for (const auto& b : http.bodies) EXPECT_TRUE(b->closed);
    // The EXPECT checks above do not stop the test, so s is tested again before its error is read.
    // The status wanted is that of the last scripted answer: 401 for the initialize case, 400 for
    // the notification case.
    if (!s && c.err == &ErrHTTPStatus) {
      const HTTPStatusError* p = As<HTTPStatusError>(s.error());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->status, c.answers.back().status);
    }
  }
}

// The other tests answer the notification with an empty 202. Here it gets a 200 with a JSON body,
// which must not be taken for a failure or for a message that needs handling.
TEST(MCPSession, ANotificationMayBeAnsweredWithAny2xx) {
  FakeHTTP http;
  http.Push(initAnswer());
  http.Push(JSON("{}", 200));
  EXPECT_THAT(Session::Connect(Context(), optionsFor(http)), IsOk());
}

// ---- What later requests carry --------------------------------------------------------------

TEST(MCPSession, LaterRequestsCarryTheSessionHeadersAndSpliceTheRawBytes) {
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  // The script follows the calls below in order: ids 1, 2 and 3, then a plain 200 for the DELETE,
  // which has no JSON-RPC id. The ids have to match, because a response to another id is refused.
  http.Push(JSON(kOK));
  http.Push(JSON(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool"}})"));
  http.Push(JSON(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"));
  http.Push(Answer{.status = 200});

  // Odd spacing and key order survive: the arguments are never re-encoded.
  const std::string args = "{ \"b\":1,  \"a\" : [1,2], \"s\":\"\\u00e9\" }";
  ASSERT_THAT(s->CallTool(Context(), "hv_refund", args, R"({"dev.halvane/request_id":"r-1"})"),
              IsOk());
  // The name holds a quote to show that it is escaped into the JSON, while the arguments are
  // inserted as they are. The error answer uses up id 2 but leaves the session open, so the next
  // call goes out as id 3. The empty meta leaves out the _meta member.
  EXPECT_THAT(s->CallTool(Context(), "h\"v", "{}", ""), ErrorIs(ErrJSONRPC));
  ASSERT_THAT(s->ListTools(Context(), std::nullopt, ""), IsOk());
  ASSERT_THAT(s->Close(Context()), IsOk());

  // Two requests of the handshake, three calls and the DELETE.
  ASSERT_EQ(http.requests.size(), 6u);
  EXPECT_EQ(
      http.requests[2].Body.value_or(""),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hv_refund","arguments":)" +
          args + R"(,"_meta":{"dev.halvane/request_id":"r-1"}}})");
  EXPECT_EQ(
      http.requests[3].Body.value_or(""),
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"h\"v","arguments":{}}})");
  EXPECT_EQ(http.requests[4].Body.value_or(""),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})");
  // Starts at 1 because initialize, at index 0, is sent before there is a session id or an agreed
  // revision. The loop includes the DELETE at index 5, which needs the session id to say what it
  // ends.
  for (std::size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    const egress::Request& r = http.requests[i];
    EXPECT_EQ(r.URL, kEndpoint);
    EXPECT_EQ(r.Header.Get("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(r.Header.Get("MCP-Protocol-Version"), "2025-11-25");
    EXPECT_EQ(r.Header.Get("Accept"), "application/json, text/event-stream");
  }
  const egress::Request& del = http.requests[5];
  EXPECT_EQ(del.Method, "DELETE");
  EXPECT_FALSE(del.Body.has_value());
  EXPECT_FALSE(del.Header.Has("Content-Type"));
}

TEST(MCPSession, WithoutASessionIDNoneIsSentAndCloseSendsNothing) {
  FakeHTTP http;
  auto s = open(http, "");
  // The empty id makes initAnswer leave out the session header, so the server has named no session
  // and Close has nothing to delete.
  ASSERT_NE(s, nullptr);
  http.Push(JSON(kOK));
  ASSERT_THAT(s->CallTool(Context(), "t", "{}", ""), IsOk());
  ASSERT_THAT(s->Close(Context()), IsOk());
  // The handshake and the one call. Close returned success without adding a DELETE.
  ASSERT_EQ(http.requests.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(http.requests[i].Header.Has("Mcp-Session-Id"));
    EXPECT_EQ(http.requests[i].Header.Get("MCP-Protocol-Version"), "2025-11-25");
  }
  // Close marks the session closed even though it sent nothing, so later calls are refused
  // locally.
  EXPECT_THAT(s->CallTool(Context(), "t", "{}", ""), ErrorIs(ErrClosed));
}

TEST(MCPSession, CallerValuesThatAreNotJSONObjectsAreNotSent) {
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  // Values for one CallTool. The rows cover empty arguments, an array, a truncated object, two
  // objects in a row, a meta that is not an object, and a name with the byte 0xFF, which cannot
  // occur in valid UTF-8.
  struct Case {
    std::string name, args, meta;
  };
  for (const Case& c : std::vector<Case>{{"t", "", ""},
                                         {"t", "[1]", ""},
                                         {"t", "{\"a\":", ""},
                                         {"t", "{} {}", ""},
                                         {"t", "{}", "[]"},
                                         {"t\xff", "{}", ""}}) {
    SCOPED_TRACE(c.args + " " + c.meta);
    EXPECT_FALSE(s->CallTool(Context(), c.name, c.args, c.meta).has_value());
  }
  EXPECT_FALSE(s->ListTools(Context(), std::nullopt, "1").has_value());
  // This count is the real proof. Nothing is scripted after the handshake, so a request that did
  // go out would also come back as an error and satisfy the checks above. It would, however, be
  // recorded as a third request.
  EXPECT_EQ(http.requests.size(), 2u);
}

// ---- Reading answers ------------------------------------------------------------------------

struct ReadCase {
  // Describes one answer to a tool call and its expected outcome. The table of size limits further
  // down uses the same type, but does not look at isError.
  const char* name;
  Answer answer;
  const Error* err = nullptr;               // success when null
  std::string text{};                       // the error's text (or a part of it)
  std::optional<std::string> structured{};  // success: structuredContent
  bool isError = false;
};

Answer withHeader(Answer a, std::string contentType) {
  // Replaces the whole header list. Appending would leave the Content-Type set by JSON or Stream
  // in place beside the new one.
  a.header = {{"Content-Type", std::move(contentType)}};
  return a;
}

Answer hanging(Answer a) {
  // Once its pieces are read, the body blocks until the request's context ends, or fails by itself
  // after 30 seconds. Calls that may reach that point should therefore have a shorter deadline.
  a.hang = true;
  return a;
}

TEST(MCPSession, ReadsToolCallAnswers) {
  const std::string notification =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":0.5}})";
  // Uses CRLF line ends plus id and event fields, where ev uses bare line feeds and data alone.
  // When this text is chopped into single bytes, each CR arrives in a different read from its LF,
  // so the line reader has to keep its state between reads.
  const std::string okLines = "id: 1\r\nevent: message\r\ndata: " + kOK + "\r\n\r\n";
  const std::string err =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})";
  const std::string ended =
      "the event stream ended before the response, with no event id to resume it from";
  const std::string noObject =
      "mcp: protocol violation: tools/call: the answer is not the response to request 1";
  // Each answer is for request id 1. In a stream, messages that are not the response are passed
  // over: the ping request has id 1 too, but its method member marks it as a request. A JSON
  // answer gets no such leniency, since it is the sole message: a notification or another id there
  // is a protocol violation. The id must be the number 1 as written, so "1" and 1.0 do not match.
  std::vector<ReadCase> cases = {
      {"JSON answer", JSON(kOK), nullptr, "", R"({"ok":true})"},
      {"media type with capitals and a parameter",
       withHeader(JSON(kOK), "Application/JSON; charset=utf-8"), nullptr, "", R"({"ok":true})"},
      {"event stream media type with capitals",
       withHeader(Stream({ev(kOK)}), " Text/Event-Stream ;charset=utf-8"), nullptr, "",
       R"({"ok":true})"},
      {"one event with id and name", Stream({okLines}), nullptr, "", R"({"ok":true})"},
      {"progress notification and server requests before the response",
       Stream({ev(notification), ev(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
               ev(R"({"jsonrpc":"2.0","id":0,"method":"sampling/createMessage","params":{}})"),
               ev(kOK)}),
       nullptr, "", R"({"ok":true})"},
      {"a ping-named event is skipped even when it holds a response",
       Stream({std::string("event: ping\ndata: ") +
                   R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"from":"ping"}}})" +
                   "\n\n",
               ev(kOK)}),
       nullptr, "", R"({"ok":true})"},
      {"events with empty data are skipped",
       Stream({"id: 7\nretry: 1000\ndata:\n\n", "id: 8\ndata: \n\n", ev(kOK)}), nullptr, "",
       R"({"ok":true})"},
      {"comments and a response to another id are skipped",
       Stream({": keep-alive\n\n", ev(R"({"jsonrpc":"2.0","id":7,"result":{}})"), ev(kOK)}),
       nullptr, "", R"({"ok":true})"},
      {"an event split across reads, byte by byte", Stream(chop(okLines, 1)), nullptr, "",
       R"({"ok":true})"},
      {"an event split across reads, seven bytes at a time",
       Stream(chop(ev(notification) + okLines, 7)), nullptr, "", R"({"ok":true})"},
      {"data lines joined with a line feed",
       Stream({"data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1,\"result\":{\"isError\":false}}\n\n"}),
       nullptr, "", std::nullopt},
      {"the last event without its blank line", Stream({"data: " + kOK}), nullptr, "",
       R"({"ok":true})"},
      {"the server keeps the stream open after the response", hanging(Stream({ev(kOK)})), nullptr,
       "", R"({"ok":true})"},
      {"a tool error is a result",
       JSON(
           R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"structuredContent":{"error":{"code":"x"}}}})"),
       nullptr, "", R"({"error":{"code":"x"}})", true},
      {"a line without a colon", Stream({"data\n", ev(kOK)}), &ErrProtocol,
       "mcp: protocol violation: tools/call: a malformed line in the event stream (a line without "
       "a colon)"},
      {"a stray text line", Stream({"hello\n\n", ev(kOK)}), &ErrProtocol,
       "a malformed line in the event stream"},
      {"the stream ends before the response", Stream({ev(notification)}), &ErrProtocol,
       "mcp: protocol violation: tools/call: " + ended},
      {"an empty stream", Stream({}), &ErrProtocol, ended},
      {"an event that is not JSON", Stream({ev("{not json")}), &ErrProtocol,
       "mcp: protocol violation: tools/call: a stream event does not decode"},
      {"a batch in an event", Stream({ev("[" + kOK + "]")}), &ErrProtocol,
       "a stream event does not decode"},
      {"a notification as the JSON answer", JSON(notification), &ErrProtocol, noObject},
      {"a JSON answer for another id", JSON(R"({"jsonrpc":"2.0","id":2,"result":{}})"),
       &ErrProtocol, noObject},
      {"the id as a string", JSON(R"({"jsonrpc":"2.0","id":"1","result":{}})"), &ErrProtocol,
       noObject},
      {"the id written 1.0", JSON(R"({"jsonrpc":"2.0","id":1.0,"result":{}})"), &ErrProtocol,
       noObject},
      {"JSON-RPC 1.0", JSON(R"({"jsonrpc":"1.0","id":1,"result":{}})"), &ErrProtocol,
       "not JSON-RPC 2.0"},
      {"no jsonrpc member", JSON(R"({"id":1,"result":{}})"), &ErrProtocol, "not JSON-RPC 2.0"},
      {"a JSON answer that does not decode", JSON(R"({"jsonrpc":"2.0","id":1,"result":{})"),
       &ErrProtocol, "mcp: protocol violation: tools/call: the answer does not decode"},
      {"result and error",
       JSON(R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})"),
       &ErrProtocol, "a response with both a result and an error"},
      {"neither result nor error", JSON(R"({"jsonrpc":"2.0","id":1})"), &ErrProtocol,
       "a response with neither a result nor an error"},
      {"a result that is an array", JSON(R"({"jsonrpc":"2.0","id":1,"result":[]})"), &ErrProtocol,
       "mcp: protocol violation: tools/call: the result is not an object"},
      {"a result that repeats a key",
       JSON(R"({"jsonrpc":"2.0","id":1,"result":{"isError":false,"isError":true}})"), &ErrProtocol,
       "repeats the key \"isError\""},
      {"isError that is not a boolean",
       JSON(R"({"jsonrpc":"2.0","id":1,"result":{"isError":"true"}})"), &ErrProtocol,
       "mcp: protocol violation: tools/call: isError is not a boolean"},
      {"text/plain", withHeader(JSON(kOK), "text/plain"), &ErrProtocol,
       "mcp: protocol violation: tools/call: the answer is neither JSON nor an event stream "
       "(Content-Type "
       "\"text/plain\")"},
      {"no content type", Answer{.status = 200, .pieces = {kOK}}, &ErrProtocol,
       "the answer is neither JSON nor an event stream"},
      {"202 without a body", Accepted(), &ErrProtocol,
       "the answer is neither JSON nor an event stream"},
      {"a JSON-RPC error in a stream", Stream({ev(notification), ev(err)}), &ErrJSONRPC,
       "mcp: JSON-RPC error: tools/call: -32602 \"unknown tool\""},
      {"a JSON-RPC error with a fractional code",
       JSON(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602.5,"message":"m"}})"), &ErrProtocol,
       "an error answer without an integer code and a string message"},
      {"a JSON-RPC error without a message", JSON(R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})"),
       &ErrProtocol, "an error answer without an integer code and a string message"},
      {"HTTP 500", JSON(err, 500), &ErrHTTPStatus, "mcp: HTTP status: tools/call answered 500"},
      {"HTTP 404, the session is gone", JSON(err, 404), &ErrHTTPStatus, "tools/call answered 404"},
  };
  for (ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP http;
    auto s = open(http);
    ASSERT_NE(s, nullptr);
    http.Push(c.answer);
    // Shorter than the 30 seconds a hanging fake body waits, so a call that reads past its
    // response ends here by deadline and fails the case.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    auto r = s->CallTool(ctx, "t", "{}", "");
    cancel();
    if (c.err == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->isError, c.isError);
      // Compares optionals, so a result without structuredContent has to give nullopt and not an
      // empty string. The case with joined data lines depends on this, as its result holds just
      // isError.
      EXPECT_EQ(r->structuredContent, c.structured);
      EXPECT_EQ(r->raw.front(), '{');
    } else {
      EXPECT_THAT(r, ErrorIs(*c.err));
      if (!r) {
        EXPECT_THAT(r, ErrorText(HasSubstr(c.text)));
      }
    }
    // The handshake plus the call itself. The stream with ping and sampling requests from the
    // server must cause no reply, and neither the 500 nor the 404 may lead to a second attempt.
    EXPECT_EQ(http.requests.size(), 3u) << "nothing is answered or retried";
    EXPECT_TRUE(http.bodies.back()->closed);
    // Matters most for the stream kept open after the response: the call has to return as soon as
    // it has read the response event, without asking for more bytes.
    EXPECT_FALSE(http.bodies.back()->blocked) << "the call waited for more than its response";
  }
}

TEST(MCPSession, JSONRPCErrorsCarryTheirErrorObject) {
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  http.Push(JSON(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool hv_x","data": {"a": [1, 2]}}})"));
  // Puts message before code and leaves out data, so neither the order of the members nor an
  // absent data may matter.
  http.Push(JSON(R"({"jsonrpc":"2.0","id":2,"error":{"message":"m","code":-32000}})"));
  auto r = s->CallTool(Context(), "hv_x", "{}", "");
  ASSERT_THAT(r, ErrorIs(ErrJSONRPC));
  const RPCError* e = As<RPCError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32602);
  EXPECT_EQ(e->message, "unknown tool hv_x");
  // The data comes back as raw JSON text with its inner spacing kept; the space between the colon
  // and the value is not part of it.
  EXPECT_EQ(e->data, R"({"a": [1, 2]})");

  auto l = s->ListTools(Context(), std::nullopt, "");
  ASSERT_THAT(l, ErrorText("mcp: JSON-RPC error: tools/list: -32000 \"m\""));
  ASSERT_NE(As<RPCError>(l.error()), nullptr);
  // An error object without data gives an empty string here, which cannot be confused with data
  // that was sent, since no JSON value is empty text.
  EXPECT_EQ(As<RPCError>(l.error())->data, "");
}

TEST(MCPSession, ErrorsOfTheRoundTripperAndTheBodyComeBackAsTheyWere) {
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  Error refused = Wrap(egress::ErrTargetRefused, "a gate said no");
  http.Push(Answer{.err = refused});
  auto r = s->CallTool(Context(), "t", "{}", "");
  ASSERT_FALSE(r.has_value());
  // Stricter than checking the kind of error: it has to be the same error the round-tripper
  // returned, not a new one wrapped around it.
  EXPECT_TRUE(r.error().SameAs(refused)) << r.error().Text();

  Answer cut = Stream({": hello\n"});
  // The first read delivers a whole comment line, and the next one fails. The failure thus arrives
  // in the middle of a stream, where it could be mistaken for a normal end and reported as a
  // missing response.
  cut.readErr = Wrap(egress::ErrBodyTooLarge, "over the cap");
  http.Push(cut);
  EXPECT_THAT(s->CallTool(Context(), "t", "{}", ""),
              ErrorText("egress: response body exceeds the cap: over the cap"));
  EXPECT_TRUE(http.bodies.back()->closed);
}

// ---- Resuming a stream the server ended -----------------------------------------------------

// A primed stream as a server that polls opens it: an event with an id, a short retry interval and
// no data, then the end.
Answer primed(std::string id = "e1", std::string retry = "10") {
  // The retry value is in milliseconds, so the default of 10 keeps the resumption tests quick. The
  // empty data line means the event carries no message, but its id still counts as the place to
  // resume from.
  return Stream({"id: " + id + "\nretry: " + retry + "\ndata:\n\n"});
}

std::string withID(std::string_view id, std::string_view data) {
  // With empty data the event just sets the id. The retry test uses that to open a stream that
  // names no interval.
  return "id: " + std::string(id) + "\ndata: " + std::string(data) + "\n\n";
}

TEST(MCPSession, ResumesAStreamTheServerEndedBeforeTheResponse) {
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
  // Has the id of the call, so reading it would end the call with an error. It is placed in a
  // replayed event to show that such an event is skipped.
  const std::string rpcError =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"read twice"}})";
  // The first answer goes to the POST, and resumed holds one answer for each expected GET.
  // lastEventIDs therefore sets the number of GETs as well as the id each must send.
  struct Case {
    const char* name;
    Answer first;
    std::vector<Answer> resumed;
    std::vector<std::string> lastEventIDs;  // of the GETs, in order
    const Error* err = nullptr;             // success when null
    std::string text{};
  };
  // A stream is resumed as long as it brought a new event id. In the polling case the first stream
  // ends at e1, the GET after e1 brings just e2, and the GET after e2 brings the response. A
  // resumed stream with no new id ends the call instead of looping. An empty id line clears the
  // remembered id, so the last case has nothing to resume from and sends no GET.
  std::vector<Case> cases = {
      {"the response on the resumed stream", primed(), {Stream({withID("e2", kOK)})}, {"e1"}},
      {"the last id of the stream, not the first",
       Stream({"id: e1\nretry: 10\ndata:\n\n", withID("e2", progress)}),
       {Stream({withID("e3", kOK)})},
       {"e2"}},
      {"an event replayed under an id already read is not read again",
       Stream({"id: e1\nretry: 10\ndata:\n\n", withID("e2", progress)}),
       {Stream({withID("e2", rpcError), withID("e3", kOK)})},
       {"e2"}},
      {"polling: a stream that brings only a new id is resumed again",
       primed(),
       {primed("e2"), Stream({ev(kOK)})},
       {"e1", "e2"}},
      {"a stream that ends twice without progress",
       primed(),
       {Stream({": still working\n\n"})},
       {"e1"},
       &ErrProtocol,
       "mcp: protocol violation: tools/call: the resumed event stream ended again with no new "
       "event"},
      {"a resumed stream that only replays what was read",
       Stream({"id: e1\nretry: 10\ndata:\n\n", withID("e2", progress)}),
       {Stream({withID("e2", progress)})},
       {"e2"},
       &ErrProtocol,
       "ended again with no new event"},
      {"a GET refused with 405",
       primed(),
       {JSON("", 405)},
       {"e1"},
       &ErrProtocol,
       "mcp: protocol violation: tools/call: resuming the event stream after event \"e1\" was "
       "answered 405"},
      {"a GET refused with 404", primed(), {JSON("", 404)}, {"e1"}, &ErrProtocol, "answered 404"},
      {"a resumed answer that is JSON",
       primed(),
       {JSON(kOK)},
       {"e1"},
       &ErrProtocol,
       "the resumed answer is not an event stream"},
      {"an id emptied before the end",
       Stream({"id: e1\nretry: 10\ndata:\n\n", "id:\n\n"}),
       {},
       {},
       &ErrProtocol,
       "with no event id to resume it from"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP http;
    auto s = open(http);
    ASSERT_NE(s, nullptr);
    http.Push(c.first);
    for (Answer& a : c.resumed) http.Push(a);
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    auto r = s->CallTool(ctx, "t", "{}", "");
    cancel();
    if (c.err == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->structuredContent, R"({"ok":true})");
    } else {
      EXPECT_THAT(r, ErrorIs(*c.err));
      EXPECT_THAT(r, ErrorText(HasSubstr(c.text)));
    }
    // Two handshake requests and the POST come before the GETs, so the first GET is at index 3.
    ASSERT_EQ(http.requests.size(), 3 + c.lastEventIDs.size());
    // An answer left over would mean the call gave up before making all the resumptions the case
    // describes.
    EXPECT_EQ(http.Unused(), 0u);
    for (std::size_t i = 0; i < c.lastEventIDs.size(); ++i) {
      const egress::Request& get = http.requests[3 + i];
      EXPECT_EQ(get.Method, "GET");
      EXPECT_EQ(get.URL, kEndpoint);
      EXPECT_FALSE(get.Body.has_value());
      // A GET asks for an event stream alone, unlike the POST, which also accepts JSON. This
      // agrees with the case above in which a JSON answer to the GET is refused.
      EXPECT_EQ(get.Header.Get("Accept"), "text/event-stream");
      EXPECT_EQ(get.Header.Get("Last-Event-ID"), c.lastEventIDs[i]);
      EXPECT_EQ(get.Header.Get("Mcp-Session-Id"), "sess-1");
      EXPECT_EQ(get.Header.Get("MCP-Protocol-Version"), "2025-11-25");
    }
    for (const auto& body : http.bodies) EXPECT_TRUE(body->closed);
  }
}

TEST(MCPSession, ResumptionWaitsTheRetryIntervalWithinTheCallsDeadline) {
  // atLeast is the shortest time the call may take. It separates a wait that was observed from one
  // that was skipped or cut short.
  struct Case {
    const char* name;
    Answer first;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds atLeast;
    bool resumed;
  };
  // In the third row, reading "1e2" as 100 milliseconds, or just its leading digit, would end the
  // wait too early; the lower bound of one second catches both. In the last row the 60-second
  // interval exceeds the 200 ms deadline, so the call waits until the deadline and then fails.
  std::vector<Case> cases = {
      {"the server's interval", primed("e1", "300"), std::chrono::seconds(10),
       std::chrono::milliseconds(300), true},
      {"one second when the server gave none", Stream({withID("e1", "")}), std::chrono::seconds(10),
       std::chrono::seconds(1), true},
      {"one second when its retry is not a number of milliseconds", primed("e1", "1e2"),
       std::chrono::seconds(10), std::chrono::seconds(1), true},
      {"an interval past the deadline is not waited out", primed("e1", "60000"),
       std::chrono::milliseconds(200), std::chrono::milliseconds(200), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP http;
    auto s = open(http);
    ASSERT_NE(s, nullptr);
    http.Push(c.first);
    // Queued for the last case too, where it must stay unused. If a GET were sent after the
    // deadline, it would show in the request count.
    http.Push(Stream({ev(kOK)}));
    // Taken before the context is made, so the measured time includes the whole timeout and the
    // 200 ms lower bound holds for the deadline case.
    auto started = SteadyClock::now();
    auto [ctx, cancel] = WithTimeout(Context(), c.timeout);
    auto r = s->CallTool(ctx, "t", "{}", "");
    cancel();
    auto took = SteadyClock::now() - started;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, std::chrono::seconds(5));
    if (c.resumed) {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(http.requests.size(), 4u);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrDeadlineExceeded));
      EXPECT_EQ(http.requests.size(), 3u) << "no GET once the deadline passed";
    }
  }
}

// ---- Bounds and deadlines -------------------------------------------------------------------

// kOK padded with white space to exactly n bytes.
std::string padded(std::size_t n) {
  // Puts the spaces before the final brace, where JSON allows white space, so the message stays
  // valid at its new length. kOK is 107 bytes: for n = 256 that gives 106 bytes, 149 spaces and
  // the brace. n must be at least 107, or the unsigned subtraction wraps to a huge count.
  return kOK.substr(0, kOK.size() - 1) + std::string(n - kOK.size(), ' ') + "}";
}

TEST(MCPSession, MessagesAreBounded) {
  // Small enough to pass quickly, yet above the scripted initialize answer of 158 bytes, so the
  // handshake fits within the same limit.
  constexpr std::size_t kMax = 256;
  Answer declared = JSON(padded(kMax + 1));
  // Far more than the 257 bytes the body really has. The declared length and the actual one can
  // then be told apart, which the check after the loop relies on.
  declared.contentLength = 100000;
  // Makes a body that repeats piece without end once its scripted pieces are used up. Such a case
  // finishes just because the client stops reading; these calls have no deadline to end them.
  auto forever = [](Answer a, std::string piece) {
    a.forever = std::move(piece);
    return a;
  };
  // The limit is inclusive: 256 bytes pass and 257 do not. For an event it applies to the data, so
  // the "data: " prefix does not count. Single lines are limited as well, since a comment or an
  // unfinished data line would otherwise grow without ever forming an event.
  std::vector<ReadCase> cases = {
      {"a JSON answer of exactly the limit", JSON(padded(kMax)), nullptr, "", R"({"ok":true})"},
      {"an event whose data is exactly the limit", Stream({ev(padded(kMax))}), nullptr, "",
       R"({"ok":true})"},
      {"a JSON answer one byte over", JSON(padded(kMax + 1)), &ErrTooLarge,
       "mcp: message exceeds the size limit: tools/call: a JSON answer longer than 256 bytes"},
      {"a JSON answer declared too long", declared, &ErrTooLarge,
       "a JSON answer longer than 256 bytes"},
      {"a JSON answer that never ends", forever(JSON("[ "), std::string(100, ' ')), &ErrTooLarge,
       "a JSON answer longer than 256 bytes"},
      {"an event one byte over", Stream({ev(padded(kMax + 1))}), &ErrTooLarge,
       "mcp: message exceeds the size limit: tools/call: an event whose data is longer than 256 "
       "bytes"},
      {"an event of endless short data lines", forever(Stream({}), "data: 1\n"), &ErrTooLarge,
       "an event whose data is longer than 256 bytes"},
      {"a data line that never ends", forever(Stream({"data: "}), std::string(100, 'x')),
       &ErrTooLarge, "a line of the event stream longer than 256 bytes"},
      {"a comment that never ends", forever(Stream({": "}), std::string(100, 'x')), &ErrTooLarge,
       "a line of the event stream longer than 256 bytes"},
  };
  for (ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTP http;
    auto s = open(http, "sess-1", kMax);
    ASSERT_NE(s, nullptr);
    http.Push(c.answer);
    auto r = s->CallTool(Context(), "t", "{}", "");
    if (c.err == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->structuredContent, c.structured);
    } else {
      EXPECT_THAT(r, ErrorIs(*c.err));
      if (!r) {
        EXPECT_THAT(r, ErrorText(HasSubstr(c.text)));
      }
    }
    EXPECT_TRUE(http.bodies.back()->closed);
    EXPECT_LE(http.bodies.back()->delivered, 4 * kMax + 100) << "read on past the bound";
  }
  // A declared length over the bound is refused before a byte is read.
  FakeHTTP http;
  auto s = open(http, "sess-1", kMax);
  ASSERT_NE(s, nullptr);
  http.Push(declared);
  EXPECT_THAT(s->CallTool(Context(), "t", "{}", ""), ErrorIs(ErrTooLarge));
  // The body is too long in any case, so the error alone does not show which check refused it.
  // Zero reads does: the declared length was enough.
  EXPECT_EQ(http.bodies.back()->reads, 0u);
}

TEST(MCPSession, AnswersThatNeverEndStopAtTheDeadline) {
  Answer keepAlive = Stream({});
  // Each read succeeds and each comment is a complete line, so neither a blocked read nor the line
  // limit stops this stream. The deadline has to end it while data keeps arriving.
  keepAlive.forever = ": ping\n\n";
  // Stops inside the object, so the client cannot take what it has for a complete answer and has
  // to wait for the rest.
  Answer partialJSON = JSON(R"({"jsonrpc":"2.0",)");
  std::vector<std::pair<const char*, Answer>> cases = {
      {"a stream that goes quiet",
       hanging(Stream({ev(R"({"jsonrpc":"2.0","method":"notifications/message"})")}))},
      {"a stream of keep-alive comments", keepAlive},
      {"a JSON answer that stops half way", hanging(partialJSON)},
  };
  for (auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    FakeHTTP http;
    auto s = open(http);
    ASSERT_NE(s, nullptr);
    http.Push(answer);
    auto started = SteadyClock::now();
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
    auto r = s->CallTool(ctx, "t", "{}", "");
    cancel();
    EXPECT_THAT(r, ErrorIs(ErrDeadlineExceeded));
    // Leaves ample room over the 100 ms deadline on a slow machine, but stays far below the 30
    // seconds after which a hanging fake body gives up by itself.
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(http.bodies.back()->closed);
  }
}

// ---- tools/list -----------------------------------------------------------------------------

TEST(MCPSession, ListsToolsPageByPage) {
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  http.Push(Stream({ev(
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"hv_describe","inputSchema":{"type":"object"},"outputSchema":{ "$ref" : "x" }},)"
      R"({"name":"hv_\u0072efund","description":"d"}],"nextCursor":"page-2"}})")}));
  http.Push(JSON(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"hv_get_customer"}]}})"));

  auto p1 = s->ListTools(Context(), std::nullopt, R"({"dev.halvane/request_id":"r"})");
  ASSERT_THAT(p1, IsOk());
  ASSERT_EQ(p1->tools.size(), 2u);
  EXPECT_EQ(p1->tools[0].name, "hv_describe");
  EXPECT_EQ(p1->tools[0].inputSchema, R"({"type":"object"})");
  // Schemas are returned as the server's own text, with the odd spacing inside the braces kept.
  EXPECT_EQ(p1->tools[0].outputSchema, R"({ "$ref" : "x" })");
  EXPECT_EQ(p1->tools[1].name, "hv_refund");
  EXPECT_EQ(p1->tools[1].inputSchema, std::nullopt);
  EXPECT_EQ(p1->tools[1].raw, R"({"name":"hv_\u0072efund","description":"d"})");
  EXPECT_EQ(p1->nextCursor, "page-2");

  // Continues from the cursor of page one. Its absence in the second result gives nullopt, which
  // is how a caller knows to stop.
  auto p2 = s->ListTools(Context(), *p1->nextCursor, R"({"dev.halvane/request_id":"r"})");
  ASSERT_THAT(p2, IsOk());
  ASSERT_EQ(p2->tools.size(), 1u);
  EXPECT_EQ(p2->nextCursor, std::nullopt);

  // With no cursor given, the member is left out of params instead of being sent as null or as an
  // empty string.
  EXPECT_EQ(
      http.requests[2].Body.value_or(""),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"dev.halvane/request_id":"r"}}})");
  EXPECT_EQ(http.requests[3].Body.value_or(""),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"page-2",)"
            R"("_meta":{"dev.halvane/request_id":"r"}}})");
}

TEST(MCPSession, RefusesMalformedToolLists) {
  // The result object of a tools/list response and the problem it should be refused for.
  struct Case {
    std::string result, text;
  };
  // Tools are counted from 0, so the 7 in the third row is tool 1. One bad entry refuses the whole
  // list, even when the entry before it is fine. A nextCursor of null is refused as well, not
  // taken to mean the last page.
  for (const Case& c : std::vector<Case>{
           {R"({})", "tools/list: the result has no tools"},
           {R"({"tools":{}})", "tools/list: tools is not an array"},
           {R"({"tools":[{"name":"a"},7]})", "tools/list: tool 1 is not an object"},
           {R"({"tools":[{"description":"no name"}]})", "tools/list: tool 0 has no string name"},
           {R"({"tools":[{"name":1}]})", "tools/list: tool 0 has no string name"},
           {R"({"tools":[{"name":"a","name":"b"}]})",
            "tools/list: tool 0 repeats the key \"name\""},
           {R"({"tools":[],"nextCursor":2})", "tools/list: nextCursor is not a string"},
           {R"({"tools":[],"nextCursor":null})", "tools/list: nextCursor is not a string"},
       }) {
    SCOPED_TRACE(c.result);
    FakeHTTP http;
    auto s = open(http);
    ASSERT_NE(s, nullptr);
    http.Push(JSON(R"({"jsonrpc":"2.0","id":1,"result":)" + c.result + "}"));
    EXPECT_THAT(s->ListTools(Context(), std::nullopt, ""),
                ErrorText("mcp: protocol violation: " + c.text));
  }
}

TEST(MCPSession, LongToolListsAreReadInLinearTime) {
  // Thousands of tools, and a result object of 200,000 members: a step quadratic in the members
  // (such as looking for repeated keys one by one) would take minutes.
  constexpr int kTools = 5000;
  // Written as ",\"k0\":0" and so on, these members add about 2.3 MB, which keeps the message
  // under the default limit of 8 MiB. Raising the count a lot would make the test fail on size
  // instead of time.
  constexpr int kMembers = 200000;
  std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
  for (int i = 0; i < kTools; ++i) {
    result += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
  }
  result += "]";
  // All the keys differ, so a search for repeated keys never finds one and cannot stop early.
  for (int i = 0; i < kMembers; ++i) result += ",\"k" + std::to_string(i) + "\":0";
  result += "}}";
  FakeHTTP http;
  auto s = open(http);
  ASSERT_NE(s, nullptr);
  http.Push(Stream({ev(result)}));
  auto started = SteadyClock::now();
  auto page = s->ListTools(Context(), std::nullopt, "");
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->tools.size(), static_cast<std::size_t>(kTools));
  // Checks the last tool, t4999, to show that the list was read to its end and in order.
  EXPECT_EQ(page->tools.back().name, "t" + std::to_string(kTools - 1));
  // Well under a second optimised, a few seconds with sanitizers; the quadratic way, minutes.
  EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(30));
}

// ---- Close ----------------------------------------------------------------------------------

TEST(MCPSession, CloseDeletesTheSession) {
  Error down = Wrap(egress::ErrConnection, "reset");
  // The server's answer to the DELETE and the error Close should report, null for success.
  struct Case {
    Answer answer;
    const Error* err;
  };
  // Any 2xx shown here counts as success, and so does 405, with which an MCP server says that it
  // does not let clients end sessions. A 404 is reported as an error, although the session is gone
  // then too.
  for (const Case& c : std::vector<Case>{{Answer{.status = 200}, nullptr},
                                         {Answer{.status = 204}, nullptr},
                                         {Answer{.status = 405}, nullptr},
                                         {Answer{.status = 404}, &ErrHTTPStatus},
                                         {Answer{.status = 500}, &ErrHTTPStatus},
                                         {Answer{.err = down}, &egress::ErrConnection}}) {
    SCOPED_TRACE(c.answer.status);
    FakeHTTP http;
    auto s = open(http);
    ASSERT_NE(s, nullptr);
    http.Push(c.answer);
    auto closed = s->Close(Context());
    if (c.err == nullptr) {
      EXPECT_THAT(closed, IsOk());
    } else {
      EXPECT_THAT(closed, ErrorIs(*c.err));
    }
    // Repeats the test of closed because the EXPECT above does not stop the test, and reading the
    // error of a successful result would be invalid.
    if (!closed && c.err == &ErrHTTPStatus) {
      EXPECT_THAT(closed, ErrorText("mcp: HTTP status: DELETE answered " +
                                    std::to_string(c.answer.status)));
      EXPECT_EQ(As<HTTPStatusError>(closed.error())->status, c.answer.status);
    }
    ASSERT_EQ(http.requests.size(), 3u);
    EXPECT_EQ(http.requests[2].Method, "DELETE");
    EXPECT_EQ(http.requests[2].Header.Get("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(http.requests[2].Header.Get("MCP-Protocol-Version"), "2025-11-25");

    // Closed even when the DELETE failed: nothing more is sent.
    EXPECT_THAT(s->Close(Context()), IsOk());
    EXPECT_THAT(s->CallTool(Context(), "t", "{}", ""), ErrorIs(ErrClosed));
    EXPECT_THAT(s->ListTools(Context(), std::nullopt, ""), ErrorIs(ErrClosed));
    // Still the handshake and one DELETE. The second Close succeeded without sending another, and
    // a failed DELETE is not tried again.
    EXPECT_EQ(http.requests.size(), 3u);
  }
}

}  // namespace
}  // namespace tallyvet::mcpclient
