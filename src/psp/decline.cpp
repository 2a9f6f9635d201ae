/*
 * Turns the raw codes of a failed payment attempt into one failure category. Two constant tables,
 * one of named codes and one of short network codes, are each built on first use and then only
 * read. A single code is folded to the case of a table's keys and looked up among the named codes
 * first, then among the network codes. For a list of codes, a specific category ends the search at
 * once, while a generic one is kept as a fallback.
 */
#include "psp/decline.h"

#include <cctype>
#include <string>
#include <unordered_map>

#include "base/text.h"

namespace tallyvet::psp {
namespace {

using Category = Word<FailureCategoryTag>;
using Table = std::unordered_map<std::string_view, Category>;

struct Row {
  Category category;
  std::initializer_list<std::string_view> codes;
};

// Inverts the rows into one entry per code. The keys are views and own no text, so the codes must
// be string literals or otherwise outlive the table. When a code appears twice, emplace keeps the
// category of the first row.
Table build(std::initializer_list<Row> rows) {
  Table t;
  for (const Row& r : rows) {
    for (std::string_view c : r.codes) t.emplace(c, r.category);
  }
  return t;
}

// Named processor and issuer codes, in lower case.
const Table& namedCodes() {
  static const Table t = build({
      {kFailureInsufficientFunds, {"insufficient_funds"}},
      {kFailureDoNotHonor,
       {"do_not_honor", "generic_decline", "card_declined", "call_issuer", "no_action_taken",
        "revocation_of_authorization", "stop_payment_order", "not_permitted"}},
      {kFailureSuspectedFraud, {"fraudulent", "merchant_blacklist", "security_violation"}},
      {kFailureLostOrStolen, {"lost_card", "stolen_card", "pickup_card"}},
      {kFailureExpiredCard, {"expired_card"}},
      {kFailureIncorrectDetails,
       {"incorrect_cvc", "invalid_cvc", "incorrect_number", "invalid_number",
        "invalid_expiry_month", "invalid_expiry_year", "incorrect_zip", "incorrect_pin",
        "invalid_amount"}},
      {kFailureAuthenticationRequired,
       {"authentication_required", "authentication_not_handled",
        "payment_intent_authentication_failure", "setup_intent_authentication_failure"}},
      {kFailureCardNotSupported,
       {"card_not_supported", "currency_not_supported", "transaction_not_allowed",
        "restricted_card"}},
      {kFailureLimitExceeded,
       {"card_velocity_exceeded", "withdrawal_count_limit_exceeded", "pin_try_exceeded"}},
      {kFailureProcessingError,
       {"approve_with_id", "processing_error", "issuer_not_available", "try_again_later",
        "reenter_transaction", "payment_intent_payment_attempt_failed"}},
      {kFailureBlockedByRisk, {"highest_risk_level", "elevated_risk_level"}},
      {kFailureOther, {"testmode_decline"}},
  });
  return t;
}

// Card network response codes, in upper case.
const Table& networkCodes() {
  // Letters in these keys must be upper case, because the code is folded before the search: "n7"
  // is looked up as "N7", and a key written "n7" would never match.
  static const Table t = build({
      {kFailureInsufficientFunds, {"51"}},
      {kFailureDoNotHonor, {"01", "02", "05"}},
      {kFailureSuspectedFraud, {"34", "59", "63"}},
      {kFailureLostOrStolen, {"04", "07", "41", "43"}},
      {kFailureExpiredCard, {"33", "54"}},
      {kFailureIncorrectDetails, {"13", "14", "55", "82", "N7"}},
      {kFailureAuthenticationRequired, {"1A"}},
      {kFailureCardNotSupported, {"57", "58", "62"}},
      {kFailureLimitExceeded, {"61", "65", "75"}},
      {kFailureProcessingError, {"19", "91", "96"}},
  });
  return t;
}

// Tells whether a category is too vague to end the search in ClassifyDeclineCodes.
bool generic(const FailureCategory& category) {
  return category == kFailureDoNotHonor || category == kFailureOther;
}

}  // namespace

std::optional<FailureCategory> DeclineCategory(std::string_view code) {
  if (auto it = namedCodes().find(LowerASCII(code)); it != namedCodes().end()) {
    return FailureCategory(it->second);
  }
  if (auto it = networkCodes().find(UpperASCII(code)); it != networkCodes().end()) {
    return FailureCategory(it->second);
  }
  return std::nullopt;
}

FailureCategory ClassifyDeclineCodes(const std::vector<std::string>& codes) {
  std::optional<FailureCategory> remembered;
  // With {"card_declined", "51"} the first code is only remembered and the second returns
  // kFailureInsufficientFunds. With {"testmode_decline", "05"} both are generic, so the earlier
  // one stands and the result is kFailureOther.
  for (const std::string& code : codes) {
    if (code.empty()) continue;
    std::optional<FailureCategory> c = DeclineCategory(code);
    if (!c) continue;
    if (!generic(*c)) return *c;
    if (!remembered) remembered = std::move(c);
  }
  return remembered ? *remembered : FailureCategory(kFailureOther);
}

}  // namespace tallyvet::psp
