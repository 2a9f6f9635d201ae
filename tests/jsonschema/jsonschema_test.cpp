/*
 * Drives the schema compiler and validator from schema text to verdict. A document is added to a
 * Compiler under a URI, compiled into a shared const Schema, and then asked through IsValid for a
 * bare yes or no or through Validate, which gives no value for a valid instance and otherwise a
 * tree of Failure nodes. Many tests ask both ways and require the same answer, so a change to one
 * evaluation must be matched in the other. Referenced documents have to be added, or be served by
 * a loader, before Compile can resolve them.
 */
#include "jsonschema/jsonschema.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tallyvet::jsonschema {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::testing::HasSubstr;

using ::tallyvet::testsupport::IsOk;

using nlohmann::json;

// Compiles one schema document added under uri (plus optional extra documents).
std::shared_ptr<const Schema> MustCompile(const json& schema,
                                          std::vector<std::pair<std::string, json>> extra = {},
                                          const std::string& uri = "https://x.test/v1/main.json") {
  // All documents are in before Compile follows any reference. A relative one such as defs.json is
  // resolved against the main document's URI, so with the default URI the extra documents have to
  // be added under v1 to be found.
  Compiler c;
  for (auto& [u, d] : extra) EXPECT_TRUE(c.AddResource(u, d).has_value()) << u;
  auto added = c.AddResource(uri, schema);
  EXPECT_THAT(added, IsOk());
  auto s = c.Compile(uri);
  EXPECT_THAT(s, IsOk());
  // Errors were recorded above without stopping the test, and null comes back for a schema that
  // did not compile; an ASSERT_NE in the caller then ends that test.
  return s ? *s : nullptr;
}

// A schema can be refused when it is added or when it is compiled. The text of whichever error
// comes first is returned, and an empty text means that both steps went through.
std::string CompileError(const json& schema) {
  Compiler c;
  auto added = c.AddResource("https://x.test/bad.json", schema);
  if (!added) return added.error().Text();
  auto s = c.Compile("https://x.test/bad.json");
  return s ? std::string() : s.error().Text();
}

// The pointers lead into root's own tree, so root must outlive the result and stay unchanged. They
// come in the order in which Walk visits the tree, a node before its causes and earlier causes
// first.
std::vector<const Failure*> Leaves(const Failure& root) {
  std::vector<const Failure*> out;
  Walk(root, [&](const Failure& f) {
    if (f.causes.empty()) out.push_back(&f);
  });
  return out;
}

// Holds one schema that several failure tests share: a closed object with three required
// properties, one of them described in a second document. It is compiled anew for each test.
class FailureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_ = MustCompile(json::parse(R"({
          "$id": "https://x.test/v1/refund.json",
          "type": "object",
          "required": ["amount", "key", "reason"],
          "additionalProperties": false,
          "properties": {
            "amount": {"$ref": "defs.json#/$defs/money"},
            "key": {"type": "string"},
            "reason": {"type": "string"},
            "items": {"type": "array", "items": {"type": ["integer", "null"]}}
          }
        })"),
                          {{"https://x.test/v1/defs.json", json::parse(R"({
          "$defs": {"money": {"type": "object", "properties": {
            "amount_minor": {"type": "integer"}, "currency": {"enum": ["EUR", "USD"]}}}}
        })")}},
                          "https://x.test/v1/refund.json");
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
    // schema_ without a check.
    ASSERT_NE(schema_, nullptr);
  }
  std::shared_ptr<const Schema> schema_;
};

TEST_F(FailureTree, TypeFailureThroughRefCarriesPathsAndTypes) {
  // Two things are wrong at once: amount_minor is a string, and extra is not a listed property.
  // The three required ones are present, so required adds no node.
  auto f = schema_->Validate(
      json::parse(R"({"amount": {"amount_minor": "12"}, "key": "k", "reason": "r", "extra": 1})"));
  ASSERT_TRUE(f.has_value());
  // The root node stands for the whole schema, with no keyword and an empty instance location; the
  // failed keywords hang below it as causes.
  EXPECT_EQ(f->keyword, "");
  EXPECT_EQ(f->instance_location, "");
  EXPECT_EQ(f->schema_location, "https://x.test/v1/refund.json#");
  auto leaves = Leaves(*f);
  ASSERT_EQ(leaves.size(), 2u);  // amount_minor's type, and "extra" refused by additionalProperties
  const Failure& t = *leaves[0];
  EXPECT_EQ(t.keyword, "type");
  // The two locations differ once a $ref is crossed: keyword_path records the way taken from the
  // root and so contains $ref, while schema_location names the keyword in the document that holds
  // it.
  EXPECT_EQ(t.keyword_path, "/properties/amount/$ref/properties/amount_minor/type");
  EXPECT_EQ(t.schema_location,
            "https://x.test/v1/defs.json#/$defs/money/properties/amount_minor/type");
  EXPECT_EQ(t.instance_location, "/amount/amount_minor");
  EXPECT_EQ(t.expected_types, std::vector<std::string>{"integer"});
  EXPECT_EQ(t.actual_type, "string");
  // The chain from the root to the leaf, node before causes.
  std::vector<std::string> chain;
  Walk(*f, [&](const Failure& n) { chain.push_back(n.keyword); });
  EXPECT_EQ(chain, (std::vector<std::string>{"", "properties", "$ref", "properties", "type",
                                             "additionalProperties", "false"}));
}

TEST_F(FailureTree, RequiredAndAdditionalPropertiesNameTheProperties) {
  // Names are compared by case, so "Key" leaves the required "key" missing and is refused as an
  // extra property at the same time.
  auto f = schema_->Validate(json::parse(R"({"amount": {}, "Key": "x", "extra": 2})"));
  ASSERT_TRUE(f.has_value());
  const Failure* required = nullptr;
  const Failure* additional = nullptr;
  for (const Failure& c : f->causes) {
    if (c.keyword == "required") required = &c;
    if (c.keyword == "additionalProperties") additional = &c;
  }
  ASSERT_NE(required, nullptr);
  EXPECT_EQ(required->properties, (std::vector<std::string>{"key", "reason"}));
  EXPECT_EQ(required->keyword_path, "/required");
  EXPECT_EQ(required->schema_location, "https://x.test/v1/refund.json#/required");
  ASSERT_NE(additional, nullptr);
  EXPECT_EQ(additional->properties, (std::vector<std::string>{"Key", "extra"}));
  ASSERT_EQ(additional->causes.size(), 2u);
  EXPECT_EQ(additional->causes[1].keyword, "false");
  // The false schema has no keyword to add to the path, so the path stops at additionalProperties,
  // and instance_location tells which property was refused.
  EXPECT_EQ(additional->causes[1].keyword_path, "/additionalProperties");
  EXPECT_EQ(additional->causes[1].instance_location, "/extra");
}

TEST_F(FailureTree, ArrayIndexesAndMultipleTypesAndIntegralFloats) {
  auto f = schema_->Validate(
      json::parse(R"({"amount": {}, "key": "k", "reason": "r", "items": [1, 2.0, null, 2.5]})"));
  ASSERT_TRUE(f.has_value());
  auto leaves = Leaves(*f);
  std::vector<const Failure*> types;
  for (const Failure* l : leaves) {
    if (l->keyword == "type") types.push_back(l);
  }
  ASSERT_EQ(types.size(), 1u);  // 2.0 is an integer
  EXPECT_EQ(types[0]->instance_location, "/items/3");
  EXPECT_EQ(types[0]->keyword_path, "/properties/items/items/type");
  EXPECT_EQ(types[0]->expected_types, (std::vector<std::string>{"integer", "null"}));
  EXPECT_EQ(types[0]->actual_type, "number");
}

TEST_F(FailureTree, ValidInstanceHasNoTreeAndFastPathAgrees) {
  json ok = json::parse(
      R"({"amount": {"amount_minor": 5, "currency": "EUR"}, "key": "k", "reason": "r"})");
  EXPECT_FALSE(schema_->Validate(ok).has_value());
  EXPECT_TRUE(schema_->IsValid(ok));
  json bad = ok;
  bad["amount"]["currency"] = "GBP";
  EXPECT_FALSE(schema_->IsValid(bad));
  auto f = schema_->Validate(bad);
  ASSERT_TRUE(f.has_value());
  auto leaves = Leaves(*f);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0]->keyword, "enum");
  EXPECT_EQ(leaves[0]->instance_location, "/amount/currency");
}

TEST(Failure, PointerEscapingInLocations) {
  auto s = MustCompile(json::parse(R"({"properties": {"a/b~c": {"type": "string"}}})"));
  auto f = s->Validate(json::parse(R"({"a/b~c": 1})"));
  ASSERT_TRUE(f.has_value());
  auto leaves = Leaves(*f);
  ASSERT_EQ(leaves.size(), 1u);
  // JSON Pointer writes ~ as ~0 and / as ~1. The tilde has to be replaced first, or the ~ of a
  // fresh ~1 would be escaped again: a/b~c becomes a~1b~0c.
  EXPECT_EQ(leaves[0]->instance_location, "/a~1b~0c");
  EXPECT_EQ(leaves[0]->keyword_path, "/properties/a~1b~0c/type");
}

TEST(Failure, OneOfWithNullKeepsBranchCauses) {
  auto s = MustCompile(
      json::parse(R"({"oneOf": [{"type": "null"}, {"type": "string", "minLength": 2}]})"));
  EXPECT_TRUE(s->IsValid(nullptr));
  EXPECT_TRUE(s->IsValid("ab"));
  // 5 is neither null nor a string, so oneOf keeps one cause per branch. The second branch has no
  // minLength cause, because minLength applies to strings alone.
  auto f = s->Validate(5);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->causes.size(), 1u);
  EXPECT_EQ(f->causes[0].keyword, "oneOf");
  ASSERT_EQ(f->causes[0].causes.size(), 2u);
  EXPECT_EQ(f->causes[0].causes[0].keyword_path, "/oneOf/0/type");
  EXPECT_EQ(f->causes[0].causes[1].keyword_path, "/oneOf/1/type");
}

TEST(Failure, UnevaluatedAndDynamicRefPaths) {
  // Properties count as evaluated when a part of the schema in place describes them: list through
  // properties, a through the allOf branch. That leaves b and c for unevaluatedProperties.
  auto s = MustCompile(json::parse(R"({
    "$defs": {"node": {"$dynamicAnchor": "item", "type": "integer"}},
    "properties": {"list": {"type": "array", "items": {"$dynamicRef": "#item"}}},
    "allOf": [{"properties": {"a": true}}],
    "unevaluatedProperties": false
  })"));
  auto f = s->Validate(json::parse(R"({"a": 1, "list": [1, "x"], "b": 2, "c": 3})"));
  ASSERT_TRUE(f.has_value());
  const Failure* unevaluated = nullptr;
  for (const Failure& c : f->causes) {
    if (c.keyword == "unevaluatedProperties") unevaluated = &c;
  }
  ASSERT_NE(unevaluated, nullptr);
  EXPECT_EQ(unevaluated->properties, (std::vector<std::string>{"b", "c"}));
  auto leaves = Leaves(*f);
  const Failure* type = nullptr;
  for (const Failure* l : leaves) {
    if (l->keyword == "type") type = l;
  }
  ASSERT_NE(type, nullptr);
  // The path keeps $dynamicRef as the step taken, while the schema location shows where it led,
  // the node definition that carries the anchor item.
  EXPECT_EQ(type->keyword_path, "/properties/list/items/$dynamicRef/type");
  EXPECT_EQ(type->schema_location, "https://x.test/v1/main.json#/$defs/node/type");
  EXPECT_EQ(type->instance_location, "/list/1");
}

// Schema and instance are kept as JSON text so that the parser decides how each number is stored:
// 1 and 1.0, or a value above the signed 64-bit range, arrive as different kinds.
struct NumberCase {
  const char* schema;
  const char* instance;
  bool valid;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ExactSemantics) {
  const NumberCase& c = GetParam();
  auto s = MustCompile(json::parse(c.schema));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->IsValid(json::parse(c.instance)), c.valid) << c.schema << " " << c.instance;
  EXPECT_EQ(!s->Validate(json::parse(c.instance)).has_value(), c.valid);
}

// The large bounds fail if compared as doubles: 9007199254740993 is 2^53 + 1, which a double
// rounds to 2^53, so 9007199254740992 would no longer be below it. For multipleOf, 0.3 / 0.1 gives
// 2.9999999999999996 in doubles, yet 0.3 must count as a multiple. 9223372036854775807 is 2^63 - 1
// and a multiple of 7; 18446744073709551615 is 2^64 - 1, which is odd and a multiple of 3. Lengths
// count code points: three emoji have length 3 although they take twelve bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numbers,
    ::testing::Values(
        NumberCase{R"({"maximum": 9223372036854775807})", "9223372036854775807", true},
        NumberCase{R"({"maximum": 9223372036854775807})", "9223372036854775808", false},
        NumberCase{R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
        NumberCase{R"({"exclusiveMinimum": -9223372036854775808})", "-9223372036854775808", false},
        NumberCase{R"({"maximum": 18446744073709551614})", "18446744073709551615", false},
        NumberCase{R"({"exclusiveMaximum": 9007199254740993})", "9007199254740992", true},
        NumberCase{R"({"exclusiveMaximum": 9007199254740992.0})", "9007199254740993", false},
        NumberCase{R"({"const": 1})", "1.0", true},
        NumberCase{R"({"const": 9007199254740993})", "9007199254740992", false},
        NumberCase{R"({"enum": [18446744073709551615]})", "18446744073709551615", true},
        NumberCase{R"({"multipleOf": 0.01})", "19.99", true},
        NumberCase{R"({"multipleOf": 0.1})", "0.3", true},
        NumberCase{R"({"multipleOf": 0.01})", "1.001", false},
        NumberCase{R"({"multipleOf": 7})", "9223372036854775807", true},
        NumberCase{R"({"multipleOf": 3})", "18446744073709551615", true},
        NumberCase{R"({"multipleOf": 2})", "18446744073709551615", false},
        NumberCase{R"({"type": "integer"})", "1e3", true},
        NumberCase{R"({"type": "integer"})", "1.5", false},
        NumberCase{R"({"maxLength": 2})", R"("é€")", true},
        NumberCase{R"({"maxLength": 2})", R"("😀😀😀")", false},
        NumberCase{R"({"minLength": 3})", R"("😀😀😀")", true},
        NumberCase{R"({"uniqueItems": true})", "[1, 1.0]", false},
        NumberCase{R"({"uniqueItems": true})", R"([{"a": 1}, {"a": 2}])", true}));

TEST(Formats, AssertedByDefaultAndSwitchable) {
  json schema = json::parse(
      R"({"properties": {"at": {"format": "date-time"}, "mail": {"format": "email"}}})");
  auto on = MustCompile(schema);
  EXPECT_TRUE(on->IsValid(
      json::parse(R"({"at": "2026-12-15T13:18:32.5+01:00", "mail": "a.b@example.com"})")));
  // The text has the right shape, but February has no day 30, so the calendar is checked too.
  EXPECT_FALSE(on->IsValid(json::parse(R"({"at": "2026-02-30T13:18:32Z"})")));
  EXPECT_FALSE(on->IsValid(json::parse(R"({"mail": "a..b@example.com"})")));
  auto f = on->Validate(json::parse(R"({"at": "yesterday"})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Leaves(*f)[0]->keyword, "format");

  Compiler c;
  c.AssertFormat(false);
  ASSERT_TRUE(c.AddResource("https://x.test/f.json", schema).has_value());
  auto off = c.Compile("https://x.test/f.json");
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE((*off)->IsValid(json::parse(R"({"at": "yesterday", "mail": "nobody"})")));
}

// A meta-schema's "$vocabulary" decides which of its schemas' keywords are read; an unknown
// vocabulary refuses the schema only when it is required.
TEST(Vocabularies, TheMetaSchemaChoosesTheKeywordsRead) {
  // extra is spliced into the $vocabulary object right after its second entry, so it must be empty
  // or start with a comma; the braces after it close the vocabulary and the document.
  auto meta = [](const std::string& extra) {
    return json::parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
      "$id": "https://x.test/meta.json", "$vocabulary": {
        "https://json-schema.org/draft/2020-12/vocab/core": true,
        "https://json-schema.org/draft/2020-12/vocab/applicator": true)" +
                       extra + "}}");
  };
  json schema = json::parse(R"({"$schema": "https://x.test/meta.json",
    "properties": {"no": false, "n": {"minimum": 10}, "at": {"format": "date-time"}}})");
  // A new compiler per call lets the same two URIs be used again with another vocabulary list.
  auto compile = [&](const std::string& extra) -> Result<std::shared_ptr<const Schema>> {
    Compiler c;
    EXPECT_THAT(c.AddResource("https://x.test/meta.json", meta(extra)), IsOk());
    EXPECT_THAT(c.AddResource("https://x.test/s.json", schema), IsOk());
    return c.Compile("https://x.test/s.json");
  };

  auto no_validation = compile("");
  ASSERT_THAT(no_validation, IsOk());
  // minimum and format belong to vocabularies that are not listed, so they refuse nothing here.
  // properties and the false schema still work through core and applicator.
  EXPECT_TRUE((*no_validation)->IsValid(json::parse(R"({"n": 1, "at": "yesterday"})")));
  EXPECT_FALSE((*no_validation)->IsValid(json::parse(R"({"no": 1})")));

  auto validation = compile(R"(, "https://json-schema.org/draft/2020-12/vocab/validation": true,
    "https://json-schema.org/draft/2020-12/vocab/format-assertion": true)");
  ASSERT_THAT(validation, IsOk());
  EXPECT_FALSE((*validation)->IsValid(json::parse(R"({"n": 1})")));
  EXPECT_FALSE((*validation)->IsValid(json::parse(R"({"at": "yesterday"})")));

  EXPECT_THAT(compile(R"(, "https://x.test/vocab/own": false)"), IsOk());
  for (const char* required :
       {"https://x.test/vocab/own", "https://json-schema.org/draft/2020-12/vocab/other"}) {
    EXPECT_THAT(compile(std::string(", \"") + required + "\": true"),
                ErrorText(HasSubstr(std::string("unknown required vocabulary ") + required)));
  }
}

TEST(Content, AssertedOnlyWhenAsked) {
  json schema =
      json::parse(R"({"contentEncoding": "base64", "contentMediaType": "application/json"})");
  EXPECT_TRUE(MustCompile(schema)->IsValid("not base64!"));
  Compiler c;
  c.AssertContent(true);
  ASSERT_TRUE(c.AddResource("https://x.test/c.json", schema).has_value());
  auto s = c.Compile("https://x.test/c.json");
  ASSERT_TRUE(s.has_value());
  // Two checks follow each other: the text must decode as base64, and the decoded bytes must be
  // JSON. The first string fails to decode; the last one decodes, but the key in it has no quotes.
  EXPECT_FALSE((*s)->IsValid("not base64!"));
  EXPECT_TRUE((*s)->IsValid("eyJhIjogMX0="));  // {"a": 1}
  EXPECT_FALSE((*s)->IsValid("e2E6IDF9"));     // {a: 1}
}

TEST(Compiler, LoaderServesUnknownDocumentsAndItsErrorsSurface) {
  Compiler c;
  std::vector<std::string> asked;
  // asked records each URI the loader is called with. The lambda holds it by reference, so it has
  // to stay alive as long as the loader can be called.
  c.SetLoader([&](const std::string& uri) -> Result<std::string> {
    asked.push_back(uri);
    if (uri == "https://x.test/shared.json")
      return std::string(R"({"$defs": {"id": {"type": "string", "pattern": "^[a-z]+$"}}})");
    return Fail(Error::New("a reference outside the contract's schemas"));
  });
  ASSERT_TRUE(
      c.AddResource("https://x.test/a.json", json::parse(R"({"$ref": "shared.json#/$defs/id"})"))
          .has_value());
  auto a = c.Compile("https://x.test/a.json");
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE((*a)->IsValid("abc"));
  EXPECT_FALSE((*a)->IsValid("ABC"));
  // The loader was called once, for the document that had not been added; a.json was already known
  // and is not asked for.
  EXPECT_EQ(asked, std::vector<std::string>{"https://x.test/shared.json"});

  ASSERT_TRUE(c.AddResource("https://x.test/b.json",
                            json::parse(R"({"$ref": "https://elsewhere.test/x.json"})"))
                  .has_value());
  // The same compiler goes on after its first schema. The loader's own error text must survive
  // inside the error that Compile returns.
  auto b = c.Compile("https://x.test/b.json");
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b, ErrorText(HasSubstr("a reference outside the contract's schemas")));

  // A fragment entry point compiles a subschema.
  auto sub = c.Compile("https://x.test/shared.json#/$defs/id");
  // shared.json came in through the loader while a.json was compiled, and it can now be an entry
  // point like an added document.
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)->Location(), "https://x.test/shared.json#/$defs/id");
}

TEST(Compiler, CompilesSeveralSchemasTogetherAsEachAlone) {
  // The three entry points overlap in defs.json: the refund uses both definitions, the list uses
  // one, and the third is a definition itself. Compiling them together therefore meets the same
  // subschemas more than once.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"https://x.test/defs.json",
       R"({"$defs": {"id": {"type": "string", "pattern": "^[a-z]{2,8}$"},
                     "money": {"type": "object", "required": ["minor"], "additionalProperties": false,
                               "properties": {"minor": {"type": "integer", "minimum": 0}}}}})"},
      {"https://x.test/refund.json",
       R"({"type": "object", "required": ["id", "amount"],
           "properties": {"id": {"$ref": "defs.json#/$defs/id"},
                          "amount": {"$ref": "defs.json#/$defs/money"}}})"},
      {"https://x.test/list.json",
       R"({"type": "array", "items": {"$ref": "defs.json#/$defs/money"}, "maxItems": 2})"},
  };
  const std::vector<std::string> uris = {"https://x.test/refund.json", "https://x.test/list.json",
                                         "https://x.test/defs.json#/$defs/id"};
  const std::vector<json> instances = {
      json::parse(R"({"id": "abc", "amount": {"minor": 5}})"),
      json::parse(R"({"id": "ABC", "amount": {"minor": 5}})"),
      json::parse(R"({"id": "abc", "amount": {"minor": -1}})"),
      json::parse(R"([{"minor": 1}, {"minor": 2}])"),
      json::parse(R"([{"minor": 1}, {"minor": 2}, {"minor": 3}])"),
      json::parse(R"([{"minor": 1, "extra": true}])"),
      json("abc"),
      json("a"),
  };
  auto compiler = [&docs] {
    auto c = std::make_unique<Compiler>();
    for (const auto& [uri, text] : docs)
      EXPECT_THAT(c->AddResource(uri, std::string_view(text)), IsOk()) << uri;
    return c;
  };

  std::vector<std::shared_ptr<const Schema>> together;
  {
    auto c = compiler();
    auto all = c->CompileAll(uris);
    ASSERT_THAT(all, IsOk());
    together = std::move(*all);
  }  // the schemas outlive their compiler
  ASSERT_EQ(together.size(), uris.size());
  auto alone = compiler();
  for (std::size_t i = 0; i < uris.size(); i++) {
    auto one = alone->Compile(uris[i]);
    ASSERT_THAT(one, IsOk());
    EXPECT_EQ(together[i]->Location(), (*one)->Location());
    for (const json& instance : instances) {
      SCOPED_TRACE(uris[i] + " on " + instance.dump());
      EXPECT_EQ(together[i]->IsValid(instance), (*one)->IsValid(instance));
      const auto a = together[i]->Validate(instance);
      const auto b = (*one)->Validate(instance);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        // Verdicts alone could agree for different reasons, so the leaves of both trees are
        // compared too, by location, message and order.
        std::vector<std::string> la, lb;
        for (const Failure* f : Leaves(*a)) la.push_back(f->schema_location + " " + f->message);
        for (const Failure* f : Leaves(*b)) lb.push_back(f->schema_location + " " + f->message);
        EXPECT_EQ(la, lb);
      }
    }
  }
  // Agreement would also hold if both sides were wrong in the same way, so three verdicts are
  // fixed here: a good refund, one with an id in capitals, and a list of three where maxItems is
  // 2.
  EXPECT_TRUE(together[0]->IsValid(instances[0]));
  EXPECT_FALSE(together[0]->IsValid(instances[1]));
  EXPECT_FALSE(together[1]->IsValid(instances[4]));

  // One schema that cannot be compiled fails them all, with its own reason.
  auto c = compiler();
  ASSERT_THAT(c->AddResource("https://x.test/bad.json", json::parse(R"({"$ref": "nowhere.json"})")),
              IsOk());
  auto failed = c->CompileAll({uris[0], "https://x.test/bad.json", uris[1]});
  EXPECT_THAT(failed, ErrorText(HasSubstr("nowhere.json")));
}

TEST(Compiler, RefusesBadSchemas) {
  struct Case {
    const char* name;
    const char* schema;
  };
  // The delimiter x is needed because texts such as "a(?=b)" contain a parenthesis followed by a
  // quote, which would end a plain raw string. Lookahead and backreferences are refused because
  // RE2 has neither. The cycle from a to b and back runs through $ref and allOf, which apply to
  // the same value and leave no way out, so it is refused at compile time; a cycle through anyOf
  // compiles and is stopped at run time instead.
  const Case cases[] = {
      {"not a schema", R"x(5)x"},
      {"type is a number", R"x({"type": 5})x"},
      {"unknown type", R"x({"type": "float"})x"},
      {"negative minLength", R"x({"minLength": -1})x"},
      {"multipleOf zero", R"x({"multipleOf": 0})x"},
      {"required not strings", R"x({"required": [1]})x"},
      {"lookahead", R"x({"pattern": "a(?=b)"})x"},
      {"backreference", R"x({"pattern": "(a)\\1"})x"},
      {"unbalanced", R"x({"pattern": "(abc"})x"},
      {"bad patternProperties", R"x({"patternProperties": {"[": true}})x"},
      {"dangling ref", R"x({"$ref": "#/$defs/missing"})x"},
      {"unknown anchor", R"x({"$ref": "#nowhere"})x"},
      {"ref cycle",
       R"x({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})x"},
      {"self ref", R"x({"$ref": "#"})x"},
      {"unsupported draft", R"x({"$schema": "http://json-schema.org/draft-04/schema#"})x"},
      {"duplicate id", R"x({"$defs": {"a": {"$id": "dup.json"}, "b": {"$id": "dup.json"}}})x"},
      {"ref not a URI reference", R"x({"$defs": {"a b": true}, "$ref": "#/$defs/a b"})x"},
      {"id not a URI reference", R"x({"$defs": {"a": {"$id": "1x:y"}}})x"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(CompileError(json::parse(c.schema)), "") << c.name;
  }
}

// The same keywords read in each dialect: 'v' valid, 'i' invalid, 'e' the schema is refused.
struct DialectCase {
  // Becomes the test's name through the generator at the end of the table, so it must be unique
  // and use just letters, digits and underscores.
  const char* name;
  const char* schema;  // without "$schema"
  const char* instance;
  char in_2020_12;
  char in_draft07;
};

class Dialects : public ::testing::TestWithParam<DialectCase> {};

// Sums up the whole outcome in one letter. 'e' covers a refusal at adding as well as at compiling.
// $schema is set here, which lets one schema text be read in each dialect in turn.
char Verdict(std::string_view dialect, const DialectCase& c) {
  json schema = json::parse(c.schema);
  schema["$schema"] = std::string(dialect);
  Compiler comp;
  if (!comp.AddResource("https://x.test/d.json", schema)) return 'e';
  auto s = comp.Compile("https://x.test/d.json");
  if (!s) return 'e';
  json v = json::parse(c.instance);
  bool fast = (*s)->IsValid(v);
  EXPECT_EQ(fast, !(*s)->Validate(v).has_value()) << "the two evaluations disagree";
  return fast ? 'v' : 'i';
}

// Where the letters of a row differ, a keyword is unknown to one dialect or read in another way.
// An unknown keyword is ignored: under draft-07 prefixItems leaves items: false in force, so [1]
// is refused, while minContains: 2 is passed over, so [1] is accepted.
TEST_P(Dialects, EachReadsItsOwnKeywords) {
  const DialectCase& c = GetParam();
  EXPECT_EQ(Verdict(kDraft202012, c), c.in_2020_12) << "draft 2020-12";
  EXPECT_EQ(Verdict(kDraft07, c), c.in_draft07) << "draft-07";
  // The empty fragment of the dialect's URI is optional.
  EXPECT_EQ(Verdict("http://json-schema.org/draft-07/schema", c), c.in_draft07)
      << "draft-07 without #";
}

// In draft-07 a $ref hides everything beside it; in 2020-12 its siblings apply, so "abc" meets
// maxLength 2 there alone. In the last row the $id y/ turns x.json into y/x.json under 2020-12,
// which wants a string and accepts "a"; draft-07 ignores that $id and reaches the integer. The
// rows with definitions show that 2020-12 follows a pointer into it but does not collect an $id
// there.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Dialects,
    ::testing::Values(
        DialectCase{
            "ref_siblings",
            R"({"definitions": {"s": {"type": "string"}}, "$ref": "#/definitions/s", "maxLength": 2})",
            R"("abc")", 'i', 'v'},
        DialectCase{
            "ref_siblings_still_ref",
            R"({"definitions": {"s": {"type": "string"}}, "$ref": "#/definitions/s", "maxLength": 2})",
            "5", 'i', 'i'},
        DialectCase{"items_array", R"({"items": [{"type": "integer"}, {"type": "string"}]})",
                    R"([1, "a", null])", 'e', 'v'},
        DialectCase{"items_array_position",
                    R"({"items": [{"type": "integer"}, {"type": "string"}]})", R"([1, 2])", 'e',
                    'i'},
        DialectCase{"additional_items",
                    R"({"items": [{"type": "integer"}], "additionalItems": {"type": "string"}})",
                    R"([1, 2])", 'e', 'i'},
        DialectCase{"additional_items_only_after_an_array",
                    R"({"items": {"type": "integer"}, "additionalItems": false})", R"([1, 2])", 'v',
                    'v'},
        DialectCase{"prefix_items", R"({"prefixItems": [{"type": "integer"}], "items": false})",
                    R"([1])", 'v', 'i'},
        DialectCase{"dependencies_names", R"({"dependencies": {"a": ["b"]}})", R"({"a": 1})", 'i',
                    'i'},
        DialectCase{"dependencies_schema", R"({"dependencies": {"a": {"required": ["b"]}}})",
                    R"({"a": 1})", 'i', 'i'},
        DialectCase{"dependencies_absent_trigger", R"({"dependencies": {"a": ["b"]}})",
                    R"({"c": 1})", 'v', 'v'},
        DialectCase{"dependent_required", R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})",
                    'i', 'v'},
        DialectCase{"dependent_schemas", R"({"dependentSchemas": {"a": false}})", R"({"a": 1})",
                    'i', 'v'},
        DialectCase{"min_contains", R"({"contains": {"const": 1}, "minContains": 2})", R"([1])",
                    'i', 'v'},
        DialectCase{"unevaluated", R"({"properties": {"a": true}, "unevaluatedProperties": false})",
                    R"({"b": 1})", 'i', 'v'},
        DialectCase{"anchor",
                    R"({"$defs": {"x": {"$anchor": "foo", "type": "integer"}}, "$ref": "#foo"})",
                    "1", 'v', 'e'},
        DialectCase{
            "plain_name_id",
            R"({"definitions": {"x": {"$id": "#foo", "type": "integer"}}, "allOf": [{"$ref": "#foo"}]})",
            R"("a")", 'e', 'i'},
        DialectCase{
            "definitions_ids",
            R"({"definitions": {"x": {"$id": "x.json", "type": "integer"}}, "allOf": [{"$ref": "x.json"}]})",
            R"("a")", 'e', 'i'},
        DialectCase{
            "ref_hides_sibling_id",
            R"({"$defs": {"x": {"$id": "x.json", "type": "integer"}, "y": {"$id": "y/x.json", "type": "string"}}, "definitions": {"x": {"$id": "x.json", "type": "integer"}, "y": {"$id": "y/x.json", "type": "string"}}, "allOf": [{"$id": "y/", "$ref": "x.json"}]})",
            R"("a")", 'v', 'i'}),
    [](const ::testing::TestParamInfo<DialectCase>& i) { return std::string(i.param.name); });

TEST(Dialect, SubschemasInheritAndEmbeddedResourcesNameTheirOwn) {
  // A draft-07 document holding a 2020-12 resource: each part is read in its own dialect.
  auto s = MustCompile(json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "properties": {
      "old": {"definitions": {"s": {"type": "string"}}, "$ref": "#/properties/old/definitions/s", "maxLength": 1},
      "new": {
        "$id": "new.json",
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$defs": {"s": {"type": "string"}},
        "allOf": [{"$ref": "#/$defs/s", "maxLength": 1}]
      }
    }
  })"));
  // Both parts use the same kind of inner reference, but new has its own $id, so #/$defs/s starts
  // from new.json, while old has none and has to name its path from the top of the document.
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsValid(json::parse(R"({"old": "abc"})")));  // maxLength beside $ref: ignored
  EXPECT_FALSE(s->IsValid(json::parse(R"({"old": 5})")));
  EXPECT_FALSE(s->IsValid(json::parse(R"({"new": "abc"})")));  // maxLength beside $ref: applies
  EXPECT_TRUE(s->IsValid(json::parse(R"({"new": "a"})")));
}

TEST(Dialect, DocumentsOfEitherDialectReferEachOther) {
  // A 2020-12 document (as the contract's are) and a draft-07 one referring to each other.
  json modern = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://x.test/v1/modern.json",
    "$defs": {
      "code": {"$ref": "#/$defs/string", "maxLength": 3},
      "string": {"type": "string"},
      "back": {"$ref": "old.json#/definitions/pair", "minItems": 2}
    }
  })");
  json old = json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "$id": "https://x.test/v1/old.json",
    "type": "object",
    "properties": {
      "code": {"$ref": "modern.json#/$defs/code", "minLength": 10},
      "pair": {"$ref": "modern.json#/$defs/back"}
    },
    "definitions": {"pair": {"items": [{"type": "integer"}], "additionalItems": {"type": "string"}}}
  })");
  // The check of pair crosses dialects twice: old.json refers to back in modern.json, where
  // minItems applies beside the $ref, and back refers to definitions/pair in old.json, which is
  // read as draft-07 again.
  auto s =
      MustCompile(old, {{"https://x.test/v1/modern.json", modern}}, "https://x.test/v1/old.json");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsValid(json::parse(R"({"code": "abc"})")));    // minLength beside a draft-07 $ref
  EXPECT_FALSE(s->IsValid(json::parse(R"({"code": "abcd"})")));  // maxLength beside a 2020-12 $ref
  EXPECT_TRUE(s->IsValid(json::parse(R"({"pair": [1, "a"]})")));
  EXPECT_FALSE(s->IsValid(json::parse(R"({"pair": [1]})")));         // the 2020-12 minItems
  EXPECT_FALSE(s->IsValid(json::parse(R"({"pair": [1, 2]})")));      // draft-07 additionalItems
  EXPECT_FALSE(s->IsValid(json::parse(R"({"pair": ["a", "b"]})")));  // draft-07 items array
}

TEST(Dialect, DefaultAndUnsupportedDialects) {
  json doc = json::parse(R"({"items": [{"type": "integer"}]})");
  {
    // doc names no $schema, so this default decides how it is read: in draft-07 an items array
    // gives one schema per position.
    Compiler c;
    ASSERT_TRUE(c.DefaultDialect(kDraft07).has_value());
    ASSERT_TRUE(c.AddResource("https://x.test/a.json", doc).has_value());
    auto s = c.Compile("https://x.test/a.json");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_FALSE((*s)->IsValid(json::parse(R"(["a"])")));
    // The default is the dialect of documents added after it is set; back to 2020-12 here.
    ASSERT_TRUE(c.DefaultDialect("https://json-schema.org/draft/2020-12/schema#").has_value());
    ASSERT_TRUE(c.AddResource("https://x.test/b.json", doc).has_value());
    EXPECT_FALSE(c.Compile("https://x.test/b.json").has_value());  // an items array is no schema
    // a.json keeps the dialect it was added under, although the default has changed since.
    EXPECT_TRUE(c.Compile("https://x.test/a.json").has_value());
  }
  {
    Compiler c;
    auto set = c.DefaultDialect("http://json-schema.org/draft-04/schema#");
    ASSERT_FALSE(set.has_value());
    // As looks for an error of this type in the one returned, so a caller can read the refused
    // dialect's URI as data and need not parse the message.
    const UnsupportedDialect* d = As<UnsupportedDialect>(set.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->uri, "http://json-schema.org/draft-04/schema#");
  }
  for (const char* dialect :
       {"http://json-schema.org/draft-04/schema#", "https://json-schema.org/draft/2019-09/schema",
        "http://json-schema.org/schema#"}) {
    Compiler c;
    // The dialect is named deep inside, behind a reference, as a caller meets it.
    ASSERT_TRUE(
        c.AddResource("https://x.test/old.json", json{{"$schema", dialect}, {"type", "string"}})
            .has_value());
    ASSERT_TRUE(c.AddResource("https://x.test/a.json",
                              json::parse(R"({"properties": {"a": {"$ref": "old.json"}}})"))
                    .has_value());
    auto s = c.Compile("https://x.test/a.json");
    ASSERT_FALSE(s.has_value()) << dialect;
    // The type is still found although the error arose in old.json, while a.json was compiled.
    const UnsupportedDialect* d = As<UnsupportedDialect>(s.error());
    ASSERT_NE(d, nullptr) << s.error().Text();
    EXPECT_EQ(d->uri, dialect);
    EXPECT_NE(s.error().Text().find(dialect), std::string::npos) << s.error().Text();
  }
}

TEST(Dialect, Draft07FailuresNameDraft07Keywords) {
  auto s = MustCompile(json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "properties": {
      "list": {"items": [{"type": "integer"}], "additionalItems": {"type": "string"}},
      "obj": {"dependencies": {"a": ["b"], "c": {"required": ["d"]}}}
    }
  })"));
  ASSERT_NE(s, nullptr);
  auto f = s->Validate(json::parse(R"({"list": ["x", 2], "obj": {"a": 1, "c": 2}})"));
  ASSERT_TRUE(f.has_value());
  std::vector<std::string> paths;
  for (const Failure* leaf : Leaves(*f))
    paths.push_back(leaf->keyword_path + " " + leaf->schema_location);
  std::sort(paths.begin(), paths.end());
  // Four leaves are expected. "x" fails the integer at index 0, and 2 fails the string that
  // additionalItems asks for after it. For a, the missing b is reported by dependencies itself;
  // for c, whose dependency is a schema, by the required inside it.
  EXPECT_EQ(
      paths,
      (std::vector<std::string>{
          "/properties/list/additionalItems/type "
          "https://x.test/v1/main.json#/properties/list/additionalItems/type",
          "/properties/list/items/0/type https://x.test/v1/main.json#/properties/list/items/0/type",
          "/properties/obj/dependencies https://x.test/v1/main.json#/properties/obj/dependencies",
          "/properties/obj/dependencies/c/required "
          "https://x.test/v1/main.json#/properties/obj/dependencies/c/required",
      }));
}

TEST(Hostile, DeepNestingIsHandledWithoutCrash) {
  constexpr int kDepth = 10000;
  // A schema nested 10,000 levels is refused when it is added.
  std::string schema;
  for (int i = 0; i < kDepth; ++i) schema += R"({"allOf": [)";
  schema += R"({"type": "integer"})";
  for (int i = 0; i < kDepth; ++i) schema += "]}";
  Compiler c;
  auto added = c.AddResource("https://x.test/deep.json", std::string_view(schema));
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added, ErrorText(HasSubstr("nests deeper")));
  // Also when the parsed document is handed over rather than copied.
  auto moved = c.AddResource("https://x.test/deep2.json", json::parse(schema));
  EXPECT_THAT(moved, ErrorText(HasSubstr("nests deeper")));

  // References that recurse without end at run time stop at the evaluation bound.
  auto chain = MustCompile(json::parse(R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/b"}]},
                                                     "b": {"anyOf": [{"$ref": "#/$defs/a"}]}},
                                           "$ref": "#/$defs/a"})"));
  // a and b call each other through anyOf on the same value, so no step gets nearer to an end.
  // Reaching the bound counts as a failure, not as success.
  EXPECT_FALSE(chain->IsValid(1));
  auto f = chain->Validate(1);
  ASSERT_TRUE(f.has_value());
  bool found = false;
  Walk(*f, [&](const Failure& n) {
    found = found || n.message.find("deeper than") != std::string::npos;
  });
  EXPECT_TRUE(found);

  // A recursive schema over a 10,000-deep instance.
  auto tree = MustCompile(json::parse(R"({"type": "array", "items": {"$ref": "#"}})"));
  std::string deep(kDepth, '[');
  deep += std::string(kDepth, ']');
  json inst = json::parse(deep);
  // The instance is an array at every level and is still refused, because evaluation goes no
  // deeper than the bound; the shallow array below passes.
  EXPECT_FALSE(tree->IsValid(inst));
  EXPECT_TRUE(tree->Validate(inst).has_value());
  EXPECT_TRUE(tree->IsValid(json::parse("[[[]], []]")));
}

// Each level tries two branches into the next: 2^40 evaluations unless cut off.
json BranchingDefs(const json& leaf) {
  // Builds l0 to l39, each an anyOf of two ways to the next definition, and l40, the leaf that
  // decides. The second way adds minimum 0, which 1 passes and which does not apply to strings.
  json defs = json::object();
  for (int i = 0; i < 40; ++i) {
    std::string next = "#/$defs/l" + std::to_string(i + 1);
    defs["l" + std::to_string(i)] = {
        {"anyOf", {{{"$ref", next}}, {{"$ref", next}, {"minimum", 0}}}}};
  }
  defs["l40"] = leaf;
  return defs;
}

TEST(Hostile, ExponentialBranchingIsCutOff) {
  // The leaf refuses 1 only by its value, so every branch is really tried.
  json defs = BranchingDefs({{"minimum", 5}});
  // With minimum 5 a string passes, as the keyword looks at numbers alone, and the first branch
  // succeeds at each level. The number 1 fails in the leaf, so no success ends the search early.
  auto s = MustCompile({{"$defs", defs}, {"$ref", "#/$defs/l0"}});
  EXPECT_TRUE(s->IsValid("fine"));
  EXPECT_FALSE(s->IsValid(1));
  auto f = s->Validate(1);
  ASSERT_TRUE(f.has_value());
  bool found = false;
  // The tree must say that the step limit stopped the evaluation; otherwise a cut-off search could
  // pass for an ordinary refusal.
  Walk(*f, [&](const Failure& n) {
    found = found || n.message.find("more steps") != std::string::npos;
  });
  EXPECT_TRUE(found);
  // An exhausted evaluation under "not" does not turn into a success.
  auto negated = MustCompile({{"$defs", defs}, {"not", {{"$ref", "#/$defs/l0"}}}});
  // not turns a failure into a success, but a search that was cut off has found no answer to turn.
  // So 1 is refused here, even though a full search would have failed inside and let not pass.
  EXPECT_FALSE(negated->IsValid(1));
  EXPECT_TRUE(negated->Validate(1).has_value());
}

// The kinds of value a subschema can accept are worked out when it is compiled, and a value of
// another kind is refused without evaluating it. Where the kinds cannot be known (a missing
// "else", "not", a $dynamicRef resolved at run time) nothing may be refused early.
TEST(Kinds, NarrowingDecidesOnlyWhatTheSchemaDecides) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // An if without else accepts 5, because the condition fails and nothing more applies, so the
  // string type in then must not refuse it. allOf keeps what all its branches accept: string or
  // number meets integer or null in integer alone, so 3 passes and null does not. In the first
  // array case [] passes items: false and fails minItems, and [1] does the reverse, so exactly one
  // branch of oneOf holds each time.
  const Case cases[] = {
      {R"({"oneOf": [{"type": "string"}, {"type": "null"}]})", "null", true},
      {R"({"oneOf": [{"type": "string"}, {"type": "null"}]})", "1", false},
      {R"({"anyOf": [{"type": "integer"}]})", "2.0", true},
      {R"({"anyOf": [{"type": "integer"}]})", "2.5", false},
      {R"({"enum": ["a", 1]})", "1.0", true},
      {R"({"enum": ["a", 1]})", "null", false},
      {R"({"if": {"type": "string"}, "then": {"type": "string", "minLength": 2}})", "5", true},
      {R"({"if": {"type": "string"}, "then": {"type": "string"}, "else": {"type": "integer"}})",
       "1.0", true},
      {R"({"if": {"type": "string"}, "then": {"type": "string"}, "else": {"type": "integer"}})",
       "1.5", false},
      {R"({"not": {"type": "string", "minLength": 1}})", "5", true},
      {R"({"allOf": [{"type": ["string", "number"]}, {"type": ["integer", "null"]}]})", "3", true},
      {R"({"allOf": [{"type": ["string", "number"]}, {"type": ["integer", "null"]}]})", "null",
       false},
      // The empty array is a kind of its own: item keywords pass it, "contains" does not.
      {R"({"oneOf": [{"items": false}, {"minItems": 1}]})", "[]", true},
      {R"({"oneOf": [{"items": false}, {"minItems": 1}]})", "[1]", true},
      {R"({"anyOf": [{"items": false}]})", "[1]", false},
      {R"({"type": "array", "contains": {"type": "integer"}})", "[]", false},
      {R"({"const": []})", "[]", true},
      {R"({"const": []})", "[1]", false},
      {R"({"enum": [[1]]})", "[]", false},
      // A recursive schema: what "t" accepts depends on itself.
      {R"({"$defs": {"t": {"anyOf": [{"type": "integer"}, {"type": "array", "items": {"$ref": "#/$defs/t"}}]}},
           "$ref": "#/$defs/t"})",
       "[1, [2, []]]", true},
      {R"({"$defs": {"t": {"anyOf": [{"type": "integer"}, {"type": "array", "items": {"$ref": "#/$defs/t"}}]}},
           "$ref": "#/$defs/t"})",
       R"([1, ["x"]])", false},
  };
  for (const Case& c : cases) {
    auto s = MustCompile(json::parse(c.schema));
    ASSERT_NE(s, nullptr) << c.schema;
    EXPECT_EQ(s->IsValid(json::parse(c.instance)), c.valid) << c.schema << " " << c.instance;
    EXPECT_EQ(!s->Validate(json::parse(c.instance)).has_value(), c.valid)
        << c.schema << " " << c.instance;
  }

  // The static target of "#item" allows strings, the one the dynamic scope picks integers.
  auto dynamic = MustCompile(
      json::parse(
          R"({"$ref": "list.json", "$defs": {"item": {"$dynamicAnchor": "item", "type": "integer"}}})"),
      {{"https://x.test/v1/list.json",
        json::parse(R"({"type": "array", "items": {"$dynamicRef": "#item"},
          "$defs": {"item": {"$dynamicAnchor": "item", "type": "string"}}})")}});
  ASSERT_NE(dynamic, nullptr);
  // The outer document holds the anchor item too, and a $dynamicRef takes the outermost one, so
  // the items must be integers. Narrowing by the inner string definition would refuse both
  // numbers.
  EXPECT_TRUE(dynamic->IsValid(json::parse("[1, 2]")));
  EXPECT_FALSE(dynamic->IsValid(json::parse(R"(["a"])")));

  // 2^40 branches that all end in a string schema: any other kind is refused at the top, and
  // "not" of it holds, without running out of steps.
  json defs = BranchingDefs({{"type", "string"}});
  auto chain = MustCompile({{"$defs", defs}, {"$ref", "#/$defs/l0"}});
  EXPECT_TRUE(chain->IsValid("fine"));
  EXPECT_FALSE(chain->IsValid(1));
  // Here not has a real answer to invert, since 1 is refused by its kind and not by the step
  // limit.
  auto negated = MustCompile({{"$defs", defs}, {"not", {{"$ref", "#/$defs/l0"}}}});
  EXPECT_TRUE(negated->IsValid(1));
  EXPECT_FALSE(negated->IsValid("fine"));
}

// The members an object's schema matched serve the subschemas written in its allOf, if, then and
// else that name the same properties; a subschema naming another property, or reached through
// $ref from elsewhere, still walks the object.
TEST(Kinds, MembersMatchedOnceServeTheSubschemasInPlace) {
  // n and z in then, and n in else, are listed by the owner too. m in else is not, so the owner's
  // match cannot answer for it and that subschema has to look it up itself.
  auto s = MustCompile(json::parse(R"({
    "properties": {"kind": {"type": "string"}, "n": true, "z": true},
    "allOf": [{
      "if": {"required": ["kind"], "properties": {"kind": {"const": "a"}}},
      "then": {"properties": {"n": {"type": "integer"}, "z": {"maximum": 5}}},
      "else": {"properties": {"n": {"type": "string"}, "m": {"type": "null"}}}
    }],
    "$defs": {"shared": {"$ref": "#/allOf/0/then"}},
    "additionalProperties": {"$ref": "#/$defs/shared"}
  })"));
  ASSERT_NE(s, nullptr);
  // A missing kind fails the condition through its required, so {"n": 1} goes to else and is
  // refused for not being a string. m is also an additional property, but null passes shared,
  // whose properties look at objects alone.
  const std::pair<const char*, bool> cases[] = {
      {R"({"kind": "a", "n": 1})", true},
      {R"({"kind": "a", "n": "x"})", false},
      {R"({"kind": "a", "n": 1, "z": 6})", false},
      {R"({"kind": "b", "n": "x"})", true},
      {R"({"kind": "b", "n": 1})", false},
      {R"({"n": 1})", false},
      {R"({"kind": "a"})", true},
      {R"({"kind": "b", "m": null})", true},
      {R"({"kind": "b", "m": 1})", false},
      // "extra" is checked against the same subschema through $ref, on another object.
      {R"({"kind": "a", "n": 1, "extra": {"n": 2, "z": 1}})", true},
      {R"({"kind": "a", "n": 1, "extra": {"n": "x"}})", false},
  };
  for (const auto& [instance, valid] : cases) {
    EXPECT_EQ(s->IsValid(json::parse(instance)), valid) << instance;
    EXPECT_EQ(!s->Validate(json::parse(instance)).has_value(), valid) << instance;
  }

  // The subschema applied again to a member while its owner's match is at hand: the member is
  // another object, with members of its own.
  auto nested = MustCompile(json::parse(R"({
    "properties": {"n": true},
    "allOf": [{"properties": {"n": {"anyOf": [{"type": "integer"}, {"type": "object", "$ref": "#/allOf/0"}]}}}]
  })"));
  ASSERT_NE(nested, nullptr);
  // The subschema is entered three times, on three objects inside each other, and each n must be
  // the one of the object at hand. Using the outer match again would not reach 5 or "x", the
  // innermost values that decide the two verdicts.
  EXPECT_TRUE(nested->IsValid(json::parse(R"({"n": {"n": {"n": 5}}})")));
  EXPECT_FALSE(nested->IsValid(json::parse(R"({"n": {"n": {"n": "x"}}})")));

  // An owner that takes its own members from its owner passes them on: "B" owns the slots of its
  // allOf and is itself in place under "A" (reached first through $ref, so compiled before "A").
  auto chained = MustCompile(json::parse(R"({
    "anyOf": [{"$ref": "#/$defs/A/allOf/0"}, true],
    "if": true, "then": {"$ref": "#/$defs/A"},
    "$defs": {"A": {"properties": {"k": {"type": "string"}, "n": true},
                    "allOf": [{"properties": {"k": true, "n": true},
                               "allOf": [{"properties": {"n": {"type": "integer"}}}]}]}}
  })"));
  ASSERT_NE(chained, nullptr);
  // anyOf can never refuse, because its second branch is true, and if: true makes then apply each
  // time. The verdict therefore rests on A: k must be a string, and n an integer, which is asked
  // two allOf levels down.
  EXPECT_TRUE(chained->IsValid(json::parse(R"({"k": "x", "n": 5})")));
  EXPECT_FALSE(chained->IsValid(json::parse(R"({"k": "x", "n": "five"})")));
}

// Subschemas in place that only require names or ask for values of the owner's properties are
// decided from the owner's match: presence for "required" (a name the owner lacks is still
// looked up), "const"/"enum" compared in place unless "type" narrows them, and the applicators of
// allOf subschemas that check nothing themselves applied as the owner's own.
TEST(Kinds, SubschemasInPlaceDecideFromTheOwnersMatch) {
  // The allOf parts act as rules beside the oneOf: a refund needs a result, a status of "failed"
  // or 2 needs a refusal, and other statuses must not have one. The third part has an if with
  // neither then nor else and changes no verdict. Exactly one oneOf branch must fit as well.
  auto s = MustCompile(json::parse(R"({
    "type": "object",
    "properties": {"status": true, "op": {"type": "string"}, "result": true, "refusal": true},
    "required": ["status"],
    "allOf": [
      {"allOf": [{"if": {"required": ["op"], "properties": {"op": {"const": "refund"}}},
                  "then": {"required": ["result"]}}]},
      {"if": {"properties": {"status": {"enum": ["failed", 2]}}},
       "then": {"required": ["refusal"]},
       "else": {"not": {"required": ["refusal"]}}},
      {"if": {"const": 5}}
    ],
    "oneOf": [
      {"properties": {"status": {"const": "unknown"}},
       "not": {"anyOf": [{"required": ["op"]}, {"required": ["result"]}]}},
      {"properties": {"status": {"type": "string", "enum": ["pending", 1]}}, "required": ["op", "result"]},
      {"properties": {"status": {"const": "failed"}}, "required": ["refusal", "extra"]},
      {"properties": {"status": {"const": 7}}}
    ]
  })"));
  ASSERT_NE(s, nullptr);
  // Some rows traced: "pending" with op refund and a result meets the second oneOf branch alone.
  // "failed" with refusal and extra meets the third; without extra no branch is left. 7.0 meets
  // the fourth, but a refusal beside it is refused by the allOf, since 7 is neither "failed" nor
  // 2.
  const std::pair<const char*, bool> cases[] = {
      {R"({"status": "unknown"})", true},
      {R"({"status": "unknown", "op": "x"})", false},
      {R"({"status": "unknown", "result": null})", false},
      {R"({"status": "pending", "op": "refund", "result": 1})", true},
      {R"({"status": "pending", "op": "refund"})", false},
      {R"({"status": "pending", "op": "other"})", false},
      {R"({"status": "pending", "result": 1})", false},
      {R"({"status": "pending", "op": 5, "result": 1})", false},
      // 1 is in the enum, but "type" refuses it.
      {R"({"status": 1, "op": "refund", "result": 1})", false},
      {R"({"status": "failed", "refusal": 1, "extra": 1})", true},
      {R"({"status": "failed", "refusal": 1})", false},
      {R"({"status": "failed", "extra": 1})", false},
      {R"({"status": "pending", "op": "refund", "result": 1, "refusal": 1})", false},
      // Numbers equal by value: 2.0 is the enum's 2, 7.0 the const 7.
      {R"({"status": 2.0, "op": "x"})", false},
      {R"({"status": 7.0})", true},
      {R"({"status": 7.0, "refusal": 1})", false},
      {R"({"op": "refund", "result": 1})", false},
  };
  for (const auto& [instance, valid] : cases) {
    EXPECT_EQ(s->IsValid(json::parse(instance)), valid) << instance;
    EXPECT_EQ(!s->Validate(json::parse(instance)).has_value(), valid) << instance;
  }
}

// An object closed by additionalProperties is matched against its properties in one pass over
// both, in name order, skipping the properties it lacks: names that share long prefixes, differ
// only in length, or hold bytes beyond ASCII (which order above all ASCII) must still meet their
// own property, and no other.
TEST(Kinds, ClosedObjectsMatchNamesOfEveryLength) {
  // Neighbours that differ in more than one byte with the first difference deciding ("abyz" <
  // "acaa", "abcdefgz" < "abcdefha"), in the last byte or past the last whole word, and beyond
  // ASCII in short names ("z" < "\u00e9").
  std::vector<std::string> names = {"",
                                    "a",
                                    "ab",
                                    "abc",
                                    "abcd",
                                    "abce",
                                    "abyz",
                                    "acaa",
                                    "abcdefg",
                                    "abcdefgh",
                                    "abcdefgi",
                                    "abcdefgz",
                                    "abcdefha",
                                    "abcdefghi",
                                    "abcdefghj",
                                    "abcdefghijklmnop",
                                    "abcdefghijklmnoq",
                                    "abcdefghijklmnopq",
                                    "abcdefghijklmnopqrst",
                                    "b",
                                    "caf\\u00e9",
                                    "cafe",
                                    "caf\\u007f",
                                    "z",
                                    "\\u00e9",
                                    "z\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9"};
  // No property is required, so leaving one out must not matter, and additionalProperties: false
  // turns each unmatched name into a refusal.
  json schema = json::parse(R"({"additionalProperties": false, "properties": {}})");
  json all = json::object();
  for (const std::string& n : names) {
    std::string key = json::parse("\"" + n + "\"").get<std::string>();
    // Each property accepts just its own name as its value. A member matched to a neighbour's
    // schema, such as abcd to abce, is then refused and shows up.
    schema["properties"][key] = {{"const", key}};
    all[key] = key;
  }
  auto s = MustCompile(schema);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsValid(all));
  // Each name is tried missing from the full object, alone in an object, and with a wrong value. A
  // pass over two ordered lists that slips by one after a gap would fail here.
  for (auto it = all.begin(); it != all.end(); ++it) {
    json without = all;
    without.erase(it.key());
    EXPECT_TRUE(s->IsValid(without)) << "without " << it.key();
    EXPECT_TRUE(s->IsValid(json{{it.key(), it.value()}})) << "only " << it.key();
    json wrong = all;
    wrong[it.key()] = "other";
    EXPECT_FALSE(s->IsValid(wrong)) << "wrong value of " << it.key();
  }
  // The extra names sit close to listed ones: abcdefgj differs from abcdefgi in its last byte,
  // caff from cafe, and aa lies between a and ab. Each is tried among all names and alone.
  for (const char* extra : {"abcdefgj", "abcdefghijklmnopr", "abcdefghijklmnopqrsu", "aa",
                            "abcdefgh!", "caff", "c", "abcf"}) {
    json more = all;
    more[extra] = 1;
    EXPECT_FALSE(s->IsValid(more)) << extra;
    EXPECT_FALSE(s->IsValid(json{{extra, 1}})) << extra;
  }
}

TEST(Hostile, CompiledSchemaIsSharedAcrossThreads) {
  // patternProperties makes x-a an evaluated property, so unevaluatedProperties: false lets it
  // pass; y is matched by nothing.
  auto s = MustCompile(
      json::parse(R"({"type": "object", "properties": {"n": {"type": "integer", "maximum": 10}},
                                      "unevaluatedProperties": false, "patternProperties": {"^x-": {"type": "string"}}})"));
  std::vector<std::thread> threads;
  // One slot per thread: no two threads write the same counter, and the totals are read after all
  // have been joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // n runs from 0 to 9 and stays within the maximum of 10. The bad value breaks two rules,
        // with n at 11 and y not evaluated.
        json ok = {{"n", i % 10}, {"x-a", "s"}};
        json bad = {{"n", 11}, {"y", 1}};
        if (!s->IsValid(ok) || s->IsValid(bad) || !s->Validate(bad)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tallyvet::jsonschema
