// The field rules of the wire records and the decoding of answer bodies.
#include "merchant/internal/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "contracts/cardmask/cardmask.h"
#include "merchant/words.h"

namespace tallyvet::merchant {
namespace {

using namespace internal;

// A rule's failure: a violation with the code as detail and the text as cause. An empty code
// means the rule passes.
struct Want {
  std::string code{};
  std::string text{};
};

// Compares a rule's result with what a case wants, by detail code and by the text of the cause. A
// fatal assertion here leaves only this helper, so the caller's loop goes on to its next case.
void expectOutcome(const std::optional<Error>& err, const Want& want, const std::string& label) {
  if (want.code.empty()) {
    // The error is dereferenced only when the expectation fails, which is when there is one.
    EXPECT_FALSE(err) << label << ": " << err->Text();
    return;
  }
  ASSERT_TRUE(err) << label << ": passed, want " << want.code;
  std::optional<violation> v = asViolation(*err);
  ASSERT_TRUE(v) << label << ": " << err->Text();
  EXPECT_EQ(v->detail, want.code) << label;
  ASSERT_TRUE(v->cause) << label;
  EXPECT_EQ(v->cause->Text(), want.text) << label;
}

// Reduces a result of any value type to its error, so one helper can judge all rules; the value is
// checked separately by the caller.
template <class T>
std::optional<Error> errorOf(const std::expected<T, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

const std::string kCard = "4111111111111111";  // passes the Luhn test

// ---- Amounts and currencies -------------------------------------------------------------------

TEST(MinorUnits, Tokens) {
  struct Case {
    std::string token;
    std::int64_t value;
    Want want;
  };
  // Three checks apply in turn: the form of the token, the int64 range, then the sign. "1999.0" is
  // refused by its form although its value is whole, and blanks are not trimmed.
  const Want notInteger{"amount_not_integer", "amount_minor is not an integer token"};
  const Want overflow{"amount_overflow", "amount_minor is outside int64"};
  // The lowest int64 is in range and so fails as negative, while the number one below it fails as
  // an overflow. "-0" passes, since its value is zero.
  const Case cases[] = {
      {"1999", 1999, {}},
      {"0", 0, {}},
      {"-0", 0, {}},
      {"9223372036854775807", 9223372036854775807, {}},
      {"1999.0", 0, notInteger},
      {"19.99", 0, notInteger},
      {"1.999e3", 0, notInteger},
      {"2E3", 0, notInteger},
      {"\"12\"", 0, notInteger},
      {"null", 0, notInteger},
      {"true", 0, notInteger},
      {"", 0, notInteger},
      {"01", 0, notInteger},
      {"+1", 0, notInteger},
      {" 1", 0, notInteger},
      {"1\n", 0, notInteger},
      {"{}", 0, notInteger},
      {"9223372036854775808", 0, overflow},
      {"-9223372036854775809", 0, overflow},
      {"99999999999999999999999999999", 0, overflow},
      {"-1", 0, {"schema_invalid", "amount_minor is negative"}},
      {"-9223372036854775808", 0, {"schema_invalid", "amount_minor is negative"}},
  };
  for (const Case& c : cases) {
    Result<std::int64_t> r = minorUnits(c.token);
    expectOutcome(errorOf(r), c.want, c.token);
    // The value is read only after a success; an unexpected failure has already been reported
    // above.
    if (r) {
      EXPECT_EQ(*r, c.value) << c.token;
    }
  }
}

TEST(Currencies, ActiveSetMatchesTheMinorUnitExponents) {
  const auto& set = activeCurrencies();
  // Pins the size of the set, so adding or withdrawing a currency means changing this number too.
  EXPECT_EQ(set.size(), 155u);
  for (const auto& [code, exponent] : set) {
    // The exponents are also held by the money code. Both sources must agree for each currency, or
    // the same minor amount would mean different sums in different places.
    EXPECT_EQ(exponent, money::Exponent(code)) << code;
    EXPECT_TRUE(activeCurrency(code)) << code;
  }
  // Fixed anchors for zero, three and two decimals: a mistake made in both sources would pass the
  // comparison above.
  EXPECT_EQ(set.at("JPY"), 0);
  EXPECT_EQ(set.at("KWD"), 3);
  EXPECT_EQ(set.at("EUR"), 2);
  // Withdrawn, fund and test codes, and malformed ones, are not active.
  for (const char* code :
       {"HRK", "SLL", "VEF", "ZWL", "XXX", "XAU", "CLF", "UYI", "usd", "US", "USDX", ""}) {
    // Codes are matched exactly, so "usd" is not accepted for "USD".
    EXPECT_FALSE(activeCurrency(code)) << code;
  }
}

TEST(KnownCurrency, AmountsAndCodes) {
  struct Case {
    wireMoney m;
    // Selects positive, which also refuses zero, over knownCurrency, which lets it pass.
    bool positiveRule;
    Want want;
  };
  const Want unknown{"unknown_currency", "currency is not an active ISO-4217 code"};
  const Want notPositive{"schema_invalid", "amount must be at least one minor unit"};
  // "0 EUR" appears under both rules and fails only under the stricter one. A negative amount gets
  // the negative text under that rule too, not the one about the least amount, because the token
  // is judged first.
  const Case cases[] = {
      {{"1999", "USD"}, false, {}},
      {{"0", "EUR"}, false, {}},
      {{"0", "EUR"}, true, notPositive},
      {{"1", "JPY"}, true, {}},
      {{"500", "HRK"}, false, unknown},
      {{"500", "HRK"}, true, unknown},
      {{"500", "usd"}, false, unknown},
      // The token is held to its rule before the currency is looked at.
      {{"1999.0", "HRK"}, false, {"amount_not_integer", "amount_minor is not an integer token"}},
      {{"-5", "USD"}, true, {"schema_invalid", "amount_minor is negative"}},
  };
  for (const Case& c : cases) {
    Result<money::Amount> r = c.positiveRule ? positive(c.m) : knownCurrency(c.m);
    std::string label = c.m.AmountMinor + " " + c.m.Currency + (c.positiveRule ? " positive" : "");
    expectOutcome(errorOf(r), c.want, label);
    if (r) {
      EXPECT_EQ(r->Minor, std::stoll(c.m.AmountMinor)) << label;
      EXPECT_EQ(r->Currency, c.m.Currency) << label;
    }
  }
}

// ---- Texts ------------------------------------------------------------------------------------

TEST(NoCardNumber, OnlyCardNumbersFail) {
  // The text starts with the field name passed to the rule, here "note".
  const Want card{"card_number_in_field", "note holds a card number"};
  // Only digits that form a card number count. Blanks between the groups do not hide one, and
  // changing the last digit from 1 to 2 breaks the Luhn sum and lets the text pass.
  const std::pair<std::string, Want> cases[] = {
      {"", {}},
      {"order 42 shipped", {}},
      {"cvv 123", {}},           // a security code alone
      {"4111111111111112", {}},  // fails the Luhn test
      {"paid with " + kCard, card},
      {"4111 1111 1111 1111", card},
      // Arabic-Indic digits: no ASCII digit at all, still a card number.
      {"\xD9\xA4\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1"
       "\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1\xD9\xA1",
       card},
  };
  for (const auto& [text, want] : cases) {
    Status s = noCardNumber("note", text);
    expectOutcome(s ? std::nullopt : std::optional<Error>(s.error()), want, text);
  }
  // Masking replaces the number alone and leaves the words around it, where noCardNumber refuses
  // the whole text.
  EXPECT_EQ(maskText("card " + kCard), "card " + std::string(cardmask::kCardNumberPlaceholder));
}

// The order of steps decides the results: controls become spaces, card numbers are masked, the
// text is cut at 500 characters, and the ends are trimmed. A tab and 600 letters are cut to a
// space and 499 letters, and trimming then leaves 499.
TEST(StaffText, MaskedControlsAsSpacesCutAndTrimmed) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::string x600(600, 'x');
  // 600 characters in 1200 bytes. The cut counts characters, so 500 of them, or 1000 bytes, must
  // remain; a cut by bytes would leave 250.
  const std::string e600 = [] {
    std::string s;
    for (int i = 0; i < 600; i++) s += "\xC3\xA9";  // é
    return s;
  }();
  // Some literals are split after a hex escape because the escape would otherwise take in a
  // following letter such as b or c as another hex digit. In the case with twenty digits, 483
  // letters and a space leave room for 16 of them, so the number has to be looked for again after
  // the cut.
  const Case cases[] = {
      {"tab_and_600", "\t" + x600, std::string(499, 'x')},
      {"inner_controls",
       "a\tb\x01"
       "c\x7F"
       "d\xC2\x85"
       "e",
       "a b c d e"},
      {"c1_at_the_ends",
       "\xC2\x9F"
       "ok\xC2\x85",
       "ok"},
      {"no_break_space_at_the_ends", "\xC2\xA0ok\xC2\xA0", "ok"},
      {"inner_no_break_space_stays",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"code_points_not_bytes", e600, e600.substr(0, 1000)},
      {"card_masked", " card " + kCard + " declined\n",
       "card " + std::string(cardmask::kCardNumberPlaceholder) + " declined"},
      {"only_space", " \t\r\n ", ""},
      {"empty", "", ""},
      // A control that splits a card number is a space by the time the number is looked for.
      {"control_between_digit_groups",
       "card 4111\x7F"
       "1111 1111 1111 x",
       "card " + std::string(cardmask::kCardNumberPlaceholder) + " x"},
      // Twenty digits are no card number, but the cut leaves sixteen that are.
      {"cut_through_a_digit_run", std::string(483, 'x') + " 41111111111111119999",
       std::string(483, 'x') + " " + std::string(cardmask::kCardNumberPlaceholder.substr(0, 16))},
  };
  for (const Case& c : cases) EXPECT_EQ(staffText(c.in), c.out) << c.name;
  // Trimming follows the cut: 500 characters of which the last ones are spaces.
  EXPECT_EQ(staffText(std::string(498, 'y') + std::string(10, ' ') + "z"), std::string(498, 'y'));
}

// The merchant's words as the kit shows them: the run's secrets removed before anything else,
// then staff text.
TEST(ShownWords, SecretsRemovedThenStaffText) {
  // The three secrets have different forms, and none is recognisable by a common prefix, so
  // removal has to go by the values passed in.
  const std::string signing = "hvsbx_0123456789abcdef";
  const std::string bearer = "tok-AbC.123";
  const std::string edge = "edge-value-7";
  const std::vector<std::string> secrets = {signing, bearer, "", edge};
  struct Case {
    const char* name;
    std::string said;
    std::string shown;
  };
  // In the case across the cut, 490 letters and a 22-character secret make 512. Removed first, the
  // secret becomes a 10-character marker and the text is exactly 500. Cut first, ten characters of
  // the secret would remain and no longer match it.
  const std::vector<Case> cases = {
      {"plain", "the idempotency key must be the tenant id",
       "the idempotency key must be the "
       "tenant id"},
      {"echoes_the_bearer_token_and_the_signing_secret",
       "bad token Bearer " + bearer + " signed with " + signing + "!",
       "bad token Bearer [redacted] signed with [redacted]!"},
      {"every_occurrence", edge + edge + " and " + edge, "[redacted][redacted] and [redacted]"},
      {"a_secret_split_by_nothing_else_stays_whole", "x" + signing + "y", "x[redacted]y"},
      // The cut comes after the removal: a secret past the 500th code point never shows in part.
      {"secret_across_the_cut", std::string(490, 'a') + signing,
       std::string(490, 'a') + "[redacted]"},
      {"card_masked_and_controls_as_spaces", "card 4111111111111111\ndeclined",
       "card " + std::string(cardmask::kCardNumberPlaceholder) + " declined"},
      {"only_a_secret_and_space", "  " + signing + "  ", "[redacted]"},
      {"nothing", " \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownWords(c.said, secrets), c.shown) << c.name;
  // No secret text survives whatever surrounds it.
  const std::string shown = ShownWords(std::string(200, ' ') + signing + bearer + edge, secrets);
  // The secrets stand side by side without a gap, so replacing one must not keep the next from
  // being found.
  for (const std::string& secret : {signing, bearer, edge}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

// The words travel with the call's error as a payload and never in its text; the kept words are
// cut on a code point boundary.
TEST(MerchantWords, APayloadOfTheErrorNotItsText) {
  // The wrapped error must stay interchangeable with its base: same text and same identity, with
  // the words reachable only through MerchantSaid.
  const Error base = Error::New("refund answered 400 (invalid_request)");
  const Error with = WithMerchantWords(base, "the key is wrong");
  EXPECT_EQ(with.Text(), base.Text());
  EXPECT_TRUE(Is(with, base));
  EXPECT_EQ(MerchantSaid(with), "the key is wrong");
  // A prefix put around the error later must not lose the words.
  EXPECT_EQ(MerchantSaid(Prefix("outer", with)), "the key is wrong");
  // An error without words gives no value, which is different from giving an empty text.
  EXPECT_FALSE(MerchantSaid(base));
  // Empty words attach nothing, and the same error comes back.
  EXPECT_TRUE(WithMerchantWords(base, "").SameAs(base));
  // U+00E9 is two bytes: 8191 of 'x' leave no room for the whole of it.
  const std::string said = std::string(kMaxSaidBytes - 1, 'x') + "\xC3\xA9tail";
  // One byte is left for a character of two, so the whole character goes, and the tail behind it
  // with it.
  EXPECT_EQ(MerchantSaid(WithMerchantWords(base, said)), std::string(kMaxSaidBytes - 1, 'x'));
}

TEST(CheckRefField, Table) {
  struct Case {
    // The default values let each case below name only the members it needs; an omitted want means
    // that the value passes.
    std::string value = {};
    bool optional = {};
    Want want = {};
  };
  // Three refusals with different texts: a long digit run, a card number, and a value that does
  // not have the form of a reference. The first two are reported in preference to the third, as
  // the card numbers with blanks or slashes show.
  const Want run{"card_number_in_field", "transaction_ref holds a run of 13 or more digits"};
  const Want card{"card_number_in_field", "transaction_ref holds a card number"};
  const Want notRef{"schema_invalid", "transaction_ref is not a reference"};
  // A UUID written in one case is exempt from the run rule, although its groups may join into a
  // long run. Mixed case loses the exemption: in 123e4567-E89B-42D3-A456-426614174000 the digits
  // 456 and 426614174000 join over the hyphen into 15. Blanks and slashes do not join a run, so
  // 4111 1111 1111 1111 is caught as a card number instead.
  const Case cases[] = {
      {.value = "ch_1001"},
      {.value = "", .optional = true},
      {.value = "", .want = notRef},
      {.value = "123E4567-E89B-42D3-A456-426614174000"},
      {.value = "11111111-1111-1111-8111-111111111111"},  // digit groups form a long run
      {.value = "11111111-1111-1111-8111-11111111111a"},
      {.value = "11111111-1111-1111-8111-1111111111a1"},
      {.value = "123e4567-E89B-42D3-A456-426614174000", .want = run},  // mixed case: card-shaped
      {.value = "11111111-1111-1111-A111-11111111111A"},
      {.value = "11111111-1111-1111-A111-11111111111a", .want = run},  // mixed case: card-shaped
      {.value = "ord_2026101500012", .want = run},
      {.value = "112-3456789-1234567", .want = run},
      {.value = "ord_20261015000"},                    // eleven digits
      {.value = "4111 1111 1111 1111", .want = card},  // a space, digits that form a card number
      {.value = "4111/1111/1111/1111", .want = card},
      {.value = "cus 1", .want = notRef},
      {.value = "cus/1", .want = notRef},
      {.value = "-cus", .want = notRef},
      {.value = std::string(129, 'a'), .want = notRef},
  };
  for (const Case& c : cases) {
    // The flag matters for an empty value only, which passes when the field is optional and is no
    // reference otherwise.
    Status s = checkRefField("transaction_ref", c.value, c.optional);
    expectOutcome(s ? std::nullopt : std::optional<Error>(s.error()), c.want, c.value);
  }
}

TEST(CheckLabel, Table) {
  struct Case {
    std::string value;
    bool optional;
    Want want;
  };
  // A label is stricter than a reference: lower case only and at most 40 characters.
  const Want notLabel{"schema_invalid", "processor is not a label"};
  // Sixteen digits that fail the Luhn test pass here, because labels have no rule against long
  // digit runs. The same value as a reference would be refused for its run.
  const Case cases[] = {
      {"acme_pay", false, {}},
      {"a.b-c_9", false, {}},
      {std::string(40, 'a'), false, {}},
      {std::string(41, 'a'), false, notLabel},
      {"", true, {}},
      {"", false, notLabel},
      {"Acme", false, notLabel},
      {"_acme", false, notLabel},
      {kCard, false, {"card_number_in_field", "processor holds a card number"}},
      {"4111111111111112", false, {}},
  };
  for (const Case& c : cases) {
    Status s = checkLabel("processor", c.value, c.optional);
    expectOutcome(s ? std::nullopt : std::optional<Error>(s.error()), c.want, c.value);
  }
}

// The limit is 254 bytes: 252 letters and "@b" fit, one letter more does not. Both sides of the
// last at sign must hold something, so "a@b@c" passes with "a@b" in front of it.
TEST(CheckEmail, Table) {
  const Want bad{"schema_invalid", "an email is malformed"};
  // Blanks and controls are refused beyond ASCII too, such as the no-break space and U+0085, while
  // a letter such as U+00FC is allowed. A card number before the at sign has its own code, as the
  // address is otherwise well formed.
  const std::pair<std::string, Want> cases[] = {
      {"a@b", {}},
      {"jane.doe@example.com", {}},
      {"a@b@c", {}},  // the last at sign decides
      {std::string(252, 'a') + "@b", {}},
      {std::string(253, 'a') + "@b", bad},  // 255 bytes
      {"@b", bad},
      {"a@", bad},
      {"ab", bad},
      {"", bad},
      {"a b@c", bad},
      {"a@b\t", bad},
      {"a\xC2\xA0"
       "b@c",
       bad},
      {"a\xC2\x85"
       "b@c",
       bad},
      {"a\x7F"
       "b@c",
       bad},
      {"j\xC3\xBCrgen@example.com", {}},
      {kCard + "@example.com", {"card_number_in_field", "email holds a card number"}},
  };
  for (const auto& [value, want] : cases) {
    Status s = checkEmail(value);
    expectOutcome(s ? std::nullopt : std::optional<Error>(s.error()), want, value);
  }
}

TEST(Attributes, Values) {
  struct Case {
    std::string raw;
    // Left unset for the cases that fail, where there is no value to compare.
    std::optional<psp::AttributeValue> value;
    Want want;
  };
  const Want other{"schema_invalid", "attribute is not a string, an integer or a boolean"};
  // The JSON type decides, not the look of the content: "1.5" in quotes is a string and passes,
  // while a bare 1.5 is refused. Blanks around the token are ignored. An integer beyond int64 gets
  // a text of its own, and a card number inside a string is masked instead of refused.
  const Case cases[] = {
      {"\"1.5\"", std::string("1.5"), {}},
      {" \"gold\"\n", std::string("gold"), {}},
      {R"("tier \"A\" \u00e9")", std::string("tier \"A\" \xC3\xA9"), {}},
      {"\"" + kCard + "\"", std::string(cardmask::kCardNumberPlaceholder), {}},
      {"true", true, {}},
      {"false", false, {}},
      {"42", std::int64_t{42}, {}},
      {"\t-7 ", std::int64_t{-7}, {}},
      {"9223372036854775807", std::int64_t{9223372036854775807}, {}},
      {"9223372036854775808", std::nullopt, {"schema_invalid", "attribute integer outside int64"}},
      {"\"open", std::nullopt, {"schema_invalid", "attribute string"}},
      {"\"a\" \"b\"", std::nullopt, {"schema_invalid", "attribute string"}},
      {"\"bad \\x escape\"", std::nullopt, {"schema_invalid", "attribute string"}},
      {"1.5", std::nullopt, other},
      {"1e3", std::nullopt, other},
      {"null", std::nullopt, other},
      {"{}", std::nullopt, other},
      {"[1]", std::nullopt, other},
      {"TRUE", std::nullopt, other},
      {"", std::nullopt, other},
  };
  for (const Case& c : cases) {
    // A map of one entry, so the error or value belongs to this raw text alone.
    Result<psp::Attributes> r = attributes({{"k", c.raw}});
    expectOutcome(errorOf(r), c.want, c.raw);
    if (r && c.value) {
      ASSERT_EQ(r->size(), 1u) << c.raw;
      EXPECT_EQ(r->at("k"), *c.value) << c.raw;
    }
  }
}

TEST(Attributes, NamesAndEmptyMaps) {
  Result<psp::Attributes> none = attributes({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A card number in a name refuses the map, unlike one in a value, which is masked.
  Result<psp::Attributes> named = attributes({{"a" + kCard, "true"}});
  expectOutcome(errorOf(named), {"card_number_in_field", "attribute name holds a card number"},
                "card in name");

  Result<psp::Attributes> several = attributes({{"plan", "\"gold\""}, {"seats", "3"}});
  ASSERT_TRUE(several);
  EXPECT_EQ(several->size(), 2u);
  // The raw text 3 must arrive as an integer, not as the string "3".
  EXPECT_EQ(several->at("seats"), psp::AttributeValue(std::int64_t{3}));
}

TEST(ParseTime, Table) {
  const Want bad{"schema_invalid", "timestamp is not RFC 3339"};
  struct Case {
    std::string text;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    Want want;
  };
  // The third case is the same instant as the first: 05:04:05 at +02:00 is 03:04:05 UTC. The
  // offset of 7200 seconds is kept beside it. A time without a zone, or with a blank in place of
  // the T, is refused.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045, 0, 0, {}},
      {"2026-01-02T03:04:05.123456789Z", 1767323045, 123456789, 0, {}},
      {"2026-01-02T05:04:05+02:00", 1767323045, 0, 7200, {}},
      {"2026-01-02T03:04:05", 0, 0, 0, bad},
      {"2026-01-02 03:04:05Z", 0, 0, 0, bad},
      {"yesterday", 0, 0, 0, bad},
      {"", 0, 0, 0, bad},
  };
  for (const Case& c : cases) {
    Result<Time> t = parseTime(c.text);
    expectOutcome(errorOf(t), c.want, c.text);
    if (!t) continue;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
  }

  // Two layers: the outer one tells whether parsing succeeded, the inner one whether there was a
  // time. No text is a success without a time.
  Result<std::optional<Time>> none = parseTimePtr(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Result<std::optional<Time>> some = parseTimePtr(std::string("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(some);
  ASSERT_TRUE(*some);
  EXPECT_EQ((*some)->Unix(), 1767323045);
  // A text that is present is held to the same rule as parseTime, with the same error.
  expectOutcome(errorOf(parseTimePtr(std::string("2026-01-02"))), bad, "date only");
}

// Values are compared as they stand, without folding case or trimming, so "pending " with a blank
// at the end is refused. The list of values is passed in by the caller, and the field name goes
// into the text.
TEST(OneOf, ExactBytes) {
  EXPECT_TRUE(oneOf("state", "pending", {"pending", "succeeded", "failed"}));
  for (const char* v : {"Pending", "pending ", "", "refunded"}) {
    Status s = oneOf("state", v, {"pending", "succeeded", "failed"});
    expectOutcome(s ? std::nullopt : std::optional<Error>(s.error()),
                  {"schema_invalid", "state is not one of its values"}, v);
  }
}

TEST(PlanName, Table) {
  const Want range{"schema_invalid",
                   "plan_name is outside 1\xE2\x80\x93"
                   "120 characters"};
  const std::string placeholder(cardmask::kCardNumberPlaceholder);
  // 120 characters in 240 bytes, to show that the limit counts characters.
  const std::string e120 = [] {
    std::string s;
    for (int i = 0; i < 120; i++) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::string out;
    Want want;
  };
  // 16 digits, a space and 103 letters are just within the limit. Masking makes the text longer,
  // and the result is cut back to 120 instead of being refused, so the range must be judged before
  // the masking.
  const std::string withCard = kCard + " " + std::string(103, 'p');  // 120 characters
  // An absent name succeeds as an empty text, while a present but empty one is out of range. Texts
  // with a NUL are built with an explicit length, since a plain literal would end there. The last
  // case has 119 characters on input: 16, 1, 81, 1 and 20.
  const Case cases[] = {
      {"null", std::nullopt, "", {}},
      {"plain", std::string("Gold monthly"), "Gold monthly", {}},
      {"empty", std::string(""), "", range},
      {"121", std::string(121, 'p'), "", range},
      {"120_code_points", e120, e120, {}},
      {"121_code_points", e120 + "x", "", range},
      {"card_masked_then_cut",
       withCard,
       (placeholder + " " + std::string(103, 'p')).substr(0, 120),
       {}},
      {"nul_removed", std::string("Go\0ld", 5), "Gold", {}},
      // A NUL that splits a card number is gone by the time the number is looked for.
      {"nul_inside_a_card_number",
       std::string("Pro 4111\0"
                   "1111 1111 1111",
                   23),
       "Pro " + placeholder,
       {}},
      // Masking lengthens the text; the cut then leaves sixteen of twenty digits, a card number.
      {"cut_through_a_digit_run",
       kCard + " " + std::string(81, 'p') + " " + kCard + "9999",
       placeholder + " " + std::string(81, 'p') + " " + placeholder.substr(0, 16),
       {}},
  };
  for (const Case& c : cases) {
    Result<std::string> r = planName(c.in);
    expectOutcome(errorOf(r), c.want, c.name);
    if (r) {
      EXPECT_EQ(*r, c.out) << c.name;
    }
  }
}

// ---- Decoding ---------------------------------------------------------------------------------

struct wireItem {
  // The simplest nested record: a plain string next to an amount, which has a record and a token
  // rule of its own.
  std::string Ref{};
  wireMoney Amount{};
};

// Lists the keys of one record and the members they fill. A record inside another, like the amount
// here, is read through its own list, so a document is decoded by descending from one to the next.
void read(wireReader& r, wireItem& w) {
  r.req("ref", w.Ref);
  r.req("amount", w.Amount);
}

// Holds one member for each kind of value the reader handles, with required and optional keys
// mixed.
struct wireDoc {
  std::string Name{};
  bool Flag = false;
  std::int64_t Count = 0;
  // Preset so that three situations can be told apart: an absent key leaves "unset", null empties
  // the optional, and a string replaces it.
  std::optional<std::string> Note{"unset"};
  // A plain string cannot hold null, so null for this optional key must leave the preset in place.
  std::string Kept{"kept"};
  std::vector<wireItem> Items{};
  std::optional<wireItem> Extra{};
  std::map<std::string, std::string> Attributes{};
  // Keeps the JSON text of its value undecoded.
  wireRaw Result{};
};

// req makes a missing key fail the decoding, opt lets it pass. The kinds of the values follow from
// the types of the members.
void read(wireReader& r, wireDoc& w) {
  r.req("name", w.Name);
  r.req("flag", w.Flag);
  r.req("count", w.Count);
  r.opt("note", w.Note);
  r.opt("kept", w.Kept);
  r.req("items", w.Items);
  r.opt("extra", w.Extra);
  r.opt("attributes", w.Attributes);
  r.opt("result", w.Result);
}

// A valid document with the required keys filled in. The added members go in just before the
// closing brace, so the argument must begin with a comma unless it is empty.
std::string doc(const std::string& members) {
  return R"({"name":"n","flag":true,"count":3,"items":[)"
         R"({"ref":"a","amount":{"amount_minor":1999,"currency":"USD"}}])" +
         members + "}";
}

TEST(Decode, ReadsEveryValueType) {
  // The keys of the second item's amount and of the item itself come in another order than in the
  // first. Unknown keys are passed over at both levels, even when they hold numbers too large for
  // a double such as 1e309.
  const std::string body =
      R"( { "name" : "caf\u00e9", "flag": false, "count": -12, "note": null, "kept": null,)"
      R"( "items": [ {"ref":"a","amount":{"amount_minor":1999,"currency":"USD"},"x":1},)"
      R"( {"amount":{"currency":"JPY","amount_minor": 0},"ref":"b"} ],)"
      R"( "extra": {"ref":"c","amount":{"amount_minor":5,"currency":"EUR"}},)"
      R"( "attributes": {"tier":"gold", "seats": 3 , "vip":true},)"
      R"( "result": { "status" : "pending" },)"
      R"( "unknown": {"deep":[1e309,-1e400,1e-400,123456789012345678901234567890]} } )";
  wireDoc w;
  ASSERT_TRUE(decode(body, w));
  EXPECT_EQ(w.Name, "caf\xC3\xA9");
  EXPECT_FALSE(w.Flag);
  EXPECT_EQ(w.Count, -12);
  EXPECT_FALSE(w.Note);
  // The body gives null for this key, and the preset survives.
  EXPECT_EQ(w.Kept, "kept");
  ASSERT_EQ(w.Items.size(), 2u);
  EXPECT_EQ(w.Items[1].Ref, "b");
  EXPECT_EQ(w.Items[1].Amount.AmountMinor, "0");
  EXPECT_EQ(w.Items[1].Amount.Currency, "JPY");
  ASSERT_TRUE(w.Extra);
  EXPECT_EQ(w.Extra->Amount.AmountMinor, "5");
  // Attribute values stay as JSON text: the string keeps its quotes, while the blanks around 3 are
  // dropped. The attributes rule relies on this to tell a string from a number.
  const std::map<std::string, std::string> attrs{
      {"tier", "\"gold\""}, {"seats", "3"}, {"vip", "true"}};
  EXPECT_EQ(w.Attributes, attrs);
  // Blanks inside the value are kept byte for byte; only those around it are left out.
  EXPECT_EQ(w.Result.JSON, R"({ "status" : "pending" })");

  wireDoc absent;
  ASSERT_TRUE(decode(doc(""), absent));
  EXPECT_EQ(absent.Note, "unset");  // an absent key leaves the target as it was
  EXPECT_FALSE(absent.Extra);
  EXPECT_TRUE(absent.Result.JSON.empty());
  wireDoc nullResult;
  ASSERT_TRUE(decode(doc(R"(,"result":null)"), nullResult));
  // For an optional key null counts like an absent one, so the raw text stays empty.
  EXPECT_TRUE(nullResult.Result.JSON.empty());
}

// Both keys are required, yet both members can take null: presence and value are separate
// questions.
struct wireNullable {
  std::optional<std::string> Value{"unset"};
  wireRaw Raw{};
};

void read(wireReader& r, wireNullable& w) {
  r.req("value", w.Value);
  r.req("raw", w.Raw);
}

TEST(Decode, RequiredKeysThatAdmitNull) {
  wireNullable w;
  ASSERT_TRUE(decode(R"({"value":null,"raw":null})", w));
  EXPECT_FALSE(w.Value);
  // Unlike with an optional key, null is kept here as its own text of four letters.
  EXPECT_EQ(w.Raw.JSON, "null");
  // Decoding into the same object again replaces what the first body left in it.
  ASSERT_TRUE(decode(R"({"value":"v","raw":[1, 2]})", w));
  EXPECT_EQ(w.Value, "v");
  EXPECT_EQ(w.Raw.JSON, "[1, 2]");
  // Each of these two bodies lacks one of the keys, and null for the other does not make up for
  // it.
  EXPECT_FALSE(decode(R"({"raw":1})", w));
  EXPECT_FALSE(decode(R"({"value":null})", w));
}

TEST(Decode, Failures) {
  // Faults of structure or type share this one text. Only the amount token keeps the more precise
  // codes of its own rule.
  const Want undecodable{"schema_invalid", "body does not decode"};
  const Want notInteger{"amount_not_integer", "amount_minor is not an integer token"};
  // A document with the given items.
  auto items = [](const std::string& list, const std::string& name = "\"n\"") {
    return R"({"name":)" + name + R"(,"flag":true,"count":3,"items":[)" + list + "]}";
  };
  auto item = [](const std::string& ref, const std::string& amount) {
    return R"({"ref":")" + ref + R"(","amount":)" + amount + "}";
  };
  // Puts the token unquoted into an otherwise valid document, so only the token can be the reason
  // for a failure.
  auto money = [&](const std::string& token) {
    return items(item("a", R"({"amount_minor":)" + token + R"(,"currency":"USD"})"));
  };
  struct Case {
    std::string name;
    std::string body;
    Want want;
  };
  // An amount token of the wrong type, even null or an object, is reported as no integer, but an
  // amount key that is missing is a fault of structure. The plain count takes no detour through
  // floating point: 3.0 and 1e2 are refused although both are whole. Bytes after the document fail
  // too, including a second valid document.
  const Case cases[] = {
      {"amount_fraction", money("1999.0"), notInteger},
      {"amount_exponent", money("1.999e3"), notInteger},
      {"amount_quoted", money("\"12\""), notInteger},
      {"amount_null", money("null"), notInteger},
      {"amount_object", money("{}"), notInteger},
      {"amount_overflow",
       money("9223372036854775808"),
       {"amount_overflow", "amount_minor is outside int64"}},
      {"amount_negative", money("-1"), {"schema_invalid", "amount_minor is negative"}},
      {"amount_missing", items(item("a", R"({"currency":"USD"})")), undecodable},
      {"currency_not_a_string", items(item("a", R"({"amount_minor":1,"currency":7})")),
       undecodable},
      {"required_missing", R"({"flag":true,"count":3,"items":[]})", undecodable},
      {"required_null", R"({"name":null,"flag":true,"count":3,"items":[]})", undecodable},
      {"string_as_number", R"({"name":5,"flag":true,"count":3,"items":[]})", undecodable},
      {"bool_as_string", R"({"name":"n","flag":"true","count":3,"items":[]})", undecodable},
      {"integer_fraction", R"({"name":"n","flag":true,"count":3.0,"items":[]})", undecodable},
      {"integer_exponent", R"({"name":"n","flag":true,"count":1e2,"items":[]})", undecodable},
      {"integer_overflow", R"({"name":"n","flag":true,"count":9223372036854775808,"items":[]})",
       undecodable},
      {"array_as_object", R"({"name":"n","flag":true,"count":3,"items":{}})", undecodable},
      {"item_not_object", R"({"name":"n","flag":true,"count":3,"items":[1]})", undecodable},
      {"optional_wrong_type", doc(R"(,"note":1)"), undecodable},
      {"attributes_not_object", doc(R"(,"attributes":[])"), undecodable},
      {"top_level_array", "[]", undecodable},
      {"empty", "", undecodable},
      {"malformed", R"({"name":)", undecodable},
      {"trailing_bytes", doc("") + "x", undecodable},
      {"two_documents", doc("") + doc(""), undecodable},
      {"invalid_utf8", doc(",\"note\":\"\xC3\""), undecodable},
      // The first failure ends the reading: a later hook does not replace it, and the first of
      // two hooks wins.
      {"type_failure_before_hook",
       items(item("a", R"({"amount_minor":1.5,"currency":"USD"})"), "1"), undecodable},
      {"first_hook_wins",
       items(item("a", R"({"amount_minor":1.5,"currency":"USD"})") + "," +
             item("b", R"({"amount_minor":99999999999999999999,"currency":"USD"})")),
       notInteger},
  };
  for (const Case& c : cases) {
    // A new target for each case, so nothing read from an earlier body can affect it.
    wireDoc w;
    Status s = decode(c.body, w);
    expectOutcome(s ? std::nullopt : std::optional<Error>(s.error()), c.want, c.name);
  }
}

// The limit counts the root object as a level of its own, so the deepest body accepted has
// kMaxDecodeDepth - 1 arrays inside it.
TEST(Decode, NestingDepth) {
  auto nested = [](std::size_t depth) {
    return doc(",\"deep\":" + std::string(depth, '[') + std::string(depth, ']'));
  };
  wireDoc w;
  // The root object plus 64 arrays, as deep as the size guard lets a body nest.
  EXPECT_TRUE(decode(nested(64), w));
  EXPECT_TRUE(decode(nested(kMaxDecodeDepth - 1), w));
  // One array more than the line above, and the body is refused.
  EXPECT_FALSE(decode(nested(kMaxDecodeDepth), w));
  // 200000 brackets that are never closed must come back as an ordinary error; following each with
  // a nested call could exhaust the stack.
  Status deep = decode(std::string(200000, '['), w);
  expectOutcome(deep ? std::nullopt : std::optional<Error>(deep.error()),
                {"schema_invalid", "body does not decode"}, "very deep");
}

// Mutated bodies: decoding returns a value or a violation, never throws or crashes.
TEST(Decode, HostileBodiesYieldErrorValues) {
  // A valid body to start from, with escapes, a nested record, attributes and a raw value, so that
  // small edits reach the different reading paths.
  const std::string seed =
      doc(R"(,"note":"x\u0041\n","extra":{"ref":"c","amount":{"amount_minor":5,"currency":"EUR"}},)"
          R"("attributes":{"a":[{"b":null}]},"result":{"status":"pending"})");
  // Structure characters, the parts of numbers, the letters of true, false and null, and three
  // bytes that break UTF-8 on their own.
  const std::string alphabet = "{}[]\",:\\0123456789eE+-.tfnul \x80\xC3\xFF";
  // The generator is used directly and reduced by remainder, without a distribution, so the same
  // bodies arise with any standard library.
  std::mt19937 rng(20261015);
  for (int round = 0; round < 5000; round++) {
    std::string body = seed;
    int edits = 1 + static_cast<int>(rng() % 6);
    // Stops once the body is empty, because a remainder by a size of zero is undefined.
    for (int e = 0; e < edits && !body.empty(); e++) {
      std::size_t at = rng() % body.size();
      char c = alphabet[rng() % alphabet.size()];
      // Overwrites, inserts, deletes one to eight bytes, or cuts the rest off. Deletion stops at
      // the end of the string by itself, and a cut at position 0 leaves an empty body.
      switch (rng() % 4) {
        case 0: body[at] = c; break;
        case 1: body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: body.erase(at, 1 + rng() % 8); break;
        default: body = body.substr(0, at); break;
      }
    }
    wireDoc w;
    Status s = decode(body, w);
    // Some edits leave a valid body, for instance a changed letter inside a string, so success is
    // an accepted outcome.
    if (s) continue;
    std::optional<violation> v = asViolation(s.error());
    ASSERT_TRUE(v) << body;
    // These codes are the full range that decoding this document may report. A new one has to be
    // added here.
    EXPECT_TRUE(v->detail == "schema_invalid" || v->detail == "amount_not_integer" ||
                v->detail == "amount_overflow")
        << v->detail << ": " << body;
  }
}

// ---- References -------------------------------------------------------------------------------

TEST(ValidReference, Table) {
  struct Case {
    std::string ref;
    bool valid;
  };
  // Thirteen digits make a run when at most three separators stand between neighbours, so three
  // dots still join the groups and four do not. A letter after the UUID takes away its exemption,
  // and its digits 456-426614174000 then count as a run of 15.
  const Case cases[] = {
      {"cus_1", true},
      {"A", true},
      {"9.a_b:c-d", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"_cus", false},
      {".cus", false},
      {"-cus", false},
      {"cus 1", false},
      {"cus/1", false},
      {"cüs", false},
      {"cus\n", false},
      // Runs of digits: eleven and twelve pass, thirteen fail, also joined by separators.
      {"ord_20261015000", true},
      {"ord_202610150001", true},
      {"ord_2026101500012", false},
      {"112-3456789-1234567", false},
      {"4111.1111.1111.1111", false},
      {"4111...1111...1111...1111", false},
      {"4111....1111....1111....1111", true},  // four separators break the run
      {"1234567890123", false},
      // A canonical UUID passes in one case; mixed case is card-shaped.
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000x", false},
      {"123e4567-E89B-42D3-A456-426614174000", false},
      {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0 is not canonical
      {"11111111-1111-1111-8111-111111111111", true},
  };
  // The answer is yes or no only; checkRefField gives the reason for a refusal.
  for (const Case& c : cases) EXPECT_EQ(ValidReference(c.ref), c.valid) << c.ref;
}

TEST(CardShapedRef, UUIDWithDigitRunIsNotCardShaped) {
  // The groups join into far more than thirteen digits, and only the UUID form keeps this from
  // being card-shaped.
  EXPECT_FALSE(cardShapedRef("11111111-1111-1111-8111-111111111111"));
  // The last group is one digit short, so this is no UUID, and its 31 digits joined by hyphens
  // count as a run.
  EXPECT_TRUE(cardShapedRef("11111111-1111-1111-8111-11111111111"));
  EXPECT_FALSE(cardShapedRef("abc"));
}

}  // namespace
}  // namespace tallyvet::merchant
