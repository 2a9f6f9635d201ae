/*
 * Checks the shared vocabulary of the provider layer: its error types and sentinels, the call
 * record carried in a Context, and the typed words for states and kinds. The error tests wrap
 * values with Wrap, Join and Prefix and then find them again with Is and As. The call tests read a
 * record back through derived contexts. The vocabulary rules are checked partly at compile time by
 * static_assert, where a broken rule stops the build, and partly by comparing word lists at run
 * time.
 */
#include "psp/psp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallyvet::psp {
namespace {

// The text is built from provider, message, code and status. Retryable does not show in it and has
// to be read from the typed error.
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
  // Join puts the sentinel's text before the provider error's, and Wrap adds its detail at the
  // end.
  EXPECT_EQ(joined.Text(),
            "psp: the outcome of the call is unknown: psp merchant: refund failed at the "
            "merchant (server_error, http 503): refund");
  EXPECT_TRUE(Is(joined, ErrOutcomeUnknown));
  // As gives a pointer to the typed error inside the chain, or null when there is none, hence the
  // check before its fields are read.
  const ProviderError* found = As<ProviderError>(joined);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 503);
  EXPECT_EQ(found->Code, "server_error");
  EXPECT_TRUE(found->Retryable);
  // A provider error must not be found as a refusal, since callers tell the two apart by type.
  EXPECT_EQ(As<RefusalError>(joined), nullptr);
}

// A failure without an HTTP answer leaves Status unset, and the text then shows 0 instead of
// dropping that part.
TEST(PspProviderError, WithoutStatusReadsHttpZero) {
  ProviderError p{.Provider = kProviderMerchant, .Code = "transport_error", .Message = "eof"};
  EXPECT_EQ(p.Error(), "psp merchant: eof (transport_error, http 0)");
}

// Unlike a provider error, a refusal leaves its message out of the text. The message is available
// only through the typed error, which is why it is read through As below.
TEST(PspRefusalError, TextNamesCodeAndClass) {
  RefusalError r;
  r.Provider = kProviderMerchant;
  r.Code = "already_refunded";
  r.Class = kRefusalState;
  r.Message = "The transaction was refunded already.";
  Error err = MakeRefusalError(r);
  EXPECT_EQ(err.Text(), "psp merchant: refused at execution (already_refunded, state class)");
  // The extra prefix shows that the typed refusal is still found one layer down.
  const RefusalError* found = As<RefusalError>(Prefix("merchant: refund", err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Message, "The transaction was refunded already.");
  EXPECT_EQ(found->Class, kRefusalState);
  EXPECT_EQ(As<ProviderError>(err), nullptr);
}

TEST(PspSentinels, TextsAndIdentityThroughWrapping) {
  // Holds pointers to the sentinels themselves, so that the loops below can tell the entries apart
  // by address.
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
    // Adds a layer on both sides, a detail behind and a prefix in front, and the sentinel must
    // still be found through the two.
    Error wrapped = Prefix("merchant: describe", Wrap(*sentinel, "detail"));
    EXPECT_TRUE(Is(wrapped, *sentinel));
    // Compares the wrapped error with the rest of the table, so two sentinels that share an
    // identity are caught even though their texts differ.
    for (const auto& [other, other_text] : table) {
      // Compares addresses to leave out the sentinel that was wrapped.
      if (other != sentinel) {
        EXPECT_FALSE(Is(wrapped, *other)) << other_text;
      }
    }
    // A look-alike with the same text is a different error.
    EXPECT_FALSE(Is(Error::New(text), *sentinel));
  }
}

// WithCall returns a new context and leaves its parent as it was. Lookup goes from a context
// towards its ancestors and takes the nearest record.
TEST(PspCall, CarriedByContextAndAbsentOtherwise) {
  Context bg = Context::Background();
  // A context without a record gives an empty optional, not a default Call.
  EXPECT_FALSE(CallFrom(bg).has_value());

  Call c{.Channel = kChannelStaff,
         .Kind = kCorrelationCheck,
         .ID = "0190a6b2-7c1d-7e3f-8a9b-0c1d2e3f4a5b",
         .ExternalTicket = "T-1"};
  Context ctx = WithCall(bg, c);
  ASSERT_TRUE(CallFrom(ctx).has_value());
  EXPECT_EQ(*CallFrom(ctx), c);

  // Children see it, also once cancellation is cut off; a nearer WithCall wins.
  auto [child, cancel] = WithCancel(ctx);
  // Cutting off cancellation must not cut off the values, so work that outlives its caller still
  // knows which call it belongs to.
  EXPECT_EQ(CallFrom(WithoutCancel(child)), c);
  Call other = c;
  other.Kind = kCorrelationSession;
  EXPECT_EQ(CallFrom(WithCall(child, other))->Kind, kCorrelationSession);
  // The replacement above lives in a context derived from child, so child itself still gives the
  // first record.
  EXPECT_EQ(CallFrom(child)->Kind, kCorrelationCheck);
  cancel();
}

// Mixing vocabularies does not compile: a word or value of one is never taken for another's,
// also where two vocabularies share a text ("ticket", "pending").
template <class A, class B>
concept Comparable = requires(const A& a, const B& b) {
  // Satisfied when the comparison compiles. That lets the static_asserts below state that a
  // comparison must not exist, which an ordinary test could not express.
  a == b;
};

// A word converts implicitly to a value of its own vocabulary, and the lines below show that it
// does not for another's.
static_assert(std::is_convertible_v<decltype(kTransactionRefunded), TransactionState>);
static_assert(!std::is_convertible_v<decltype(kTransactionRefunded), Channel>);
static_assert(!std::is_constructible_v<Channel, decltype(kTransactionRefunded)>);
// Both vocabularies contain "pending", so this fails to construct because of the type and not
// because of the text.
static_assert(!std::is_constructible_v<RefundState, decltype(kTransactionPending)>);
static_assert(!std::is_assignable_v<Channel&, decltype(kCorrelationTicket)>);
// The same separation holds between finished values, for conversion, construction and assignment.
static_assert(!std::is_convertible_v<TransactionState, Channel>);
static_assert(!std::is_constructible_v<Channel, TransactionState>);
static_assert(!std::is_assignable_v<Channel&, const CorrelationKind&>);
// Both operand orders are checked here and below, since an overload could admit one order and not
// the other.
static_assert(Comparable<Channel, decltype(kChannelTicket)>);
static_assert(Comparable<decltype(kChannelTicket), Channel>);
static_assert(!Comparable<Channel, decltype(kCorrelationTicket)>);
static_assert(!Comparable<decltype(kCorrelationTicket), Channel>);
static_assert(!Comparable<Channel, CorrelationKind>);
static_assert(!Comparable<RefundState, decltype(kTransactionPending)>);
// Text becomes a vocabulary value only when asked to, and a value still reads as text.
static_assert(!std::is_convertible_v<std::string, Channel>);
// Together with the constructible checks below, this means the constructors from text are
// explicit: Channel(text) compiles, while passing a text where a Channel is expected does not.
static_assert(!std::is_convertible_v<std::string_view, Channel>);
static_assert(!std::is_convertible_v<const char*, Channel>);
static_assert(std::is_constructible_v<Channel, std::string>);
static_assert(std::is_constructible_v<Channel, std::string_view>);
static_assert(std::is_constructible_v<Channel, const char*>);
// The way back is implicit, so a value can be passed where a const std::string& is taken.
static_assert(std::is_convertible_v<Channel, const std::string&>);

TEST(PspVocabularies, WordsBecomeValuesOfTheirOwnVocabulary) {
  TransactionState s = kTransactionPartiallyRefunded;
  EXPECT_EQ(s, "partially_refunded");
  EXPECT_TRUE(s == kTransactionPartiallyRefunded);
  EXPECT_TRUE(kTransactionPartiallyRefunded == s);
  EXPECT_TRUE(s != kTransactionRefunded);
  // Text built at run time equals the constant when the spelling is the same.
  EXPECT_EQ(TransactionState(std::string("refunded")), kTransactionRefunded);
  // Case matters, and construction does not check the text: "Refunded" makes a value, just not a
  // listed one. Use Valid to check text from outside.
  EXPECT_NE(TransactionState("Refunded"), kTransactionRefunded);
}

// Holds one vocabulary without its type, so that vocabularies with different tags fit into one
// vector and share a loop.
struct VocabularyCase {
  std::string name;
  std::vector<std::string> listed;  // the vocabulary's word list, in order
  // Builds the typed value from a text and asks Valid about it, which hides the tag from the loop.
  std::function<bool(std::string_view)> valid;
  std::vector<std::string> words;   // every word the platform writes or accepts
  std::vector<std::string> others;  // near misses, none of them a word
};

// The tag must be given explicitly, since no argument reveals it. It selects both the word list
// and the value type that the returned case checks.
template <class Tag>
VocabularyCase vocabulary(std::string name, std::vector<std::string> words,
                          std::vector<std::string> others) {
  std::vector<std::string> listed;
  // Copies the words out of the tag's list in their declared order, which the test compares as
  // well.
  for (Word<Tag> w : Tag::kWords) listed.emplace_back(w.Text());
  return {std::move(name), std::move(listed),
          [](std::string_view s) { return Valid(StringType<Tag>(s)); }, std::move(words),
          std::move(others)};
}

// Each vocabulary is written out a second time here, so a word added, removed, renamed or moved in
// the code has to be changed here too. The near misses cover an empty text, other letter case,
// other spellings such as "cancelled", words of a neighbouring vocabulary, and a trailing space in
// "failed ".
TEST(PspVocabularies, ValidAcceptsExactlyTheListedValues) {
  const std::vector<VocabularyCase> cases = {
      vocabulary<ProviderTag>("Provider", {"merchant"}, {"", "Merchant", "stripe"}),
      vocabulary<MerchantTransportTag>("MerchantTransport", {"rest", "mcp"}, {"", "REST", "http"}),
      vocabulary<ChannelTag>("Channel", {"system", "chat", "staff", "ticket", "helpdesk"},
                             {"", "sms", "Chat", "case"}),
      vocabulary<CorrelationKindTag>("CorrelationKind",
                                     {"case", "sync", "check", "action", "ticket", "session"},
                                     {"", "Check", "system"}),
      vocabulary<TransactionStateTag>(
          "TransactionState",
          {"pending", "succeeded", "failed", "refunded", "partially_refunded", "disputed"},
          {"", "refund", "canceled", "partially refunded"}),
      vocabulary<RefundStateTag>("RefundState", {"pending", "succeeded", "failed"},
                                 {"", "refunded", "Failed"}),
      vocabulary<SubscriptionStateTag>(
          "SubscriptionState",
          {"trialing", "active", "grace", "past_due", "paused", "canceled", "expired"},
          {"", "trial", "cancelled", "past-due"}),
      vocabulary<ChargeTypeTag>(
          "ChargeType", {"initial", "renewal", "trial_conversion", "upgrade", "one_time", "top_up"},
          {"", "one-time", "refund"}),
      vocabulary<RefundRouteTag>("RefundRoute", {"provider", "unsupported"}, {"", "merchant"}),
      vocabulary<AccountStatusTag>("AccountStatus", {"active", "closed", "restricted"},
                                   {"", "Active", "canceled"}),
      vocabulary<ChargebackStatusTag>("ChargebackStatus", {"warning", "open", "won", "lost"},
                                      {"", "closed", "pending"}),
      vocabulary<OperationKindTag>("OperationKind", {"refund", "cancel_subscription"},
                                   {"", "cancel", "get_operation"}),
      vocabulary<OperationStatusTag>("OperationStatus",
                                     {"unknown", "pending", "succeeded", "failed"},
                                     {"", "Unknown", "refused"}),
      vocabulary<RefusalClassTag>("RefusalClass", {"state", "guard"}, {"", "State", "policy"}),
      vocabulary<AttemptStatusTag>("AttemptStatus", {"succeeded", "failed", "pending"},
                                   {"", "FAILED", "canceled", "failed "}),
      vocabulary<FailureCategoryTag>(
          "FailureCategory",
          {"insufficient_funds", "do_not_honor", "suspected_fraud", "lost_or_stolen",
           "expired_card", "incorrect_details", "authentication_required", "card_not_supported",
           "limit_exceeded", "processing_error", "blocked_by_risk", "other"},
          {"", "Other", "fraud", "card_declined"}),
  };
  for (const VocabularyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole lists, order included. The two loops below then check that Valid agrees with
    // the list, which the list alone does not prove.
    EXPECT_EQ(c.listed, c.words);
    for (const std::string& w : c.words) EXPECT_TRUE(c.valid(w)) << w;
    for (const std::string& w : c.others) EXPECT_FALSE(c.valid(w)) << w;
  }
}

}  // namespace
}  // namespace tallyvet::psp
