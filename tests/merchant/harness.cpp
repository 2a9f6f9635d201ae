#include "merchant/harness.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "merchant/internal/answer_slots.h"
#include "merchant/internal/signing.h"

namespace tallyvet::merchant::mtest {

std::string seenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::string();
}

merchantServer::merchantServer() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  srv_.Get(".*", handler);
  srv_.Post(".*", handler);
  srv_.Delete(".*", handler);
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

merchantServer::~merchantServer() {
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

void merchantServer::script(std::vector<reply> replies) {
  std::lock_guard<std::mutex> l(mu_);
  replies_.assign(replies.begin(), replies.end());
}

std::vector<seenRequest> merchantServer::seen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void merchantServer::handle(const httplib::Request& req, httplib::Response& res) {
  seenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.body = req.body;
  for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
  s.signatureVerifies = s.header("X-Halvane-Signature") ==
                        Sign(kSecret, s.header("X-Halvane-Timestamp"), req.method, s.header("Host"),
                             req.path, s.header("Idempotency-Key"), req.body);
  reply r{500, R"({"error":{"code":"internal_error","message":"unscripted","retryable":true}})"};
  {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(s));
    if (!replies_.empty()) {
      r = replies_.front();
      replies_.pop_front();
    }
  }
  if (r.before) r.before();
  res.status = r.status;
  std::string type = "application/json";
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  res.set_content(r.body, type);
}

Status collectingRecorder::RecordProviderCall(const Context& ctx, const CallRecord& record) {
  records.push_back(record);
  if (hook) return hook(ctx);
  return Ok();
}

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
                             o.answers = newAnswerSlots(std::chrono::seconds(5), 2, 4, 2);
                             o.sleep = [this](const Context& ctx, Duration d) -> Status {
                               sleeps.push_back(d);
                               if (onSleep) return onSleep(ctx, d);
                               if (auto err = ctx.Err()) return Fail(*err);
                               return Ok();
                             };
                           }};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto c = New(cfg, opts);
  if (!c) throw std::runtime_error(c.error().Text());
  client = *c;
}

Context caseContext(const Context& parent) {
  return psp::WithCall(
      parent, psp::Call{psp::Channel("staff"), psp::CorrelationKind("case"), kCaseID, "HD-1234"});
}

callSpec clientHarness::describeSpec(const Context& ctx) const {
  callSpec s;
  s.op = Operation("describe");
  s.kind = "description";
  s.method = "GET";
  s.path = "/v1/describe";
  s.corr = *readCorrelation(ctx);
  return s;
}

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
    out.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
  }
  return out;
}

std::string envelope(const std::string& code, const char* retryable) {
  return R"({"error":{"code":")" + code + R"(","message":"m","retryable":)" + retryable + "}}";
}

std::string describeAnswer() {
  std::ifstream in(TALLYVET_SOURCE_DIR "/contracts/mcpcorpus/describe.full.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string refundAnswer(const std::string& key) {
  return R"({"idempotency_key":")" + key +
         R"(","status":"succeeded","transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},"refund_ref":"re_5001","processed_at":"2026-10-15T12:00:03Z"})";
}

reply mcpAnswer(int id, const std::string& result, bool stream) {
  std::string msg =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
  if (!stream) return reply{200, msg, {{"Content-Type", "application/json"}}};
  msg = nlohmann::json::parse(msg).dump();  // one data line
  std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})";
  return reply{200,
               "event: message\ndata: " + progress + "\n\nevent: message\ndata: " + msg + "\n\n",
               {{"Content-Type", "text/event-stream"}}};
}

std::vector<reply> mcpSession(std::vector<reply> answers, bool close) {
  std::vector<reply> out;
  reply init = mcpAnswer(
      0,
      R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"scripted","version":"1"}})");
  init.headers.emplace("Mcp-Session-Id", "session-1");
  out.push_back(init);
  out.push_back(reply{202, ""});
  for (reply& a : answers) out.push_back(std::move(a));
  if (close) out.push_back(reply{200, ""});
  return out;
}

std::string toolResultOf(const std::string& structured, bool error) {
  return std::string(R"({"content":[],"isError":)") + (error ? "true" : "false") +
         R"(,"structuredContent":)" + structured + "}";
}

}  // namespace tallyvet::merchant::mtest
