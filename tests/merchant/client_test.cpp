// Client construction: credentials, base URL, edge headers, bearer token, mTLS and defaults.
#include <gtest/gtest.h>

#include "merchant/harness.h"
#include "merchant/internal/answer_slots.h"
#include "merchant/internal/state.h"
#include "platform/egress/testsupport.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;
using ::testing::StartsWith;

using namespace internal;

using namespace mtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Baseline that New accepts as it stands, so a test can change one field and know that field
// caused the outcome. The signing secret is 16 bytes long, and the table below shows 15 being
// refused.
psp::MerchantCredentials creds() {
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = psp::MerchantTransport("rest");
  m.BaseURL = "https://merchant.example/mp/v1";
  m.SigningSecret = "0123456789abcdef";
  return m;
}

// Hands back New's Result unopened, so refusals can be examined as well as clients. The provider
// is fixed to "merchant"; cases that need another provider or no credentials call New directly.
Result<std::shared_ptr<const Client>> build(const psp::MerchantCredentials& m,
                                            std::vector<Option> opts = {}) {
  // The discarding logger goes in front because later options overwrite earlier ones: a logger
  // passed by a test still wins.
  opts.insert(opts.begin(), WithLogger(Logger::Discard()));
  return New(ProviderConfig{psp::Provider("merchant"), m}, opts);
}

// Each row breaks one field of valid credentials, and both the message and the sentinel are
// checked, since callers may branch on the sentinel while people read the text. The bearer token
// rows cover blanks at either end, Unicode ones included, and control characters in the middle.
TEST(New, RefusedConfigurations) {
  const std::string nc = psp::ErrCredentialsNotConfigured.Text() + ": ";
  struct row {
    const char* name;
    std::function<void(psp::MerchantCredentials&)> edit;
    std::string text;
    // Points at a namespace-level error object that the row does not own. The malformed tenant id
    // is the row that expects ErrInvalidRequest instead of the credentials error.
    const Error* sentinel;
  };
  std::vector<row> rows = {
      {"transport_case", [](auto& m) { m.Transport = psp::MerchantTransport("REST"); },
       nc + "unknown merchant provider transport \"REST\"", &psp::ErrCredentialsNotConfigured},
      {"tenant_upper", [](auto& m) { m.TenantID = "0190A5B2-7C3D-7E4F-8A9B-0C1D2E3F4A5B"; },
       psp::ErrInvalidRequest.Text() + ": tenant id must be a canonical UUID",
       &psp::ErrInvalidRequest},
      {"secret_15", [](auto& m) { m.SigningSecret = "0123456789abcde"; },
       nc + "merchant provider signing secret", &psp::ErrCredentialsNotConfigured},
      {"bearer_leading_blank", [](auto& m) { m.BearerToken = " token"; },
       nc + "the bearer token is not a valid header value", &psp::ErrCredentialsNotConfigured},
      {"bearer_trailing_no_break_space", [](auto& m) { m.BearerToken = "token\u00A0"; },
       nc + "the bearer token is not a valid header value", &psp::ErrCredentialsNotConfigured},
      {"bearer_leading_em_space", [](auto& m) { m.BearerToken = "\u2003token"; },
       nc + "the bearer token is not a valid header value", &psp::ErrCredentialsNotConfigured},
      {"bearer_line_feed", [](auto& m) { m.BearerToken = "to\nken"; },
       nc + "the bearer token is not a valid header value", &psp::ErrCredentialsNotConfigured},
      {"bearer_delete", [](auto& m) { m.BearerToken = "to\x7Fken"; },
       nc + "the bearer token is not a valid header value", &psp::ErrCredentialsNotConfigured},
      {"mtls_without_certificate", [](auto& m) { m.MTLS = true; },
       nc + "mTLS is configured and no client certificate is loaded",
       &psp::ErrCredentialsNotConfigured},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Fresh credentials for every row keep one row's edit from leaking into the next.
    psp::MerchantCredentials m = creds();
    r.edit(m);
    auto c = build(m);
    // Reading error() below needs a failed Result. ASSERT leaves the whole test, so the rows after
    // an unexpected success are not run.
    ASSERT_FALSE(c);
    EXPECT_THAT(c, ErrorText(r.text));
    EXPECT_TRUE(Is(c.error(), *r.sentinel));
  }
  // The credentials are valid here, which leaves the provider name as the reason for the refusal.
  auto other = New(ProviderConfig{psp::Provider("stripe"), creds()});
  ASSERT_FALSE(other);
  EXPECT_THAT(other, ErrorText(nc + "merchant provider configuration"));
  auto none = New(ProviderConfig{psp::Provider("merchant"), std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), psp::ErrCredentialsNotConfigured));

  psp::MerchantCredentials m = creds();
  m.SigningSecret = "0123456789abcdef";  // 16 bytes
  // A tab inside the token is accepted, unlike the line feed and the delete character in the
  // table.
  m.BearerToken = "to\tken";
  EXPECT_TRUE(build(m));
  m.BearerToken = "to\u00A0ken";  // white space inside is part of the token
  EXPECT_TRUE(build(m));

  // The egress client's refusal has to come through New with a prefix added and its own sentinel
  // still findable by Is. Just the prefix of the text is compared, as the rest is worded by the
  // egress code.
  egress::Options dev;
  dev.DevelopmentTargets = true;  // without Env "development"
  auto e = build(creds(), {WithEgress(dev)});
  ASSERT_FALSE(e);
  EXPECT_THAT(e, ErrorText(StartsWith("merchant: egress client: ")));
  EXPECT_TRUE(Is(e.error(), egress::ErrDevelopmentTargets));
}

TEST(New, BaseURL) {
  const std::string absolute = "merchant provider base URL must be an absolute URL";
  const std::string extras =
      "merchant provider base URL must not carry user info, a query or a fragment";
  const std::string https = "merchant provider base URL must use https";
  // Rows name just the fields they need; the rest take these defaults. An empty host marks a row
  // that must be refused, so an accepted row has to set it.
  struct row {
    const char* raw = {};
    bool dev = {};
    std::string base = {};  // or the error's detail
    std::string host = {};
  };
  for (const row& r : std::vector<row>{
           {.raw = "HTTPS://API.Example.COM:443/",
     .base = "https://api.example.com",
     .host = "api.example.com"},
           {.raw = "https://api.example.com:8443/a/b//",
           .base = "https://api.example.com:8443/a/b",
           .host = "api.example.com:8443"},
           {.raw = "  https://x.example/mp/v1/ ",
           .base = "https://x.example/mp/v1",
           .host = "x.example"},
           {.raw = "https://[2001:DB8::1]:443/x",
           .base = "https://[2001:db8::1]/x",
           .host = "[2001:db8::1]"},
           {.raw = "http://127.0.0.1:8080/sandbox",
           .dev = true,
           .base = "http://127.0.0.1:8080/sandbox",
           .host = "127.0.0.1:8080"},
           {.raw = "http://127.0.0.1:80",
           .dev = true,
           .base = "http://127.0.0.1",
           .host = "127.0.0.1"},
           {.raw = "http://merchant.example", .base = https},
           {.raw = "ftp://merchant.example", .dev = true, .base = https},
           {.raw = "https://merchant.example/?", .base = extras},
           {.raw = "https://merchant.example/?a=1", .base = extras},
           {.raw = "https://merchant.example/#top", .base = extras},
           {.raw = "https://user:pw@merchant.example/", .base = extras},
           {.raw = "https://:443/", .base = absolute},
           {.raw = "https:///mp", .base = absolute},
           {.raw = "mailto:ops@merchant.example", .base = absolute},
           {.raw = "/v1", .base = absolute},
           {.raw = "", .base = absolute},
           {.raw = "https://merchant.example:port/", .base = absolute},
           // White space is Unicode white space; inside the path it is escaped.
           {.raw = "https://x.example/mp\u00A0",
           .base = "https://x.example/mp",
           .host = "x.example"},
           {.raw = "\u3000https://x.example/mp/v1/\u2028",
           .base = "https://x.example/mp/v1",
           .host = "x.example"},
           {.raw = "https://x.example/m\u00A0p",
           .base = "https://x.example/m%C2%A0p",
           .host = "x.example"},
           {.raw = "https://x.example/a b", .base = absolute},
           // A reference without a scheme has a host part: it is not https.
           {.raw = "//merchant.example/mp", .base = https},
           {.raw = "//merchant.example/mp", .dev = true, .base = https},
       }) {
    SCOPED_TRACE(r.raw);
    // Calling baseURL directly lets a row choose dev without building egress options or a whole
    // client.
    auto p = baseURL(r.raw, r.dev);
    if (r.host.empty()) {
      ASSERT_FALSE(p);
      EXPECT_THAT(p, ErrorText(psp::ErrCredentialsNotConfigured.Text() + ": " + r.base));
    } else {
      ASSERT_THAT(p, IsOk());
      EXPECT_EQ(p->base, r.base);
      EXPECT_EQ(p->host, r.host);
    }
  }
}

// Whether a name is reserved can depend on the transport: mcp-session-id is accepted for "rest"
// and refused for "mcp". Refusals quote the canonical spelling, so "AUTHORIZATION" is reported as
// "Authorization". Empty names, empty values, a blank in the name and a line feed in the value are
// malformed.
TEST(New, EdgeHeaders) {
  struct row {
    const char* name;
    const char* value;
    const char* transport;
    std::string error;  // empty: accepted
  };
  const std::string malformed = "an edge header is malformed";
  for (const row& r : std::vector<row>{
           {"x-edge-route", "blue", "rest", ""},
           {"X-Tenant", "caf\xC3\xA9\tbar", "mcp", ""},
           {"mcp-session-id", "s", "rest", ""},
           {"mcp-session-id", "s", "mcp", "edge header Mcp-Session-Id is reserved"},
           {"last-event-id", "7", "mcp", "edge header Last-Event-Id is reserved"},
           {"x-hv-channel", "chat", "rest", "edge header X-Hv-Channel is reserved"},
           {"X-HALVANE-Signature", "v1=", "rest", "edge header X-Halvane-Signature is reserved"},
           {"Content-Length", "1", "rest", "edge header Content-Length is reserved"},
           {"idempotency-key", "k", "rest", "edge header Idempotency-Key is reserved"},
           {"AUTHORIZATION", "Basic x", "rest", "edge header Authorization is reserved"},
           {"host", "h", "rest", "edge header Host is reserved"},
           {"accept-encoding", "identity", "rest", "edge header Accept-Encoding is reserved"},
           {"Accept-Encoding", "br", "mcp", "edge header Accept-Encoding is reserved"},
           {"x-empty", "", "rest", malformed},
           {"x bad", "v", "rest", malformed},
           {"", "v", "rest", malformed},
           {"x-newline", "a\nb", "rest", malformed},
       }) {
    // The transport is part of the trace because the same header name appears in rows that differ
    // in nothing else.
    SCOPED_TRACE(std::string(r.name) + "/" + r.transport);
    auto h = edgeHeaders({{r.name, r.value}}, r.transport);
    if (r.error.empty()) {
      ASSERT_THAT(h, IsOk());
      // The value must come back byte for byte, including the tab and the non-ASCII bytes of the
      // second row.
      EXPECT_EQ(h->Get(r.name), r.value);
    } else {
      ASSERT_FALSE(h);
      EXPECT_THAT(h, ErrorText(psp::ErrCredentialsNotConfigured.Text() + ": " + r.error));
    }
  }
  // Having no edge headers is valid and gives an empty set, not an error.
  EXPECT_TRUE(edgeHeaders({}, "rest")->empty());
}

// Pins the values a client gets when no option sets them, then shows how out-of-range options are
// treated and which of two repeated options counts. A deliberate change of a default has to be
// made here too.
TEST(New, Defaults) {
  psp::MerchantCredentials m = creds();
  m.Capabilities = psp::MerchantCapabilities{true, true, false, false, true, {"USD", "EUR"}};
  auto c = build(m);
  ASSERT_THAT(c, IsOk());
  // This reference looks into the client, so c must stay alive while cl is used.
  const clientState& cl = state(**c);
  EXPECT_EQ(cl.attempts, 3);
  EXPECT_EQ(cl.backoff, milliseconds(200));
  EXPECT_EQ(cl.readTimeout, seconds(5));
  EXPECT_EQ(cl.mutationTimeout, seconds(20));
  EXPECT_EQ(cl.readBudget, milliseconds(2500));
  EXPECT_EQ(cl.mutationBudget, seconds(10));
  // The operation name selects the timeout: "refund" gets the mutation value and "get_operation"
  // the read value.
  EXPECT_EQ(cl.timeout("refund"), seconds(20));
  EXPECT_EQ(cl.timeout("get_operation"), seconds(5));
  EXPECT_TRUE(cl.rec && cl.log && cl.clock && cl.ids && cl.sleep);
  // Compares identity, not content: clients built without their own slots use the same shared
  // object, and so share its limits.
  EXPECT_EQ(cl.answers, sharedAnswerSlots());
  EXPECT_EQ(cl.answers->wait, seconds(5));
  EXPECT_EQ(cl.answers->tenantLimit, 2);
  EXPECT_EQ(cl.base, "https://merchant.example/mp/v1");
  EXPECT_EQ(cl.host, "merchant.example");
  // The endpoint stays empty for "rest"; the MCPEndpoint test covers the transport that fills it.
  EXPECT_TRUE(cl.endpoint.empty());
  EXPECT_EQ(cl.tenantUUID.String(), kTenant);
  EXPECT_EQ(cl.connectionID.String(), kConnection);
  ASSERT_TRUE(cl.caps);
  EXPECT_EQ(*cl.caps, *m.Capabilities);
  m.Capabilities->Currencies.push_back("JPY");  // the client holds its own copy
  EXPECT_EQ(cl.caps->Currencies.size(), 2u);

  // Zero and negative durations count as unset and fall back to the defaults. Zero attempts is
  // handled differently: it is raised to 1, not to the default of 3, so a call is still tried
  // once.
  auto zero = build(
      creds(), {WithTimeouts(Duration(0), Duration(0)),
                WithLatencyBudgets(Duration(-1), Duration(0)), [](options& o) { o.attempts = 0; }});
  ASSERT_TRUE(zero);
  EXPECT_EQ(state(**zero).readTimeout, seconds(5));
  EXPECT_EQ(state(**zero).mutationTimeout, seconds(20));
  EXPECT_EQ(state(**zero).readBudget, milliseconds(2500));
  EXPECT_EQ(state(**zero).mutationBudget, seconds(10));
  EXPECT_EQ(state(**zero).attempts, 1);

  // Later options overwrite earlier ones.
  auto later =
      build(creds(), {WithTimeouts(seconds(1), seconds(2)), WithTimeouts(seconds(3), seconds(4))});
  EXPECT_EQ(state(**later).readTimeout, seconds(3));
  EXPECT_EQ(state(**later).mutationTimeout, seconds(4));
}

TEST(New, MCPEndpoint) {
  psp::MerchantCredentials m = creds();
  m.Transport = psp::MerchantTransport("mcp");
  // The client built here is a temporary that dies with the statement, so its endpoint is compared
  // inside the same expression.
  EXPECT_EQ(state(**build(m)).endpoint, "https://merchant.example/mp/v1");
  m.BaseURL = "https://merchant.example/";
  EXPECT_EQ(state(**build(m)).endpoint, "https://merchant.example/");
  m.BaseURL = "https://merchant.example";
  EXPECT_EQ(state(**build(m)).endpoint, "https://merchant.example/");
}

// Runs a real TLS exchange twice with the same certificate option, changing the MTLS flag between
// the runs. That shows the flag, not the mere presence of a certificate, decides whether it is
// presented.
TEST(New, MutualTLSPresentsTheCertificate) {
  using namespace egress::testbed;
  KeyPair serverCA = MakeCA("server ca");
  // The client connects by address, so the server certificate has to cover 127.0.0.1.
  KeyPair leaf = MakeLeaf(serverCA, "127.0.0.1", {}, {"127.0.0.1"});
  KeyPair clientCA = MakeCA("client ca");
  KeyPair clientLeaf = MakeLeaf(clientCA, "merchant client", {"client.example"}, {});
  // Passing the client CA makes the server demand a certificate issued by it. A separate CA from
  // the server's keeps the two directions of trust apart.
  Server srv(leaf, &clientCA);
  srv.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(describeAnswer(), "application/json");
  });
  srv.Start();

  psp::MerchantCredentials m = creds();
  m.BaseURL = "https://127.0.0.1:" + std::to_string(srv.port());
  m.MTLS = true;
  // Env and DevelopmentTargets must be set together; the flag alone is refused, as
  // RefusedConfigurations shows. The test CA is supplied as a root because the server's
  // certificate chains to it.
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  eo.Testing.RootCAsPEM = serverCA.certPEM;
  auto cert = std::make_shared<egress::ClientCertificate>(
      egress::ClientCertificate{clientLeaf.certPEM, clientLeaf.keyPEM});
  auto with = build(m, {WithEgress(eo), WithClientCertificate(cert)});
  ASSERT_THAT(with, IsOk());
  // Used just for its describeSpec; the exchanges below run on the clients built in this test, not
  // on the harness's own.
  clientHarness specs;
  Context ctx = caseContext();
  Answer<std::string> ok =
      exchange(ctx, **with, bodyDecoder("describe.json"), specs.describeSpec(ctx));
  EXPECT_FALSE(ok.err) << ok.err->Text();

  // Without MTLS the certificate is not presented, and the server refuses the handshake.
  m.MTLS = false;
  // A single attempt avoids repeating a handshake that is bound to fail, with the pauses between
  // tries.
  auto without =
      build(m, {WithEgress(eo), WithClientCertificate(cert), [](options& o) { o.attempts = 1; }});
  ASSERT_TRUE(without);
  Answer<std::string> refused =
      exchange(ctx, **without, bodyDecoder("describe.json"), specs.describeSpec(ctx));
  // The error must be present before it is dereferenced, and a failed handshake has to surface as
  // a ProviderError.
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(As<psp::ProviderError>(*refused.err));
}

}  // namespace
}  // namespace tallyvet::merchant
