/*
 * Checks how decline codes are mapped to failure categories. DeclineCategory looks up a single
 * code and returns nothing for an unknown one, while ClassifyDeclineCodes takes a list of codes
 * and always settles on one category. The first test samples the spelling rules, the second walks
 * full lists of named and network codes, and the third fixes which code wins when several are
 * given.
 */
#include "psp/decline.h"

#include <gtest/gtest.h>

#include <cctype>

#include <optional>
#include <string>
#include <vector>

namespace tallyvet::psp {
namespace {

// Letter case does not matter for either kind: "STOLEN_CARD" is found like its lower-case form,
// and "n7" like "N7". Otherwise the match is exact, so "5" is not taken for "05" and "insufficient
// funds" with a space is unknown.
TEST(PspDeclineCategory, NamedCodesInLowerCaseNetworkCodesInUpperCase) {
  struct Case {
    std::string code;
    // Nothing means that the code is unknown. That differs from the category "other", which
    // "testmode_decline" is mapped to.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"insufficient_funds", "insufficient_funds"},
      {"card_declined", "do_not_honor"},
      {"Card_Declined", "do_not_honor"},
      {"STOLEN_CARD", "lost_or_stolen"},
      {"security_violation", "suspected_fraud"},
      {"invalid_expiry_year", "incorrect_details"},
      {"setup_intent_authentication_failure", "authentication_required"},
      {"restricted_card", "card_not_supported"},
      {"pin_try_exceeded", "limit_exceeded"},
      {"approve_with_id", "processing_error"},
      {"elevated_risk_level", "blocked_by_risk"},
      {"testmode_decline", "other"},
      {"51", "insufficient_funds"},
      {"05", "do_not_honor"},
      {"43", "lost_or_stolen"},
      {"54", "expired_card"},
      {"N7", "incorrect_details"},
      {"n7", "incorrect_details"},
      {"1a", "authentication_required"},
      {"96", "processing_error"},
      {"5", std::nullopt},
      {"00", std::nullopt},
      {"insufficient funds", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<FailureCategory> got = DeclineCategory(c.code);
    if (c.want) {
      // Guards the dereference below, which needs a value.
      ASSERT_TRUE(got.has_value()) << c.code;
      EXPECT_EQ(*got, *c.want) << c.code;
    } else {
      EXPECT_FALSE(got.has_value()) << c.code << " -> " << *got;
    }
  }
}

// Every code of both tables, each with its category: a code moved to another row, dropped or
// misspelt fails here. Named codes are also found in upper case, network codes in lower case.
TEST(PspDeclineCategory, EveryCodeOfBothTables) {
  struct Row {
    std::string category;
    std::vector<std::string> codes;
  };
  // The loop walks these lists and not the lookup's own tables, so a code added to the lookup is
  // covered only after it is added here too.
  const std::vector<Row> named = {
      {"insufficient_funds", {"insufficient_funds"}},
      {"do_not_honor",
       {"do_not_honor", "generic_decline", "card_declined", "call_issuer", "no_action_taken",
        "revocation_of_authorization", "stop_payment_order", "not_permitted"}},
      {"suspected_fraud", {"fraudulent", "merchant_blacklist", "security_violation"}},
      {"lost_or_stolen", {"lost_card", "stolen_card", "pickup_card"}},
      {"expired_card", {"expired_card"}},
      {"incorrect_details",
       {"incorrect_cvc", "invalid_cvc", "incorrect_number", "invalid_number",
        "invalid_expiry_month", "invalid_expiry_year", "incorrect_zip", "incorrect_pin",
        "invalid_amount"}},
      {"authentication_required",
       {"authentication_required", "authentication_not_handled",
        "payment_intent_authentication_failure", "setup_intent_authentication_failure"}},
      {"card_not_supported",
       {"card_not_supported", "currency_not_supported", "transaction_not_allowed",
        "restricted_card"}},
      {"limit_exceeded",
       {"card_velocity_exceeded", "withdrawal_count_limit_exceeded", "pin_try_exceeded"}},
      {"processing_error",
       {"approve_with_id", "processing_error", "issuer_not_available", "try_again_later",
        "reenter_transaction", "payment_intent_payment_attempt_failed"}},
      {"blocked_by_risk", {"highest_risk_level", "elevated_risk_level"}},
      {"other", {"testmode_decline"}},
  };
  // Codes are texts, and their leading zeros count. Only "N7" and "1A" contain letters, so only
  // these two change when the case is flipped.
  const std::vector<Row> network = {
      {"insufficient_funds", {"51"}},
      {"do_not_honor", {"01", "02", "05"}},
      {"suspected_fraud", {"34", "59", "63"}},
      {"lost_or_stolen", {"04", "07", "41", "43"}},
      {"expired_card", {"33", "54"}},
      {"incorrect_details", {"13", "14", "55", "82", "N7"}},
      {"authentication_required", {"1A"}},
      {"card_not_supported", {"57", "58", "62"}},
      {"limit_exceeded", {"61", "65", "75"}},
      {"processing_error", {"19", "91", "96"}},
  };
  // Takes the text by value, so the row's own code stays unchanged.
  auto flip = [](std::string s, bool upper) {
    // The cast to unsigned char is required because std::toupper and std::tolower are undefined
    // for negative values other than EOF.
    for (char& c : s)
      c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto* table : {&named, &network}) {
    // Chooses the direction of the flip: named codes are listed in lower case and go to upper,
    // network codes go the other way.
    const bool isNamed = table == &named;
    for (const Row& row : *table) {
      // Catches a misspelt category in the row itself before its codes are compared with it.
      ASSERT_TRUE(Valid(FailureCategory(row.category))) << row.category;
      for (const std::string& code : row.codes) {
        // Looks the code up as listed and flipped, for example "1A" and then "1a". For plain
        // digits both are the same.
        for (const std::string& spelt : {code, flip(code, isNamed)}) {
          std::optional<FailureCategory> got = DeclineCategory(spelt);
          ASSERT_TRUE(got.has_value()) << spelt;
          EXPECT_EQ(*got, row.category) << spelt;
        }
      }
    }
  }
}

// Unknown and empty codes are skipped. The first specific category wins wherever it stands: "05",
// "", "lost_card" gives "lost_or_stolen". The categories "do_not_honor" and "other" count as
// generic, and among these the first wins, so "testmode_decline" before "card_declined" gives
// "other". With no known code, or no code at all, the result is "other".
TEST(PspClassifyDeclineCodes, SpecificWinsOverGenericFirstGenericAmongGeneric) {
  struct Case {
    std::vector<std::string> codes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"card_declined", "51", ""}, "insufficient_funds"},
      {{"card_declined", "", ""}, "do_not_honor"},
      {{"", "", ""}, "other"},
      {{}, "other"},
      {{"no_such_code", "also_unknown"}, "other"},
      {{"testmode_decline", "card_declined"}, "other"},
      {{"card_declined", "testmode_decline"}, "do_not_honor"},
      {{"05", "", "lost_card"}, "lost_or_stolen"},
      {{"51", "lost_card"}, "insufficient_funds"},
      {{"unknown", "n7"}, "incorrect_details"},
      {{"", "05"}, "do_not_honor"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep empty codes visible in a failure message, as in [card_declined][51][].
    for (const auto& s : c.codes) label += "[" + s + "]";
    EXPECT_EQ(ClassifyDeclineCodes(c.codes), c.want) << label;
  }
}

}  // namespace
}  // namespace tallyvet::psp
