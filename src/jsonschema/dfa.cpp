// Patterns as deterministic automata over bytes, for the fast path.
//
// A search with RE2 costs a lock and a cache lookup before the first byte, more than the whole
// match of the short names, references and codes schemas constrain. Patterns written with
// literals, classes of ASCII characters, groups, alternation and counted repetition, anchored
// or not, are compiled here once more: into positions (one per character class occurrence,
// repetitions copied out), then by the subset construction into a table indexed by state and
// byte class. A match is one table lookup per byte. Patterns outside that subset, or whose
// automaton would grow too large, are left to RE2; so is text beyond ASCII where the pattern
// could match it (negated classes), since such a class matches a whole code point.
#include <bitset>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "jsonschema/internal.h"

namespace tallyvet::jsonschema::detail {
namespace {

constexpr size_t kMaxPositions = 1100;  // {1,1000} of a class, and a little more
constexpr size_t kMaxStates = 4096;     // with at most 201 columns, rows fit the offsets

using CharSet = std::bitset<128>;

struct Ast {
  enum Kind { kEmpty, kSet, kConcat, kAlt, kRepeat } kind = kEmpty;
  CharSet set;
  std::vector<Ast> subs;
  int min = 0, max = 0;  // kRepeat; max < 0: unbounded
};

// A parser for the subset; any construct outside it fails the whole pattern.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  bool Parse(Ast* out, bool* negated_classes) {
    if (!Alternation(out)) return false;
    *negated_classes = negated_;
    return i_ == p_.size();
  }

 private:
  bool More() const { return i_ < p_.size(); }
  char Peek() const { return p_[i_]; }

  bool Alternation(Ast* out) {
    Ast first;
    if (!Concatenation(&first)) return false;
    if (!More() || Peek() != '|') {
      *out = std::move(first);
      return true;
    }
    out->kind = Ast::kAlt;
    out->subs.push_back(std::move(first));
    while (More() && Peek() == '|') {
      ++i_;
      Ast next;
      if (!Concatenation(&next)) return false;
      out->subs.push_back(std::move(next));
    }
    return true;
  }

  bool Concatenation(Ast* out) {
    out->kind = Ast::kConcat;
    while (More() && Peek() != '|' && Peek() != ')') {
      Ast atom;
      if (!Atom(&atom)) return false;
      if (!Quantifier(&atom)) return false;
      out->subs.push_back(std::move(atom));
    }
    return true;
  }

  static bool Digits(std::string_view s, size_t* i, int* out) {
    size_t start = *i;
    long v = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
      v = v * 10 + (s[*i] - '0');
      if (v > 100000) return false;
      ++*i;
    }
    *out = static_cast<int>(v);
    return *i > start;
  }

  bool Quantifier(Ast* atom) {
    if (!More()) return true;
    int min, max;
    char c = Peek();
    if (c == '*') {
      min = 0, max = -1, ++i_;
    } else if (c == '+') {
      min = 1, max = -1, ++i_;
    } else if (c == '?') {
      min = 0, max = 1, ++i_;
    } else if (c == '{') {
      size_t j = i_ + 1;
      if (!Digits(p_, &j, &min)) return false;
      max = min;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        if (j < p_.size() && p_[j] == '}') {
          max = -1;
        } else if (!Digits(p_, &j, &max)) {
          return false;
        }
      }
      if (j >= p_.size() || p_[j] != '}') return false;
      if (max >= 0 && max < min) return false;
      if (min > 1000 || max > 1000) return false;
      i_ = j + 1;
    } else {
      return true;
    }
    if (More() && Peek() == '?') ++i_;  // lazy: the same strings match
    if (More() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{')) return false;
    Ast r;
    r.kind = Ast::kRepeat;
    r.min = min;
    r.max = max;
    r.subs.push_back(std::move(*atom));
    *atom = std::move(r);
    return true;
  }

  static bool Hex(std::string_view s, size_t at, size_t n, unsigned* out) {
    if (at + n > s.size()) return false;
    unsigned v = 0;
    for (size_t k = at; k < at + n; ++k) {
      char c = s[k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    *out = v;
    return true;
  }

  // An escape after '\' (i_ at the escaped character): a single ASCII character (*ch) or, when
  // sets are allowed, a class (\d, \w, and outside classes \D, \W).
  bool Escape(bool in_class, int* ch, CharSet* set) {
    if (!More()) return false;
    char e = p_[i_++];
    *ch = -1;
    auto range = [&](char lo, char hi) {
      for (int c = lo; c <= hi; ++c) set->set(static_cast<size_t>(c));
    };
    switch (e) {
      case 'd': range('0', '9'); return true;
      case 'w':
        range('0', '9');
        range('A', 'Z');
        range('a', 'z');
        set->set('_');
        return true;
      case 'D':
      case 'W': {
        if (in_class) return false;
        CharSet s;
        if (e == 'D') {
          for (int c = '0'; c <= '9'; ++c) s.set(static_cast<size_t>(c));
        } else {
          for (int c = '0'; c <= '9'; ++c) s.set(static_cast<size_t>(c));
          for (int c = 'A'; c <= 'Z'; ++c) s.set(static_cast<size_t>(c));
          for (int c = 'a'; c <= 'z'; ++c) s.set(static_cast<size_t>(c));
          s.set('_');
        }
        *set = ~s;
        negated_ = true;
        return true;
      }
      case 't': *ch = '\t'; return true;
      case 'n': *ch = '\n'; return true;
      case 'r': *ch = '\r'; return true;
      case 'f': *ch = '\f'; return true;
      case 'v': *ch = '\v'; return true;
      case '0':
        if (More() && Peek() >= '0' && Peek() <= '9') return false;
        *ch = 0;
        return true;
      case 'x':
      case 'u': {
        size_t n = e == 'x' ? 2 : 4;
        unsigned v;
        if (!Hex(p_, i_, n, &v) || v >= 0x80) return false;
        i_ += n;
        *ch = static_cast<int>(v);
        return true;
      }
      default:
        // Escaped punctuation is the character itself; letters, digits and anything beyond ASCII
        // (\s, \b, \p, back-references, …) are left to RE2.
        if (static_cast<unsigned char>(e) >= 0x80) return false;
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9'))
          return false;
        *ch = e;
        return true;
    }
  }

  bool Class(Ast* out) {
    // i_ just after '['.
    bool negate = false;
    if (More() && Peek() == '^') {
      negate = true;
      ++i_;
    }
    if (More() && Peek() == ']') return false;  // [] and [^] are left to RE2
    CharSet set;
    bool first = true;
    while (true) {
      if (!More()) return false;
      char c = Peek();
      if (c == ']') {
        ++i_;
        break;
      }
      if (c == '[' || static_cast<unsigned char>(c) >= 0x80) return false;
      int lo;
      if (c == '-') {
        // A literal '-' only first or last in the class.
        ++i_;
        if (!first && !(More() && Peek() == ']')) return false;
        lo = '-';
      } else if (c == '\\') {
        ++i_;
        CharSet s;
        if (!Escape(true, &lo, &s)) return false;
        if (lo < 0) {
          set |= s;
          first = false;
          if (More() && Peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') return false;
          continue;
        }
      } else {
        lo = c;
        ++i_;
      }
      int hi = lo;
      if (More() && Peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        char h = Peek();
        if (h == '[' || static_cast<unsigned char>(h) >= 0x80) return false;
        if (h == '\\') {
          ++i_;
          CharSet s;
          if (!Escape(true, &hi, &s) || hi < 0) return false;
        } else {
          hi = h;
          ++i_;
        }
        if (hi < lo) return false;
      }
      for (int k = lo; k <= hi; ++k) set.set(static_cast<size_t>(k));
      first = false;
    }
    if (negate) {
      set = ~set;
      negated_ = true;
    }
    out->kind = Ast::kSet;
    out->set = set;
    return true;
  }

  bool Atom(Ast* out) {
    char c = p_[i_];
    auto literal = [&](int ch) {
      out->kind = Ast::kSet;
      out->set.reset();
      out->set.set(static_cast<size_t>(ch));
    };
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    switch (c) {
      case '(': {
        ++i_;
        if (More() && Peek() == '?') {
          if (i_ + 1 >= p_.size() || p_[i_ + 1] != ':') return false;
          i_ += 2;
        }
        if (!Alternation(out)) return false;
        if (!More() || Peek() != ')') return false;
        ++i_;
        return true;
      }
      case '[': ++i_; return Class(out);
      case '\\': {
        ++i_;
        int ch;
        CharSet s;
        if (!Escape(false, &ch, &s)) return false;
        if (ch >= 0) {
          literal(ch);
        } else {
          out->kind = Ast::kSet;
          out->set = s;
        }
        return true;
      }
      case '^':
      case '$':
      case '.':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
      case ')':
      case '|': return false;
      default:
        ++i_;
        literal(c);
        return true;
    }
  }

  std::string_view p_;
  size_t i_ = 0;
  bool negated_ = false;
};

// Positions and the three Glushkov functions over them.
using Bits = std::vector<uint64_t>;

struct Positions {
  size_t words = 0;
  std::vector<CharSet> sets;
  std::vector<Bits> follow;

  Bits Empty() const { return Bits(words, 0); }
  static void Or(Bits& a, const Bits& b) {
    for (size_t k = 0; k < a.size(); ++k) a[k] |= b[k];
  }
  static bool Test(const Bits& a, size_t i) { return (a[i / 64] >> (i % 64)) & 1; }
  static void Set(Bits& a, size_t i) { a[i / 64] |= uint64_t{1} << (i % 64); }
  static bool Meet(const Bits& a, const Bits& b) {
    for (size_t k = 0; k < a.size(); ++k) {
      if ((a[k] & b[k]) != 0) return true;
    }
    return false;
  }
  // Calls f with every position in a, below `limit`.
  template <class F>
  static void ForEach(const Bits& a, size_t limit, F&& f) {
    for (size_t k = 0; k < a.size(); ++k) {
      for (uint64_t w = a[k]; w != 0; w &= w - 1) {
        size_t i = k * 64 + static_cast<size_t>(__builtin_ctzll(w));
        if (i < limit) f(i);
      }
    }
  }
};

struct Frag {
  Bits first, last;
  bool nullable = true;
};

// The number of positions the expansion of a needs (saturating).
size_t Count(const Ast& a) {
  switch (a.kind) {
    case Ast::kEmpty: return 0;
    case Ast::kSet: return 1;
    case Ast::kConcat:
    case Ast::kAlt: {
      size_t n = 0;
      for (const Ast& s : a.subs) n = std::min(n + Count(s), kMaxPositions + 1);
      return n;
    }
    case Ast::kRepeat: {
      size_t one = Count(a.subs[0]);
      size_t copies =
          a.max < 0 ? static_cast<size_t>(std::max(a.min, 1)) : static_cast<size_t>(a.max);
      return std::min(one * copies, kMaxPositions + 1);
    }
  }
  return kMaxPositions + 1;
}

// RE2 refuses a pattern whose nested counted repetitions multiply beyond 1000 (each counting
// its maximum, or its minimum when unbounded). Such patterns are left to RE2 so that it refuses
// them at compile time, as it would without the automaton.
bool WithinRe2Repeats(const Ast& a, int budget = 1000) {
  if (a.kind == Ast::kRepeat) {
    int m = a.max < 0 ? a.min : a.max;
    if (m > 0) budget /= m;
    if (budget == 0) return false;
  }
  for (const Ast& s : a.subs) {
    if (!WithinRe2Repeats(s, budget)) return false;
  }
  return true;
}

class Glushkov {
 public:
  explicit Glushkov(Positions& p) : p_(p) {}

  Frag Build(const Ast& a) {
    switch (a.kind) {
      case Ast::kEmpty: return Epsilon();
      case Ast::kSet: {
        size_t pos = p_.sets.size();
        p_.sets.push_back(a.set);
        p_.follow.push_back(p_.Empty());
        Frag f{p_.Empty(), p_.Empty(), false};
        Positions::Set(f.first, pos);
        Positions::Set(f.last, pos);
        return f;
      }
      case Ast::kConcat: {
        Frag f = Epsilon();
        for (const Ast& s : a.subs) f = Concat(std::move(f), Build(s));
        return f;
      }
      case Ast::kAlt: {
        Frag f{p_.Empty(), p_.Empty(), false};
        for (const Ast& s : a.subs) {
          Frag g = Build(s);
          Positions::Or(f.first, g.first);
          Positions::Or(f.last, g.last);
          f.nullable = f.nullable || g.nullable;
        }
        return f;
      }
      case Ast::kRepeat: {
        const Ast& x = a.subs[0];
        Frag f = Epsilon();
        if (a.max < 0) {
          // x{min,}: min-1 copies, then x+ (or x* when min is 0).
          for (int k = 0; k + 1 < a.min; ++k) f = Concat(std::move(f), Build(x));
          Frag plus = Build(x);
          Loop(plus);
          if (a.min == 0) plus.nullable = true;
          return Concat(std::move(f), std::move(plus));
        }
        for (int k = 0; k < a.min; ++k) f = Concat(std::move(f), Build(x));
        // The optional copies nest, x{0,r} = (x (x (...)?)?)?, so that each copy is followed
        // by the next one only: chained one after the other, every copy would be followed by
        // all later ones, and the follow sets (and the automaton's work) would grow with r².
        std::vector<Frag> copies;
        for (int k = a.min; k < a.max; ++k) copies.push_back(Build(x));
        Frag tail = Epsilon();
        for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
          tail = Concat(std::move(*it), std::move(tail));
          tail.nullable = true;
        }
        return Concat(std::move(f), std::move(tail));
      }
    }
    return Epsilon();
  }

 private:
  Frag Epsilon() const { return Frag{p_.Empty(), p_.Empty(), true}; }

  void Loop(const Frag& f) {
    Positions::ForEach(f.last, p_.sets.size(),
                       [&](size_t i) { Positions::Or(p_.follow[i], f.first); });
  }

  Frag Concat(Frag a, Frag b) {
    Positions::ForEach(a.last, p_.sets.size(),
                       [&](size_t i) { Positions::Or(p_.follow[i], b.first); });
    Frag f;
    f.first = a.first;
    if (a.nullable) Positions::Or(f.first, b.first);
    f.last = b.last;
    if (b.nullable) Positions::Or(f.last, a.last);
    f.nullable = a.nullable && b.nullable;
    return f;
  }

  Positions& p_;
};

}  // namespace

std::unique_ptr<Dfa> BuildDfa(std::string_view pattern) {
  auto dfa = std::make_unique<Dfa>();
  // Anchors only at the very ends, and then without an alternation at the top.
  std::string_view body = pattern;
  bool anchored_start = false, anchored_end = false;
  if (!body.empty() && body.front() == '^') {
    anchored_start = true;
    body.remove_prefix(1);
  }
  if (!body.empty() && body.back() == '$') {
    size_t slashes = 0;
    for (size_t k = body.size() - 1; k > 0 && body[k - 1] == '\\'; --k) ++slashes;
    if (slashes % 2 == 0) {
      anchored_end = true;
      body.remove_suffix(1);
    }
  }
  Ast ast;
  bool negated = false;
  if (!Parser(body).Parse(&ast, &negated)) return nullptr;
  if ((anchored_start || anchored_end) && ast.kind == Ast::kAlt) return nullptr;
  if (Count(ast) > kMaxPositions || !WithinRe2Repeats(ast)) return nullptr;

  Positions pos;
  pos.words = (Count(ast) + 64) / 64;
  Frag whole = Glushkov(pos).Build(ast);
  const size_t n = pos.sets.size();
  const bool search = !anchored_start;

  // Byte classes: bytes that no position tells apart share a column; bytes beyond ASCII match
  // no position and share the last one. Positions are grouped by their character class first
  // (a counted repetition copies one class many times).
  std::vector<CharSet> classes;
  std::vector<Bits> class_positions;
  {
    std::map<std::pair<uint64_t, uint64_t>, size_t> seen;
    const CharSet low_mask(~uint64_t{0});
    for (size_t i = 0; i < n; ++i) {
      const CharSet& cs = pos.sets[i];
      std::pair<uint64_t, uint64_t> key{(cs & low_mask).to_ullong(), (cs >> 64).to_ullong()};
      auto [it, added] = seen.emplace(key, classes.size());
      if (added) {
        classes.push_back(cs);
        class_positions.push_back(pos.Empty());
      }
      Positions::Set(class_positions[it->second], i);
    }
  }
  std::map<std::vector<bool>, uint8_t> signatures;
  for (size_t b = 0; b < 128; ++b) {
    std::vector<bool> sig(classes.size());
    for (size_t c = 0; c < classes.size(); ++c) sig[c] = classes[c].test(b);
    auto [it, added] = signatures.emplace(std::move(sig), static_cast<uint8_t>(signatures.size()));
    dfa->column[b] = it->second;
    if (signatures.size() > 200) return nullptr;
  }
  const uint8_t other = static_cast<uint8_t>(signatures.size());
  for (size_t b = 128; b < 256; ++b) dfa->column[b] = other;
  dfa->columns = static_cast<uint16_t>(other + 1);
  // The positions each column can move to.
  std::vector<Bits> column_positions(dfa->columns, pos.Empty());
  for (size_t b = 0; b < 128; ++b) {
    Bits& mask = column_positions[dfa->column[b]];
    for (size_t c = 0; c < classes.size(); ++c) {
      if (classes[c].test(b)) Positions::Or(mask, class_positions[c]);
    }
  }

  // States: sets of positions plus bit n for "at the start" (first positions may come next).
  // State 0 is dead (no position, not at the start).
  std::map<Bits, uint16_t> index;
  std::vector<Bits> states;
  auto intern = [&](Bits s) -> int {
    auto it = index.find(s);
    if (it != index.end()) return it->second;
    if (states.size() >= kMaxStates) return -1;
    uint16_t id = static_cast<uint16_t>(states.size());
    index.emplace(s, id);
    states.push_back(std::move(s));
    return id;
  };
  intern(pos.Empty());
  Bits start = pos.Empty();
  Positions::Set(start, n);
  int start_id = intern(start);
  std::vector<uint16_t> next;
  std::vector<bool> accept;
  for (size_t s = 0; s < states.size(); ++s) {
    const Bits cur = states[s];
    bool at_start = Positions::Test(cur, n);
    accept.push_back((whole.nullable && at_start) || Positions::Meet(cur, whole.last));
    Bits reach = pos.Empty();  // positions that may come next
    Positions::ForEach(cur, n, [&](size_t i) { Positions::Or(reach, pos.follow[i]); });
    if (at_start) Positions::Or(reach, whole.first);
    for (uint16_t col = 0; col < dfa->columns; ++col) {
      Bits following = reach;
      for (size_t k = 0; k < following.size(); ++k) following[k] &= column_positions[col][k];
      if (search) Positions::Set(following, n);
      int id = intern(std::move(following));
      if (id < 0) return nullptr;
      next.push_back(static_cast<uint16_t>(id));
    }
  }
  auto state = [&](size_t id) {
    return static_cast<uint32_t>(id * dfa->columns) | (accept[id] ? Dfa::kAccept : 0);
  };
  dfa->start = state(static_cast<size_t>(start_id));
  dfa->next.reserve(next.size());
  for (uint16_t id : next) dfa->next.push_back(state(id));
  dfa->anchored_end = anchored_end;
  dfa->ascii_only = !negated;
  return dfa;
}

int Dfa::Match(std::string_view s) const {
  uint32_t state = start;
  if (!anchored_end && (state & kAccept) != 0) return 1;
  const uint32_t* table = next.data();
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && !ascii_only) return -1;
    state = table[(state & ~kAccept) + column[b]];
    if (state == 0) return 0;
    if (!anchored_end && (state & kAccept) != 0) return 1;
  }
  return (state & kAccept) != 0 ? 1 : 0;
}

}  // namespace tallyvet::jsonschema::detail
