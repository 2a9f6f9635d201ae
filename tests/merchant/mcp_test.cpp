// The MCP binding's own pieces: the prepared tool call, the request gate, and the reading of a
// tool call's answer from the captured bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "mcpclient/mcpclient.h"
#include "merchant/mcp/mcp.h"
#include "support/printers.h"

namespace tallyvet::merchant::mtest {
namespace {

using ::tallyvet::testsupport::ErrorText;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::IsOk;

// ---- The prepared tool call -----------------------------------------------------------------

callSpec preparedFor(std::string op, std::string target, std::string key,
                     std::optional<std::string> body) {
  // Sets just the inputs of mcpCall. The tool and args fields keep their defaults, so a test can
  // see what mcpCall filled in, or that it left them empty after a refusal.
  callSpec p;
  p.op = Operation(op);
  p.target = std::move(target);
  p.key = std::move(key);
  p.body = std::move(body);
  return p;
}

// The adjacent literals join into one line with no whitespace between members. mcpCall is expected
// to place this text unchanged inside the tool arguments, so the spelling and member order here
// are part of the expected result.
const std::string kRefundBody =
    R"({"transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},)"
    R"("reason":"duplicate","dry_run":false})";
// Differs from kRefundBody in dry_run alone. The table pairs it with an empty key, and the
// arguments then carry no idempotency_key member at all, not an empty one.
const std::string kDryRunBody =
    R"({"transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},)"
    R"("reason":"duplicate","dry_run":true})";
const std::string kCancelBody = R"({"at_period_end":false,"reason":"other","dry_run":false})";
// The key as it travels: tenant, colon, then the caller's own key, here ending in ":refund-1". A
// refund passes it as the key of the spec, while get_operation passes it as the target because
// there it is the thing looked up.
const std::string kWireKey = std::string(kTenant) + ":refund-1";

// Compares the arguments as text, not as parsed JSON, so member order and the absence of spaces
// count. That matters because the request gate tested further down refuses a tool call whose
// arguments differ by as little as one space.
TEST(MCPCall, ArgumentsPerOperation) {
  struct row {
    const char* name;
    callSpec in;
    std::string tool;
    std::string args;
  };
  // find_customers has no target and no key. Its body becomes the whole arguments object, without
  // the "request" wrapper that refunds and cancellations get.
  const std::string query = R"({"email":"a@example.com"})";
  std::vector<row> rows = {
      {"describe takes no arguments", preparedFor("describe", "", "", std::nullopt), "hv_describe",
       "{}"},
      {"a customer query is the body itself", preparedFor("find_customers", "", "", query),
       "hv_find_customers", query},
      {"get_customer", preparedFor("get_customer", "cus_1001", "", std::nullopt), "hv_get_customer",
       R"({"customer_ref":"cus_1001"})"},
      {"list_transactions", preparedFor("list_transactions", "cus_1001", "", std::nullopt),
       "hv_list_transactions", R"({"customer_ref":"cus_1001"})"},
      {"get_transaction", preparedFor("get_transaction", "ch_1001", "", std::nullopt),
       "hv_get_transaction", R"({"transaction_ref":"ch_1001"})"},
      {"get_subscription", preparedFor("get_subscription", "sub_1001", "", std::nullopt),
       "hv_get_subscription", R"({"subscription_ref":"sub_1001"})"},
      {"get_operation sends the wire key", preparedFor("get_operation", kWireKey, "", std::nullopt),
       "hv_get_operation", R"({"idempotency_key":")" + kWireKey + R"("})"},
      {"a refund: key first, request second",
       preparedFor("refund", "ch_1001", kWireKey, kRefundBody), "hv_refund",
       R"({"idempotency_key":")" + kWireKey + R"(","request":)" + kRefundBody + "}"},
      {"a dry run has the request alone", preparedFor("refund", "ch_1001", "", kDryRunBody),
       "hv_refund", R"({"request":)" + kDryRunBody + "}"},
      {"a cancellation: key, subscription, request",
       preparedFor("cancel_subscription", "sub_1001", kWireKey, kCancelBody),
       "hv_cancel_subscription",
       R"({"idempotency_key":")" + kWireKey + R"(","subscription_ref":"sub_1001","request":)" +
           kCancelBody + "}"},
  };
  // The rows are taken by mutable reference because mcpCall writes its result into the spec it is
  // given.
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_THAT(mcpCall(r.in), IsOk());
    EXPECT_EQ(r.in.tool, r.tool);
    EXPECT_EQ(r.in.args, r.args);
  }
}

// Both refusals happen while the call is being prepared, with no client or server involved. Each
// leaves the outputs of the spec empty, so a refused spec cannot be mistaken for a prepared one.
TEST(MCPCall, RefusesBeforeSending) {
  // tools/list is a method of the protocol and not an operation with a tool, so looking up a tool
  // for it has to fail, with the name repeated in the error.
  callSpec unknown = preparedFor("tools/list", "", "", std::nullopt);
  Status s = mcpCall(unknown);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), psp::ErrInvalidRequest));
  EXPECT_THAT(s, ErrorText("psp: invalid request: tools/list has no MCP tool"));
  EXPECT_TRUE(unknown.tool.empty());

  // A reference the input document refuses never becomes a prepared call.
  callSpec bad = preparedFor("get_customer", "cus 1001/x", "", std::nullopt);
  // The tool is known this time, and the reference "cus 1001/x" is what fails. The error therefore
  // names the tool whose arguments were refused, and the test leaves the rest of the message open
  // by matching a prefix.
  s = mcpCall(bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), psp::ErrInvalidRequest));
  EXPECT_THAT(s, ErrorText(HasSubstr("psp: invalid request: hv_get_customer arguments: ")));
  // The tool name was found for this operation, yet it must not be left behind: tool and args are
  // filled together or not at all.
  EXPECT_TRUE(bad.tool.empty());
  EXPECT_TRUE(bad.args.empty());
}

TEST(MCPCall, MetaCarriesTheCorrelation) {
  // The last member is the ticket. While it is empty, the exact comparison below proves that no
  // external_ticket member is written.
  correlation corr{"case", *ids::Parse(kCaseID), "staff_console", ""};
  const std::string rid = "0190a5b2-7c3d-7e4f-8a9b-00000000000a";
  EXPECT_EQ(mcpMeta(corr, rid), R"({"dev.halvane/request_id":")" + rid +
                                    R"(","dev.halvane/correlation_id":")" + kCaseID +
                                    R"(","dev.halvane/channel":"staff_console"})");
  // With a ticket set, the member is appended at the end. The closing brace in the expected
  // substring pins it as the last one, and the leading comma shows that the earlier members are
  // still there.
  corr.ticket = "T-1";
  EXPECT_THAT(mcpMeta(corr, rid), HasSubstr(R"(,"dev.halvane/external_ticket":"T-1"})"));
}

// A base URL without a path gets "/", the path an HTTP request to it would use. A base that
// already has a path is kept as it is, with no slash added after "/mcp".
TEST(MCPEndpoint, EmptyPathGetsASlash) {
  EXPECT_EQ(mcpEndpoint("https://m.example"), "https://m.example/");
  EXPECT_EQ(mcpEndpoint("https://m.example/mcp"), "https://m.example/mcp");
}

// ---- The request gate -----------------------------------------------------------------------

const std::string kArgs = R"({"customer_ref":"cus_1001"})";
// kArgs and kMeta are what the fixture registers as the expected call, and toolCall() uses the
// same two as defaults. Plain toolCall() is thus the call that gets admitted, and a row changes
// one piece to get a refusal.
const std::string kMeta = R"({"dev.halvane/request_id":"r"})";

// The first parameter is raw member text, so a caller can drop the id to make a notification or
// write a "result" to make an answer. With "id":1,"method":"ping" and no params the result is
// {"jsonrpc":"2.0","id":1,"method":"ping"}.
std::string rpc(const std::string& idAndMethod, const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0",)" + idAndMethod;
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}
// The id parameter includes its trailing comma, because it is put directly in front of the method.
// Passing an empty string removes the member entirely and turns the call into a notification.
std::string toolCall(const std::string& args = kArgs, const std::string& meta = kMeta,
                     const std::string& id = R"("id":1,)",
                     const std::string& name = "hv_get_customer") {
  return rpc(id + R"("method":"tools/call")",
             R"({"name":")" + name + R"(","arguments":)" + args + R"(,"_meta":)" + meta + "}");
}
// An initialize request that asks for no capabilities. The tests also use it as a message the gate
// would let through, so that when the URL or a header is changed, the refusal can come from that
// change alone.
const std::string kInitialize = rpc(
    R"("id":0,"method":"initialize")",
    R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"halvane","version":"merchant-provider/v1"}})");

// Holds one client and one scripted server per test. Exchanges are created from the client as
// needed, and each carries its own state: whether its tool call was spent, what was refused, and
// whether it has ended.
struct gateFixture : ::testing::Test {
  clientHarness h{{}, psp::MerchantTransport("mcp")};
  std::string endpoint() const { return h.server.base(); }
  // Builds the gate for one attempt, or for a tools/list when list is true, in which case the tool
  // name is empty. The probe chooses how the tool call's signature is spoiled; by default it is
  // not.
  std::shared_ptr<mcpExchange> exchange(bool list, authProbe probe = probeNone) {
    auto x =
        newExchange(Context::Background(), *h.client, list ? "" : "hv_get_customer", list, probe);
    // The gate compares a tool call with the arguments and _meta registered here, so this has to
    // come before any admit or Do. A test that needs other arguments calls expect again on the
    // returned exchange.
    x->expect(kArgs, kMeta);
    return x;
  }
  // Returns a request to the exact endpoint, which the gate would accept as far as its URL goes.
  // Tests change single fields of the copy they get.
  egress::Request post(const std::string& body) const {
    egress::Request r;
    r.Method = "POST";
    r.URL = endpoint();
    r.Body = body;
    return r;
  }
};

// Each row gets a fresh exchange. "before" brings it into a state, "shape" alters the request, and
// then admit is asked directly, so no server answers need to be scripted.
TEST_F(gateFixture, AdmissionTable) {
  struct row {
    const char* name = {};
    bool list = {};
    std::function<void(mcpExchange&)> before = {};
    std::function<void(egress::Request&)> shape = {};
    std::string body = {};
    std::string reason = {};  // empty: admitted
    // A row that gives neither a reason nor a kind expects the message to be admitted as part of
    // the handshake. For refused rows the kind is not looked at.
    requestKind kind = requestKind::handshake;
  };
  // Spends the attempt's one tool call. ASSERT_TRUE returns from this lambda alone, so if it fails
  // the row still goes on and may report a second failure.
  auto admitCall = [this](mcpExchange& x) { ASSERT_TRUE(x.admit(post(toolCall()), toolCall())); };
  // The inner lambda captures the URL by value, because it runs long after the call that made it
  // has returned.
  auto url = [](std::string u) { return [u](egress::Request& r) { r.URL = u; }; };
  // A resumption is a GET with a Last-Event-ID. The rows that use it show that this is not enough:
  // a tool call or tools/list must have been admitted before, and the request must have no body.
  auto resume = [](egress::Request& r) {
    r.Method = "GET";
    r.Header.Set("Last-Event-ID", "e1");
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(h.server.port());
  // Designated initializers must follow the order in which row declares its members; those left
  // out keep their defaults. The rows pair near neighbours on purpose: a tool call with and
  // without an id, tools/list inside and outside a listing, and DELETE before and after
  // closing(true).
  std::vector<row> rows = {
      {.name = "initialize with empty capabilities", .body = kInitialize},
      {.name = "initialize asking for capabilities",
       .body = rpc(R"("id":0,"method":"initialize")", R"({"capabilities":{"roots":{}}})"),
       .reason = "method outside the profile"},
      {.name = "the initialized notification",
       .body = rpc(R"("method":"notifications/initialized")")},
      {.name = "the attempt's tool call", .body = toolCall(), .kind = requestKind::call},
      {.name = "a second tool call, even the same",
       .before = admitCall,
       .body = toolCall(),
       .reason = "a tool call outside the attempt"},
      {.name = "a tool call without an id",
       .body = toolCall(kArgs, kMeta, ""),
       .reason = "a tool call outside the attempt"},
      {.name = "arguments re-encoded with a space",
       .body = toolCall(R"({"customer_ref": "cus_1001"})"),
       .reason = "a tool call outside the attempt"},
      {.name = "another tool",
       .body = toolCall(kArgs, kMeta, R"("id":1,)", "hv_refund"),
       .reason = "a tool call outside the attempt"},
      {.name = "another _meta",
       .body = toolCall(kArgs, R"({"x":"y"})"),
       .reason = "a tool call outside the attempt"},
      {.name = "a parameter beside name, arguments and _meta",
       .body = rpc(R"("id":1,"method":"tools/call")", R"({"name":"hv_get_customer","arguments":)" +
                                                          kArgs + R"(,"_meta":)" + kMeta +
                                                          R"(,"task":{}})"),
       .reason = "a tool call outside the attempt"},
      {.name = "tools/list during an attempt",
       .body = rpc(R"("id":1,"method":"tools/list")"),
       .reason = "tools/list outside the profile check"},
      {.name = "tools/list in a listing",
       .list = true,
       .body = rpc(R"("id":1,"method":"tools/list")"),
       .kind = requestKind::call},
      {.name = "a tools/list notification in a listing",
       .list = true,
       .body = rpc(R"("method":"tools/list")"),
       .reason = "tools/list outside the profile check"},
      {.name = "a tool call in a listing",
       .list = true,
       .body = toolCall(),
       .reason = "a tool call outside the attempt"},
      {.name = "an answer to a server request",
       .body = rpc(R"("id":7,"result":{})"),
       .reason = "an answer to a server request"},
      {.name = "not JSON", .body = "hello", .reason = "an undecodable message"},
      {.name = "a batch", .body = "[" + kInitialize + "]", .reason = "an undecodable message"},
      {.name = "another JSON-RPC version",
       .body = R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       .reason = "an undecodable message"},
      {.name = "ping",
       .body = rpc(R"("id":1,"method":"ping")"),
       .reason = "method outside the profile"},
      {.name = "a query added to the endpoint",
       .shape = url(base + "/mp?"),
       .body = kInitialize,
       .reason = "another URL than the endpoint"},
      {.name = "another path",
       .shape = url(base + "/mp/x"),
       .body = kInitialize,
       .reason = "another URL than the endpoint"},
      {.name = "user information",
       .shape = url("http://u@127.0.0.1:" + std::to_string(h.server.port()) + "/mp"),
       .body = kInitialize,
       .reason = "another URL than the endpoint"},
      {.name = "a header mirroring an argument",
       .shape = [](egress::Request& r) { r.Header.Set("Mcp-Param-Customer-Ref", "cus_1001"); },
       .body = kInitialize,
       .reason = "an argument mirrored into a header"},
      {.name = "GET on the endpoint",
       .shape = [](egress::Request& r) { r.Method = "GET"; },
       .reason = "GET"},
      {.name = "GET resuming the tool call's answer stream",
       .before = admitCall,
       .shape = resume,
       .kind = requestKind::resume},
      {.name = "GET resuming a tools/list answer stream",
       .list = true,
       .before =
           [this](mcpExchange& x) {
             // In a listing, tools/list takes the place of the tool call: once it is admitted, its
             // answer stream may be resumed in the same way.
             ASSERT_TRUE(x.admit(post(rpc(R"("id":1,"method":"tools/list")")),
                                 rpc(R"("id":1,"method":"tools/list")")));
           },
       .shape = resume,
       .kind = requestKind::resume},
      {.name = "GET with Last-Event-ID before any tool call", .shape = resume, .reason = "GET"},
      {.name = "GET after the tool call without Last-Event-ID",
       .before = admitCall,
       .shape = [](egress::Request& r) { r.Method = "GET"; },
       .reason = "GET"},
      {.name = "GET with a body",
       .before = admitCall,
       .shape = resume,
       .body = "{}",
       .reason = "GET"},
      {.name = "DELETE",
       .shape = [](egress::Request& r) { r.Method = "DELETE"; },
       .kind = requestKind::close},
      {.name = "DELETE with a body",
       .shape = [](egress::Request& r) { r.Method = "DELETE"; },
       .body = "{}",
       .reason = "DELETE"},
      {.name = "DELETE after closing forbade it",
       .before = [](mcpExchange& x) { x.closing(true); },
       .shape = [](egress::Request& r) { r.Method = "DELETE"; },
       .reason = "DELETE"},
      {.name = "anything after the end",
       .before = [](mcpExchange& x) { x.end(); },
       .body = kInitialize,
       .reason = "after the attempt"},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    auto x = exchange(r.list);
    if (r.before) r.before(*x);
    egress::Request req = post(r.body);
    if (r.shape) r.shape(req);
    // The body goes to admit a second time, as an optional. An empty string in the row becomes
    // nullopt, which is how the GET and DELETE rows say "no body"; the rows with "{}" show that a
    // body gets these methods refused.
    std::optional<std::string> body;
    if (!r.body.empty()) body = r.body;
    Result<requestKind> got = x->admit(req, body);
    if (r.reason.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, r.kind);
      continue;
    }
    ASSERT_FALSE(got);
    // The same error identity covers all refusals of the gate, so callers can test for it with Is,
    // while the reason is told apart by the text in parentheses.
    EXPECT_TRUE(Is(got.error(), ErrOutsideProfile));
    EXPECT_THAT(
        got, ErrorText("merchant: request outside the MCP profile, not sent (" + r.reason + ")"));
    // The snapshot lists refusals in order, so the one just made is last. In the "after the end"
    // row, end() has already been called once: a refusal made after that is still recorded, and
    // calling end() again returns it.
    EXPECT_EQ(x->end().refused.back(), r.reason);
  }
}

// Tests the URL comparison by itself. The client is built to supply the configured endpoint, and
// nothing is sent.
TEST(MCPEndpoint, IsEndpointComparesSchemeHostAndPath) {
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = psp::MerchantTransport("mcp");
  m.BaseURL = "http://merchant.example/mcp";
  m.SigningSecret = kSecret;
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  auto c = New(ProviderConfig{psp::Provider("merchant"), m}, {WithEgress(eo)});
  ASSERT_THAT(c, IsOk());
  struct row {
    const char* url;
    bool want;
  };
  // Only the host is compared without regard to case; "HTTP" as scheme and "/MCP" as path are
  // refused. Anything added counts as a difference, even a bare "?" with no query behind it, a
  // fragment, a user name or an explicit port other than the configured one.
  for (const row& r : std::vector<row>{{"http://merchant.example/mcp", true},
                                       {"http://MERCHANT.Example/mcp", true},
                                       {"HTTP://merchant.example/mcp", false},
                                       {"http://merchant.example/MCP", false},
                                       {"http://merchant.example/mcp?", false},
                                       {"http://merchant.example/mcp?a=1", false},
                                       {"http://merchant.example/mcp#top", false},
                                       {"http://user@merchant.example/mcp", false},
                                       {"http://merchant.example:8080/mcp", false},
                                       {"http://merchant.example/", false}}) {
    // The first star unwraps the Result and the second the pointer to the client.
    EXPECT_EQ(isEndpoint(**c, r.url), r.want) << r.url;
  }
}

// A probe with a wrong key is meant to test how the merchant treats the tool call. If the
// handshake were signed wrongly too, the session would not open and the call would never be
// reached.
TEST_F(gateFixture, SignsTheHandshakeCorrectlyAndProbesOnlyTheToolCall) {
  // One answer for each of the two Do calls below; the bodies are not examined.
  h.server.script({{200, "{}"}, {200, "{}"}});
  auto x = exchange(false, probeWrongKey);
  ASSERT_TRUE(x->Do(Context::Background(), post(kInitialize)));
  egress::Request call = post(toolCall());
  // Set by hand to show that Do removes it. The key of an MCP call travels in the tool arguments,
  // and the loop below expects no Idempotency-Key or X-HV-Request-Id header on either request.
  call.Header.Set("Idempotency-Key", "k");
  ASSERT_TRUE(x->Do(Context::Background(), call));
  std::vector<seenRequest> seen = h.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].signatureVerifies);
  EXPECT_FALSE(seen[1].signatureVerifies);
  for (const seenRequest& s : seen) {
    EXPECT_EQ(s.header("Idempotency-Key"), "");
    EXPECT_EQ(s.header("User-Agent"), "Halvane (merchant-provider/v1)");
    EXPECT_EQ(s.header("X-HV-Request-Id"), "");
  }
  // The snapshot keeps the handshake's outcome apart from the tool call's, so a reader can tell
  // which of the two failed. callID is the JSON text of the id sent, here 1, and it is later
  // matched against the response.
  exchangeSnapshot snap = x->end();
  EXPECT_TRUE(snap.sent);
  EXPECT_EQ(snap.callID, "1");
  EXPECT_EQ(snap.handshake.status, 200);
  EXPECT_EQ(snap.call.status, 200);
}

TEST_F(gateFixture, CapturesTheToolCallAnswerUntilTheEnd) {
  h.server.script(
      {{200, R"({"jsonrpc":"2.0","id":1,"result":{}})", {{"Content-Type", "application/json"}}}});
  auto x = exchange(false);
  Result<egress::Response> resp = x->Do(Context::Background(), post(toolCall()));
  ASSERT_TRUE(resp);
  std::string read;
  // The body is read to its end before end() is called, and the snapshot must then hold the same
  // bytes the reader got.
  ASSERT_TRUE(resp->Body->ReadAll(read));
  exchangeSnapshot snap = x->end();
  EXPECT_EQ(snap.body, read);
  EXPECT_EQ(mediaType(snap.contentType), "application/json");
}

// The limit is on the whole JSON-RPC message, not on the arguments: 1,048,576 bytes pass and one
// more is refused.
TEST_F(gateFixture, RequestBodyOfOneMebibyteIsTheLimit) {
  auto callOfSize = [](std::size_t total, std::string& args) {
    // The shell is the same message with an empty reference, so total minus its size is the number
    // of letters needed to reach the total exactly. The total must be at least the shell's size,
    // since the subtraction is unsigned. The padded arguments are handed back through args for use
    // with expect.
    std::string shell = toolCall(R"({"customer_ref":""})");
    std::size_t pad = total - shell.size();
    args = R"({"customer_ref":")" + std::string(pad, 'a') + R"("})";
    return toolCall(args);
  };
  std::string args;
  std::string exact = callOfSize(1u << 20, args);
  ASSERT_EQ(exact.size(), 1u << 20);
  h.server.script({{200, "{}"}});
  auto x = exchange(false);
  // Replaces the default arguments registered by the fixture. Without this, the gate would refuse
  // the padded call as a different one and the size limit would not be tested.
  x->expect(args, kMeta);
  EXPECT_TRUE(x->Do(Context::Background(), post(exact)));
  EXPECT_TRUE(x->end().refused.empty());

  std::string over = callOfSize((1u << 20) + 1, args);
  auto y = exchange(false);
  y->expect(args, kMeta);
  Result<egress::Response> refused = y->Do(Context::Background(), post(over));
  ASSERT_FALSE(refused);
  // The size refusal is worded differently from the gate's other refusals: the reason follows a
  // colon instead of standing in parentheses.
  EXPECT_THAT(refused,
              ErrorText("merchant: request outside the MCP profile, not sent: request too large"));
  EXPECT_EQ(y->end().refused, std::vector<std::string>{"request too large"});
  // The server saw the first request and not the second, so the size is checked before anything
  // goes out.
  EXPECT_EQ(h.server.seen().size(), 1u);
}

TEST_F(gateFixture, RefusedRequestsAreLoggedOnce) {
  auto x = exchange(false);
  // Forbids the DELETE that would otherwise be admitted, which gives the test a refusal to log.
  x->closing(true);
  egress::Request del;
  del.Method = "DELETE";
  del.URL = endpoint();
  EXPECT_FALSE(x->Do(Context::Background(), del));
  exchangeSnapshot snap = x->end();
  // The refusals are logged from the snapshot after the exchange has ended. The request id is
  // passed in separately, which ties the line to its attempt.
  logRefused(Context::Background(), *h.client, snap.refused, "rid-1");
  std::string log = h.logText->str();
  EXPECT_THAT(log, HasSubstr("merchant provider MCP request kept off the wire"));
  EXPECT_THAT(log, HasSubstr("rid-1"));
  EXPECT_THAT(log, HasSubstr("DELETE"));
  EXPECT_TRUE(h.server.seen().empty());
}

// ---- Reading the answer ---------------------------------------------------------------------

TEST(MCPToolResult, ShapeRules) {
  struct row {
    const char* raw;
    std::string error;  // empty: read
    bool isError = false;
    // Holds the raw JSON text of structuredContent. An absent member is nullopt, whereas a member
    // that is present with the value null is the text "null"; the two must stay distinct.
    std::optional<std::string> structured{};
  };
  // A missing isError reads as false, and a missing resultType as complete. Beyond those defaults
  // the reading is strict: a repeated key, a key that differs in case, trailing data, or a value
  // of the wrong type makes the whole result an error.
  std::vector<row> rows = {
      {R"({"isError":false,"structuredContent":{"a":1},"content":[]})", "", false, R"({"a":1})"},
      {R"({"isError":true,"structuredContent":{"error":{}}})", "", true, R"({"error":{}})"},
      {R"({"content":[{"type":"text","text":"x"}]})", "", false, std::nullopt},
      {R"({"structuredContent":null})", "", false, "null"},
      {R"({"resultType":"complete","isError":false})", "", false, std::nullopt},
      {R"({"resultType":"partial"})", "a tool result that is not complete (resultType)"},
      {R"({"resultType":["complete"]})", "a tool result that is not complete (resultType)"},
      {R"({"isError":true,"IsError":true})",
       "a tool result key differs from isError or structuredContent only by case"},
      {R"({"StructuredContent":{}})",
       "a tool result key differs from isError or structuredContent only by case"},
      {R"({"isError":"false"})", "isError is not a boolean"},
      {R"([1])", "the tool result is not an object"},
      {R"({"a":1,"a":2})", "the tool result repeats a key"},
      {R"({"a":1} x)", "data after the tool result"},
      {R"({"a":})", "the tool result does not decode"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    Result<toolOutcome> got = toolResult(r.raw);
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got, ErrorText(r.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->isError, r.isError);
    EXPECT_EQ(got->structured, r.structured);
  }
}

TEST(MCPStream, EventsAndTheirData) {
  struct row {
    const char* name;
    std::string stream;
    std::vector<std::string> data;
    std::string error{};
  };
  // In the joined row, "data: 1" and "data:  2 " give "1" and "2" after the spaces are trimmed,
  // joined by a newline into one message. Two rows are decided differently from the event stream
  // standard: a last event without its blank line is still delivered, and a field name without a
  // colon is an error.
  std::vector<row> rows = {
      {"two events", "event: message\ndata: {\"a\":1}\n\ndata: 2\n\n", {R"({"a":1})", "2"}},
      {"data lines joined", "data: 1\ndata:  2 \n\n", {"1\n2"}},
      {"a ping event skipped", "event: ping\ndata: x\n\ndata: y\n\n", {"y"}},
      {"an empty event skipped", "id: 1\nretry: 100\ndata:\n\ndata: y\n\n", {"y"}},
      {"comments and other fields ignored", ": hi\nid: 3\ndata: y\n\n", {"y"}},
      {"carriage returns", "data: y\r\n\r\n", {"y"}},
      {"the last event without a blank line", "data: y", {"y"}},
      {"a line without a colon", "data\n\n", {}, "a malformed line in the event stream"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> got;
    // The callback copies the view into a string before returning. Returning true lets the reading
    // go on, which is why the first row collects both events.
    Status s = sseMessages(r.stream, [&](std::string_view d) -> Result<bool> {
      got.emplace_back(d);
      return true;
    });
    if (!r.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s, ErrorText(r.error));
      continue;
    }
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(got, r.data);
  }
}

// Separates two outcomes a caller must not mix up: a well-formed answer that lacks the response
// gives found = false with no error, while bytes that cannot be read give an error.
TEST(MCPFindResponse, InJSONAndInStreams) {
  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string answer = R"({"jsonrpc":"2.0","id":2,"result":{"isError":false}})";
  struct row {
    const char* name;
    std::string contentType;
    std::string body;
    bool found;
    std::string error{};
  };
  std::vector<row> rows = {
      {"JSON with parameters and capitals", "Application/JSON; charset=utf-8", answer, true},
      {"JSON with another id", "application/json", R"({"jsonrpc":"2.0","id":"2","result":{}})",
       false},
      {"a progress notification, then the response", "text/event-stream",
       "data: " + progress + "\n\nevent: message\ndata: " + answer + "\n\n", true},
      {"a stream with another response only", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n", false},
      {"JSON that does not decode", "application/json", "{", false, "the response does not decode"},
      {"an event that does not decode", "text/event-stream", "data: {\n\n", false,
       "a stream event does not decode"},
      {"another media type", "text/html", answer, false,
       "the response is neither JSON nor an event stream"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The wanted id is passed as JSON text, so 2 matches the number and not the string "2", as the
    // second row shows. The media type is compared without its parameters and without regard to
    // case.
    Result<foundResponse> got = findResponse(r.contentType, r.body, "2");
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got, ErrorText(r.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->found, r.found);
    if (r.found) {
      EXPECT_EQ(got->result, R"({"isError":false})");
    }
  }
}

// readMCP combines three sources: what the MCP library returned, whether the attempt had expired,
// and the captured bytes. The rows check that the capture decides the content and that a
// disagreement with the library becomes a protocol violation.
TEST(MCPRead, AttemptResultFromTheCapture) {
  auto sse = [](std::string msg) { return "event: message\ndata: " + msg + "\n\n"; };
  auto response = [](std::string result) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
  };
  const std::string refusal =
      R"({"error":{"code":"amount_exceeds_refundable","message":"too much","retryable":false}})";
  // Builds the capture of a call that was sent after a good handshake. The callID "1" must match
  // the id that the response lambda writes; otherwise the response would not be found.
  auto sent = [](int status, std::string body, std::string type = "text/event-stream") {
    exchangeSnapshot s;
    s.sent = true;
    s.callID = "1";
    s.handshake = {true, 200, std::nullopt};
    s.call = {true, status, std::nullopt};
    s.contentType = std::move(type);
    s.body = std::move(body);
    return s;
  };
  const std::string ok200 = R"({"structuredContent":{"a":1}})";
  // A message that is not a response. One row sends it as event e1 and then replays e1 with an
  // error result: e1 is skipped because its id was already read, so the result under e2 is the one
  // taken.
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  auto resumedWith = [](exchangeSnapshot s, outcome resume) {
    s.resume = std::move(resume);
    return s;
  };
  // The streams are the bodies received by resuming, in order, and the status is that of the GET.
  // A refused GET, such as the 405 row, has a status and no streams.
  auto resumed = [&](exchangeSnapshot s, std::vector<std::string> streams, int status) {
    s.resumed = std::move(streams);
    return resumedWith(std::move(s), {true, status, std::nullopt});
  };
  // Leaves sent false, so the row describes an attempt that stopped before its tool call.
  auto notSent = [](int handshake) {
    exchangeSnapshot s;
    s.handshake = {true, handshake, std::nullopt};
    return s;
  };
  // The first member is the isError value the library read, empty when it returned no result. The
  // last one tells a JSON-RPC error apart from any other failure of the library.
  const libraryCall ok{false, std::nullopt, false};
  const libraryCall toolError{true, std::nullopt, false};
  const libraryCall rpcError{std::nullopt, Error::New("mcp: JSON-RPC error"), true};
  const libraryCall broken{std::nullopt, Error::New("mcp: protocol violation"), false};
  // Carries the revision as a payload on the error, where readMCP can find it. A value shaped like
  // a date, such as 2024-11-05, is repeated in the message; other text is left out, because the
  // merchant chose it.
  auto refusedRevision = [](std::string revision) {
    return libraryCall{std::nullopt,
                       Error::WithPayload(mcpclient::RevisionError{std::move(revision)},
                                          "mcp: protocol violation: initialize: a revision"),
                       false};
  };

  struct row {
    const char* name;
    exchangeSnapshot s;
    libraryCall call;
    bool expired = false;
    // Either an HTTP status or one derived from the result: a refusal in a 200 answer counts as
    // 422, not_found as 404, and a JSON-RPC error as 500. It is 0 when the attempt expired before
    // the call.
    int status = 0;
    // True when the status itself is the merchant's verdict, as with a 401 to initialize or a 502
    // to the call. Derived statuses leave it false, so the two kinds can be told apart.
    bool endpoint = false;
    std::string detail{};
    std::string violation{};  // "code: cause"
    std::string body{};
    std::string err{};
  };
  // The rows follow the life of an attempt: handshake, the call's HTTP status, the tool result,
  // resumed streams, and last the cases where library and capture disagree. For example, a refusal
  // the library also read as an error gives 422 and the envelope as body, while the same bytes
  // with isError read as false give a violation and no body.
  std::vector<row> rows = {
      {"initialize refused with 401", notSent(401), broken, false, 401, true},
      {"a session that did not open", notSent(200), broken, false, 200, false, "",
       "mcp_protocol: the MCP session did not open"},
      {"a session refused for its revision", notSent(200), refusedRevision("2024-11-05"), false,
       200, false, "",
       "mcp_protocol: the MCP session did not open: initialize answered protocol revision "
       "2024-11-05, not one of 2025-11-25, 2025-06-18, 2025-03-26"},
      {"a refused revision that is not a date is not repeated", notSent(200),
       refusedRevision("4111 1111 1111 1111"), false, 200, false, "",
       "mcp_protocol: the MCP session did not open: initialize answered a protocol revision not "
       "one of 2025-11-25, 2025-06-18, 2025-03-26"},
      {"a JSON-RPC error before the call", notSent(200), rpcError, false, 500, false,
       "jsonrpc_error"},
      {"the attempt expired before the call", notSent(200), broken, true, 0, false, "", "", "",
       "context deadline exceeded"},
      {"the call answered 502", sent(502, ""), broken, false, 502, true},
      {"a result", sent(200, sse(response(R"({"structuredContent":{"a":1}})"))), ok, false, 200,
       false, "", "", R"({"a":1})"},
      {"a result without structured content", sent(200, sse(response(R"({"content":[]})"))), ok,
       false, 200, false, "",
       "schema_invalid: a tool result without structuredContent, the contract answer"},
      {"a refusal stands for 422",
       sent(200, sse(response(R"({"isError":true,"structuredContent":)" + refusal + "}"))),
       toolError, false, 422, false, "", "", refusal},
      {"not_found stands for 404",
       sent(
           200,
           sse(response(
               R"({"isError":true,"structuredContent":{"error":{"code":"not_found","message":"","retryable":false}}})"))),
       toolError, false, 404, false, "", "",
       R"({"error":{"code":"not_found","message":"","retryable":false}})"},
      {"a tool error with text only",
       sent(200, sse(response(R"({"isError":true,"content":[{"type":"text","text":"no"}]})"))),
       toolError, false, 200, false, "",
       "unreadable_error: a tool error without the contract's error envelope"},
      {"a tool error without a readable envelope",
       sent(200, sse(response(R"({"isError":true,"structuredContent":{"error":{}}})"))), toolError,
       false, 200, false, "", "unreadable_error: a tool error without a readable error envelope"},
      {"isError read otherwise by the library",
       sent(200, sse(response(R"({"isError":true,"structuredContent":)" + refusal + "}"))), ok,
       false, 200, false, "", "mcp_protocol: isError differs from what the client read"},
      {"a result that is not complete", sent(200, sse(response(R"({"resultType":"partial"})"))), ok,
       false, 200, false, "", "mcp_protocol: a tool result that is not complete (resultType)"},
      {"a result of the wrong shape", sent(200, sse(response(R"({"isError":"no"})"))), ok, false,
       200, false, "", "schema_invalid: isError is not a boolean"},
      {"a response the stream does not hold",
       sent(200, sse(R"({"jsonrpc":"2.0","id":9,"result":{}})")), ok, false, 200, false, "",
       "mcp_protocol: the client read a response the stream does not hold"},
      {"a stream that ended before the response", sent(200, ": hi\n\n"), broken, false, 200, false,
       "", "mcp_protocol: the MCP stream ended without the tool call's response"},
      {"the response on a resumed stream",
       resumed(sent(200, "id: e1\nretry: 10\ndata:\n\n"), {"id: e2\n" + sse(response(ok200))}, 200),
       ok, false, 200, false, "", "", R"({"a":1})"},
      {"an event replayed under an id already read is not read again",
       resumed(
           sent(200, "id: e1\n" + sse(progress)),
           {"id: e1\n" + sse(response(R"({"isError":true})")) + "id: e2\n" + sse(response(ok200))},
           200),
       ok, false, 200, false, "", "", R"({"a":1})"},
      {"resuming refused with 405", resumed(sent(200, "id: e1\nretry: 10\ndata:\n\n"), {}, 405),
       broken, false, 200, false, "",
       "mcp_protocol: the MCP stream ended without the tool call's response, and resuming it was "
       "answered 405"},
      {"a resumed stream that ended without the response",
       resumed(sent(200, "id: e1\nretry: 10\ndata:\n\n"), {": nothing new\n\n"}, 200), broken,
       false, 200, false, "",
       "mcp_protocol: the MCP stream ended without the tool call's response"},
      {"resuming that did not connect",
       resumedWith(sent(200, "id: e1\nretry: 10\ndata:\n\n"),
                   {true, 0, Error::New("connection refused")}),
       broken, false, 200, false, "", "", "", "connection refused"},
      {"a JSON-RPC error the library returned",
       sent(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"x"}})",
            "application/json"),
       rpcError, false, 500, false, "jsonrpc_error"},
      {"a JSON-RPC error the library did not return",
       sent(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"x"}})",
            "application/json"),
       ok, false, 200, false, "", "mcp_protocol: a JSON-RPC error the client did not return"},
      {"a result the library could not read", sent(200, sse(response("{}"))), broken, false, 200,
       false, "", "mcp_protocol: a tool result the MCP client could not read"},
      {"neither JSON nor a stream", sent(200, "x", "text/plain"), ok, false, 200, false, "",
       "mcp_protocol: the response is neither JSON nor an event stream"},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    attemptResult got;
    readMCP(got, r.call, r.expired, r.s);
    // Follows the capture in all rows, whatever the outcome, because it tells whether the merchant
    // may have acted on the call.
    EXPECT_EQ(got.toolCallSent, r.s.sent);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.endpointStatus, r.endpoint);
    EXPECT_EQ(got.detail, r.detail);
    // Stays empty when there is no violation, so comparing it with a row's empty string also
    // proves that none was reported.
    std::string v;
    if (got.violation) {
      v = got.violation->detail + ": " + (got.violation->cause ? got.violation->cause->Text() : "");
      // The cause is the problem the report appends to the line's detail.
      EXPECT_EQ(got.violation->problem, got.violation->cause ? got.violation->cause->Text() : "");
    }
    EXPECT_EQ(v, r.violation);
    EXPECT_EQ(got.body, r.body);
    // Expiry and connection failures are reported here and not as violations, since the merchant
    // broke no rule. No row expects both.
    EXPECT_EQ(got.err ? got.err->Text() : "", r.err);
  }
}

TEST(MCPRead, ACaptureCutAtTheCapIsTooLarge) {
  exchangeSnapshot s;
  s.sent = true;
  s.callID = "1";
  s.call = {true, 200, std::nullopt};
  s.contentType = "application/json";
  // The capture stopped at its size limit, so the body is incomplete. This error has to win over
  // the library's own "x", which would only be a consequence of the cut.
  s.readErr = egress::ErrBodyTooLarge;
  attemptResult got;
  readMCP(got, libraryCall{std::nullopt, Error::New("x"), false}, false, s);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(Is(*got.err, egress::ErrBodyTooLarge));
}

}  // namespace
}  // namespace tallyvet::merchant::mtest

// ---- One attempt over a scripted MCP server -------------------------------------------------

namespace tallyvet::merchant::mtest {
namespace {

// Returns the member as JSON text, so a string comes back with its quotes. A body that does not
// parse or lacks the member gives an empty string, which makes the caller's comparison fail
// instead of throwing out of the test.
std::string jsonMember(const std::string& body, const std::string& pointer) {
  try {
    return nlohmann::json::parse(body).at(nlohmann::json::json_pointer(pointer)).dump();
  } catch (const std::exception&) {
    return "";
  }
}

// A session takes four requests here: initialize, the initialized notification, the tool call and
// the closing DELETE. The result must be the same whether the answer comes as plain JSON or as an
// event stream.
TEST(MCPAttempt, ADescribeIsOneToolCallInItsOwnSession) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "event stream" : "JSON");
    clientHarness h({}, psp::MerchantTransport("mcp"));
    h.server.script(mcpSession({mcpAnswer(1, toolResultOf(describeAnswer()), stream)}));
    Answer<std::string> a = h.describe(caseContext());
    ASSERT_FALSE(a.err) << a.err->Text();
    std::vector<seenRequest> seen = h.server.seen();
    // An ASSERT, because the lines below index up to the fourth request.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(jsonMember(seen[0].body, "/method"), R"("initialize")");
    EXPECT_EQ(jsonMember(seen[1].body, "/method"), R"("notifications/initialized")");
    EXPECT_EQ(jsonMember(seen[2].body, "/params/name"), R"("hv_describe")");
    EXPECT_EQ(jsonMember(seen[2].body, "/params/arguments"), "{}");
    EXPECT_EQ(seen[3].method, "DELETE");
    EXPECT_EQ(seen[3].header("Mcp-Session-Id"), "session-1");
    for (const seenRequest& s : seen) EXPECT_TRUE(s.signatureVerifies) << s.body;
    ASSERT_EQ(h.recorder->records.size(), 1u);
    const CallRecord& rec = h.recorder->records[0];
    EXPECT_EQ(rec.Outcome, Outcome(kOutcomeOK));
    EXPECT_EQ(rec.HTTPStatus, 200);
    // In a JSON pointer "~1" stands for a slash, so this reads the member
    // "dev.halvane/request_id". The id sent to the merchant has to equal the recorded one, or the
    // two sides could not be matched up later.
    EXPECT_EQ(jsonMember(seen[2].body, "/params/_meta/dev.halvane~1request_id"),
              "\"" + rec.RequestID.String() + "\"");
  }
}

TEST(MCPAttempt, ARefusalReadsAsARESTRefusal) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  h.server.script(
      mcpSession({mcpAnswer(1, toolResultOf(envelope("amount_exceeds_refundable"), true), true)}));
  callSpec prepared = h.refundSpec("k1");
  prepared.body = kRefundBody;
  Answer<std::string> a =
      exchange(Context::Background(), *h.client, bodyDecoder("refund-result.json"), prepared);
  ASSERT_TRUE(a.err);
  const psp::RefusalError* refusal = As<psp::RefusalError>(*a.err);
  ASSERT_NE(refusal, nullptr) << a.err->Text();
  ASSERT_EQ(h.recorder->records.size(), 1u);
  // This is the status derived from the refusal inside the tool result. The record therefore reads
  // like that of a REST refusal, and code that uses records need not know the transport.
  EXPECT_EQ(h.recorder->records[0].HTTPStatus, 422);
  EXPECT_EQ(h.recorder->records[0].Outcome, Outcome(kOutcomeRefused));
}

TEST(MCPAttempt, AnInitializeRefusedWith401NeverSendsTheCall) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  h.server.script({reply{401, envelope("credentials_rejected")}});
  Answer<std::string> a = h.describe(caseContext());
  ASSERT_TRUE(a.err);
  // One request in total: after the 401 there is no notification, no tool call, no retry, and no
  // DELETE, as no session was opened.
  EXPECT_EQ(h.server.seen().size(), 1u);
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].HTTPStatus, 401);
  EXPECT_EQ(h.recorder->records[0].Outcome, Outcome(kOutcomeCredentialsRejected));
}

TEST(MCPAttempt, AMutationWhoseAnswerWasNotReadKeepsItsSessionOpen) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  // The stream ends without the tool call's response: the handler may still be running.
  h.server.script(mcpSession(
      {reply{200, ": nothing yet\n\n", {{"Content-Type", "text/event-stream"}}}}, false));
  callSpec prepared = h.refundSpec("k1");
  prepared.body = kRefundBody;
  Answer<std::string> a =
      exchange(Context::Background(), *h.client, bodyDecoder("refund-result.json"), prepared);
  ASSERT_TRUE(a.err);
  std::vector<seenRequest> seen = h.server.seen();
  // Initialize, the notification and the refund, and nothing after them. A DELETE could end a
  // session in which the refund is still being worked on. There is no resuming GET either, because
  // the stream held just a comment and so gave no event id to resume from.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(jsonMember(seen[2].body, "/params/name"), R"("hv_refund")");
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Outcome, Outcome(kOutcomeContractViolation));
  EXPECT_EQ(h.recorder->records[0].Detail, "mcp_protocol");
}

// A stream the server ends for polling: an event with an id and a short retry interval, no data.
reply primedThenEnded(std::string padding = "") {
  // The id gives the client a value for Last-Event-ID, and retry asks it to wait 10 milliseconds,
  // which keeps the tests short. The empty data line makes this an event without a message.
  std::string body = "id: e1\nretry: 10\ndata: \n\n";
  // The padding goes into a comment line, so it adds bytes to the stream without adding a message.
  if (!padding.empty()) body += ": " + padding + "\n\n";
  return reply{200, std::move(body), {{"Content-Type", "text/event-stream"}}};
}

TEST(MCPAttempt, AStreamEndedForPollingIsResumedThroughTheGate) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  // The second answer is served to the GET, yet it carries id 1, the id of the tool call: the
  // response belongs to the call even though it arrives on another stream.
  h.server.script(
      mcpSession({primedThenEnded(), mcpAnswer(1, toolResultOf(describeAnswer()), true)}));
  Answer<std::string> a = h.describe(caseContext());
  ASSERT_FALSE(a.err) << a.err->Text();
  std::vector<seenRequest> seen = h.server.seen();
  // One request more than an unbroken session: the GET stands between the tool call and the
  // DELETE.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].method, "GET");
  // The resuming GET has to be bodiless and carry the last event id, or the gate would keep it off
  // the wire. It is signed like the other requests, as the loop below checks.
  EXPECT_EQ(seen[3].body, "");
  EXPECT_EQ(seen[3].header("Last-Event-ID"), "e1");
  EXPECT_EQ(seen[3].header("Mcp-Session-Id"), "session-1");
  EXPECT_EQ(seen[3].header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(seen[3].header("User-Agent"), "Halvane (merchant-provider/v1)");
  EXPECT_EQ(seen[4].method, "DELETE");
  for (const seenRequest& s : seen) EXPECT_TRUE(s.signatureVerifies) << s.method << " " << s.body;
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Outcome, Outcome(kOutcomeOK));
}

TEST(MCPAttempt, AMutationWhoseResumptionFailsKeepsItsSessionOpen) {
  struct row {
    const char* name;
    std::vector<reply> answers;
    std::string detail;
  };
  // In the first row resuming is refused; in the second it works but brings no new event. The
  // second also shows where resuming ends: the fourth request is a GET and there is no fifth.
  std::vector<row> rows = {
      {"the GET refused with 405", {primedThenEnded(), reply{405, ""}}, "mcp_protocol"},
      {"a resumed stream that ends again with no new event",
       {primedThenEnded(),
        reply{200, ": still working\n\n", {{"Content-Type", "text/event-stream"}}}},
       "mcp_protocol"},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h({}, psp::MerchantTransport("mcp"));
    h.server.script(mcpSession(r.answers, false));
    callSpec prepared = h.refundSpec("k1");
    prepared.body = kRefundBody;
    Answer<std::string> a =
        exchange(Context::Background(), *h.client, bodyDecoder("refund-result.json"), prepared);
    ASSERT_TRUE(a.err);
    std::vector<seenRequest> seen = h.server.seen();
    ASSERT_EQ(seen.size(), 4u) << "no DELETE while the refund's answer is outstanding";
    EXPECT_EQ(seen[3].method, "GET");
    ASSERT_EQ(h.recorder->records.size(), 1u);
    EXPECT_EQ(h.recorder->records[0].Outcome, Outcome(kOutcomeContractViolation));
    EXPECT_EQ(h.recorder->records[0].Detail, r.detail);
  }
}

TEST(MCPAttempt, TheAnswerCapHoldsTheStreamsOfAToolCallTogether) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  // Each padding is 600 * 1024 = 614,400 bytes, and together they come to 1,228,800. The two
  // streams are added up against one limit, so a merchant cannot get past it by splitting an
  // answer over resumptions.
  h.server.script(mcpSession({primedThenEnded(std::string(600 * 1024, 'x')),
                              reply{200,
                                    "id: e2\n: " + std::string(600 * 1024, 'y') + "\n\n",
                                    {{"Content-Type", "text/event-stream"}}}}));
  Answer<std::string> a = h.describe(caseContext());
  ASSERT_TRUE(a.err);
  // Unlike the refunds above, this attempt still closes its session after the failure: the fifth
  // request is the DELETE. A describe changes nothing at the merchant, so no running work has to
  // be spared.
  EXPECT_EQ(h.server.seen().size(), 5u);
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Outcome, Outcome(kOutcomeContractViolation));
  EXPECT_EQ(h.recorder->records[0].Detail, "response_too_large");
}

}  // namespace
}  // namespace tallyvet::merchant::mtest
