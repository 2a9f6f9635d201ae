// Schema patterns are written in ECMA-262 syntax and run on RE2 (linear time on any input). The
// translation covers the escapes whose meaning differs; constructs RE2 cannot run (look-around,
// back-references) fail to compile and make the schema invalid.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jsonschema/internal.h"

namespace tallyvet::jsonschema::detail {
namespace {

// Translates ECMA-262 pattern text into RE2 syntax, compiles it and shares the result within the
// process. Regex::Compile asks the cache first, then translates, then tries BuildDfa, and compiles
// an RE2 at once only when that gives no automaton. Otherwise SearchRe2 builds the RE2 on first
// use from the translated text kept in the object. The cache holds weak pointers behind one mutex,
// so a pattern lives only as long as something outside the cache owns it. CompilePattern uses the
// same translation but goes past the cache.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}\\x{FEFF}";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks nothing itself: callers run IsHex over the digits first and pass at most six, which fit
// an unsigned.
unsigned HexValue(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    // Digits sort below letters in ASCII, and | 0x20 turns an upper-case letter into lower case.
    // "1F" gives 1 * 16 + 15 = 31.
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

std::string CodePoint(unsigned cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

// Returns a view of the table or of name itself, so the result must be copied before the pattern
// text goes away. A name not in the table comes back unchanged and is left for RE2 to accept or
// refuse.
std::string_view PropertyAlias(std::string_view name) {
  struct Alias {
    std::string_view from, to;
  };
  static const Alias kAliases[] = {
      {"Letter", "L"},
      {"Lowercase_Letter", "Ll"},
      {"Uppercase_Letter", "Lu"},
      {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Mark", "M"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Symbol", "S"},
      {"Separator", "Z"},
      {"Space_Separator", "Zs"},
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
  };
  for (const Alias& a : kAliases) {
    if (a.from == name) return a.to;
  }
  if (name.starts_with("Script=")) return name.substr(7);
  if (name.starts_with("sc=")) return name.substr(3);
  // Strips the prefix and looks up the rest: General_Category=Letter becomes Letter, then L.
  if (name.starts_with("General_Category=")) return PropertyAlias(name.substr(17));
  if (name.starts_with("gc=")) return PropertyAlias(name.substr(3));
  return name;
}

}  // namespace

// True means only that the escapes and brackets could be translated; RE2 may still refuse the
// result. On false, out holds a partial translation that must not be used.
bool TranslatePattern(std::string_view p, std::string& out) {
  out.clear();
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '[' && !in_class) {
      in_class = true;
      out.push_back(c);
      // The ^ is consumed here so that the next test sees a ] standing directly after it.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') {
        // "[]" matches nothing and "[^]" anything in ECMA-262.
        ++i;
        bool negated = out.back() == '^';
        // Takes back the "[" or "[^" already written, since RE2 reads a ] in first place as a
        // member of the class.
        out.resize(out.size() - (negated ? 2 : 1));
        out.append(negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]");
        in_class = false;
      }
      continue;
    }
    if (c == ']' && in_class) {
      in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '(' && !in_class && i + 1 < p.size() && p[i + 1] == '?') {
      // ECMA-262 groups: (?: (?= (?! (?<= (?<! (?<name>; no inline flags, no (?P.
      if (i + 2 >= p.size()) return false;
      char g = p[i + 2];
      if (g == '<' && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
        out.append("(?P<");
        // Leaves i at the '<', so the loop step goes on to the name: (?<y>a) becomes (?P<y>a).
        i += 2;
        continue;
      }
      // Forms such as (?i) and (?P< are refused here because RE2 itself would accept them.
      // Look-around passes through and fails when RE2 compiles it.
      if (g != ':' && g != '=' && g != '!' && g != '<') return false;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= p.size()) return false;
    char e = p[++i];
    switch (e) {
      case 's':
        // RE2's own \s covers ASCII only, so the set is written out. Inside a class its members
        // are added without brackets, because a class cannot be nested.
        if (in_class) {
          out.append(kSpaceSet);
        } else {
          out.push_back('[');
          out.append(kSpaceSet);
          out.push_back(']');
        }
        break;
      case 'S':
        if (in_class) {
          out.append("\\S");
        } else {
          out.append("[^");
          out.append(kSpaceSet);
          out.push_back(']');
        }
        break;
      case 'u': {
        if (i + 1 < p.size() && p[i + 1] == '{') {
          size_t close = p.find('}', i + 2);
          if (close == std::string_view::npos) return false;
          std::string_view hex = p.substr(i + 2, close - i - 2);
          if (hex.empty() || hex.size() > 6) return false;
          for (char h : hex) {
            if (!IsHex(h)) return false;
          }
          out.append(CodePoint(HexValue(hex)));
          i = close;
          break;
        }
        if (i + 4 >= p.size()) return false;
        std::string_view hex = p.substr(i + 1, 4);
        for (char h : hex) {
          if (!IsHex(h)) return false;
        }
        unsigned cp = HexValue(hex);
        i += 4;
        // A high surrogate followed by an escaped low one is a single code point. The length test
        // makes sure all six characters of the second escape are there.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < p.size() && p.substr(i + 1, 2) == "\\u") {
          std::string_view low = p.substr(i + 3, 4);
          bool ok = low.size() == 4;
          for (char h : low) ok = ok && IsHex(h);
          unsigned lo = ok ? HexValue(low) : 0;
          if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A surrogate left without its partner is no character, and valid UTF-8 text cannot
        // contain it.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        out.append(CodePoint(cp));
        break;
      }
      case 'c': {
        if (i + 1 >= p.size()) return false;
        char l = p[++i];
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return false;
        // The remainder gives both cases of a letter the same control code: 'J' is 74 and 'j' is
        // 106, and both leave 10, the line feed.
        out.append(CodePoint(static_cast<unsigned>(l) % 32));
        break;
      }
      case '0':
        if (i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '9') return false;
        out.append("\\x{0}");
        break;
      case 'p':
      case 'P': {
        // Insists on braces, so the short form \pL, which RE2 would take, is refused.
        if (i + 1 >= p.size() || p[i + 1] != '{') return false;
        size_t close = p.find('}', i + 2);
        if (close == std::string_view::npos) return false;
        out.push_back('\\');
        out.push_back(e);
        out.push_back('{');
        out.append(PropertyAlias(p.substr(i + 2, close - i - 2)));
        out.push_back('}');
        i = close;
        break;
      }
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'b':
      case 'B':
      case 't':
      case 'n':
      case 'r':
      case 'f':
      case 'v':
        if (e == 'v') {
          out.append("\\x{0B}");
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
        break;
      case 'x': {
        if (i + 2 >= p.size() || !IsHex(p[i + 1]) || !IsHex(p[i + 2])) return false;
        out.append(CodePoint(HexValue(p.substr(i + 1, 2))));
        i += 2;
        break;
      }
      default:
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '1' && e <= '9')) {
          // Refused rather than copied, because RE2 gives some of these letters a meaning of its
          // own, such as \A, \z and \Q.
          return false;  // unknown letter escapes and back-references
        }
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return !in_class;
}

namespace {

std::unique_ptr<RE2> CompileTranslated(const std::string& translated, std::string* error) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_log_errors(false);
  opts.set_never_capture(true);
  // 8 MiB is RE2's budget for the compiled program and its automaton states; a pattern whose
  // program does not fit fails to compile.
  opts.set_max_mem(8 << 20);
  auto re = std::make_unique<RE2>(translated, opts);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

constexpr std::string_view kUntranslatable = "not a valid ECMA-262 pattern RE2 can run";

// The patterns compiled in the process, by their text, while a schema holds them. Expired
// entries are swept once the map has grown to twice what was alive at the last sweep, so a
// process compiling ever new schemas keeps it in proportion to the live ones.
struct RegexCache {
  // Guards both entries and sweep_at.
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<const Regex>> entries;
  size_t sweep_at = 64;

  std::shared_ptr<const Regex> Find(std::string_view ecma) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = entries.find(std::string(ecma));
    // An expired entry gives null just like a missing one, so the caller compiles the pattern
    // again.
    return it == entries.end() ? nullptr : it->second.lock();
  }
  // Keeps `fresh` unless another thread has meanwhile stored a live one; returns the one kept.
  std::shared_ptr<const Regex> Keep(std::string_view ecma, std::shared_ptr<const Regex> fresh) {
    std::lock_guard<std::mutex> lock(mu);
    std::weak_ptr<const Regex>& slot = entries[std::string(ecma)];
    if (auto live = slot.lock()) return live;
    slot = fresh;
    if (entries.size() >= sweep_at) {
      // The entry just stored survives the sweep because fresh still owns its pattern.
      std::erase_if(entries, [](const auto& e) { return e.second.expired(); });
      // With 100 live entries the next sweep comes at 200; with 10 it comes at 64, the lower
      // bound.
      sweep_at = std::max<size_t>(64, 2 * entries.size());
    }
    return fresh;
  }
};

RegexCache& Cache() {
  static RegexCache* cache = new RegexCache;  // never destroyed: schemas may outlive statics
  return *cache;
}

}  // namespace

std::unique_ptr<RE2> CompilePattern(std::string_view ecma, std::string* error) {
  std::string translated;
  if (!TranslatePattern(ecma, translated)) {
    if (error) *error = kUntranslatable;
    return nullptr;
  }
  return CompileTranslated(translated, error);
}

std::shared_ptr<const Regex> Regex::Compile(std::string_view ecma, std::string* error) {
  if (auto cached = Cache().Find(ecma)) return cached;
  std::shared_ptr<Regex> re(new Regex);
  if (!TranslatePattern(ecma, re->translated_)) {
    if (error) *error = kUntranslatable;
    return nullptr;
  }
  // The automaton is built from the original text, not the translation. Without one, RE2 is the
  // only way to search, so a compile error there must fail the whole call.
  re->dfa_ = BuildDfa(ecma);
  if (re->dfa_ == nullptr) {
    re->re2_ = CompileTranslated(re->translated_, error);
    if (re->re2_ == nullptr) return nullptr;
  }
  // Compilation ran outside the lock, so two threads may have built the same pattern; the object
  // returned can be the other thread's.
  return Cache().Keep(ecma, std::move(re));
}

bool Regex::SearchRe2(std::string_view text) const {
  // Built here unless Compile built it before the pattern was shared.
  std::call_once(re2_once_, [this] {
    if (re2_ == nullptr) re2_ = CompileTranslated(translated_, nullptr);
  });
  // The automaton takes only patterns RE2 compiles; should it still fail (memory), the text is
  // refused rather than let through unchecked.
  if (re2_ == nullptr) return false;
  return detail::Search(*re2_, text);
}

}  // namespace tallyvet::jsonschema::detail
