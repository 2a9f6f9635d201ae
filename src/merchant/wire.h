// The field rules of the merchant-provider contract: what every normaliser holds a decoded
// answer to after schema validation (amount tokens, active currencies, card data in free text,
// references, labels, e-mails, attributes, timestamps, enumerations, plan names), and the
// reference rule the request side applies before anything is sent.
//
// An answer-side rule that fails returns a contract violation (violationError) whose detail is
// the failure code ("schema_invalid", "card_number_in_field", "amount_not_integer",
// "amount_overflow", "unknown_currency", "currency_mismatch") and whose cause is a short text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "merchant/call.h"
#include "platform/money/money.h"
#include "psp/psp.h"

#include "merchant/internal.h"
#include "merchant/reference.h"

namespace tallyvet::merchant::internal {

// The reference pattern, the run of 13 or more digits (adjacent or joined by up to three of
// . _ : -) that a card number would form, and a canonical UUID written in one letter case.
inline constexpr std::string_view kReferencePattern = "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$";
inline constexpr std::string_view kCardRunPattern = "[0-9](?:[._:-]{0,3}[0-9]){12}";
inline constexpr std::string_view kCanonicalUUIDPattern =
    "^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|"
    "[0-9A-F]{8}-[0-9A-F]{4}-[1-8][0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})$";

// Whether the text holds a card-shaped run of digits and is not, as a whole, a canonical UUID.
bool cardShapedRef(std::string_view text);

// The violation error of a field rule: detail `code`, cause `text`.
Error fieldViolation(std::string_view code, std::string_view text);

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
// The amount in an active currency (zero allowed).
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
Status checkRefField(std::string_view field, std::string_view value, bool optional);
Status checkLabel(std::string_view field, std::string_view value, bool optional);
Status checkEmail(std::string_view value);
// Each attribute's raw JSON value as a string (masked), an int64 or a boolean.
Result<psp::Attributes> attributes(const std::map<std::string, std::string>& raw);
Result<Time> parseTime(std::string_view text);
Result<std::optional<Time>> parseTimePtr(const std::optional<std::string>& text);
Status oneOf(std::string_view field, std::string_view value,
             std::initializer_list<std::string_view> allowed);
// Null yields the empty text.
Result<std::string> planName(const std::optional<std::string>& value);

// The request-side reference check: "<ErrInvalidRequest>: <field> is not a merchant reference".
Status checkRef(std::string_view field, std::string_view value);


}  // namespace tallyvet::merchant::internal
