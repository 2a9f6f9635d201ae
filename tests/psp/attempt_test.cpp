/*
 * Table-driven checks of how a payment attempt's card data and texts are cut, masked and
 * validated. Most tables hold an input and the wanted result, and one loop runs the rows.
 * TruncateBIN and Validate report failure through a result that carries ErrInvalidPaymentAttempt
 * plus a detail text, so the loops check both the error's identity and its wording. Validate's
 * rows start from the attempt built by validAttempt and break it through a small callback. The
 * limits used there, such as 200 bytes for an issuer name, match what CutIssuerName produces, so a
 * cut name passes validation.
 */
#include "psp/attempt.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallyvet::psp {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

// Six to eight ASCII digits are accepted, and an empty bin passes through as empty. Eight digits
// survive for card lengths 16 and 19, while 15 and 0 give six. Seven digits are cut to six even
// for a long card: "1234567" with length 16 gives "123456". Six digits stay as they are.
TEST(PspTruncateBIN, KeepsEightDigitsOnlyForLongCardNumbers) {
  struct Case {
    std::string bin;
    // Zero still succeeds and gives the short form: "12345678" with 0 becomes "123456".
    std::int64_t pan_length;
    std::optional<std::string> want;  // nothing: the bin error
  };
  const std::vector<Case> cases = {
      {"", 16, ""},
      {"", 0, ""},
      {"12345678", 16, "12345678"},
      {"12345678", 19, "12345678"},
      {"12345678", 15, "123456"},
      {"12345678", 0, "123456"},
      {"1234567", 16, "123456"},
      {"1234567", 19, "123456"},
      {"123456", 16, "123456"},
      {"12345", 16, std::nullopt},
      {"123456789", 16, std::nullopt},
      {"1234a678", 16, std::nullopt},
      {" 123456", 16, std::nullopt},
      // Full-width digits are not ASCII digits.
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", 16,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The table has no names, so the trace identifies the failing row by its input.
    SCOPED_TRACE(c.bin + " / " + std::to_string(c.pan_length));
    Result<std::string> got = TruncateBIN(c.bin, c.pan_length);
    // This asks whether a value is wanted, not whether it is empty: the row with an empty bin
    // wants success with an empty string, which differs from std::nullopt.
    if (c.want) {
      // Must be an ASSERT, because the next line dereferences the result and that needs a value.
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      // Is checks which sentinel the error carries. The text check below adds the detail, which
      // the sentinel alone does not tell.
      EXPECT_TRUE(Is(got.error(), ErrInvalidPaymentAttempt));
      EXPECT_THAT(got, ErrorText("psp: invalid payment attempt: bin must be 6 to 8 digits"));
    }
  }
}

// The limit counts bytes, and a character that would straddle it is dropped whole. With 199
// letters and a two-byte character, the character would fill bytes 200 and 201, so 199 bytes
// remain. With 198 letters it ends exactly at 200 and stays. Card numbers are masked before the
// cut, and the result is checked for them again after it.
TEST(PspCutIssuerName, CutsAtTwoHundredBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Spelt as bytes so that the lengths in the table can be added up by hand.
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x92\xB3";  // 4 bytes
  // Twelve bytes but six characters, which makes the byte length and the character count of the
  // last case differ: 198 characters are under 200, yet 204 bytes are over it.
  std::string six_e;
  for (int i = 0; i < 6; ++i) six_e += e_acute;
  // The literals with \x01 and \0 are split after the escape because it would otherwise swallow
  // the digits that follow. The NUL case passes its length, 5 + 16 + 3 = 24, since a plain C
  // string would end at the first NUL. In the last case 184 bytes precede the digits, so the cut
  // at 200 leaves sixteen of them. Those are masked, and the longer placeholder is cut to 200
  // bytes again, ending in "rem".
  const std::vector<Case> cases = {
      {"short", "First Bank", "First Bank"},
      {"exactly 200", std::string(200, 'a'), std::string(200, 'a')},
      {"ascii 250", std::string(250, 'a'), std::string(200, 'a')},
      {"2-byte over the cut", std::string(199, 'a') + e_acute + std::string(49, 'b'),
       std::string(199, 'a')},
      {"2-byte ends at the cut", std::string(198, 'a') + e_acute + std::string(50, 'b'),
       std::string(198, 'a') + e_acute},
      {"3-byte over the cut", std::string(198, 'a') + euro + std::string(49, 'b'),
       std::string(198, 'a')},
      {"4-byte over the cut", std::string(197, 'a') + emoji + std::string(49, 'b'),
       std::string(197, 'a')},
      {"card masked", "Bank 4111 1111 1111 1111", "Bank [card number removed]"},
      // Controls join digit groups as spaces do.
      {"card joined by U+0001",
       "Bank 4111\x01"
       "1111\x01"
       "1111\x01"
       "1111",
       "Bank [card number removed]"},
      {"card joined by C1 controls",
       "Bank 4111\u0081"
       "1111\u0099"
       "1111\u009F"
       "1111",
       "Bank [card number removed]"},
      {"card joined by NUL",
       std::string("Bank 4111\0"
                   "1111\0"
                   "1111\0"
                   "1111",
                   24),
       "Bank [card number removed]"},
      // Masking comes first: the cut falls inside the placeholder, never inside the digits.
      {"masked then cut", std::string(190, 'a') + " 4111111111111111",
       std::string(190, 'a') + " [card num"},
      // Twenty digits are no card number, but the cut leaves sixteen that are (198 characters,
      // 204 bytes).
      {"cut through a digit run", six_e + std::string(171, 'a') + " 41111111111111119999",
       six_e + std::string(171, 'a') + " [card number rem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the remaining rows run after a mismatch, so one run shows every broken case.
    EXPECT_EQ(CutIssuerName(c.in), c.want);
  }
}

// A text is valid when it fits the limit, is strict UTF-8 and holds no NUL. Strict means that
// overlong forms, surrogates, code points above U+10FFFF and incomplete sequences are refused, not
// only stray bytes.
TEST(PspValidText, LimitUTF8AndNUL) {
  struct Case {
    std::string name;
    std::string text;
    // The limit is inclusive: 64 bytes pass at 64 and 65 fail, and an empty text passes even at 0.
    std::size_t limit;
    bool want;
  };
  // The NUL row gives the length 5 explicitly. Without it the string would stop at "ab", which is
  // valid, and the row would test nothing about NUL.
  const std::vector<Case> cases = {
      {"empty", "", 0, true},
      {"at limit", std::string(64, 'x'), 64, true},
      {"over limit", std::string(65, 'x'), 64, false},
      {"multi-byte at limit", std::string(62, 'x') + "\xC3\xA9", 64, true},
      {"NUL", std::string("ab\0cd", 5), 64, false},
      {"lone continuation", "ab\x80", 64, false},
      {"truncated sequence", "ab\xE2\x82", 64, false},
      {"overlong slash", "\xC0\xAF", 64, false},
      {"surrogate", "\xED\xA0\x80", 64, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 64, false},
      {"4-byte", "\xF0\x9F\x92\xB3", 64, true},
  };
  for (const Case& c : cases) EXPECT_EQ(validText(c.text, c.limit), c.want) << c.name;
}

// A failed attempt that passes every rule; each case changes one thing.
PaymentAttempt validAttempt() {
  PaymentAttempt a;
  a.ProviderAttemptID = "att_1";
  a.ProviderPaymentID = "pay_1";
  // Status and FailureCategory belong together: a failed attempt needs a known category and any
  // other status must have none. A case that changes one of them has to change the other to stay
  // valid.
  a.Status = kAttemptFailed;
  a.Amount = {4999, "EUR"};
  // Any set time will do, but a default Time() is refused as missing.
  a.AttemptedAt = Time::FromUnix(1700000000);
  a.CardBrand = "visa";
  a.Funding = "credit";
  a.CardCountry = "DE";
  // Eight digits, one of the two lengths that pass here. Six are accepted too, but seven are
  // refused, which agrees with TruncateBIN cutting seven digits to six.
  a.BIN = "41111111";
  a.Last4 = "1111";
  a.IssuerName = "Sparkasse K\xC3\xB6ln";
  a.DeclineCode = "card_declined";
  a.FailureCategory = kFailureDoNotHonor;
  // Lies inside the accepted range: 0 passes, while -1 and 101 are refused.
  a.RiskScore = 40;
  return a;
}

// Rows at a limit come in pairs where both sides matter, for example a decline code of 64 bytes
// passes and one of 65 fails. Ids have a wider limit than codes: an attempt id of 255 bytes passes
// and a payment id of 256 fails, with the same detail text for both kinds.
TEST(PspPaymentAttemptValidate, EachRuleWithItsText) {
  struct Case {
    std::string name;
    // Works on the row's own attempt by reference, so a row states only what differs from the
    // valid one.
    std::function<void(PaymentAttempt&)> change;
    std::string want;  // the detail after the sentinel's text; empty: valid
  };
  const std::vector<Case> cases = {
      {"valid failed attempt", [](PaymentAttempt&) {}, ""},
      {"valid pending attempt",
       [](PaymentAttempt& a) {
         // Changing the status alone would leave the category behind and fail, as the "pending
         // with category" row shows.
         a.Status = kAttemptPending;
         a.FailureCategory = FailureCategory("");
       },
       ""},
      {"zero amount", [](PaymentAttempt& a) { a.Amount.Minor = 0; }, ""},
      {"empty attempt id", [](PaymentAttempt& a) { a.ProviderAttemptID = ""; },
       "provider attempt id is required"},
      {"unknown status", [](PaymentAttempt& a) { a.Status = AttemptStatus("declined"); },
       "unknown status"},
      {"empty status", [](PaymentAttempt& a) { a.Status = AttemptStatus(""); }, "unknown status"},
      {"zero attempted_at", [](PaymentAttempt& a) { a.AttemptedAt = Time(); },
       "attempted_at is required"},
      {"negative amount", [](PaymentAttempt& a) { a.Amount.Minor = -1; }, "amount"},
      {"lower-case currency", [](PaymentAttempt& a) { a.Amount.Currency = "eur"; }, "amount"},
      {"card country", [](PaymentAttempt& a) { a.CardCountry = "de"; },
       "country must be ISO alpha-2 upper case"},
      {"billing country", [](PaymentAttempt& a) { a.BillingCountry = "DEU"; },
       "country must be ISO alpha-2 upper case"},
      {"ip country", [](PaymentAttempt& a) { a.IPCountry = "D"; },
       "country must be ISO alpha-2 upper case"},
      {"last4", [](PaymentAttempt& a) { a.Last4 = "111"; }, "last4"},
      {"seven-digit bin", [](PaymentAttempt& a) { a.BIN = "4111111"; }, "bin"},
      {"six-digit bin", [](PaymentAttempt& a) { a.BIN = "411111"; }, ""},
      {"funding", [](PaymentAttempt& a) { a.Funding = "charge"; }, "unknown funding"},
      {"issuer 201 bytes", [](PaymentAttempt& a) { a.IssuerName = std::string(201, 'a'); },
       "issuer name too long, not UTF-8 or contains NUL"},
      {"issuer invalid UTF-8", [](PaymentAttempt& a) { a.IssuerName = "Bank \xFF"; },
       "issuer name too long, not UTF-8 or contains NUL"},
      {"decline code 65 bytes", [](PaymentAttempt& a) { a.DeclineCode = std::string(65, 'a'); },
       "a provider id or code is too long, not UTF-8 or contains NUL"},
      {"decline code 64 bytes", [](PaymentAttempt& a) { a.DeclineCode = std::string(64, 'a'); },
       ""},
      {"regulated status NUL",
       [](PaymentAttempt& a) { a.RegulatedStatus = std::string("a\0b", 3); },
       "a provider id or code is too long, not UTF-8 or contains NUL"},
      {"payment id 256 bytes",
       [](PaymentAttempt& a) { a.ProviderPaymentID = std::string(256, 'p'); },
       "a provider id or code is too long, not UTF-8 or contains NUL"},
      {"attempt id 255 bytes",
       [](PaymentAttempt& a) { a.ProviderAttemptID = std::string(255, 'p'); }, ""},
      {"failed without category",
       [](PaymentAttempt& a) { a.FailureCategory = FailureCategory(""); },
       "a failed attempt needs a failure category"},
      {"failed with unknown category",
       [](PaymentAttempt& a) { a.FailureCategory = FailureCategory("fraud"); },
       "a failed attempt needs a failure category"},
      {"pending with category", [](PaymentAttempt& a) { a.Status = kAttemptPending; },
       "only a failed attempt has a failure category"},
      {"succeeded with category", [](PaymentAttempt& a) { a.Status = kAttemptSucceeded; },
       "only a failed attempt has a failure category"},
      {"risk score 101", [](PaymentAttempt& a) { a.RiskScore = 101; }, "risk score"},
      {"risk score -1", [](PaymentAttempt& a) { a.RiskScore = -1; }, "risk score"},
      {"risk score 0", [](PaymentAttempt& a) { a.RiskScore = 0; }, ""},
      {"seller message 301 bytes",
       [](PaymentAttempt& a) { a.SellerMessage = std::string(301, 'm'); },
       "seller message too long, not UTF-8 or contains NUL"},
      {"card description invalid", [](PaymentAttempt& a) { a.CardDescription = "\xC0\xAF"; },
       "card description too long, not UTF-8 or contains NUL"},
      {"risk rule id", [](PaymentAttempt& a) { a.RiskRuleID = "rule-1"; }, "risk rule id"},
      {"card fingerprint", [](PaymentAttempt& a) { a.CardFingerprint = std::string(65, 'f'); },
       "card fingerprint"},
      {"capture method", [](PaymentAttempt& a) { a.CaptureMethod = "Manual"; },
       "unknown capture method"},
      {"captured negative", [](PaymentAttempt& a) { a.CapturedMinor = -5; },
       "authorized or captured amount"},
      {"installment count 121", [](PaymentAttempt& a) { a.InstallmentCount = 121; },
       "installment count"},
      {"installment count 0", [](PaymentAttempt& a) { a.InstallmentCount = 0; },
       "installment count"},
      {"installment count 120", [](PaymentAttempt& a) { a.InstallmentCount = 120; }, ""},
      {"presentment currency",
       [](PaymentAttempt& a) {
         // The presentment amount is unset in the base attempt, which is valid. Once set, it is
         // checked as well, and the two-letter currency breaks it.
         a.Presentment = money::Amount{100, "US"};
       },
       "presentment amount"},
      // The first broken rule is the one reported.
      {"bin before funding",
       [](PaymentAttempt& a) {
         // Both fields are invalid on purpose. Each has its own detail text, so the wanted "bin"
         // shows which check runs first.
         a.BIN = "4111111";
         a.Funding = "charge";
       },
       "bin"},
      {"risk score before details",
       [](PaymentAttempt& a) {
         // The score is wanted although the capture method is broken too, which pins the order of
         // these two checks.
         a.RiskScore = 101;
         a.CaptureMethod = "later";
       },
       "risk score"},
      {"seller message before capture method",
       [](PaymentAttempt& a) {
         // The length makes this a one-byte string holding NUL. Without it the message would be
         // empty, which is valid, and the capture method would be reported instead.
         a.SellerMessage = std::string("\0", 1);
         a.CaptureMethod = "later";
       },
       "seller message too long, not UTF-8 or contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's damage cannot reach the next.
    PaymentAttempt a = validAttempt();
    c.change(a);
    tallyvet::Status got = a.Validate();
    // An empty detail stands for success, so the row ends here before the error is read.
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    // Stops the test before got.error() is read from a result that holds no error.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrInvalidPaymentAttempt));
    EXPECT_THAT(got, ErrorText("psp: invalid payment attempt: " + c.want));
  }
}

}  // namespace
}  // namespace tallyvet::psp
