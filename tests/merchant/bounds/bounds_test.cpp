/*
 * Checks how size limits for answers are derived from JSON schemas and then enforced. answerBounds
 * gets a set of parsed schemas keyed by full URL plus a bare document name, and returns general
 * limits with maps of exceptions keyed by location. Parameterized tables pin those maps for the
 * contract documents and for small synthetic schemas, while a third table pins error texts. Later
 * tests feed derived limits into the JSON guard with payloads at and just past a cap. The contract
 * documents are decoded once and shared read-only; the synthetic sets are built per test.
 */
#include "merchant/bounds/bounds.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contracts/schemas/schemas.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

using nlohmann::json;
using Map = std::map<std::string, int64_t>;

// Held as a std::string so it can be joined with a document name, both for the map keys in docs()
// and inside expected error texts.
const std::string kBase(schemas::kContractBase);

// Fetches and decodes the resources on the first call and returns the same map afterwards, so the
// reference stays valid across tests. Either step failing throws, which leaves the static
// uninitialized; the next caller then tries again.
const std::map<std::string, json>& contractDocs() {
  static const std::map<std::string, json> docs = [] {
    auto res = schemas::MerchantProviderV1Resources();
    if (!res) throw std::runtime_error(res.error().Text());
    auto decoded = decodeResources(*res);
    if (!decoded) throw std::runtime_error(decoded.error().Text());
    return *decoded;
  }();
  return docs;
}

struct BoundsRow {
  std::string doc;
  Map items;
  Map members;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the row type. Without it a failing row would not be shown by its document name.
void PrintTo(const BoundsRow& r, std::ostream* os) { *os << r.doc; }

class ContractBounds : public ::testing::TestWithParam<BoundsRow> {};

// The maps are compared whole, so a location that gains or loses a cap in the schema fails here
// until its row is updated. Both general limits are expected to be 256 for every document,
// including those whose rows are empty.
TEST_P(ContractBounds, FollowFromTheDocuments) {
  const BoundsRow& row = GetParam();
  auto limits = answerBounds(contractDocs(), row.doc);
  ASSERT_THAT(limits, IsOk());
  EXPECT_EQ(limits->MaxArrayItems, 256);
  EXPECT_EQ(limits->MaxObjectMembers, 256);
  EXPECT_EQ(limits->Items, row.items);
  EXPECT_EQ(limits->Members, row.members);
}

INSTANTIATE_TEST_SUITE_P(
    AnswerDocuments, ContractBounds,
    ::testing::Values(
        BoundsRow{"describe.json", {{"/currencies", 200}}, {}},
        BoundsRow{"customer-candidates.json", {{"/candidates", 10}}, {}},
        BoundsRow{
            "customer.json",
            {{"/emails", 10}, {"/phones", 10}, {"/prior_refunds", 50}, {"/prior_chargebacks", 50}},
            {{"/attributes", 20}}},
        BoundsRow{"transaction-list.json",
                  {{"/transactions", 50}, {"/transactions/*/refunds", 100}, {"/subscriptions", 50}},
                  {{"/transactions/*/attributes", 20}, {"/subscriptions/*/attributes", 20}}},
        BoundsRow{"transaction.json", {{"/refunds", 100}}, {{"/attributes", 20}}},
        BoundsRow{"subscription.json", {}, {{"/attributes", 20}}},
        BoundsRow{"refund-result.json", {}, {}}, BoundsRow{"cancel-result.json", {}, {}},
        BoundsRow{"operation.json", {}, {}},
        BoundsRow{"payment-attempt-list.json", {{"/attempts", 200}}, {}}),
    [](const ::testing::TestParamInfo<BoundsRow>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
      // extension is cut and dashes are replaced: customer-candidates.json becomes
      // customer_candidates. Names must still differ after this step.
      std::string n = info.param.doc.substr(0, info.param.doc.find('.'));
      for (char& c : n) {
        if (c == '-') c = '_';
      }
      return n;
    });

// A plain maximum would turn {10, -1, 50} into 50 and lose the -1, which means no limit and must
// win wherever it stands. An empty list and a lone 0 both give 0, so callers cannot tell them
// apart by the result.
TEST(Settle, NoLimitWinsOtherwiseTheLargest) {
  EXPECT_EQ(settle({}), 0);
  EXPECT_EQ(settle({-1}), -1);
  EXPECT_EQ(settle({10, -1, 50}), -1);
  EXPECT_EQ(settle({10, 50, 20}), 50);
  EXPECT_EQ(settle({0}), 0);
}

// A document set of synthetic schemas under the contract base.
std::map<std::string, json> docs(std::initializer_list<std::pair<std::string, json>> files) {
  std::map<std::string, json> out;
  // Names are relative to the contract base, matching the keys that answerBounds looks up. emplace
  // keeps the first entry if a name is repeated.
  for (const auto& [name, doc] : files) out.emplace(kBase + name, doc);
  return out;
}

// A synthetic schema with its expected exceptions. The name is used unchanged as the test name, so
// it must be unique and free of punctuation.
struct WalkRow {
  std::string name;
  json schema;
  Map items;
  Map members;
};

void PrintTo(const WalkRow& r, std::ostream* os) { *os << r.name; }

class Walk : public ::testing::TestWithParam<WalkRow> {};

TEST_P(Walk, CollectsLimits) {
  const WalkRow& row = GetParam();
  // b.json is present for every row but bounds are asked for a.json only, so its 7 and 4 may show
  // up only in rows that refer to it.
  auto set = docs({{"a.json", row.schema},
                   {"b.json", json::parse(R"({"$defs":{"list":{"type":"array","maxItems":7},
                                                       "map":{"type":"object","maxProperties":4,
                                                              "additionalProperties":{}}}})")}});
  auto limits = answerBounds(set, "a.json");
  ASSERT_THAT(limits, IsOk());
  EXPECT_EQ(limits->Items, row.items);
  EXPECT_EQ(limits->Members, row.members);
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, Walk,
    ::testing::Values(
        WalkRow{"HigherThanGeneral",
                json::parse(R"({"type":"array","maxItems":1000})"),
                {{"", 1000}},
                {}},
        WalkRow{"ZeroIsIgnored", json::parse(R"({"type":"array","maxItems":0})"), {}, {}},
        WalkRow{"ArrayWithoutMaxItems",
                json::parse(R"({"properties":{"a":{"items":{"type":"string"}}}})"),
                {},
                {}},
        WalkRow{"TypeListWithArray",
                json::parse(R"({"properties":{"a":{"type":["array","null"],"maxItems":3}}})"),
                {{"/a", 3}},
                {}},
        WalkRow{"EscapedMemberNames",
                json::parse(R"({"properties":{"a/b~c":{"type":"object","maxProperties":3,
                                                       "additionalProperties":{"type":"string"}}}})"),
                {},
                {{"/a~1b~0c", 3}}},
        WalkRow{"BooleanAdditionalPropertiesIsNoMap",
                json::parse(R"({"type":"object","maxProperties":3,"additionalProperties":true})"),
                {},
                {}},
        WalkRow{"ClosedObjectKeepsGeneralLimit",
                json::parse(R"({"type":"object","maxProperties":3,"additionalProperties":false,
                                "properties":{"a":{"type":"string"}}})"),
                {},
                {}},
        WalkRow{"LargestOfSeveralSchemas",
                json::parse(R"({"allOf":[{"properties":{"a":{"type":"array","maxItems":3}}},
                                         {"properties":{"a":{"maxItems":5,"items":{}}}}]})"),
                {{"/a", 5}},
                {}},
        WalkRow{"ConditionalBranchesNeverNarrow",
                json::parse(R"({"properties":{"a":{"type":"array","maxItems":3},
                                              "b":{"oneOf":[{"type":"array","maxItems":2},
                                                            {"type":"null"}]},
                                              "c":{"anyOf":[{"type":"array","maxItems":2}]}},
                                "if":{"properties":{"d":{"type":"array","maxItems":1}}},
                                "then":{"properties":{"a":{"type":"array","maxItems":1}}}})"),
                {},
                {}},
        WalkRow{"PrefixItemsAtEveryElement",
                json::parse(R"({"type":"array","maxItems":2,
                                "prefixItems":[{"type":"array","maxItems":4},{"type":"string"}]})"),
                {{"", 2}, {"/*", 4}},
                {}},
        WalkRow{"ReferencesAcrossDocuments",
                json::parse(R"({"properties":{"l":{"$ref":"b.json#/$defs/list"},
                                              "m":{"$ref":"../v1/./b.json#/$defs/map"},
                                              "n":{"type":"array","items":{"$ref":"#/$defs/x"}}},
                                "$defs":{"x":{"$ref":"b.json#/$defs/map"}}})"),
                {{"/l", 7}},
                {{"/m", 4}, {"/n/*", 4}}},
        WalkRow{"SelfReferenceAtTheSameLocationEnds",
                json::parse(R"({"allOf":[{"$ref":"#"}],
                                "properties":{"a":{"type":"array","maxItems":3}}})"),
                {{"/a", 3}},
                {}}),
    [](const ::testing::TestParamInfo<WalkRow>& info) { return info.param.name; });

// A schema that must be refused, with the error text expected for it.
struct FailRow {
  std::string name;
  json schema;
  std::string text;
};

void PrintTo(const FailRow& r, std::ostream* os) { *os << r.name; }

class WalkFailure : public ::testing::TestWithParam<FailRow> {};

// The set holds a.json alone, so a reference to another document cannot be found.
TEST_P(WalkFailure, NamesTheDocumentAndTheCause) {
  const FailRow& row = GetParam();
  auto limits = answerBounds(docs({{"a.json", row.schema}}), "a.json");
  ASSERT_FALSE(limits);
  EXPECT_THAT(limits, ErrorText(row.text));
}

// Missing relative references are reported with the resolved URL, hence kBase in the first text;
// the absolute one is reported without its fragment. PointerThroughAnArray fails although element
// 0 exists, so pointers that step into an array are not followed. In ControlCharacter the JSON
// parser turns the escape into a real byte 1, which the message prints as \x01.
INSTANTIATE_TEST_SUITE_P(
    Schemas, WalkFailure,
    ::testing::Values(
        FailRow{"NoDocument", json::parse(R"({"properties":{"a":{"$ref":"missing.json"}}})"),
                "merchant: bounds of a.json: reference \"missing.json\": no document " + kBase +
                    "missing.json"},
        FailRow{"AbsoluteNoDocument",
                json::parse(R"({"$ref":"https://elsewhere.example/x.json#/a"})"),
                "merchant: bounds of a.json: reference \"https://elsewhere.example/x.json#/a\": "
                "no document https://elsewhere.example/x.json"},
        FailRow{"PointerDoesNotResolve", json::parse(R"({"$ref":"#/$defs/nope"})"),
                "merchant: bounds of a.json: reference \"#/$defs/nope\" does not resolve"},
        FailRow{"PointerThroughAnArray",
                json::parse(R"({"allOf":[{"type":"string"}],"$ref":"#/allOf/0"})"),
                "merchant: bounds of a.json: reference \"#/allOf/0\" does not resolve"},
        FailRow{"BadEscape", json::parse(R"({"$ref":"b%zz.json"})"),
                "merchant: bounds of a.json: reference \"b%zz.json\": invalid URL escape "
                "\"%zz\""},
        FailRow{"ControlCharacter", json::parse("{\"$ref\":\"b\\u0001.json\"}"),
                "merchant: bounds of a.json: reference \"b\\x01.json\": invalid character "
                "\"\\x01\" in URL"}),
    [](const ::testing::TestParamInfo<FailRow>& info) { return info.param.name; });

TEST(AnswerBounds, RecursionEndsAtTheDepthLimit) {
  // Each level is a new location, so the visited set never stops it; the depth limit does.
  auto limits = answerBounds(
      docs({{"a.json", json::parse(R"({"type":"array","maxItems":3,"items":{"$ref":"#"}})")}}),
      "a.json");
  ASSERT_FALSE(limits);
  const std::string& text = limits.error().Text();
  const std::string prefix = "merchant: bounds of a.json: references nest deeper than 64 at \"";
  // This must stop the test on a mismatch, because substr below throws if the text is shorter than
  // the prefix.
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // Drops the closing quote after the location. If nothing followed the prefix, the length would
  // wrap to npos and give an empty string, which the next check catches.
  const std::string loc = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  ASSERT_FALSE(loc.empty());
  for (std::size_t i = 0; i < loc.size(); i += 2) EXPECT_EQ(loc.substr(i, 2), "/*") << loc;
}

// The derived limits applied by the streaming guard to whole answers.
TEST(AnswerBounds, GuardRefusesAnswersBeyondTheDerivedLimits) {
  auto customer = answerBounds(contractDocs(), "customer.json");
  auto list = answerBounds(contractDocs(), "transaction-list.json");
  auto describe = answerBounds(contractDocs(), "describe.json");
  // All three are dereferenced below, so a failed derivation has to end the test here.
  ASSERT_TRUE(customer && list && describe);

  auto strings = [](int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back("c" + std::to_string(i) + "@example.com");
    return a;
  };
  // Keys a0, a1 and so on are distinct, so the object really has n members; repeated keys would
  // collapse into one.
  auto members = [](int n) {
    json o = json::object();
    for (int i = 0; i < n; ++i) o["a" + std::to_string(i)] = i;
    return o;
  };
  // Both counts sit exactly on the caps for customer.json, 10 and 20, which shows that the limits
  // are inclusive.
  json c = {{"emails", strings(10)}, {"attributes", members(20)}};
  EXPECT_TRUE(jsonguard::CheckLimits(c.dump(), *customer));
  c["emails"] = strings(11);
  auto st = jsonguard::CheckLimits(c.dump(), *customer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), jsonguard::ErrTooManyItems));
  // Emails go back to 10 so that the 21 attributes are the only excess and the error kind is
  // unambiguous.
  c["emails"] = strings(10);
  c["attributes"] = members(21);
  st = jsonguard::CheckLimits(c.dump(), *customer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), jsonguard::ErrTooManyMembers));

  // 101 is one over the cap of 100 per transaction but well under the general 256, so a refusal
  // must come from the derived limit.
  json refunds = json::array();
  for (int i = 0; i < 101; ++i) refunds.push_back(json::object());
  // nlohmann::json reads a braced list of string-led pairs as an object, so json::array is spelled
  // out to get a list holding one transaction.
  json l = {{"transactions", json::array({{{"refunds", refunds}}})},
            {"subscriptions", json::array()}};
  st = jsonguard::CheckLimits(l.dump(), *list);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), jsonguard::ErrTooManyItems));
  // Removing index 0 leaves 100 refunds, which is the cap itself.
  l["transactions"][0]["refunds"].erase(0);
  EXPECT_TRUE(jsonguard::CheckLimits(l.dump(), *list));

  // /currencies stops at 201 although the general limit is 256.
  json d = {{"currencies", strings(200)}};
  EXPECT_TRUE(jsonguard::CheckLimits(d.dump(), *describe));
  d["currencies"] = strings(201);
  EXPECT_FALSE(jsonguard::CheckLimits(d.dump(), *describe));
}

// The message carries the bare name as passed in, not a full URL.
TEST(AnswerBounds, UnknownDocument) {
  auto limits = answerBounds(contractDocs(), "nope.json");
  ASSERT_FALSE(limits);
  EXPECT_THAT(limits, ErrorText("merchant: bounds: no schema nope.json"));
}

TEST(DecodeResources, ParsesEveryDocumentOrNamesTheBrokenOne) {
  auto ok = decodeResources({{"https://x.example/a.json", R"({"type":"string"})"}});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->at("https://x.example/a.json"), json::parse(R"({"type":"string"})"));

  // The first document is valid, so the error has to single out the second, whose JSON breaks off
  // after the colon.
  auto bad = decodeResources(
      {{"https://x.example/a.json", "{}"}, {"https://x.example/b.json", R"({"type":)"}});
  ASSERT_FALSE(bad);
  // Only the start is compared; what follows the URL is shown on failure but not pinned.
  EXPECT_TRUE(bad.error().Text().starts_with("merchant: schema https://x.example/b.json: "))
      << bad.error().Text();
}

}  // namespace
}  // namespace tallyvet::merchant
