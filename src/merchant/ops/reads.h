// The six read operations: their wire records, the normalisers that turn a decoded answer into a
// domain value under the field rules, and the pieces of the request side (the customer query
// body).
//
// A read's decoder validates the answer against its document, decodes it into the wire record,
// normalises it and checks that it is about what was asked; the first failing rule ends the read
// with a contract violation. The transaction and subscription normalisers are also what other
// parts of the client use for a transaction or subscription they meet elsewhere.
#pragma once

#include "merchant/internal/internal.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/wire.h"
#include "psp/psp.h"

namespace tallyvet::merchant::internal {

// ---- Wire records ---------------------------------------------------------------------------
//
// Members mirror the answer keys; a nullable key is an optional; attributes keep each value's raw
// JSON until the normaliser converts them.

struct wireCapabilities {
  bool PartialRefunds = false;
  bool CancelSubscription = false;
  bool CancelAtPeriodEnd = false;
  bool OutcomeCallbacks = false;
  bool PaymentAttempts = false;  // absent reads as false
};

struct wireDescribe {
  std::string ContractVersion{};
  wireCapabilities Capabilities{};
  std::vector<std::string> Currencies{};
  bool RefundsToOriginalPaymentMethod = false;

  Result<psp::MerchantDescription> normalize() const;
};

struct wireCandidate {
  std::string CustomerRef{};
};

struct wireCandidates {
  std::vector<wireCandidate> Candidates{};

  // The distinct references in answer order (a repeated one keeps its first place).
  Result<std::vector<std::string>> normalize() const;
};

// A refund as a customer's history or a transaction reports it.
struct wireReportedRefund {
  std::string At{};
  wireMoney Amount{};
  std::optional<std::string> IdempotencyKey{};
  std::optional<std::string> ReversedAt{};

  // The key is kept (as the caller's action key) only when it is this tenant's.
  Result<psp::ReportedRefund> normalize(std::string_view tenantID) const;
};

struct wireChargeback {
  std::string At{};
  wireMoney Amount{};
  std::string Status{};

  Result<psp::ReportedChargeback> normalize() const;
};

struct wireCustomer {
  std::string CustomerRef{};
  std::vector<std::string> Emails{};
  std::vector<std::string> Phones{};
  std::string AccountStatus{};
  std::string AccountCreatedAt{};
  std::vector<wireReportedRefund> PriorRefunds{};
  std::vector<wireChargeback> PriorChargebacks{};
  std::map<std::string, std::string> Attributes{};  // name -> raw JSON value

  Result<psp::Customer> normalize(std::string_view tenantID) const;
};

struct wireSettlement {
  wireMoney Amount{};
};

struct wireTransaction {
  std::string TransactionRef{};
  std::string CustomerRef{};
  std::optional<std::string> OrderRef{};
  std::optional<std::string> SubscriptionRef{};
  std::string State{};
  wireMoney Amount{};
  std::string CreatedAt{};
  std::optional<std::string> Description{};
  std::optional<std::string> ProductType{};
  std::string ChargeType{};
  std::string Processor{};
  std::string RefundRoute{};
  std::optional<std::string> CardLast4{};
  std::optional<std::string> CardBrand{};
  bool Disputed = false;
  std::vector<wireReportedRefund> Refunds{};
  std::optional<wireSettlement> Settlement{};
  std::map<std::string, std::string> Attributes{};

  // The field forms: references, labels, card digits and brand, description length, the three
  // enumerations.
  Status check() const;
  // Amounts, times, refunds and their total, settlement, attributes and the state. Expects check
  // to have passed.
  Result<psp::Transaction> normalize(std::string_view tenantID) const;
};

struct wireBillingInterval {
  std::string Unit{};
  std::int64_t Count = 0;
};

struct wireLastCharge {
  std::string TransactionRef{};
  std::string At{};
  wireMoney Amount{};
};

struct wireSubscription {
  std::string SubscriptionRef{};
  std::string CustomerRef{};
  std::string Phase{};
  bool CancelAtPeriodEnd = false;
  std::optional<std::string> CurrentPeriodEnd{};
  std::optional<std::string> TrialEnd{};
  wireBillingInterval BillingInterval{};
  std::optional<std::string> PlanRef{};
  std::int64_t RenewalCount = 0;
  std::string CreatedAt{};
  std::optional<wireLastCharge> LastCharge{};
  std::optional<std::string> CanceledAt{};
  std::optional<std::string> EndedAt{};
  std::optional<wireMoney> Price{};
  std::optional<std::string> PlanName{};
  std::map<std::string, std::string> Attributes{};

  Result<psp::Subscription> normalize() const;
};

struct wireTransactionList {
  std::vector<wireTransaction> Transactions{};
  std::vector<wireSubscription> Subscriptions{};
};

// How decode reads each record: the answer keys, required or optional as the documents have them.
void read(wireReader& r, wireCapabilities& w);
void read(wireReader& r, wireDescribe& w);
void read(wireReader& r, wireCandidate& w);
void read(wireReader& r, wireCandidates& w);
void read(wireReader& r, wireReportedRefund& w);
void read(wireReader& r, wireChargeback& w);
void read(wireReader& r, wireCustomer& w);
void read(wireReader& r, wireSettlement& w);
void read(wireReader& r, wireTransaction& w);
void read(wireReader& r, wireBillingInterval& w);
void read(wireReader& r, wireLastCharge& w);
void read(wireReader& r, wireSubscription& w);
void read(wireReader& r, wireTransactionList& w);

// ---- The pieces of the normalisers ---------------------------------------------------------

// The transaction normaliser: check, then normalize.
Result<psp::Transaction> normalizeTransaction(const wireTransaction& w, std::string_view tenantID);

// The listed transactions, then the listed subscriptions, each of them the customer's.
Result<psp::TransactionList> normalizeTransactionList(const wireTransactionList& w,
                                                      std::string_view tenantID,
                                                      std::string_view customerRef);

// The state of a transaction: "disputed" whatever the wire state when disputed; "failed" and
// "pending" as written; a succeeded charge "refunded" when its amount is above zero and the
// refunded total reaches it, "partially_refunded" when the total is above zero, else "succeeded".
psp::TransactionState transactionState(std::string_view wireState, bool disputed,
                                       const money::Amount& amount, const money::Amount& refunded);

// The subscription state of a wire phase ("trial" reads as "trialing"); false for an unknown one.
std::optional<psp::SubscriptionState> subscriptionState(std::string_view phase);

// ---- Decoders ---------------------------------------------------------------------------------
//
// What each read hands the exchange: validation against the answer document, decode, normaliser,
// then the echo of the reference asked for. Lists report their length as the result count; a
// customer's digest form leaves out its contact points.

Result<decoded<psp::MerchantDescription>> describeDecoder(std::string_view body);
Result<decoded<std::vector<std::string>>> candidatesDecoder(std::string_view body);
Result<decoded<psp::Customer>> customerDecoder(std::string_view body, std::string_view tenantID,
                                               std::string_view customerRef);
Result<decoded<psp::TransactionList>> transactionListDecoder(std::string_view body,
                                                             std::string_view tenantID,
                                                             std::string_view customerRef);
Result<decoded<psp::Transaction>> transactionDecoder(std::string_view body,
                                                     std::string_view tenantID,
                                                     std::string_view transactionRef);
Result<decoded<psp::Subscription>> subscriptionDecoder(std::string_view body,
                                                       std::string_view subscriptionRef);

// ---- Request side --------------------------------------------------------------------------

// The find_customers body: the query's non-empty values in lexical key order, validated strictly
// against customer-query.json; "<ErrInvalidRequest>: customer query: <problem>" otherwise.
Result<std::string> customerQueryBody(const psp::CustomerQuery& query);

// What the receipt digest of a customer covers: the customer without its contact points.
psp::Customer customerDigestForm(psp::Customer c);

}  // namespace tallyvet::merchant::internal
