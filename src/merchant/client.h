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
struct clientState;    // internal/state.h
class clientInternal;  // internal/state.h: the one door to a client's state
}  // namespace internal

class Client {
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

 private:
  friend class internal::clientInternal;
  explicit Client(std::shared_ptr<const internal::clientState> s) : s_(std::move(s)) {}

  std::shared_ptr<const internal::clientState> s_;  // fixed by New, shared by nothing else
};

}  // namespace tallyvet::merchant
