/*
 * Turns an answer body into checked values in two stages. parseWire builds a tree of wireNode
 * views over the body, and the wireReader scalar overloads copy single values out of it into a
 * record. The field rules then judge those copies and return either the value or a failure that
 * names the field or the rule, without quoting the offending text. In the answer-side reference,
 * label and e-mail checks the card test runs before the shape test, so a value that breaks both is
 * reported as card data. The functions share no mutable state; what ties them together is
 * lifetime, since the tree's views need both the body and the root's own storage.
 */
#include "merchant/internal/wire.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "contracts/cardmask/cardmask.h"
#include "json/scanner.h"
#include "merchant/internal/shapes.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

// Advances over one UTF-8 sequence starting at s[i] and returns its code point; a malformed byte
// (an overlong form included) counts as one character and reads as U+FFFD.
char32_t nextRune(std::string_view s, std::size_t& i) {
  // U+FFFD is neither a control nor white space to the tests below, so callers keep a malformed
  // byte as ordinary text.
  std::int32_t c = NextCodePoint(s, i);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

// Covers tab, line feed and U+0085 too, which whiteSpace also accepts; callers that replace
// controls test for them first.
bool latin1Control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode white space (the Latin-1 spaces and the space separators of category Z).
bool whiteSpace(char32_t c) {
  // The range in the default branch ends at U+200A, so the zero-width space U+200B is not white
  // space here.
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// A signed 64-bit integer from a token that matches the integer-token pattern.
std::optional<std::int64_t> parseInt64(std::string_view token) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // Both tests are needed: from_chars reports a value outside int64 through ec, but stops without
  // an error at the first character it cannot use. "12x" would otherwise read as 12.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- References -----------------------------------------------------------------------------

bool internal::cardShapedRef(std::string_view text) {
  // The UUID exception matters because hyphens count as separators:
  // 12345678-1234-4234-8234-123456789012 is an identifier, yet its digits form one long run.
  return digitRun(text, kCardRunSeparators) && !canonicalUUIDShape(text);
}

bool ValidReference(std::string_view text) { return referenceShape(text) && !cardShapedRef(text); }

// Unlike cardShapedRef, this makes no exception for a UUID, so an all-digit UUID counts as a run
// here.
bool HasCardRun(std::string_view text) { return digitRun(text, kCardRunSeparators); }

namespace internal {

Status checkRef(std::string_view field, std::string_view value) {
  if (ValidReference(value)) return Ok();
  // This rule judges the caller's input, so it wraps ErrInvalidRequest and not a contract
  // violation, which would blame the merchant's answer.
  return Fail(Wrap(psp::ErrInvalidRequest, std::string(field) + " is not a merchant reference"));
}

Status checkRefField(std::string_view field, std::string_view value, bool optional) {
  if (value.empty() && optional) return Ok();
  // Must come before both card tests, or a UUID made mostly of digits could be refused as a card
  // number.
  if (canonicalUUIDShape(value)) return Ok();
  if (cardShapedRef(value)) {
    return Fail(fieldViolation("card_number_in_field",
                               std::string(field) + " holds a run of 13 or more digits"));
  }
  if (Status s = noCardNumber(field, value); !s) return s;
  // An empty value that is not optional gets this far, because the card tests find nothing in it,
  // and fails here: the pattern needs at least one character.
  if (!referenceShape(value)) {
    return Fail(fieldViolation("schema_invalid", std::string(field) + " is not a reference"));
  }
  return Ok();
}

// ---- Amounts and currencies -----------------------------------------------------------------

Result<std::int64_t> minorUnits(std::string_view token) {
  // The order picks the failure code. "1999.0" and "\"12\"" stop here as amount_not_integer,
  // 9223372036854775808 passes the pattern but is amount_overflow, and -5 fits int64 but is
  // schema_invalid. "-0" passes and yields 0.
  if (!integerToken(token)) {
    return Fail(fieldViolation("amount_not_integer", "amount_minor is not an integer token"));
  }
  std::optional<std::int64_t> v = parseInt64(token);
  if (!v) return Fail(fieldViolation("amount_overflow", "amount_minor is outside int64"));
  if (*v < 0) return Fail(fieldViolation("schema_invalid", "amount_minor is negative"));
  return *v;
}

bool activeCurrency(std::string_view code) {
  const auto& set = activeCurrencies();
  // The map's transparent comparator lets a string_view be looked up without building a string.
  // The match is exact, letter case included.
  return set.find(code) != set.end();
}

Result<money::Amount> knownCurrency(const wireMoney& m) {
  // The amount is judged before the currency, so when both are wrong the amount's failure is the
  // one returned.
  Result<std::int64_t> minor = minorUnits(m.AmountMinor);
  if (!minor) return Fail(minor.error());
  if (!activeCurrency(m.Currency)) {
    return Fail(fieldViolation("unknown_currency", "currency is not an active ISO-4217 code"));
  }
  return money::Amount{*minor, m.Currency};
}

Result<money::Amount> positive(const wireMoney& m) {
  Result<money::Amount> a = knownCurrency(m);
  if (!a) return a;
  // minorUnits has already refused negative amounts, so in effect this turns away zero.
  if (a->Minor <= 0) {
    return Fail(fieldViolation("schema_invalid", "amount must be at least one minor unit"));
  }
  return a;
}

// ---- Texts ----------------------------------------------------------------------------------

std::string maskText(std::string_view text) { return cardmask::Mask(text).Text; }

Status noCardNumber(std::string_view field, std::string_view text) {
  if (text.empty()) return Ok();
  // A card number has at least 13 decimal digits; an ASCII text with fewer holds none (texts
  // beyond ASCII may write digits in other scripts, and go through the detector).
  std::size_t digits = 0;
  bool ascii = true;
  for (char c : text) {
    digits += digitChar(c) ? 1 : 0;
    // The cast is needed where char is signed: a byte of 0x80 or more would be negative there and
    // pass for ASCII.
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // "123456789012" has 12 digits and returns here without running the detector; one more digit, or
  // one byte beyond ASCII, sends the text on to it.
  if (ascii && digits < 13) return Ok();
  if (cardmask::Mask(text).CardNumbers > 0) {
    return Fail(
        fieldViolation("card_number_in_field", std::string(field) + " holds a card number"));
  }
  return Ok();
}

namespace {

// The text with every Latin-1 control as a space.
std::string controlsAsSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t from = i;
    if (latin1Control(nextRune(text, i))) {
      out += ' ';
    } else {
      // Copies the original bytes, not the decoded code point, so malformed bytes survive
      // unchanged. A control written in two bytes still becomes one space.
      out.append(text, from, i - from);
    }
  }
  return out;
}

// The first 500 code points of a masked text, controls as spaces, white space trimmed.
std::string cutAndTrimmed(std::string_view masked) {
  std::string out;
  out.reserve(masked.size());
  // Byte offsets in out of the first code point that is not white space and of the end of the
  // last one.
  std::size_t first = std::string::npos;
  std::size_t last = 0;
  std::size_t i = 0;
  // The limit counts code points read, so leading white space and controls use up part of the 500
  // even though they are trimmed afterwards.
  for (std::size_t runes = 0; i < masked.size() && runes < 500; runes++) {
    std::size_t from = i;
    char32_t c = nextRune(masked, i);
    if (latin1Control(c)) {
      out += ' ';
      // Skips the first and last updates, so a control at either end is trimmed like any other
      // space.
      continue;
    }
    std::size_t at = out.size();
    out.append(masked, from, i - from);
    if (!whiteSpace(c)) {
      if (first == std::string::npos) first = at;
      last = out.size();
    }
  }
  if (first == std::string::npos) return "";
  // For "  ab " first is 2 and last is 4, so the result is the two bytes "ab".
  return out.substr(first, last - first);
}

}  // namespace

// The first masking comes before the cut for a reason: a 16-digit number starting at the 491st
// code point would be cut to 10 digits, too few to be recognised, and those digits would be shown.
std::string staffText(std::string_view text) {
  // Masking reads the text as it is shown, controls already spaces: a control between two digit
  // groups would otherwise hide a card number that its space then shows. A cut through a run of
  // digits can leave a card number the whole run did not form, so the cut text is masked again
  // until it holds none (each round removes digits, so this ends).
  std::string out = cutAndTrimmed(maskText(controlsAsSpaces(text)));
  while (cardmask::Mask(out).CardNumbers > 0) out = cutAndTrimmed(maskText(out));
  return out;
}

Status checkLabel(std::string_view field, std::string_view value, bool optional) {
  if (value.empty() && optional) return Ok();
  // The label pattern alone would admit 16 digits in a row, so the card test is not redundant.
  if (Status s = noCardNumber(field, value); !s) return s;
  if (!labelShape(value)) {
    return Fail(fieldViolation("schema_invalid", std::string(field) + " is not a label"));
  }
  return Ok();
}

Status checkEmail(std::string_view value) {
  if (Status s = noCardNumber("email", value); !s) return s;
  // The last @ must have text on both sides. For an empty value rfind gives npos, and the npos
  // test fails before value.size() - 1, which would wrap, is evaluated.
  std::size_t at = value.rfind('@');
  bool ok =
      value.size() <= 254 && at != std::string_view::npos && at != 0 && at != value.size() - 1;
  for (std::size_t i = 0; ok && i < value.size();) {
    char32_t c = nextRune(value, i);
    if (whiteSpace(c) || latin1Control(c)) ok = false;
  }
  if (!ok) return Fail(fieldViolation("schema_invalid", "an email is malformed"));
  return Ok();
}

Result<psp::Attributes> attributes(const std::map<std::string, std::string>& raw) {
  psp::Attributes out;
  // The map iterates in name order, so with several bad attributes the first by name decides the
  // failure, not the first in the body.
  for (const auto& [name, value] : raw) {
    if (Status s = noCardNumber("attribute name", name); !s) return Fail(s.error());
    std::string_view v = value;
    auto jsonSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!v.empty() && jsonSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && jsonSpace(v.back())) v.remove_suffix(1);
    if (!v.empty() && v.front() == '"') {
      // Exactly one string token.
      json::Scanner sc(v);
      json::Token t, end;
      std::optional<std::string> text;
      // The second Next must reach the end of the input, so a string followed by anything else,
      // such as "a" "b", is refused. A failed Unescape leaves text empty and ends in the same
      // failure.
      if (sc.Next(t) && t.kind == json::Kind::kString && sc.Next(end) &&
          end.kind == json::Kind::kEnd) {
        if (Result<std::string> u = json::Unescape(sc.Text(t))) text = std::move(*u);
      }
      if (!text) return Fail(fieldViolation("schema_invalid", "attribute string"));
      // A card number in a value is masked and the attribute kept, whereas one in a name fails the
      // whole answer.
      out.emplace(name, maskText(*text));
      continue;
    }
    if (v == "true" || v == "false") {
      out.emplace(name, v == "true");
      continue;
    }
    if (integerToken(v)) {
      std::optional<std::int64_t> n = parseInt64(v);
      if (!n) return Fail(fieldViolation("schema_invalid", "attribute integer outside int64"));
      out.emplace(name, *n);
      continue;
    }
    // Null, objects, arrays and numbers such as 1.5 or 1e3 end up here.
    return Fail(
        fieldViolation("schema_invalid", "attribute is not a string, an integer or a boolean"));
  }
  return out;
}

Result<Time> parseTime(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(fieldViolation("schema_invalid", "timestamp is not RFC 3339"));
  return t;
}

Result<std::optional<Time>> parseTimePtr(const std::optional<std::string>& text) {
  // Absence is a success holding nullopt; a text that is present but malformed is a failure, so
  // callers can tell the two apart.
  if (!text) return std::optional<Time>{};
  Result<Time> t = parseTime(*text);
  if (!t) return Fail(t.error());
  return std::optional<Time>{*t};
}

Status oneOf(std::string_view field, std::string_view value,
             std::initializer_list<std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return Ok();
  return Fail(fieldViolation("schema_invalid", std::string(field) + " is not one of its values"));
}

Result<std::string> planName(const std::optional<std::string>& value) {
  if (!value) return std::string();
  // Counts the text as received, before NULs are removed and card data is masked, so a name may
  // end up shorter than what was counted.
  std::size_t n = CountCodePoints(*value);
  if (n < 1 || n > 120) {
    return Fail(fieldViolation("schema_invalid", "plan_name is outside 1\u2013120 characters"));
  }
  // NULs go before masking, which reads the text as it is kept; a cut through a run of digits
  // can leave a card number, so the cut text is masked again until it holds none.
  std::string text = *value;
  std::erase(text, '\0');
  std::string out(FirstCodePoints(maskText(text), 120));
  while (cardmask::Mask(out).CardNumbers > 0)
    out = std::string(FirstCodePoints(maskText(out), 120));
  return out;
}

// ---- Decoding -------------------------------------------------------------------------------

const wireNode* wireNode::find(std::string_view key) const {
  if (type != Type::kObject) return nullptr;
  // Searching backwards makes the last duplicate win: {"a":1,"a":2} gives 2. The index serves both
  // vectors because parseWire appends to keys and children together.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &children[i];
  }
  return nullptr;
}

Result<wireNode> parseWire(std::string_view body) {
  json::Scanner sc(body);
  wireNode root;
  // A deque keeps its elements in place as it grows. In a vector, growth would move the strings
  // and leave views of short ones dangling.
  auto owned = std::make_shared<std::deque<std::string>>();
  // These pointers into children vectors stay valid because only the innermost open container
  // gains children. A vector grows only after its previous child has been closed and popped.
  std::vector<wireNode*> open;  // the containers being filled, innermost last
  std::string_view key;
  bool haveRoot = false;
  json::Token t;
  auto text = [&](const json::Token& tok) -> std::optional<std::string_view> {
    std::string_view q = sc.Text(tok);
    if (!tok.escaped) return q.substr(1, q.size() - 2);
    Result<std::string> s = json::Unescape(q);
    if (!s) return std::nullopt;
    return std::string_view(owned->emplace_back(std::move(*s)));
  };
  while (sc.Next(t)) {
    if (t.kind == json::Kind::kEnd) break;
    if (t.kind == json::Kind::kKey) {
      std::optional<std::string_view> k = text(t);
      if (!k) return Fail(undecodable());
      key = *k;
      continue;
    }
    if (t.kind == json::Kind::kEndObject || t.kind == json::Kind::kEndArray) {
      if (open.empty()) return Fail(undecodable());
      // A container's full extent is known only at its end token, so its raw is filled in here and
      // not when it opens.
      open.back()->raw = sc.Text(t);
      open.pop_back();
      continue;
    }
    // A value: place it.
    wireNode* slot = nullptr;
    if (open.empty()) {
      // A second top-level value makes the body more than one document.
      if (haveRoot) return Fail(undecodable());
      haveRoot = true;
      slot = &root;
    } else {
      wireNode* parent = open.back();
      if (parent->type == wireNode::Type::kObject) parent->keys.push_back(key);
      parent->children.emplace_back();
      slot = &parent->children.back();
    }
    switch (t.kind) {
      case json::Kind::kBeginObject:
      case json::Kind::kBeginArray:
        // The 128th nested container is accepted and the 129th refused. The limit also bounds the
        // recursion that reads and destroys the tree.
        if (open.size() >= kMaxDecodeDepth) return Fail(undecodable());
        slot->type =
            t.kind == json::Kind::kBeginObject ? wireNode::Type::kObject : wireNode::Type::kArray;
        open.push_back(slot);
        break;
      case json::Kind::kString: {
        std::optional<std::string_view> s = text(t);
        if (!s) return Fail(undecodable());
        slot->type = wireNode::Type::kString;
        slot->text = *s;
        slot->raw = sc.Text(t);
        break;
      }
      case json::Kind::kNumber:
        slot->type = wireNode::Type::kNumber;
        slot->text = sc.Text(t);
        slot->raw = sc.Text(t);
        break;
      case json::Kind::kTrue:
      case json::Kind::kFalse:
        slot->type = wireNode::Type::kBool;
        slot->boolean = t.kind == json::Kind::kTrue;
        slot->raw = sc.Text(t);
        break;
      case json::Kind::kNull:
        slot->type = wireNode::Type::kNull;
        slot->raw = sc.Text(t);
        break;
      default: return Fail(undecodable());
    }
  }
  // Catches, in turn, a scanner error, a body with no value and a container left open.
  if (sc.Failed() || !haveRoot || !open.empty()) return Fail(undecodable());
  // Moving the pointer leaves the strings where they are, so the views in the tree stay valid when
  // root is returned.
  root.owned = std::move(owned);
  return root;
}

void wireReader::scalar(const wireNode& v, std::string& out) {
  if (v.type != wireNode::Type::kString) return fail(undecodable());
  // Copies the text, so the record does not depend on the body or the tree.
  out.assign(v.text);
}

void wireReader::scalar(const wireNode& v, bool& out) {
  if (v.type != wireNode::Type::kBool) return fail(undecodable());
  out = v.boolean;
}

void wireReader::scalar(const wireNode& v, std::int64_t& out) {
  // The integer pattern also refuses 1.0 and 1e3, although they are whole numbers.
  if (v.type != wireNode::Type::kNumber || !integerToken(v.text)) {
    return fail(undecodable());
  }
  std::optional<std::int64_t> n = parseInt64(v.text);
  if (!n) return fail(undecodable());
  out = *n;
}

void wireReader::scalar(const wireNode& v, wireMoney& out) {
  if (v.type != wireNode::Type::kObject) return fail(undecodable());
  const wireNode* amount = v.find("amount_minor");
  const wireNode* currency = v.find("currency");
  if (amount == nullptr || currency == nullptr) return fail(undecodable());
  // The amount type's own hook sees the token exactly as written.
  out.AmountMinor = std::string(amount->raw);
  // Only the check matters here and the number is dropped; knownCurrency parses the stored token
  // again. Raw is used because text is empty for null, and a quoted "12" would lose its quotes and
  // pass.
  if (Result<std::int64_t> m = minorUnits(out.AmountMinor); !m) return fail(m.error());
  scalar(*currency, out.Currency);
}

void wireReader::scalar(const wireNode& v, wireRaw& out) { out.JSON = std::string(v.raw); }

void wireReader::scalar(const wireNode& v, std::map<std::string, std::string>& out) {
  if (v.type != wireNode::Type::kObject) return fail(undecodable());
  out.clear();
  for (std::size_t i = 0; i < v.keys.size(); i++) {
    // Overwrites on a repeated name so that the last one wins, as in find; a plain insert would
    // keep the first.
    out.insert_or_assign(std::string(v.keys[i]), std::string(v.children[i].raw));
  }
}

}  // namespace internal

}  // namespace tallyvet::merchant
