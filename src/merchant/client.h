// The merchant provider client: the platform's client of the merchant-provider/v1 contract.
//
// New turns a merchant's connection credentials into a ready Client: it checks every credential
// that reaches the wire, builds the guarded outbound HTTP client and fixes the timeouts, retry
// budget and answer-validation slots every call uses. A Client is immutable once built (its state
// is private and only New, or withCapabilities for a copy, writes it) and safe for concurrent use.
//
// Every operation checks its arguments before anything is sent, prepares one call and hands it
// to the exchange, which sends it over the configured binding with retries, classifies the
// answer and puts an accepted answer through the answer pipeline and the operation's decoder.
// Every attempt of every call leaves one CallRecord (recorder.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "merchant/options.h"
#include "merchant/recorder.h"
#include "platform/clock/clock.h"
#include "platform/egress/egress.h"
#include "platform/ids/ids.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

// What New is built from; members for other providers are not read.
struct ProviderConfig {
  psp::Provider Provider{};                            // must be "merchant"
  std::optional<psp::MerchantCredentials> Merchant{};  // must be present
};

// An accepted read answer: its kind, the accepted attempt's request id and end, and the SHA-256
// of the JSON encoding of the decoded value (or of its digest form).
struct AnswerReceipt {
  std::string Kind{};
  std::string RequestID{};
  Time At{};
  std::string Digest{};  // 64 lower-case hexadecimal digits; empty when not encodable
};

// "merchant: too many answers being validated; the answer was not read"
extern const Error ErrTooManyAnswers;

// What a read returns: the value and its receipt when the answer was accepted, the error when the
// call failed, and both when the answer decoded but broke a rule that still leaves the value
// usable (the finality rules of get_operation).
template <class T>
struct Answer {
  std::optional<T> value{};
  AnswerReceipt receipt{};
  std::optional<Error> err{};

  bool ok() const { return value.has_value() && !err; }
};

class Client;
struct ContractCheckReport;  // merchant/check/check.h

// Builds a client; the first failure is returned and no client with it.
Result<std::shared_ptr<const Client>> New(const ProviderConfig& cfg, std::vector<Option> opts = {});

namespace internal {

class answerSlots;
class binding;
struct correlation;
enum authProbe : int;

// The client's state, fixed by New and only read afterwards.
struct clientState {
  std::string tenantID;
  ids::UUID tenantUUID;
  ids::UUID connectionID;
  psp::MerchantTransport transport;
  const binding* wire = nullptr;  // the transport's binding (binding.h)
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
};

// The state of a client, for the client's own machinery.
const clientState& state(const Client& c);

// A copy of c that knows the capabilities the merchant declared (the currency list copied too):
// the same endpoint, credentials, HTTP client, recorder, clock, ids and budgets.
std::shared_ptr<const Client> withCapabilities(const Client& c,
                                               const psp::MerchantCapabilities& caps);

}  // namespace internal

class Client : private internal::clientState {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Reads: each needs a read correlation in its context (psp::WithCall) ----

  Answer<psp::MerchantDescription> Describe(const Context& ctx) const;
  // The distinct customer references the merchant finds for the query, in answer order.
  Answer<std::vector<std::string>> FindCustomers(const Context& ctx,
                                                 const psp::CustomerQuery& query) const;
  Answer<psp::Customer> GetCustomer(const Context& ctx, std::string_view customerRef) const;
  Answer<psp::TransactionList> ListTransactions(const Context& ctx,
                                                std::string_view customerRef) const;
  Answer<psp::Transaction> FetchTransaction(const Context& ctx,
                                            std::string_view transactionRef) const;
  // Needs the declared cancel_subscription capability.
  Answer<psp::Subscription> GetSubscription(const Context& ctx,
                                            std::string_view subscriptionRef) const;

  // ---- Mutations: a real one needs the action's correlation, a dry run a read correlation ----

  Result<psp::RefundResult> Refund(const Context& ctx, const psp::RefundRequest& req) const;
  // Passes when the merchant answered "would_succeed" and the result passed every rule.
  Status DryRunRefund(const Context& ctx, const psp::RefundRequest& req) const;
  Result<psp::SubscriptionResult> CancelSubscription(const Context& ctx,
                                                     const psp::CancelRequest& req) const;
  Status DryRunCancel(const Context& ctx, const psp::CancelRequest& req) const;

  // ---- Operation status: what became of the mutation sent under one key ----

  // For the three finality violations the value comes back together with the error.
  Answer<psp::Operation> GetOperation(const Context& ctx, const psp::OperationQuery& query) const;

  // ---- The live contract check (merchant/check/check.h) ----

  // The platform's go-live check against this client's endpoint: thirteen lines, never an error.
  // Any of the three fixture references may be empty; runID is the caller's run id.
  ContractCheckReport ContractCheck(const Context& ctx, std::string_view customerRef,
                                    std::string_view transactionRef,
                                    std::string_view subscriptionRef, std::string_view runID) const;

  // ---- For the live contract check (internal types) ----

  // describe with the given correlation and, for the signature check, a deliberate fault.
  Answer<psp::MerchantDescription> describe(const Context& ctx, const internal::correlation& corr,
                                            internal::authProbe probe) const;
  // One page of payment attempts changed since updatedSince (limit clamped to 1-200).
  Result<psp::AttemptPage> listPaymentAttempts(const Context& ctx, const Time& updatedSince,
                                               std::string_view cursor, int limit,
                                               const internal::correlation& corr) const;

 private:
  Client() = default;

  friend Result<std::shared_ptr<const Client>> New(const ProviderConfig& cfg,
                                                   std::vector<Option> opts);
  friend const internal::clientState& internal::state(const Client& c);
  friend std::shared_ptr<const Client> internal::withCapabilities(
      const Client& c, const psp::MerchantCapabilities& caps);
};

namespace internal {

inline const clientState& state(const Client& c) { return c; }

#ifdef TALLYVET_MERCHANT_INTERNAL
// The normalised base URL and the signed host.
struct baseParts {
  std::string base;
  std::string host;
};
Result<baseParts> baseURL(std::string_view raw, bool developmentTargets);
// The merchant's edge headers, checked and in canonical form.
Result<egress::Headers> edgeHeaders(const std::map<std::string, std::string>& headers,
                                    std::string_view transport);
#endif

}  // namespace internal

}  // namespace tallyvet::merchant
