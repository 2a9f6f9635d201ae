// JSON encodings of the mutation results, refusals and operations (see encode.h).
#include "psp/encode.h"

#include "base/time.h"

namespace tallyvet::psp {

namespace {

nlohmann::json amount(const money::Amount& a) {
  nlohmann::json j = nlohmann::json::object();
  j["Minor"] = a.Minor;
  j["Currency"] = a.Currency;
  return j;
}

nlohmann::json optionalAmount(const std::optional<money::Amount>& a) {
  return a ? amount(*a) : nlohmann::json(nullptr);
}

nlohmann::json instant(const Time& t) { return FormatWire(t); }

nlohmann::json optionalInstant(const std::optional<Time>& t) {
  return t ? instant(*t) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const RefundResult& v) {
  j = nlohmann::json::object();
  j["ProviderRefundID"] = v.ProviderRefundID;
  j["State"] = static_cast<const std::string&>(v.State);
  j["Amount"] = amount(v.Amount);
  j["FailureReason"] = v.FailureReason;
  j["ReversedAt"] = optionalInstant(v.ReversedAt);
}

void to_json(nlohmann::json& j, const SubscriptionResult& v) {
  j = nlohmann::json::object();
  j["ProviderSubscriptionID"] = v.ProviderSubscriptionID;
  j["CustomerProviderID"] = v.CustomerProviderID;
  j["State"] = static_cast<const std::string&>(v.State);
  j["CanceledAt"] = optionalInstant(v.CanceledAt);
  j["CancelAtPeriodEnd"] = v.CancelAtPeriodEnd;
  j["StartedAt"] = optionalInstant(v.StartedAt);
  j["EndedAt"] = optionalInstant(v.EndedAt);
  j["CurrentPeriodEnd"] = optionalInstant(v.CurrentPeriodEnd);
  j["TrialEnd"] = optionalInstant(v.TrialEnd);
  j["BillingInterval"] =
      nlohmann::json{{"Unit", v.BillingInterval.Unit}, {"Count", v.BillingInterval.Count}};
  j["Price"] = optionalAmount(v.Price);
  j["PlanRef"] = v.PlanRef;
  j["PlanName"] = v.PlanName;
  j["Pending"] = v.Pending;
  j["AlreadyCanceled"] = v.AlreadyCanceled;
}

void to_json(nlohmann::json& j, const Refusal& v) {
  j = nlohmann::json::object();
  j["Code"] = v.Code;
  j["Class"] = static_cast<const std::string&>(v.Class);
  j["Message"] = v.Message;
}

void to_json(nlohmann::json& j, const Operation& v) {
  j = nlohmann::json::object();
  j["Status"] = static_cast<const std::string&>(v.Status);
  j["Refund"] = v.Refund ? nlohmann::json(*v.Refund) : nlohmann::json(nullptr);
  j["Cancel"] = v.Cancel ? nlohmann::json(*v.Cancel) : nlohmann::json(nullptr);
  j["Refusal"] = v.Refusal ? nlohmann::json(*v.Refusal) : nlohmann::json(nullptr);
  j["ReversedAt"] = optionalInstant(v.ReversedAt);
  j["UpdatedAt"] = instant(v.UpdatedAt);
}

}  // namespace tallyvet::psp
