// The payment-service-provider domain shared by the platform: what the merchant provider client
// returns, what callers hand to it, the correlation carried in a context, the string
// vocabularies, the two typed errors of a failed call, and the package's sentinel errors.
//
// Every value is a plain record the receiver owns; the package keeps no state besides its
// constant tables. Every field has an initialiser, so a designated initialiser may leave any
// field out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/money/money.h"

namespace tallyvet::psp {

// A text vocabulary: a std::string with a type of its own, so that each vocabulary is a distinct
// type (`Valid` overloads on them) while it reads, compares and converts like a string.
template <class Tag>
struct StringType : std::string {
  using std::string::string;
  StringType() = default;
  StringType(const std::string& s) : std::string(s) {}
  StringType(std::string&& s) : std::string(std::move(s)) {}
  explicit StringType(std::string_view s) : std::string(s) {}
};

using Provider = StringType<struct ProviderTag>;
inline constexpr char kProviderMerchant[] = "merchant";

using MerchantTransport = StringType<struct MerchantTransportTag>;
inline constexpr char kMerchantTransportREST[] = "rest";
inline constexpr char kMerchantTransportMCP[] = "mcp";

// An empty channel reads as "system".
using Channel = StringType<struct ChannelTag>;
inline constexpr char kChannelSystem[] = "system";
inline constexpr char kChannelChat[] = "chat";
inline constexpr char kChannelStaff[] = "staff";
inline constexpr char kChannelTicket[] = "ticket";
inline constexpr char kChannelHelpdesk[] = "helpdesk";

using CorrelationKind = StringType<struct CorrelationKindTag>;
inline constexpr char kCorrelationCase[] = "case";
inline constexpr char kCorrelationSync[] = "sync";
inline constexpr char kCorrelationCheck[] = "check";
inline constexpr char kCorrelationAction[] = "action";
inline constexpr char kCorrelationTicket[] = "ticket";
inline constexpr char kCorrelationSession[] = "session";

using TransactionState = StringType<struct TransactionStateTag>;
inline constexpr char kTransactionPending[] = "pending";
inline constexpr char kTransactionSucceeded[] = "succeeded";
inline constexpr char kTransactionFailed[] = "failed";
inline constexpr char kTransactionRefunded[] = "refunded";
inline constexpr char kTransactionPartiallyRefunded[] = "partially_refunded";
inline constexpr char kTransactionDisputed[] = "disputed";

using RefundState = StringType<struct RefundStateTag>;
inline constexpr char kRefundPending[] = "pending";
inline constexpr char kRefundSucceeded[] = "succeeded";
inline constexpr char kRefundFailed[] = "failed";

using SubscriptionState = StringType<struct SubscriptionStateTag>;
inline constexpr char kSubscriptionTrialing[] = "trialing";
inline constexpr char kSubscriptionActive[] = "active";
inline constexpr char kSubscriptionGrace[] = "grace";
inline constexpr char kSubscriptionPastDue[] = "past_due";
inline constexpr char kSubscriptionPaused[] = "paused";
inline constexpr char kSubscriptionCanceled[] = "canceled";
inline constexpr char kSubscriptionExpired[] = "expired";

using ChargeType = StringType<struct ChargeTypeTag>;
inline constexpr char kChargeInitial[] = "initial";
inline constexpr char kChargeRenewal[] = "renewal";
inline constexpr char kChargeTrialConversion[] = "trial_conversion";
inline constexpr char kChargeUpgrade[] = "upgrade";
inline constexpr char kChargeOneTime[] = "one_time";
inline constexpr char kChargeTopUp[] = "top_up";

using RefundRoute = StringType<struct RefundRouteTag>;
inline constexpr char kRefundRouteProvider[] = "provider";
inline constexpr char kRefundRouteUnsupported[] = "unsupported";

using AccountStatus = StringType<struct AccountStatusTag>;
inline constexpr char kAccountActive[] = "active";
inline constexpr char kAccountClosed[] = "closed";
inline constexpr char kAccountRestricted[] = "restricted";

using ChargebackStatus = StringType<struct ChargebackStatusTag>;
inline constexpr char kChargebackWarning[] = "warning";
inline constexpr char kChargebackOpen[] = "open";
inline constexpr char kChargebackWon[] = "won";
inline constexpr char kChargebackLost[] = "lost";

using OperationKind = StringType<struct OperationKindTag>;
inline constexpr char kOperationRefund[] = "refund";
inline constexpr char kOperationCancelSubscription[] = "cancel_subscription";

using OperationStatus = StringType<struct OperationStatusTag>;
inline constexpr char kOperationUnknown[] = "unknown";
inline constexpr char kOperationPending[] = "pending";
inline constexpr char kOperationSucceeded[] = "succeeded";
inline constexpr char kOperationFailed[] = "failed";

using RefusalClass = StringType<struct RefusalClassTag>;
inline constexpr char kRefusalState[] = "state";
inline constexpr char kRefusalGuard[] = "guard";

using AttemptStatus = StringType<struct AttemptStatusTag>;
inline constexpr char kAttemptSucceeded[] = "succeeded";
inline constexpr char kAttemptFailed[] = "failed";
inline constexpr char kAttemptPending[] = "pending";

using FailureCategory = StringType<struct FailureCategoryTag>;
inline constexpr char kFailureInsufficientFunds[] = "insufficient_funds";
inline constexpr char kFailureDoNotHonor[] = "do_not_honor";
inline constexpr char kFailureSuspectedFraud[] = "suspected_fraud";
inline constexpr char kFailureLostOrStolen[] = "lost_or_stolen";
inline constexpr char kFailureExpiredCard[] = "expired_card";
inline constexpr char kFailureIncorrectDetails[] = "incorrect_details";
inline constexpr char kFailureAuthenticationRequired[] = "authentication_required";
inline constexpr char kFailureCardNotSupported[] = "card_not_supported";
inline constexpr char kFailureLimitExceeded[] = "limit_exceeded";
inline constexpr char kFailureProcessingError[] = "processing_error";
inline constexpr char kFailureBlockedByRisk[] = "blocked_by_risk";
inline constexpr char kFailureOther[] = "other";

// Whether the value is one of the three attempt statuses.
bool Valid(const AttemptStatus& s);
// Whether the value is one of the twelve failure categories (the empty value is not).
bool Valid(const FailureCategory& c);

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
  std::string NextCursor{};    // empty when none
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
extern const tallyvet::Error ErrInvalidPaymentAttempt;     // "psp: invalid payment attempt"
extern const tallyvet::Error ErrCursorExpired;             // "psp: the page cursor is unknown or expired"
extern const tallyvet::Error ErrNotFound;                  // "psp: object not found"
extern const tallyvet::Error ErrNotSupported;              // "psp: operation not supported by provider"
extern const tallyvet::Error ErrCredentialsNotConfigured;  // "psp: credentials not configured"
extern const tallyvet::Error ErrCredentialsRejected;       // "psp: the provider refused the credentials"
extern const tallyvet::Error ErrInvalidRequest;            // "psp: invalid request"
extern const tallyvet::Error ErrOutcomeUnknown;            // "psp: the outcome of the call is unknown"
extern const tallyvet::Error ErrContractViolation;         // "psp: the provider's answer violates its contract"
extern const tallyvet::Error ErrIdempotencyConflict;       // "psp: idempotency key reused with other parameters"

}  // namespace tallyvet::psp
