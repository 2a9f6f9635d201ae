#include "contracts/cardmask/detect.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"

namespace tallyvet::cardmask {
namespace {

// ---- UTF-8 ----

// One character of the text: its code point, or -1 for a byte that does not start a
// well-formed sequence (such a byte counts as one character on its own).
struct rune {
  std::int32_t cp;
  std::size_t len;
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

rune decodeAt(std::string_view s, std::size_t i) {
  std::size_t next = i;
  const std::int32_t cp = NextCodePoint(s, next);
  return {cp, next - i};
}

// The character that ends right before offset pos, or -1 when that is an invalid byte or pos is
// the start of the text. Agrees with a forward walk: a byte that is not a continuation byte
// always starts a character.
std::int32_t decodeBefore(std::string_view s, std::size_t pos) {
  if (pos == 0) return -1;
  std::size_t j = pos - 1;
  while (j > 0 && pos - j < 4 && continuation(static_cast<unsigned char>(s[j]))) --j;
  rune r = decodeAt(s, j);
  if (r.cp >= 0 && j + r.len == pos) return r.cp;
  return -1;
}

// ---- Character classes ----

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool isNd(std::int32_t cp) { return cp >= 0 && u_charType(cp) == U_DECIMAL_DIGIT_NUMBER; }

bool isWhiteSpace(std::int32_t cp) { return cp >= 0 && u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE); }

// White space, punctuation (Pc Pd Ps Pe Pi Pf Po), format characters (Cf) and control
// characters (Cc: NUL, the C0 controls, DEL and the C1 controls). A control shows as nothing or
// as a gap wherever the text is shown, so digit groups joined by one read as a card number just
// as groups joined by a space do: every field masked here gets the same rule, whatever its
// caller later does with the controls.
bool isSeparator(std::int32_t cp) {
  if (cp < 0) return false;
  if (isWhiteSpace(cp)) return true;
  return (U_GET_GC_MASK(cp) & (U_GC_P_MASK | U_GC_CF_MASK | U_GC_CC_MASK)) != 0;
}

bool isLetter(std::int32_t cp) { return cp >= 0 && (U_GET_GC_MASK(cp) & U_GC_L_MASK) != 0; }

// The value of a decimal digit: its distance from the start of the contiguous run of Nd
// characters that holds it, modulo 10.
int digitValue(std::int32_t cp) {
  std::int32_t first = cp;
  while (first > 0 && isNd(first - 1)) --first;
  return static_cast<int>((cp - first) % 10);
}

// ---- Patterns ----

const RE2& ibanPattern() {
  static const RE2 re(
      R"re((?i)(?:^|[^\pL])([a-z]{2}\d{2}(?: ?[a-z0-9]{4}){2,7}(?: ?[a-z0-9]{1,3})?)\b)re");
  return re;
}

const RE2& keywordPattern() {
  static const RE2 re(
      R"re((?i)(?:^|[^\pL])(?:cvv2|cvc2|cvv|cvc|cv2|csc|cid|security\s+code|g[üu]venl[iıİI]k\s+(?:kodu|numaras[ıiI])|c[óo]digo\s+de\s+seguridad|c[óo]digo\s+de\s+seguran[çc]a)\)?(?:\s*[:=#.-])?\s*(?:(?:is|es|é|no|number|code|kodu|numarası|numarasi)\s*(?:[:=#.-]\s*)?)?(\d(?:[\s.-]{0,2}\d){2,3})\b)re");
  return re;
}

// Group 1 of every match of re in text, left to right without overlap.
std::vector<span> groupOneMatches(const RE2& re, std::string_view text) {
  std::vector<span> out;
  const re2::StringPiece whole(text.data(), text.size());
  std::array<re2::StringPiece, 2> m;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    if (m[1].data() != nullptr) {
      const auto start = static_cast<std::size_t>(m[1].data() - text.data());
      out.push_back({start, start + m[1].size()});
    }
    const auto end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// Valid IBANs overwritten with the letter x, so that their digits read as no card number.
void withoutIBANs(std::string& text) {
  for (const span& s : groupOneMatches(ibanPattern(), text)) {
    std::string_view candidate(text.data() + s.start, s.end - s.start);
    if (validIBAN(candidate))
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(s.start),
                text.begin() + static_cast<std::ptrdiff_t>(s.end), 'x');
  }
}

// ---- Digit runs ----

// Candidates never exceed 19 digits, so the search from one group looks at a bounded number of
// groups whatever the length of the run.
constexpr std::size_t kMaxCardDigits = 19;

// Groups of ASCII digits joined by one to three separator characters.
class run {
 public:
  // Scans the run whose first group starts at start (an ASCII digit).
  run(std::string_view text, std::size_t start) : text_(text) {
    std::size_t pos = start;
    for (;;) {
      std::size_t end = pos;
      while (end < text_.size() && isASCIIDigit(text_[end])) ++end;
      groups_.push_back({pos, end});
      std::optional<std::size_t> next = skipSeparators(end);
      if (!next) break;
      seps_.push_back(text_.substr(end, *next - end));
      pos = *next;
    }
    letterBefore_ = isLetter(decodeBefore(text_, groups_.front().start));
    const std::size_t last = groups_.back().end;
    letterAfter_ = last < text_.size() && isLetter(decodeAt(text_, last).cp);
  }

  std::size_t End() const { return groups_.back().end; }

  // Card numbers and their trailing security codes, appended to out in order.
  void cards(std::vector<found>& out) const {
    std::size_t a = 0;
    while (a < groups_.size()) {
      std::optional<std::size_t> k = longestCardFrom(a);
      if (!k) {
        ++a;
        continue;
      }
      out.push_back({{groups_[a].start, groups_[*k].end}, kind::cardNumber});
      if (std::optional<std::size_t> j = trailingCode(*k + 1)) {
        out.push_back({groups_[*j], kind::securityCode});
        a = *j + 1;
      } else {
        a = *k + 1;
      }
    }
  }

 private:
  // The continuation of the run after a group ending at pos: the offset of the next group's
  // first digit when one to three separator characters lead to it.
  std::optional<std::size_t> skipSeparators(std::size_t pos) const {
    for (int i = 0; i < 3; ++i) {
      if (pos >= text_.size()) return std::nullopt;
      rune r = decodeAt(text_, pos);
      if (!isSeparator(r.cp)) return std::nullopt;
      pos += r.len;
      if (pos < text_.size() && isASCIIDigit(text_[pos])) return pos;
    }
    return std::nullopt;
  }

  std::size_t groupLen(std::size_t i) const { return groups_[i].end - groups_[i].start; }

  // The last group k such that the digits of groups a..k form a card number: the longest
  // candidate from group a wins.
  std::optional<std::size_t> longestCardFrom(std::size_t a) const {
    std::array<char, kMaxCardDigits> digits;
    std::size_t n = 0;
    std::optional<std::size_t> best;
    for (std::size_t i = a; i < groups_.size(); ++i) {
      const std::size_t len = groupLen(i);
      if (n + len > kMaxCardDigits) break;
      std::copy_n(text_.data() + groups_[i].start, len, digits.data() + n);
      n += len;
      const bool strict = (a == 0 && letterBefore_) || (i + 1 == groups_.size() && letterAfter_);
      if (isCardNumber(std::string_view(digits.data(), n), strict)) best = i;
    }
    return best;
  }

  // A security code at group k, or after an expiry that starts at group k.
  std::optional<std::size_t> trailingCode(std::size_t k) const {
    if (k + 1 < groups_.size() && isExpiry(k)) k += 2;
    if (k < groups_.size() && !longestCardFrom(k) && (groupLen(k) == 3 || groupLen(k) == 4)) {
      return k;
    }
    return std::nullopt;
  }

  // Groups k and k+1 read month, separator, year.
  bool isExpiry(std::size_t k) const {
    const std::size_t mlen = groupLen(k);
    if (mlen < 1 || mlen > 2) return false;
    int month = 0;
    for (std::size_t i = groups_[k].start; i < groups_[k].end; ++i)
      month = month * 10 + (text_[i] - '0');
    if (month < 1 || month > 12) return false;
    const std::size_t ylen = groupLen(k + 1);
    if (ylen != 2 && ylen != 4) return false;
    std::string_view sep = seps_[k];
    // Trim white space at both ends; a separator is at most three characters.
    std::size_t b = 0;
    while (b < sep.size()) {
      rune r = decodeAt(sep, b);
      if (!isWhiteSpace(r.cp)) break;
      b += r.len;
    }
    std::size_t e = sep.size();
    while (e > b) {
      std::size_t j = e - 1;
      while (j > b && continuation(static_cast<unsigned char>(sep[j]))) --j;
      rune r = decodeAt(sep, j);
      if (j + r.len != e || !isWhiteSpace(r.cp)) break;
      e = j;
    }
    std::string_view core = sep.substr(b, e - b);
    return core == "/" || core == "-" || core == ".";
  }

  std::string_view text_;
  std::vector<span> groups_;
  std::vector<std::string_view> seps_;  // one fewer than groups_
  bool letterBefore_ = false;
  bool letterAfter_ = false;
};

void cardNumbers(std::string_view text, std::vector<found>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isASCIIDigit(text[i])) {
      ++i;
      continue;
    }
    run r(text, i);
    r.cards(out);
    i = r.End();
  }
}

bool overlaps(const span& a, const span& b) { return a.start < b.end && b.start < a.end; }

}  // namespace

std::string_view placeholder(kind k) {
  return k == kind::cardNumber ? "[card number removed]" : "[security code removed]";
}

normalized normalizeDigits(std::string_view text) {
  normalized n;
  n.text.reserve(text.size());
  n.offsets.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      n.text.push_back(text[i]);
      n.offsets.push_back(i);
      ++i;
      continue;
    }
    rune r = decodeAt(text, i);
    if (r.cp < 0) {
      // A byte that is not UTF-8 reads as a separator: it neither glues a keyword to what
      // stands before it nor hides the digits around it.
      n.text.push_back(' ');
      n.offsets.push_back(i);
    } else if (isNd(r.cp)) {
      n.text.push_back(static_cast<char>('0' + digitValue(r.cp)));
      n.offsets.push_back(i);
    } else {
      for (std::size_t k = 0; k < r.len; ++k) {
        n.text.push_back(text[i + k]);
        n.offsets.push_back(i + k);
      }
    }
    i += r.len;
  }
  n.offsets.push_back(text.size());
  return n;
}

bool validIBAN(std::string_view candidate) {
  std::string s;
  s.reserve(candidate.size());
  for (char c : candidate) {
    if (c == ' ') continue;
    s.push_back(UpperASCII(c));
  }
  if (s.size() < 15 || s.size() > 34) return false;
  std::rotate(s.begin(), s.begin() + 4, s.end());
  int rem = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      rem = (rem * 100 + (c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool isCardNumber(std::string_view digits, bool strict) {
  if (digits.size() < 13 || digits.size() > 19) return false;
  int sum = 0;
  bool twice = false;
  for (std::size_t i = digits.size(); i-- > 0;) {
    const char c = digits[i];
    if (!isASCIIDigit(c)) return false;
    int d = c - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  if (sum % 10 != 0) return false;
  return !strict || (digits[0] >= '2' && digits[0] <= '6');
}

std::vector<found> detect(std::string_view text) {
  normalized n = normalizeDigits(text);

  std::string scrubbed = n.text;
  withoutIBANs(scrubbed);
  std::vector<found> cards;
  cardNumbers(scrubbed, cards);

  // Keyword codes come in order and never overlap each other, and the cards are sorted and
  // disjoint, so one forward pointer finds the card a code could overlap.
  std::vector<found> all = cards;
  const RE2& keyword = keywordPattern();
  const re2::StringPiece whole(n.text.data(), n.text.size());
  std::array<re2::StringPiece, 2> m;
  std::size_t pos = 0;
  std::size_t p = 0;
  while (pos <= n.text.size() && keyword.Match(whole, pos, n.text.size(), RE2::UNANCHORED, m.data(),
                                               static_cast<int>(m.size()))) {
    const auto from = static_cast<std::size_t>(m[0].data() - n.text.data());
    const std::size_t end = from + m[0].size();
    pos = end > pos ? end : pos + 1;
    if (m[1].data() == nullptr) continue;
    const auto at = static_cast<std::size_t>(m[1].data() - n.text.data());
    span code{at, at + m[1].size()};
    while (p < cards.size() && cards[p].at.end <= code.start) ++p;
    if (p < cards.size() && overlaps(cards[p].at, code)) {
      // The code ran on into a card number that follows the keyword ("cvv 324 2 2011 2301
      // 0540", "CVV201 34 3240 5401 342" read as CVV2 and 01 34): the code is looked for again
      // in the text before that card only.
      const std::size_t cardStart = cards[p].at.start;
      if (cardStart <= from ||
          !keyword.Match(whole, from, cardStart, RE2::UNANCHORED, m.data(),
                         static_cast<int>(m.size())) ||
          m[1].data() == nullptr) {
        continue;
      }
      const auto again = static_cast<std::size_t>(m[1].data() - n.text.data());
      code = span{again, again + m[1].size()};
    }
    all.push_back({code, kind::securityCode});
  }
  std::sort(all.begin(), all.end(),
            [](const found& a, const found& b) { return a.at.start < b.at.start; });

  for (found& f : all) {
    f.at.start = n.offsets[f.at.start];
    f.at.end = n.offsets[f.at.end];
  }
  return all;
}

}  // namespace tallyvet::cardmask
