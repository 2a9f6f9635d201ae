/*
 * Carries out the merchant's read operations, from checking the arguments to returning psp values.
 * An operation builds its call, and exchange passes the body to a decoder that works in two steps:
 * the JSON is read into a wire record, then normalised under stricter rules for references,
 * amounts, times and enumerated words. Decoders for a single customer, transaction or
 * subscription, and for a customer's list, also check that the answer concerns the reference asked
 * for. One bad entry refuses the whole answer, so callers do not see partial data. Failures before
 * the exchange come back in the same Answer type as later ones.
 */
#include "merchant/ops/reads.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/signing.h"
#include "merchant/internal/state.h"
#include "psp/encode.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

struct readPatterns {
  // Accepts 1.0, 1.7 and 1.9999. Refuses 1.07 for its leading zero, 1.10000 for its fifth digit
  // and 2.0 for its major number.
  RE2 revision{"^1\\.(0|[1-9][0-9]{0,3})$"};
  // A plus sign and 7 to 15 digits, the first of them not zero; spaces and dashes are refused.
  RE2 phone{"^\\+[1-9][0-9]{6,14}$"};
  RE2 last4{"^[0-9]{4}$"};
  // A lower-case code of 1 to 32 characters that starts with a letter; digits and capitals are
  // refused.
  RE2 brand{"^[a-z][a-z_]{0,31}$"};
};

// Built on first use and shared afterwards, so the four expressions are compiled once.
const readPatterns& patterns() {
  static const readPatterns p;
  return p;
}

// FullMatch requires the whole string to match, and the StringPiece wraps the caller's characters
// without copying them.
bool matches(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

constexpr char kSchemaInvalid[] = "schema_invalid";
constexpr char kTargetMismatch[] = "target_mismatch";

}  // namespace

// ---- Reading the records ----------------------------------------------------------------------

namespace internal {

// payment_attempts is the one capability a merchant may leave out of its description.
void read(wireReader& r, wireCapabilities& w) {
  r.req("partial_refunds", w.PartialRefunds);
  r.req("cancel_subscription", w.CancelSubscription);
  r.req("cancel_at_period_end", w.CancelAtPeriodEnd);
  r.req("outcome_callbacks", w.OutcomeCallbacks);
  r.opt("payment_attempts", w.PaymentAttempts);
}

void read(wireReader& r, wireDescribe& w) {
  r.req("contract_version", w.ContractVersion);
  r.req("capabilities", w.Capabilities);
  r.req("currencies", w.Currencies);
  r.req("refunds_to_original_payment_method", w.RefundsToOriginalPaymentMethod);
}

void read(wireReader& r, wireCandidate& w) { r.req("customer_ref", w.CustomerRef); }

void read(wireReader& r, wireCandidates& w) { r.req("candidates", w.Candidates); }

// IdempotencyKey and ReversedAt can be unset after reading; normalize() treats both as optional
// facts about the refund.
void read(wireReader& r, wireReportedRefund& w) {
  r.req("at", w.At);
  r.req("amount", w.Amount);
  r.req("idempotency_key", w.IdempotencyKey);
  r.req("reversed_at", w.ReversedAt);
}

void read(wireReader& r, wireChargeback& w) {
  r.req("at", w.At);
  r.req("amount", w.Amount);
  r.req("status", w.Status);
}

void read(wireReader& r, wireCustomer& w) {
  r.req("customer_ref", w.CustomerRef);
  r.req("emails", w.Emails);
  r.req("phones", w.Phones);
  r.req("account_status", w.AccountStatus);
  r.req("account_created_at", w.AccountCreatedAt);
  r.req("prior_refunds", w.PriorRefunds);
  r.req("prior_chargebacks", w.PriorChargebacks);
  r.opt("attributes", w.Attributes);
}

void read(wireReader& r, wireSettlement& w) { r.req("amount", w.Amount); }

// Required members such as order_ref, subscription_ref and the card fields can still come out
// unset. check() and normalize() turn an unset one into an empty string where psp::Transaction has
// no optional.
void read(wireReader& r, wireTransaction& w) {
  r.req("transaction_ref", w.TransactionRef);
  r.req("customer_ref", w.CustomerRef);
  r.req("order_ref", w.OrderRef);
  r.req("subscription_ref", w.SubscriptionRef);
  r.req("state", w.State);
  r.req("amount", w.Amount);
  r.req("created_at", w.CreatedAt);
  r.req("description", w.Description);
  r.req("product_type", w.ProductType);
  r.req("charge_type", w.ChargeType);
  r.req("processor", w.Processor);
  r.req("refund_route", w.RefundRoute);
  r.req("card_last4", w.CardLast4);
  r.req("card_brand", w.CardBrand);
  r.req("disputed", w.Disputed);
  r.req("refunds", w.Refunds);
  r.req("settlement", w.Settlement);
  r.opt("attributes", w.Attributes);
}

void read(wireReader& r, wireBillingInterval& w) {
  r.req("unit", w.Unit);
  r.req("count", w.Count);
}

void read(wireReader& r, wireLastCharge& w) {
  r.req("transaction_ref", w.TransactionRef);
  r.req("at", w.At);
  r.req("amount", w.Amount);
}

// Reading just fills the record. The ranges of count and renewal_count, the phase and the times
// are checked in normalize().
void read(wireReader& r, wireSubscription& w) {
  r.req("subscription_ref", w.SubscriptionRef);
  r.req("customer_ref", w.CustomerRef);
  r.req("phase", w.Phase);
  r.req("cancel_at_period_end", w.CancelAtPeriodEnd);
  r.req("current_period_end", w.CurrentPeriodEnd);
  r.req("trial_end", w.TrialEnd);
  r.req("billing_interval", w.BillingInterval);
  r.req("plan_ref", w.PlanRef);
  r.req("renewal_count", w.RenewalCount);
  r.req("created_at", w.CreatedAt);
  r.req("last_charge", w.LastCharge);
  r.opt("canceled_at", w.CanceledAt);
  r.opt("ended_at", w.EndedAt);
  r.opt("price", w.Price);
  r.opt("plan_name", w.PlanName);
  r.opt("attributes", w.Attributes);
}

void read(wireReader& r, wireTransactionList& w) {
  r.req("transactions", w.Transactions);
  r.req("subscriptions", w.Subscriptions);
}

}  // namespace internal

// ---- Normalisers ------------------------------------------------------------------------------

namespace internal {

// Refuses the description as a whole if one statement in it is unacceptable, since later calls are
// gated on the capabilities it declares.
Result<psp::MerchantDescription> wireDescribe::normalize() const {
  if (!matches(ContractVersion, patterns().revision)) {
    return Fail(fieldViolation(kSchemaInvalid, "contract_version is not a 1.x revision"));
  }
  // False is a breach of the contract, not a variant to support. That is why the result can set
  // the flag to a constant true below.
  if (!RefundsToOriginalPaymentMethod) {
    return Fail(fieldViolation(kSchemaInvalid, "refunds_to_original_payment_method must be true"));
  }
  if (Currencies.empty()) return Fail(fieldViolation(kSchemaInvalid, "currencies is empty"));
  // One unknown code refuses the description; it is not dropped from the list.
  for (const std::string& c : Currencies) {
    if (!activeCurrency(c)) {
      return Fail(fieldViolation("unknown_currency",
                                 "describe lists a currency that is not an ISO-4217 code"));
    }
  }
  psp::MerchantDescription d;
  d.ContractVersion = ContractVersion;
  d.Capabilities.PartialRefunds = Capabilities.PartialRefunds;
  d.Capabilities.CancelSubscription = Capabilities.CancelSubscription;
  d.Capabilities.CancelAtPeriodEnd = Capabilities.CancelAtPeriodEnd;
  d.Capabilities.OutcomeCallbacks = Capabilities.OutcomeCallbacks;
  d.Capabilities.PaymentAttempts = Capabilities.PaymentAttempts;
  d.Capabilities.Currencies = Currencies;
  d.RefundsToOriginalPaymentMethod = true;
  return d;
}

// Removes repeated references and keeps the order of first appearance: a, b, a becomes a, b. An
// empty list is a valid answer and gives an empty result.
Result<std::vector<std::string>> wireCandidates::normalize() const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const wireCandidate& c : Candidates) {
    if (Status s = checkRefField("customer_ref", c.CustomerRef, false); !s) return Fail(s.error());
    // insert reports whether the reference was new, which makes the set the filter and the vector
    // the keeper of the order.
    if (seen.insert(c.CustomerRef).second) out.push_back(c.CustomerRef);
  }
  return out;
}

Result<psp::ReportedRefund> wireReportedRefund::normalize(std::string_view tenantID) const {
  psp::ReportedRefund r;
  Result<Time> at = parseTime(At);
  if (!at) return Fail(at.error());
  r.At = *at;
  // Refunds go through positive, whereas charges, chargebacks, settlements and prices go through
  // knownCurrency.
  Result<money::Amount> amount = positive(Amount);
  if (!amount) return Fail(amount.error());
  r.Amount = std::move(*amount);
  Result<std::optional<Time>> reversed = parseTimePtr(ReversedAt);
  if (!reversed) return Fail(reversed.error());
  r.ReversedAt = *reversed;
  // The merchant reports the wire form of the key. ActionKey maps it back and says whether it
  // belongs to this tenant. A foreign key is left out without an error, because the refund itself
  // is still a fact worth reporting.
  if (IdempotencyKey) {
    auto [key, ours] = ActionKey(tenantID, *IdempotencyKey);
    if (ours) r.IdempotencyKey = std::move(key);
  }
  return r;
}

Result<psp::ReportedChargeback> wireChargeback::normalize() const {
  psp::ReportedChargeback c;
  Result<Time> at = parseTime(At);
  if (!at) return Fail(at.error());
  c.At = *at;
  Result<money::Amount> amount = knownCurrency(Amount);
  if (!amount) return Fail(amount.error());
  c.Amount = std::move(*amount);
  // The type needs its namespace here because the record's own Status member hides the name.
  if (tallyvet::Status s = oneOf("chargeback status", Status, {"warning", "open", "won", "lost"});
      !s) {
    return Fail(s.error());
  }
  c.Status = psp::ChargebackStatus(Status);
  return c;
}

// References, contacts and the account status are checked first and the nested histories after
// them, so simple faults are reported before the lists are walked. The customer is returned once
// everything has passed.
Result<psp::Customer> wireCustomer::normalize(std::string_view tenantID) const {
  if (Status s = checkRefField("customer_ref", CustomerRef, false); !s) return Fail(s.error());
  for (const std::string& e : Emails) {
    if (Status s = checkEmail(e); !s) return Fail(s.error());
  }
  // The message does not repeat the number, which keeps contact data out of error texts.
  for (const std::string& p : Phones) {
    if (!matches(p, patterns().phone))
      return Fail(fieldViolation(kSchemaInvalid, "a phone is not E.164"));
  }
  if (Status s = oneOf("account_status", AccountStatus, {"active", "closed", "restricted"}); !s) {
    return Fail(s.error());
  }
  Result<Time> created = parseTime(AccountCreatedAt);
  if (!created) return Fail(created.error());

  psp::Customer c;
  for (const wireReportedRefund& w : PriorRefunds) {
    // The tenant is passed down so that the refund's idempotency key can be recognised as one of
    // ours.
    Result<psp::ReportedRefund> r = w.normalize(tenantID);
    if (!r) return Fail(r.error());
    c.PriorRefunds.push_back(std::move(*r));
  }
  for (const wireChargeback& w : PriorChargebacks) {
    Result<psp::ReportedChargeback> cb = w.normalize();
    if (!cb) return Fail(cb.error());
    c.PriorChargebacks.push_back(std::move(*cb));
  }
  Result<psp::Attributes> attrs = attributes(Attributes);
  if (!attrs) return Fail(attrs.error());

  c.ProviderID = CustomerRef;
  c.Emails = Emails;
  c.Phones = Phones;
  c.AccountStatus = psp::AccountStatus(AccountStatus);
  c.AccountCreatedAt = *created;
  c.Attributes = std::move(*attrs);
  return c;
}

// Checks the fields that can be judged one by one. Amounts, times, refunds and attributes are left
// to normalize(), which does not repeat these checks and so relies on this having run.
Status wireTransaction::check() const {
  if (Status s = checkRefField("transaction_ref", TransactionRef, false); !s) return s;
  if (Status s = checkRefField("customer_ref", CustomerRef, false); !s) return s;
  // An unset reference is checked as an empty string with the flag true, while mandatory
  // references pass false.
  if (Status s = checkRefField("order_ref", OrderRef.value_or(""), true); !s) return s;
  if (Status s = checkRefField("subscription_ref", SubscriptionRef.value_or(""), true); !s)
    return s;
  if (Status s = checkLabel("processor", Processor, false); !s) return s;
  if (Status s = checkLabel("product_type", ProductType.value_or(""), true); !s) return s;
  // The message names the field and not its content, since a value that is too long could contain
  // more of the card number.
  if (CardLast4 && !matches(*CardLast4, patterns().last4)) {
    return Fail(fieldViolation("card_number_in_field", "card_last4 is not four digits"));
  }
  if (CardBrand && !matches(*CardBrand, patterns().brand)) {
    return Fail(fieldViolation(kSchemaInvalid, "card_brand is not a brand code"));
  }
  // Counts code points, not bytes: 200 letters "é" pass although they take 400 bytes in UTF-8. The
  // raw text is measured, before maskText changes it.
  if (Description && CountCodePoints(*Description) > 200) {
    return Fail(fieldViolation(kSchemaInvalid, "description is longer than 200 characters"));
  }
  if (Status s = oneOf("state", State, {"pending", "succeeded", "failed"}); !s) return s;
  if (Status s = oneOf("charge_type", ChargeType,
                       {"initial", "renewal", "trial_conversion", "upgrade", "one_time", "top_up"});
      !s) {
    return s;
  }
  return oneOf("refund_route", RefundRoute, {"provider", "unsupported"});
}

// Expects check() to have passed, so call it through normalizeTransaction. It converts what needs
// parsing and adds up the refunds, because the state depends on their sum.
Result<psp::Transaction> wireTransaction::normalize(std::string_view tenantID) const {
  psp::Transaction t;
  Result<money::Amount> amount = knownCurrency(Amount);
  if (!amount) return Fail(amount.error());
  Result<Time> created = parseTime(CreatedAt);
  if (!created) return Fail(created.error());

  // Starts at zero in the charge's currency, which gives the first refund something to be compared
  // with and leaves a correct zero when there are none.
  money::Amount refunded{0, amount->Currency};
  for (const wireReportedRefund& w : Refunds) {
    Result<psp::ReportedRefund> r = w.normalize(tenantID);
    if (!r) return Fail(r.error());
    // Compared before the addition, so that a foreign currency is reported as currency_mismatch
    // and not as the overflow that a failed Add stands for below.
    if (!r->Amount.SameCurrency(refunded)) {
      return Fail(fieldViolation("currency_mismatch", "a refund is not in the charge's currency"));
    }
    // For a charge of 1000 with refunds of 300 and 200, the sum goes from 0 to 300 to 500, and the
    // state becomes partially refunded.
    Result<money::Amount> sum = refunded.Add(r->Amount);
    if (!sum) return Fail(fieldViolation("amount_overflow", "refunds overflow int64"));
    refunded = std::move(*sum);
    t.Refunds.push_back(std::move(*r));
  }
  // The settlement's currency is not compared with the charge's, so a charge in one currency may
  // settle in another.
  if (Settlement) {
    Result<money::Amount> settled = knownCurrency(Settlement->Amount);
    if (!settled) return Fail(settled.error());
    t.Settlement = psp::Settlement{std::move(*settled), ""};
  }
  Result<psp::Attributes> attrs = attributes(Attributes);
  if (!attrs) return Fail(attrs.error());

  t.ProviderID = TransactionRef;
  t.CustomerProviderID = CustomerRef;
  t.SubscriptionProviderID = SubscriptionRef.value_or("");
  // Has to come before the next two lines, which move amount and refunded away.
  t.State = transactionState(State, Disputed, *amount, refunded);
  t.Amount = std::move(*amount);
  t.Refunded = std::move(refunded);
  t.Disputed = Disputed;
  // The description is free text from the merchant, so it goes through maskText before it leaves
  // this layer.
  t.Description = Description ? maskText(*Description) : std::string();
  t.CardLast4 = CardLast4.value_or("");
  t.CardBrand = CardBrand.value_or("");
  t.OccurredAt = *created;
  t.OrderRef = OrderRef.value_or("");
  t.ProductType = ProductType.value_or("");
  t.ChargeType = psp::ChargeType(ChargeType);
  t.Processor = Processor;
  t.RefundRoute = psp::RefundRoute(RefundRoute);
  t.Attributes = std::move(*attrs);
  return t;
}

// The one way in for both single and listed transactions, which guarantees that check() runs
// before normalize().
Result<psp::Transaction> normalizeTransaction(const wireTransaction& w, std::string_view tenantID) {
  if (Status s = w.check(); !s) return Fail(s.error());
  return w.normalize(tenantID);
}

// The order of the tests is the rule. A dispute hides everything else, failed and pending stay as
// reported even when refunds are listed, and just a remaining charge is graded by its refunds.
// With an amount of 1000, refunds of 0, 300 and 1000 give succeeded, partially refunded and
// refunded.
psp::TransactionState transactionState(std::string_view wireState, bool disputed,
                                       const money::Amount& amount, const money::Amount& refunded) {
  if (disputed) return psp::kTransactionDisputed;
  const psp::TransactionState state(wireState);
  if (state == psp::kTransactionFailed || state == psp::kTransactionPending) return state;
  // Without the first condition a charge of 0 with no refunds would satisfy 0 >= 0 and count as
  // refunded. The >= also covers refunds above the charge.
  if (amount.Minor > 0 && refunded.Minor >= amount.Minor) return psp::kTransactionRefunded;
  if (refunded.Minor > 0) return psp::kTransactionPartiallyRefunded;
  return psp::kTransactionSucceeded;
}

// Translates the wire's "trial" and accepts the remaining phases under their psp spelling. An
// unknown phase gives nullopt, which the caller turns into a schema violation.
std::optional<psp::SubscriptionState> subscriptionState(std::string_view phase) {
  using state = psp::SubscriptionState;
  if (phase == "trial") return state(psp::kSubscriptionTrialing);
  const state wire(phase);
  // A state can be constructed from arbitrary text, so the phase is compared with the known ones.
  // Trialing is not in this list because its wire word was handled above.
  for (const state& s : {state(psp::kSubscriptionActive), state(psp::kSubscriptionGrace),
                         state(psp::kSubscriptionPastDue), state(psp::kSubscriptionPaused),
                         state(psp::kSubscriptionCanceled), state(psp::kSubscriptionExpired)}) {
    if (s == wire) return s;
  }
  return std::nullopt;
}

// Validates everything before copying the plain fields, so a failure returns no half-filled
// subscription. Calls no separate check(), unlike a transaction.
Result<psp::Subscription> wireSubscription::normalize() const {
  if (Status s = checkRefField("subscription_ref", SubscriptionRef, false); !s) {
    return Fail(s.error());
  }
  if (Status s = checkRefField("customer_ref", CustomerRef, false); !s) return Fail(s.error());
  if (Status s = checkRefField("plan_ref", PlanRef.value_or(""), true); !s) return Fail(s.error());
  if (Status s =
          oneOf("billing_interval.unit", BillingInterval.Unit, {"day", "week", "month", "year"});
      !s) {
    return Fail(s.error());
  }
  // The bound is on the count alone and is the same for each unit: 1 and 365 pass, 0 and 366 fail.
  if (BillingInterval.Count < 1 || BillingInterval.Count > 365) {
    return Fail(fieldViolation(kSchemaInvalid, "billing_interval.count is outside 1–365"));
  }
  // Both ends are included, so a subscription that has not renewed yet passes with 0.
  if (RenewalCount < 0 || RenewalCount > 100000) {
    return Fail(fieldViolation(kSchemaInvalid, "renewal_count is outside 0–100000"));
  }
  // Resolved ahead of the times and amounts, so an unknown phase is reported before a malformed
  // date.
  std::optional<psp::SubscriptionState> state = subscriptionState(Phase);
  if (!state) return Fail(fieldViolation(kSchemaInvalid, "unknown subscription phase"));

  psp::Subscription s;
  Result<std::optional<Time>> periodEnd = parseTimePtr(CurrentPeriodEnd);
  if (!periodEnd) return Fail(periodEnd.error());
  Result<std::optional<Time>> trialEnd = parseTimePtr(TrialEnd);
  if (!trialEnd) return Fail(trialEnd.error());
  Result<Time> created = parseTime(CreatedAt);
  if (!created) return Fail(created.error());
  // The last charge is optional, but once present its reference, time and amount must all be
  // valid; it is not dropped for being incomplete.
  if (LastCharge) {
    if (Status st = checkRefField("last_charge.transaction_ref", LastCharge->TransactionRef, false);
        !st) {
      return Fail(st.error());
    }
    Result<Time> at = parseTime(LastCharge->At);
    if (!at) return Fail(at.error());
    Result<money::Amount> amount = knownCurrency(LastCharge->Amount);
    if (!amount) return Fail(amount.error());
    s.LastCharge = psp::SubscriptionCharge{LastCharge->TransactionRef, *at, std::move(*amount)};
  }
  // An unset time stays unset, while a malformed one is an error, so a missing cancellation is not
  // confused with an unreadable one.
  Result<std::optional<Time>> canceled = parseTimePtr(CanceledAt);
  if (!canceled) return Fail(canceled.error());
  Result<std::optional<Time>> ended = parseTimePtr(EndedAt);
  if (!ended) return Fail(ended.error());
  // The price may be missing; if it is given, a bad currency refuses the subscription.
  if (Price) {
    Result<money::Amount> price = knownCurrency(*Price);
    if (!price) return Fail(price.error());
    s.Price = std::move(*price);
  }
  Result<std::string> plan = planName(PlanName);
  if (!plan) return Fail(plan.error());
  Result<psp::Attributes> attrs = attributes(Attributes);
  if (!attrs) return Fail(attrs.error());

  s.ProviderID = SubscriptionRef;
  s.CustomerProviderID = CustomerRef;
  s.State = std::move(*state);
  s.CancelAtPeriodEnd = CancelAtPeriodEnd;
  s.CurrentPeriodEnd = *periodEnd;
  s.TrialEnd = *trialEnd;
  s.BillingInterval = psp::BillingInterval{BillingInterval.Unit, BillingInterval.Count};
  s.PlanRef = PlanRef.value_or("");
  s.RenewalCount = RenewalCount;
  s.CreatedAt = *created;
  s.CanceledAt = *canceled;
  s.EndedAt = *ended;
  s.PlanName = std::move(*plan);
  s.Attributes = std::move(*attrs);
  return s;
}

// Accepts the list as a whole or not at all. A single entry of another customer refuses it,
// because skipping the entry would hide that the merchant mixed up accounts.
Result<psp::TransactionList> normalizeTransactionList(const wireTransactionList& w,
                                                      std::string_view tenantID,
                                                      std::string_view customerRef) {
  psp::TransactionList out;
  for (const wireTransaction& wt : w.Transactions) {
    Result<psp::Transaction> t = normalizeTransaction(wt, tenantID);
    if (!t) return Fail(t.error());
    if (t->CustomerProviderID != customerRef) {
      return Fail(
          fieldViolation(kTargetMismatch, "a listed transaction belongs to another customer"));
    }
    out.Transactions.push_back(std::move(*t));
  }
  // Subscriptions take the same ownership check as transactions, but need no tenant since they
  // carry no idempotency keys.
  for (const wireSubscription& ws : w.Subscriptions) {
    Result<psp::Subscription> s = ws.normalize();
    if (!s) return Fail(s.error());
    if (s->CustomerProviderID != customerRef) {
      return Fail(
          fieldViolation(kTargetMismatch, "a listed subscription belongs to another customer"));
    }
    out.Subscriptions.push_back(std::move(*s));
  }
  return out;
}

// ---- Request side -----------------------------------------------------------------------------

Result<std::string> customerQueryBody(const psp::CustomerQuery& query) {
  // nlohmann's objects keep their members in key order, which is the order the body is written in.
  nlohmann::json body = nlohmann::json::object();
  // Empty criteria are left out and not sent as empty strings. With CustomerRef "c_1" and
  // CardLast4 "4242" the body holds just card_last4 and customer_ref, in that order, although
  // customer_ref was put first.
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) body[key] = value;
  };
  put("email", query.Email);
  put("phone", query.Phone);
  put("customer_ref", query.CustomerRef);
  put("transaction_ref", query.TransactionRef);
  put("order_ref", query.OrderRef);
  put("card_last4", query.CardLast4);
  // A query without criteria reaches the validator as an empty object; whether that is acceptable
  // is up to the request document.
  Result<std::string> bytes = validateRequest(rowOf(kOpFindCustomers).request, body);
  if (!bytes) return Fail(Join(Wrap(psp::ErrInvalidRequest, "customer query"), bytes.error()));
  return bytes;
}

// Works on its own copy and strips the contact details. Two answers that differ in nothing but
// emails or phones therefore give the same digest, and the digest input holds neither.
psp::Customer customerDigestForm(psp::Customer c) {
  c.Emails.clear();
  c.Phones.clear();
  return c;
}

}  // namespace internal

// ---- Decoders ---------------------------------------------------------------------------------

namespace {

// Decoding into the wire record of an answer the exchange has checked against its document.
template <class W>
Result<W> decodeAnswer(std::string_view body) {
  W w;
  if (Status s = decode(body, w); !s) return Fail(s.error());
  return w;
}

// Wraps a value with no digest, count or breach set; decoders that need one add it afterwards.
template <class T>
decoded<T> plain(T value) {
  decoded<T> d;
  d.value = std::move(value);
  return d;
}

}  // namespace

namespace internal {

Result<decoded<psp::MerchantDescription>> describeDecoder(std::string_view body) {
  Result<wireDescribe> w = decodeAnswer<wireDescribe>(body);
  if (!w) return Fail(w.error());
  Result<psp::MerchantDescription> d = w->normalize();
  if (!d) return Fail(d.error());
  return plain(std::move(*d));
}

Result<decoded<std::vector<std::string>>> candidatesDecoder(std::string_view body) {
  Result<wireCandidates> w = decodeAnswer<wireCandidates>(body);
  if (!w) return Fail(w.error());
  Result<std::vector<std::string>> refs = w->normalize();
  if (!refs) return Fail(refs.error());
  decoded<std::vector<std::string>> d = plain(std::move(*refs));
  // Counted after normalising, so repeated references are not included: a, b, a counts as 2.
  d.count = static_cast<std::int64_t>(d.value.size());
  return d;
}

Result<decoded<psp::Customer>> customerDecoder(std::string_view body, std::string_view tenantID,
                                               std::string_view customerRef) {
  Result<wireCustomer> w = decodeAnswer<wireCustomer>(body);
  if (!w) return Fail(w.error());
  Result<psp::Customer> c = w->normalize(tenantID);
  if (!c) return Fail(c.error());
  // Compared after normalize(), so a malformed reference is reported as such and not as a
  // mismatch.
  if (c->ProviderID != customerRef) {
    return Fail(fieldViolation(kTargetMismatch, "another customer than the one asked for"));
  }
  decoded<psp::Customer> d;
  // Must be computed before the customer is moved into value on the next line. If encoding fails
  // the digest is left empty and the read still succeeds.
  d.digest = psp::EncodeJSON(customerDigestForm(*c)).value_or(std::string());
  d.value = std::move(*c);
  return d;
}

Result<decoded<psp::TransactionList>> transactionListDecoder(std::string_view body,
                                                             std::string_view tenantID,
                                                             std::string_view customerRef) {
  Result<wireTransactionList> w = decodeAnswer<wireTransactionList>(body);
  if (!w) return Fail(w.error());
  Result<psp::TransactionList> list = normalizeTransactionList(*w, tenantID, customerRef);
  if (!list) return Fail(list.error());
  decoded<psp::TransactionList> d = plain(std::move(*list));
  // One figure for both lists: two transactions and one subscription count as 3.
  d.count = static_cast<std::int64_t>(d.value.Transactions.size() + d.value.Subscriptions.size());
  return d;
}

Result<decoded<psp::Transaction>> transactionDecoder(std::string_view body,
                                                     std::string_view tenantID,
                                                     std::string_view transactionRef) {
  Result<wireTransaction> w = decodeAnswer<wireTransaction>(body);
  if (!w) return Fail(w.error());
  Result<psp::Transaction> t = normalizeTransaction(*w, tenantID);
  if (!t) return Fail(t.error());
  // The body may be well formed and still describe another payment, so the reference is compared
  // before the value is returned.
  if (t->ProviderID != transactionRef) {
    return Fail(fieldViolation(kTargetMismatch, "another transaction than the one asked for"));
  }
  return plain(std::move(*t));
}

Result<decoded<psp::Subscription>> subscriptionDecoder(std::string_view body,
                                                       std::string_view subscriptionRef) {
  Result<wireSubscription> w = decodeAnswer<wireSubscription>(body);
  if (!w) return Fail(w.error());
  Result<psp::Subscription> s = w->normalize();
  if (!s) return Fail(s.error());
  if (s->ProviderID != subscriptionRef) {
    return Fail(fieldViolation(kTargetMismatch, "another subscription than the one asked for"));
  }
  return plain(std::move(*s));
}

}  // namespace internal

// ---- The operations ---------------------------------------------------------------------------

namespace {

// The common frame up to the exchange: the correlation, the reference argument (when the
// operation's row names one) and the prepared call from the operation table.
Result<callSpec> prepareRead(const Context& ctx, psp::Word<OperationTag> op,
                             std::string_view ref = {}) {
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) return Fail(corr.error());
  const operationRow& row = rowOf(op);
  // A row without an argument skips the check, yet ref is appended to the path regardless. Pass a
  // reference just for operations whose row names one.
  if (!row.argument.empty()) {
    if (Status s = checkRef(row.argument, ref); !s) return Fail(s.error());
  }
  callSpec prepared = operationSpec(op);
  // The path is the operation's prefix, then the reference, then the row's suffix, so the order of
  // these two lines matters.
  prepared.path += ref;
  prepared.path += row.suffix;
  // Copied into a string because ref is a view of the caller's memory.
  prepared.target = std::string(ref);
  prepared.corr = std::move(*corr);
  return prepared;
}

// Gives failures from before the exchange the same shape as the merchant's own, so callers read
// one err field for both.
template <class T>
Answer<T> refused(const Error& err) {
  Answer<T> a;
  a.err = err;
  return a;
}

}  // namespace

// The public form: correlation from the context and no probe. The shared helper below takes both
// as parameters.
Answer<psp::MerchantDescription> Client::Describe(const Context& ctx) const {
  Result<correlation> corr = readCorrelation(ctx);
  if (!corr) return refused<psp::MerchantDescription>(corr.error());
  return clientInternal::describe(*this, ctx, *corr, probeNone);
}

// Takes a ready correlation and a probe setting, which is why it builds the call itself and does
// not go through prepareRead.
Answer<psp::MerchantDescription> internal::clientInternal::describe(const Client& c,
                                                                    const Context& ctx,
                                                                    const correlation& corr,
                                                                    authProbe probe) {
  callSpec prepared = operationSpec(kOpDescribe);
  prepared.corr = corr;
  prepared.probe = probe;
  return exchange(ctx, c, decoder<psp::MerchantDescription>(describeDecoder), std::move(prepared));
}

Answer<std::vector<std::string>> Client::FindCustomers(const Context& ctx,
                                                       const psp::CustomerQuery& query) const {
  using T = std::vector<std::string>;
  // No reference is passed, since the search criteria travel in the body.
  Result<callSpec> prepared = prepareRead(ctx, kOpFindCustomers);
  if (!prepared) return refused<T>(prepared.error());
  // Built after the correlation has been accepted, so a missing correlation is reported before a
  // bad query.
  Result<std::string> body = customerQueryBody(query);
  if (!body) return refused<T>(body.error());
  prepared->body = std::move(*body);
  return exchange(ctx, *this, decoder<T>(candidatesDecoder), std::move(*prepared));
}

Answer<psp::Customer> Client::GetCustomer(const Context& ctx, std::string_view customerRef) const {
  Result<callSpec> prepared = prepareRead(ctx, kOpGetCustomer, customerRef);
  if (!prepared) return refused<psp::Customer>(prepared.error());
  // The decoder borrows customerRef and the client's state by reference, so it must not outlive
  // this call. The tenant is needed to recognise our own keys among the reported refunds.
  decoder<psp::Customer> dec = [&](std::string_view b) {
    return customerDecoder(b, s_->tenantID, customerRef);
  };
  return exchange(ctx, *this, dec, std::move(*prepared));
}

Answer<psp::TransactionList> Client::ListTransactions(const Context& ctx,
                                                      std::string_view customerRef) const {
  Result<callSpec> prepared = prepareRead(ctx, kOpListTransactions, customerRef);
  if (!prepared) return refused<psp::TransactionList>(prepared.error());
  // customerRef is used twice: prepareRead puts it into the path, and the decoder holds each
  // listed entry to it.
  decoder<psp::TransactionList> dec = [&](std::string_view b) {
    return transactionListDecoder(b, s_->tenantID, customerRef);
  };
  return exchange(ctx, *this, dec, std::move(*prepared));
}

Answer<psp::Transaction> Client::FetchTransaction(const Context& ctx,
                                                  std::string_view transactionRef) const {
  Result<callSpec> prepared = prepareRead(ctx, kOpGetTransaction, transactionRef);
  if (!prepared) return refused<psp::Transaction>(prepared.error());
  // The reference sent in the path is the one the decoder compares with the answer.
  decoder<psp::Transaction> dec = [&](std::string_view b) {
    return transactionDecoder(b, s_->tenantID, transactionRef);
  };
  return exchange(ctx, *this, dec, std::move(*prepared));
}

Answer<psp::Subscription> Client::GetSubscription(const Context& ctx,
                                                  std::string_view subscriptionRef) const {
  // Subscriptions are readable just when cancelling is declared. Capabilities that are not set
  // count as undeclared, so the call is refused before the correlation or the reference is looked
  // at.
  if (!s_->caps || !s_->caps->CancelSubscription) {
    return refused<psp::Subscription>(
        Wrap(psp::ErrNotSupported, "get_subscription needs the cancel_subscription capability"));
  }
  Result<callSpec> prepared = prepareRead(ctx, kOpGetSubscription, subscriptionRef);
  if (!prepared) return refused<psp::Subscription>(prepared.error());
  // Subscriptions carry no idempotency keys to map back, so this decoder gets the reference
  // without the tenant.
  decoder<psp::Subscription> dec = [&](std::string_view b) {
    return subscriptionDecoder(b, subscriptionRef);
  };
  return exchange(ctx, *this, dec, std::move(*prepared));
}

}  // namespace tallyvet::merchant
