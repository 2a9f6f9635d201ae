// The payment-service-provider domain shared by the platform: what the merchant provider client
// returns, what callers hand to it, the correlation carried in a context, the string
// vocabularies, the two typed errors of a failed call, and the package's sentinel errors.
//
// Every value is a plain record the receiver owns; the package keeps no state besides its
// constant tables. Every field has an initialiser, so a designated initialiser may leave any
// field out.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/money/money.h"

namespace tallyvet::psp {

// One word of a vocabulary, fixed at compile time (a std::string cannot outlive the
// compilation, so a word holds a view of its literal). It converts to and compares with its own
// vocabulary only; Text gives the plain text.
template <class Tag>
class Word {
 public:
  consteval explicit Word(const char* text) : text_(text) {}

  constexpr std::string_view Text() const { return text_; }

  friend constexpr bool operator==(Word a, Word b) { return a.text_ == b.text_; }
  friend std::ostream& operator<<(std::ostream& os, Word w) { return os << w.text_; }

 private:
  std::string_view text_;
};

// A text vocabulary: a std::string with a type of its own, so that a value of one vocabulary is
// never taken for another's while it still reads, compares and converts out like a string. Text
// becomes a vocabulary value only explicitly (StringType(text)); a Word of the vocabulary becomes
// one implicitly. Each vocabulary's tag holds its word list, kWords, which Valid reads.
template <class Tag>
struct StringType : std::string {
  StringType() = default;
  explicit StringType(std::string s) : std::string(std::move(s)) {}
  explicit StringType(std::string_view s) : std::string(s) {}
  explicit StringType(const char* s) : std::string(s) {}
  StringType(Word<Tag> w) : std::string(w.Text()) {}
  // A value of another vocabulary does not become one of this.
  template <class Other>
  requires(!std::is_same_v<Other, Tag>) StringType(const StringType<Other>&)
  = delete;

  friend bool operator==(const StringType& a, Word<Tag> w) {
    return std::string_view(a) == w.Text();
  }
  // Values of two vocabularies do not compare.
  template <class Other>
  requires(!std::is_same_v<Other, Tag>) friend bool operator==(const StringType&,
                                                               const StringType<Other>&) = delete;
};

// Whether value is one of the words of its vocabulary (the empty value never is).
template <class Tag>
bool Valid(const StringType<Tag>& value) {
  for (Word<Tag> w : Tag::kWords) {
    if (value == w) return true;
  }
  return false;
}

using Provider = StringType<struct ProviderTag>;
inline constexpr Word<ProviderTag> kProviderMerchant{"merchant"};
struct ProviderTag {
  static constexpr std::array kWords{kProviderMerchant};
};

using MerchantTransport = StringType<struct MerchantTransportTag>;
inline constexpr Word<MerchantTransportTag> kMerchantTransportREST{"rest"};
inline constexpr Word<MerchantTransportTag> kMerchantTransportMCP{"mcp"};
struct MerchantTransportTag {
  static constexpr std::array kWords{kMerchantTransportREST, kMerchantTransportMCP};
};

// An empty channel reads as "system".
using Channel = StringType<struct ChannelTag>;
inline constexpr Word<ChannelTag> kChannelSystem{"system"};
inline constexpr Word<ChannelTag> kChannelChat{"chat"};
inline constexpr Word<ChannelTag> kChannelStaff{"staff"};
inline constexpr Word<ChannelTag> kChannelTicket{"ticket"};
inline constexpr Word<ChannelTag> kChannelHelpdesk{"helpdesk"};
struct ChannelTag {
  static constexpr std::array kWords{
      kChannelSystem, kChannelChat, kChannelStaff, kChannelTicket, kChannelHelpdesk,
  };
};

using CorrelationKind = StringType<struct CorrelationKindTag>;
inline constexpr Word<CorrelationKindTag> kCorrelationCase{"case"};
inline constexpr Word<CorrelationKindTag> kCorrelationSync{"sync"};
inline constexpr Word<CorrelationKindTag> kCorrelationCheck{"check"};
inline constexpr Word<CorrelationKindTag> kCorrelationAction{"action"};
inline constexpr Word<CorrelationKindTag> kCorrelationTicket{"ticket"};
inline constexpr Word<CorrelationKindTag> kCorrelationSession{"session"};
struct CorrelationKindTag {
  static constexpr std::array kWords{
      kCorrelationCase,   kCorrelationSync,   kCorrelationCheck,
      kCorrelationAction, kCorrelationTicket, kCorrelationSession,
  };
};

using TransactionState = StringType<struct TransactionStateTag>;
inline constexpr Word<TransactionStateTag> kTransactionPending{"pending"};
inline constexpr Word<TransactionStateTag> kTransactionSucceeded{"succeeded"};
inline constexpr Word<TransactionStateTag> kTransactionFailed{"failed"};
inline constexpr Word<TransactionStateTag> kTransactionRefunded{"refunded"};
inline constexpr Word<TransactionStateTag> kTransactionPartiallyRefunded{"partially_refunded"};
inline constexpr Word<TransactionStateTag> kTransactionDisputed{"disputed"};
struct TransactionStateTag {
  static constexpr std::array kWords{
      kTransactionPending,  kTransactionSucceeded,         kTransactionFailed,
      kTransactionRefunded, kTransactionPartiallyRefunded, kTransactionDisputed,
  };
};

using RefundState = StringType<struct RefundStateTag>;
inline constexpr Word<RefundStateTag> kRefundPending{"pending"};
inline constexpr Word<RefundStateTag> kRefundSucceeded{"succeeded"};
inline constexpr Word<RefundStateTag> kRefundFailed{"failed"};
struct RefundStateTag {
  static constexpr std::array kWords{kRefundPending, kRefundSucceeded, kRefundFailed};
};

using SubscriptionState = StringType<struct SubscriptionStateTag>;
inline constexpr Word<SubscriptionStateTag> kSubscriptionTrialing{"trialing"};
inline constexpr Word<SubscriptionStateTag> kSubscriptionActive{"active"};
inline constexpr Word<SubscriptionStateTag> kSubscriptionGrace{"grace"};
inline constexpr Word<SubscriptionStateTag> kSubscriptionPastDue{"past_due"};
inline constexpr Word<SubscriptionStateTag> kSubscriptionPaused{"paused"};
inline constexpr Word<SubscriptionStateTag> kSubscriptionCanceled{"canceled"};
inline constexpr Word<SubscriptionStateTag> kSubscriptionExpired{"expired"};
struct SubscriptionStateTag {
  static constexpr std::array kWords{
      kSubscriptionTrialing, kSubscriptionActive,   kSubscriptionGrace,   kSubscriptionPastDue,
      kSubscriptionPaused,   kSubscriptionCanceled, kSubscriptionExpired,
  };
};

using ChargeType = StringType<struct ChargeTypeTag>;
inline constexpr Word<ChargeTypeTag> kChargeInitial{"initial"};
inline constexpr Word<ChargeTypeTag> kChargeRenewal{"renewal"};
inline constexpr Word<ChargeTypeTag> kChargeTrialConversion{"trial_conversion"};
inline constexpr Word<ChargeTypeTag> kChargeUpgrade{"upgrade"};
inline constexpr Word<ChargeTypeTag> kChargeOneTime{"one_time"};
inline constexpr Word<ChargeTypeTag> kChargeTopUp{"top_up"};
struct ChargeTypeTag {
  static constexpr std::array kWords{
      kChargeInitial, kChargeRenewal, kChargeTrialConversion,
      kChargeUpgrade, kChargeOneTime, kChargeTopUp,
  };
};

using RefundRoute = StringType<struct RefundRouteTag>;
inline constexpr Word<RefundRouteTag> kRefundRouteProvider{"provider"};
inline constexpr Word<RefundRouteTag> kRefundRouteUnsupported{"unsupported"};
struct RefundRouteTag {
  static constexpr std::array kWords{kRefundRouteProvider, kRefundRouteUnsupported};
};

using AccountStatus = StringType<struct AccountStatusTag>;
inline constexpr Word<AccountStatusTag> kAccountActive{"active"};
inline constexpr Word<AccountStatusTag> kAccountClosed{"closed"};
inline constexpr Word<AccountStatusTag> kAccountRestricted{"restricted"};
struct AccountStatusTag {
  static constexpr std::array kWords{kAccountActive, kAccountClosed, kAccountRestricted};
};

using ChargebackStatus = StringType<struct ChargebackStatusTag>;
inline constexpr Word<ChargebackStatusTag> kChargebackWarning{"warning"};
inline constexpr Word<ChargebackStatusTag> kChargebackOpen{"open"};
inline constexpr Word<ChargebackStatusTag> kChargebackWon{"won"};
inline constexpr Word<ChargebackStatusTag> kChargebackLost{"lost"};
struct ChargebackStatusTag {
  static constexpr std::array kWords{
      kChargebackWarning,
      kChargebackOpen,
      kChargebackWon,
      kChargebackLost,
  };
};

using OperationKind = StringType<struct OperationKindTag>;
inline constexpr Word<OperationKindTag> kOperationRefund{"refund"};
inline constexpr Word<OperationKindTag> kOperationCancelSubscription{"cancel_subscription"};
struct OperationKindTag {
  static constexpr std::array kWords{kOperationRefund, kOperationCancelSubscription};
};

using OperationStatus = StringType<struct OperationStatusTag>;
inline constexpr Word<OperationStatusTag> kOperationUnknown{"unknown"};
inline constexpr Word<OperationStatusTag> kOperationPending{"pending"};
inline constexpr Word<OperationStatusTag> kOperationSucceeded{"succeeded"};
inline constexpr Word<OperationStatusTag> kOperationFailed{"failed"};
struct OperationStatusTag {
  static constexpr std::array kWords{
      kOperationUnknown,
      kOperationPending,
      kOperationSucceeded,
      kOperationFailed,
  };
};

using RefusalClass = StringType<struct RefusalClassTag>;
inline constexpr Word<RefusalClassTag> kRefusalState{"state"};
inline constexpr Word<RefusalClassTag> kRefusalGuard{"guard"};
struct RefusalClassTag {
  static constexpr std::array kWords{kRefusalState, kRefusalGuard};
};

using AttemptStatus = StringType<struct AttemptStatusTag>;
inline constexpr Word<AttemptStatusTag> kAttemptSucceeded{"succeeded"};
inline constexpr Word<AttemptStatusTag> kAttemptFailed{"failed"};
inline constexpr Word<AttemptStatusTag> kAttemptPending{"pending"};
struct AttemptStatusTag {
  static constexpr std::array kWords{kAttemptSucceeded, kAttemptFailed, kAttemptPending};
};

using FailureCategory = StringType<struct FailureCategoryTag>;
inline constexpr Word<FailureCategoryTag> kFailureInsufficientFunds{"insufficient_funds"};
inline constexpr Word<FailureCategoryTag> kFailureDoNotHonor{"do_not_honor"};
inline constexpr Word<FailureCategoryTag> kFailureSuspectedFraud{"suspected_fraud"};
inline constexpr Word<FailureCategoryTag> kFailureLostOrStolen{"lost_or_stolen"};
inline constexpr Word<FailureCategoryTag> kFailureExpiredCard{"expired_card"};
inline constexpr Word<FailureCategoryTag> kFailureIncorrectDetails{"incorrect_details"};
inline constexpr Word<FailureCategoryTag> kFailureAuthenticationRequired{"authentication_required"};
inline constexpr Word<FailureCategoryTag> kFailureCardNotSupported{"card_not_supported"};
inline constexpr Word<FailureCategoryTag> kFailureLimitExceeded{"limit_exceeded"};
inline constexpr Word<FailureCategoryTag> kFailureProcessingError{"processing_error"};
inline constexpr Word<FailureCategoryTag> kFailureBlockedByRisk{"blocked_by_risk"};
inline constexpr Word<FailureCategoryTag> kFailureOther{"other"};
struct FailureCategoryTag {
  static constexpr std::array kWords{
      kFailureInsufficientFunds,      kFailureDoNotHonor,       kFailureSuspectedFraud,
      kFailureLostOrStolen,           kFailureExpiredCard,      kFailureIncorrectDetails,
      kFailureAuthenticationRequired, kFailureCardNotSupported, kFailureLimitExceeded,
      kFailureProcessingError,        kFailureBlockedByRisk,    kFailureOther,
  };
};
// ---- Connection records ----

struct MerchantCapabilities {
  bool PartialRefunds = false;
  bool CancelSubscription = false;
  bool CancelAtPeriodEnd = false;
  bool OutcomeCallbacks = false;
  bool PaymentAttempts = false;
  std::vector<std::string> Currencies{};  // ISO 4217 codes

  friend bool operator==(const MerchantCapabilities&, const MerchantCapabilities&) = default;
};

struct MerchantCredentials {
  std::string TenantID{};      // a canonical UUID
  std::string ConnectionID{};  // a canonical UUID
  psp::MerchantTransport Transport{};
  std::string BaseURL{};
  std::string ContractVersion{};
  std::optional<MerchantCapabilities> Capabilities{};
  bool MTLS = false;
  std::string SigningSecret{};  // secret
  std::string BearerToken{};    // secret
  std::map<std::string, std::string> EdgeHeaders{};
  std::string CallbackSecret{};  // secret
};

// ---- Records the client returns ----

struct MerchantDescription {
  std::string ContractVersion{};
  MerchantCapabilities Capabilities{};
  bool RefundsToOriginalPaymentMethod = false;
};

// A merchant fact: a text (card-masked), a signed 64-bit integer or a boolean.
using AttributeValue = std::variant<std::string, std::int64_t, bool>;
using Attributes = std::map<std::string, AttributeValue>;

struct ReportedRefund {
  Time At{};
  money::Amount Amount{};
  std::string IdempotencyKey{};  // the action key of a refund made through the contract, else empty
  std::optional<Time> ReversedAt{};
};

struct ReportedChargeback {
  Time At{};
  money::Amount Amount{};
  ChargebackStatus Status{};
};

struct Customer {
  std::string ProviderID{};
  std::vector<std::string> Emails{};  // primary first
  std::vector<std::string> Phones{};  // E.164, primary first
  psp::AccountStatus AccountStatus{};
  Time AccountCreatedAt{};
  std::vector<ReportedRefund> PriorRefunds{};          // newest first
  std::vector<ReportedChargeback> PriorChargebacks{};  // newest first
  psp::Attributes Attributes{};
};

struct Settlement {
  money::Amount Amount{};
  std::string Rate{};
};

struct OrderLine {
  std::string Description{};
  std::int64_t Quantity = 0;
  money::Amount UnitPrice{};
  money::Amount Total{};
};

struct Order {
  std::vector<OrderLine> Lines{};
  money::Amount Subtotal{};
  money::Amount Tax{};
  money::Amount Total{};
};

struct Transaction {
  std::string ProviderID{};
  std::string CustomerProviderID{};
  std::string SubscriptionProviderID{};  // empty when none
  TransactionState State{};
  money::Amount Amount{};
  money::Amount Refunded{};  // every reported refund, reversed ones included
  bool Disputed = false;
  std::string Description{};  // card-masked, empty when none
  std::string CardLast4{};
  std::string CardBrand{};
  Time OccurredAt{};
  std::string OrderRef{};
  std::string ProductType{};
  psp::ChargeType ChargeType{};
  std::string Processor{};
  psp::RefundRoute RefundRoute{};
  std::vector<ReportedRefund> Refunds{};  // oldest first
  std::optional<psp::Settlement> Settlement{};
  psp::Attributes Attributes{};

  // Used elsewhere in the platform; this program never sets or reads them.
  std::string PaymentProviderID{};
  std::map<std::string, std::string> Metadata{};
  std::string CheckoutEmail{};  // never written as JSON
  std::string CustomerEmail{};  // never written as JSON
  std::string SettlementRef{};
  bool SettlementChecked = false;
  std::optional<psp::Order> Order{};
};

struct BillingInterval {
  std::string Unit{};
  std::int64_t Count = 0;
};

struct SubscriptionCharge {
  std::string TransactionProviderID{};
  Time At{};
  money::Amount Amount{};
};

struct Subscription {
  std::string ProviderID{};
  std::string CustomerProviderID{};
  SubscriptionState State{};
  bool CancelAtPeriodEnd = false;
  std::optional<Time> CurrentPeriodEnd{};
  std::optional<Time> TrialEnd{};
  psp::BillingInterval BillingInterval{};
  std::string PlanRef{};  // empty when none
  std::int64_t RenewalCount = 0;
  Time CreatedAt{};
  std::optional<Time> CanceledAt{};
  std::optional<Time> EndedAt{};
  std::optional<money::Amount> Price{};
  std::string PlanName{};  // card-masked, at most 120 characters
  std::optional<SubscriptionCharge> LastCharge{};
  psp::Attributes Attributes{};
};

struct TransactionList {
  std::vector<Transaction> Transactions{};
  std::vector<Subscription> Subscriptions{};
};

struct RefundResult {
  std::string ProviderRefundID{};
  RefundState State{};
  money::Amount Amount{};
  std::string FailureReason{};  // never set by this program
  std::optional<Time> ReversedAt{};
};

struct SubscriptionResult {
  std::string ProviderSubscriptionID{};
  std::string CustomerProviderID{};
  SubscriptionState State{};  // may be empty
  std::optional<Time> CanceledAt{};
  bool CancelAtPeriodEnd = false;
  std::optional<Time> StartedAt{};
  std::optional<Time> EndedAt{};
  std::optional<Time> CurrentPeriodEnd{};
  std::optional<Time> TrialEnd{};
  psp::BillingInterval BillingInterval{};
  std::optional<money::Amount> Price{};
  std::string PlanRef{};
  std::string PlanName{};
  bool Pending = false;
  bool AlreadyCanceled = false;
};

struct Refusal {
  std::string Code{};
  RefusalClass Class{};
  std::string Message{};  // staff text
};

struct Operation {
  OperationStatus Status{};
  std::optional<RefundResult> Refund{};
  std::optional<SubscriptionResult> Cancel{};
  std::optional<psp::Refusal> Refusal{};
  std::optional<Time> ReversedAt{};
  Time UpdatedAt{};  // zero for "unknown"
};

// ---- Records callers hand to the client ----

struct OperationQuery {
  std::string IdempotencyKey{};
  std::string ActionID{};
  OperationKind Kind{};
  std::string TargetRef{};
  money::Amount Amount{};
  bool AtPeriodEnd = false;
  bool PreviouslyFailed = false;
  bool PreviouslyAcknowledged = false;
  bool PreviouslySucceeded = false;
};

struct RefundRequest {
  std::string TransactionRef{};
  money::Amount Amount{};
  std::string IdempotencyKey{};
  std::string Reason{};
  std::string ActionID{};
  std::string ReasonCode{};
};

struct CancelRequest {
  std::string SubscriptionRef{};
  std::string IdempotencyKey{};
  bool AtPeriodEnd = false;
  std::string ActionID{};
  std::string ReasonCode{};
};

struct CustomerQuery {
  std::string Email{};
  std::string Phone{};
  std::string CustomerRef{};
  std::string TransactionRef{};
  std::string OrderRef{};
  std::string CardLast4{};
};

struct MerchantFixture {
  std::string CustomerRef{};
  std::string TransactionRef{};
  std::string SubscriptionRef{};
};

// ---- Payment attempts ----

// One payment attempt as the platform keeps it: card data reduced to what may be kept.
struct PaymentAttempt {
  std::string ProviderAttemptID{};
  std::string ProviderPaymentID{};
  std::string SubscriptionProviderID{};
  AttemptStatus Status{};
  money::Amount Amount{};
  Time AttemptedAt{};  // UTC
  std::string CardBrand{};
  std::string CardNetwork{};
  std::string Funding{};
  std::string CardCountry{};
  std::string BIN{};
  std::string Last4{};
  std::string IssuerName{};
  std::string Wallet{};
  std::string ThreeDSResult{};
  std::string DeclineCode{};
  std::string NetworkDeclineCode{};
  std::string AdviceCode{};
  psp::FailureCategory FailureCategory{};
  std::string RiskLevel{};
  std::optional<std::int64_t> RiskScore{};
  std::string PaymentMethodType{};
  std::string BillingCountry{};
  std::string IPCountry{};
  bool Recurring = false;
  std::string CVCCheck{};
  std::string AddressLine1Check{};
  std::string AddressPostalCodeCheck{};
  std::string ThreeDSVersion{};
  std::string ThreeDSResultReason{};
  std::string ThreeDSFlow{};
  std::string ThreeDSECI{};
  std::string ThreeDSExemption{};
  std::optional<bool> NetworkTokenUsed{};
  std::string NetworkStatus{};
  std::string OutcomeType{};
  std::string OutcomeReason{};
  std::string NetworkAdviceCode{};
  std::string SellerMessage{};
  std::string RiskRuleID{};
  std::string CaptureMethod{};
  std::optional<std::int64_t> AuthorizedMinor{};
  std::optional<std::int64_t> CapturedMinor{};
  std::string InstallmentPlan{};
  std::optional<std::int64_t> InstallmentCount{};
  std::string IncrementalAuthorization{};
  std::string Overcapture{};
  std::string Multicapture{};
  std::string ExtendedAuthorization{};
  bool MOTO = false;
  std::string RegulatedStatus{};
  std::optional<money::Amount> Presentment{};
  std::string CardDescription{};
  std::string CardFingerprint{};

  // The platform's rules for an attempt it keeps; every failure wraps ErrInvalidPaymentAttempt
  // (see attempt.cpp for the order of the rules).
  tallyvet::Status Validate() const;
  // Whether every provider id and code field is short enough, UTF-8 and free of NUL.
  bool openFieldsValid() const;
  // The rules for the descriptive fields, checked after the others.
  tallyvet::Status validateDetails() const;
};

// One page of payment attempts.
struct AttemptPage {
  std::vector<PaymentAttempt> Attempts{};
  std::int64_t Dropped = 0;  // attempts of the page that failed Validate and were left out
  std::string NextCursor{};  // empty when none
  bool HasMore = false;
  Time MaxUpdatedAt{};  // updated_at of the page's last attempt; zero for an empty page
};

// ---- Correlation ----

// The correlation a caller puts into a call's context.
struct Call {
  psp::Channel Channel{};
  CorrelationKind Kind{};
  std::string ID{};  // a UUID
  std::string ExternalTicket{};

  friend bool operator==(const Call&, const Call&) = default;
};

// A context that carries c for the calls made under it.
Context WithCall(const Context& parent, Call c);
// The Call carried by ctx, or nothing when there is none.
std::optional<Call> CallFrom(const Context& ctx);

// ---- Errors ----

// A refusal at execution (a 422): the provider and the merchant's refusal.
struct RefusalError : psp::Refusal {
  psp::Provider Provider{};

  // "psp <provider>: refused at execution (<code>, <class> class)"
  std::string Error() const;
};

// A failed call: the provider, the outcome word, the message, the HTTP status (0 when none) and
// whether the failure may be retried.
struct ProviderError {
  psp::Provider Provider{};
  std::string Code{};
  std::string Message{};
  int Status = 0;
  bool Retryable = false;

  // "psp <provider>: <message> (<code>, http <status>)"
  std::string Error() const;
};

// The error values carrying them, found later with As<RefusalError> / As<ProviderError>.
tallyvet::Error MakeRefusalError(RefusalError r);
tallyvet::Error MakeProviderError(ProviderError p);

// Sentinel errors, compared by identity through wrapping.
extern const tallyvet::Error ErrInvalidPaymentAttempt;  // "psp: invalid payment attempt"
extern const tallyvet::Error ErrCursorExpired;  // "psp: the page cursor is unknown or expired"
extern const tallyvet::Error ErrNotFound;       // "psp: object not found"
extern const tallyvet::Error ErrNotSupported;   // "psp: operation not supported by provider"
extern const tallyvet::Error ErrCredentialsNotConfigured;  // "psp: credentials not configured"
extern const tallyvet::Error ErrCredentialsRejected;  // "psp: the provider refused the credentials"
extern const tallyvet::Error ErrInvalidRequest;       // "psp: invalid request"
extern const tallyvet::Error ErrOutcomeUnknown;       // "psp: the outcome of the call is unknown"
extern const tallyvet::Error
    ErrContractViolation;  // "psp: the provider's answer violates its contract"
extern const tallyvet::Error
    ErrIdempotencyConflict;  // "psp: idempotency key reused with other parameters"

}  // namespace tallyvet::psp
