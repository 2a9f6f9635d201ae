// The contract documents and the report schema, held to their edge cases through the project's
// own draft 2020-12 validator, and the answer corpus held to its documents.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contracts/schemas/corpus.h"
#include "contracts/schemas/report.h"
#include "contracts/schemas/schemas.h"
#include "jsonschema/jsonschema.h"
#include "support/printers.h"

namespace tallyvet::schemas {
namespace {

using ::tallyvet::testsupport::IsOk;

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kTestdata = fs::path(TALLYVET_SOURCE_DIR) / "tests/contracts/schemas/testdata";
const fs::path kCorpusDir = fs::path(TALLYVET_SOURCE_DIR) / "contracts/mcpcorpus";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One compiler over the twenty documents and the report schema, with formats asserted and no
// other document reachable. Compiled schemas are cached by reference.
class Contract {
 public:
  static Contract& Get() {
    static Contract c;
    return c;
  }

  Result<std::shared_ptr<const jsonschema::Schema>> Compile(const std::string& ref) {
    std::lock_guard lock(mu_);
    if (!setup_) return Fail(setup_.error());
    const std::string uri = ref.starts_with("https://") ? ref : std::string(kContractBase) + ref;
    if (auto it = cache_.find(uri); it != cache_.end()) return it->second;
    auto s = compiler_.Compile(uri);
    if (s) cache_.emplace(uri, *s);
    return s;
  }

 private:
  Contract() {
    compiler_.AssertFormat(true);
    compiler_.AssertContent(false);
    compiler_.SetLoader([](const std::string& uri) -> Result<std::string> {
      return Fail(Error::New("no document " + uri + " outside the contract"));
    });
    auto res = MerchantProviderV1Resources();
    if (!res) {
      setup_ = Fail(res.error());
      return;
    }
    for (const auto& [id, bytes] : *res) {
      if (auto st = compiler_.AddResource(id, std::string_view(bytes)); !st) {
        setup_ = Fail(st.error());
        return;
      }
    }
    if (auto st = compiler_.AddResource(std::string(kReportSchemaID), ReportSchema()); !st) {
      setup_ = Fail(st.error());
    }
  }

  std::mutex mu_;
  Status setup_;
  jsonschema::Compiler compiler_;
  std::map<std::string, std::shared_ptr<const jsonschema::Schema>> cache_;
};

// The failing assertions of a failure tree, one per line.
std::string describe(const jsonschema::Failure& f) {
  std::string out;
  jsonschema::Walk(f, [&](const jsonschema::Failure& n) {
    if (n.causes.empty()) {
      out += "  " + n.instance_location + " " + n.keyword_path + ": " + n.message + "\n";
    }
  });
  return out;
}

struct Case {
  std::string id;  // test name
  std::string name;
  std::string schema;
  bool valid = false;
  json instance;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.schema << ": " << c.name; }

// The base document of a case: a file of the test data or an example answer.
json loadBase(const std::string& name) {
  for (const fs::path& dir : {kTestdata, kCorpusDir}) {
    if (fs::exists(dir / name)) return json::parse(readFile(dir / name));
  }
  throw std::runtime_error("no base document " + name);
}

// Applies a JSON Patch whose operations may also be "fill": replace the array at path by count
// copies of value (or of the array's first element).
void applyPatch(json& doc, const json& patch) {
  for (const json& op : patch) {
    if (op.at("op") == "fill") {
      json::json_pointer p(op.at("path").get<std::string>());
      json item = op.contains("value") ? op.at("value") : doc.at(p).at(0);
      json arr = json::array();
      for (int i = 0; i < op.at("count").get<int>(); ++i) arr.push_back(item);
      doc.at(p) = std::move(arr);
    } else {
      doc = doc.patch(json::array({op}));
    }
  }
}

std::string testName(const std::string& schema, const std::string& name, std::size_t index) {
  std::string s = schema.substr(schema.find_last_of('/') + 1) + "_" + name;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return std::to_string(index) + "_" + s;
}

std::vector<Case> loadCases() {
  std::vector<Case> out;
  json all = json::parse(readFile(kTestdata / "cases.json"));
  for (const json& c : all) {
    Case k;
    k.name = c.at("name");
    k.schema = c.at("schema");
    k.valid = c.at("valid");
    if (c.contains("instance")) {
      k.instance = c.at("instance");
    } else {
      json doc = loadBase(c.at("base"));
      if (c.contains("patch")) applyPatch(doc, c.at("patch"));
      k.instance = c.contains("pointer")
                       ? doc.at(json::json_pointer(c.at("pointer").get<std::string>()))
                       : doc;
    }
    k.id = testName(k.schema, k.name, out.size());
    out.push_back(std::move(k));
  }
  return out;
}

class DocumentCase : public ::testing::TestWithParam<Case> {};

TEST_P(DocumentCase, ValidatesAsExpected) {
  const Case& c = GetParam();
  auto schema = Contract::Get().Compile(c.schema);
  ASSERT_THAT(schema, IsOk()) << c.schema;
  std::optional<jsonschema::Failure> failure = (*schema)->Validate(c.instance);
  if (c.valid) {
    EXPECT_FALSE(failure.has_value()) << c.name << " should pass " << c.schema << "\n"
                                      << describe(*failure);
  } else {
    EXPECT_TRUE(failure.has_value()) << c.name << " should fail " << c.schema;
  }
  // The fast path agrees with the failure tree.
  EXPECT_EQ((*schema)->IsValid(c.instance), c.valid) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Contract, DocumentCase, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

TEST(AnswerCorpusValidation, EveryExampleIsAValidAnswerOfItsDocument) {
  auto corpus = MCPAnswerCorpus();
  ASSERT_THAT(corpus, IsOk());
  std::size_t n = 0;
  for (const auto& [key, items] : **corpus) {
    auto schema = Contract::Get().Compile(key);
    ASSERT_THAT(schema, IsOk()) << key;
    for (const corpusItem& item : items) {
      ++n;
      json doc = json::parse(item.doc, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << item.label;
      auto failure = (*schema)->Validate(doc);
      EXPECT_FALSE(failure.has_value()) << item.label << " against " << key << "\n"
                                        << describe(*failure);
    }
  }
  EXPECT_EQ(n, 28u);
}

TEST(AnswerCorpusValidation, ReferenceExamplesHoldWhatTheyShow) {
  // Twelve digits: adding one more digit to any of these references turns it card-shaped.
  auto schema = Contract::Get().Compile("defs.json#/$defs/ref");
  ASSERT_THAT(schema, IsOk());
  json numeric = json::parse(readFile(kCorpusDir / "transaction.numeric-refs.json"));
  json uuids = json::parse(readFile(kCorpusDir / "transaction.uuid-refs.json"));
  for (const char* key : {"transaction_ref", "customer_ref", "order_ref", "subscription_ref"}) {
    const std::string ref = numeric.at(key);
    EXPECT_TRUE((*schema)->IsValid(ref)) << ref;
    EXPECT_FALSE((*schema)->IsValid(ref + "7")) << ref << "7";
  }
  // The UUID references hold long digit runs: the same text with version 0 (not a canonical
  // UUID any more) is refused as card-shaped.
  for (const char* key : {"transaction_ref", "customer_ref", "order_ref"}) {
    const std::string ref = uuids.at(key);
    EXPECT_TRUE((*schema)->IsValid(ref)) << ref;
    std::string broken = ref;
    broken[14] = '0';
    EXPECT_FALSE((*schema)->IsValid(broken)) << broken;
  }
}

TEST(ContractCompilation, EveryDocumentCompiles) {
  auto res = MerchantProviderV1Resources();
  ASSERT_TRUE(res);
  for (const auto& [id, bytes] : *res) {
    auto s = Contract::Get().Compile(id);
    EXPECT_THAT(s, IsOk()) << id;
  }
  auto r = Contract::Get().Compile(std::string(kReportSchemaID));
  EXPECT_THAT(r, IsOk());
}

}  // namespace
}  // namespace tallyvet::schemas
