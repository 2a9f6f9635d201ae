// The six reads over a loopback merchant: what each sends, how each answer is normalised and
// checked against what was asked, what ends a read before anything is sent, and that no answer
// body can make a decoder do anything but return a value or an error.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "merchant/harness.h"
#include "merchant/internal/answer_slots.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/state.h"
#include "merchant/ops/reads.h"
#include "psp/encode.h"

namespace tallyvet::merchant {
namespace {

using namespace internal;
using namespace mtest;
using nlohmann::json;

// Reads a whole corpus file into memory. A missing or empty file is recorded as a non-fatal
// failure and the empty text is still returned, so the test runs on: doc() then throws from
// json::parse, while answer() would script an empty body.
std::string corpus(const std::string& name) {
  std::ifstream in(std::string(TALLYVET_SOURCE_DIR "/contracts/mcpcorpus/") + name);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) ADD_FAILURE() << "no corpus answer " << name;
  return text;
}

json doc(const std::string& name) { return json::parse(corpus(name)); }

// The corpus answer with one edit applied, as compact JSON.
std::string edited(const std::string& name, const std::function<void(json&)>& edit) {
  json j = doc(name);
  // The edit may be null. CustomerDigestLeavesOutContactPoints passes nullptr to get the unedited
  // base answer, and calling an empty std::function would throw.
  if (edit) edit(j);
  return j.dump();
}

// A text with `from` replaced once by `to` (for tokens a JSON library would not write).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A plain text search, so the first match wins and the corpus file's own spacing counts: the
  // callers look for "amount_minor", a colon, one space and the number. If the corpus is
  // reformatted, the failure below reports it, where otherwise the test would go on with an
  // unedited answer.
  auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

json money(std::int64_t minor, const char* currency) {
  return json{{"amount_minor", minor}, {"currency", currency}};
}

// Builds a refund that was never reversed. Without a key argument idempotency_key is JSON null,
// which PriorRefundKeys shows ending up as an empty key.
json refund(std::int64_t minor, const char* currency, json key = nullptr) {
  return json{{"at", "2026-10-16T09:00:00Z"},
              {"amount", money(minor, currency)},
              {"idempotency_key", std::move(key)},
              {"reversed_at", nullptr}};
}

// The tenant, a colon, then the part the normaliser keeps. The kept part has a colon of its own,
// so this key also shows that only the tenant prefix is cut off: what remains is "staff:act_1".
const std::string kOurKey = std::string(kTenant) + ":staff:act_1";

// What a failed read must carry: the violation's detail and the text of its cause. A cause of
// "schema:" stands for any schema-level failure (the answer did not pass its document).
struct expectedViolation {
  std::string detail;
  std::string cause;
};

constexpr char kSchemaLayer[] = "schema:";

// Looks at a failed read on two levels: the error as a whole must be psp::ErrContractViolation,
// and the violation found inside it must carry the wanted detail and cause. The ASSERT lines
// return from this helper only, so the calling test goes on after a failure here.
void checkViolation(const std::optional<Error>& err, const expectedViolation& want) {
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, psp::ErrContractViolation)) << err->Text();
  std::optional<violation> v = asViolation(*err);
  ASSERT_TRUE(v) << err->Text();
  EXPECT_EQ(v->detail, want.detail) << err->Text();
  ASSERT_TRUE(v->cause.has_value()) << err->Text();
  // The sentinel itself has no trailing space, but the cause must begin with "schema: ". Calling
  // rfind with position 0 can only match at the start, which makes it a prefix test; the rest of
  // the schema message is left open on purpose of the sentinel.
  if (want.cause == kSchemaLayer) {
    EXPECT_EQ(v->cause->Text().rfind("schema: ", 0), 0u) << v->cause->Text();
  } else {
    EXPECT_EQ(v->cause->Text(), want.cause);
  }
}

// The rule's own violation, when a normaliser is called without the schema in front of it.
void checkRule(const std::optional<Error>& err, const expectedViolation& want) {
  // Differs from checkViolation in two ways. It does not ask for psp::ErrContractViolation, as the
  // normaliser is called directly and not through a client read, and it compares the cause word
  // for word, since no schema check runs first and the sentinel has no use.
  ASSERT_TRUE(err.has_value());
  std::optional<violation> v = asViolation(*err);
  ASSERT_TRUE(v) << err->Text();
  EXPECT_EQ(v->detail, want.detail);
  ASSERT_TRUE(v->cause.has_value());
  EXPECT_EQ(v->cause->Text(), want.cause);
}

// Reduces a Result to its error, so that normalisers with different value types can all be handed
// to checkRule. Success becomes nullopt, which checkRule reports as a failure.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A second client on the harness's merchant, recorder, clock and ids, with declared capabilities.
std::shared_ptr<const Client> clientWith(clientHarness& h,
                                         std::optional<psp::MerchantCapabilities> caps) {
  // The connection is set up by hand because the capabilities are part of the credentials. Passing
  // nullopt leaves them undeclared, which is a different case from declaring them with
  // CancelSubscription false, although GetSubscription refuses both.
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
  // The last option is a bare lambda that writes fields of the options record directly. Sharing
  // the harness's recorder is what lets last() and the "no records" checks see calls made through
  // this second client as well.
  auto c = New(ProviderConfig{psp::Provider("merchant"), m},
               {WithEgress(eo), WithClock(h.clock), WithIDs(h.ids), WithLogger(Logger::Discard()),
                [&h](options& o) {
                  o.rec = h.recorder;
                  o.answers = newAnswerSlots(std::chrono::seconds(5), 2, 4, 2);
                }});
  // Throws instead of asserting, because a gtest ASSERT can only be used in a function that
  // returns void. GoogleTest turns the exception into a failure of the running test.
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

// Called with false, the capabilities are declared but do not include cancelling.
// GetSubscriptionNeedsTheCancelCapability uses that to show that the declared value counts, not
// merely the presence of a declaration.
psp::MerchantCapabilities cancelCaps(bool cancel = true) {
  psp::MerchantCapabilities caps;
  caps.CancelSubscription = cancel;
  caps.Currencies = {"USD"};
  return caps;
}

// Fixture for the tests that go through a client. GoogleTest builds a new one for each test, so
// the harness starts without requests or records; checks such as "exactly one request seen" rest
// on that. Within one test both lists grow, so a test that reads twice looks at the request list
// before its second read.
class Reads : public ::testing::Test {
 protected:
  // Scripts a single reply with status 200. The tests call it again before each read that is meant
  // to reach the server; tests of refused arguments leave it out, since nothing should be sent.
  void answer(std::string body) { h.server.script({reply{200, std::move(body)}}); }
  // Returns the newest call record. With no record it notes a non-fatal failure and hands back a
  // static empty one, so the returned reference stays valid and the caller's comparisons fail in
  // the ordinary way instead of reading past an empty vector.
  const CallRecord& last() {
    static const CallRecord none;
    if (h.recorder->records.empty()) {
      ADD_FAILURE() << "no call record";
      return none;
    }
    return h.recorder->records.back();
  }
  // The read failed with the violation, and its call record says so.
  template <class T>
  void expectViolation(const Answer<T>& a, const expectedViolation& want) {
    // Must run directly after the read it judges, because the record is taken from last(). It
    // checks three things together: no value is handed out beside the error, the error is the
    // wanted violation, and the call record carries the same detail as the error.
    EXPECT_FALSE(a.value.has_value());
    checkViolation(a.err, want);
    EXPECT_EQ(last().Outcome, kOutcomeContractViolation);
    EXPECT_EQ(last().Detail, want.detail);
  }

  clientHarness h;
  // Carries the correlation that the reads need. Describe sees it arrive at the server as kCaseID,
  // and ArgumentsRefusedBeforeSending shows what happens with a context that has none.
  Context ctx = caseContext();
};

// ---- describe ---------------------------------------------------------------------------------

TEST_F(Reads, Describe) {
  answer(corpus("describe.full.json"));
  Answer<psp::MerchantDescription> a = h.client->Describe(ctx);
  // The streamed text is evaluated only when the assertion fails, so a.err is not dereferenced on
  // success. The same pattern is used throughout the tests below.
  ASSERT_TRUE(a.ok()) << a.err->Text();
  EXPECT_EQ(a.value->ContractVersion, "1.0");
  EXPECT_TRUE(a.value->Capabilities.PartialRefunds);
  EXPECT_TRUE(a.value->Capabilities.CancelSubscription);
  EXPECT_TRUE(a.value->Capabilities.CancelAtPeriodEnd);
  EXPECT_FALSE(a.value->Capabilities.OutcomeCallbacks);
  EXPECT_FALSE(a.value->Capabilities.PaymentAttempts);
  EXPECT_EQ(a.value->Capabilities.Currencies,
            (std::vector<std::string>{"USD", "EUR", "JPY", "KWD"}));
  EXPECT_TRUE(a.value->RefundsToOriginalPaymentMethod);
  EXPECT_EQ(a.receipt.Kind, "description");
  // For a description the digest equals the digest of the normalised value's own JSON encoding,
  // not of the bytes received. A customer's digest is narrower, as
  // CustomerDigestLeavesOutContactPoints shows.
  EXPECT_EQ(a.receipt.Digest, digest(*psp::EncodeJSON(*a.value)));

  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/mp/v1/describe");
  EXPECT_TRUE(seen[0].signatureVerifies);
  EXPECT_EQ(seen[0].header("X-HV-Correlation-Id"), kCaseID);
  EXPECT_EQ(last().Outcome, kOutcomeOK);
  // Ties the receipt to the call record: both must name the same request, so an answer can be
  // traced back to the call that fetched it.
  EXPECT_EQ(a.receipt.RequestID, last().RequestID.String());
  // A read of one thing has no result count. FindCustomers and ListTransactions do set it, and
  // there a count of 0 means an empty answer, not a missing count.
  EXPECT_FALSE(last().ResultCount.has_value());

  // The same answer again: another request id, the same digest.
  answer(corpus("describe.full.json"));
  Answer<psp::MerchantDescription> b = h.client->Describe(ctx);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b.receipt.RequestID, a.receipt.RequestID);
  EXPECT_EQ(b.receipt.Digest, a.receipt.Digest);
}

// The live check's describe: the given correlation travels, and a probe spoils the signature.
TEST_F(Reads, DescribeWithCorrelationAndProbe) {
  // Builds the correlation from a context made with psp::WithCall, then passes it to describe
  // separately from a bare Background context. The header seen by the server can therefore only
  // have come from the explicit argument.
  correlation corr = *readCorrelation(psp::WithCall(
      Context::Background(),
      psp::Call{psp::Channel("system"), psp::CorrelationKind("check"), kActionID, ""}));
  std::vector<seenRequest> seen;
  for (authProbe probe : {probeNone, probeWrongKey, probeStaleTimestamp}) {
    SCOPED_TRACE(static_cast<int>(probe));
    answer(corpus("describe.full.json"));
    Answer<psp::MerchantDescription> a =
        clientInternal::describe(*h.client, Context::Background(), corr, probe);
    // The read succeeds for each of the three probes, because the loopback server notes whether
    // the signature verifies but still sends the scripted 200.
    ASSERT_TRUE(a.ok()) << a.err->Text();
    // The server's list keeps growing over the loop, so back() picks the request just made. It is
    // copied into seen, where indexes 0, 1 and 2 match the order of the probes above.
    seen.push_back(h.server.seen().back());
    EXPECT_EQ(seen.back().header("X-HV-Correlation-Id"), kActionID);
  }
  EXPECT_TRUE(seen[0].signatureVerifies);
  EXPECT_FALSE(seen[1].signatureVerifies);
  // Signed correctly, over a timestamp ten minutes old.
  EXPECT_TRUE(seen[2].signatureVerifies);
  // One second of slack for a clock that ticks between the first and the third request. If the
  // first is stamped 1000 and the third is built at 1001, ten minutes earlier is 401, which is
  // exactly 1000 - 599.
  EXPECT_LE(std::stoll(seen[2].header("X-Halvane-Timestamp")),
            std::stoll(seen[0].header("X-Halvane-Timestamp")) - 599);
}

TEST_F(Reads, DescribeAnswers) {
  // A row either names the violation it expects or leaves fails empty and supplies check. The
  // default for check lets failing rows omit it; a passing row must give one, since the loop calls
  // it without looking and an empty std::function throws.
  struct row {
    const char* name;
    std::function<void(json&)> edit;
    std::optional<expectedViolation> fails;
    std::function<void(const psp::MerchantDescription&)> check{};
  };
  const std::vector<row> rows = {
      {"revision_1_1_with_attempts",
       [](json& j) {
         j["contract_version"] = "1.1";
         j["capabilities"]["payment_attempts"] = true;
       },
       std::nullopt,
       [](const psp::MerchantDescription& d) {
         EXPECT_EQ(d.ContractVersion, "1.1");
         EXPECT_TRUE(d.Capabilities.PaymentAttempts);
       }},
      {"revision_1_9999", [](json& j) { j["contract_version"] = "1.9999"; }, std::nullopt,
       [](const psp::MerchantDescription& d) { EXPECT_EQ(d.ContractVersion, "1.9999"); }},
      // Well formed and unique, so the document accepts it; the code is no longer active.
      {"withdrawn_currency", [](json& j) { j["currencies"].push_back("HRK"); },
       expectedViolation{"unknown_currency",
                         "describe lists a currency that is not an ISO-4217 code"}},
      // Rules the normaliser restates are met first by the document.
      {"revision_2_0", [](json& j) { j["contract_version"] = "2.0"; },
       expectedViolation{"schema_invalid", kSchemaLayer}},
      {"refunds_elsewhere", [](json& j) { j["refunds_to_original_payment_method"] = false; },
       expectedViolation{"schema_invalid", kSchemaLayer}},
      {"no_currencies", [](json& j) { j["currencies"] = json::array(); },
       expectedViolation{"schema_invalid", kSchemaLayer}},
  };
  for (const row& r : rows) {
    // Names the row in any failure message, as the assertions in the loop are shared by all rows.
    SCOPED_TRACE(r.name);
    answer(edited("describe.full.json", r.edit));
    Answer<psp::MerchantDescription> a = h.client->Describe(ctx);
    if (r.fails) {
      expectViolation(a, *r.fails);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.err->Text();
    r.check(*a.value);
  }
}

TEST(ReadRules, DescribeNormaliserAlone) {
  wireDescribe good{"1.2", {}, {"USD"}, true};
  // The unedited value has to pass first. Otherwise a row below could fail for a fault in the base
  // and not for the one it introduces. The other normaliser tests open with the same guard.
  ASSERT_TRUE(good.normalize());
  struct row {
    const char* name;
    std::function<void(wireDescribe&)> edit;
    expectedViolation want;
  };
  for (const row& r : std::vector<row>{
           {"revision",
            [](wireDescribe& w) { w.ContractVersion = "1.01"; },
            {"schema_invalid", "contract_version is not a 1.x revision"}},
           {"refunds",
            [](wireDescribe& w) { w.RefundsToOriginalPaymentMethod = false; },
            {"schema_invalid", "refunds_to_original_payment_method must be true"}},
           {"empty",
            [](wireDescribe& w) { w.Currencies.clear(); },
            {"schema_invalid", "currencies is empty"}},
           {"lower_case",
            [](wireDescribe& w) {
              // Codes are matched as written: "usd" is not folded to USD. The valid entry in front
              // of it also shows that the check goes on past the first code in the list.
              w.Currencies = {"USD", "usd"};
            },
            {"unknown_currency", "describe lists a currency that is not an ISO-4217 code"}},
       }) {
    SCOPED_TRACE(r.name);
    // Each row starts from a fresh copy, so edits do not pile up and a row can be added, dropped
    // or moved without affecting the others.
    wireDescribe w = good;
    r.edit(w);
    checkRule(errorOf(w.normalize()), r.want);
  }
}

// ---- find_customers ---------------------------------------------------------------------------

TEST_F(Reads, FindCustomersSendsOnlyTheGivenValuesInKeyOrder) {
  answer(corpus("customer-candidates.one.json"));
  psp::CustomerQuery q;
  // The fields are set in a different order from the expected body, which is sorted by key:
  // card_last4, email, order_ref. Fields left empty are not sent at all, not even as empty
  // strings. The body is compared as text, so a change in spacing or order would fail too.
  q.OrderRef = "ord_77";
  q.Email = "customer@example.com";
  q.CardLast4 = "4242";
  Answer<std::vector<std::string>> a = h.client->FindCustomers(ctx, q);
  ASSERT_TRUE(a.ok()) << a.err->Text();
  EXPECT_EQ(*a.value, std::vector<std::string>{"cus_1001"});
  EXPECT_EQ(a.receipt.Kind, "customer_candidates");
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/mp/v1/customers/search");
  EXPECT_EQ(seen[0].body,
            R"({"card_last4":"4242","email":"customer@example.com","order_ref":"ord_77"})");
  EXPECT_TRUE(seen[0].signatureVerifies);
}

TEST_F(Reads, FindCustomersCandidates) {
  // An answer may list the same reference more than once. Duplicates are dropped and each
  // reference keeps the place where it first appeared, so cus_2, cus_1, cus_2, cus_3, cus_1
  // becomes cus_2, cus_1, cus_3. No candidates is a success with an empty list, not an error.
  struct row {
    const char* name;
    std::vector<const char*> listed;
    std::vector<std::string> want;
  };
  for (const row& r : std::vector<row>{
           {"none", {}, {}},
           {"twice", {"cus_1", "cus_1"}, {"cus_1"}},
           {"first_place_kept",
            {"cus_2", "cus_1", "cus_2", "cus_3", "cus_1"},
            {"cus_2", "cus_1", "cus_3"}},
       }) {
    SCOPED_TRACE(r.name);
    json body{{"candidates", json::array()}};
    for (const char* ref : r.listed) body["candidates"].push_back({{"customer_ref", ref}});
    answer(body.dump());
    Answer<std::vector<std::string>> a =
        h.client->FindCustomers(ctx, psp::CustomerQuery{.Email = "customer@example.com"});
    ASSERT_TRUE(a.ok()) << a.err->Text();
    EXPECT_EQ(*a.value, r.want);
    EXPECT_EQ(last().Outcome, kOutcomeOK);
    // The count is taken after duplicates are removed: the row with five listed references records
    // 3, and the row with the same one twice records 1.
    EXPECT_EQ(last().ResultCount, static_cast<std::int64_t>(r.want.size()));
  }

  // One card-shaped reference spoils the whole answer, and the good first candidate is not
  // returned either. The refusal comes from the schema layer, yet its detail is
  // card_number_in_field and not the general schema_invalid, so callers can tell this case apart.
  answer(R"({"candidates":[{"customer_ref":"cus_1"},{"customer_ref":"cus_4111111111111111"}]})");
  expectViolation(h.client->FindCustomers(ctx, psp::CustomerQuery{.CustomerRef = "cus_1"}),
                  {"card_number_in_field", kSchemaLayer});
}

TEST_F(Reads, FindCustomersRefusesAQueryBeforeSending) {
  // The text is checked only up to this prefix, because the reason that follows differs from row
  // to row.
  const std::string prefix = psp::ErrInvalidRequest.Text() + ": customer query: ";
  // The rows are an empty query, a phone without its plus sign and country code, five digits for
  // the last four, a slash in a reference, and a text that is no address. Each later row sets one
  // field only, so that field alone must cause the refusal.
  for (const psp::CustomerQuery& q : std::vector<psp::CustomerQuery>{
           {},
           {.Phone = "5321234567"},
           {.CardLast4 = "42424"},
           {.TransactionRef = "ch/1001"},
           {.Email = "not an address"},
       }) {
    // The rows have no names, so the trace prints the query itself.
    SCOPED_TRACE((json{{"email", q.Email},
                       {"phone", q.Phone},
                       {"last4", q.CardLast4},
                       {"transaction_ref", q.TransactionRef}}
                      .dump()));
    Answer<std::vector<std::string>> a = h.client->FindCustomers(ctx, q);
    ASSERT_TRUE(a.err);
    EXPECT_FALSE(a.value);
    EXPECT_TRUE(Is(*a.err, psp::ErrInvalidRequest));
    EXPECT_EQ(a.err->Text().rfind(prefix, 0), 0u) << a.err->Text();
  }
  // Checked once after the loop, over all the rows: a refused query leaves neither a request on
  // the server nor a call record.
  EXPECT_TRUE(h.server.seen().empty());
  EXPECT_TRUE(h.recorder->records.empty());
}

// ---- get_customer -----------------------------------------------------------------------------

TEST_F(Reads, GetCustomer) {
  answer(corpus("customer.with-history.json"));
  Answer<psp::Customer> a = h.client->GetCustomer(ctx, "cus_1001");
  ASSERT_TRUE(a.ok()) << a.err->Text();
  const psp::Customer& c = *a.value;
  EXPECT_EQ(c.ProviderID, "cus_1001");
  EXPECT_EQ(c.Emails,
            (std::vector<std::string>{"customer@example.com", "billing@shop.example.org"}));
  // Phones are kept in E.164 form, with the plus sign; a number such as 05321234567 is refused in
  // GetCustomerAnswers.
  EXPECT_EQ(c.Phones, std::vector<std::string>{"+905321234567"});
  EXPECT_EQ(c.AccountStatus, "active");
  EXPECT_EQ(FormatWire(c.AccountCreatedAt), "2024-03-02T09:15:00Z");
  // The first prior refund carries a key of another tenant: kept, with an empty key.
  ASSERT_EQ(c.PriorRefunds.size(), 2u);
  EXPECT_EQ(c.PriorRefunds[0].IdempotencyKey, "");
  EXPECT_EQ(c.PriorRefunds[0].Amount, (money::Amount{1999, "USD"}));
  EXPECT_FALSE(c.PriorRefunds[0].ReversedAt.has_value());
  ASSERT_EQ(c.PriorChargebacks.size(), 1u);
  EXPECT_EQ(c.PriorChargebacks[0].Status, "won");
  EXPECT_EQ(c.PriorChargebacks[0].Amount, (money::Amount{4999, "USD"}));
  // Attribute values keep their JSON kind: a text, a whole number and a boolean come back as
  // string, int64 and bool. The expected values spell the type out for that reason. A fractional
  // number has no place here and is refused in GetCustomerAnswers.
  EXPECT_EQ(c.Attributes.at("loyalty_tier"), psp::AttributeValue(std::string("gold")));
  EXPECT_EQ(c.Attributes.at("lifetime_orders"), psp::AttributeValue(std::int64_t{42}));
  EXPECT_EQ(c.Attributes.at("email_verified"), psp::AttributeValue(true));
  EXPECT_EQ(a.receipt.Kind, "customer");

  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/mp/v1/customers/cus_1001");
}

TEST_F(Reads, PriorRefundKeys) {
  // Only a key that starts with our own tenant and a colon is handed on, with that prefix removed.
  // In the other cases the key becomes empty but the refund itself stays, which the size check
  // below confirms. A key that is nothing but the prefix also gives an empty key, the same result
  // as null.
  struct row {
    const char* name;
    // Held as json and not as a string, so that a row can hold null as well as a text.
    json key;
    std::string want;
  };
  for (const row& r : std::vector<row>{
           {"ours", kOurKey, "staff:act_1"},
           {"only_our_prefix", std::string(kTenant) + ":", ""},
           {"another_tenant", "0199a3c1-0a0b-7c0d-8e0f-101112131415:staff:act_1", ""},
           {"no_tenant", "act_1", ""},
           {"null", nullptr, ""},
       }) {
    SCOPED_TRACE(r.name);
    answer(edited("customer.with-history.json",
                  [&](json& j) { j["prior_refunds"][0]["idempotency_key"] = r.key; }));
    Answer<psp::Customer> a = h.client->GetCustomer(ctx, "cus_1001");
    ASSERT_TRUE(a.ok()) << a.err->Text();
    ASSERT_EQ(a.value->PriorRefunds.size(), 2u);
    EXPECT_EQ(a.value->PriorRefunds[0].IdempotencyKey, r.want);
  }
}

TEST_F(Reads, GetCustomerAnswers) {
  // The expected cause tells which layer refused the answer. Rows with kSchemaLayer are stopped by
  // the document before the normaliser runs; rows with a full sentence passed the document and
  // were caught by the normaliser or by the comparison with the customer asked for.
  struct row {
    const char* name;
    std::function<void(json&)> edit;
    expectedViolation want;
  };
  const std::vector<row> rows = {
      {"another_customer",
       [](json& j) { j["customer_ref"] = "cus_2002"; },
       {"target_mismatch", "another customer than the one asked for"}},
      // What the document cannot see.
      {"card_number_as_email",
       [](json& j) { j["emails"][1] = "4111111111111111@example.com"; },
       {"card_number_in_field", "email holds a card number"}},
      {"card_number_in_attribute_name",
       [](json& j) { j["attributes"]["a4111111111111111"] = 1; },
       {"card_number_in_field", "attribute name holds a card number"}},
      {"fractional_attribute",
       [](json& j) { j["attributes"]["ratio"] = 1.5; },
       {"schema_invalid", kSchemaLayer}},
      {"withdrawn_chargeback_currency",
       [](json& j) { j["prior_chargebacks"][0]["amount"]["currency"] = "HRK"; },
       {"unknown_currency", "currency is not an active ISO-4217 code"}},
      {"zero_prior_refund",
       [](json& j) { j["prior_refunds"][1]["amount"]["amount_minor"] = 0; },
       {"schema_invalid", kSchemaLayer}},
      // Restated by the normaliser, refused first by the document.
      {"phone_not_e164",
       [](json& j) { j["phones"][0] = "05321234567"; },
       {"schema_invalid", kSchemaLayer}},
      {"status_unknown",
       [](json& j) { j["account_status"] = "suspended"; },
       {"schema_invalid", kSchemaLayer}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    answer(edited("customer.with-history.json", r.edit));
    // The requested reference stays cus_1001 in all rows, so the row that renames the customer in
    // the answer is a mismatch with the request and not a malformed answer.
    expectViolation(h.client->GetCustomer(ctx, "cus_1001"), r.want);
  }

  // An amount written as a fraction passes the document (its value is whole) but not the rule.
  answer(replaced(corpus("customer.with-history.json"), "\"amount_minor\": 500",
                  "\"amount_minor\": 500.0"));
  expectViolation(h.client->GetCustomer(ctx, "cus_1001"),
                  {"amount_not_integer", "amount_minor is not an integer token"});
}

TEST(ReadRules, CustomerNormaliserAlone) {
  // The smallest customer the normaliser accepts: a reference, a status and a creation time. Empty
  // lists of contacts, refunds and chargebacks are valid.
  wireCustomer good;
  good.CustomerRef = "cus_1";
  good.AccountStatus = "active";
  good.AccountCreatedAt = "2024-03-02T09:15:00Z";
  ASSERT_TRUE(good.normalize(kTenant));
  struct row {
    const char* name;
    std::function<void(wireCustomer&)> edit;
    expectedViolation want;
  };
  for (const row& r : std::vector<row>{
           {"phone",
            [](wireCustomer& w) {
              // The first phone is valid, so the row passes only if the check reaches the second
              // entry.
              w.Phones = {"+905321234567", "05321234567"};
            },
            {"schema_invalid", "a phone is not E.164"}},
           {"status",
            [](wireCustomer& w) { w.AccountStatus = "Active"; },
            {"schema_invalid", "account_status is not one of its values"}},
           {"chargeback_status",
            [](wireCustomer& w) {
              // The chargeback's time and amount are valid, which leaves the status as the only
              // possible cause.
              w.PriorChargebacks = {{"2026-02-10T08:00:00Z", {"1", "USD"}, "reversed"}};
            },
            {"schema_invalid", "chargeback status is not one of its values"}},
           {"created_without_offset",
            [](wireCustomer& w) { w.AccountCreatedAt = "2024-03-02T09:15:00"; },
            {"schema_invalid", "timestamp is not RFC 3339"}},
       }) {
    SCOPED_TRACE(r.name);
    wireCustomer w = good;
    r.edit(w);
    checkRule(errorOf(w.normalize(kTenant)), r.want);
  }
}

TEST_F(Reads, CustomerDigestLeavesOutContactPoints) {
  // Runs one read of the corpus customer with the edit applied. It uses EXPECT and not ASSERT
  // because the lambda returns a value, which a fatal assertion does not allow.
  auto read = [&](const std::function<void(json&)>& edit) {
    answer(edited("customer.with-history.json", edit));
    Answer<psp::Customer> a = h.client->GetCustomer(ctx, "cus_1001");
    EXPECT_TRUE(a.ok()) << a.err->Text();
    return a;
  };
  Answer<psp::Customer> base = read(nullptr);
  Answer<psp::Customer> otherEmail = read([](json& j) { j["emails"][0] = "new@example.com"; });
  // Removes the phones altogether instead of changing one, so the digest must ignore how many
  // contact points there are and not only what they say.
  Answer<psp::Customer> otherPhone = read([](json& j) { j["phones"] = json::array(); });
  Answer<psp::Customer> closed = read([](json& j) { j["account_status"] = "closed"; });
  // Guards the comparisons below: if the digests were empty, they would be equal without proving
  // anything.
  ASSERT_EQ(base.receipt.Digest.size(), 64u);
  // Shows that the edit did reach the returned value. Without it, equal digests could just mean
  // that the same answer was read twice.
  EXPECT_EQ(otherEmail.value->Emails[0], "new@example.com");
  EXPECT_EQ(otherEmail.receipt.Digest, base.receipt.Digest);
  EXPECT_EQ(otherPhone.receipt.Digest, base.receipt.Digest);
  // The counterpart to the two equal digests: a change outside the contact points must still move
  // the digest.
  EXPECT_NE(closed.receipt.Digest, base.receipt.Digest);
}

// ---- transactions -----------------------------------------------------------------------------

TEST_F(Reads, FetchTransaction) {
  answer(corpus("transaction.renewal.json"));
  Answer<psp::Transaction> a = h.client->FetchTransaction(ctx, "ch_1001");
  ASSERT_TRUE(a.ok()) << a.err->Text();
  const psp::Transaction& t = *a.value;
  EXPECT_EQ(t.ProviderID, "ch_1001");
  EXPECT_EQ(t.CustomerProviderID, "cus_1001");
  EXPECT_EQ(t.SubscriptionProviderID, "sub_1001");
  // The key must be present in the answer, as FetchTransactionAnswers refuses one without it, but
  // a charge without an order reference normalises to an empty string.
  EXPECT_EQ(t.OrderRef, "");
  EXPECT_EQ(t.Amount, (money::Amount{1999, "USD"}));
  // Both refunds count, the reversed one included.
  EXPECT_EQ(t.Refunded, (money::Amount{800, "USD"}));
  // This state is derived, not read from the answer: 800 of 1999 has been refunded. The wire has
  // no such state, and TransactionNormaliserAlone shows even "refunded" being refused there.
  // TransactionStates covers the rules in full.
  EXPECT_EQ(t.State, psp::kTransactionPartiallyRefunded);
  EXPECT_EQ(t.Description, "Pro plan, monthly renewal");
  EXPECT_EQ(t.CardLast4, "4242");
  EXPECT_EQ(t.CardBrand, "visa");
  EXPECT_EQ(FormatWire(t.OccurredAt), "2026-10-15T00:00:05Z");
  EXPECT_EQ(t.ProductType, "subscription");
  EXPECT_EQ(t.ChargeType, "renewal");
  EXPECT_EQ(t.Processor, "card_acquirer");
  EXPECT_EQ(t.RefundRoute, "provider");
  ASSERT_EQ(t.Refunds.size(), 2u);
  // A reversed refund stays in the list with its reversal time, so a caller can tell it apart even
  // though the refunded total includes it.
  EXPECT_TRUE(t.Refunds[0].ReversedAt.has_value());
  EXPECT_EQ(t.Refunds[0].IdempotencyKey, "");  // another tenant's
  EXPECT_FALSE(t.Settlement.has_value());
  EXPECT_EQ(t.Attributes.at("billing_attempt"), psp::AttributeValue(std::int64_t{1}));
  EXPECT_EQ(a.receipt.Kind, "transaction");
  EXPECT_FALSE(last().ResultCount.has_value());
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/mp/v1/transactions/ch_1001");

  answer(corpus("transaction.app-store-jpy.json"));
  Answer<psp::Transaction> jpy = h.client->FetchTransaction(ctx, "ch_1100");
  ASSERT_TRUE(jpy.ok()) << jpy.err->Text();
  EXPECT_EQ(jpy.value->State, psp::kTransactionSucceeded);
  // With no refunds the total is zero in the charge's own currency, not an amount without a
  // currency.
  EXPECT_EQ(jpy.value->Refunded, (money::Amount{0, "JPY"}));
  EXPECT_EQ(jpy.value->OrderRef, "ord-2026-10-20-0042");
  EXPECT_EQ(jpy.value->CardLast4, "");
  EXPECT_EQ(jpy.value->SubscriptionProviderID, "");
  ASSERT_TRUE(jpy.value->Settlement.has_value());
  // The settlement may be in another currency than the charge, here USD for a charge in JPY.
  // Refunds have no such freedom: one in another currency than the charge fails the read.
  EXPECT_EQ(jpy.value->Settlement->Amount, (money::Amount{649, "USD"}));
  EXPECT_EQ(jpy.value->Settlement->Rate, "");
  // The offset the merchant wrote is kept with the time, so it formats as +09:00 and is not turned
  // into UTC.
  EXPECT_EQ(FormatRFC3339(jpy.value->OccurredAt), "2026-10-20T18:45:00+09:00");
}

TEST_F(Reads, TransactionStates) {
  // The state is settled in this order. A dispute wins over everything, then failed and pending
  // are passed on whatever was refunded. Only after that does the refunded total decide: zero is
  // succeeded, less than the amount is partially refunded, the full amount or more is refunded.
  // The total itself is reported in each case, whatever the state.
  struct row {
    const char* name;
    std::function<void(json&)> edit;
    psp::TransactionState state;
    std::int64_t refunded;
  };
  const std::vector<row> rows = {
      {"no_refunds", [](json& j) { j["refunds"] = json::array(); }, psp::kTransactionSucceeded, 0},
      {"refunded_in_full",
       [](json& j) {
         // 1500 + 499 = 1999, exactly the amount of the charge, so this is the lower edge of
         // "refunded in full", reached by two refunds together. One unit less would be a partial
         // refund.
         j["refunds"] = {refund(1500, "USD", kOurKey), refund(499, "USD")};
       },
       psp::kTransactionRefunded, 1999},
      {"refunded_beyond", [](json& j) { j["refunds"] = {refund(2500, "USD")}; },
       psp::kTransactionRefunded, 2500},
      {"disputed_over_refunded",
       [](json& j) {
         // The refund alone would make this refunded in full; the dispute has to win over it.
         j["disputed"] = true;
         j["refunds"] = {refund(1999, "USD")};
       },
       psp::kTransactionDisputed, 1999},
      {"disputed_failed",
       [](json& j) {
         // The refunds are left as the corpus has them, which is why the expected total is still
         // 800.
         j["disputed"] = true;
         j["state"] = "failed";
       },
       psp::kTransactionDisputed, 800},
      {"failed_with_refunds",
       [](json& j) {
         j["state"] = "failed";
         j["refunds"] = {refund(1999, "USD")};
       },
       psp::kTransactionFailed, 1999},
      {"pending", [](json& j) { j["state"] = "pending"; }, psp::kTransactionPending, 800},
      {"zero_with_a_refund",
       [](json& j) {
         // A charge of zero is an exception to comparing totals. The refund of 1 is more than the
         // amount, which elsewhere means refunded in full, but here the expected state is
         // partially refunded.
         j["amount"]["amount_minor"] = 0;
         j["refunds"] = {refund(1, "USD")};
       },
       psp::kTransactionPartiallyRefunded, 1},
      {"zero_without_refunds",
       [](json& j) {
         // The other half of the zero case: 0 refunded equals the amount of 0, yet the state is
         // succeeded, because without refunds nothing counts as given back.
         j["amount"]["amount_minor"] = 0;
         j["refunds"] = json::array();
       },
       psp::kTransactionSucceeded, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    answer(edited("transaction.renewal.json", r.edit));
    Answer<psp::Transaction> a = h.client->FetchTransaction(ctx, "ch_1001");
    ASSERT_TRUE(a.ok()) << a.err->Text();
    EXPECT_EQ(a.value->State, r.state);
    EXPECT_EQ(a.value->Refunded, (money::Amount{r.refunded, "USD"}));
  }
}

TEST_F(Reads, FetchTransactionAnswers) {
  // The largest value an amount can hold, used to bring the sum of the refunds to its limit.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct row {
    const char* name;
    std::function<void(json&)> edit;
    expectedViolation want;
  };
  const std::vector<row> rows = {
      {"refund_in_another_currency",
       [](json& j) { j["refunds"][1]["amount"]["currency"] = "EUR"; },
       {"currency_mismatch", "a refund is not in the charge's currency"}},
      {"refunds_overflow",
       [&](json& j) {
         // The first refund fills int64 completely, and adding 1 for the second would overflow.
         // The charge is raised to the same value so that it is valid by itself. The read must
         // fail with a violation and not report a wrapped total.
         j["amount"]["amount_minor"] = kMax;
         j["refunds"] = {refund(kMax, "USD"), refund(1, "USD")};
       },
       {"amount_overflow", "refunds overflow int64"}},
      {"withdrawn_currency",
       [](json& j) { j["amount"]["currency"] = "HRK"; },
       {"unknown_currency", "currency is not an active ISO-4217 code"}},
      {"withdrawn_settlement_currency",
       [](json& j) {
         // The settlement amount goes through the same currency rule as the charge, even though
         // the charge itself is in order here.
         j["settlement"] = {{"amount", money(649, "HRK")}};
       },
       {"unknown_currency", "currency is not an active ISO-4217 code"}},
      {"another_transaction",
       [](json& j) { j["transaction_ref"] = "ch_1002"; },
       {"target_mismatch", "another transaction than the one asked for"}},
      {"card_number_as_processor",
       [](json& j) { j["processor"] = "4111111111111111"; },
       {"card_number_in_field", "processor holds a card number"}},
      // Restated by the normaliser, refused first by the document.
      {"five_digit_last4",
       [](json& j) { j["card_last4"] = "42424"; },
       {"schema_invalid", kSchemaLayer}},
      {"description_201",
       [](json& j) { j["description"] = std::string(201, 'x'); },
       {"schema_invalid", kSchemaLayer}},
      {"created_without_offset",
       [](json& j) { j["created_at"] = "2026-10-15T00:00:05"; },
       {"schema_invalid", kSchemaLayer}},
      {"order_ref_missing",
       [](json& j) { j.erase("order_ref"); },
       {"schema_invalid", kSchemaLayer}},
      {"card_shaped_order_ref",
       [](json& j) { j["order_ref"] = "ord_4111111111111111"; },
       {"card_number_in_field", kSchemaLayer}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    answer(edited("transaction.renewal.json", r.edit));
    expectViolation(h.client->FetchTransaction(ctx, "ch_1001"), r.want);
  }

  // All three tokens have the value 1999: 1.999e3 is 1.999 times 1000, and 1999e0 is 1999 times 1.
  // They are refused for how they are written, as an amount has to be a plain integer without a
  // decimal point or exponent. The answer is edited as text so that the JSON library cannot
  // rewrite the token.
  for (const char* token : {"1999.0", "1.999e3", "1999e0"}) {
    SCOPED_TRACE(token);
    answer(replaced(corpus("transaction.renewal.json"), "\"amount_minor\": 1999",
                    std::string("\"amount_minor\": ") + token));
    expectViolation(h.client->FetchTransaction(ctx, "ch_1001"),
                    {"amount_not_integer", "amount_minor is not an integer token"});
  }
}

TEST_F(Reads, TransactionTexts) {
  // A card number in the description is masked; the read does not fail.
  answer(edited("transaction.renewal.json",
                [](json& j) { j["description"] = "Paid with 4111 1111 1111 1111, thanks"; }));
  Answer<psp::Transaction> a = h.client->FetchTransaction(ctx, "ch_1001");
  ASSERT_TRUE(a.ok()) << a.err->Text();
  // Two checks belong together: the marker is there, and none of the number's first group is left.
  // Free text is masked in this way, whereas a card number in a field such as processor fails the
  // read.
  EXPECT_NE(a.value->Description.find("[card number removed]"), std::string::npos)
      << a.value->Description;
  EXPECT_EQ(a.value->Description.find("4111"), std::string::npos) << a.value->Description;

  // 200 characters of two bytes each are within the limit.
  std::string wide;
  // This comes to 400 bytes, so a limit counted in bytes would refuse it.
  // TransactionNormaliserAlone has the matching case with one character more, which must fail.
  for (int i = 0; i < 200; i++) wide += "\xC3\xA9";
  answer(edited("transaction.renewal.json", [&](json& j) { j["description"] = wide; }));
  Answer<psp::Transaction> b = h.client->FetchTransaction(ctx, "ch_1001");
  ASSERT_TRUE(b.ok()) << b.err->Text();
  EXPECT_EQ(b.value->Description, wide);

  // A null description is allowed and becomes an empty string, so callers do not have to tell null
  // and empty apart.
  answer(edited("transaction.renewal.json", [](json& j) { j["description"] = nullptr; }));
  Answer<psp::Transaction> c = h.client->FetchTransaction(ctx, "ch_1001");
  ASSERT_TRUE(c.ok()) << c.err->Text();
  EXPECT_EQ(c.value->Description, "");
}

TEST(ReadRules, TransactionNormaliserAlone) {
  // A minimal valid charge. The card fields, description, product type and order reference stay
  // unset, which shows that the normaliser does not need them.
  wireTransaction good;
  good.TransactionRef = "ch_1";
  good.CustomerRef = "cus_1";
  good.State = "succeeded";
  // On the wire record the amount is the text of the number, not a number. That keeps the
  // spelling, so 1999 can still be told from 1999.0 after the JSON has been parsed.
  good.Amount = {"1999", "USD"};
  good.CreatedAt = "2026-10-15T00:00:05Z";
  good.ChargeType = "one_time";
  good.Processor = "card_acquirer";
  good.RefundRoute = "provider";
  ASSERT_TRUE(normalizeTransaction(good, kTenant));
  std::string wide;
  // 201 characters, one over the limit that TransactionTexts shows to be accepted.
  for (int i = 0; i < 201; i++) wide += "\xC3\xA9";
  struct row {
    const char* name;
    std::function<void(wireTransaction&)> edit;
    expectedViolation want;
  };
  // These causes can only be seen by calling the normaliser directly. Through a client the
  // document refuses some of the same edits first and with another detail: five digits in
  // card_last4 give schema_invalid there, but card_number_in_field here.
  for (const row& r : std::vector<row>{
           {"last4",
            [](wireTransaction& w) { w.CardLast4 = "42424"; },
            {"card_number_in_field", "card_last4 is not four digits"}},
           {"brand",
            [](wireTransaction& w) { w.CardBrand = "Visa"; },
            {"schema_invalid", "card_brand is not a brand code"}},
           {"description",
            [&](wireTransaction& w) { w.Description = wide; },
            {"schema_invalid", "description is longer than 200 characters"}},
           {"state",
            [](wireTransaction& w) { w.State = "refunded"; },
            {"schema_invalid", "state is not one of its values"}},
           {"charge_type",
            [](wireTransaction& w) { w.ChargeType = "gift"; },
            {"schema_invalid", "charge_type is not one of its values"}},
           {"refund_route",
            [](wireTransaction& w) { w.RefundRoute = "manual"; },
            {"schema_invalid", "refund_route is not one of its values"}},
           {"product_type",
            [](wireTransaction& w) { w.ProductType = "Subscription"; },
            {"schema_invalid", "product_type is not a label"}},
           {"required_ref_empty",
            [](wireTransaction& w) { w.CustomerRef = ""; },
            {"schema_invalid", "customer_ref is not a reference"}},
           // The fields are checked before the amounts.
           {"brand_before_amount",
            [](wireTransaction& w) {
              // Both fields are wrong, so the result shows which is checked first. Looking at the
              // amount before the brand would give unknown_currency.
              w.CardBrand = "VISA";
              w.Amount.Currency = "HRK";
            },
            {"schema_invalid", "card_brand is not a brand code"}},
       }) {
    SCOPED_TRACE(r.name);
    wireTransaction w = good;
    r.edit(w);
    checkRule(errorOf(normalizeTransaction(w, kTenant)), r.want);
  }
}

TEST_F(Reads, ListTransactions) {
  answer(corpus("transaction-list.recent.json"));
  Answer<psp::TransactionList> a = h.client->ListTransactions(ctx, "cus_1001");
  ASSERT_TRUE(a.ok()) << a.err->Text();
  ASSERT_EQ(a.value->Transactions.size(), 2u);
  ASSERT_EQ(a.value->Subscriptions.size(), 2u);
  // The order of the answer is kept: the charge with the higher reference comes first, as the
  // merchant listed it.
  EXPECT_EQ(a.value->Transactions[0].ProviderID, "ch_1100");
  EXPECT_EQ(a.value->Transactions[1].State, psp::kTransactionPartiallyRefunded);
  EXPECT_EQ(a.value->Subscriptions[1].ProviderID, "sub_0900");
  EXPECT_EQ(a.value->Subscriptions[1].Price, (money::Amount{9900, "USD"}));
  EXPECT_EQ(a.receipt.Kind, "transaction_list");
  EXPECT_EQ(last().Outcome, kOutcomeOK);
  // Transactions and subscriptions are counted together: 2 + 2 = 4.
  EXPECT_EQ(last().ResultCount, 4);
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/mp/v1/customers/cus_1001/transactions");

  answer(corpus("transaction-list.empty.json"));
  Answer<psp::TransactionList> none = h.client->ListTransactions(ctx, "cus_1001");
  ASSERT_TRUE(none.ok()) << none.err->Text();
  EXPECT_TRUE(none.value->Transactions.empty());
  // An empty list is still a successful read, so the count is present and zero. A failed read has
  // no count at all, as ListTransactionsAnswers checks.
  EXPECT_EQ(last().ResultCount, 0);
}

TEST_F(Reads, ListTransactionsAnswers) {
  // One bad entry fails the whole list; the good entries beside it are not returned. Several rows
  // edit the second entry, so a check that stopped after the first would not pass.
  struct row {
    const char* name;
    std::function<void(json&)> edit;
    expectedViolation want;
  };
  const std::vector<row> rows = {
      // Every transaction is the customer's: one subscription of another fails the whole list.
      {"subscription_of_another",
       [](json& j) { j["subscriptions"][1]["customer_ref"] = "cus_2002"; },
       {"target_mismatch", "a listed subscription belongs to another customer"}},
      {"transaction_of_another",
       [](json& j) { j["transactions"][1]["customer_ref"] = "cus_2002"; },
       {"target_mismatch", "a listed transaction belongs to another customer"}},
      // Transactions are read before subscriptions.
      {"both_wrong",
       [](json& j) {
         // Two faults in one answer. The wrong currency sits in the second transaction and the
         // foreign customer in the first subscription, yet the currency is what gets reported, so
         // the transactions are gone through completely before the subscriptions.
         j["subscriptions"][0]["customer_ref"] = "cus_2002";
         j["transactions"][1]["refunds"][0]["amount"]["currency"] = "EUR";
       },
       {"currency_mismatch", "a refund is not in the charge's currency"}},
      {"listed_subscription_rule",
       [](json& j) {
         j["subscriptions"][0]["price"] = {{"amount_minor", 1}, {"currency", "HRK"}};
       },
       {"unknown_currency", "currency is not an active ISO-4217 code"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    answer(edited("transaction-list.recent.json", r.edit));
    Answer<psp::TransactionList> a = h.client->ListTransactions(ctx, "cus_1001");
    expectViolation(a, r.want);
    // There is no count of the entries read before the fault either.
    EXPECT_FALSE(last().ResultCount.has_value());
  }
}

// ---- get_subscription -------------------------------------------------------------------------

TEST_F(Reads, GetSubscriptionNeedsTheCancelCapability) {
  const std::string text =
      psp::ErrNotSupported.Text() + ": get_subscription needs the cancel_subscription capability";
  auto withoutCancel = clientWith(h, cancelCaps(false));
  // Runs the same checks for a client whose capabilities were never declared and for one that
  // declares them without cancelling. Both must give the same error with the same text.
  for (const auto& [name, client] :
       std::vector<std::pair<const char*, std::shared_ptr<const Client>>>{
           {"never_declared", h.client}, {"declared_without", withoutCancel}}) {
    SCOPED_TRACE(name);
    // The gate comes before everything else, the correlation and the reference included.
    for (const Context& c : {ctx, Context::Background()}) {
      // The reference has a slash, and in the second round the context has no correlation. Either
      // one would give ErrInvalidRequest, so getting ErrNotSupported proves that the capability is
      // checked first. ArgumentsRefusedBeforeSending covers the other errors with a client that
      // passes this gate.
      Answer<psp::Subscription> a = client->GetSubscription(c, "sub/1001");
      ASSERT_TRUE(a.err);
      EXPECT_TRUE(Is(*a.err, psp::ErrNotSupported));
      EXPECT_EQ(a.err->Text(), text);
    }
  }
  EXPECT_TRUE(h.server.seen().empty());
  EXPECT_TRUE(h.recorder->records.empty());
}

TEST_F(Reads, GetSubscription) {
  // The harness's own client has no cancel capability, so it would be refused before sending. This
  // second client shares its server and recorder.
  auto client = clientWith(h, cancelCaps());
  answer(corpus("subscription.active.json"));
  Answer<psp::Subscription> a = client->GetSubscription(ctx, "sub_1001");
  ASSERT_TRUE(a.ok()) << a.err->Text();
  const psp::Subscription& s = *a.value;
  EXPECT_EQ(s.ProviderID, "sub_1001");
  EXPECT_EQ(s.CustomerProviderID, "cus_1001");
  EXPECT_EQ(s.State, psp::kSubscriptionActive);
  EXPECT_FALSE(s.CancelAtPeriodEnd);
  ASSERT_TRUE(s.CurrentPeriodEnd.has_value());
  EXPECT_EQ(FormatWire(*s.CurrentPeriodEnd), "2026-11-15T00:00:00Z");
  EXPECT_EQ(s.BillingInterval.Unit, "month");
  EXPECT_EQ(s.BillingInterval.Count, 1);
  EXPECT_EQ(s.PlanRef, "plan_pro_monthly");
  EXPECT_EQ(s.RenewalCount, 9);
  ASSERT_TRUE(s.LastCharge.has_value());
  EXPECT_EQ(s.LastCharge->TransactionProviderID, "ch_1001");
  EXPECT_EQ(s.LastCharge->Amount, (money::Amount{1999, "USD"}));
  // A 1.0 answer has none of the 1.2 fields.
  EXPECT_FALSE(s.CanceledAt.has_value());
  EXPECT_FALSE(s.Price.has_value());
  EXPECT_EQ(s.PlanName, "");
  EXPECT_EQ(s.Attributes.at("channel"), psp::AttributeValue(std::string("web")));
  EXPECT_EQ(a.receipt.Kind, "subscription");
  auto seen = h.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/mp/v1/subscriptions/sub_1001");

  answer(corpus("subscription.canceled-with-price.json"));
  Answer<psp::Subscription> b = client->GetSubscription(ctx, "sub_0900");
  ASSERT_TRUE(b.ok()) << b.err->Text();
  EXPECT_EQ(b.value->State, psp::kSubscriptionCanceled);
  // Compares the optional with a plain amount: a missing price is simply unequal and fails the
  // check, without being dereferenced.
  EXPECT_EQ(b.value->Price, (money::Amount{9900, "USD"}));
  EXPECT_EQ(b.value->PlanName, "Basic (yearly)");
  ASSERT_TRUE(b.value->CanceledAt.has_value());
  EXPECT_EQ(FormatWire(*b.value->CanceledAt), "2025-03-10T14:22:00Z");
  EXPECT_FALSE(b.value->TrialEnd.has_value());
}

TEST_F(Reads, GetSubscriptionAnswers) {
  auto client = clientWith(h, cancelCaps());
  // The merchant's phase and the state handed on differ in one word: "trial" on the wire becomes
  // trialing. The wire form has to be the merchant's own, so a phase of "trialing" is refused.
  struct row {
    const char* name;
    std::function<void(json&)> edit;
    std::optional<expectedViolation> fails;
    std::function<void(const psp::Subscription&)> check{};
  };
  const std::vector<row> rows = {
      {"trial", [](json& j) { j["phase"] = "trial"; }, std::nullopt,
       [](const psp::Subscription& s) { EXPECT_EQ(s.State, psp::kSubscriptionTrialing); }},
      {"past_due", [](json& j) { j["phase"] = "past_due"; }, std::nullopt,
       [](const psp::Subscription& s) { EXPECT_EQ(s.State, psp::kSubscriptionPastDue); }},
      {"nothing_charged_yet", [](json& j) { j["last_charge"] = nullptr; }, std::nullopt,
       [](const psp::Subscription& s) { EXPECT_FALSE(s.LastCharge.has_value()); }},
      {"plan_name_with_card_number", [](json& j) { j["plan_name"] = "Plan 4111111111111111"; },
       std::nullopt,
       [](const psp::Subscription& s) {
         // The plan name is free text and is masked like a transaction's description, so the read
         // succeeds. The same kind of number in an attribute name fails the read instead.
         EXPECT_EQ(s.PlanName.find("4111"), std::string::npos) << s.PlanName;
       }},
      {"another_subscription", [](json& j) { j["subscription_ref"] = "sub_1002"; },
       expectedViolation{"target_mismatch", "another subscription than the one asked for"}},
      {"withdrawn_price_currency", [](json& j) { j["price"] = money(9900, "HRK"); },
       expectedViolation{"unknown_currency", "currency is not an active ISO-4217 code"}},
      {"card_number_in_attribute_name",
       [](json& j) { j["attributes"]["b4111111111111111"] = true; },
       expectedViolation{"card_number_in_field", "attribute name holds a card number"}},
      // Restated by the normaliser, refused first by the document.
      {"trialing_on_the_wire", [](json& j) { j["phase"] = "trialing"; },
       expectedViolation{"schema_invalid", kSchemaLayer}},
      {"interval_366", [](json& j) { j["billing_interval"]["count"] = 366; },
       expectedViolation{"schema_invalid", kSchemaLayer}},
      {"renewals_100001", [](json& j) { j["renewal_count"] = 100001; },
       expectedViolation{"schema_invalid", kSchemaLayer}},
      {"empty_plan_name", [](json& j) { j["plan_name"] = ""; },
       expectedViolation{"schema_invalid", kSchemaLayer}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    answer(edited("subscription.active.json", r.edit));
    Answer<psp::Subscription> a = client->GetSubscription(ctx, "sub_1001");
    if (r.fails) {
      expectViolation(a, *r.fails);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.err->Text();
    r.check(*a.value);
  }
}

TEST(ReadRules, SubscriptionNormaliserAlone) {
  // Has no period end, last charge, price or plan name, so the normaliser accepts a subscription
  // without them. The renewal count is left at its default and passes too.
  wireSubscription good;
  good.SubscriptionRef = "sub_1";
  good.CustomerRef = "cus_1";
  good.Phase = "active";
  good.BillingInterval = {"month", 1};
  good.CreatedAt = "2026-01-15T10:00:00Z";
  ASSERT_TRUE(good.normalize());
  struct row {
    const char* name;
    std::function<void(wireSubscription&)> edit;
    expectedViolation want;
  };
  // The numeric limits are tested just outside their range: 0 and 366 for an interval count of 1
  // to 365, and -1 and 100001 for renewals of 0 to 100000.
  for (const row& r : std::vector<row>{
           {"count_0",
            [](wireSubscription& w) { w.BillingInterval.Count = 0; },
            {"schema_invalid", "billing_interval.count is outside 1–365"}},
           {"count_366",
            [](wireSubscription& w) { w.BillingInterval.Count = 366; },
            {"schema_invalid", "billing_interval.count is outside 1–365"}},
           {"renewals",
            [](wireSubscription& w) { w.RenewalCount = 100001; },
            {"schema_invalid", "renewal_count is outside 0–100000"}},
           {"negative_renewals",
            [](wireSubscription& w) { w.RenewalCount = -1; },
            {"schema_invalid", "renewal_count is outside 0–100000"}},
           {"phase",
            [](wireSubscription& w) { w.Phase = "trialing"; },
            {"schema_invalid", "unknown subscription phase"}},
           {"unit",
            [](wireSubscription& w) { w.BillingInterval.Unit = "months"; },
            {"schema_invalid", "billing_interval.unit is not one of its values"}},
           {"last_charge_ref",
            [](wireSubscription& w) {
              // Only the space in "ch 1" is wrong; the time and amount are valid. The reference
              // inside last_charge follows the same rule as the top-level ones, and the cause
              // names the nested field.
              w.LastCharge = wireLastCharge{"ch 1", "2026-10-15T00:00:05Z", {"1", "USD"}};
            },
            {"schema_invalid", "last_charge.transaction_ref is not a reference"}},
       }) {
    SCOPED_TRACE(r.name);
    wireSubscription w = good;
    r.edit(w);
    checkRule(errorOf(w.normalize()), r.want);
  }
  // These phases pass through under the same name. "trial" is left out because it is the one that
  // changes its name, which GetSubscriptionAnswers covers.
  for (const char* phase : {"active", "grace", "past_due", "paused", "canceled", "expired"}) {
    wireSubscription w = good;
    w.Phase = phase;
    Result<psp::Subscription> s = w.normalize();
    ASSERT_TRUE(s) << phase;
    EXPECT_EQ(s->State, phase);
  }
}

// ---- The common frame -------------------------------------------------------------------------

TEST_F(Reads, ArgumentsRefusedBeforeSending) {
  // Needs the cancel capability, or GetSubscription would stop at ErrNotSupported and never look
  // at its reference.
  auto client = clientWith(h, cancelCaps());
  using call = std::function<std::optional<Error>(const Context&, const std::string&)>;
  // The reads return different value types, so each is wrapped to give back only its error. That
  // lets them share one table and one loop.
  const call getCustomer = [&](const Context& c, const std::string& ref) {
    return client->GetCustomer(c, ref).err;
  };
  const call listTransactions = [&](const Context& c, const std::string& ref) {
    return client->ListTransactions(c, ref).err;
  };
  const call fetchTransaction = [&](const Context& c, const std::string& ref) {
    return client->FetchTransaction(c, ref).err;
  };
  const call getSubscription = [&](const Context& c, const std::string& ref) {
    return client->GetSubscription(c, ref).err;
  };
  const std::string invalid = psp::ErrInvalidRequest.Text() + ": ";
  // A reference becomes part of the request path, so a slash, a question mark or a space could
  // change which resource is asked for. An empty one is refused too, as is ord_2026101500012,
  // whose 13 digits in a row have the shape of a card number. By contrast ord-2026-10-20-0042,
  // where hyphens break up the digits, is accepted in an answer by FetchTransaction.
  struct row {
    const char* name;
    call op;
    std::string ref;
    std::string text;
  };
  const std::vector<row> rows = {
      {"customer_slash", getCustomer, "cus/1001",
       invalid + "customer_ref is not a merchant reference"},
      {"customer_space", getCustomer, "cus 1001",
       invalid + "customer_ref is not a merchant reference"},
      {"list_slash", listTransactions, "cus/../1001",
       invalid + "customer_ref is not a merchant reference"},
      {"transaction_space", fetchTransaction, "ch 1001",
       invalid + "transaction_ref is not a merchant reference"},
      {"transaction_empty", fetchTransaction, "",
       invalid + "transaction_ref is not a merchant reference"},
      {"transaction_card_shaped", fetchTransaction, "ord_2026101500012",
       invalid + "transaction_ref is not a merchant reference"},
      {"subscription_query", getSubscription, "sub_1?x=1",
       invalid + "subscription_ref is not a merchant reference"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<Error> err = r.op(ctx, r.ref);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, psp::ErrInvalidRequest));
    EXPECT_EQ(err->Text(), r.text);
  }
  // Without a correlation nothing else is looked at.
  for (const call& op : {getCustomer, listTransactions, fetchTransaction, getSubscription}) {
    // The reference is valid here, so the missing correlation is the only thing left to refuse.
    // The message has to mention psp.WithCall, which tells the caller how to supply one.
    std::optional<Error> err = op(Context::Background(), "ok_1001");
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, psp::ErrInvalidRequest));
    EXPECT_NE(err->Text().find("psp.WithCall"), std::string::npos) << err->Text();
  }
  // Describe takes no reference and FindCustomers takes a query, so neither fits the wrapper type
  // used above and both are checked by hand.
  Answer<psp::MerchantDescription> d = client->Describe(Context::Background());
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(Is(*d.err, psp::ErrInvalidRequest));
  Answer<std::vector<std::string>> f =
      client->FindCustomers(Context::Background(), psp::CustomerQuery{.CustomerRef = "cus_1"});
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(Is(*f.err, psp::ErrInvalidRequest));

  // Covers the whole test: no refused call, whatever the reason, may leave a request or a call
  // record.
  EXPECT_TRUE(h.server.seen().empty());
  EXPECT_TRUE(h.recorder->records.empty());
}

// ---- Hostile answers --------------------------------------------------------------------------

using anyDecoder = std::function<std::optional<Error>(std::string_view)>;

// Pairs a decoder with an answer it must accept. HostileBodiesAreErrors first decodes that answer
// as a control, and EveryValueReplaced uses it as the text to vary.
struct decoderCase {
  const char* name;
  anyDecoder run;
  const char* answer;  // a good corpus answer
};

// Drops the decoded value and keeps the error, so that decoders with different result types fit
// the one anyDecoder signature. An empty optional means that the body was accepted.
template <class T>
std::optional<Error> outcome(const Result<decoded<T>>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// Each decoder as the exchange runs it: behind the answer check of its operation.
template <class Decoder>
anyDecoder checked(psp::Word<OperationTag> op, Decoder dec) {
  // Both captures are by value, because the returned function outlives this call. The operation's
  // text tells checkAndDecode which answer check to run before dec sees the body.
  return [op, dec](std::string_view b) { return outcome(checkAndDecode(op.Text(), dec, b)); };
}

std::vector<decoderCase> decoders() {
  // The references given here have to be the ones inside the corpus answers. With another one the
  // good answer would already fail as a target mismatch, and the tests below could not tell that
  // from a fault in the body. The subscription decoder takes no tenant, unlike the other three
  // that are given a reference.
  return {
      {"describe", checked(kOpDescribe, describeDecoder), "describe.full.json"},
      {"candidates", checked(kOpFindCustomers, candidatesDecoder), "customer-candidates.one.json"},
      {"customer",
       checked(kOpGetCustomer,
               [](std::string_view b) { return customerDecoder(b, kTenant, "cus_1001"); }),
       "customer.with-history.json"},
      {"transaction_list",
       checked(kOpListTransactions,
               [](std::string_view b) { return transactionListDecoder(b, kTenant, "cus_1001"); }),
       "transaction-list.recent.json"},
      {"transaction",
       checked(kOpGetTransaction,
               [](std::string_view b) { return transactionDecoder(b, kTenant, "ch_1001"); }),
       "transaction.renewal.json"},
      {"subscription",
       checked(kOpGetSubscription,
               [](std::string_view b) { return subscriptionDecoder(b, "sub_1001"); }),
       "subscription.active.json"},
  };
}

// The violation an error stands for, as the exchange sees it.
bool contractFailure(const Error& err) {
  // An error counts only if it holds a violation with a detail that is not empty. Any other kind
  // of error coming out of a decoder is a test failure.
  std::optional<violation> v = asViolation(err);
  return v.has_value() && !v->detail.empty();
}

TEST(ReadDecoders, HostileBodiesAreErrors) {
  // Builds 200 nested arrays. The brackets balance, so this is well-formed JSON and tests how
  // depth is handled, not a syntax error.
  std::string deep;
  for (int i = 0; i < 200; i++) deep += "[";
  for (int i = 0; i < 200; i++) deep += "]";
  // The bodies mix broken JSON with valid JSON of the wrong shape, including a duplicate key and a
  // key that differs only in case. The body with a NUL inside needs its length of 31 spelled out,
  // as the string constructor would otherwise stop at the NUL; the number must change along with
  // the text.
  const std::vector<std::string> bodies = {
      "",
      "null",
      "[]",
      "{}",
      "\"text\"",
      "1e400",
      "{\"a\":",
      "{\"a\":1}}",
      "\xFF\xFE{}",
      deep,
      std::string("{\"customer_ref\":\"cus_1\0\",\"x\":1}", 31),
      R"({"candidates":[{"customer_ref":"cus_1","customer_ref":"cus_2"}]})",
      R"({"Candidates":[]})",
      R"({"transactions":{},"subscriptions":[]})",
      R"({"contract_version":1.0,"capabilities":{},"currencies":"USD"})",
  };
  for (const decoderCase& d : decoders()) {
    SCOPED_TRACE(d.name);
    // run returns an error or nothing, so false means that the good answer was accepted. Without
    // this control a decoder that refuses everything would pass the loop below.
    ASSERT_FALSE(d.run(corpus(d.answer))) << "the corpus answer must decode";
    for (const std::string& body : bodies) {
      // Cut to 40 characters so that the deeply nested body does not flood the failure message.
      SCOPED_TRACE(body.substr(0, 40));
      std::optional<Error> err;
      // An exception is a failure in its own right: whatever the body, the decoder has to report
      // through its return value.
      EXPECT_NO_THROW(err = d.run(body));
      ASSERT_TRUE(err);
      EXPECT_TRUE(contractFailure(*err)) << err->Text();
    }
  }
}

// Every value of every good answer (the first item of each array standing for the others)
// replaced in turn by values of other types and forms: the decoder returns a value or a contract
// failure, never anything else.
TEST(ReadDecoders, EveryValueReplaced) {
  // One value for each way a field can be wrong: missing, negative, fractional, the largest int64,
  // empty text, a card-shaped text, and an empty array or object.
  const std::vector<json> replacements = {
      nullptr, -1, 1.5, 9223372036854775807, "", "4111111111111111", json::array(), json::object()};
  for (const decoderCase& d : decoders()) {
    SCOPED_TRACE(d.name);
    json root = doc(d.answer);
    std::vector<json::json_pointer> leaves;
    // A std::function and not auto, because the lambda calls itself.
    std::function<void(const json&, const json::json_pointer&)> walk =
        [&](const json& v, const json::json_pointer& at) {
          // Objects and arrays are recorded as well as plain values, so whole records get replaced
          // too, not just the ends of the tree. The root is left out; HostileBodiesAreErrors
          // already covers bodies that are something else altogether.
          if (at != json::json_pointer()) leaves.push_back(at);
          if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), at / it.key());
          } else if (v.is_array()) {
            // An empty array has no first item to go into, but its own path has already been
            // recorded.
            if (!v.empty()) walk(v[0], at / 0);
          }
        };
    walk(root, json::json_pointer());
    int failures = 0;
    for (const json::json_pointer& at : leaves) {
      for (const json& value : replacements) {
        // Works on a new copy each time, so exactly one value differs from the good answer. The
        // paths were collected beforehand and stay valid because root is never changed.
        json changed = root;
        changed[at] = value;
        std::optional<Error> err;
        EXPECT_NO_THROW(err = d.run(changed.dump())) << at.to_string();
        // Acceptance is fine here: some replacements are legal for their field, such as null for a
        // description. Only the form of a failure is checked.
        if (!err) continue;
        failures++;
        EXPECT_TRUE(contractFailure(*err)) << at.to_string() << ": " << err->Text();
      }
    }
    // Makes sure the loop proved something. If no replacement were refused, the checks on the form
    // of a failure would never have run.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace tallyvet::merchant
