/*
 * Builds nlohmann::json trees for a payment attempt and for a page of attempts, through to_json
 * functions that the library finds by argument type when a record is converted. The page relies on
 * the attempt conversion for its elements. Since nlohmann::json keeps object keys sorted, the
 * order of the assignments does not show in dumped text: AddressLine1Check comes first there, not
 * ProviderAttemptID.
 */
#include "psp/encode.h"

namespace tallyvet::psp {

namespace {

nlohmann::json amount(const money::Amount& a) {
  nlohmann::json j = nlohmann::json::object();
  j["Minor"] = a.Minor;
  j["Currency"] = a.Currency;
  return j;
}

// Only a missing value becomes null; a present 0 or false is kept as such. Both branches are
// spelled as json so that the conditional has a single type.
template <class T>
nlohmann::json orNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const PaymentAttempt& v) {
  // Replaces whatever j held before. Without this, a j holding an array or a text would make the
  // first access by key throw.
  j = nlohmann::json::object();
  j["ProviderAttemptID"] = v.ProviderAttemptID;
  j["ProviderPaymentID"] = v.ProviderPaymentID;
  j["SubscriptionProviderID"] = v.SubscriptionProviderID;
  j["Status"] = std::string(v.Status);
  j["Amount"] = amount(v.Amount);
  j["AttemptedAt"] = FormatWire(v.AttemptedAt);
  j["CardBrand"] = v.CardBrand;
  j["CardNetwork"] = v.CardNetwork;
  j["Funding"] = v.Funding;
  j["CardCountry"] = v.CardCountry;
  j["BIN"] = v.BIN;
  j["Last4"] = v.Last4;
  j["IssuerName"] = v.IssuerName;
  j["Wallet"] = v.Wallet;
  j["ThreeDSResult"] = v.ThreeDSResult;
  j["DeclineCode"] = v.DeclineCode;
  j["NetworkDeclineCode"] = v.NetworkDeclineCode;
  j["AdviceCode"] = v.AdviceCode;
  j["FailureCategory"] = std::string(v.FailureCategory);
  j["RiskLevel"] = v.RiskLevel;
  j["RiskScore"] = orNull(v.RiskScore);
  j["PaymentMethodType"] = v.PaymentMethodType;
  j["BillingCountry"] = v.BillingCountry;
  j["IPCountry"] = v.IPCountry;
  j["Recurring"] = v.Recurring;
  j["CVCCheck"] = v.CVCCheck;
  j["AddressLine1Check"] = v.AddressLine1Check;
  j["AddressPostalCodeCheck"] = v.AddressPostalCodeCheck;
  j["ThreeDSVersion"] = v.ThreeDSVersion;
  j["ThreeDSResultReason"] = v.ThreeDSResultReason;
  j["ThreeDSFlow"] = v.ThreeDSFlow;
  j["ThreeDSECI"] = v.ThreeDSECI;
  j["ThreeDSExemption"] = v.ThreeDSExemption;
  j["NetworkTokenUsed"] = orNull(v.NetworkTokenUsed);
  j["NetworkStatus"] = v.NetworkStatus;
  j["OutcomeType"] = v.OutcomeType;
  j["OutcomeReason"] = v.OutcomeReason;
  j["NetworkAdviceCode"] = v.NetworkAdviceCode;
  j["SellerMessage"] = v.SellerMessage;
  j["RiskRuleID"] = v.RiskRuleID;
  j["CaptureMethod"] = v.CaptureMethod;
  j["AuthorizedMinor"] = orNull(v.AuthorizedMinor);
  j["CapturedMinor"] = orNull(v.CapturedMinor);
  j["InstallmentPlan"] = v.InstallmentPlan;
  j["InstallmentCount"] = orNull(v.InstallmentCount);
  j["IncrementalAuthorization"] = v.IncrementalAuthorization;
  j["Overcapture"] = v.Overcapture;
  j["Multicapture"] = v.Multicapture;
  j["ExtendedAuthorization"] = v.ExtendedAuthorization;
  j["MOTO"] = v.MOTO;
  j["RegulatedStatus"] = v.RegulatedStatus;
  // Goes through amount and not orNull, so that it has the same two members as Amount above.
  j["Presentment"] = v.Presentment ? amount(*v.Presentment) : nlohmann::json(nullptr);
  j["CardDescription"] = v.CardDescription;
  j["CardFingerprint"] = v.CardFingerprint;
}

void to_json(nlohmann::json& j, const AttemptPage& v) {
  j = nlohmann::json::object();
  // Starting from an explicit array makes a page without attempts give [] and not null.
  nlohmann::json attempts = nlohmann::json::array();
  // push_back converts each attempt implicitly through the to_json above, in page order.
  for (const PaymentAttempt& a : v.Attempts) attempts.push_back(a);
  j["Attempts"] = std::move(attempts);
  j["Dropped"] = v.Dropped;
  j["NextCursor"] = v.NextCursor;
  j["HasMore"] = v.HasMore;
  j["MaxUpdatedAt"] = FormatWire(v.MaxUpdatedAt);
}

}  // namespace tallyvet::psp
