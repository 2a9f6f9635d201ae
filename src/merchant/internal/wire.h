// The field rules of the merchant-provider contract and the decoding of answer bodies into wire
// records: what every normaliser holds a decoded answer to after schema validation (amount
// tokens, active currencies, card data in free text, references, labels, e-mails, attributes,
// timestamps, enumerations, plan names), and the reference rule the request side applies before
// anything is sent.
//
// An answer-side rule that fails returns a contract violation (fieldViolation, errors.h) whose
// detail is the failure code ("schema_invalid", "card_number_in_field", "amount_not_integer",
// "amount_overflow", "unknown_currency", "currency_mismatch") and whose cause is a short text.
//
// Decoding. `decode(body, record)` parses the body into a wireNode tree (numbers keep their
// literal token, so no number the size guard admits can make a body undecodable) and reads the
// record from it through a wireReader. A record type W is read by a free function found next to
// it, `void read(wireReader& r, W& out)`, which names the keys it wants:
//
//   struct wireRefund {
//     std::string At{};
//     wireMoney Amount{};
//     std::optional<std::string> IdempotencyKey{};  // null or absent: nullopt
//     std::optional<std::string> ReversedAt{};
//   };
//   inline void read(wireReader& r, wireRefund& w) {
//     r.req("at", w.At);                          // present, not null, a string
//     r.req("amount", w.Amount);                  // {amount_minor, currency}; runs minorUnits
//     r.opt("idempotency_key", w.IdempotencyKey);
//     r.opt("reversed_at", w.ReversedAt);
//   }
//   struct wireList {
//     std::vector<wireRefund> Refunds{};
//     std::map<std::string, std::string> Attributes{};  // name -> raw JSON value
//     bool HasMore = false;
//     std::int64_t Count = 0;
//     wireRaw Result{};                                 // raw bytes; empty when absent or null
//   };
//   inline void read(wireReader& r, wireList& w) {
//     r.req("refunds", w.Refunds);    // an array; each item read by read(.., wireRefund&)
//     r.opt("attributes", w.Attributes);
//     r.opt("has_more", w.HasMore);   // absent or null: left as it was
//     r.req("count", w.Count);        // a plain integer token within int64
//     r.opt("result", w.Result);
//   }
//   wireList w;
//   if (Status s = decode(body, w); !s) return Fail(s.error());
//
// The value types a reader takes: std::string, bool, std::int64_t, wireMoney, wireRaw,
// std::map<std::string, std::string> (an object of raw JSON values, for `attributes`),
// std::vector<T> and std::optional<T> of any of these, and any record with its read function.
// `req` needs the key present and not null (a std::optional<T> target admits null, a wireRaw
// takes any value); `opt` leaves the target as it was when the key is absent or null. The first
// failure stops the reading: a violation raised by a hook (minorUnits inside a wireMoney, or one
// a record passes to wireReader::fail) is returned unchanged; any other failure (a wrong type, a
// missing required key, a malformed body, an exception) becomes "body does not decode"
// ("schema_invalid"). Keys a record does not name are ignored. decode never throws. Since the
// first failure wins, a record reads its keys in the order its contract document lists them.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "merchant/internal/call.h"
#include "platform/money/money.h"
#include "psp/psp.h"

#include "merchant/internal/internal.h"
#include "merchant/reference.h"

namespace tallyvet::merchant::internal {

// The reference pattern, the run of 13 or more digits (adjacent or joined by up to three of
// . _ : -) that a card number would form, and a canonical UUID written in one letter case.
inline constexpr std::string_view kReferencePattern = "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$";
inline constexpr std::string_view kCardRunPattern = "[0-9](?:[._:-]{0,3}[0-9]){12}";
inline constexpr std::string_view kCardRunSeparators = "._:-";
inline constexpr std::string_view kCanonicalUUIDPattern =
    "^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|"
    "[0-9A-F]{8}-[0-9A-F]{4}-[1-8][0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})$";
// The integer token of amount_minor and of an attribute value.
inline constexpr std::string_view kIntegerTokenPattern = "^-?(0|[1-9][0-9]*)$";
inline constexpr std::string_view kLabelPattern = "^[a-z0-9][a-z0-9_.-]{0,39}$";

// Whether the text holds a card-shaped run of digits and is not, as a whole, a canonical UUID.
bool cardShapedRef(std::string_view text);

// ---- Amounts and currencies ---------------------------------------------------------------

// The amount_minor of a wire amount: the literal token as written in the body.
struct wireMoney {
  std::string AmountMinor{};  // the raw JSON token ("1999", "1999.0", "\"12\"", "null", ...)
  std::string Currency{};
};

// The amount token: a plain JSON integer token within int64 and not negative.
Result<std::int64_t> minorUnits(std::string_view token);
// Whether the code is one of the active ISO 4217 codes the client accepts.
bool activeCurrency(std::string_view code);
// The active codes with their minor-unit exponents, in code order.
const std::map<std::string, int, std::less<>>& activeCurrencies();
// The amount in an active currency (zero allowed); the token is held to minorUnits first.
Result<money::Amount> knownCurrency(const wireMoney& m);
// knownCurrency, then at least one minor unit.
Result<money::Amount> positive(const wireMoney& m);

// ---- Texts ----------------------------------------------------------------------------------

// The text with card data masked.
std::string maskText(std::string_view text);
// Fails when masking removes a card number from a non-empty text ("<field> holds a card number").
Status noCardNumber(std::string_view field, std::string_view text);
// Text fit to show to the merchant's staff: card data masked, Latin-1 controls as spaces, at
// most 500 code points, white space trimmed.
std::string staffText(std::string_view text);
// A reference of an answer: empty passes when optional; a canonical UUID passes; no card-shaped
// run or card number; the reference pattern ("<field> is not a reference").
Status checkRefField(std::string_view field, std::string_view value, bool optional);
// A label: empty passes when optional; no card number; the label pattern.
Status checkLabel(std::string_view field, std::string_view value, bool optional);
Status checkEmail(std::string_view value);
// Each attribute's raw JSON value as a string (masked), an int64 or a boolean.
Result<psp::Attributes> attributes(const std::map<std::string, std::string>& raw);
// An RFC 3339 instant, keeping its offset ("timestamp is not RFC 3339").
Result<Time> parseTime(std::string_view text);
Result<std::optional<Time>> parseTimePtr(const std::optional<std::string>& text);
Status oneOf(std::string_view field, std::string_view value,
             std::initializer_list<std::string_view> allowed);
// Null yields the empty text; otherwise 1 to 120 code points, masked, NULs removed, cut to 120.
Result<std::string> planName(const std::optional<std::string>& value);

// The request-side reference check: "<ErrInvalidRequest>: <field> is not a merchant reference".
Status checkRef(std::string_view field, std::string_view value);

// ---- Decoding -------------------------------------------------------------------------------

// One JSON value of a decoded body.
struct wireNode {
  enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  // kString: the decoded text; kNumber: the literal token. A view into the body, or into the
  // root's own storage for a text written with escapes.
  std::string_view text{};
  std::string_view raw{};                // the value's bytes as written, a view into the body
  std::vector<std::string_view> keys{};  // kObject: member names, in body order (as text)
  std::vector<wireNode> children{};  // kArray: items; kObject: member values (same order as keys)
  // The root only: the decoded texts of strings and names written with escapes.
  std::shared_ptr<std::deque<std::string>> owned{};

  // The value of a member (the last one of that name); nullptr when absent or not an object.
  const wireNode* find(std::string_view key) const;
};

// The body as a wireNode tree: one JSON document, nested at most kMaxDecodeDepth containers.
// The tree's raw views point into body, which must outlive it. A failure is undecodable().
inline constexpr std::size_t kMaxDecodeDepth = 128;
Result<wireNode> parseWire(std::string_view body);

// Raw JSON kept as written: an absent key leaves it empty.
struct wireRaw {
  std::string JSON{};
};

class wireReader;

namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// Reads the members of one JSON object into a record. Failures are sticky: after the first one
// every further read does nothing, and decode returns that first failure.
class wireReader {
 public:
  wireReader(const wireNode& node, std::optional<Error>& failure)
      : node_(node), failure_(failure) {}

  // The key must be present and not null (a std::optional target admits null).
  template <class T>
  void req(std::string_view key, T& out) {
    if (failed()) return;
    const wireNode* v = node_.find(key);
    if (v == nullptr) return fail(undecodable());
    value(*v, out);
  }

  // An absent or null key leaves out as it was (a std::optional target becomes nullopt).
  template <class T>
  void opt(std::string_view key, T& out) {
    if (failed()) return;
    const wireNode* v = node_.find(key);
    if (v == nullptr) return;
    if (v->type == wireNode::Type::kNull) {
      if constexpr (detail::isOptional<T>::value) out.reset();
      return;
    }
    value(*v, out);
  }

  // Whether the key is present (null included).
  bool has(std::string_view key) const { return node_.find(key) != nullptr; }
  // The object being read.
  const wireNode& node() const { return node_; }

  // Records a failure (the first one wins); a record's own hook passes its violation here.
  void fail(Error err) {
    if (!failure_) failure_ = std::move(err);
  }
  bool failed() const { return failure_.has_value(); }

  // Reads one value of any supported type.
  template <class T>
  void value(const wireNode& v, T& out);

 private:
  void scalar(const wireNode& v, std::string& out);
  void scalar(const wireNode& v, bool& out);
  void scalar(const wireNode& v, std::int64_t& out);
  void scalar(const wireNode& v, wireMoney& out);
  void scalar(const wireNode& v, wireRaw& out);
  void scalar(const wireNode& v, std::map<std::string, std::string>& out);

  const wireNode& node_;
  std::optional<Error>& failure_;
};

template <class T>
concept wireScalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, wireMoney> || std::is_same_v<T, wireRaw> ||
    std::is_same_v<T, std::map<std::string, std::string>>;

template <class T>
void wireReader::value(const wireNode& v, T& out) {
  if (failed()) return;
  if constexpr (wireScalar<T>) {
    scalar(v, out);
  } else if constexpr (detail::isOptional<T>::value) {
    if (v.type == wireNode::Type::kNull) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    value(v, inner);
    if (!failed()) out = std::move(inner);
  } else if constexpr (detail::isVector<T>::value) {
    if (v.type != wireNode::Type::kArray) return fail(undecodable());
    out.clear();
    out.resize(v.children.size());
    for (std::size_t i = 0; i < v.children.size() && !failed(); i++) value(v.children[i], out[i]);
  } else {
    if (v.type != wireNode::Type::kObject) return fail(undecodable());
    wireReader sub(v, failure_);
    read(sub, out);
  }
}

// Decodes the body into the record (see the top of this file).
template <class W>
Status decode(std::string_view body, W& out) {
  try {
    Result<wireNode> root = parseWire(body);
    if (!root) return Fail(root.error());
    std::optional<Error> failure;
    wireReader r(*root, failure);
    r.value(*root, out);
    if (failure) return Fail(*failure);
    return Ok();
  } catch (...) {
    return Fail(undecodable());
  }
}

}  // namespace tallyvet::merchant::internal
