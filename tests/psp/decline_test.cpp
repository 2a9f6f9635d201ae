#include "psp/decline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallyvet::psp {
namespace {

TEST(PspDeclineCategory, NamedCodesInLowerCaseNetworkCodesInUpperCase) {
  struct Case {
    std::string code;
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
      ASSERT_TRUE(got.has_value()) << c.code;
      EXPECT_EQ(*got, *c.want) << c.code;
    } else {
      EXPECT_FALSE(got.has_value()) << c.code << " -> " << *got;
    }
  }
}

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
    for (const auto& s : c.codes) label += "[" + s + "]";
    EXPECT_EQ(ClassifyDeclineCodes(c.codes), c.want) << label;
  }
}

}  // namespace
}  // namespace tallyvet::psp
