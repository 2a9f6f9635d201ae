// The merchant provider client: the platform's client of the merchant-provider/v1 contract.
//
// New turns a merchant's connection credentials into a ready Client: it checks every credential
// that reaches the wire, builds the guarded outbound HTTP client and fixes the timeouts, retry
// budget and answer-validation slots every call uses. A Client is immutable after New and safe
// for concurrent use.
//
// Every attempt of every call leaves one CallRecord, handed to the client's Recorder, to the
// observer the caller placed in the call's context (ObserveCalls) and to one log line
// "merchant provider call".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "merchant/call.h"
#include "merchant/options.h"
#include "platform/clock/clock.h"
#include "platform/egress/egress.h"
#include "platform/ids/ids.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

// What New is built from; members for other providers are not read.
struct ProviderConfig {
  psp::Provider Provider{};                           // must be "merchant"
  std::optional<psp::MerchantCredentials> Merchant{};  // must be present
};

// One attempt on the wire.
struct CallRecord {
  ids::UUID TenantID{};
  ids::UUID ConnectionID{};
  psp::Provider Provider{};  // always "merchant"
  merchant::Operation Operation{};
  psp::CorrelationKind CorrelationKind{};
  ids::UUID CorrelationID{};
  psp::Channel Channel{};
  std::string IdempotencyKey{};  // the wire key of a mutation; empty for reads
  ids::UUID RequestID{};
  int Attempt = 0;
  int HTTPStatus = 0;  // 0 when no answer arrived
  merchant::Outcome Outcome{};
  std::string Detail{};
  std::optional<std::int64_t> ResultCount{};
  std::optional<bool> ErrorRetryable{};
  Duration Latency{0};
  Time At{};

  // Whether the envelope's retryable flag is present and differs from what the contract fixes
  // for the status (ExpectedRetryable).
  bool RetryableMismatch() const;
};

// The retryable flag term 7 of the contract fixes for a status and outcome, and whether it
// fixes one at all.
std::pair<bool, bool> ExpectedRetryable(int status, std::string_view outcome);

// Receives every call record (the platform's store).
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Status RecordProviderCall(const Context& ctx, const CallRecord& record) = 0;
};

// The default recorder: accepts every record.
class discard final : public Recorder {
 public:
  Status RecordProviderCall(const Context&, const CallRecord&) override { return Ok(); }
};

using CallObserver = std::function<void(const CallRecord&)>;

// A context whose calls hand each of their records to fn, synchronously, in attempt order.
Context ObserveCalls(const Context& ctx, CallObserver fn);

// Waits d or until ctx ends; the context's error in the second case.
Status sleepCtx(const Context& ctx, Duration d);

class Client {
 public:
  // ---- Internal state, fixed by New and only read afterwards ----
  std::string tenantID;
  ids::UUID tenantUUID;
  ids::UUID connectionID;
  psp::MerchantTransport transport;
  std::string base;
  std::string endpoint;  // MCP transport only
  std::string host;
  std::string secret;
  std::string bearer;
  std::optional<psp::MerchantCapabilities> caps;
  std::shared_ptr<egress::Client> http;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<Logger> log;
  std::shared_ptr<tallyvet::clock::Clock> clock;
  std::shared_ptr<tallyvet::ids::Generator> ids;
  Duration readTimeout{0};
  Duration mutationTimeout{0};
  int attempts = 1;
  Duration backoff{0};
  SleepFunc sleep;
  Duration readBudget{0};
  Duration mutationBudget{0};
  std::shared_ptr<answerSlots> answers;

  // The per-attempt deadline of an operation.
  Duration timeout(std::string_view op) const;
  // One attempt over the client's binding.
  attemptResult attempt(const Context& ctx, int n, const callSpec& prepared) const;
  attemptResult attemptREST(const Context& ctx, int n, const callSpec& prepared) const;
  attemptResult attemptMCP(const Context& ctx, int n, const callSpec& prepared) const;
  // The retry loop; records every retried attempt and returns the last one.
  attemptResult send(const Context& ctx, const callSpec& prepared) const;
  // Builds the attempt's record, hands it to the recorder and the observer, and logs it.
  void finish(const Context& ctx, const Outcome& outcome, const std::string& detail,
              std::optional<std::int64_t> count, const callSpec& prepared,
              const attemptResult& r) const;
};

// Builds a client; the first failure is returned and no client with it.
Result<std::shared_ptr<const Client>> New(const ProviderConfig& cfg, std::vector<Option> opts = {});

// The normalised base URL and the signed host.
struct baseParts {
  std::string base;
  std::string host;
};
Result<baseParts> baseURL(std::string_view raw, bool developmentTargets);
// The merchant's edge headers, checked and in canonical form.
Result<egress::Headers> edgeHeaders(const std::map<std::string, std::string>& headers,
                                    std::string_view transport);

}  // namespace tallyvet::merchant
