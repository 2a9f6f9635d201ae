/*
 * Checks the JSON text that EncodeJSON makes from the client's records. A shared sample
 * transaction is compared with its full expected text, then altered to test equality and invalid
 * UTF-8. The last test parses the encodings of several records and counts their members.
 * EncodeJSON returns an optional, so a record that cannot be encoded gives nothing instead of a
 * partial text.
 */
#include "psp/encode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace tallyvet::psp {
namespace {

// The parse result is dereferenced without a check, so pass only valid RFC 3339 text.
Time at(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

Transaction transaction() {
  Transaction t;
  t.ProviderID = "ch_1";
  t.CustomerProviderID = "cus_1";
  t.State = TransactionState("succeeded");
  t.Amount = {1999, "USD"};
  t.Refunded = {500, "USD"};
  t.Description = "Plan \"Pro\" <annual> & more";
  // Encoded in UTC with the fraction kept: 12:00:00.5 at +02:00 becomes 10:00:00.5Z.
  t.OccurredAt = at("2026-10-15T12:00:00.5+02:00");
  // The empty key is written as "" and the missing reversal time as null, so neither member is
  // left out.
  t.Refunds.push_back(ReportedRefund{at("2026-10-16T00:00:00Z"), {500, "USD"}, "", std::nullopt});
  t.Settlement = Settlement{{1800, "EUR"}, "0.9"};
  // Deliberately not in alphabetical order, because the encoding sorts attributes by name:
  // x_count, x_tier, x_vip. The value types are spelt out so that text, number and boolean each
  // keep their JSON form.
  t.Attributes = {{"x_tier", std::string("gold")}, {"x_count", std::int64_t{-3}}, {"x_vip", true}};
  t.CheckoutEmail = "never@example.com";  // never encoded
  return t;
}

// Compares the whole text, so a reordered, renamed, added or dropped member fails here.
TEST(Encode, TransactionInDeclarationOrder) {
  EXPECT_EQ(
      EncodeJSON(transaction()),
      R"({"ProviderID":"ch_1","CustomerProviderID":"cus_1","SubscriptionProviderID":"",)"
      R"("State":"succeeded","Amount":{"Minor":1999,"Currency":"USD"},)"
      R"("Refunded":{"Minor":500,"Currency":"USD"},"Disputed":false,)"
      R"("Description":"Plan \"Pro\" \u003cannual\u003e \u0026 more","CardLast4":"",)"
      R"("CardBrand":"","OccurredAt":"2026-10-15T10:00:00.5Z","OrderRef":"","ProductType":"",)"
      R"("ChargeType":"","Processor":"","RefundRoute":"",)"
      R"("Refunds":[{"At":"2026-10-16T00:00:00Z","Amount":{"Minor":500,"Currency":"USD"},)"
      R"("IdempotencyKey":"","ReversedAt":null}],)"
      R"("Settlement":{"Amount":{"Minor":1800,"Currency":"EUR"},"Rate":"0.9"},)"
      R"("Attributes":{"x_count":-3,"x_tier":"gold","x_vip":true}})");
}

// Equal values encode alike: the instant, not its offset, counts.
TEST(Encode, EqualValuesEqualEncodings) {
  Transaction a = transaction();
  Transaction b = a;
  b.OccurredAt = at("2026-10-15T10:00:00.500Z");
  EXPECT_EQ(EncodeJSON(a), EncodeJSON(b));
  // Guards against an encoding that ignores a field: removing the settlement must change the text.
  b.Settlement.reset();
  EXPECT_NE(EncodeJSON(a), EncodeJSON(b));
}

TEST(Encode, NoEncodingForATextThatIsNotUTF8) {
  Transaction t = transaction();
  // A lead byte without its continuation byte, so the text ends in the middle of a character.
  t.Description = "caf\xc3";
  EXPECT_EQ(EncodeJSON(t), std::nullopt);
  t.Description = "caf\u00e9";
  EXPECT_TRUE(EncodeJSON(t));
  Customer c;
  // The bad byte sits inside an attribute value, and still the whole customer has no encoding.
  c.Attributes = {{"x_note", std::string("\xff")}};
  EXPECT_EQ(EncodeJSON(c), std::nullopt);
  EXPECT_EQ(EncodeJSON(std::string_view("\xff")), std::nullopt);
  EXPECT_EQ(EncodeJSON(std::string_view("a\"b")), R"("a\"b")");
}

// Every record the client returns encodes as one JSON object whose members are its fields.
TEST(Encode, EveryRecordIsAJSONObject) {
  Operation op;
  op.Status = OperationStatus("succeeded");
  op.Refund = RefundResult{};
  op.Refusal = Refusal{"c", RefusalClass("permanent"), "m"};
  Subscription sub;
  sub.LastCharge = SubscriptionCharge{};
  sub.Price = money::Amount{100, "JPY"};
  TransactionList list{{transaction(), transaction()}, {sub}};
  AttemptPage page;
  page.Attempts.resize(2);
  // An explicit zero score, while the first attempt keeps its default.
  page.Attempts[1].RiskScore = 0;
  const struct {
    const char* name;
    std::optional<std::string> encoding;
    // Counts top-level members only, so adding or removing an encoded field means changing the
    // number here.
    std::size_t members;
  } cases[] = {
      {"description", EncodeJSON(MerchantDescription{}), 3},
      {"customer", EncodeJSON(Customer{}), 8},
      {"transaction list", EncodeJSON(list), 2},
      {"subscription", EncodeJSON(sub), 16},
      {"operation", EncodeJSON(op), 6},
      {"cancel result", EncodeJSON(SubscriptionResult{}), 15},
      {"attempt page", EncodeJSON(page), 5},
      {"attempt", EncodeJSON(PaymentAttempt{}), 54},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must hold before the encoding is dereferenced and parsed.
    ASSERT_TRUE(c.encoding);
    const nlohmann::json j = nlohmann::json::parse(*c.encoding);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), c.members);
  }
  EXPECT_EQ(EncodeJSON(std::vector<std::string>{"cus_1", "cus_2"}), R"(["cus_1","cus_2"])");
}

}  // namespace
}  // namespace tallyvet::psp
