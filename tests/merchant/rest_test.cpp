// The REST call against a loopback merchant: the request on the wire, the retry loop, the
// records and log lines, and the final classification.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "merchant/harness.h"
#include "merchant/internal/answer_slots.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/state.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::IsOk;

using namespace internal;

using namespace mtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Header names a transport adds on its own (or httplib reports about the connection).
bool transportHeader(const std::string& name) {
  // Built once, on first use, and matched with exact case. Content-Length is in the set because
  // the GET and POST tests would otherwise have to account for a header that depends on the body
  // and the transport.
  static const std::set<std::string> kNames = {"Accept-Encoding", "Content-Length", "REMOTE_ADDR",
                                               "REMOTE_PORT",     "LOCAL_ADDR",     "LOCAL_PORT",
                                               "Connection"};
  return kNames.count(name) != 0;
}

// Collapses the received headers into a set, so a header sent twice looks the same as one sent
// once. Names keep the spelling they arrived with: the expected sets say X-Hv-Request-Id even
// where the value is looked up as X-HV-Request-Id.
std::set<std::string> names(const seenRequest& s) {
  std::set<std::string> out;
  for (const auto& [k, v] : s.headers) {
    if (!transportHeader(k)) out.insert(k);
  }
  return out;
}

TEST(RestRequest, ReadCarriesExactlyTheHeaderTable) {
  clientHarness h;
  h.server.script({{200, describeAnswer()}});
  Context ctx = caseContext();
  Answer<std::string> a = h.describe(ctx);
  ASSERT_FALSE(a.err) << a.err->Text();
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const seenRequest& s = seen[0];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/mp/v1/describe");
  // Set equality fails on a missing header and equally on an extra one, so adding a header to the
  // client means editing this list. A read has no Content-Type and no Idempotency-Key.
  EXPECT_EQ(names(s),
            (std::set<std::string>{"Accept", "User-Agent", "X-Halvane-Timestamp", "Host",
                                   "X-Halvane-Signature", "X-Hv-Request-Id", "X-Hv-Correlation-Id",
                                   "X-Hv-Channel", "X-Hv-External-Ticket"}));
  EXPECT_EQ(s.header("Accept"), "application/json");
  EXPECT_EQ(s.header("User-Agent"), "Halvane (merchant-provider/v1)");
  EXPECT_EQ(s.header("X-Halvane-Timestamp"), "1781000000");
  EXPECT_EQ(s.header("Host"), "127.0.0.1:" + std::to_string(h.server.port()));
  EXPECT_TRUE(s.signatureVerifies);
  // 67 is the 3 characters of the "v1=" prefix plus 64 characters of signature.
  EXPECT_EQ(s.header("X-Halvane-Signature").size(), 67u);
  // The receipt must name the same id that went out on the wire, so a caller can quote it when
  // tracing the call with the merchant.
  EXPECT_EQ(s.header("X-HV-Request-Id"), a.receipt.RequestID);
  EXPECT_EQ(s.header("X-HV-Correlation-Id"), kCaseID);
  EXPECT_EQ(s.header("X-HV-Channel"), "staff");
  EXPECT_EQ(s.header("X-HV-External-Ticket"), "HD-1234");
  EXPECT_EQ(a.receipt.Kind, "description");
  EXPECT_EQ(a.value, describeAnswer());
}

// Sends a refund prepared by the harness through a separately configured client. Both use the same
// tenant, secret and server, so the prepared key and the server's signature check still fit.
TEST(RestRequest, MutationCarriesBodyKeyBearerAndEdgeHeaders) {
  clientHarness h;
  // A second client on the same server with a bearer token and an edge header.
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = psp::MerchantTransport("rest");
  m.BaseURL = h.server.base();
  m.SigningSecret = kSecret;
  // The escape makes this "tok", a tab, then "en". The Authorization check below expects the tab
  // to arrive unchanged inside the header value.
  m.BearerToken = "tok\ten";
  // Given in lower case here but expected on the wire as X-Edge-Route, so the client or its
  // transport normalises the spelling of configured names.
  m.EdgeHeaders = {{"x-edge-route", "blue"}};
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  auto c = New(ProviderConfig{psp::Provider("merchant"), m},
               {WithEgress(eo), WithClock(h.clock), WithIDs(h.ids), WithLogger(Logger::Discard())});
  ASSERT_THAT(c, IsOk());
  callSpec prepared = h.refundSpec("k1");
  h.server.script({{200, refundAnswer(prepared.key)}});
  Answer<std::string> a =
      exchange(Context::Background(), **c, bodyDecoder("refund-result.json"), prepared);
  ASSERT_FALSE(a.err) << a.err->Text();
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const seenRequest& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/mp/v1/refunds");
  EXPECT_EQ(s.body, *prepared.body);
  // Compared with a read, this adds Content-Type, Idempotency-Key, Authorization and the edge
  // header. X-Hv-External-Ticket is absent because this refund's correlation is an action on the
  // system channel and has no ticket.
  EXPECT_EQ(names(s), (std::set<std::string>{
                          "Accept", "User-Agent", "Content-Type", "X-Halvane-Timestamp",
                          "Idempotency-Key", "Host", "X-Halvane-Signature", "X-Hv-Request-Id",
                          "X-Hv-Correlation-Id", "X-Hv-Channel", "Authorization", "X-Edge-Route"}));
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.header("Idempotency-Key"), std::string(kTenant) + ":k1");
  EXPECT_EQ(s.header("Authorization"), "Bearer tok\ten");
  EXPECT_EQ(s.header("X-Edge-Route"), "blue");
  EXPECT_EQ(s.header("X-HV-Correlation-Id"), kActionID);
  EXPECT_EQ(s.header("X-HV-Channel"), "system");
  EXPECT_TRUE(s.signatureVerifies);
}

// Each probe spoils one part of an otherwise normal describe call: the first the signing key, the
// second the timestamp. The scripted 401 replies supply the rejection, so what the client really
// sent is judged from the captured requests.
TEST(RestRequest, SignatureProbes) {
  clientHarness h;
  h.server.script(
      {{401, envelope("credentials_rejected")}, {401, envelope("credentials_rejected")}});
  Context ctx = caseContext();
  callSpec wrong = h.describeSpec(ctx);
  wrong.probe = probeWrongKey;
  callSpec stale = h.describeSpec(ctx);
  stale.probe = probeStaleTimestamp;
  Answer<std::string> a = exchange(ctx, *h.client, bodyDecoder("describe.json"), wrong);
  EXPECT_TRUE(Is(*a.err, psp::ErrCredentialsRejected));
  Answer<std::string> b = exchange(ctx, *h.client, bodyDecoder("describe.json"), stale);
  EXPECT_TRUE(Is(*b.err, psp::ErrCredentialsRejected));
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].signatureVerifies);
  // Recomputing the signature from the captured timestamp, host and path with the probe key shows
  // that the key is the sole difference. A merely garbled signature would also fail verification
  // but would not match this value.
  EXPECT_EQ(seen[0].header("X-Halvane-Signature"),
            Sign(kProbeWrongKey, seen[0].header("X-Halvane-Timestamp"), "GET",
                 seen[0].header("Host"), "/mp/v1/describe", "", ""));
  EXPECT_TRUE(seen[1].signatureVerifies);  // correctly signed over the stale timestamp
  // The stale probe signs 600 seconds in the past: if the first request carries 1781000000, the
  // second carries 1780999400.
  EXPECT_EQ(std::stoll(seen[1].header("X-Halvane-Timestamp")),
            std::stoll(seen[0].header("X-Halvane-Timestamp")) - 600);
}

TEST(RestRetry, TwoServerErrorsThenOK) {
  clientHarness h;
  // The second 503 has no body, so the retry decision has to work from the status alone.
  h.server.script({{503, envelope("unavailable", "true")}, {503, ""}, {200, describeAnswer()}});
  std::vector<CallRecord> observed;
  Context ctx = ObserveCalls(caseContext(), [&](const CallRecord& r) { observed.push_back(r); });
  Answer<std::string> a = h.describe(ctx);
  ASSERT_FALSE(a.err) << a.err->Text();
  // Three attempts have two waits between them, and the wait doubles from 200 to 400 ms. Nothing
  // is slept after the last attempt.
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{milliseconds(200), milliseconds(400)}));
  ASSERT_EQ(h.recorder->records.size(), 3u);
  ASSERT_EQ(observed.size(), 3u);
  std::set<ids::UUID> requestIDs;
  for (int i = 0; i < 3; i++) {
    const CallRecord& r = observed[i];
    EXPECT_EQ(r.Attempt, i + 1);
    EXPECT_EQ(r.Outcome, i < 2 ? "server_error" : "ok");
    EXPECT_EQ(r.HTTPStatus, i < 2 ? 503 : 200);
    EXPECT_EQ(r.CorrelationID.String(), kCaseID);
    EXPECT_EQ(r.CorrelationKind, "case");
    EXPECT_EQ(r.Channel, "staff");
    EXPECT_EQ(r.Operation, "describe");
    EXPECT_EQ(r.Provider, "merchant");
    EXPECT_EQ(r.TenantID.String(), kTenant);
    EXPECT_EQ(r.ConnectionID.String(), kConnection);
    // Exactly 10 ms, which real time could not guarantee: the latency is measured on the harness
    // clock.
    EXPECT_EQ(r.Latency, milliseconds(10));
    EXPECT_TRUE(r.IdempotencyKey.empty());
    requestIDs.insert(r.RequestID);
    // The observer on the context and the recorder must see the same attempts in the same order.
    EXPECT_EQ(r.RequestID, h.recorder->records[i].RequestID);
  }
  // A set of size three means no two attempts shared a request id, so each can be traced on its
  // own.
  EXPECT_EQ(requestIDs.size(), 3u);
  EXPECT_EQ(observed[0].ErrorRetryable, std::optional<bool>(true));
  EXPECT_FALSE(observed[1].ErrorRetryable);  // no envelope: no flag
  // The receipt describes the attempt that produced the answer, here the third, and not the first
  // one sent.
  EXPECT_EQ(observed[2].RequestID.String(), a.receipt.RequestID);
  EXPECT_EQ(h.callLevels(), (std::vector<std::string>{"WARN", "WARN", "INFO"}));
  // Every attempt is signed anew; the correlation stays.
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.signatureVerifies);
    EXPECT_EQ(s.header("X-HV-Correlation-Id"), kCaseID);
  }
}

// Compares the whole log text, so it fixes the attribute order, the trailing newline and the fact
// that one line is written. Anything that parses these lines depends on this format.
TEST(RestRetry, LogLineAttributesInOrder) {
  clientHarness h;
  // The merchant marks a refusal as retryable, but a 422 refusal is final for the client. It stops
  // at attempt 1 and the disagreement shows up as retryable_mismatch=true next to
  // error_retryable=true.
  h.server.script({{422, envelope("not_refundable", "true")}});
  Answer<std::string> a = h.refund(Context::Background());
  ASSERT_TRUE(a.err);
  std::string log = h.logText->str();
  std::string key = std::string(kTenant) + ":k1";
  std::string want =
      "level=INFO msg=\"merchant provider call\" tenant_id=" + std::string(kTenant) +
      " transport=rest operation=refund request_id=0190a5b2-7c3d-7e4f-8a9b-100000000001"
      " correlation_kind=action correlation_id=" +
      std::string(kActionID) +
      " channel=system attempt=1 http_status=422 outcome=refused latency_ms=10"
      " detail=not_refundable error_retryable=true retryable_mismatch=true idempotency_key=" +
      key + "\n";
  EXPECT_EQ(log, want);
}

TEST(RestRetry, RetryAfter) {
  struct row {
    const char* name;
    const char* header;
    std::vector<Duration> sleeps;
    size_t attempts;
  };
  // A Retry-After of 1 replaces the usual 200 ms wait with one second. A value of 3 is longer than
  // the client will wait, so it gives up after one attempt without sleeping. The HTTP date form is
  // not used as a delay, and the wait falls back to 200 ms.
  for (const row& r : {row{"one_second", "1", {seconds(1)}, 2}, row{"three_seconds", "3", {}, 1},
                       row{"http_date", "Wed, 21 Oct 2026 07:28:00 GMT", {milliseconds(200)}, 2}}) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    h.server.script({{503, "", {{"Retry-After", r.header}}}, {200, describeAnswer()}});
    Answer<std::string> a = h.describe(caseContext());
    EXPECT_EQ(h.sleeps, r.sleeps);
    EXPECT_EQ(h.server.seen().size(), r.attempts);
    if (r.attempts == 1) {
      ASSERT_TRUE(a.err);
      EXPECT_EQ(h.recorder->records.back().Outcome, "server_error");
      // Giving up because the requested wait is too long does not make the error permanent: the
      // caller is still told that a later try may work.
      EXPECT_TRUE(As<psp::ProviderError>(*a.err)->Retryable);
    } else {
      EXPECT_FALSE(a.err);
    }
  }
}

TEST(RestRetry, BackoffIsCappedAtTwoSeconds) {
  auto fiveAttempts = [](options& o) {
    // Six attempts leave five waits between them, which is enough to go past the cap twice.
    o.attempts = 6;
    o.backoff = milliseconds(300);
  };
  clientHarness h({fiveAttempts});
  h.server.script({{500, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}});
  Answer<std::string> a = h.describe(caseContext());
  ASSERT_TRUE(a.err);
  // Doubling from 300 ms gives 300, 600 and 1200. The next step would be 2400, which is cut to
  // 2000, and the one after it stays at 2000.
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{milliseconds(300), milliseconds(600),
                                             milliseconds(1200), seconds(2), seconds(2)}));
  EXPECT_EQ(h.recorder->records.size(), 6u);
}

// The 500 may have hidden a refund that went through, so the conflict on the second attempt cannot
// be reported as a plain conflict. The caller has to learn that the outcome is unknown and look it
// up instead of refunding again.
TEST(RestRetry, RefundConflictAfterServerErrorIsUnknown) {
  clientHarness h;
  h.server.script({{500, ""}, {409, envelope("idempotency_conflict")}});
  Answer<std::string> a = h.refund(Context::Background());
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(Is(*a.err, psp::ErrOutcomeUnknown)) << a.err->Text();
  EXPECT_FALSE(Is(*a.err, psp::ErrIdempotencyConflict));
  EXPECT_EQ(h.server.seen().size(), 2u);
  ASSERT_EQ(h.recorder->records.size(), 2u);
  // The record keeps what this single attempt returned. The change to an unknown outcome applies
  // to the error of the whole call, not to the stored attempts.
  EXPECT_EQ(h.recorder->records[1].Outcome, "idempotency_conflict");
}

// A retried mutation must repeat the same idempotency key and body, or the merchant could treat it
// as a second refund. The request id changes with each attempt. If the refund is still in progress
// after the last one, the outcome is unknown.
TEST(RestRetry, InProgressThreeTimesSameKey) {
  clientHarness h;
  h.server.script({{409, envelope("in_progress", "true")},
                   {409, envelope("in_progress", "true")},
                   {409, envelope("in_progress", "true")}});
  Answer<std::string> a = h.refund(Context::Background());
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(Is(*a.err, psp::ErrOutcomeUnknown));
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> keys, bodies, requestIDs;
  for (const auto& s : seen) {
    keys.insert(s.header("Idempotency-Key"));
    bodies.insert(s.body);
    requestIDs.insert(s.header("X-HV-Request-Id"));
  }
  EXPECT_EQ(keys, std::set<std::string>{std::string(kTenant) + ":k1"});
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(requestIDs.size(), 3u);
  ASSERT_EQ(h.recorder->records.size(), 3u);
  for (const auto& r : h.recorder->records) {
    EXPECT_EQ(r.Outcome, "in_progress");
    EXPECT_EQ(r.IdempotencyKey, std::string(kTenant) + ":k1");
    EXPECT_FALSE(r.RetryableMismatch());
  }
}

// Unlike a conflict, a refusal settles the matter: the merchant states that the refund is not
// accepted. The earlier 500 therefore does not turn the result into an unknown outcome.
TEST(RestRetry, RefusalAfterServerErrorStaysRefusal) {
  clientHarness h;
  h.server.script({{500, ""}, {422, envelope("amount_exceeds_refundable")}});
  Answer<std::string> a = h.refund(Context::Background());
  ASSERT_TRUE(a.err);
  const psp::RefusalError* re = As<psp::RefusalError>(*a.err);
  ASSERT_NE(re, nullptr) << a.err->Text();
  EXPECT_EQ(re->Code, "amount_exceeds_refundable");
  EXPECT_EQ(re->Class, "state");
  EXPECT_FALSE(Is(*a.err, psp::ErrOutcomeUnknown));
  EXPECT_EQ(h.recorder->records.back().Detail, "amount_exceeds_refundable");
}

// The same two replies are classified differently by the kind of call. The refund may have taken
// effect at the 500, so the later 400 proves nothing about it. A read changes nothing, so its 400
// is reported as it is.
TEST(RestRetry, BadRequestAfterServerErrorIsUnknownForAMutationOnly) {
  clientHarness h;
  h.server.script({{500, ""}, {400, envelope("invalid_request")}});
  Answer<std::string> a = h.refund(Context::Background());
  EXPECT_TRUE(Is(*a.err, psp::ErrOutcomeUnknown));
  h.server.script({{500, ""}, {400, envelope("invalid_request")}});
  Answer<std::string> b = h.describe(caseContext());
  EXPECT_TRUE(Is(*b.err, psp::ErrInvalidRequest));
  EXPECT_FALSE(Is(*b.err, psp::ErrOutcomeUnknown));
}

TEST(RestRetry, EgressRefusalsAreNotRetried) {
  struct row {
    const char* name;
    // When set, the server's port is accepted, so the call gets past the port check and is stopped
    // by the address check. Without it the port is refused first, which is why the two rows expect
    // different details.
    bool portHook;
    const char* detail;
  };
  for (const row& r :
       {row{"port", false, "egress_refused"}, row{"address", true, "private_address"}}) {
    SCOPED_TRACE(r.name);
    merchantServer server;
    psp::MerchantCredentials m;
    m.TenantID = kTenant;
    m.ConnectionID = kConnection;
    m.Transport = psp::MerchantTransport("rest");
    m.BaseURL = "https://127.0.0.1:" + std::to_string(server.port());
    m.SigningSecret = kSecret;
    egress::Options eo;
    if (r.portHook) eo.Testing.Port = std::to_string(server.port());
    std::vector<Duration> sleeps;
    auto rec = std::make_shared<collectingRecorder>();
    auto c = New(ProviderConfig{psp::Provider("merchant"), m},
                 {WithEgress(eo), WithLogger(Logger::Discard()), [&](options& o) {
                    o.rec = rec;
                    o.sleep = [&](const Context&, Duration d) -> Status {
                      sleeps.push_back(d);
                      return Ok();
                    };
                  }});
    ASSERT_THAT(c, IsOk());
    clientHarness specs;  // only for its call specs
    Answer<std::string> a = exchange(Context::Background(), **c, bodyDecoder("refund-result.json"),
                                     specs.refundSpec("k1"));
    ASSERT_TRUE(a.err);
    EXPECT_TRUE(Is(*a.err, egress::ErrTargetRefused) || As<psp::ProviderError>(*a.err));
    // The request never left, so even a refund has a known outcome: it did not happen. Reporting
    // it as unknown would start a needless lookup.
    EXPECT_FALSE(Is(*a.err, psp::ErrOutcomeUnknown)) << a.err->Text();
    EXPECT_FALSE(As<psp::ProviderError>(*a.err)->Retryable);
    EXPECT_TRUE(sleeps.empty());
    ASSERT_EQ(rec->records.size(), 1u);
    EXPECT_EQ(rec->records[0].Outcome, "transport_error");
    EXPECT_EQ(rec->records[0].Detail, r.detail);
    // Zero stands for no HTTP response. The refused attempt is still recorded, so the refusal
    // leaves a trace although the server saw nothing.
    EXPECT_EQ(rec->records[0].HTTPStatus, 0);
    EXPECT_TRUE(server.seen().empty());
  }
}

TEST(RestRetry, AnUnbuildableRequestIsRefusedBeforeSending) {
  clientHarness h;
  Context ctx = caseContext();
  callSpec prepared = h.describeSpec(ctx);
  prepared.op = Operation("get_customer");
  // The raw space makes the path invalid in a request line. The client has to refuse it before
  // connecting and must not retry, because the same spec would fail again.
  prepared.path = "/v1/customers/a b";
  Answer<std::string> a = exchange(ctx, *h.client, bodyDecoder("customer.json"), prepared);
  ASSERT_TRUE(a.err);
  EXPECT_FALSE(As<psp::ProviderError>(*a.err)->Retryable);
  EXPECT_TRUE(h.server.seen().empty());
  EXPECT_TRUE(h.sleeps.empty());
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Detail, "egress_refused");
}

TEST(RestRetry, ConnectionFailuresAreRetried) {
  clientHarness h;
  // A port nothing listens on: the server is gone once its harness ends.
  std::string dead;
  {
    merchantServer gone;
    // The address is copied out before the server is destroyed at the end of this block, so the
    // URL is well formed but connecting to it fails.
    dead = gone.base();
  }
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = psp::MerchantTransport("rest");
  m.BaseURL = dead;
  m.SigningSecret = kSecret;
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  std::vector<Duration> sleeps;
  auto rec = std::make_shared<collectingRecorder>();
  auto c = New(ProviderConfig{psp::Provider("merchant"), m},
               {WithEgress(eo), WithLogger(Logger::Discard()), [&](options& o) {
                  o.rec = rec;
                  o.sleep = [&](const Context&, Duration d) -> Status {
                    sleeps.push_back(d);
                    return Ok();
                  };
                }});
  ASSERT_TRUE(c);
  Context ctx = caseContext();
  Answer<std::string> a = exchange(ctx, **c, bodyDecoder("describe.json"), h.describeSpec(ctx));
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(As<psp::ProviderError>(*a.err)->Retryable);
  // Three attempts is the default when the options do not set a number. A failed connection uses
  // them all, unlike the egress refusals, which stop after one.
  ASSERT_EQ(rec->records.size(), 3u);
  for (const auto& r : rec->records) {
    EXPECT_EQ(r.Outcome, "transport_error");
    EXPECT_EQ(r.Detail, "connection");
  }
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST(RestRetry, TooLargeAnswerIsNotRetried) {
  clientHarness h;
  // The body is 2 MiB of spaces between brackets, 2097154 bytes in all. It is valid JSON, an empty
  // array, so the size must be what fails it. The second reply would make a mistaken retry succeed
  // and so be noticed.
  h.server.script({{200, "[" + std::string(2 * 1024 * 1024, ' ') + "]"}, {200, describeAnswer()}});
  Answer<std::string> a = h.describe(caseContext());
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(Is(*a.err, psp::ErrContractViolation));
  EXPECT_EQ(h.server.seen().size(), 1u);
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Outcome, "contract_violation");
  EXPECT_EQ(h.recorder->records[0].Detail, "response_too_large");
  EXPECT_TRUE(h.sleeps.empty());
}

TEST(RestRetry, TimeoutIsNotRetried) {
  for (const char* op : {"describe", "refund"}) {
    SCOPED_TRACE(op);
    // The client waits 150 ms while the server holds its reply for 600 ms, so the timeout happens
    // in real time and not on the harness clock.
    clientHarness h({WithTimeouts(milliseconds(150), milliseconds(150))});
    h.server.script(
        {{200, describeAnswer(), {}, [] { std::this_thread::sleep_for(milliseconds(600)); }},
         {200, describeAnswer()}});
    Answer<std::string> a =
        std::string(op) == "describe" ? h.describe(caseContext()) : h.refund(Context::Background());
    ASSERT_TRUE(a.err);
    EXPECT_EQ(h.recorder->records.size(), 1u);
    EXPECT_EQ(h.recorder->records[0].Outcome, "timeout");
    EXPECT_TRUE(h.sleeps.empty());
    // A refund that timed out may already have reached the merchant, so its error also matches
    // ErrOutcomeUnknown. A timed-out read does not.
    EXPECT_EQ(Is(*a.err, psp::ErrOutcomeUnknown), std::string(op) == "refund");
    // Retryable is advice to the caller. It is true here even though the loop itself makes no
    // second attempt after a timeout.
    EXPECT_TRUE(As<psp::ProviderError>(*a.err)->Retryable);
  }
}

TEST(RestRetry, CancelDuringBackoffEndsTheLoop) {
  clientHarness h;
  auto [ctx, cancel] = WithCancel(caseContext());
  // Acts as a wait that is interrupted: it cancels the caller's context and returns that context's
  // error. The loop must stop when the sleep fails, even though a good reply is waiting in the
  // script.
  h.onSleep = [&, cancel = cancel](const Context& c, Duration) -> Status {
    cancel();
    return Fail(*c.Err());
  };
  h.server.script({{503, ""}, {200, describeAnswer()}});
  std::vector<CallRecord> observed;
  // Derived from the cancellable context, so calling cancel in the hook also ends the context that
  // the call is using.
  Context octx = ObserveCalls(ctx, [&](const CallRecord& r) { observed.push_back(r); });
  Answer<std::string> a = h.describe(octx);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(h.server.seen().size(), 1u);
  EXPECT_EQ(h.recorder->records.size(), 1u);  // written once, before the wait
  EXPECT_EQ(observed.size(), 1u);
  EXPECT_EQ(h.callLevels().size(), 1u);
  // The call returns the 503 of its last attempt as a provider error, so the caller still learns
  // why it was waiting.
  EXPECT_TRUE(As<psp::ProviderError>(*a.err)->Retryable);
}

// Once the caller's context is done (the run was interrupted), a call is not started: nothing is
// sent, no record is made, and the error is the context's.
TEST(RestRecords, NothingSentOnceTheContextIsDone) {
  clientHarness h;
  h.server.script({{200, describeAnswer()}});
  auto [ctx, cancel] = WithCancel(caseContext());
  cancel();
  Answer<std::string> a = h.describe(ctx);
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(Is(*a.err, ErrCanceled)) << a.err->Text();
  EXPECT_TRUE(h.server.seen().empty());
  EXPECT_TRUE(h.recorder->records.empty());
  EXPECT_TRUE(h.callLevels().empty());
}

TEST(RestRecords, RecorderGetsItsOwnDeadline) {
  clientHarness h;
  auto [ctx, cancel] = WithCancel(caseContext());
  // The caller gives up while the attempt is under way: the attempt fails, its record is still
  // written. (A call whose context is done before it starts is never sent.)
  h.server.script({{.status = 200, .body = describeAnswer(), .before = [cancel = cancel] {
                      cancel();
                      std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }}});
  std::optional<Duration> left;
  bool doneAtRecord = true;
  h.recorder->hook = [&](const Context& rctx) -> Status {
    // The caller's context is already cancelled at this point. A record written under it would be
    // lost, so the recorder must get a context that is not done.
    doneAtRecord = rctx.Done();
    if (auto d = rctx.Deadline()) left = *d - SteadyClock::now();
    // A failing recorder is reported by a separate WARN line and does not replace the result of
    // the call.
    return Fail(Error::New("store unavailable"));
  };
  Answer<std::string> a = h.describe(ctx);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(h.recorder->records.size(), 1u);
  // A cancellation while the request is under way is recorded as a timeout, since no answer
  // arrived. Compare NothingSentOnceTheContextIsDone, where no attempt starts.
  EXPECT_EQ(h.recorder->records[0].Outcome, "timeout");
  EXPECT_FALSE(doneAtRecord);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, Duration(0));
  // The recorder's context has its own limit of at most two seconds, so a slow store cannot hold
  // up the call indefinitely.
  EXPECT_LE(*left, seconds(2));
  EXPECT_TRUE(As<psp::ProviderError>(*a.err));  // the call keeps its own result
  std::string log = h.logText->str();
  EXPECT_NE(
      log.find("level=WARN msg=\"merchant provider call not recorded\" tenant_id=" +
               std::string(kTenant) +
               " request_id=0190a5b2-7c3d-7e4f-8a9b-100000000001 error=\"store unavailable\""),
      std::string::npos)
      << log;
}

// The client itself refuses a prepared call that lacks its correlation or carries a key that is
// not one of this tenant's wire keys: nothing reaches the merchant, no record, no log line.
TEST(RestRecords, NothingSentWithoutCorrelationOrWithABadKey) {
  clientHarness h;
  // One good reply for each of the seven cases, so a call that slipped through would succeed and
  // fail the checks instead of stopping for lack of a reply.
  std::vector<reply> answers(7, reply{200, describeAnswer()});
  h.server.script(answers);
  Context ctx = caseContext();
  struct Case {
    std::string name;
    // Breaks one part of a valid spec, so the refusal can be put down to that part.
    std::function<void(callSpec&)> edit;
    bool mutation;
  };
  const std::vector<Case> cases = {
      {"read without correlation", [](callSpec& s) { s.corr = {}; }, false},
      {"read with a nil correlation id", [](callSpec& s) { s.corr.id = {}; }, false},
      {"read without channel", [](callSpec& s) { s.corr.channel.clear(); }, false},
      {"mutation without correlation", [](callSpec& s) { s.corr = {}; }, true},
      {"mutation with a malformed key",
       [](callSpec& s) { s.key = std::string(kTenant) + ":bad key"; }, true},
      {"mutation with a key without tenant", [](callSpec& s) { s.key = "k1"; }, true},
      {"mutation with another tenant's key",
       [](callSpec& s) { s.key = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c:k1"; }, true},
  };
  for (const Case& c : cases) {
    callSpec prepared = c.mutation ? h.refundSpec("k1") : h.describeSpec(ctx);
    c.edit(prepared);
    Answer<std::string> a = exchange(
        ctx, *h.client, bodyDecoder(c.mutation ? "refund-result.json" : "describe.json"), prepared);
    ASSERT_TRUE(a.err) << c.name;
    EXPECT_TRUE(Is(*a.err, psp::ErrInvalidRequest)) << c.name << ": " << a.err->Text();
    // Nothing was sent, so a refused mutation must not look like one that may have happened.
    EXPECT_FALSE(Is(*a.err, psp::ErrOutcomeUnknown)) << c.name;
    EXPECT_FALSE(a.value) << c.name;
  }
  EXPECT_TRUE(h.server.seen().empty());
  EXPECT_TRUE(h.recorder->records.empty());
  EXPECT_TRUE(h.logText->str().empty());
  // The same calls, well formed, do go out.
  EXPECT_FALSE(h.describe(ctx).err);
  EXPECT_EQ(h.server.seen().size(), 1u);
}

// What is secret or the merchant's own text never reaches a call's log line, at any level: not
// the ticket, the signing secret, the bearer token, the signature sent, the request body or the
// answer body. The whole of every line is searched.
TEST(RestRecords, LogLinesCarryNoTicketSecretTokenSignatureOrBody) {
  clientHarness h;
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = psp::MerchantTransport("rest");
  m.BaseURL = h.server.base();
  m.SigningSecret = kSecret;
  m.BearerToken = "bearer-token-5f3a";
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  std::ostringstream log;
  auto c = New(ProviderConfig{psp::Provider("merchant"), m},
               {WithEgress(eo), WithClock(h.clock), WithIDs(h.ids),
                WithLogger(std::make_shared<Logger>(log, LogLevel::Info, false)),
                [](options& o) { o.sleep = [](const Context&, Duration) { return Ok(); }; }});
  ASSERT_THAT(c, IsOk());
  callSpec prepared = h.refundSpec("k1");
  // The refund spec's own correlation has no ticket. This one takes the ticket from the case
  // context, and the next line checks it, because searching the log for a ticket the call never
  // had would prove nothing.
  prepared.corr = *actionCorrelation(caseContext(), kActionID);
  ASSERT_EQ(prepared.corr.ticket, "HD-1234");
  h.server.script({
      {503, R"({"error":{"code":"unavailable","message":"answer-text-9d2e","retryable":true}})"},
      {422,
       R"({"error":{"code":"not_refundable","message":"answer-text-7c41","retryable":false}})"},
  });
  Answer<std::string> a =
      exchange(Context::Background(), **c, bodyDecoder("refund-result.json"), prepared);
  ASSERT_TRUE(a.err);
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> forbidden = {
      "HD-1234", kSecret,        "bearer-token-5f3a", *prepared.body,
      "ch_1001", "amount_minor", "answer-text-9d2e",  "answer-text-7c41",
      "v1="};
  // Drops the three characters of "v1=" so that the bare signature is searched for too. Both
  // attempts are added because each signs its own request.
  for (const seenRequest& s : seen) forbidden.push_back(s.header("X-Halvane-Signature").substr(3));
  const std::string text = log.str();
  // Two attempts must give two lines. Without this check an empty log would pass the search below.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  for (const std::string& f : forbidden) {
    EXPECT_EQ(text.find(f), std::string::npos) << f << " in\n" << text;
  }
}

// A 404 is an ordinary answer when looking up a customer and is logged at INFO. For get_operation
// it breaks the contract and is logged at WARN.
TEST(RestRecords, NotFoundLevels) {
  clientHarness h;
  h.server.script({{404, envelope("not_found")}, {404, envelope("not_found")}});
  Context ctx = caseContext();
  callSpec customer = h.describeSpec(ctx);
  customer.op = Operation("get_customer");
  customer.path = "/v1/customers/cus_1";
  // Copied from the customer spec with the path left alone, so the operation name is all that can
  // explain the different outcomes.
  callSpec operation = customer;
  operation.op = Operation("get_operation");
  exchange(ctx, *h.client, bodyDecoder("customer.json"), customer);
  exchange(ctx, *h.client, bodyDecoder("operation.json"), operation);
  ASSERT_EQ(h.recorder->records.size(), 2u);
  EXPECT_EQ(h.recorder->records[0].Outcome, "not_found");
  EXPECT_EQ(h.recorder->records[1].Outcome, "contract_violation");
  EXPECT_EQ(h.recorder->records[1].Detail, "unexpected_status");
  EXPECT_EQ(h.callLevels(), (std::vector<std::string>{"INFO", "WARN"}));
}

TEST(RestRecords, MCPEndpointIsABaseWithAPath) {
  clientHarness h({}, psp::MerchantTransport("mcp"));
  // Builds the client without sending anything and reads its internal state: for this transport
  // the configured base URL is kept as the endpoint unchanged.
  EXPECT_EQ(state(*h.client).endpoint, h.server.base());
}

}  // namespace
}  // namespace tallyvet::merchant
