// Refunds and cancellations against a loopback merchant: what is refused before sending, what is
// sent (body bytes, key header, correlation), which answers are accepted, and the code of every
// answer that is not the answer to the request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "merchant/harness.h"
#include "merchant/ops/mutations.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::ErrorIs;
using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

using namespace internal;
using namespace mtest;
using json = nlohmann::ordered_json;

// The key as it goes over the wire: the tenant prefix, a colon, then the caller's own key.
// Requests below carry the bare "k1", and answers must echo this prefixed form.
const std::string kWireKey = std::string(kTenant) + ":k1";

// A client on the harness's merchant that declares the given capabilities.
std::shared_ptr<const Client> declaring(clientHarness& h,
                                        std::optional<psp::MerchantCapabilities> caps) {
  // Builds a separate client instead of using h.client, because capabilities are part of the
  // credentials given to New. It shares the harness's server, clock, ids and recorder, so h.server
  // and h.recorder observe its calls too.
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = kConnection;
  m.Transport = psp::MerchantTransport("rest");
  m.BaseURL = h.server.base();
  m.SigningSecret = kSecret;
  m.Capabilities = std::move(caps);
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  // Options apply to this client alone. The last one is a lambda that reaches into the internal
  // options to hook up the recorder.
  auto c = New(ProviderConfig{psp::Provider("merchant"), m},
               {WithEgress(eo), WithClock(h.clock), WithIDs(h.ids), WithLogger(Logger::Discard()),
                [&h](options& o) {
                  o.rec = h.recorder;
                  // Any wait the client asks for returns at once, so no test spends real time on
                  // it.
                  o.sleep = [](const Context&, Duration) { return Ok(); };
                }});
  // A client that cannot be built ends the test with the error's text as an exception, since this
  // helper returns a value and so cannot use a fatal ASSERT.
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

// CancelSubscription is declared in both cases; the argument switches only the period-end
// capability. A client without the first one is made by passing no capabilities or a default
// MerchantCapabilities.
psp::MerchantCapabilities cancelling(bool atPeriodEnd) {
  psp::MerchantCapabilities caps;
  caps.CancelSubscription = true;
  caps.CancelAtPeriodEnd = atPeriodEnd;
  return caps;
}

// The baseline that refundAnswer() and dryRefundAnswer() agree with: the same reference and 1999
// minor units of USD. A test that changes one field on either side therefore produces exactly one
// disagreement. ReasonCode and Reason differ on purpose, so the body sent shows which of them was
// used.
psp::RefundRequest refundRequest() {
  psp::RefundRequest r;
  r.TransactionRef = "ch_1001";
  r.Amount = money::Amount{1999, "USD"};
  r.IdempotencyKey = "k1";
  r.Reason = "requested_by_customer";
  r.ActionID = kActionID;
  r.ReasonCode = "forgot_to_cancel";
  return r;
}

// The counterpart of cancelAnswer(). It sets no Reason, so when a test replaces ReasonCode with an
// unusable code there is nothing to fall back on and "other" is sent.
psp::CancelRequest cancelRequest(bool atPeriodEnd = false) {
  psp::CancelRequest r;
  r.SubscriptionRef = "sub_1001";
  r.IdempotencyKey = "k1";
  r.AtPeriodEnd = atPeriodEnd;
  r.ActionID = kActionID;
  r.ReasonCode = "forgot_to_cancel";
  return r;
}

// A complete, acceptable answer to refundRequest(). It is the ordered JSON type, so dump() keeps
// the fields in the order written here, with the key first.
json refundAnswer() {
  return json::parse(R"({"idempotency_key":")" + kWireKey + R"(","status":"succeeded",
    "transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},
    "refund_ref":"re_5001","processed_at":"2026-10-15T12:00:03Z"})");
}

// A dry run has no key to echo and creates no refund, so both fields are null and processed_at is
// absent.
json dryRefundAnswer() {
  return json::parse(R"({"idempotency_key":null,"status":"would_succeed",
    "transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},
    "refund_ref":null})");
}

// The text is parsed with at_period_end false and the field is then overwritten with the argument.
// effective_at stays the same instant in both variants, and CancellationResults relies on that
// value.
json cancelAnswer(bool atPeriodEnd) {
  json j = json::parse(R"({"idempotency_key":")" + kWireKey + R"(","status":"succeeded",
    "subscription_ref":"sub_1001","at_period_end":false,"effective_at":"2026-10-15T12:00:03Z"})");
  j["at_period_end"] = atPeriodEnd;
  return j;
}

// As with the refund, a dry run echoes a null key, and it names no effective time.
json dryCancelAnswer() {
  return json::parse(R"({"idempotency_key":null,"status":"would_succeed",
    "subscription_ref":"sub_1001","at_period_end":false,"effective_at":null})");
}

// The detail and text of the contract violation inside an error.
std::pair<std::string, std::string> violationOf(const Error& err) {
  // An error that is no violation comes back as a marker pair holding its text, so a comparison
  // fails with a readable message instead of dereferencing an empty optional. A violation without
  // a cause gives an empty text.
  std::optional<violation> v = asViolation(err);
  if (!v) return {"(no violation)", err.Text()};
  return {v->detail, v->cause ? v->cause->Text() : std::string()};
}

// ---- Before anything is sent ------------------------------------------------------------------

TEST(Mutations, RefusedBeforeSending) {
  // Each row expects the whole error text: the sentinel's text, a colon and a space, then the
  // specific reason. The prefix also tells the loop below which sentinel the error must match.
  const std::string invalid = psp::ErrInvalidRequest.Text() + ": ";
  const std::string unsupported = psp::ErrNotSupported.Text() + ": ";
  struct row {
    const char* name;
    std::optional<psp::MerchantCapabilities> caps;
    std::function<Status(const Client&)> call;
    std::string text;
  };
  // Turns an edit of the valid request into a call. The edit is captured by value because the
  // returned lambda outlives this one's parameter. The context is empty: an executed mutation
  // takes its correlation from the request's ActionID.
  auto refund = [](std::function<void(psp::RefundRequest&)> edit) {
    return [edit](const Client& c) -> Status {
      psp::RefundRequest r = refundRequest();
      edit(r);
      auto res = c.Refund(Context::Background(), r);
      if (!res) return Fail(res.error());
      return Ok();
    };
  };
  // Unlike the executed refund, a dry run takes its correlation from the context, so caseContext()
  // is needed for the edited field to be the thing refused. The row dry_refund_without_call shows
  // the refusal that comes without it.
  auto dryRefund = [](std::function<void(psp::RefundRequest&)> edit) {
    return [edit](const Client& c) -> Status {
      psp::RefundRequest r = refundRequest();
      edit(r);
      return c.DryRunRefund(caseContext(), r);
    };
  };
  // The same scheme as for refunds: start from a valid cancellation, apply the edit, and drop the
  // result's value so that rows of different calls share one signature.
  auto cancel = [](std::function<void(psp::CancelRequest&)> edit) {
    return [edit](const Client& c) -> Status {
      psp::CancelRequest r = cancelRequest();
      edit(r);
      auto res = c.CancelSubscription(Context::Background(), r);
      if (!res) return Fail(res.error());
      return Ok();
    };
  };
  auto dryCancel = [](std::function<void(psp::CancelRequest&)> edit) {
    return [edit](const Client& c) -> Status {
      psp::CancelRequest r = cancelRequest();
      edit(r);
      return c.DryRunCancel(caseContext(), r);
    };
  };
  // No capabilities at all. This is a different state from a MerchantCapabilities whose flags are
  // false, and both must be refused, hence the separate rows cancel_undeclared and
  // cancel_declared_false.
  const std::optional<psp::MerchantCapabilities> none;
  const psp::MerchantCapabilities both = cancelling(true);
  // Some expectations carry numbers. "k 1" is reported as 40 characters because the tenant prefix
  // counts: 36 for the tenant, 1 for the colon, 3 for the key. The card-shaped reference is
  // refused for its run of 13 digits, although those digits do not pass a Luhn check and letters
  // stand before them.
  const std::vector<row> rows = {
      {"refund_without_key", none, refund([](auto& r) { r.IdempotencyKey = ""; }),
       invalid + "idempotency key is required"},
      {"refund_key_with_blank", none, refund([](auto& r) { r.IdempotencyKey = "k 1"; }),
       invalid + "idempotency key does not fit the merchant-provider contract ([A-Za-z0-9:_-], "
                 "at most 255 characters with the tenant prefix; 40 given)"},
      {"refund_without_action", none, refund([](auto& r) { r.ActionID = "act-1"; }),
       invalid + "a merchant provider mutation needs its action id"},
      // The correlation is checked before the key.
      {"refund_without_action_or_key", none, refund([](auto& r) {
         r.ActionID = "";
         r.IdempotencyKey = "";
       }),
       invalid + "a merchant provider mutation needs its action id"},
      {"refund_ref_with_slash", none, refund([](auto& r) { r.TransactionRef = "ch/1001"; }),
       invalid + "transaction_ref is not a merchant reference"},
      {"refund_ref_card_shaped", none,
       refund([](auto& r) { r.TransactionRef = "ord_2026101500012"; }),
       invalid + "transaction_ref is not a merchant reference"},
      {"refund_zero", none, refund([](auto& r) { r.Amount.Minor = 0; }),
       invalid + "refund amount must be at least one minor unit"},
      {"refund_negative", none, refund([](auto& r) { r.Amount.Minor = -5; }),
       invalid + "refund amount must be at least one minor unit"},
      {"refund_inactive_currency", none, refund([](auto& r) { r.Amount.Currency = "XXX"; }),
       invalid + "refund currency must be an ISO-4217 code"},
      {"refund_lower_case_currency", none, refund([](auto& r) { r.Amount.Currency = "usd"; }),
       invalid + "refund currency must be an ISO-4217 code"},
      // The reference before the amount, the amount before the currency.
      {"refund_order_ref_first", none, refund([](auto& r) {
         // Reference, amount and currency are all wrong here, and the reference must be the one
         // reported. The next row repairs the reference only, which moves the report on to the
         // amount.
         r.TransactionRef = "";
         r.Amount = {0, "XXX"};
       }),
       invalid + "transaction_ref is not a merchant reference"},
      {"refund_order_amount_second", none, refund([](auto& r) {
         r.Amount = {0, "XXX"};
       }),
       invalid + "refund amount must be at least one minor unit"},
      {"dry_refund_without_call", none,
       [](const Client& c) { return c.DryRunRefund(Context::Background(), refundRequest()); },
       invalid + "a merchant provider call needs its correlation (psp.WithCall)"},
      {"dry_refund_zero", none, dryRefund([](auto& r) { r.Amount.Minor = 0; }),
       invalid + "refund amount must be at least one minor unit"},
      {"cancel_undeclared", none, cancel([](auto&) {}),
       unsupported + "the merchant provider did not declare cancel_subscription"},
      {"cancel_declared_false", psp::MerchantCapabilities{}, cancel([](auto&) {}),
       unsupported + "the merchant provider did not declare cancel_subscription"},
      {"cancel_at_period_end_undeclared", cancelling(false),
       cancel([](auto& r) { r.AtPeriodEnd = true; }),
       unsupported + "the merchant provider did not declare cancel_at_period_end"},
      // The capabilities come before everything else of a cancellation.
      {"cancel_capability_before_action", none, cancel([](auto& r) {
         r.ActionID = "";
         r.SubscriptionRef = "sub 1";
       }),
       unsupported + "the merchant provider did not declare cancel_subscription"},
      {"cancel_ref_with_space", both, cancel([](auto& r) { r.SubscriptionRef = "sub 1001"; }),
       invalid + "subscription_ref is not a merchant reference"},
      {"cancel_ref_before_action", both, cancel([](auto& r) {
         // Two faults again: the reference is checked before the action id. With the row above it
         // this fixes the order of a cancellation as capability, reference, action.
         r.SubscriptionRef = "sub/1";
         r.ActionID = "";
       }),
       invalid + "subscription_ref is not a merchant reference"},
      {"cancel_without_key", both, cancel([](auto& r) { r.IdempotencyKey = ""; }),
       invalid + "idempotency key is required"},
      {"dry_cancel_undeclared", none, dryCancel([](auto&) {}),
       unsupported + "the merchant provider did not declare cancel_subscription"},
      {"dry_cancel_at_period_end_undeclared", cancelling(false),
       dryCancel([](auto& r) { r.AtPeriodEnd = true; }),
       unsupported + "the merchant provider did not declare cancel_at_period_end"},
      {"dry_cancel_without_call", both,
       [](const Client& c) { return c.DryRunCancel(Context::Background(), cancelRequest()); },
       invalid + "a merchant provider call needs its correlation (psp.WithCall)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh harness for each row, because the server's list of requests and the recorder's list
    // both accumulate and are checked for emptiness below.
    clientHarness h;
    std::shared_ptr<const Client> c = declaring(h, r.caps);
    Status s = r.call(*c);
    ASSERT_FALSE(s);
    EXPECT_THAT(s, ErrorText(r.text));
    // The two sentinels must exclude each other, so a caller can tell an undeclared capability
    // from a bad request. Both are checked on every row, one expected and the other denied.
    const bool notSupported = r.text.starts_with(unsupported);
    EXPECT_EQ(Is(s.error(), psp::ErrNotSupported), notSupported);
    EXPECT_EQ(Is(s.error(), psp::ErrInvalidRequest), !notSupported);
    // A refusal leaves no trace: no request reached the merchant and no call was recorded. Moving
    // a check behind the send or behind the recording would fail here.
    EXPECT_TRUE(h.server.seen().empty());
    EXPECT_TRUE(h.recorder->records.empty());
  }
}

// The rows fix a fallback chain: a well-formed code is sent as it is, otherwise a reason of
// exactly "duplicate" is sent, otherwise "other". Capitals and hyphens spoil a code, while a
// leading digit does not. The length limit lies between the two long rows: 64 characters are sent
// unchanged, 65 fall through to the reason "duplicate". The reason gets no trimming or case
// folding, so " duplicate" and "Duplicate" both become "other".
TEST(Mutations, ReasonCode) {
  struct row {
    std::string code;
    std::string reason;
    std::string sent;
  };
  for (const row& r : std::vector<row>{
           {"forgot_to_cancel", "requested_by_customer", "forgot_to_cancel"},
           {"", "duplicate", "duplicate"},
           {"", "requested_by_customer", "other"},
           {"", "", "other"},
           {"Forgot_to_cancel", "duplicate", "duplicate"},
           {"Forgot_to_cancel", "requested_by_customer", "other"},
           {"", "Duplicate", "other"},
           {"", " duplicate", "other"},
           {"not-as-described", "", "other"},
           {std::string(64, 'a'), "", std::string(64, 'a')},
           {std::string(65, 'a'), "duplicate", "duplicate"},
           {"2fa", "", "2fa"},
       }) {
    SCOPED_TRACE(r.code + "/" + r.reason);
    EXPECT_EQ(reasonCode(r.code, r.reason), r.sent);
  }
}

// ---- What is sent ----------------------------------------------------------------------------

TEST(Mutations, RefundSendsItsBodyAndKeyOnce) {
  clientHarness h;
  // One scripted answer for one expected request; the count of seen requests is checked further
  // down. A refund needs no declared capability, so the harness's own client serves here.
  h.server.script({{200, refundAnswer().dump()}});
  psp::RefundRequest req = refundRequest();
  Result<psp::RefundResult> r = h.client->Refund(caseContext(), req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ProviderRefundID, "re_5001");
  EXPECT_EQ(r->State, "succeeded");
  EXPECT_EQ(r->Amount, (money::Amount{1999, "USD"}));
  EXPECT_TRUE(r->FailureReason.empty());
  // The answer's processed_at does not become a reversal time, and a succeeded refund has no
  // failure reason.
  EXPECT_FALSE(r->ReversedAt);

  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/mp/v1/refunds");
  // The body is compared as text, so field order and spacing count as well as the values. The
  // reason sent is the request's ReasonCode, not its Reason "requested_by_customer".
  EXPECT_EQ(seen[0].body,
            R"({"transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},)"
            R"("reason":"forgot_to_cancel","dry_run":false})");
  EXPECT_EQ(seen[0].header("Idempotency-Key"), kWireKey);
  EXPECT_TRUE(seen[0].signatureVerifies);
  // An executed mutation is correlated with its action; channel and ticket from the context.
  EXPECT_EQ(seen[0].header("X-HV-Correlation-Id"), kActionID);
  EXPECT_EQ(seen[0].header("X-HV-Channel"), "staff");
  // One call makes one record, and that record holds the prefixed key that was sent, not the
  // caller's "k1".
  ASSERT_EQ(h.recorder->records.size(), 1u);
  const CallRecord& rec = h.recorder->records[0];
  EXPECT_EQ(rec.Operation, "refund");
  EXPECT_EQ(rec.IdempotencyKey, kWireKey);
  EXPECT_EQ(rec.CorrelationKind, "action");
  EXPECT_EQ(rec.CorrelationID.String(), kActionID);
  EXPECT_EQ(std::string(rec.Outcome), "ok");
}

TEST(Mutations, DryRunsSendNoKey) {
  clientHarness h;
  std::shared_ptr<const Client> c = declaring(h, cancelling(true));
  // Answers are handed out in the order of the calls, so the refund has to be made before the
  // cancellation.
  h.server.script({{200, dryRefundAnswer().dump()}, {200, dryCancelAnswer().dump()}});
  psp::RefundRequest refund = refundRequest();
  refund.IdempotencyKey = "";  // ignored by a dry run
  // An empty action id would stop an executed refund, but a dry run is correlated with the case in
  // the context.
  refund.ActionID = "";
  refund.ReasonCode = "";
  // With no code given, the reason "duplicate" is itself one that may be sent, so it appears in
  // the body instead of "other".
  refund.Reason = "duplicate";
  Status r = c->DryRunRefund(caseContext(), refund);
  ASSERT_THAT(r, IsOk());
  psp::CancelRequest cancel = cancelRequest();
  cancel.IdempotencyKey = "";
  // The capital letter makes the code unusable, and a cancellation from cancelRequest() has no
  // reason to fall back on, so "other" is sent.
  cancel.ReasonCode = "Forgot";
  Status s = c->DryRunCancel(caseContext(), cancel);
  ASSERT_THAT(s, IsOk());

  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/mp/v1/refunds");
  EXPECT_EQ(seen[0].body,
            R"({"transaction_ref":"ch_1001","amount":{"amount_minor":1999,"currency":"USD"},)"
            R"("reason":"duplicate","dry_run":true})");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/mp/v1/subscriptions/sub_1001/cancel");
  EXPECT_EQ(seen[1].body, R"({"at_period_end":false,"reason":"other","dry_run":true})");
  for (const seenRequest& s : seen) {
    // The header must be absent altogether; an empty value would fail this too.
    EXPECT_FALSE(s.headers.count("Idempotency-Key"));
    // The cancellation still carries its ActionID at this point, yet the case id is sent: for a
    // dry run the context decides, even when an action is present.
    EXPECT_EQ(s.header("X-HV-Correlation-Id"), kCaseID);
    EXPECT_TRUE(s.signatureVerifies);
  }
  ASSERT_EQ(h.recorder->records.size(), 2u);
  for (const CallRecord& rec : h.recorder->records) {
    EXPECT_EQ(rec.IdempotencyKey, "");
    EXPECT_EQ(rec.CorrelationKind, "case");
    EXPECT_EQ(std::string(rec.Outcome), "ok");
  }
  EXPECT_EQ(h.recorder->records[1].Operation, "cancel_subscription");
}

TEST(Mutations, CancellationSendsItsBodyKeyAndPath) {
  clientHarness h;
  std::shared_ptr<const Client> c = declaring(h, cancelling(true));
  h.server.script({{200, cancelAnswer(true).dump()}});
  // The context is empty, so the channel falls back to "system", where caseContext() gave "staff"
  // in the refund test. The correlation is still the action id, taken from the request.
  Result<psp::SubscriptionResult> r =
      c->CancelSubscription(Context::Background(), cancelRequest(true));
  ASSERT_THAT(r, IsOk());
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/mp/v1/subscriptions/sub_1001/cancel");
  EXPECT_EQ(seen[0].body, R"({"at_period_end":true,"reason":"forgot_to_cancel","dry_run":false})");
  EXPECT_EQ(seen[0].header("Idempotency-Key"), kWireKey);
  EXPECT_EQ(seen[0].header("X-HV-Correlation-Id"), kActionID);
  EXPECT_EQ(seen[0].header("X-HV-Channel"), "system");
  ASSERT_EQ(h.recorder->records.size(), 1u);
  EXPECT_EQ(h.recorder->records[0].Operation, "cancel_subscription");
  EXPECT_EQ(h.recorder->records[0].IdempotencyKey, kWireKey);
}

// ---- Refund answers --------------------------------------------------------------------------

struct answerRow {
  // One answer and what must become of it. The body is a function, so it is built when its row
  // runs.
  const char* name;
  std::function<std::string()> body;
  std::string detail;  // empty: accepted
  // Left empty on a refused row, it means that only the code is compared. The rows refused by the
  // schema use this, because their wording is not fixed here.
  std::string text;    // the violation's text
};

std::function<std::string()> editRefund(std::function<void(json&)> edit,
                                        json (*base)() = refundAnswer) {
  // Each call edits a fresh copy of the base, so rows cannot affect one another. Pass
  // dryRefundAnswer as the base for an answer to a dry run.
  return [edit, base] {
    json j = base();
    edit(j);
    return j.dump();
  };
}

// Runs a table of answers through a call; an accepted answer goes to check.
template <class Call, class Check>
void runAnswers(const std::vector<answerRow>& rows, Call call, Check check) {
  for (const answerRow& r : rows) {
    SCOPED_TRACE(r.name);
    clientHarness h;
    std::shared_ptr<const Client> c = declaring(h, cancelling(true));
    h.server.script({{200, r.body()}});
    auto res = call(*c);
    // Exactly one request and one record, whatever the answer: a client that sent the mutation
    // again after an unacceptable answer would fail here.
    ASSERT_EQ(h.server.seen().size(), 1u);
    ASSERT_EQ(h.recorder->records.size(), 1u);
    const CallRecord& rec = h.recorder->records[0];
    // An empty detail marks an accepted row. Only these reach check, so check may dereference the
    // result without testing it.
    if (r.detail.empty()) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(std::string(rec.Outcome), "ok");
      check(r.name, res);
      continue;
    }
    ASSERT_FALSE(res);
    // A mutation's answer that breaks the contract leaves its outcome unknown.
    EXPECT_THAT(res, ErrorIs(psp::ErrOutcomeUnknown));
    // Both errors must be found in the same result. The dry-run tables pass through these lines as
    // well, so a broken answer to a dry run is held to the same pair.
    EXPECT_THAT(res, ErrorIs(psp::ErrContractViolation));
    EXPECT_EQ(std::string(rec.Outcome), "contract_violation");
    // The code is read from two places, the call record and the violation inside the returned
    // error, and the two must agree.
    EXPECT_EQ(rec.Detail, r.detail);
    auto [detail, text] = violationOf(res.error());
    EXPECT_EQ(detail, r.detail);
    if (!r.text.empty()) {
      EXPECT_EQ(text, r.text);
    }
  }
}

TEST(Mutations, RefundAnswers) {
  // Apart from the rows marked as accepted, each answer departs from refundAnswer() in one
  // respect, or in two where an order of checks is being fixed. The other tenant's key ends in the
  // same ":k1", so comparing only the caller's part would let it through.
  const std::vector<answerRow> rows = {
      {"succeeded", editRefund([](json&) {}), "", ""},
      {"pending_without_refund_ref", editRefund([](json& j) {
         j["status"] = "pending";
         j["refund_ref"] = nullptr;
         j.erase("processed_at");
       }),
       "", ""},
      // The schema allows would_succeed with the null key and refund_ref; the reader does not.
      {"real_refund_answered_would_succeed", [] { return dryRefundAnswer().dump(); },
       "status_mismatch", "a refund answered would_succeed"},
      {"another_key", editRefund([](json& j) { j["idempotency_key"] = kWireKey + "x"; }),
       "key_mismatch", "the result echoes another idempotency key"},
      {"another_tenants_key", editRefund([](json& j) {
         j["idempotency_key"] = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c:k1";
       }),
       "key_mismatch", "the result echoes another idempotency key"},
      {"another_transaction", editRefund([](json& j) { j["transaction_ref"] = "ch_1002"; }),
       "target_mismatch", "the result names another transaction"},
      {"same_number_in_euro", editRefund([](json& j) { j["amount"]["currency"] = "EUR"; }),
       "currency_mismatch", "echoed currency differs from the request"},
      // Currencies are compared before amounts.
      {"another_number_in_euro", editRefund([](json& j) {
         // Number and currency both differ, and the currency is reported: 500 EUR against 1999 USD
         // is a currency_mismatch, not an amount_mismatch.
         j["amount"] = json{{"amount_minor", 500}, {"currency", "EUR"}};
       }),
       "currency_mismatch", "echoed currency differs from the request"},
      {"another_amount", editRefund([](json& j) { j["amount"]["amount_minor"] = 1998; }),
       "amount_mismatch", "echoed amount differs from the request"},
      {"inactive_currency", editRefund([](json& j) { j["amount"]["currency"] = "XXX"; }),
       "unknown_currency", "currency is not an active ISO-4217 code"},
      {"amount_as_fraction_token",
       editRefund([](json& j) { j["amount"]["amount_minor"] = 1999.0; }), "amount_not_integer",
       "amount_minor is not an integer token"},
      {"amount_as_exponent_token",
       [] {
         // The edit is made in the serialized text because a parsed JSON number does not keep its
         // spelling. 1.999e3 equals 1999 in value, so it is the notation that gets the answer
         // refused, just as with 1999.0 in the row above.
         std::string b = refundAnswer().dump();
         return b.replace(b.find("1999"), 4, "1.999e3");
       },
       "amount_not_integer", "amount_minor is not an integer token"},
      // What the result document already forbids is refused by the schema first.
      {"status_outside_enumeration", editRefund([](json& j) { j["status"] = "refunded"; }),
       "schema_invalid", ""},
      {"succeeded_without_processed_at", editRefund([](json& j) { j.erase("processed_at"); }),
       "schema_invalid", ""},
      {"pending_with_null_key", editRefund([](json& j) {
         // Pending alone is accepted, as the second row shows; it is the null key beside it that
         // the schema refuses.
         j["status"] = "pending";
         j["idempotency_key"] = nullptr;
       }),
       "schema_invalid", ""},
      {"processed_at_without_offset",
       editRefund([](json& j) { j["processed_at"] = "2026-10-15T12:00:03"; }), "schema_invalid",
       ""},
      {"transaction_ref_card_shaped",
       editRefund([](json& j) { j["transaction_ref"] = "4111111111111111"; }),
       "card_number_in_field", ""},
      {"refund_ref_card_run_with_separators",
       editRefund([](json& j) { j["refund_ref"] = "re_4111.1111.1111.1111"; }),
       "card_number_in_field", ""},
  };
  runAnswers(
      rows, [](const Client& c) { return c.Refund(Context::Background(), refundRequest()); },
      [](std::string_view name, const Result<psp::RefundResult>& r) {
        // A pending refund may have no reference yet, and the null then arrives as an empty
        // ProviderRefundID. The other accepted row is the plain success.
        if (name == "pending_without_refund_ref") {
          EXPECT_EQ(r->State, "pending");
          EXPECT_EQ(r->ProviderRefundID, "");
        } else {
          EXPECT_EQ(r->State, "succeeded");
          EXPECT_EQ(r->ProviderRefundID, "re_5001");
        }
      });
}

TEST(Mutations, DryRunRefundAnswers) {
  auto pendingWithKey = [](const char* status) {
    return editRefund(
        [status](json& j) {
          j["status"] = status;
          // A null key beside "pending" would be refused as schema_invalid before the reader saw
          // the status. With a real key in place the answer gets past the schema, and the status
          // mismatch is what is reported.
          j["idempotency_key"] = kWireKey;
        },
        dryRefundAnswer);
  };
  const std::vector<answerRow> rows = {
      {"would_succeed", [] { return dryRefundAnswer().dump(); }, "", ""},
      {"pending", pendingWithKey("pending"), "status_mismatch", "a dry run answered pending"},
      {"succeeded", [] { return refundAnswer().dump(); }, "status_mismatch",
       "a dry run answered succeeded"},
      {"another_transaction",
       editRefund([](json& j) { j["transaction_ref"] = "ch_9"; }, dryRefundAnswer),
       "target_mismatch", "the result names another transaction"},
  };
  runAnswers(
      rows,
      [](const Client& c) -> Result<bool> {
        if (Status s = c.DryRunRefund(caseContext(), refundRequest()); !s) return Fail(s.error());
        return true;
      },
      [](std::string_view, const Result<bool>&) {});
}

// The readers refuse on their own what the result documents forbid as well.
TEST(Mutations, ReadersAloneRefuseWhatTheDocumentsForbid) {
  const money::Amount usd{1999, "USD"};
  struct row {
    const char* name;
    std::function<Status()> read;
    std::string detail;
    std::string text;
  };
  // Calls the reader directly with the serialized answer, without client, server or schema in
  // front of it. A dry run expects an empty key, and an executed refund expects the wire key. The
  // inner lambda holds copies, since it runs only later, in the loop.
  auto refund = [&](json j, bool dry) {
    return [j, dry, usd]() -> Status {
      auto r = refundResult(dry ? "" : kWireKey, "ch_1001", usd, dry, j.dump());
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  // Mind the argument order: cancelResult takes the body before the dry flag, refundResult takes
  // the flag before the body.
  auto cancel = [](json j, bool dry, bool atPeriodEnd = false) {
    return [j, dry, atPeriodEnd]() -> Status {
      auto r = cancelResult(dry ? "" : kWireKey, "sub_1001", atPeriodEnd, j.dump(), dry);
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  // This answer is read twice, as a refund and as a dry run. In the second reading it also carries
  // a key that a dry run does not expect, yet the unknown status is what must be reported.
  json refunded = refundAnswer();
  refunded["status"] = "refunded";
  json noProcessedAt = refundAnswer();
  noProcessedAt.erase("processed_at");
  json dryNamingRefund = dryRefundAnswer();
  dryNamingRefund["refund_ref"] = "re_5001";
  json canceledStatus = cancelAnswer(false);
  canceledStatus["status"] = "canceled";
  json noEffectiveAt = cancelAnswer(false);
  noEffectiveAt["effective_at"] = nullptr;
  json dryNamingTime = dryCancelAnswer();
  dryNamingTime["effective_at"] = "2026-10-15T12:00:03Z";
  // Unedited, and wrong only because it is read as the answer to a request with at_period_end
  // false.
  json opposite = cancelAnswer(true);
  json otherSubscription = cancelAnswer(false);
  otherSubscription["subscription_ref"] = "sub_1002";
  json badTime = cancelAnswer(false);
  // A blank stands where the T belongs between date and time, which is enough for the timestamp to
  // be refused.
  badTime["effective_at"] = "2026-10-15 12:00:03Z";
  const std::vector<row> rows = {
      {"refund_status_unknown", refund(refunded, false), "status_mismatch",
       "a refund answered an unknown status"},
      {"dry_run_status_unknown", refund(refunded, true), "status_mismatch",
       "a dry run answered an unknown status"},
      {"refund_without_processed_at", refund(noProcessedAt, false), "schema_invalid",
       "a succeeded refund has no processed_at"},
      {"dry_run_naming_a_refund", refund(dryNamingRefund, true), "status_mismatch",
       "a dry run named a refund"},
      {"cancel_status_unknown", cancel(canceledStatus, false), "status_mismatch",
       "a cancellation answered an unknown status"},
      {"cancel_without_effective_at", cancel(noEffectiveAt, false), "schema_invalid",
       "a succeeded cancellation has no effective_at"},
      {"dry_run_naming_a_time", cancel(dryNamingTime, true), "status_mismatch",
       "a dry run named an effective time"},
      {"opposite_at_period_end", cancel(opposite, false), "status_mismatch",
       "the result has another at_period_end"},
      {"another_subscription", cancel(otherSubscription, false), "target_mismatch",
       "the result names another subscription"},
      {"effective_at_not_rfc3339", cancel(badTime, false), "schema_invalid",
       "timestamp is not RFC 3339"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Status s = r.read();
    ASSERT_FALSE(s);
    // The text is compared here as well as the code. It shows that the refusal is the reader's
    // own: the same missing processed_at is schema_invalid through the client too, but there the
    // schema finds it first.
    EXPECT_EQ(violationOf(s.error()), std::make_pair(r.detail, r.text));
  }
}

// ---- Cancellation answers ------------------------------------------------------------------

TEST(Mutations, CancellationResults) {
  const Time effective = *ParseRFC3339("2026-10-15T12:00:03Z");
  // Immediate and at the period end, answered succeeded.
  for (bool atPeriodEnd : {false, true}) {
    SCOPED_TRACE(atPeriodEnd);
    clientHarness h;
    std::shared_ptr<const Client> c = declaring(h, cancelling(true));
    h.server.script({{200, cancelAnswer(atPeriodEnd).dump()}});
    auto r = c->CancelSubscription(Context::Background(), cancelRequest(atPeriodEnd));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->ProviderSubscriptionID, "sub_1001");
    EXPECT_EQ(r->CancelAtPeriodEnd, atPeriodEnd);
    EXPECT_FALSE(r->Pending);
    EXPECT_FALSE(r->AlreadyCanceled);
    // A cancellation at the period end has been accepted but has not taken place, so there is no
    // canceled state and no CanceledAt, even though the answer gave an effective_at. Only the
    // immediate one maps that time to CanceledAt.
    if (atPeriodEnd) {
      EXPECT_EQ(r->State, "");
      EXPECT_FALSE(r->CanceledAt);
    } else {
      EXPECT_EQ(r->State, "canceled");
      ASSERT_TRUE(r->CanceledAt);
      EXPECT_TRUE(r->CanceledAt->Equal(effective));
    }
  }

  // The cancellation's version of editRefund. The flag chooses the base answer, so passing true
  // with an empty edit gives a valid answer to the opposite request.
  auto edit = [](bool atPeriodEnd, std::function<void(json&)> e) {
    return [atPeriodEnd, e] {
      json j = cancelAnswer(atPeriodEnd);
      e(j);
      return j.dump();
    };
  };
  // The requests behind these rows ask for an immediate cancellation. The row another_key echoes
  // the bare "k1", which is refused because the echo must include the tenant prefix.
  const std::vector<answerRow> rows = {
      {"pending",
       edit(false,
            [](json& j) {
              j["status"] = "pending";
              j["effective_at"] = nullptr;
            }),
       "", ""},
      // The other at_period_end is a status mismatch, not another target.
      {"opposite_at_period_end", edit(true, [](json&) {}), "status_mismatch",
       "the result has another at_period_end"},
      {"another_subscription", edit(false, [](json& j) { j["subscription_ref"] = "sub_1002"; }),
       "target_mismatch", "the result names another subscription"},
      {"another_key", edit(false, [](json& j) { j["idempotency_key"] = "k1"; }), "key_mismatch",
       "the result echoes another idempotency key"},
      {"answered_would_succeed", [] { return dryCancelAnswer().dump(); }, "status_mismatch",
       "a cancellation answered would_succeed"},
      {"succeeded_with_null_effective_at",
       edit(false, [](json& j) { j["effective_at"] = nullptr; }), "schema_invalid", ""},
  };
  runAnswers(
      rows, [](const Client& c) { return c.CancelSubscription(caseContext(), cancelRequest()); },
      [](std::string_view, const Result<psp::SubscriptionResult>& r) {
        // The one accepted row of this table is the pending one, so these checks need no name.
        // Another accepted row would need a branch, as in RefundAnswers.
        EXPECT_TRUE(r->Pending);
        EXPECT_EQ(r->State, "");
        EXPECT_FALSE(r->CanceledAt);
      });

  // The same answers judged as replies to a dry run: what an executed cancellation accepts,
  // succeeded or pending, becomes a status_mismatch, and would_succeed is the one accepted.
  const std::vector<answerRow> dry = {
      {"would_succeed", [] { return dryCancelAnswer().dump(); }, "", ""},
      {"succeeded", edit(false, [](json&) {}), "status_mismatch", "a dry run answered succeeded"},
      {"pending",
       edit(false,
            [](json& j) {
              j["status"] = "pending";
              j["effective_at"] = nullptr;
            }),
       "status_mismatch", "a dry run answered pending"},
  };
  runAnswers(
      dry,
      [](const Client& c) -> Result<bool> {
        if (Status s = c.DryRunCancel(caseContext(), cancelRequest()); !s) return Fail(s.error());
        return true;
      },
      [](std::string_view, const Result<bool>&) {});
}

TEST(Mutations, RefusalsAndConflictsReachTheCaller) {
  clientHarness h;
  // In the raw string the \t is a JSON escape, so the decoded message contains a real tab. The
  // caller sees "done before", with the tab turned into a space.
  h.server.script({{422, R"({"error":{"code":"already_refunded","message":"done\tbefore",)"
                         R"("retryable":false}})"},
                   {409, envelope("idempotency_conflict")}});
  auto refused = h.client->Refund(Context::Background(), refundRequest());
  ASSERT_FALSE(refused);
  const psp::RefusalError* re = As<psp::RefusalError>(refused.error());
  ASSERT_NE(re, nullptr) << refused.error().Text();
  EXPECT_EQ(re->Code, "already_refunded");
  // The answer carries no class, so this one is derived on the client's side for the code
  // already_refunded.
  EXPECT_EQ(re->Class, "state");
  EXPECT_EQ(re->Message, "done before");
  auto conflict = h.client->Refund(Context::Background(), refundRequest());
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), psp::ErrIdempotencyConflict));
  // A conflict is a definite reply, so unlike a broken answer it must not be reported as an
  // unknown outcome.
  EXPECT_FALSE(Is(conflict.error(), psp::ErrOutcomeUnknown));
}

// ---- Hostile answers -------------------------------------------------------------------------

std::vector<std::string> hostileBodies() {
  // Bodies that are no JSON, JSON of the wrong shape or types, numbers beyond the usual ranges,
  // and invalid UTF-8. The NUL is added as a std::string because a plain literal would end there.
  // The long runs of brackets test nesting depth; the last of them is balanced, so it is
  // well-formed and wrong only in depth and content.
  std::vector<std::string> out = {
      "",
      "null",
      "[]",
      "\"status\"",
      "{",
      "{\"status\":",
      "{}",
      "{\"status\":1}",
      "{\"status\":\"succeeded\",\"amount\":null}",
      "{\"status\":\"succeeded\",\"amount\":{\"amount_minor\":{},\"currency\":7}}",
      "{\"status\":\"succeeded\",\"amount\":{\"amount_minor\":99999999999999999999999,"
      "\"currency\":\"USD\"}}",
      "{\"status\":\"succeeded\",\"amount\":{\"amount_minor\":-1,\"currency\":\"USD\"}}",
      "{\"status\":\"succeeded\",\"amount\":{\"amount_minor\":1e999,\"currency\":\"USD\"}}",
      "{\"idempotency_key\":[1],\"status\":\"succeeded\"}",
      "{\"at_period_end\":\"yes\",\"status\":\"succeeded\"}",
      "{\"effective_at\":{},\"status\":\"would_succeed\"}",
      "{\"status\":\"\xff\xfe\",\"transaction_ref\":\"\xc0\"}",
      "{\"status\":\"succ" + std::string(1, '\0') + "eeded\"}",
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
  };
  // A valid answer cut at every tenth byte.
  std::string whole = refundAnswer().dump();
  // The cuts are at 0, 10, 20 and so on, strictly below the full length, so the valid answer
  // itself is never in the list and every entry can be expected to fail.
  for (std::size_t n = 0; n < whole.size(); n += 10) out.push_back(whole.substr(0, n));
  return out;
}

TEST(Mutations, HostileAnswersAreErrorValues) {
  const money::Amount usd{1999, "USD"};
  // Each body is read four times: by both readers, each as an executed mutation and as a dry run.
  // The trace shows at most 80 bytes, which keeps the bodies of 100000 brackets out of the log.
  for (const std::string& body : hostileBodies()) {
    SCOPED_TRACE(body.substr(0, 80));
    for (bool dry : {false, true}) {
      auto r = refundResult(dry ? "" : kWireKey, "ch_1001", usd, dry, body);
      ASSERT_FALSE(r);
      // Failing is not enough: the error must be a contract violation in each case. An exception
      // escaping from the JSON parsing would fail the test as well.
      EXPECT_TRUE(asViolation(r.error()));
      auto c = cancelResult(dry ? "" : kWireKey, "sub_1001", false, body, dry);
      ASSERT_FALSE(c);
      EXPECT_TRUE(asViolation(c.error()));
    }
  }
}

}  // namespace
}  // namespace tallyvet::merchant
