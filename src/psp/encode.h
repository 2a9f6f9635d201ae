// JSON encodings of the domain records the merchant provider client returns.
//
// They exist for the receipt digest of an accepted answer (the SHA-256 of the encoding), so they
// are deterministic: compact, members under the records' own field names in declaration order,
// times in their RFC 3339 wire form, amounts as {"Minor", "Currency"}, absent optionals as null,
// attributes in key order, texts escaped as json::AppendString does. A record is encoded
// directly, without building a tree first. There is no encoding (nullopt) when a text is not
// well-formed UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "psp/psp.h"

namespace tallyvet::psp {

std::optional<std::string> EncodeJSON(const MerchantCapabilities& v);
std::optional<std::string> EncodeJSON(const MerchantDescription& v);
std::optional<std::string> EncodeJSON(const ReportedRefund& v);
std::optional<std::string> EncodeJSON(const ReportedChargeback& v);
std::optional<std::string> EncodeJSON(const Customer& v);
std::optional<std::string> EncodeJSON(const Settlement& v);
std::optional<std::string> EncodeJSON(const Transaction& v);
std::optional<std::string> EncodeJSON(const BillingInterval& v);
std::optional<std::string> EncodeJSON(const SubscriptionCharge& v);
std::optional<std::string> EncodeJSON(const Subscription& v);
std::optional<std::string> EncodeJSON(const TransactionList& v);
std::optional<std::string> EncodeJSON(const RefundResult& v);
std::optional<std::string> EncodeJSON(const SubscriptionResult& v);
std::optional<std::string> EncodeJSON(const Refusal& v);
std::optional<std::string> EncodeJSON(const Operation& v);
std::optional<std::string> EncodeJSON(const PaymentAttempt& v);
std::optional<std::string> EncodeJSON(const AttemptPage& v);
// A list of texts (the customer references a search returns).
std::optional<std::string> EncodeJSON(const std::vector<std::string>& v);
// A text, as a JSON string.
std::optional<std::string> EncodeJSON(std::string_view v);

}  // namespace tallyvet::psp
