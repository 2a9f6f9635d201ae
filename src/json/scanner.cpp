/*
 * Reads JSON as a pull tokenizer: Next returns one token per call, state_ says what the grammar
 * allows next, and stack_ holds the open containers. Tokens are positions in the input, and
 * strings are checked but left undecoded until Unescape is called. A failure records its text and
 * ends the scan for good. SkipValue, Validate and RawMember are loops over Next, so they accept
 * exactly the same syntax.
 */
#include "json/scanner.h"

#include <bit>
#include <cstring>

#include "base/text.h"

namespace tallyvet::json {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked all four characters with IsHex. Setting bit 0x20 folds upper case
// to lower, so 'A' and 'a' both give 10; "00e9" gives 233.
unsigned Hex4(std::string_view s, size_t at) {
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length: 0x20AC
// becomes E2 82 AC. Surrogates must be refused or combined before the call.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Returns false so callers can return it directly. Since kOver makes Next stop at once, later
// calls leave the first error in place.
bool Scanner::Fail(size_t at, const char* what) {
  error_ = "offset " + std::to_string(at) + ": " + what;
  state_ = State::kOver;
  return false;
}

// Call it after a closing bracket has been popped, because the stack decides whether the document
// is finished.
void Scanner::AfterValue() { state_ = stack_.empty() ? State::kDone : State::kCommaOrClose; }

bool Scanner::Next(Token& t) {
  SkipSpace();
  t.escaped = false;
  // The depth excludes the container a token opens or closes: it is taken before a push, and taken
  // again after a pop. Both brackets of a pair thus carry the same depth, which SkipValue relies
  // on.
  t.depth = stack_.size();
  switch (state_) {
    case State::kOver: return false;
    case State::kDone:
      // Trailing white space is already skipped, so anything left is an error. The end token is
      // given once; the next call returns false without an error.
      if (pos_ != data_.size()) return Fail(pos_, "data after the end of the document");
      state_ = State::kOver;
      t.kind = Kind::kEnd;
      t.offset = t.start = pos_;
      t.length = 0;
      return true;
    case State::kCommaOrClose: {
      if (pos_ >= data_.size()) return Fail(pos_, "unexpected end of data");
      char c = data_[pos_];
      bool object = stack_.back().object;
      if (c == ',') {
        ++pos_;
        SkipSpace();
        // After a comma a closing bracket is not allowed, so "[1,]" fails. The new state is never
        // kCommaOrClose, so the recursion goes one level deep.
        state_ = object ? State::kKey : State::kValue;
        return Next(t);
      }
      if (c == (object ? '}' : ']')) {
        t.kind = object ? Kind::kEndObject : Kind::kEndArray;
        t.offset = pos_++;
        t.length = 1;
        // A closing token keeps the offset of its opening bracket, so start up to offset + length
        // covers the whole container. For "[1]" at offset 0, start is 0 and offset is 2.
        t.start = stack_.back().start;
        stack_.pop_back();
        t.depth = stack_.size();
        AfterValue();
        return true;
      }
      return Fail(pos_, object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
    case State::kKeyOrClose:
    case State::kKey: {
      if (pos_ >= data_.size()) return Fail(pos_, "unexpected end of data");
      char c = data_[pos_];
      // Only directly after '{' may the object close here; following a comma a name is required.
      if (c == '}' && state_ == State::kKeyOrClose) {
        t.kind = Kind::kEndObject;
        t.offset = pos_++;
        t.length = 1;
        t.start = stack_.back().start;
        stack_.pop_back();
        t.depth = stack_.size();
        AfterValue();
        return true;
      }
      if (c != '"') return Fail(pos_, "expected a member name");
      if (!ScanString(t)) return false;
      t.kind = Kind::kKey;
      SkipSpace();
      // The colon is consumed along with the name but is not part of the token, so the next call
      // starts at the value.
      if (pos_ >= data_.size() || data_[pos_] != ':') return Fail(pos_, "expected ':'");
      ++pos_;
      state_ = State::kValue;
      return true;
    }
    case State::kValueOrClose:
      if (pos_ < data_.size() && data_[pos_] == ']') {
        t.kind = Kind::kEndArray;
        t.offset = pos_++;
        t.length = 1;
        t.start = stack_.back().start;
        stack_.pop_back();
        t.depth = stack_.size();
        AfterValue();
        return true;
      }
      return Value(t);
    case State::kValue: return Value(t);
  }
  return false;
}

bool Scanner::Value(Token& t) {
  if (pos_ >= data_.size()) return Fail(pos_, "unexpected end of data");
  char c = data_[pos_];
  switch (c) {
    case '{':
    case '[':
      t.kind = c == '{' ? Kind::kBeginObject : Kind::kBeginArray;
      t.offset = t.start = pos_;
      t.length = 1;
      stack_.push_back({pos_, c == '{'});
      ++pos_;
      state_ = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
      return true;
    case '"':
      if (!ScanString(t)) return false;
      t.kind = Kind::kString;
      AfterValue();
      return true;
    case 't': return ScanLiteral(t, "true", Kind::kTrue);
    case 'f': return ScanLiteral(t, "false", Kind::kFalse);
    case 'n': return ScanLiteral(t, "null", Kind::kNull);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return ScanNumber(t);
      return Fail(pos_, "expected a value");
  }
}

bool Scanner::ScanLiteral(Token& t, std::string_view word, Kind kind) {
  // Near the end of the data substr gives a shorter piece, which then does not match. Letters
  // right after the word are left for the next call to refuse.
  if (data_.substr(pos_, word.size()) != word) return Fail(pos_, "expected a value");
  t.kind = kind;
  t.offset = t.start = pos_;
  t.length = word.size();
  pos_ += word.size();
  AfterValue();
  return true;
}

bool Scanner::ScanNumber(Token& t) {
  size_t begin = pos_;
  size_t n = data_.size();
  auto digit = [&](size_t i) { return i < n && data_[i] >= '0' && data_[i] <= '9'; };
  size_t i = pos_;
  if (data_[i] == '-') ++i;
  if (!digit(i)) return Fail(i, "malformed number");
  // A leading zero stands alone: "012" yields the number 0, and the next call fails at the 1.
  if (data_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && data_[i] == '.') {
    ++i;
    // A fraction needs at least one digit, so "1." fails, as does an exponent without digits.
    if (!digit(i)) return Fail(i, "malformed number");
    while (digit(i)) ++i;
  }
  if (i < n && (data_[i] == 'e' || data_[i] == 'E')) {
    ++i;
    if (i < n && (data_[i] == '+' || data_[i] == '-')) ++i;
    if (!digit(i)) return Fail(i, "malformed number");
    while (digit(i)) ++i;
  }
  t.kind = Kind::kNumber;
  t.offset = t.start = begin;
  t.length = i - begin;
  pos_ = i;
  AfterValue();
  return true;
}

// Expects pos_ at the opening quote. The loop skips plain runs, then handles the byte that stopped
// it: the closing quote, an error, a UTF-8 sequence or an escape.
bool Scanner::ScanString(Token& t) {
  size_t begin = pos_;
  size_t i = pos_ + 1;
  size_t n = data_.size();
  bool escaped = false;
  while (true) {
    // Plain ASCII runs are the common case: eight bytes at a time up to the first quote,
    // backslash, control character or non-ASCII byte. The lowest flagged byte of the mask is
    // exact (false positives of the borrow trick only appear above a true one).
    while (i + 8 <= n) {
      uint64_t w;
      // Copying the bytes avoids an unaligned read.
      std::memcpy(&w, data_.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // XOR turns a matching byte into zero, which the subtraction below flags in its high bit.
      // The other terms flag bytes below 0x20 and bytes from 0x80 up.
      uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      uint64_t special =
          (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w) & kHigh;
      if (special != 0) {
        // With a quote as the third byte, 23 zero bits precede the flag and 23 / 8 moves i by 2.
        // This takes the lowest byte as the first in memory, as on little-endian machines.
        i += static_cast<size_t>(std::countr_zero(special)) / 8;
        goto found;
      }
      i += 8;
    }
    // Handles the last bytes, fewer than eight, which the word loop cannot load.
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(data_[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i >= n) return Fail(begin, "unterminated string");
  found:
    unsigned char c = static_cast<unsigned char>(data_[i]);
    if (c == '"') break;
    if (c < 0x20) return Fail(i, "control character in string");
    if (c >= 0x80) {
      size_t next = i;
      if (NextCodePoint(data_, next) < 0) return Fail(i, "invalid UTF-8 in string");
      i = next;
      continue;
    }
    // Backslash escape.
    escaped = true;
    if (i + 1 >= n) return Fail(begin, "unterminated string");
    char e = data_[i + 1];
    if (e == 'u') {
      if (i + 6 > n) return Fail(i, "malformed \\u escape");
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (!IsHex(data_[k])) return Fail(i, "malformed \\u escape");
      }
      unsigned cp = Hex4(data_, i + 2);
      i += 6;
      // A low surrogate is valid only as the second half of a pair, which is consumed below. i has
      // already moved past the escape, hence i - 6 for its offset.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail(i - 6, "lone low surrogate");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 6 > n || data_[i] != '\\' || data_[i + 1] != 'u')
          return Fail(i - 6, "lone high surrogate");
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (!IsHex(data_[k])) return Fail(i, "malformed \\u escape");
        }
        unsigned lo = Hex4(data_, i + 2);
        if (lo < 0xDC00 || lo > 0xDFFF) return Fail(i - 6, "lone high surrogate");
        i += 6;
      }
      continue;
    }
    // strchr also finds the terminating zero of its list, so a NUL byte after the backslash needs
    // its own test.
    if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return Fail(i, "invalid escape");
    i += 2;
  }
  t.offset = t.start = begin;
  // The token includes both quotes, so "ab" has length 4.
  t.length = i + 1 - begin;
  t.escaped = escaped;
  pos_ = i + 1;
  return true;
}

// Expects the token that Next has just returned. A scalar is already consumed; a container is read
// up to the closing bracket of equal depth, since inner ones lie deeper. In {"a":[1,[2]]} the
// outer array has depth 1 and the inner one 2. Gives nothing for a token that does not begin a
// value, or when the scan fails inside the container.
std::optional<std::string_view> Scanner::SkipValue(const Token& first) {
  if (first.kind != Kind::kBeginObject && first.kind != Kind::kBeginArray) {
    if (first.kind == Kind::kKey || first.kind == Kind::kEnd || first.kind == Kind::kEndObject ||
        first.kind == Kind::kEndArray) {
      return std::nullopt;
    }
    return Text(first);
  }
  size_t target = first.depth;
  Token t;
  while (Next(t)) {
    if ((t.kind == Kind::kEndObject || t.kind == Kind::kEndArray) && t.depth == target) {
      return Text(t);
    }
  }
  return std::nullopt;
}

// Takes the text with its quotes. Bytes outside escapes are copied unchecked, so control
// characters and UTF-8 validity are the scanner's concern.
Result<std::string> Unescape(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
    return Fail(Error::New("json: not a quoted string"));
  }
  std::string out;
  out.reserve(q.size() - 2);
  // Index of the closing quote, which no escape may reach.
  size_t end = q.size() - 1;
  for (size_t i = 1; i < end; ++i) {
    char c = q[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= end) return Fail(Error::New("json: malformed escape"));
    char e = q[++i];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // i is at the 'u' here, so the last hex digit is at i + 4.
        if (i + 4 >= end) return Fail(Error::New("json: malformed \\u escape"));
        for (size_t k = i + 1; k <= i + 4; ++k) {
          if (!IsHex(q[k])) return Fail(Error::New("json: malformed \\u escape"));
        }
        unsigned cp = Hex4(q, i + 1);
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail(Error::New("json: lone surrogate"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 6 >= end || q[i + 1] != '\\' || q[i + 2] != 'u') {
            return Fail(Error::New("json: lone surrogate"));
          }
          for (size_t k = i + 3; k <= i + 6; ++k) {
            if (!IsHex(q[k])) return Fail(Error::New("json: malformed \\u escape"));
          }
          unsigned lo = Hex4(q, i + 3);
          if (lo < 0xDC00 || lo > 0xDFFF) return Fail(Error::New("json: lone surrogate"));
          // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          // Stops on the last hex digit; the loop's own increment steps past it.
          i += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: return Fail(Error::New("json: malformed escape"));
    }
  }
  return out;
}

Status Validate(std::string_view data) {
  Scanner s(data);
  Token t;
  while (s.Next(t)) {}
  if (s.Failed()) return Fail(Error::New("json: " + s.ErrorText()));
  return Ok();
}

// Gives the member's raw text as a view into doc, or nothing when the name is absent. The scan
// continues after a match, so the last of several equal names wins and a later syntax error still
// fails the call.
Result<std::optional<std::string_view>> RawMember(std::string_view doc, std::string_view name) {
  Scanner s(doc);
  Token t;
  if (!s.Next(t)) return Fail(Error::New("json: " + s.ErrorText()));
  if (t.kind != Kind::kBeginObject) return Fail(Error::New("json: the document is not an object"));
  std::optional<std::string_view> found;
  while (s.Next(t)) {
    if (t.kind == Kind::kEnd) return found;
    if (t.kind != Kind::kKey) continue;  // the closing brace of the top-level object
    bool match;
    if (t.escaped) {
      auto key = Unescape(s.Text(t));
      if (!key) return Fail(key.error());
      match = *key == name;
    } else {
      match = s.Text(t).substr(1, t.length - 2) == name;
    }
    Token v;
    if (!s.Next(v)) break;
    // Consumes nested containers whole, so the keys this loop sees belong to the top-level object.
    auto raw = s.SkipValue(v);
    if (!raw) break;
    if (match) found = raw;
  }
  return Fail(
      Error::New("json: " + (s.Failed() ? s.ErrorText() : std::string("malformed document"))));
}

}  // namespace tallyvet::json
