/*
 * Checks the embedded contract documents, the report schema and the answer corpus. The shipped
 * sets are compared byte for byte with the source tree, while small hand-made file tables drive
 * LoadMerchantProviderV1 and BuildAnswerCorpus through ordering, filtering and failure. The
 * hand-made documents are namespace-scope strings built by doc() from kBase, and the tables hold
 * only views of them, so the strings must be defined before use and outlive the tests. Failing
 * loads are checked twice, by error kind and by message text.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contracts/schemas/corpus.h"
#include "contracts/schemas/report.h"
#include "contracts/schemas/schemas.h"
#include "support/printers.h"

namespace tallyvet::schemas {
namespace {

using ::tallyvet::testsupport::ErrorIs;
using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;
using ::testing::HasSubstr;

// Reads in binary mode, so no newline translation can hide a byte difference. A file that cannot
// be opened gives an empty string rather than an error, which then shows up as a mismatch against
// the non-empty embedded bytes.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TALLYVET_SOURCE_DIR must be defined by the build, since the tests read the original files from
// the source tree at run time.
const std::filesystem::path kRepo = TALLYVET_SOURCE_DIR;

TEST(MerchantProviderV1Resources, HoldsTheTwentyDocumentsByID) {
  auto res = MerchantProviderV1Resources();
  ASSERT_THAT(res, IsOk());
  const std::vector<std::string> names = {"cancel-request.json",
                                          "cancel-result.json",
                                          "customer-candidates.json",
                                          "customer-query.json",
                                          "customer.json",
                                          "defs.json",
                                          "describe.json",
                                          "error.json",
                                          "operation-event.json",
                                          "operation.json",
                                          "payment-attempt-list.json",
                                          "payment-attempt-query.json",
                                          "payment-attempt.json",
                                          "refund-request.json",
                                          "refund-result.json",
                                          "refusal-code.json",
                                          "subscription.json",
                                          "tool-inputs.json",
                                          "transaction-list.json",
                                          "transaction.json"};
  // The names are distinct, so equal sizes plus a successful lookup of each name prove the two
  // sets are the same, with no extra document. Adding a document means adding its name to the list
  // above.
  ASSERT_EQ(res->size(), names.size());
  for (const std::string& name : names) {
    const std::string id = std::string(kContractBase) + name;
    auto it = res->find(id);
    // Must be an ASSERT: the next check dereferences the iterator, which is not allowed at end().
    ASSERT_NE(it, res->end()) << id;
    // The bytes are the file's exact bytes, not a re-encoding.
    EXPECT_EQ(it->second, readFile(kRepo / "contracts/schemas/merchant-provider/v1" / name))
        << name;
  }
}

TEST(MerchantProviderV1Resources, EveryDocumentCarriesTheCommonKeys) {
  auto res = MerchantProviderV1Resources();
  ASSERT_THAT(res, IsOk());
  for (const auto& [id, bytes] : *res) {
    nlohmann::json doc = nlohmann::json::parse(bytes);
    // value() gives the fallback "" when the key is absent, so a missing key fails these checks as
    // an empty string would.
    EXPECT_EQ(doc.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema") << id;
    EXPECT_FALSE(doc.value("title", "").empty()) << id;
    EXPECT_FALSE(doc.value("description", "").empty()) << id;
    // Every reference is relative: it resolves beside the file as well as against the $id.
    std::vector<std::string> refs;
    // A std::function rather than a plain auto lambda, because the body calls itself by name
    // through the reference capture.
    std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& n) {
      if (n.is_object()) {
        for (auto it = n.begin(); it != n.end(); ++it) {
          // Only a string counts as a reference. A "$ref" holding an object or array is not
          // recorded, but the walk still goes down into it.
          if (it.key() == "$ref" && it->is_string()) refs.push_back(it->get<std::string>());
          collect(*it);
        }
      } else if (n.is_array()) {
        for (const auto& v : n) collect(v);
      }
    };
    collect(doc);
    for (const std::string& r : refs) {
      EXPECT_EQ(r.find("://"), std::string::npos) << id << " refers to " << r;
      // Cuts the fragment off: "defs.json#/$defs/ref" gives "defs.json", and "#/$defs/ref" gives
      // "", a reference within the same document that needs no lookup. Without a '#', find returns
      // npos and substr keeps the whole string.
      const std::string target = r.substr(0, r.find('#'));
      if (!target.empty()) {
        EXPECT_TRUE(res->contains(std::string(kContractBase) + target)) << id << " -> " << r;
      }
    }
  }
}

// Defined ahead of the document strings below, which are built from it: namespace-scope objects in
// one source file are initialized in order of definition.
const std::string kBase(kContractBase);

// Builds a minimal valid document around the identifier. The id is pasted in without escaping, so
// the caller must pass text already escaped for JSON; kQuoted relies on this.
std::string doc(std::string_view id) {
  return std::string(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":")") +
         std::string(id) + R"(","title":"t","description":"d"})";
}

// One file set that must not load, with the error expected from it. The name becomes part of the
// test's name, so it must be unique and made of letters and digits.
struct BrokenSet {
  std::string name;
  std::vector<EmbeddedFile> files;
  const Error* kind;
  std::string text;
};

class BrokenFixture : public ::testing::TestWithParam<BrokenSet> {};

// Backing storage for the fixture tables (string_views into these stay valid).
const std::string kGoodA = doc(kBase + "a.json");
const std::string kGoodB = doc(kBase + "b.json");
// A well-formed document that is wrong only by where it is filed: under b.json, with the
// identifier of a.json.
const std::string kBWithAID = doc(kBase + "a.json");
const std::string kOtherBase = doc("https://contracts.example.org/merchant-provider/v1/b.json");
// The JSON text holds b\".json, which decodes to b".json. The expected message shows the backslash
// again, so the loader has to escape the identifier when it quotes it.
const std::string kQuoted = doc(kBase + "b\\\".json");
// A missing $id is reported as an empty identifier (ErrWrongID), whereas the numeric one below
// counts as a document that does not decode (ErrNotDecoded).
const std::string kNoID = R"({"title":"t"})";
const std::string kNumericID = R"({"$id":7})";
const std::string kNotJSON = R"({"$id": )";
const std::string kArray = R"([1,2])";

// Each row gives the full message, path included. In NotJSON the good a.json does not rescue the
// load. EntryWithoutBytes uses a default string_view, which has no data, and expects ErrUnreadable
// rather than a decoding error. EmptyDirectory has files only under merchant-provider/v10 and
// other, so matching on the prefix "merchant-provider/v1" without its slash would wrongly find a
// directory.
INSTANTIATE_TEST_SUITE_P(
    Loader, BrokenFixture,
    ::testing::Values(
        BrokenSet{
            "IDOfAnotherFile",
            {{"merchant-provider/v1/a.json", kGoodA}, {"merchant-provider/v1/b.json", kBWithAID}},
            &ErrWrongID,
            "schemas: merchant-provider/v1/b.json: $id \"" + kBase + "a.json\", want \"" + kBase +
                "b.json\""},
        BrokenSet{"IDWithAnotherBase",
                  {{"merchant-provider/v1/b.json", kOtherBase}},
                  &ErrWrongID,
                  "schemas: merchant-provider/v1/b.json: $id "
                  "\"https://contracts.example.org/merchant-provider/v1/b.json\", want \"" +
                      kBase + "b.json\""},
        BrokenSet{"IDWithEscapes",
                  {{"merchant-provider/v1/b.json", kQuoted}},
                  &ErrWrongID,
                  "schemas: merchant-provider/v1/b.json: $id \"" + kBase + "b\\\".json\", want \"" +
                      kBase + "b.json\""},
        BrokenSet{"MissingID",
                  {{"merchant-provider/v1/c.json", kNoID}},
                  &ErrWrongID,
                  "schemas: merchant-provider/v1/c.json: $id \"\", want \"" + kBase + "c.json\""},
        BrokenSet{"NumericID",
                  {{"merchant-provider/v1/c.json", kNumericID}},
                  &ErrNotDecoded,
                  "schemas: merchant-provider/v1/c.json: the document does not decode: $id is not "
                  "a string"},
        BrokenSet{
            "NotJSON",
            {{"merchant-provider/v1/a.json", kGoodA}, {"merchant-provider/v1/c.json", kNotJSON}},
            &ErrNotDecoded,
            "schemas: merchant-provider/v1/c.json: the document does not decode: not JSON"},
        BrokenSet{"NotAnObject",
                  {{"merchant-provider/v1/c.json", kArray}},
                  &ErrNotDecoded,
                  "schemas: merchant-provider/v1/c.json: the document does not decode: not a JSON "
                  "object"},
        BrokenSet{"EntryWithoutBytes",
                  {{"merchant-provider/v1/c.json", std::string_view()}},
                  &ErrUnreadable,
                  "schemas: merchant-provider/v1/c.json: the embedded entry has no contents"},
        BrokenSet{"EmptyDirectory",
                  {{"merchant-provider/v10/a.json", kGoodA}, {"other/a.json", kGoodA}},
                  &ErrNoDirectory,
                  "schemas: merchant-provider/v1: no such directory in the embedded files"}),
    [](const ::testing::TestParamInfo<BrokenSet>& info) { return info.param.name; });

TEST_P(BrokenFixture, FailsTheWholeLoadNamingTheFile) {
  const BrokenSet& c = GetParam();
  auto res = LoadMerchantProviderV1(c.files);
  // The streamed text is evaluated only when the assertion fails, that is when res holds a value,
  // so res->size() is not reached on an error.
  ASSERT_FALSE(res) << "a broken set loaded " << res->size() << " documents";
  EXPECT_THAT(res, ErrorText(c.text));
  EXPECT_TRUE(Is(res.error(), *c.kind));
}

TEST(LoadMerchantProviderV1, LoadsInFileNameOrderAndStopsAtTheFirstFailure) {
  // Unsorted input: b.json is broken, c.json is not JSON; the load reports b.json (the first in
  // file-name order), not c.json (the first in table order).
  const std::vector<EmbeddedFile> files = {{"merchant-provider/v1/c.json", kNotJSON},
                                           {"merchant-provider/v1/b.json", kBWithAID},
                                           {"merchant-provider/v1/a.json", kGoodA}};
  // a.json is good and comes first in name order, so this also shows that documents loaded before
  // the failure are not returned as a partial result.
  auto res = LoadMerchantProviderV1(files);
  ASSERT_FALSE(res);
  EXPECT_THAT(res, ErrorIs(ErrWrongID));
  EXPECT_THAT(res, ErrorText(HasSubstr("merchant-provider/v1/b.json")));
}

// The three entries to be ignored hold text that is not JSON, so decoding any of them would fail
// the load. They cover a subdirectory, a sibling directory sharing the prefix, and a file whose
// name merely begins with v1.
TEST(LoadMerchantProviderV1, IgnoresOtherDirectoriesAndSubdirectories) {
  const std::vector<EmbeddedFile> files = {{"merchant-provider/v1/a.json", kGoodA},
                                           {"merchant-provider/v1/b.json", kGoodB},
                                           {"merchant-provider/v1/old/x.json", kNotJSON},
                                           {"merchant-provider/v10/x.json", kNotJSON},
                                           {"merchant-provider/v1x.json", kNotJSON}};
  auto res = LoadMerchantProviderV1(files);
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ(res->at(kBase + "a.json"), kGoodA);
  EXPECT_EQ(res->at(kBase + "b.json"), kGoodB);
}

TEST(ReportSchema, IsEmbeddedUnderItsIdentifier) {
  const std::string_view bytes = ReportSchema();
  // Stops here on an empty schema, since parsing empty text would throw.
  ASSERT_FALSE(bytes.empty());
  nlohmann::json doc = nlohmann::json::parse(bytes);
  EXPECT_EQ(doc.value("$id", ""), kReportSchemaID);
  EXPECT_EQ(doc.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(bytes, readFile(kRepo / "contracts/report/tallyvet-report-v1.json"));
}

// Keeps the stored order and does not sort, so comparing the result with a list also checks the
// order of the items.
std::vector<std::string> labels(const std::vector<corpusItem>& items) {
  std::vector<std::string> out;
  for (const corpusItem& i : items) out.push_back(i.label);
  return out;
}

TEST(AnswerCorpus, FilesEachExampleUnderItsOutputSchema) {
  auto corpus = MCPAnswerCorpus();
  ASSERT_THAT(corpus, IsOk());
  // The first * unwraps the Result and the second the shared pointer inside it; corpus must stay
  // alive while c is used.
  const AnswerCorpus& c = **corpus;
  std::vector<std::string> keys;
  std::size_t total = 0;
  for (const auto& [k, items] : c) {
    keys.push_back(k);
    total += items.size();
  }
  // Keys are compared in iteration order. '-' sorts before '.', which puts
  // customer-candidates.json ahead of customer.json and transaction-list.json ahead of
  // transaction.json.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "cancel-result.json", "customer-candidates.json", "customer.json", "describe.json",
                "operation.json", "payment-attempt-list.json", "refund-result.json",
                "subscription.json", "transaction-list.json", "transaction.json"}));
  // Adding or removing an example changes this total, and the same number is held in
  // validation_test.cpp.
  EXPECT_EQ(total, 28u);

  // customer-candidates.* is filed under customer-candidates.json, not customer.json.
  EXPECT_EQ(labels(c.at("customer-candidates.json")),
            (std::vector<std::string>{"example customer-candidates.none.json",
                                      "example customer-candidates.one.json"}));
  EXPECT_EQ(labels(c.at("customer.json")),
            (std::vector<std::string>{"example customer.new.json",
                                      "example customer.with-history.json"}));
  EXPECT_EQ(labels(c.at("transaction.json")),
            (std::vector<std::string>{
                "example transaction.app-store-jpy.json", "example transaction.numeric-refs.json",
                "example transaction.renewal.json", "example transaction.uuid-refs.json"}));
  // Label order: cancel-succeeded before pending.
  EXPECT_EQ(labels(c.at("operation.json")),
            (std::vector<std::string>{
                "example operation.cancel-succeeded.json", "example operation.pending.json",
                "example operation.refused.json", "example operation.reversed.json",
                "example operation.succeeded.json", "example operation.unknown.json"}));

  // The document is the file's bytes.
  const corpusItem& dry = c.at("refund-result.json").front();
  EXPECT_EQ(dry.label, "example refund-result.dry-run.json");
  EXPECT_EQ(dry.doc, readFile(kRepo / "contracts/mcpcorpus/refund-result.dry-run.json"));
  // at() throws when the key is absent, so refund_ref has to be present and null, not just left
  // out.
  EXPECT_TRUE(nlohmann::json::parse(dry.doc).at("refund_ref").is_null());

  // Computed once and shared.
  auto again = MCPAnswerCorpus();
  ASSERT_TRUE(again);
  // Compares addresses, not contents. The first result is still held, so its storage cannot have
  // been reused for a second corpus.
  EXPECT_EQ(corpus->get(), again->get());
}

TEST(AnswerCorpus, KeysAndSortsAnyFileSet) {
  const std::vector<EmbeddedFile> files = {
      {"operation.pending.json", "{}"},
      {"operation.cancel-succeeded.json", "{\"a\":1}"},
      {"refund-result.json", "{}"},                // no qualifier: filed under itself
      {"notes", "x"},                              // no dot at all
      {"transaction.b.json", std::string_view()},  // unreadable: left out
      {"sub/transaction.a.json", "{}"},            // not in the directory itself
  };
  AnswerCorpus c = BuildAnswerCorpus(files);
  // Four of the six files are kept, under three keys: two for operation.json and one each for
  // refund-result.json and notes.json.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(labels(c.at("operation.json")),
            (std::vector<std::string>{"example operation.cancel-succeeded.json",
                                      "example operation.pending.json"}));
  // The contents moved with their label: this entry was second in the input and is first after
  // sorting.
  EXPECT_EQ(c.at("operation.json").front().doc, "{\"a\":1}");
  EXPECT_EQ(labels(c.at("refund-result.json")),
            (std::vector<std::string>{"example refund-result.json"}));
  // The key gains ".json" while the label keeps the file name as given. The contents "x" are not
  // JSON, so building the corpus does not depend on decoding them.
  EXPECT_EQ(labels(c.at("notes.json")), (std::vector<std::string>{"example notes"}));
  // Both transaction files were left out, and no key with an empty list remains for them.
  EXPECT_FALSE(c.contains("transaction.json"));
}

// Cutting at the last dot would leave "transaction.uuid-refs.json" unchanged instead of giving
// "transaction.json". Hyphens do not end the key, so payment-attempt-list stays apart from
// payment-attempt.
TEST(CorpusKey, IsThePartBeforeTheFirstDot) {
  EXPECT_EQ(CorpusKey("refund-result.succeeded.json"), "refund-result.json");
  EXPECT_EQ(CorpusKey("payment-attempt-list.page.json"), "payment-attempt-list.json");
  EXPECT_EQ(CorpusKey("transaction.uuid-refs.json"), "transaction.json");
}

}  // namespace
}  // namespace tallyvet::schemas
