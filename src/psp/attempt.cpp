/*
 * Checks payment attempts against rules of form, size and range, and shortens card prefixes and
 * free text. Validate is the full check: it tests the required and basic fields itself, calls
 * openFieldsValid for provider codes and ids, and ends with validateDetails. It stops at the first
 * broken rule, and refusals go through invalid, so callers can recognise them by
 * ErrInvalidPaymentAttempt. The checks leave the attempt unchanged; TruncateBIN and maskAndCut
 * return new strings.
 */
#include "psp/attempt.h"

#include <array>

#include "base/text.h"
#include "contracts/cardmask/cardmask.h"

namespace tallyvet::psp {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// True for empty text, so callers test the length themselves.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ^[A-Z]{n}$
bool upperLetters(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!isUpper(c)) return false;
  }
  return true;
}

// ^[A-Za-z0-9_]{1,64}$
bool plainID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!(isDigit(c) || isUpper(c) || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// A non-negative amount in a currency of three upper-case letters.
bool validAmount(const money::Amount& a) { return a.Minor >= 0 && upperLetters(a.Currency, 3); }

// Callers here pass fixed words as the detail, never the refused value, which keeps card data out
// of error texts.
Error invalid(std::string_view detail) { return Wrap(ErrInvalidPaymentAttempt, detail); }

}  // namespace

// The limit counts bytes, not characters: 30 three-byte characters take 90. NUL needs its own test
// because it is valid UTF-8.
bool validText(std::string_view text, std::size_t limit) {
  return text.size() <= limit && text.find('\0') == std::string_view::npos && ValidUTF8(text);
}

Result<std::string> TruncateBIN(std::string_view bin, std::int64_t pan_length) {
  if (bin.empty()) return std::string();
  if (bin.size() < 6 || bin.size() > 8 || !allDigits(bin)) {
    return Fail(invalid("bin must be 6 to 8 digits"));
  }
  // Eight digits are kept only for card numbers of 16 digits or more. "12345678" with pan_length
  // 15 gives "123456", as does an unknown length passed as 0. Seven digits are cut to six as well,
  // so a result has 0, 6 or 8 digits, the sizes Validate accepts.
  if (bin.size() == 8 && pan_length >= 16) return std::string(bin);
  return std::string(bin.substr(0, 6));
}

// Masks before the first cut, so that the masking sees each run of digits whole.
std::string maskAndCut(std::string_view text, std::size_t limit) {
  std::string masked = cardmask::Mask(text).Text;
  for (;;) {
    if (masked.size() > limit) {
      // The byte at cut is the first one dropped. If it continues a UTF-8 character, the cut moves
      // back to that character's start: "abcd" plus a two-byte letter under a limit of 5 is cut to
      // 4 bytes, not left with half a letter.
      std::size_t cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
      masked.resize(cut);
    }
    // A cut through a run of digits can leave a card number the whole run did not form: the
    // cut text is masked and cut again until it holds none (each round removes digits).
    cardmask::Masked again = cardmask::Mask(masked);
    // Returns only text that has passed the size test and the second masking in the same round.
    // Newly masked text goes round again, since its length may have changed.
    if (again.CardNumbers == 0) return masked;
    masked = std::move(again.Text);
  }
}

std::string CutIssuerName(std::string_view text) { return maskAndCut(text, kIssuerNameLimit); }

// These values are checked for size and encoding only, so a code the program does not know still
// passes.
bool PaymentAttempt::openFieldsValid() const {
  // Pointers avoid copying the strings. The count must match the list: a larger one would leave
  // null pointers for the loop to dereference.
  const std::array<const std::string*, 27> codes = {
      &CardBrand,
      &CardNetwork,
      &Wallet,
      &ThreeDSResult,
      &RiskLevel,
      &PaymentMethodType,
      &DeclineCode,
      &NetworkDeclineCode,
      &AdviceCode,
      &CVCCheck,
      &AddressLine1Check,
      &AddressPostalCodeCheck,
      &ThreeDSVersion,
      &ThreeDSResultReason,
      &ThreeDSFlow,
      &ThreeDSECI,
      &ThreeDSExemption,
      &NetworkStatus,
      &OutcomeType,
      &OutcomeReason,
      &NetworkAdviceCode,
      &InstallmentPlan,
      &IncrementalAuthorization,
      &Overcapture,
      &Multicapture,
      &ExtendedAuthorization,
      &RegulatedStatus,
  };
  for (const std::string* c : codes) {
    if (!validText(*c, 64)) return false;
  }
  return validText(ProviderAttemptID, 255) && validText(ProviderPaymentID, 255);
}

// Unset optionals pass here, and the ids and capture method may be empty. The return type is
// qualified because the class has a member called Status.
tallyvet::Status PaymentAttempt::validateDetails() const {
  if (!validText(SellerMessage, 300)) {
    return Fail(invalid("seller message too long, not UTF-8 or contains NUL"));
  }
  if (!validText(CardDescription, 200)) {
    return Fail(invalid("card description too long, not UTF-8 or contains NUL"));
  }
  if (!RiskRuleID.empty() && !plainID(RiskRuleID)) return Fail(invalid("risk rule id"));
  if (!CardFingerprint.empty() && !plainID(CardFingerprint)) {
    return Fail(invalid("card fingerprint"));
  }
  if (!CaptureMethod.empty() && CaptureMethod != "automatic" && CaptureMethod != "manual") {
    return Fail(invalid("unknown capture method"));
  }
  if ((AuthorizedMinor && *AuthorizedMinor < 0) || (CapturedMinor && *CapturedMinor < 0)) {
    return Fail(invalid("authorized or captured amount"));
  }
  // Both ends are allowed: 1 and 120 pass, 0 and 121 fail.
  if (InstallmentCount && (*InstallmentCount < 1 || *InstallmentCount > 120)) {
    return Fail(invalid("installment count"));
  }
  // Carries its own currency, which is not compared with that of Amount.
  if (Presentment && !validAmount(*Presentment)) return Fail(invalid("presentment amount"));
  return Ok();
}

tallyvet::Status PaymentAttempt::Validate() const {
  if (ProviderAttemptID.empty()) return Fail(invalid("provider attempt id is required"));
  if (!Valid(Status)) return Fail(invalid("unknown status"));
  if (AttemptedAt.IsZero()) return Fail(invalid("attempted_at is required"));
  if (!validAmount(Amount)) return Fail(invalid("amount"));
  for (const std::string* country : {&CardCountry, &BillingCountry, &IPCountry}) {
    // Tests the form only; an empty country means none was given, and no list of countries is
    // consulted.
    if (!country->empty() && !upperLetters(*country, 2)) {
      return Fail(invalid("country must be ISO alpha-2 upper case"));
    }
  }
  if (!Last4.empty() && !(Last4.size() == 4 && allDigits(Last4))) return Fail(invalid("last4"));
  // Seven digits are refused although TruncateBIN takes them as input, so a raw prefix has to go
  // through it first.
  if (!BIN.empty() && !((BIN.size() == 6 || BIN.size() == 8) && allDigits(BIN))) {
    return Fail(invalid("bin"));
  }
  if (!Funding.empty() && Funding != "credit" && Funding != "debit" && Funding != "prepaid" &&
      Funding != "unknown") {
    return Fail(invalid("unknown funding"));
  }
  if (!validText(IssuerName, kIssuerNameLimit)) {
    return Fail(invalid("issuer name too long, not UTF-8 or contains NUL"));
  }
  if (!openFieldsValid()) {
    return Fail(invalid("a provider id or code is too long, not UTF-8 or contains NUL"));
  }
  // Status and category are tied both ways: a failed attempt must name a valid category, and with
  // any other status the category must be empty.
  if (Status == kAttemptFailed) {
    if (!Valid(FailureCategory)) return Fail(invalid("a failed attempt needs a failure category"));
  } else if (!FailureCategory.empty()) {
    return Fail(invalid("only a failed attempt has a failure category"));
  }
  if (RiskScore && (*RiskScore < 0 || *RiskScore > 100)) return Fail(invalid("risk score"));
  return validateDetails();
}

}  // namespace tallyvet::psp
