// JSON encodings of the domain records the merchant provider client returns.
//
// They exist for the receipt digest of an accepted answer (the SHA-256 of the compact encoding),
// so they are deterministic: members under the records' own field names, in declaration order,
// times in their RFC 3339 wire form, amounts as {"Minor", "Currency"}, absent optionals as null.
#pragma once

#include <nlohmann/json.hpp>

#include "psp/psp.h"

namespace tallyvet::psp {

void to_json(nlohmann::json& j, const MerchantCapabilities& v);
void to_json(nlohmann::json& j, const MerchantDescription& v);
void to_json(nlohmann::json& j, const ReportedRefund& v);
void to_json(nlohmann::json& j, const ReportedChargeback& v);
void to_json(nlohmann::json& j, const Customer& v);
void to_json(nlohmann::json& j, const Settlement& v);
void to_json(nlohmann::json& j, const Transaction& v);
void to_json(nlohmann::json& j, const BillingInterval& v);
void to_json(nlohmann::json& j, const SubscriptionCharge& v);
void to_json(nlohmann::json& j, const Subscription& v);
void to_json(nlohmann::json& j, const TransactionList& v);
void to_json(nlohmann::json& j, const RefundResult& v);
void to_json(nlohmann::json& j, const SubscriptionResult& v);
void to_json(nlohmann::json& j, const Refusal& v);
void to_json(nlohmann::json& j, const Operation& v);
void to_json(nlohmann::json& j, const PaymentAttempt& v);
void to_json(nlohmann::json& j, const AttemptPage& v);

}  // namespace tallyvet::psp
