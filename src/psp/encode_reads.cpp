// JSON encodings of the records the read operations return.
#include "psp/encode.h"

#include <variant>

#include "base/time.h"

namespace tallyvet::psp {

namespace {

using nlohmann::json;

json amountJSON(const money::Amount& a) {
  // The library reads a braced list as an object only when every entry is a pair that starts with
  // a text. Adding a third value to one of the inner braces would silently turn the whole result
  // into an array. The same holds for the other braced lists below.
  return json{{"Minor", a.Minor}, {"Currency", a.Currency}};
}

// A missing amount becomes null, whereas an amount of zero stays an object with a Minor of 0.
json optionalAmount(const std::optional<money::Amount>& a) {
  return a ? amountJSON(*a) : json(nullptr);
}

// The time is stored in the tree as a text in its wire form, so readers of the tree see a string
// and not a number.
json timeJSON(const Time& t) { return FormatWire(t); }

json optionalTime(const std::optional<Time>& t) { return t ? timeJSON(*t) : json(nullptr); }

json attributesJSON(const Attributes& attrs) {
  // Begins as an object so that a record without attributes yields {} and not null.
  json out = json::object();
  for (const auto& [name, value] : attrs) {
    // The visitor receives the value in its concrete type, so a number, boolean or text keeps that
    // kind in the tree. If a name came twice, the later value would replace the earlier.
    std::visit([&](const auto& v) { out[name] = v; }, value);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const MerchantCapabilities& v) {
  j = json{{"PartialRefunds", v.PartialRefunds},       {"CancelSubscription", v.CancelSubscription},
           {"CancelAtPeriodEnd", v.CancelAtPeriodEnd}, {"OutcomeCallbacks", v.OutcomeCallbacks},
           {"PaymentAttempts", v.PaymentAttempts},     {"Currencies", v.Currencies}};
}

void to_json(nlohmann::json& j, const MerchantDescription& v) {
  j = json{{"ContractVersion", v.ContractVersion},
           {"Capabilities", v.Capabilities},
           {"RefundsToOriginalPaymentMethod", v.RefundsToOriginalPaymentMethod}};
}

void to_json(nlohmann::json& j, const ReportedRefund& v) {
  // Times and amounts pass through the helpers above, which fix their form. ReversedAt is null for
  // a refund that carries no reversal time.
  j = json{{"At", timeJSON(v.At)},
           {"Amount", amountJSON(v.Amount)},
           {"IdempotencyKey", v.IdempotencyKey},
           {"ReversedAt", optionalTime(v.ReversedAt)}};
}

void to_json(nlohmann::json& j, const ReportedChargeback& v) {
  j = json{{"At", timeJSON(v.At)}, {"Amount", amountJSON(v.Amount)}, {"Status", v.Status}};
}

void to_json(nlohmann::json& j, const Customer& v) {
  // Members given without a helper, such as Emails and PriorRefunds, are converted by the library,
  // which looks up to_json for record types of this namespace.
  j = json{{"ProviderID", v.ProviderID},
           {"Emails", v.Emails},
           {"Phones", v.Phones},
           {"AccountStatus", v.AccountStatus},
           {"AccountCreatedAt", timeJSON(v.AccountCreatedAt)},
           {"PriorRefunds", v.PriorRefunds},
           {"PriorChargebacks", v.PriorChargebacks},
           {"Attributes", attributesJSON(v.Attributes)}};
}

void to_json(nlohmann::json& j, const Settlement& v) {
  j = json{{"Amount", amountJSON(v.Amount)}, {"Rate", v.Rate}};
}

// The fields this program never sets (payment provider id, metadata, settlement reference and
// check, order) and the two e-mail fields that are never written as JSON stay out.
void to_json(nlohmann::json& j, const Transaction& v) {
  // Settlement is converted with parentheses on purpose of form: json(x) calls to_json and gives
  // the object itself, while json{x} may wrap it in an array of one element. A missing settlement
  // must be tested first, as dereferencing an empty optional is undefined.
  j = json{{"ProviderID", v.ProviderID},
           {"CustomerProviderID", v.CustomerProviderID},
           {"SubscriptionProviderID", v.SubscriptionProviderID},
           {"State", v.State},
           {"Amount", amountJSON(v.Amount)},
           {"Refunded", amountJSON(v.Refunded)},
           {"Disputed", v.Disputed},
           {"Description", v.Description},
           {"CardLast4", v.CardLast4},
           {"CardBrand", v.CardBrand},
           {"OccurredAt", timeJSON(v.OccurredAt)},
           {"OrderRef", v.OrderRef},
           {"ProductType", v.ProductType},
           {"ChargeType", v.ChargeType},
           {"Processor", v.Processor},
           {"RefundRoute", v.RefundRoute},
           {"Refunds", v.Refunds},
           {"Settlement", v.Settlement ? json(*v.Settlement) : json(nullptr)},
           {"Attributes", attributesJSON(v.Attributes)}};
}

void to_json(nlohmann::json& j, const BillingInterval& v) {
  j = json{{"Unit", v.Unit}, {"Count", v.Count}};
}

void to_json(nlohmann::json& j, const SubscriptionCharge& v) {
  j = json{{"TransactionProviderID", v.TransactionProviderID},
           {"At", timeJSON(v.At)},
           {"Amount", amountJSON(v.Amount)}};
}

void to_json(nlohmann::json& j, const Subscription& v) {
  // Absent optionals stay in the object as null, so a reader can look up any of these keys without
  // first testing that it exists. LastCharge is tested before it is dereferenced, then converted
  // by the SubscriptionCharge overload above.
  j = json{{"ProviderID", v.ProviderID},
           {"CustomerProviderID", v.CustomerProviderID},
           {"State", v.State},
           {"CancelAtPeriodEnd", v.CancelAtPeriodEnd},
           {"CurrentPeriodEnd", optionalTime(v.CurrentPeriodEnd)},
           {"TrialEnd", optionalTime(v.TrialEnd)},
           {"BillingInterval", v.BillingInterval},
           {"PlanRef", v.PlanRef},
           {"RenewalCount", v.RenewalCount},
           {"CreatedAt", timeJSON(v.CreatedAt)},
           {"CanceledAt", optionalTime(v.CanceledAt)},
           {"EndedAt", optionalTime(v.EndedAt)},
           {"Price", optionalAmount(v.Price)},
           {"PlanName", v.PlanName},
           {"LastCharge", v.LastCharge ? json(*v.LastCharge) : json(nullptr)},
           {"Attributes", attributesJSON(v.Attributes)}};
}

void to_json(nlohmann::json& j, const TransactionList& v) {
  // Both keys are present even when their lists are empty; the entries are converted by the
  // to_json overloads for Transaction and Subscription.
  j = json{{"Transactions", v.Transactions}, {"Subscriptions", v.Subscriptions}};
}

}  // namespace tallyvet::psp
