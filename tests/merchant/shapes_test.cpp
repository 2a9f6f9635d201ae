// The hand-written text shapes against the contract's patterns they stand for: random texts
// over each shape's alphabet plus the edges each pattern has, matched both ways.
#include "merchant/internal/shapes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "merchant/internal/wire.h"
#include "merchant/ops/attempts.h"

namespace tallyvet::merchant::internal {
namespace {

// Builds a digit followed by twelve more, each allowed up to three separators in front of it, so a
// match needs thirteen digits. For the separators "._-" it returns [0-9](?:[._-]{0,3}[0-9]){12}.
std::string runPattern(std::string_view separators) {
  std::string cls;
  for (char c : separators) {
    // The hyphen is taken out here and put back as the last member of the class, where it is
    // literal; between two characters it would denote a range.
    if (c == '-') continue;
    cls += c;
  }
  return "[0-9](?:[" + cls + "-]{0,3}[0-9]){12}";
}

TEST(Shapes, MatchTheirPatterns) {
  struct shape {
    const char* name;
    std::string pattern;
    // True for the digit runs, which may lie anywhere in a text; the other shapes must cover the
    // whole of it.
    bool partial;
    std::string alphabet;
    // Goes past the limit of the shapes that have a variable length: 140 against 128 for
    // references, 44 against 40 for labels.
    std::size_t maxLen;
    std::function<bool(std::string_view)> fn;
    std::vector<std::string> edges;
  };
  const std::string uuidLower = "0199e2c4-5b6a-7c8d-9e0f-a1b2c3d4e5f6";
  std::vector<shape> shapes = {
      {"reference",
       std::string(kReferencePattern),
       false,
       "aZ09._:-/ \xC3\xA9",
       140,
       referenceShape,
       {"", "a", ".a", std::string(128, 'a'), std::string(129, 'a'), "a\n"}},
      {"label",
       std::string(kLabelPattern),
       false,
       "az09_.-A",
       44,
       labelShape,
       {"", "0", "_a", std::string(40, 'a'), std::string(41, 'a')}},
      {"integer",
       std::string(kIntegerTokenPattern),
       false,
       "0129-+.e",
       6,
       integerToken,
       {"", "-", "0", "-0", "00", "01", "-01", "10", "1e3", "--1"}},
      {"uuid",
       std::string(kCanonicalUUIDPattern),
       false,
       "09afAF-8g",
       36,
       canonicalUUIDShape,
       {uuidLower, "0199E2C4-5B6A-7C8D-9E0F-A1B2C3D4E5F6", "0199e2c4-5b6a-7c8d-9E0f-a1b2c3d4e5f6",
        "0199e2c4-5b6a-0c8d-9e0f-a1b2c3d4e5f6", "0199e2c4-5b6a-7c8d-7e0f-a1b2c3d4e5f6",
        "0199e2c4-5b6a-9c8d-9e0f-a1b2c3d4e5f6", uuidLower + "0"}},
      {"card run",
       runPattern(kCardRunSeparators),
       true,
       "0123456789._:-a ",
       40,
       [](std::string_view s) { return digitRun(s, kCardRunSeparators); },
       {"4111111111111", "411111111111", "4111-1111-1111-1", "4111....1111111111",
        "4111...1111111111", "x4111 1111111111111"}},
      {"cursor run",
       runPattern(kCursorRunSeparators),
       true,
       "0123456789._~:+/=-a",
       40,
       [](std::string_view s) { return digitRun(s, kCursorRunSeparators); },
       {"1+2+3+4+5+6+7+8+9+0+1+2+3", "1+2+3+4+5+6+7+8+9+0+1+2"}},
  };
  // A constant seed repeats the same texts on each run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937 rng(20261215);
  for (const shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    RE2 re(sh.pattern);
    ASSERT_TRUE(re.ok());
    auto regex = [&](std::string_view s) {
      re2::StringPiece p(s.data(), s.size());
      return sh.partial ? RE2::PartialMatch(p, re) : RE2::FullMatch(p, re);
    };
    std::vector<std::string> texts = sh.edges;
    std::uniform_int_distribution<std::size_t> len(0, sh.maxLen);
    // Picks bytes, not characters, so the two bytes of the accented letter in the reference
    // alphabet also turn up apart, as invalid UTF-8.
    std::uniform_int_distribution<std::size_t> pick(0, sh.alphabet.size() - 1);
    for (int i = 0; i < 20000; i++) {
      std::string t;
      std::size_t n = len(rng);
      for (std::size_t k = 0; k < n; k++) t += sh.alphabet[pick(rng)];
      texts.push_back(t);
    }
    // Texts that match, perturbed in one place.
    for (const std::string& e : sh.edges) {
      // Random picks practically never form a UUID, so its near misses come from here. Each byte
      // of an edge text is replaced by each alphabet byte in turn: 36 positions and 9 bytes give
      // 324 texts for one UUID.
      for (std::size_t k = 0; k < e.size(); k++) {
        for (char c : sh.alphabet) {
          std::string t = e;
          t[k] = c;
          texts.push_back(t);
        }
      }
    }
    int matched = 0;
    for (const std::string& t : texts) {
      bool want = regex(t);
      matched += want ? 1 : 0;
      // A mismatch ends the whole test, so the shapes after it are not compared in that run.
      ASSERT_EQ(sh.fn(t), want) << "'" << t << "'";
    }
    EXPECT_GT(matched, 0);  // the texts reach both sides of the shape
    EXPECT_LT(matched, static_cast<int>(texts.size()));
  }
}

}  // namespace
}  // namespace tallyvet::merchant::internal
