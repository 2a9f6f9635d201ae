// The answer pipeline: size bounds, the key check, lenient validation and the problem
// sentences; receipts and their digests; answer slots.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "contracts/jsonguard/jsonguard.h"
#include "contracts/schemas/corpus.h"
#include "contracts/schemas/schemas.h"
#include "merchant/harness.h"
#include "merchant/internal/answer_slots.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/guard.h"
#include "merchant/internal/schema.h"
#include "psp/encode.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::IsOk;

using namespace internal;

using namespace mtest;
using nlohmann::json;
using std::chrono::milliseconds;

// Parsing throws when the file is absent, empty or malformed, so a missing sample ends the calling
// test with an exception instead of letting it run on an empty document.
json corpus(const std::string& file) {
  std::ifstream in(TALLYVET_SOURCE_DIR "/contracts/mcpcorpus/" + file);
  return json::parse(in);
}

// The violation of a failed answer check: its cause is the failure itself ("schema: <where>").
violation failure(std::string_view doc, const std::string& body) {
  Status s = validateAnswer(doc, body);
  // The checks here are EXPECT, not ASSERT, because an ASSERT returns void and this helper returns
  // a value. When the check unexpectedly passes or the failure carries no location, an empty
  // violation comes back, so the caller's own comparisons run on empty fields and nothing null is
  // dereferenced.
  EXPECT_FALSE(s) << body;
  if (s) return {};
  std::optional<violation> v = asViolation(s.error());
  EXPECT_TRUE(v && v->where) << s.error().Text();
  return v && v->where ? *v : violation{};
}

TEST(Validators, BuiltOnceWithBoundsAndDeclaredNames) {
  auto v = contractValidators();
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)->bounds.size(), 10u);
  // Item limits are kept per document and keyed by the JSON pointer of the array they bound, so
  // the same field name may have another limit in another document.
  EXPECT_EQ((*v)->bounds.at("transaction-list.json").Items.at("/transactions"), 50);
  EXPECT_EQ((*v)->bounds.at("describe.json").Items.at("/currencies"), 200);
  for (const char* name : {"currency", "amount_minor", "transactions", "error", "retryable"}) {
    EXPECT_EQ((*v)->declared.count(name), 1u) << name;
  }
  EXPECT_TRUE(std::is_sorted((*v)->declaredList.begin(), (*v)->declaredList.end()));
  EXPECT_TRUE((*v)->cached("false|customer.json"));
  EXPECT_TRUE((*v)->cached("true|tool-inputs.json#/$defs/refund"));
  // Compares addresses, not contents: both calls must hand out the same built object, so the
  // schemas are compiled once and shared.
  EXPECT_EQ(contractValidators()->get(), v->get());
}

TEST(Validators, ABrokenContractFailsToBuild) {
  auto resources = schemas::MerchantProviderV1Resources();
  ASSERT_TRUE(resources);
  // A copy, so the damage below stays in this test and the shared resources the other tests build
  // from are untouched.
  auto broken = *resources;
  broken[std::string(schemas::kContractBase) + "defs.json"] = "{not json";
  auto v = buildValidators(broken);
  ASSERT_FALSE(v);
  // Finding the prefix with rfind at position 0 is a starts-with test. It pins which schema is
  // named and leaves the parser's own wording after the colon free to change.
  EXPECT_EQ(v.error().Text().rfind(
                "merchant: schema " + std::string(schemas::kContractBase) + "defs.json: ", 0),
            0u)
      << v.error().Text();
  auto missing = *resources;
  missing.erase(std::string(schemas::kContractBase) + "operation.json");
  EXPECT_FALSE(buildValidators(missing));
}

// A failed build is remembered like a successful one. Two threads ask at the same time and must
// share one run of the builder, and a third call with a builder that would succeed must still get
// the first error.
TEST(Validators, AFailedBuildStaysFailed) {
  buildOnce once;
  std::atomic<int> builds{0};
  Error broken = Error::New("merchant: schema defs.json: not a JSON document");
  auto build = [&]() -> buildOnce::Built {
    builds++;
    // Keeps the first build running long enough for the other thread to arrive during it. The
    // expected results do not depend on that: if the threads miss each other, the second one finds
    // the stored failure and the count is still 1.
    std::this_thread::sleep_for(milliseconds(20));
    return Fail(broken);
  };
  auto other = std::async(std::launch::async, [&] { return once.get(build); });
  auto first = once.get(build);
  auto second = other.get();
  // This builder would return working validators. Getting the old error back shows that it is not
  // run once a result is stored.
  auto later = once.get([]() -> buildOnce::Built { return contractValidators(); });
  EXPECT_EQ(builds.load(), 1);
  for (const auto* r : {&first, &second, &later}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().SameAs(broken));
  }
}

TEST(Validators, EveryCorpusAnswerPasses) {
  auto c = schemas::MCPAnswerCorpus();
  ASSERT_TRUE(c);
  int n = 0;
  for (const auto& [doc, items] : **c) {
    for (const auto& item : items) {
      Status s = validateAnswer(doc, item.doc);
      EXPECT_THAT(s, IsOk()) << item.label;
      n++;
    }
  }
  // Pins the size of the corpus, since an empty or shortened one would let the loop above pass
  // without checking much. Adding or removing a sample means changing this number.
  EXPECT_EQ(n, 28);
}

TEST(KeyCheck, RepeatedAndCaseVariantKeys) {
  std::string tx = corpus("transaction.renewal.json").dump();
  // The same key twice, with equal values.
  std::string repeated = tx;
  // The edit is made on the text because a json object cannot hold the same key twice. The compact
  // dump has no spaces, so the pattern is exactly 16 characters: 10 for the quoted key, 1 for the
  // colon and 5 for the quoted value. If the sample lacked this text, replace would throw.
  repeated.replace(repeated.find("\"currency\":\"USD\""), 16,
                   "\"currency\":\"USD\",\"currency\":\"USD\"");
  EXPECT_EQ(failure("transaction.json", repeated).where, "an object repeats a key");
  // A declared name in another letter case, also when written with an escape.
  std::string variant = tx;
  variant.replace(variant.find("\"currency\""), 10, "\"Currency\"");
  EXPECT_EQ(failure("transaction.json", variant).where,
            "a key differs from a declared property only by case");
  std::string escaped = tx;
  escaped.replace(escaped.find("\"currency\""), 10, "\"\\u0043urrency\"");
  EXPECT_EQ(failure("transaction.json", escaped).where,
            "a key differs from a declared property only by case");
  // A key the contract declares nowhere passes the key and the schema check.
  json extra = corpus("transaction.renewal.json");
  // One unknown member goes at the root and one into a nested object, so leniency has to hold at
  // both levels.
  extra["merchant_note_xyz"] = "hello";
  extra["amount"]["merchant_note_xyz"] = 1;
  EXPECT_TRUE(validateAnswer("transaction.json", extra.dump()));
  // The envelope reader uses the same check.
  EXPECT_TRUE(exactKeys(R"({"error":{"code":"x","message":"m"}})"));
  // Neither key repeats the other exactly, yet "CODE" matches the declared "code" in all but case.
  // The next body is cut off, and text that cannot be parsed fails the check as well.
  EXPECT_FALSE(exactKeys(R"({"error":{"code":"x","CODE":"y"}})"));
  EXPECT_FALSE(exactKeys(R"({"error":)"));
}

// The same tree, value types included (the parser's == calls 1 and 1.0 equal).
void expectSameTree(const json& a, const json& b, const std::string& at = "") {
  // An ASSERT leaves only the current call of this recursive helper. After a mismatch the callers
  // go on with the remaining siblings, so one run may report several differences, each with its
  // path.
  ASSERT_EQ(a.type(), b.type()) << "at '" << at << "': " << a.dump() << " / " << b.dump();
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << at;
    // Objects of this json type keep their keys sorted, so walking both in step pairs equal keys
    // whatever their order in the text. The size check above is needed because only the first
    // iterator is tested against its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      ASSERT_EQ(ia.key(), ib.key()) << at;
      expectSameTree(ia.value(), ib.value(), at + "/" + ia.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << at;
    for (std::size_t i = 0; i < a.size(); i++) {
      expectSameTree(a[i], b[i], at + "/" + std::to_string(i));
    }
  } else if (a.is_number_float()) {
    // Bit for bit: -0.0 and 0.0 are told apart.
    EXPECT_EQ(std::signbit(a.get<double>()), std::signbit(b.get<double>())) << at;
    EXPECT_EQ(a.get<double>(), b.get<double>()) << at;
  } else {
    EXPECT_EQ(a, b) << at;
  }
}

// The key check builds its own tree while reading, and this test holds that tree against the one
// from decodeJSON. If they differed, validation would judge another value than the one a decoder
// later reads.
TEST(KeyCheck, ReadsTheTreeTheParserReads) {
  auto v = contractValidators();
  ASSERT_THAT(v, IsOk());
  // The integers sit on both sides of the 64-bit limits. 9223372036854775807 is the largest signed
  // value and the next number up fits only an unsigned one; 18446744073709551615 is the largest
  // unsigned value and the next fits neither. At each step both readers must choose the same
  // number type. Other rows cover escapes, empty containers and documents that are a lone scalar.
  const std::vector<std::string> bodies = {
      corpus("transaction.renewal.json").dump(),
      corpus("describe.full.json").dump(2),
      R"({"n":[0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,
          18446744073709551615,18446744073709551616,-9223372036854775809,
          0.5,-0.0,1e2,1E-2,2.5e+3,1e309,-1e400,1e-400,-4.9e-324,2.2250738585072014e-308,
          123456789012345678901234567890,0.1,3.141592653589793238462643383279]})",
      R"({"s":["", "plain", "tab\there", "\u00e9t\u00e9", "\ud83d\ude00", "é", "\"q\"",
          "\\", "\/"], "\u006bey": {"nested": [[], {}, [null, true, false]]}})",
      R"("a string alone")",
      "  42  ",
      "-1.5e-3",
      "null",
      R"([{"a":{"b":{"c":[1,[2,[3,{"d":"e"}]]]}}}])",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Result<json> one = keyedDocument(body, **v);
    ASSERT_THAT(one, IsOk());
    std::optional<json> parsed = decodeJSON(body);
    ASSERT_TRUE(parsed.has_value());
    expectSameTree(*one, *parsed);
  }
  // What the reading refuses, and in which words.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"a":1,"a":2})", "an object repeats a key"},
      {R"({"a":1,"\u0061":2})", "an object repeats a key"},
      {R"({"Currency":1,"Currency":2})", "a key differs from a declared property only by case"},
      {R"({"x":{"Currency":1}})", "a key differs from a declared property only by case"},
      {R"({"a":)", "not a JSON document"},
      {R"({"a":"\ud800"})", "not a JSON document"},
      {"[1,2]x", "not a JSON document"},
  };
  for (const auto& [body, where] : refused) {
    SCOPED_TRACE(body);
    Result<json> one = keyedDocument(body, **v);
    ASSERT_FALSE(one.has_value());
    std::optional<violation> got = asViolation(one.error());
    ASSERT_TRUE(got && got->where) << one.error().Text();
    EXPECT_EQ(*got->where, where);
  }
}

TEST(SizeBounds, WhereTexts) {
  json d = corpus("describe.full.json");
  d["currencies"] = json::array();
  // 201 entries are one more than the limit of 200 for /currencies, so this is the smallest array
  // that breaks it.
  for (int i = 0; i < 201; i++) d["currencies"].push_back("USD");
  violation big = failure("describe.json", d.dump());
  EXPECT_EQ(big.where, "an array or object larger than any the contract allows");
  ASSERT_TRUE(big.cause);
  // The guard's own error stays reachable through the cause, so code can test for the kind of
  // failure without matching the sentence.
  EXPECT_TRUE(Is(*big.cause, jsonguard::ErrTooManyItems)) << big.cause->Text();
  EXPECT_EQ(failure("describe.json", "").where, "not a JSON document");
  // The brackets are balanced, so this is well-formed JSON and only its 65 levels of nesting can
  // be the reason for the refusal.
  EXPECT_EQ(failure("describe.json", std::string(65, '[') + std::string(65, ']')).where,
            "nested deeper than an answer may be");
  // An exponent of 401 is refused here, while 1e400 and 1e-400 are accepted in the next test, so
  // the boundary lies between the two.
  EXPECT_EQ(failure("describe.json", R"({"contract_version":1e401})").where,
            "a number literal too long or with too large an exponent");
  EXPECT_FALSE(validateAnswer("error.json", "{}"));  // not an answer document
}

// Every number the size guard admits decodes: an exponent beyond the range of a double is no
// reason to call an answer "not a JSON document".
TEST(SizeBounds, NumbersBeyondADoubleDecode) {
  const std::string tx = corpus("transaction.renewal.json").dump();
  for (const char* number : {"1e309", "-1e400", "1e-400", "1E+400", "-0.5e-400", "123456789e300"}) {
    SCOPED_TRACE(number);
    // An extra member the contract declares nowhere passes.
    std::string extra = tx;
    // Position 1 is just after the opening brace. The trailing comma is valid because the sample
    // object already has members.
    extra.insert(1, std::string(R"("merchant_score_xyz":)") + number + ",");
    Status s = validateAnswer("transaction.json", extra);
    EXPECT_THAT(s, IsOk());
  }
  // A declared field holding one is checked like any other number.
  std::string huge = tx;
  // The dump sorts keys, so the first match is the one inside "amount", the field the expected
  // sentence names. The value runs from the colon to the next comma or closing brace, whichever
  // comes first, and is replaced as text because a json number could not carry the literal 1e309.
  const std::size_t at = huge.find(R"("amount_minor":)");
  ASSERT_NE(at, std::string::npos);
  const std::size_t value = at + std::string(R"("amount_minor":)").size();
  huge.replace(value, huge.find_first_of(",}", value) - value, "1e309");
  // 1e309 is above the largest double, about 1.8e308. It must still be reported as a range problem
  // of this field, not as a wrong type or an unreadable document.
  EXPECT_EQ(failure("transaction.json", huge).problem,
            "`amount.amount_minor` is outside the range the contract allows");
}

// One row takes a valid sample, spoils it with edit and gives the exact sentence expected. The
// card flag chooses the expected detail code: card_number_in_field when set, schema_invalid
// otherwise.
struct sentenceRow {
  const char* name;
  const char* doc;
  std::function<void(json&)> edit;
  const char* sentence;
  bool card;
};

// The test library finds this function by argument lookup and prints the row's name, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const sentenceRow& r, std::ostream* os) { *os << r.name; }

class Sentences : public ::testing::TestWithParam<sentenceRow> {};

TEST_P(Sentences, Row) {
  const sentenceRow& r = GetParam();
  // The sample has to be valid for the document under test, or the failure would not come from the
  // edit alone. A new document type in the table needs its own branch here, since other names fall
  // through to the transaction sample.
  std::string file = std::string(r.doc) == "transaction-list.json" ? "transaction-list.recent.json"
                     : std::string(r.doc) == "customer.json"       ? "customer.with-history.json"
                                                                   : "transaction.renewal.json";
  json doc = corpus(file);
  // The edit gets a reference to the whole document, so a row can replace the root itself, as
  // root_type does with an array.
  r.edit(doc);
  violation e = failure(r.doc, doc.dump());
  EXPECT_EQ(e.problem, r.sentence) << e.where.value_or("");
  EXPECT_EQ(e.detail, r.card ? "card_number_in_field" : "schema_invalid");
}

// Sentences may name declared fields but not keys the merchant made up: the bytes E2 80 A6 are an
// ellipsis standing in for the attribute's name. The card rows show that digits count across
// separators, as ord-4111.1111.1111.1111 has 16 of them split by dots. Row names become test
// names, so they may use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Sentences,
    ::testing::Values(
        sentenceRow{"type", "transaction.json",
                    [](json& d) { d["amount"]["amount_minor"] = "1999"; },
                    "`amount.amount_minor` must be an integer, not a string", false},
        sentenceRow{"one_missing", "transaction-list.json",
                    [](json& d) { d["transactions"][0].erase("state"); },
                    "`transactions[0].state` is missing", false},
        sentenceRow{"three_missing", "transaction-list.json",
                    [](json& d) {
                      // With several fields missing, one sentence lists them all and ends in "are
                      // missing" instead of "is missing".
                      d["transactions"][0].erase("state");
                      d["transactions"][0].erase("amount");
                      d["transactions"][0].erase("created_at");
                    },
                    "`transactions[0].state`, `transactions[0].amount`, "
                    "`transactions[0].created_at` are missing",
                    false},
        sentenceRow{"missing_at_root", "transaction.json", [](json& d) { d.erase("disputed"); },
                    "`disputed` is missing", false},
        sentenceRow{
            "attribute_value", "transaction.json",
            [](json& d) { d["attributes"]["secret_name"] = nullptr; },
            "`attributes.\xE2\x80\xA6` must be a string or an integer or a boolean, not null",
            false},
        sentenceRow{"attribute_key", "transaction.json",
                    [](json& d) { d["attributes"]["Bad-Key"] = 1; },
                    "`attributes` has a key the contract does not allow", false},
        sentenceRow{"card_number_ref", "transaction.json",
                    [](json& d) { d["transaction_ref"] = "4111111111111111"; },
                    "`transaction_ref` holds a run of 13 or more digits (a card number); see "
                    "References in the guide",
                    true},
        sentenceRow{"card_number_nullable_ref", "transaction-list.json",
                    [](json& d) { d["transactions"][1]["order_ref"] = "ord-4111.1111.1111.1111"; },
                    "`transactions[1].order_ref` holds a run of 13 or more digits (a card "
                    "number); see References in the guide",
                    true},
        sentenceRow{"enum", "transaction.json", [](json& d) { d["state"] = "done"; },
                    "`state` is not one of the values the contract allows", false},
        sentenceRow{"pattern", "transaction.json", [](json& d) { d["card_last4"] = "42"; },
                    "`card_last4` does not have the form the contract requires", false},
        sentenceRow{"range", "transaction.json", [](json& d) { d["amount"]["amount_minor"] = -1; },
                    "`amount.amount_minor` is outside the range the contract allows", false},
        sentenceRow{"format", "transaction.json", [](json& d) { d["created_at"] = "yesterday"; },
                    "`created_at` is not a valid date-time", false},
        sentenceRow{"root_type", "transaction.json", [](json& d) { d = json::array(); },
                    "the answer must be an object, not an array", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sentences, Locations) {
  json d = corpus("transaction.renewal.json");
  d["amount"]["amount_minor"] = "1999";
  violation e = failure("transaction.json", d.dump());
  // The location is a place in the schema, not in the answer. The check ran on transaction.json,
  // but the rule that failed is in the shared money definition, so defs.json is named.
  EXPECT_EQ(e.where, "defs.json#/$defs/money/properties/amount_minor/type");
  ASSERT_TRUE(e.cause);
  EXPECT_EQ(e.cause->Text(), "schema: defs.json#/$defs/money/properties/amount_minor/type");
}

TEST(Sentences, FieldPathsNeverEchoUnknownKeys) {
  auto v = contractValidators();
  ASSERT_TRUE(v);
  const auto& declared = (*v)->declared;
  const std::string ell = "\xE2\x80\xA6";
  EXPECT_EQ(fieldPath("", declared), "");
  EXPECT_EQ(fieldPath("/transactions/0/amount/amount_minor", declared),
            "transactions[0].amount.amount_minor");
  EXPECT_EQ(fieldPath("/transactions/12/refunds/3", declared), "transactions[12].refunds[3]");
  // Only the undeclared part is hidden; a declared name after it is still shown.
  EXPECT_EQ(fieldPath("/secret_thing/state", declared), ell + ".state");
  // Under attributes the keys are free, so even "state", declared elsewhere, is hidden there, and
  // "1234" is treated as a key and not as an index.
  EXPECT_EQ(fieldPath("/attributes/state", declared), "attributes." + ell);
  EXPECT_EQ(fieldPath("/attributes/1234", declared), "attributes." + ell);
  // A number this long is not shown as an index, unlike the 12 above, and is hidden like an
  // unknown key.
  EXPECT_EQ(fieldPath("/transactions/12345", declared), "transactions." + ell);
  EXPECT_EQ(typeNames({"string", "null"}), "a string or null");
  EXPECT_EQ(typeName("tuple"), "another type");
}

// ---- The pipeline through exchange ------------------------------------------------------------

TEST(Pipeline, SchemaFailuresAreContractViolations) {
  clientHarness h;
  json d = corpus("describe.full.json");
  std::string repeated = d.dump();
  // Replacing zero characters inserts, so the original member stays and the object now has
  // contract_version twice.
  repeated.replace(repeated.find("\"contract_version\""), 0, "\"contract_version\":\"1.0\",");
  json card = d;
  card["currencies"][0] = 5;
  // Scripted answers are served in order, one per call: the first describe gets the repeated key
  // and the second the wrong type.
  h.server.script({{200, repeated}, {200, card.dump()}});
  Answer<std::string> a = h.describe(caseContext());
  ASSERT_TRUE(a.err);
  EXPECT_FALSE(a.value);
  EXPECT_TRUE(Is(*a.err, psp::ErrContractViolation));
  EXPECT_FALSE(As<psp::ProviderError>(*a.err)->Retryable);
  EXPECT_EQ(h.recorder->records[0].Outcome, "contract_violation");
  EXPECT_EQ(h.recorder->records[0].Detail, "schema_invalid");
  Answer<std::string> b = h.describe(caseContext());
  ASSERT_TRUE(b.err);
  std::optional<violation> v = asViolation(*b.err);
  ASSERT_TRUE(v) << b.err->Text();
  EXPECT_EQ(v->problem, "`currencies[0]` must be a string, not an integer");
}

TEST(Pipeline, CardNumberDetailAndMutationOutcome) {
  clientHarness h;
  callSpec prepared = h.refundSpec("k1");
  json answer = json::parse(refundAnswer(prepared.key));
  // The answer is otherwise a normal one for this key, so the card number is its only fault.
  answer["refund_ref"] = "4111111111111111";
  h.server.script({{200, answer.dump()}});
  Answer<std::string> a = h.refund(Context::Background());
  ASSERT_TRUE(a.err);
  // Both errors must be found in the chain. The merchant may have carried out the refund although
  // its answer is unusable, so the caller has to learn that the outcome is open as well as why.
  EXPECT_TRUE(Is(*a.err, psp::ErrOutcomeUnknown));
  EXPECT_TRUE(Is(*a.err, psp::ErrContractViolation));
  EXPECT_EQ(h.recorder->records[0].Detail, "card_number_in_field");
  EXPECT_EQ(h.recorder->records[0].IdempotencyKey, prepared.key);
}

// A decoder that reports its own outcome, count and breach.
TEST(Pipeline, DecodedOutcomeCountBreachAndDigest) {
  clientHarness h;
  h.server.script({{200, describeAnswer()}, {200, describeAnswer()}});
  Context ctx = caseContext();
  decoder<std::string> counting = [](std::string_view body) -> Result<decoded<std::string>> {
    decoded<std::string> d;
    d.value = std::string(body);
    d.count = 4;
    // An outcome set by the decoder replaces the usual one in the record but is not an error: the
    // call below still returns without err.
    d.outcome = Outcome("refused");
    d.detail = "already_canceled";
    return d;
  };
  Answer<std::string> a = exchange(ctx, *h.client, counting, h.describeSpec(ctx));
  ASSERT_FALSE(a.err);
  EXPECT_EQ(h.recorder->records[0].Outcome, "refused");
  EXPECT_EQ(h.recorder->records[0].Detail, "already_canceled");
  EXPECT_EQ(h.recorder->records[0].ResultCount, std::optional<std::int64_t>(4));
  // This decoder sets no digest form, so the digest covers the JSON encoding of the value. The
  // value is a string here, so the body is encoded once more, as a quoted JSON string.
  EXPECT_EQ(a.receipt.Digest, digest(*psp::EncodeJSON(describeAnswer())));
  EXPECT_EQ(a.receipt.Digest.size(), 64u);
  EXPECT_EQ(a.receipt.At.Sub(Time::FromUnix(1781000000)), milliseconds(10));

  decoder<std::string> broken = [](std::string_view body) -> Result<decoded<std::string>> {
    decoded<std::string> d;
    d.value = std::string(body);
    // A breach reported this way differs from returning a failure: the decoder succeeds, so the
    // value reaches the caller together with the error, and the receipt is still filled in.
    d.broke = violation{"status_mismatch", std::nullopt};
    return d;
  };
  Answer<std::string> b = exchange(ctx, *h.client, broken, h.describeSpec(ctx));
  ASSERT_TRUE(b.err);
  ASSERT_TRUE(b.value);  // the value comes with the error
  EXPECT_TRUE(Is(*b.err, psp::ErrContractViolation));
  EXPECT_EQ(h.recorder->records[1].Outcome, "contract_violation");
  EXPECT_EQ(h.recorder->records[1].Detail, "status_mismatch");
  EXPECT_FALSE(b.receipt.RequestID.empty());
}

TEST(Pipeline, DigestsFollowTheDigestForm) {
  clientHarness h;
  json a = corpus("customer.with-history.json");
  json b = a;
  b["emails"] = json::array({"other@example.com"});
  json c = a;
  c["account_status"] = "closed";
  // The first three answers feed the loop and the fourth, equal to the first, is for the decoder
  // without a digest form. Customer b differs from a only in its e-mail addresses, c only in its
  // account status.
  h.server.script({{200, a.dump()}, {200, b.dump()}, {200, c.dump()}, {200, a.dump()}});
  decoder<psp::Customer> dec = [](std::string_view body) -> Result<decoded<psp::Customer>> {
    if (Status s = validateAnswer("customer.json", body); !s) return Fail(s.error());
    json j = json::parse(body);
    decoded<psp::Customer> d;
    d.value.Emails = j["emails"].get<std::vector<std::string>>();
    d.value.AccountStatus = psp::AccountStatus(j["account_status"].get<std::string>());
    // The addresses are cleared on a copy, so the caller still gets them in the value while the
    // digest leaves them out.
    psp::Customer form = d.value;  // the customer without its e-mail addresses
    form.Emails.clear();
    d.digest = psp::EncodeJSON(form);
    return d;
  };
  Context ctx = caseContext();
  callSpec prepared = h.describeSpec(ctx);
  // The describe call serves as a template; operation, kind and path are overwritten before use,
  // and the kind comes back in the receipt.
  prepared.op = Operation("get_customer");
  prepared.kind = "customer";
  prepared.path = "/v1/customers/cus_1001";
  std::vector<std::string> digests;
  for (int i = 0; i < 3; i++) {
    Answer<psp::Customer> r = exchange(ctx, *h.client, dec, prepared);
    // The streamed text is evaluated only when the assertion fails, which is just when err is set,
    // so the dereference is not reached on success.
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.receipt.Kind, "customer");
    digests.push_back(r.receipt.Digest);
  }
  EXPECT_EQ(digests[0], digests[1]);  // only the e-mail addresses changed
  EXPECT_NE(digests[0], digests[2]);

  // Without a digest form the value itself is covered.
  decoder<psp::Customer> plain = [&](std::string_view body) -> Result<decoded<psp::Customer>> {
    auto d = dec(body);
    if (d) d->digest.reset();
    return d;
  };
  Answer<psp::Customer> r = exchange(ctx, *h.client, plain, prepared);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.receipt.Digest, digest(*psp::EncodeJSON(*r.value)));
}

// ---- Answer slots ------------------------------------------------------------------------------

ids::UUID tenant(int n) {
  ids::UUID u = *ids::Parse(kTenant);
  // Tenants differ only in the last byte, so n must stay within 0 to 255; 256 would wrap to the
  // same tenant as 0.
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

TEST(AnswerSlots, TenantLimitAndLanes) {
  // The arguments are the longest wait, the slots one tenant may hold, the bulk slots and the
  // priority slots. Two tenants with 2 slots each therefore fill the 4 bulk slots.
  auto slots = newAnswerSlots(milliseconds(50), 2, 4, 2);
  Context bg;
  auto a1 = slots->acquire(bg, false, tenant(1));
  auto a2 = slots->acquire(bg, false, tenant(1));
  ASSERT_TRUE(a1 && a2);
  auto a3 = slots->acquire(bg, false, tenant(1));
  ASSERT_FALSE(a3);
  EXPECT_TRUE(a3.error().SameAs(ErrTooManyAnswers));
  auto b1 = slots->acquire(bg, false, tenant(2));
  auto b2 = slots->acquire(bg, false, tenant(2));
  ASSERT_TRUE(b1 && b2);  // the other tenant proceeds; bulk is now full
  EXPECT_FALSE(slots->acquire(bg, false, tenant(3)));
  auto p1 = slots->acquire(bg, true, tenant(3));  // the priority lane is separate
  ASSERT_TRUE(p1);
  // Tenants 1, 2 and 3 each hold something. The refused bulk request of tenant 3 adds no entry of
  // its own, and once the releases below have run no entry remains.
  EXPECT_EQ(slots->tenantEntries(), 3u);
  for (auto* r : {&a1, &a2, &b1, &b2, &p1}) (**r)();
  EXPECT_EQ(slots->tenantEntries(), 0u);
}

TEST(AnswerSlots, AWaiterGetsAFreedSlot) {
  auto slots = newAnswerSlots(std::chrono::seconds(5), 1, 4, 2);
  Context bg;
  auto held = slots->acquire(bg, true, tenant(1));
  ASSERT_TRUE(held);
  // With a limit of 1 the same tenant has to wait for the held slot, although the lane has room.
  // If this thread starts late, it finds the slot already free and succeeds too, so slow
  // scheduling cannot fail the test.
  auto waiter = std::async(std::launch::async, [&] { return slots->acquire(bg, true, tenant(1)); });
  std::this_thread::sleep_for(milliseconds(50));  // let the waiter block first
  (*held)();
  auto got = waiter.get();
  ASSERT_TRUE(got);
  (*got)();
  EXPECT_EQ(slots->tenantEntries(), 0u);
}

TEST(AnswerSlots, CancelledWaitFailsAndLeavesNoEntry) {
  auto slots = newAnswerSlots(std::chrono::seconds(5), 1, 4, 2);
  auto held = slots->acquire(Context(), false, tenant(1));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the wait starts, so the request does not have to sit out the five seconds. It
  // fails with the same error as a wait that runs out.
  cancel();
  auto r = slots->acquire(ctx, false, tenant(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrTooManyAnswers));
  (*held)();
  EXPECT_EQ(slots->tenantEntries(), 0u);
}

TEST(AnswerSlots, ValidationBusy) {
  auto slots = newAnswerSlots(milliseconds(20), 2, 4, 2);
  clientHarness h({[slots](options& o) { o.answers = slots; }});
  ids::UUID t = *ids::Parse(kTenant);
  auto x = slots->acquire(Context(), false, t);
  // One slot in each lane uses up the tenant's limit of 2, although the lanes have room for 4 and
  // 2. Both calls below are refused, so the limit counts across the lanes.
  auto y = slots->acquire(Context(), true, t);
  ASSERT_TRUE(x && y);
  h.server.script({{200, describeAnswer()}, {200, refundAnswer(h.refundSpec("k1").key)}});
  Answer<std::string> read = h.describe(caseContext());
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(Is(*read.err, ErrTooManyAnswers));
  // A read changes nothing, so it is reported as a retryable timeout. The refund below ends as
  // outcome unknown instead, because the merchant has already answered it.
  EXPECT_TRUE(As<psp::ProviderError>(*read.err)->Retryable);
  EXPECT_EQ(As<psp::ProviderError>(*read.err)->Code, "timeout");
  Answer<std::string> mut = h.refund(Context::Background());
  ASSERT_TRUE(mut.err);
  EXPECT_TRUE(Is(*mut.err, psp::ErrOutcomeUnknown));
  EXPECT_TRUE(Is(*mut.err, ErrTooManyAnswers));
  for (const auto& r : h.recorder->records) {
    EXPECT_EQ(r.Outcome, "timeout");
    EXPECT_EQ(r.Detail, "validation_busy");
    // The status is recorded because the answer had arrived; what timed out was the wait for a
    // slot to validate it.
    EXPECT_EQ(r.HTTPStatus, 200);
  }
  (*x)();
  (*y)();
}

// A decoder that throws gives its slots back like one that returns, and the call ends as a
// contract violation instead of letting the exception out: a few such answers must not leave a
// tenant's lane blocked with "validation_busy" for the rest of the process.
TEST(AnswerSlots, AThrowingDecoderGivesTheSlotsBack) {
  // Each limit is 1, so a single slot that is not given back would turn the next call into
  // validation_busy.
  auto slots = newAnswerSlots(milliseconds(20), 1, 1, 1);
  clientHarness h({[slots](options& o) { o.answers = slots; }});
  h.server.script({{200, describeAnswer()}, {200, describeAnswer()}, {200, describeAnswer()}});
  // Has no base class, so a handler for std::exception would not catch it; the exchange must stop
  // a throw of any type.
  struct notAnException {};
  const std::vector<decoder<std::string>> throwing = {
      [](std::string_view) -> Result<decoded<std::string>> {
        throw std::runtime_error("decoder bug");
      },
      [](std::string_view) -> Result<decoded<std::string>> { throw notAnException{}; },
  };
  Context ctx = caseContext();
  for (const auto& dec : throwing) {
    Answer<std::string> a = exchange(ctx, *h.client, dec, h.describeSpec(ctx));
    ASSERT_TRUE(a.err);
    EXPECT_TRUE(Is(*a.err, psp::ErrContractViolation)) << a.err->Text();
    EXPECT_FALSE(a.value);
    EXPECT_EQ(slots->tenantEntries(), 0u);
  }
  // An ordinary call after both throws succeeds only if the one slot is free again.
  Answer<std::string> ok = h.describe(ctx);
  EXPECT_FALSE(ok.err) << ok.err->Text();
  ASSERT_EQ(h.recorder->records.size(), 3u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(h.recorder->records[i].Outcome, "contract_violation");
    EXPECT_EQ(h.recorder->records[i].Detail, "schema_invalid");
  }
  EXPECT_EQ(h.recorder->records[2].Outcome, "ok");
}

}  // namespace
}  // namespace tallyvet::merchant
