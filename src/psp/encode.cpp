/*
 * Writes the domain records as JSON text, straight into a json::Writer. An EncodeJSON overload for
 * a record or list calls encode, which picks the matching write overload; that one names the
 * members, and object passes each of them back to write by its type, down to texts, numbers,
 * booleans and times. The Writer is the shared state of one encoding and holds the output so far.
 * Its text is released only at the end, if the Writer reports that nothing was lost. A single text
 * bypasses the Writer and goes to json::AppendString.
 */
#include "psp/encode.h"

#include <string_view>
#include <variant>

#include "base/time.h"
#include "json/writer.h"

namespace tallyvet::psp {

namespace {

using json::Writer;

// Every value writer is declared before the templates that call it.
void write(Writer& w, const std::string& v) { w.string(v); }  // the word types too
// Integer members have to be std::int64_t exactly: for a plain int, the conversions to
// std::int64_t and to bool rank the same, so the call is ambiguous and does not compile.
void write(Writer& w, std::int64_t v) { w.integer(v); }
// A string literal or char pointer would land here and not in the text writer, since the built-in
// conversion from pointer to bool beats the one to std::string. Pass a std::string for texts.
void write(Writer& w, bool v) { w.boolean(v); }
void write(Writer& w, const Time& v) { w.string(FormatWire(v)); }
// These writers live in an unnamed namespace, which argument-dependent lookup does not search, so
// the templates below see just the overloads declared above them. A new record type therefore
// needs its declaration here as well as its definition further down.
void write(Writer& w, const money::Amount& v);
void write(Writer& w, const Attributes& v);
void write(Writer& w, const MerchantCapabilities& v);
void write(Writer& w, const MerchantDescription& v);
void write(Writer& w, const ReportedRefund& v);
void write(Writer& w, const ReportedChargeback& v);
void write(Writer& w, const Customer& v);
void write(Writer& w, const Settlement& v);
void write(Writer& w, const Transaction& v);
void write(Writer& w, const BillingInterval& v);
void write(Writer& w, const SubscriptionCharge& v);
void write(Writer& w, const Subscription& v);
void write(Writer& w, const TransactionList& v);
void write(Writer& w, const RefundResult& v);
void write(Writer& w, const SubscriptionResult& v);
void write(Writer& w, const Refusal& v);
void write(Writer& w, const Operation& v);
void write(Writer& w, const PaymentAttempt& v);
void write(Writer& w, const AttemptPage& v);

// An absent value is written as null and its member stays in the object, so null remains distinct
// from 0, false or an empty text.
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

// An empty vector gives [], never null. The elements keep the order of the vector, so the same
// items in another order give a different text. Separators are left to the Writer.
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const T& item : v) write(w, item);
  w.endArray();
}

// Writes one member. The key must be followed by exactly one value, which holds because each write
// overload produces one complete JSON value.
template <class T>
void field(Writer& w, std::string_view name, const T& v) {
  w.key(name);
  write(w, v);
}

// The members of an object, one (name, value) pair after the other.
template <class... Members>
void object(Writer& w, const Members&... members) {
  // The comma fold below runs strictly from left to right, so members appear in the order of the
  // arguments. Swapping two m(...) arguments in a writer changes the encoded bytes, and with them
  // any digest taken over the text.
  w.beginObject();
  (field(w, members.first, members.second), ...);
  w.endObject();
}

// Pairs a member name with a reference to its value, so that nothing is copied on the way to
// object. The pair is meant for use inside the same call expression; if stored, it could outlive
// the value it refers to.
template <class T>
std::pair<std::string_view, const T&> m(std::string_view name, const T& v) {
  return {name, v};
}

// An amount of 1250 minor units in "EUR" becomes {"Minor":1250,"Currency":"EUR"}. No decimal point
// is ever computed here, so there is no rounding.
void write(Writer& w, const money::Amount& v) {
  object(w, m("Minor", v.Minor), m("Currency", v.Currency));
}

void write(Writer& w, const Attributes& v) {
  w.beginObject();
  // Names here are data and not fixed members, so object cannot be used. Nothing is sorted in this
  // loop: the order of the output is the iteration order of the container, and it must stay
  // deterministic for the digest.
  for (const auto& [name, value] : v) {
    w.key(name);
    // The lambda is instantiated for each alternative of the variant, so a new alternative needs a
    // suitable write overload, or this line either fails to compile or falls into a converting
    // one.
    std::visit([&w](const auto& x) { write(w, x); }, value);
  }
  w.endObject();
}

void write(Writer& w, const MerchantCapabilities& v) {
  object(w, m("PartialRefunds", v.PartialRefunds), m("CancelSubscription", v.CancelSubscription),
         m("CancelAtPeriodEnd", v.CancelAtPeriodEnd), m("OutcomeCallbacks", v.OutcomeCallbacks),
         m("PaymentAttempts", v.PaymentAttempts), m("Currencies", v.Currencies));
}

void write(Writer& w, const MerchantDescription& v) {
  object(w, m("ContractVersion", v.ContractVersion), m("Capabilities", v.Capabilities),
         m("RefundsToOriginalPaymentMethod", v.RefundsToOriginalPaymentMethod));
}

void write(Writer& w, const ReportedRefund& v) {
  object(w, m("At", v.At), m("Amount", v.Amount), m("IdempotencyKey", v.IdempotencyKey),
         m("ReversedAt", v.ReversedAt));
}

void write(Writer& w, const ReportedChargeback& v) {
  object(w, m("At", v.At), m("Amount", v.Amount), m("Status", v.Status));
}

void write(Writer& w, const Customer& v) {
  object(w, m("ProviderID", v.ProviderID), m("Emails", v.Emails), m("Phones", v.Phones),
         m("AccountStatus", v.AccountStatus), m("AccountCreatedAt", v.AccountCreatedAt),
         m("PriorRefunds", v.PriorRefunds), m("PriorChargebacks", v.PriorChargebacks),
         m("Attributes", v.Attributes));
}

void write(Writer& w, const Settlement& v) { object(w, m("Amount", v.Amount), m("Rate", v.Rate)); }

// The fields this program never sets (payment provider id, metadata, settlement reference and
// check, order) and the two e-mail fields that are never written as JSON stay out.
void write(Writer& w, const Transaction& v) {
  // Refunds and Settlement nest whole records through their own writers. A transaction without a
  // settlement still gets the member, as null.
  object(w, m("ProviderID", v.ProviderID), m("CustomerProviderID", v.CustomerProviderID),
         m("SubscriptionProviderID", v.SubscriptionProviderID), m("State", v.State),
         m("Amount", v.Amount), m("Refunded", v.Refunded), m("Disputed", v.Disputed),
         m("Description", v.Description), m("CardLast4", v.CardLast4), m("CardBrand", v.CardBrand),
         m("OccurredAt", v.OccurredAt), m("OrderRef", v.OrderRef), m("ProductType", v.ProductType),
         m("ChargeType", v.ChargeType), m("Processor", v.Processor),
         m("RefundRoute", v.RefundRoute), m("Refunds", v.Refunds), m("Settlement", v.Settlement),
         m("Attributes", v.Attributes));
}

void write(Writer& w, const BillingInterval& v) {
  object(w, m("Unit", v.Unit), m("Count", v.Count));
}

void write(Writer& w, const SubscriptionCharge& v) {
  object(w, m("TransactionProviderID", v.TransactionProviderID), m("At", v.At),
         m("Amount", v.Amount));
}

void write(Writer& w, const Subscription& v) {
  // CreatedAt is always a time, while CurrentPeriodEnd, TrialEnd, CanceledAt, EndedAt, Price and
  // LastCharge are optional and become null when absent. The set of members is thus the same for
  // every subscription.
  object(w, m("ProviderID", v.ProviderID), m("CustomerProviderID", v.CustomerProviderID),
         m("State", v.State), m("CancelAtPeriodEnd", v.CancelAtPeriodEnd),
         m("CurrentPeriodEnd", v.CurrentPeriodEnd), m("TrialEnd", v.TrialEnd),
         m("BillingInterval", v.BillingInterval), m("PlanRef", v.PlanRef),
         m("RenewalCount", v.RenewalCount), m("CreatedAt", v.CreatedAt),
         m("CanceledAt", v.CanceledAt), m("EndedAt", v.EndedAt), m("Price", v.Price),
         m("PlanName", v.PlanName), m("LastCharge", v.LastCharge), m("Attributes", v.Attributes));
}

void write(Writer& w, const TransactionList& v) {
  // Entries go through the same writers as a lone Transaction or Subscription, so a record has the
  // same text inside a list as on its own.
  object(w, m("Transactions", v.Transactions), m("Subscriptions", v.Subscriptions));
}

void write(Writer& w, const RefundResult& v) {
  object(w, m("ProviderRefundID", v.ProviderRefundID), m("State", v.State), m("Amount", v.Amount),
         m("FailureReason", v.FailureReason), m("ReversedAt", v.ReversedAt));
}

void write(Writer& w, const SubscriptionResult& v) {
  object(w, m("ProviderSubscriptionID", v.ProviderSubscriptionID),
         m("CustomerProviderID", v.CustomerProviderID), m("State", v.State),
         m("CanceledAt", v.CanceledAt), m("CancelAtPeriodEnd", v.CancelAtPeriodEnd),
         m("StartedAt", v.StartedAt), m("EndedAt", v.EndedAt),
         m("CurrentPeriodEnd", v.CurrentPeriodEnd), m("TrialEnd", v.TrialEnd),
         m("BillingInterval", v.BillingInterval), m("Price", v.Price), m("PlanRef", v.PlanRef),
         m("PlanName", v.PlanName), m("Pending", v.Pending),
         m("AlreadyCanceled", v.AlreadyCanceled));
}

void write(Writer& w, const Refusal& v) {
  object(w, m("Code", v.Code), m("Class", v.Class), m("Message", v.Message));
}

void write(Writer& w, const Operation& v) {
  object(w, m("Status", v.Status), m("Refund", v.Refund), m("Cancel", v.Cancel),
         m("Refusal", v.Refusal), m("ReversedAt", v.ReversedAt), m("UpdatedAt", v.UpdatedAt));
}

void write(Writer& w, const PaymentAttempt& v) {
  // RiskScore, NetworkTokenUsed, AuthorizedMinor, CapturedMinor, InstallmentCount and Presentment
  // are optional: a CapturedMinor of 0 is written as 0, a missing one as null. A new field must be
  // added to this list by hand, because nothing here detects that one was left out.
  object(
      w, m("ProviderAttemptID", v.ProviderAttemptID), m("ProviderPaymentID", v.ProviderPaymentID),
      m("SubscriptionProviderID", v.SubscriptionProviderID), m("Status", v.Status),
      m("Amount", v.Amount), m("AttemptedAt", v.AttemptedAt), m("CardBrand", v.CardBrand),
      m("CardNetwork", v.CardNetwork), m("Funding", v.Funding), m("CardCountry", v.CardCountry),
      m("BIN", v.BIN), m("Last4", v.Last4), m("IssuerName", v.IssuerName), m("Wallet", v.Wallet),
      m("ThreeDSResult", v.ThreeDSResult), m("DeclineCode", v.DeclineCode),
      m("NetworkDeclineCode", v.NetworkDeclineCode), m("AdviceCode", v.AdviceCode),
      m("FailureCategory", v.FailureCategory), m("RiskLevel", v.RiskLevel),
      m("RiskScore", v.RiskScore), m("PaymentMethodType", v.PaymentMethodType),
      m("BillingCountry", v.BillingCountry), m("IPCountry", v.IPCountry),
      m("Recurring", v.Recurring), m("CVCCheck", v.CVCCheck),
      m("AddressLine1Check", v.AddressLine1Check),
      m("AddressPostalCodeCheck", v.AddressPostalCodeCheck), m("ThreeDSVersion", v.ThreeDSVersion),
      m("ThreeDSResultReason", v.ThreeDSResultReason), m("ThreeDSFlow", v.ThreeDSFlow),
      m("ThreeDSECI", v.ThreeDSECI), m("ThreeDSExemption", v.ThreeDSExemption),
      m("NetworkTokenUsed", v.NetworkTokenUsed), m("NetworkStatus", v.NetworkStatus),
      m("OutcomeType", v.OutcomeType), m("OutcomeReason", v.OutcomeReason),
      m("NetworkAdviceCode", v.NetworkAdviceCode), m("SellerMessage", v.SellerMessage),
      m("RiskRuleID", v.RiskRuleID), m("CaptureMethod", v.CaptureMethod),
      m("AuthorizedMinor", v.AuthorizedMinor), m("CapturedMinor", v.CapturedMinor),
      m("InstallmentPlan", v.InstallmentPlan), m("InstallmentCount", v.InstallmentCount),
      m("IncrementalAuthorization", v.IncrementalAuthorization), m("Overcapture", v.Overcapture),
      m("Multicapture", v.Multicapture), m("ExtendedAuthorization", v.ExtendedAuthorization),
      m("MOTO", v.MOTO), m("RegulatedStatus", v.RegulatedStatus), m("Presentment", v.Presentment),
      m("CardDescription", v.CardDescription), m("CardFingerprint", v.CardFingerprint));
}

void write(Writer& w, const AttemptPage& v) {
  object(w, m("Attempts", v.Attempts), m("Dropped", v.Dropped), m("NextCursor", v.NextCursor),
         m("HasMore", v.HasMore), m("MaxUpdatedAt", v.MaxUpdatedAt));
}

// Runs one encoding with a Writer of its own, so calls share no state and a failed one leaves
// nothing behind for the next.
template <class T>
std::optional<std::string> encode(const T& v) {
  Writer w;
  write(w, v);
  // The check comes after the whole record is written, so one ill-formed text anywhere, even deep
  // in a nested list, discards the complete encoding and not just that member.
  if (!w.lossless()) return std::nullopt;
  return w.take();
}

}  // namespace

std::optional<std::string> EncodeJSON(const MerchantCapabilities& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const MerchantDescription& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const ReportedRefund& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const ReportedChargeback& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const Customer& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const Settlement& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const Transaction& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const BillingInterval& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const SubscriptionCharge& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const Subscription& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const TransactionList& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const RefundResult& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const SubscriptionResult& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const Refusal& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const Operation& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const PaymentAttempt& v) { return encode(v); }
std::optional<std::string> EncodeJSON(const AttemptPage& v) { return encode(v); }
// Uses the vector template: {"a", "b"} becomes ["a","b"].
std::optional<std::string> EncodeJSON(const std::vector<std::string>& v) { return encode(v); }
std::optional<std::string> EncodeJSON(std::string_view v) {
  std::string out;
  // On failure the local string is dropped, so the caller never sees a partly written text.
  if (!json::AppendString(out, v)) return std::nullopt;
  return out;
}

}  // namespace tallyvet::psp
