// The pattern automata of the fast path against RE2, which stays the reference: for every
// pattern the automaton takes, the same verdict on sample texts and on many small edits of them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jsonschema/internal.h"

namespace tallyvet::jsonschema::detail {
namespace {

// One row of the comparison: the samples are starting points, and the edited copies made from them
// are tested as well.
struct Covered {
  const char* pattern;
  std::vector<std::string> samples;  // matches and near misses
};

// Each row but "^ab|cd" must be taken by BuildDfa. A new row needs samples that, with their edits,
// give at least one match and, unless the pattern is empty, at least one mismatch, or
// AgreesWithRe2 fails on it. The patterns also feed RefusesWhatRe2Refuses.
const std::vector<Covered>& CoveredPatterns() {
  static const std::vector<Covered> k = {
      {"^[A-Z]{3}$", {"USD", "usd", "US", "USDX", "", "U$D"}},
      {"^[0-9]{6,8}$", {"123456", "12345", "123456789", "1234567", "12a456"}},
      {"^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$",
       {"ch_1001", "sub_1", "_x", "a", "a.b:c-d", std::string(128, 'a'), std::string(129, 'a')}},
      {"^[A-Za-z0-9._~:+/=-]{1,512}$",
       {"", "abc", std::string(512, 'x'), std::string(513, 'x'), "a b"}},
      {"^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
       {"0b9b7e2c-4a3f-4c1e-9d2a-5f6e7a8b9c0d", "0b9b7e2c-4a3f-9c1e-9d2a-5f6e7a8b9c0d",
        "0B9B7E2C-4A3F-4C1E-9D2A-5F6E7A8B9C0D"}},
      {"[0-9](?:[._:-]{0,3}[0-9]){12}",
       {"4111111111111111", "4111-1111-1111-1111", "card 4111 1111 1111 1111", "4111.1111..1111",
        "123456789012", "1234567890123", "x1-2-3-4-5-6-7-8-9-0-1-2-3y", "1----2"}},
      {"^1\\.(0|[1-9][0-9]{0,3})$",
       {"1.0", "1.1", "1.12", "1.01", "1.9999", "1.10000", "2.1", "1."}},
      {"^[^\\x00-\\x1f\\x7f]+$", {"plain", "tab\there", "", "del\x7f", "caf\xc3\xa9"}},
      {"^\\+[1-9][0-9]{6,14}$", {"+14155550100", "+04155550100", "14155550100", "+1415"}},
      {"^x_[a-z0-9_]{1,62}$", {"x_a", "x_", "y_a", "x_A"}},
      {"", {"", "anything"}},
      {"^$", {"", "a", "\n"}},
      {"a$", {"a", "ba", "ab", "a\n"}},
      {"^ab|cd", {}},  // refused below: an anchor with an alternation at the top
      {"(ab|c)+d?", {"ab", "c", "abcd", "d", "xabx", "a"}},
      {"^(?:a|b){2,}c*$", {"ab", "a", "abbbccc", "abc", "ac"}},
      {"\\d+\\.\\d\\d", {"1.00", "12.3", "a1.23b", ".12"}},
      {"^\\w+\\W\\w+$",
       {"ab_1 c", "ab c", "abc",
        "a\xc3\xa9"
        "b"}},
      {"^[-a]x[b-]$", {"-xb", "ax-", "bxa", "-x-"}},
      {"^a??b*?c{0}$", {"", "a", "ab", "bbb", "c", "abc"}},
      // Counted repetitions whose optional copies nest; copies that may match nothing.
      {"^(?:a?b?){1,3}c$", {"c", "abc", "ababc", "abababc", "ababababc", "bac", "aaac", "ac"}},
      {"^(?:ab|c){0,3}$", {"", "ab", "abcab", "cccc", "abab c", "cab"}},
      {"x(?:y{2,4}z?){2}$", {"xyyyy", "xyyzyy", "xyyyyzyyyz", "xyzyy", "axyyyyyyyy"}},
      {"^[\\-\\]\\\\\\x41\\u0042]+$", {"-]\\AB", "C", "A-B"}},
  };
  return k;
}

// Small edits: every single deletion, and random replacements and insertions.
std::vector<std::string> Edits(const std::string& s, std::mt19937& rng) {
  // The last two bytes form one non-ASCII letter, but a single edit puts in just one of them, so
  // the edits also hold broken UTF-8.
  static const std::string kAlphabet = "aAbBcCdxyz09157-._:+/=~ \t\n$^\\]\x7f\xc3\xa9";
  std::vector<std::string> out;
  // Deletions stop after 40 positions, which keeps the samples of 512 characters cheap.
  for (size_t i = 0; i < s.size() && i < 40; ++i) out.push_back(s.substr(0, i) + s.substr(i + 1));
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  for (int k = 0; k < 60; ++k) {
    std::string t = s;
    // The range includes the end of the text. A replacement that lands there has no byte to
    // replace and becomes an insertion, so even an empty sample gets 60 edits.
    std::uniform_int_distribution<size_t> at(0, t.size());
    size_t i = at(rng);
    char c = kAlphabet[pick(rng)];
    if (k % 2 == 0 && i < t.size()) {
      t[i] = c;
    } else {
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(i), c);
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(PatternAutomaton, AgreesWithRe2) {
  std::mt19937 rng(20260418);
  for (const Covered& c : CoveredPatterns()) {
    std::unique_ptr<Dfa> dfa = BuildDfa(c.pattern);
    // The view makes this a comparison of text; two char pointers would be compared by address.
    if (std::string_view(c.pattern) == "^ab|cd") {
      EXPECT_EQ(dfa, nullptr);
      continue;
    }
    ASSERT_NE(dfa, nullptr) << c.pattern;
    std::string error;
    std::unique_ptr<RE2> re = CompilePattern(c.pattern, &error);
    ASSERT_NE(re, nullptr) << c.pattern << ": " << error;
    int matched = 0, decided = 0;
    for (const std::string& sample : c.samples) {
      std::vector<std::string> texts = Edits(sample, rng);
      texts.push_back(sample);
      for (const std::string& t : texts) {
        int got = dfa->Match(t);
        // A negative result means that the automaton left the text to RE2, so it gives no verdict
        // to compare and is not counted as decided.
        if (got < 0) continue;
        ++decided;
        matched += got;
        EXPECT_EQ(got == 1, Search(*re, t)) << c.pattern << " on \"" << t << "\"";
      }
    }
    // The samples must exercise both answers (the empty pattern matches every text).
    EXPECT_GT(matched, 0) << c.pattern;
    if (*c.pattern != '\0') {
      EXPECT_LT(matched, decided) << c.pattern;
    }
  }
}

TEST(PatternAutomaton, NonAsciiTextIsLeftToRe2OnlyWhereItCouldMatch) {
  auto negated = BuildDfa("^[^a]+$");
  ASSERT_NE(negated, nullptr);
  // [^a] can match a letter beyond ASCII, so the automaton gives no verdict once it reaches one.
  EXPECT_EQ(negated->Match("b\xc3\xa9"), -1);
  EXPECT_EQ(negated->Match("bcd"), 1);
  EXPECT_EQ(negated->Match("ba\xc3\xa9"), 0);  // decided before the first byte beyond ASCII
  auto positive = BuildDfa("^[a-z]+$");
  ASSERT_NE(positive, nullptr);
  // [a-z] holds nothing beyond ASCII, so the text is refused without RE2.
  EXPECT_EQ(positive->Match("caf\xc3\xa9"), 0);
  auto search = BuildDfa("[0-9]{2}");
  ASSERT_NE(search, nullptr);
  // The search is not anchored and passes over the letter to find 12. The literal is split because
  // \xa9 followed by 12 would be read as one longer hex escape.
  EXPECT_EQ(search->Match("\xc3\xa9"
                          "12"),
            1);
}

TEST(PatternAutomaton, LeavesOtherPatternsToRe2) {
  // A null result says just that the automaton does not take the pattern, not that the pattern is
  // wrong: "a.b" is good RE2 syntax, "(a" is not.
  for (const char* p :
       {".",     "a.b",         "\\s",     "\\S+",   "\\bword",     "a^",      "^a|b",
        "a|b$",  "[[:alpha:]]", "[]",      "[^]",    "caf\xc3\xa9", "\\u00e9", "\\x80",
        "a{,3}", "a**",         "(?<n>a)", "\\p{L}", "[a-\\d]",     "[a-z-0]", "\\1",
        "a}",    "(a",          "a)",      "[a-z"}) {
    EXPECT_EQ(BuildDfa(p), nullptr) << p;
  }
  // Too many positions ({1000} of a class is fine, of a longer group not).
  EXPECT_NE(BuildDfa("^[a-z]{1,1000}$"), nullptr);
  // 1000 copies of a group of two characters need 2000 positions, twice as many as the class
  // above.
  EXPECT_EQ(BuildDfa("^(?:ab){1,1000}$"), nullptr);
}

TEST(PatternAutomaton, RefusesNestedCountsRe2Refuses) {
  // RE2 multiplies nested counts and refuses beyond 1000; the automaton leaves those to it.
  EXPECT_NE(BuildDfa("^(?:a{10}){100}$"), nullptr);
  // 10 times 101 is 1010 and over the limit, while 10 times 100 above is exactly 1000 and passes.
  EXPECT_EQ(BuildDfa("^(?:a{10}){101}$"), nullptr);
  // The open-ended {2,} counts with its minimum: 2 times 2 times 251 is 1004.
  EXPECT_EQ(BuildDfa("^(?:(?:a{2}){2,}){251}$"), nullptr);
  EXPECT_NE(BuildDfa("^(?:a{0}){1000}$"), nullptr);
}

// A compiled pattern refuses exactly what RE2 refuses, whether or not the automaton takes it
// (RE2 itself is then compiled only when a text needs it).
TEST(CompiledPattern, RefusesWhatRe2Refuses) {
  std::vector<std::string> patterns = {"^(?:a{10}){100}$",
                                       "^(?:a{10}){101}$",
                                       "a{1000}",
                                       "a{1001}",
                                       "^[a-z]{1,1000}$",
                                       "(?:a{5}){201}",
                                       "(?=a)",
                                       "\\1",
                                       "(a",
                                       "a{3,2}",
                                       "[z-a]",
                                       "\\p{L}+",
                                       "caf\xc3\xa9"};
  for (const Covered& c : CoveredPatterns()) patterns.push_back(c.pattern);
  for (const std::string& p : patterns) {
    std::string want_error, got_error;
    bool re2_compiles = CompilePattern(p, &want_error) != nullptr;
    // CompilePattern gives the expected outcome for each pattern: Compile must fail on the same
    // ones and with the same error text.
    std::shared_ptr<const Regex> re = Regex::Compile(p, &got_error);
    EXPECT_EQ(re != nullptr, re2_compiles) << p;
    if (re == nullptr) {
      EXPECT_EQ(got_error, want_error) << p;
    } else {
      // Right after compiling, RE2 is present exactly when there is no automaton; it is not built
      // ahead for a pattern that has one.
      EXPECT_EQ(re->HasRe2(), !re->HasAutomaton()) << p;
    }
  }
}

TEST(CompiledPattern, BuildsRe2OnlyForTextTheAutomatonLeaves) {
  std::shared_ptr<const Regex> re = Regex::Compile("^[^a]+$", nullptr);
  ASSERT_NE(re, nullptr);
  ASSERT_TRUE(re->HasAutomaton());
  EXPECT_TRUE(re->Search("bcd"));
  EXPECT_FALSE(re->Search("bad"));
  EXPECT_FALSE(re->HasRe2());
  // The letter beyond ASCII could match [^a], so this call builds RE2, although the object is
  // const.
  EXPECT_TRUE(re->Search("b\xc3\xa9"));
  EXPECT_TRUE(re->HasRe2());
  EXPECT_FALSE(
      re->Search("\xc3\xa9"
                 "a"));
}

TEST(CompiledPattern, IsSharedWhileHeldAndCompiledAfreshAfter) {
  // Compile hands out the pattern object that is still held elsewhere, so another holder of this
  // pattern in the process would keep the first object alive past the reset and break the last
  // check.
  const std::string p = "^[^q]{2,9}$";  // used by no other test
  std::shared_ptr<const Regex> first = Regex::Compile(p, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Regex::Compile(p, nullptr), first);
  EXPECT_TRUE(first->Search("\xc3\xa9\xc3\xa9"));
  ASSERT_TRUE(first->HasRe2());
  first.reset();
  // Nothing held it: a fresh compile, without the RE2 the first one built.
  std::shared_ptr<const Regex> again = Regex::Compile(p, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->HasRe2());
}

TEST(CompiledPattern, ThreadsNeedingRe2AtOnceAllGetItsAnswer) {
  // No text has needed RE2 before the threads start, so their first searches compete to build it.
  std::shared_ptr<const Regex> re = Regex::Compile("^[^x]{1,40}$", nullptr);
  ASSERT_NE(re, nullptr);
  std::vector<std::thread> pool;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The first text needs RE2 and must match; the second must be refused for its x. Each
        // thread writes its own slot of wrong, so the counts need no lock.
        if (!re->Search("caf\xc3\xa9") || re->Search("x\xc3\xa9")) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_TRUE(re->HasRe2());
}

}  // namespace
}  // namespace tallyvet::jsonschema::detail
