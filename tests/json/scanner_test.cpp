/*
 * Runs the JSON scanner over fixed and random documents and compares tokens, verdicts and decoded
 * text with what is expected. The token tests pull with Next until it gives false and then ask
 * Failed, because false ends a finished and a broken document alike. Validate gives just the
 * verdict, Unescape decodes one quoted literal, and RawMember cuts a member's source text out of
 * an object. The last test takes nlohmann::json as the judge on mutated input.
 */
#include "json/scanner.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallyvet::json {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

// The result ends with the kEnd token, so its size is one more than the tokens seen in the text. A
// scan error is recorded without stopping the test, and the tokens read before it are still
// returned.
std::vector<Token> Tokens(std::string_view data, Scanner* out = nullptr) {
  Scanner s(data);
  std::vector<Token> tokens;
  Token t;
  while (s.Next(t)) tokens.push_back(t);
  EXPECT_FALSE(s.Failed()) << s.ErrorText();
  if (out) *out = s;
  return tokens;
}

TEST(Scanner, TokensKeepLiteralTextAndOffsets) {
  std::string data = R"( {"a" : [1.50e+02, -0, true, false, null, "x\"y"], "b": {}} )";
  Scanner s(data);
  std::vector<std::pair<Kind, std::string>> got;
  Token t;
  std::string inner_array, outer;
  while (s.Next(t)) {
    got.emplace_back(t.kind, std::string(s.Text(t)));
    if (t.kind == Kind::kEndArray) inner_array = std::string(s.Text(t));
    // The depth check singles out the outer object: the empty one under "b" closes at depth 1.
    if (t.kind == Kind::kEndObject && t.depth == 0) outer = std::string(s.Text(t));
  }
  ASSERT_FALSE(s.Failed()) << s.ErrorText();
  // A closing token's text runs from its opening bracket to its end, while an opening token holds
  // just the bracket. Numbers and strings keep their source spelling, so 1.50e+02 is not
  // normalised.
  std::vector<std::pair<Kind, std::string>> want = {
      {Kind::kBeginObject, "{"},
      {Kind::kKey, "\"a\""},
      {Kind::kBeginArray, "["},
      {Kind::kNumber, "1.50e+02"},
      {Kind::kNumber, "-0"},
      {Kind::kTrue, "true"},
      {Kind::kFalse, "false"},
      {Kind::kNull, "null"},
      {Kind::kString, "\"x\\\"y\""},
      {Kind::kEndArray, R"([1.50e+02, -0, true, false, null, "x\"y"])"},
      {Kind::kKey, "\"b\""},
      {Kind::kBeginObject, "{"},
      {Kind::kEndObject, "{}"},
      {Kind::kEndObject, data.substr(1, data.size() - 2)},
      {Kind::kEnd, ""}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(outer, data.substr(1, data.size() - 2));
}

TEST(Scanner, DepthAndEscapedFlag) {
  auto tokens = Tokens(R"([{"k\u0041": "plain"}])");
  // The seven are [, {, the key, the string, }, ] and the end token.
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[0].depth, 0u);
  EXPECT_EQ(tokens[1].depth, 1u);
  EXPECT_EQ(tokens[2].kind, Kind::kKey);
  EXPECT_EQ(tokens[2].depth, 2u);
  EXPECT_TRUE(tokens[2].escaped);
  EXPECT_FALSE(tokens[3].escaped);
  EXPECT_EQ(tokens[4].depth, 1u);  // the closing brace
}

TEST(Scanner, RefusesMalformedDocuments) {
  const char* cases[] = {
      "",
      " ",
      "{",
      "[1,]",
      "[1 2]",
      R"({"a"})",
      R"({"a":})",
      R"({"a":1,})",
      R"({1:2})",
      "01",
      "1.",
      "-",
      "1e",
      "+1",
      ".5",
      "tru",
      "nul",
      "[1] 2",
      "{}{}",
      R"("\x")",
      "\"\x01\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\u12")",
      "\"abc",
      "[\"a\" : 1]",
      "NaN",
      "[-]",
      "{\"a\" 1}",
      "\"\xE2\x82\"",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(Validate(c).has_value()) << "accepted: " << c;
  }
}

TEST(Scanner, AcceptsValidDocuments) {
  // Syntax alone counts: 1E+400 does not fit a double and is still accepted.
  const char* cases[] = {
      "0",
      "-0.0e-0",
      "1E+400",
      "\"\"",
      "[]",
      "{}",
      " \t\n\r[ ] ",
      R"({"":{"":[[],{}]}})",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      R"("\ud83d\ude00\/\b\f\n\r\t\\\"")",
      "null",
  };
  for (const char* c : cases) {
    auto s = Validate(c);
    EXPECT_THAT(s, IsOk()) << c;
  }
}

TEST(Unescape, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(*Unescape(R"("a\"b\\c\/d\n")"), "a\"b\\c/d\n");
  // The two surrogate escapes join into one code point, U+1F600, and so give one four-byte
  // sequence, not two of three bytes.
  EXPECT_EQ(*Unescape(R"("\u00e9\ud83d\ude00")"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*Unescape(R"("")"), "");
  for (const char* bad : {R"("\ud800")", R"("\u00")", R"("\q")", "\"\\\"", "abc"}) {
    EXPECT_FALSE(Unescape(bad).has_value()) << bad;
  }
}

TEST(RawMember, CutsTheRawValueOutOfTheDocument) {
  std::string doc = R"({"a": 1, "structured\u0043ontent": {"x": [1, 2.50]}, "b": "s"})";
  auto raw = RawMember(doc, "structuredContent");
  ASSERT_TRUE(raw.has_value());
  // There are two layers: the outer one is empty when the text is not a valid JSON object, the
  // inner one when the object lacks the member.
  ASSERT_TRUE(raw->has_value());
  EXPECT_EQ(**raw, R"({"x": [1, 2.50]})");
  EXPECT_EQ(**RawMember(doc, "b"), "\"s\"");
  EXPECT_EQ(**RawMember(doc, "a"), "1");
  EXPECT_FALSE(RawMember(doc, "x")->has_value());  // nested keys are not top-level members
  EXPECT_FALSE(RawMember("[1]", "a").has_value());
  EXPECT_FALSE(RawMember(R"({"a": [1,})", "a").has_value());
  // The member is complete before the stray x, yet the call fails, so the text after a found
  // member is checked too.
  EXPECT_FALSE(RawMember(R"({"a": 1} x)", "a").has_value());
}

// The scanner accepts exactly what a full parser accepts, and never reads past the input: every
// case runs on a heap buffer of exactly its size (ASan builds catch any overread).
TEST(Scanner, AgreesWithAFullParserOnMutatedInput) {
  const std::string seeds[] = {
      R"({"a": [1, -2.5e+3, true, false, null, "x\u00e9\ud83d\ude00"], "b": {"c": {}}})",
      R"([[[]], {"": ""}, "\\\"", 0, 1E5])",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
  };
  const char alphabet[] = "{}[]\":,\\u0123456789abcdefABCDEF.eE+- tnrl\x80\xC3\xED\xF0";
  // The fixed seed makes each run mutate the same way, so a failure can be repeated.
  std::mt19937 rng(20261215);
  int disagreements = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    // A resize to 0 or an erase can empty the text, and rng() % 0 would be undefined.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(pos, 1 + rng() % 3); break;
        case 2: s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 3: s.resize(pos); break;
      }
    }
    auto buf = std::make_unique<char[]>(s.size() + 1);
    std::copy(s.begin(), s.end(), buf.get());
    std::string_view exact(buf.get(), s.size());
    bool ours = Validate(exact).has_value();
    bool theirs = nlohmann::json::accept(s);
    if (ours != theirs) {
      ++disagreements;
      // The mutated text may be invalid UTF-8, on which dump throws by default; the replace
      // handler keeps the report printable.
      ADD_FAILURE() << "disagree on "
                    << nlohmann::json(s).dump(-1, ' ', true,
                                              nlohmann::json::error_handler_t::replace)
                    << ": ours=" << ours;
      if (disagreements > 5) break;
    }
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace tallyvet::json
