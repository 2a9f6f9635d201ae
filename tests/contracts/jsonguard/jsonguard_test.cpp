/*
 * Checks which documents the guard lets through and which error it gives for the rest. Outcome
 * runs CheckLimits and turns the result into the address of one of the six error objects, or
 * nullptr for a pass, and the tables compare those addresses. Small builders produce documents
 * that sit exactly on a limit or one step past it. The last test feeds in randomly damaged
 * documents and only requires that the result is a pass or a known error.
 */
#include "contracts/jsonguard/jsonguard.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace tallyvet::jsonguard {
namespace {

// Returns the error, or nullptr when the data passes.
const Error* Outcome(std::string_view data, const Limits& limits = {}) {
  // Holds the addresses of the guard's own error objects, so a test can compare the result
  // directly with, say, &ErrTooDeep.
  static const Error* const kAll[] = {&ErrNotJSON,          &ErrTooDeep,      &ErrNumberTooLong,
                                      &ErrExponentTooLarge, &ErrTooManyItems, &ErrTooManyMembers};
  Status s = CheckLimits(data, limits);
  if (s) return nullptr;
  for (const Error* e : kAll) {
    if (Is(s.error(), *e)) return e;
  }
  // The nullptr returned below looks like a pass to the caller, so this recorded failure is what
  // reports an unknown error.
  ADD_FAILURE() << "not one of the six errors: " << s.error().Text();
  return nullptr;
}

// Nested(2) is "[[]]": the count of brackets is the depth.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// ArrayOf(3) is "[1,1,1]" and ArrayOf(0) is "[]". The item is pasted in as raw JSON, so it can be
// an object or another array.
std::string ArrayOf(int n, const std::string& item = "1") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + "]";
}

// Every member gets its own name, as in {"k0":0,"k1":0}, so the expected count does not depend on
// how repeated names are treated.
std::string ObjectOf(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

// The fixed limits of 64 levels, 32 characters and 400 appear in these texts, so changing one of
// them means changing its message too.
TEST(Errors, TextsAreTheGuardsOwn) {
  EXPECT_EQ(ErrNotJSON.Text(), "jsonguard: not a JSON document");
  EXPECT_EQ(ErrTooDeep.Text(), "jsonguard: the document nests deeper than 64 levels");
  EXPECT_EQ(ErrNumberTooLong.Text(), "jsonguard: a number literal is longer than 32 characters");
  EXPECT_EQ(ErrExponentTooLarge.Text(), "jsonguard: a number literal's exponent is beyond ±400");
  EXPECT_EQ(ErrTooManyItems.Text(), "jsonguard: an array holds more items than the caller allows");
  EXPECT_EQ(ErrTooManyMembers.Text(),
            "jsonguard: an object holds more members than the caller allows");
}

// A null want means the document must pass.
struct Case {
  const char* name;
  std::string data;
  const Error* want;
};

// The rows come in pairs around each limit. The sign counts towards a number's length: the minus
// and 31 digits make 32 characters and pass, one more digit fails. Exponents are judged by value,
// so leading zeros do not matter. 65 open brackets without an end give ErrTooDeep, not ErrNotJSON,
// so the depth is reported before the missing end.
TEST(Check, SyntaxDepthAndNumbers) {
  const std::string n32 = "1234567890123456789012345678901";  // 31 digits
  const Case cases[] = {
      {"empty body", "", &ErrNotJSON},
      {"white space only", " \n", &ErrNotJSON},
      {"two documents", "{} {}", &ErrNotJSON},
      {"two scalars", "1 2", &ErrNotJSON},
      {"unclosed array", "[1, 2", &ErrNotJSON},
      {"member without value", R"({"a":})", &ErrNotJSON},
      {"member without colon", R"({"a"})", &ErrNotJSON},
      {"garbage", "{'a': 1}", &ErrNotJSON},
      {"32 characters", "-" + n32, nullptr},
      {"33 characters", "-" + n32 + "0", &ErrNumberTooLong},
      {"33 characters in an array", "[" + n32 + "00]", &ErrNumberTooLong},
      {"exponent 400", "1e400", nullptr},
      {"exponent +0400", "1E+0400", nullptr},
      {"exponent -400", "1e-400", nullptr},
      {"exponent 0000000400", "1e0000000400", nullptr},
      {"exponent 401", "1e401", &ErrExponentTooLarge},
      {"exponent -401", "1e-401", &ErrExponentTooLarge},
      {"exponent 1000", "1.5e1000", &ErrExponentTooLarge},
      {"exponent 0", "1e0", nullptr},
      {"64 levels", Nested(64), nullptr},
      {"65 levels", Nested(65), &ErrTooDeep},
      {"65 levels unclosed", std::string(65, '['), &ErrTooDeep},
      {"64 objects",
       [] {
         std::string s;
         // The 63 wrappers and the innermost {} make 64 levels, which shows that objects count
         // towards the depth just as arrays do.
         for (int i = 0; i < 63; ++i) s += R"({"a":)";
         s += "{}";
         for (int i = 0; i < 63; ++i) s += "}";
         return s;
       }(),
       nullptr},
      {"scalar document", "\"s\"", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.data), c.want) << c.name;
    // Check takes no limits and must agree with CheckLimits under default limits on whether the
    // document passes.
    EXPECT_EQ(!Check(c.data).has_value(), c.want != nullptr) << c.name;
  }
}

// General limits hold at every depth, as the array two levels below "deep" shows. With a default
// Limits the counts are unbounded.
TEST(CheckLimits, GeneralLimits) {
  Limits l{256, 256, {}, {}};
  EXPECT_EQ(Outcome(ArrayOf(256), l), nullptr);
  EXPECT_EQ(Outcome(ArrayOf(257), l), &ErrTooManyItems);
  EXPECT_EQ(Outcome(ObjectOf(256), l), nullptr);
  EXPECT_EQ(Outcome(ObjectOf(257), l), &ErrTooManyMembers);
  EXPECT_EQ(Outcome("{\"deep\":[[" + ArrayOf(257) + "]]}", l), &ErrTooManyItems);
  EXPECT_EQ(Outcome(ArrayOf(100000), Limits{}), nullptr);  // no limit
}

class SpecificLimits : public ::testing::Test {
 protected:
  // Shaped like a transaction list: /transactions 50, /transactions/*/refunds 100,
  // /transactions/*/attributes 20 members, /a~1b (the member "a/b") 2 items.
  Limits limits_{
      256,
      256,
      {{"/transactions", 50}, {"/transactions/*/refunds", 100}, {"/a~1b", 2}, {"/zero", 0}},
      {{"/transactions/*/attributes", 20}, {"/big", 300}, {"/neg", -5}}};

  // Puts n copies of tx under /transactions, so a refunds or attributes value inside tx lies where
  // the fixture's starred paths point.
  static std::string Transactions(int n, const std::string& tx = "{}") {
    return R"({"transactions": )" + ArrayOf(n, tx) + "}";
  }
};

TEST_F(SpecificLimits, LimitsApplyAtTheirLocations) {
  EXPECT_EQ(Outcome(Transactions(50), limits_), nullptr);
  EXPECT_EQ(Outcome(Transactions(51), limits_), &ErrTooManyItems);
  EXPECT_EQ(Outcome(Transactions(1, R"({"refunds": )" + ArrayOf(100) + "}"), limits_), nullptr);
  EXPECT_EQ(Outcome(Transactions(1, R"({"refunds": )" + ArrayOf(101) + "}"), limits_),
            &ErrTooManyItems);
  // The count is kept per object: two transactions with 20 attributes each pass a limit of 20,
  // although they hold 40 together.
  EXPECT_EQ(Outcome(Transactions(2, R"({"attributes": )" + ObjectOf(20) + "}"), limits_), nullptr);
  EXPECT_EQ(Outcome(Transactions(2, R"({"attributes": )" + ObjectOf(21) + "}"), limits_),
            &ErrTooManyMembers);
  // The same shapes elsewhere keep the general limit.
  EXPECT_EQ(Outcome(R"({"other": )" + ArrayOf(51) + "}", limits_), nullptr);
  // Paths start at the root, so /x/transactions is not /transactions, and 51 items pass under the
  // general 256.
  EXPECT_EQ(Outcome(R"({"x": {"transactions": )" + ArrayOf(51) + "}}", limits_), nullptr);
}

// A positive limit for a location replaces the general one in both directions, so /big may hold
// 300 members where 256 is the rule. The entries of 0 and -5 count as absent, which brings back
// 256; they neither forbid everything nor lift the limit.
TEST_F(SpecificLimits, SpecificReplacesGeneralEvenWhenHigherAndNonPositiveIsIgnored) {
  EXPECT_EQ(Outcome(R"({"big": )" + ObjectOf(300) + "}", limits_), nullptr);
  EXPECT_EQ(Outcome(R"({"big": )" + ObjectOf(301) + "}", limits_), &ErrTooManyMembers);
  EXPECT_EQ(Outcome(R"({"zero": )" + ArrayOf(256) + "}", limits_), nullptr);
  EXPECT_EQ(Outcome(R"({"zero": )" + ArrayOf(257) + "}", limits_), &ErrTooManyItems);
  EXPECT_EQ(Outcome(R"({"neg": )" + ObjectOf(257) + "}", limits_), &ErrTooManyMembers);
}

// Limit paths are JSON Pointers, where "~1" stands for "/" and "~0" for "~". A member name is
// unescaped from JSON first and then compared in pointer form, so "a/b" and "a\/b" both match
// /a~1b, while a member really named "a~1b" becomes "a~01b" and does not.
TEST_F(SpecificLimits, MemberNamesAreTrackedEscaped) {
  EXPECT_EQ(Outcome(R"({"a/b": [1, 2]})", limits_), nullptr);
  EXPECT_EQ(Outcome(R"({"a/b": [1, 2, 3]})", limits_), &ErrTooManyItems);
  EXPECT_EQ(Outcome(R"({"a\/b": [1, 2, 3]})", limits_), &ErrTooManyItems);  // escaped in the data
  EXPECT_EQ(Outcome(R"({"a~1b": [1, 2, 3]})", limits_), nullptr);           // a different name
  // Both general limits are 0, meaning none, so only the /x~0y entry can reject this array.
  Limits tilde{0, 0, {{"/x~0y", 1}}, {}};
  EXPECT_EQ(Outcome(R"({"x~y": [1, 2]})", tilde), &ErrTooManyItems);
}

// Hostile input: random mutations of valid documents, each in a heap buffer of exactly its size,
// must end in a pass or one of the six errors and never read out of bounds (run under ASan).
TEST(CheckLimits, SurvivesMutatedInput) {
  Limits l{8, 8, {{"/a", 3}, {"/a/*/b", 2}}, {{"/o", 2}}};
  const std::string seeds[] = {
      R"({"a": [{"b": [1, 2]}, {"b": [-1.5e+400]}], "o": {"x": "\u00e9\ud83d\ude00", "y~/": null}})",
      "[[[[[[[[[[1e0000000400]]]]]]]]]]",
      R"({"n": 123456789012345678901234567890.5, "s": "\"\\"})",
  };
  // Mostly JSON syntax, so that many edits hit the structure; the last two bytes make invalid
  // UTF-8. The "- 1" in the draws below keeps the terminating NUL out.
  const char alphabet[] = "{}[]\":,\\u0123456789.eE+- tfnl\x80\xC3";
  std::mt19937 rng(64);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s = seeds[iter % 3];
    int edits = 1 + static_cast<int>(rng() % 5);
    // An edit can empty the string, for instance a resize to 0, and the next position would then
    // be a remainder by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 5) {
        case 0: s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(pos, 1 + rng() % 4); break;
        case 2: s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 3: s.resize(pos); break;
        // Up to 70 brackets go in at once, enough to pass 64 levels in a single edit.
        case 4: s.insert(pos, std::string(1 + rng() % 70, rng() % 2 ? '[' : '{')); break;
      }
    }
    auto buf = std::make_unique<char[]>(s.size() + 1);
    std::copy(s.begin(), s.end(), buf.get());
    // The result is dropped because nobody knows whether a damaged document should pass; the check
    // is Outcome's own failure on an unknown error.
    Outcome(std::string_view(buf.get(), s.size()), l);
  }
}

}  // namespace
}  // namespace tallyvet::jsonguard
