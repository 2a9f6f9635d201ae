#include "psp/psp.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tallyvet::psp {
namespace {

TEST(PspProviderError, TextNamesProviderMessageCodeAndStatus) {
  ProviderError p{.Provider = kProviderMerchant,
                  .Code = "server_error",
                  .Message = "refund failed at the merchant",
                  .Status = 503,
                  .Retryable = true};
  Error err = MakeProviderError(p);
  EXPECT_EQ(err.Text(), "psp merchant: refund failed at the merchant (server_error, http 503)");

  // The "%w: %w" form keeps both the sentinel and the typed error findable.
  Error joined = Wrap(Join(ErrOutcomeUnknown, err), "refund");
  EXPECT_EQ(joined.Text(),
            "psp: the outcome of the call is unknown: psp merchant: refund failed at the "
            "merchant (server_error, http 503): refund");
  EXPECT_TRUE(Is(joined, ErrOutcomeUnknown));
  const ProviderError* found = As<ProviderError>(joined);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 503);
  EXPECT_EQ(found->Code, "server_error");
  EXPECT_TRUE(found->Retryable);
  EXPECT_EQ(As<RefusalError>(joined), nullptr);
}

TEST(PspProviderError, WithoutStatusReadsHttpZero) {
  ProviderError p{.Provider = kProviderMerchant, .Code = "transport_error", .Message = "eof"};
  EXPECT_EQ(p.Error(), "psp merchant: eof (transport_error, http 0)");
}

TEST(PspRefusalError, TextNamesCodeAndClass) {
  RefusalError r;
  r.Provider = kProviderMerchant;
  r.Code = "already_refunded";
  r.Class = kRefusalState;
  r.Message = "The transaction was refunded already.";
  Error err = MakeRefusalError(r);
  EXPECT_EQ(err.Text(), "psp merchant: refused at execution (already_refunded, state class)");
  const RefusalError* found = As<RefusalError>(Prefix("merchant: refund", err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Message, "The transaction was refunded already.");
  EXPECT_EQ(found->Class, kRefusalState);
  EXPECT_EQ(As<ProviderError>(err), nullptr);
}

TEST(PspSentinels, TextsAndIdentityThroughWrapping) {
  const std::vector<std::pair<const Error*, std::string>> table = {
      {&ErrInvalidPaymentAttempt, "psp: invalid payment attempt"},
      {&ErrCursorExpired, "psp: the page cursor is unknown or expired"},
      {&ErrNotFound, "psp: object not found"},
      {&ErrNotSupported, "psp: operation not supported by provider"},
      {&ErrCredentialsNotConfigured, "psp: credentials not configured"},
      {&ErrCredentialsRejected, "psp: the provider refused the credentials"},
      {&ErrInvalidRequest, "psp: invalid request"},
      {&ErrOutcomeUnknown, "psp: the outcome of the call is unknown"},
      {&ErrContractViolation, "psp: the provider's answer violates its contract"},
      {&ErrIdempotencyConflict, "psp: idempotency key reused with other parameters"},
  };
  for (const auto& [sentinel, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sentinel->Text(), text);
    Error wrapped = Prefix("merchant: describe", Wrap(*sentinel, "detail"));
    EXPECT_TRUE(Is(wrapped, *sentinel));
    for (const auto& [other, other_text] : table) {
      if (other != sentinel) {
        EXPECT_FALSE(Is(wrapped, *other)) << other_text;
      }
    }
    // A look-alike with the same text is a different error.
    EXPECT_FALSE(Is(Error::New(text), *sentinel));
  }
}

TEST(PspCall, CarriedByContextAndAbsentOtherwise) {
  Context bg = Context::Background();
  EXPECT_FALSE(CallFrom(bg).has_value());

  Call c{.Channel = kChannelStaff, .Kind = kCorrelationCheck,
         .ID = "0190a6b2-7c1d-7e3f-8a9b-0c1d2e3f4a5b", .ExternalTicket = "T-1"};
  Context ctx = WithCall(bg, c);
  ASSERT_TRUE(CallFrom(ctx).has_value());
  EXPECT_EQ(*CallFrom(ctx), c);

  // Children see it, also once cancellation is cut off; a nearer WithCall wins.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(CallFrom(WithoutCancel(child)), c);
  Call other = c;
  other.Kind = kCorrelationSession;
  EXPECT_EQ(CallFrom(WithCall(child, other))->Kind, kCorrelationSession);
  EXPECT_EQ(CallFrom(child)->Kind, kCorrelationCheck);
  cancel();
}

TEST(PspVocabularies, ValidAcceptsExactlyTheListedValues) {
  for (const char* s : {"succeeded", "failed", "pending"}) EXPECT_TRUE(Valid(AttemptStatus(s))) << s;
  for (const char* s : {"", "FAILED", "canceled", "failed "}) {
    EXPECT_FALSE(Valid(AttemptStatus(s))) << s;
  }
  for (const char* s : {"insufficient_funds", "do_not_honor", "suspected_fraud", "lost_or_stolen",
                        "expired_card", "incorrect_details", "authentication_required",
                        "card_not_supported", "limit_exceeded", "processing_error",
                        "blocked_by_risk", "other"}) {
    EXPECT_TRUE(Valid(FailureCategory(s))) << s;
  }
  for (const char* s : {"", "Other", "fraud", "card_declined"}) {
    EXPECT_FALSE(Valid(FailureCategory(s))) << s;
  }
}

}  // namespace
}  // namespace tallyvet::psp
