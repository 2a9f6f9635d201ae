/*
 * Builds a merchant client against a test server and replaces its clock, ids, recorder, log and
 * sleep with ones the tests can inspect. A call starts as a callSpec, goes through exchange on
 * that client, and has its answer checked by bodyDecoder before the raw body is returned. Records,
 * sleeps and log text gather in the harness along the way, for tests to read afterwards. The
 * answer builders supply bodies that a test server can send.
 */
#include "merchant/harness.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "merchant/internal/answer_slots.h"
#include "merchant/internal/signing.h"

namespace tallyvet::merchant::mtest {

// The record is stored before the hook runs, so it is kept even when the hook reports a failure.
Status collectingRecorder::RecordProviderCall(const Context& ctx, const CallRecord& record) {
  records.push_back(record);
  if (hook) return hook(ctx);
  return Ok();
}

// The options capture this, so the harness must stay at the same address while its client is in
// use. A refused configuration throws, as a constructor has no Result to return.
clientHarness::clientHarness(std::vector<Option> extra, psp::MerchantTransport transport) {
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = std::move(transport);
  m.BaseURL = server.base();
  m.SigningSecret = kSecret;
  ProviderConfig cfg{psp::Provider("merchant"), m};
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  std::vector<Option> opts{WithEgress(eo), WithClock(clock), WithIDs(ids),
                           WithLogger(std::make_shared<Logger>(*logText, LogLevel::Info, false)),
                           [this](options& o) {
                             o.rec = recorder;
                             // Private slots keep one harness from using up the shared ones that
                             // clients get by default.
                             o.answers = newAnswerSlots(std::chrono::seconds(5), 2, 4, 2);
                             // Notes the requested pause and returns at once, so retries cost no
                             // real time. onSleep, when set, replaces the context check too.
                             o.sleep = [this](const Context& ctx, Duration d) -> Status {
                               sleeps.push_back(d);
                               if (onSleep) return onSleep(ctx, d);
                               if (auto err = ctx.Err()) return Fail(*err);
                               return Ok();
                             };
                           }};
  // Appended last so that a test's options overwrite those above.
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto c = New(cfg, opts);
  if (!c) throw std::runtime_error(c.error().Text());
  client = *c;
}

Context caseContext(const Context& parent) {
  return psp::WithCall(
      parent, psp::Call{psp::Channel("staff"), psp::CorrelationKind("case"), kCaseID, "HD-1234"});
}

// The correlation is read from ctx and must be present; caseContext supplies one.
callSpec clientHarness::describeSpec(const Context& ctx) const {
  callSpec s;
  s.op = Operation("describe");
  s.kind = "description";
  s.method = "GET";
  s.path = "/v1/describe";
  s.corr = *readCorrelation(ctx);
  return s;
}

// The correlation comes from kActionID, not from a caller's context. The amount and transaction
// match those in refundAnswer.
callSpec clientHarness::refundSpec(const std::string& key) const {
  callSpec s;
  s.op = Operation("refund");
  s.method = "POST";
  s.path = "/v1/refunds";
  s.body = R"({"amount":{"amount_minor":1999,"currency":"USD"},"transaction_ref":"ch_1001"})";
  s.key = *WireKey(kTenant, key);
  s.recordKey = s.key;
  s.corr = *actionCorrelation(Context::Background(), kActionID);
  return s;
}

decoder<std::string> bodyDecoder(std::string document) {
  // Captures the document name by value, since the decoder outlives this call.
  return [document](std::string_view body) -> Result<decoded<std::string>> {
    if (Status s = validateAnswer(document, body); !s) return Fail(s.error());
    decoded<std::string> d;
    d.value = std::string(body);
    return d;
  };
}

Answer<std::string> clientHarness::describe(const Context& ctx) const {
  return exchange(ctx, *client, bodyDecoder("describe.json"), describeSpec(ctx));
}

Answer<std::string> clientHarness::refund(const Context& ctx, const std::string& key) const {
  return exchange(ctx, *client, bodyDecoder("refund-result.json"), refundSpec(key));
}

std::vector<std::string> clientHarness::callLevels() const {
  std::vector<std::string> out;
  std::istringstream in(logText->str());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("msg=\"merchant provider call\"") == std::string::npos) continue;
    auto at = line.find("level=");
    // If "level=INFO" starts at 10, the next space is at 20: the text from 16, of length 20 - 10 -
    // 6 = 4, is "INFO".
    out.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
  }
  return out;
}

// retryable is inserted without quotes, so "true" becomes a JSON boolean. Neither argument is
// escaped.
std::string envelope(const std::string& code, const char* retryable) {
  return R"({"error":{"code":")" + code + R"(","message":"m","retryable":)" + retryable + "}}";
}

// A file that cannot be opened yields an empty string, not an error.
std::string describeAnswer() {
  std::ifstream in(TALLYVET_SOURCE_DIR "/contracts/mcpcorpus/describe.full.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key is echoed unescaped, so it must not contain quotes or backslashes.
std::string refundAnswer(const std::string& key) {
  return R"({"idempotency_key":")" + key +
         R"(","status":"succeeded","transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},"refund_ref":"re_5001","processed_at":"2026-10-15T12:00:03Z"})";
}

}  // namespace tallyvet::merchant::mtest
