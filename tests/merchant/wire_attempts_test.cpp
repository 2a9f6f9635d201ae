// One attempt is one request on the wire, through the client's public API: a merchant that
// closes a kept-alive connection right after reading the next request (a restart, an idle
// timeout racing the request) sees each attempt once, under its own request id, and the client
// records exactly the requests the merchant saw. Reads, mutations and the single-attempt
// signature probes alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "merchant/check/check.h"
#include "merchant/client.h"
#include "merchant/options.h"
#include "merchant/recorder.h"
#include "platform/egress/rawserver.h"
#include "psp/psp.h"

namespace tallyvet::merchant {
namespace {

using egress::testbed::HTTPAnswer;
using egress::testbed::RawReply;
using egress::testbed::RawRequest;
using egress::testbed::RawServer;

constexpr char kTenant[] = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
constexpr char kConnection[] = "0190a5b2-7c3d-7e4f-8a9b-000000000001";
constexpr char kCaseID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ca";
constexpr char kActionID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ac";
constexpr char kRunID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000cc";

class collecting : public Recorder {
 public:
  Status RecordProviderCall(const Context&, const CallRecord& r) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.push_back(r);
    return Ok();
  }
  std::vector<CallRecord> records() const {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CallRecord> records_;
};

// A merchant that answers the first request of every connection with `first` and keeps the
// connection; the next request on it is read and the connection closed without an answer.
struct closingMerchant {
  explicit closingMerchant(std::string first)
      : server([answer = std::move(first)](const RawRequest& r) {
          if (r.onConnection > 1) return RawReply::Hangup();
          return RawReply::Bytes(answer);
        }) {}

  // A REST client of it, in development mode, whose back-off waits return at once.
  std::shared_ptr<const Client> client() {
    psp::MerchantCredentials m;
    m.TenantID = kTenant;
    m.ConnectionID = kConnection;
    m.Transport = psp::MerchantTransport("rest");
    m.BaseURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/mp";
    m.SigningSecret = "sandbox-secret-0123456789";
    egress::Options eo;
    eo.Env = "development";
    eo.DevelopmentTargets = true;
    // Retries wait for nothing; the log goes to the test's own stream.
    const Option quick = [this](options& o) {
      o.rec = recorder;
      o.sleep = [](const Context& ctx, Duration) -> Status {
        if (auto err = ctx.Err()) return Fail(*err);
        return Ok();
      };
    };
    auto c =
        New(ProviderConfig{psp::Provider("merchant"), m},
            {WithEgress(eo), WithLogger(std::make_shared<Logger>(log, LogLevel::Warn)), quick});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }

  // Every request the merchant read carried a request id of its own, and the client recorded
  // one attempt for each of them, with that id.
  void expectOneRequestPerAttempt() const {
    const std::vector<RawRequest> seen = server.Requests();
    const std::vector<CallRecord> records = recorder->records();
    std::multiset<std::string> wire, recorded;
    for (const RawRequest& r : seen) wire.insert(r.header("x-hv-request-id"));
    for (const CallRecord& r : records) recorded.insert(r.RequestID.String());
    for (const std::string& id : wire) {
      EXPECT_EQ(wire.count(id), 1u)
          << "request id " << id << " reached the merchant " << wire.count(id) << " times";
    }
    EXPECT_EQ(wire, recorded);
    // The case happened: a request was read on a kept connection and never answered.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const RawRequest& r) { return r.onConnection == 2; }));
  }

  RawServer server;
  std::shared_ptr<collecting> recorder = std::make_shared<collecting>();
  std::ostringstream log;
};

Context caseContext() {
  return psp::WithCall(
      Context::Background(),
      psp::Call{psp::Channel("staff"), psp::CorrelationKind("case"), kCaseID, "HD-1234"});
}

const std::string kBusy =
    HTTPAnswer("503 Service Unavailable",
               R"({"error":{"code":"unavailable","message":"try again","retryable":true}})",
               "Content-Type: application/json\r\n");

// describe answered 503 and retried: three attempts, three requests. The second attempt is the
// one whose kept connection closes; it is a connection failure of its own, and the third
// attempt goes out on a new connection.
TEST(MerchantWireAttempts, ReadRetriesAreTheOnlyRequests) {
  closingMerchant m(kBusy);
  auto c = m.client();
  ASSERT_NE(c, nullptr);
  Answer<psp::MerchantDescription> a = c->Describe(caseContext());
  EXPECT_FALSE(a.ok());
  const std::vector<CallRecord> records = m.recorder->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Outcome, Outcome(kOutcomeServerError));
  EXPECT_EQ(records[1].Outcome, Outcome(kOutcomeTransportError));
  EXPECT_EQ(records[1].Detail, "connection");
  EXPECT_EQ(records[2].Outcome, Outcome(kOutcomeServerError));
  EXPECT_EQ(m.server.Requests().size(), 3u);
  m.expectOneRequestPerAttempt();
}

// The same for a refund: every request under the one idempotency key is an attempt the client
// knows of, so the outcome it leaves unknown is settled by reading that key, never guessed.
TEST(MerchantWireAttempts, MutationRetriesAreTheOnlyRequests) {
  closingMerchant m(kBusy);
  auto c = m.client();
  ASSERT_NE(c, nullptr);
  psp::RefundRequest r;
  r.TransactionRef = "ch_1001";
  r.Amount = money::Amount{1999, "USD"};
  r.IdempotencyKey = "k1";
  r.Reason = "requested_by_customer";
  r.ActionID = kActionID;
  r.ReasonCode = "forgot_to_cancel";
  auto refund = c->Refund(caseContext(), r);
  ASSERT_FALSE(refund.has_value());
  EXPECT_TRUE(Is(refund.error(), psp::ErrOutcomeUnknown)) << refund.error().Text();
  const std::vector<RawRequest> seen = m.server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const RawRequest& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.header("idempotency-key"), seen[0].header("idempotency-key"));
  }
  EXPECT_EQ(m.recorder->records().size(), 3u);
  m.expectOneRequestPerAttempt();
}

// The signature probe is exactly one attempt: when the kept connection closes under it, the
// probe fails as a connection failure and is never sent a second time (a second sending would
// be answered as if it were the probe).
TEST(MerchantWireAttempts, SignatureProbeIsSentOnce) {
  std::ifstream in(TALLYVET_SOURCE_DIR "/contracts/mcpcorpus/describe.full.json");
  const std::string describe(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(describe.empty());
  closingMerchant m(HTTPAnswer("200 OK", describe, "Content-Type: application/json\r\n"));
  auto c = m.client();
  ASSERT_NE(c, nullptr);
  ContractCheckReport report =
      c->ContractCheck(Context::Background(), "cus_1001", "ch_1001", "", kRunID);
  // describe was answered on a fresh connection; the wrong-key probe went out on it next, and
  // its connection closed under it.
  const std::vector<RawRequest> seen = m.server.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[1].target.ends_with("/v1/describe")) << seen[1].target;
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_EQ(seen[1].onConnection, 2);
  ASSERT_EQ(report.Checks.size(), 13u);
  EXPECT_EQ(report.Checks[1].Name, ContractCheckName(kCheckDescribe));
  EXPECT_EQ(report.Checks[1].Result, ContractCheckResult(kCheckFailed));
  m.expectOneRequestPerAttempt();
}

}  // namespace
}  // namespace tallyvet::merchant
