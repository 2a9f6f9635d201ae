// The live contract check against a scripted loopback merchant: the calls it makes in order, the
// thirteen lines a correct merchant earns, and the failure and skip rules of each check.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "merchant/check/run.h"
#include "merchant/harness.h"

namespace tallyvet::merchant {
namespace {

using namespace mtest;
using json = nlohmann::json;

// The run ID handed to ContractCheck. It comes back in three places the tests compare: the
// report's RunID, the X-HV-Correlation-Id header of the requests, and the middle of the key built
// by wireKeyNeverSent.
constexpr char kRunID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000cc";
// The fixture every scripted merchant holds: cus_1001, ch_1001 (19.99 USD with 8.00 USD of
// refunds reported, 11.99 USD left) and sub_1001 (active).
constexpr char kCustomer[] = "cus_1001";
constexpr char kTransaction[] = "ch_1001";
constexpr char kSubscription[] = "sub_1001";

// Reads one shared contract sample from the source tree at run time. A file that cannot be opened
// leaves an empty stream, on which json::parse throws, so a wrong name ends the test with an
// exception and not with a quiet null document.
json corpus(const std::string& name) {
  std::ifstream in(std::string(TALLYVET_SOURCE_DIR) + "/contracts/mcpcorpus/" + name);
  return json::parse(in);
}

reply ok(const json& body) { return reply{200, body.dump()}; }

// Must equal, character for character, the key the check composes for get_operation, since it is
// compared as the last path segment of that request and repeated in the scripted answers. The
// parts are joined with colons and appear in the path unescaped.
std::string wireKeyNeverSent() { return std::string(kTenant) + ":check:" + kRunID + ":never_sent"; }

// The answer of an accepted refund dry run. The amount must repeat the one requested, in minor
// units: refundDry(1199) answers for 11.99 USD. The key and refund_ref are null because a dry run
// is sent without an idempotency key and creates no refund.
json refundDry(std::int64_t minor, const std::string& currency = "USD") {
  return json{{"idempotency_key", nullptr},
              {"status", "would_succeed"},
              {"transaction_ref", kTransaction},
              {"amount", {{"amount_minor", minor}, {"currency", currency}}},
              {"refund_ref", nullptr}};
}

// The answer of an accepted cancellation dry run. at_period_end has to match the mode the check
// asked for, so the two cancel calls get different bodies from merchant::answer.
json cancelDry(bool atPeriodEnd) {
  return json{{"idempotency_key", nullptr},
              {"status", "would_succeed"},
              {"subscription_ref", kSubscription},
              {"at_period_end", atPeriodEnd},
              {"effective_at", nullptr}};
}

// A pending refund of one minor unit under the key the check never sends.
json pendingOperation(const std::string& target, const std::string& currency) {
  // The key and the target stand both in the outer object and in the nested result, and the two
  // must agree. The cases using this answer expect not_unknown, so the body has to decode cleanly
  // first; a malformed one would be reported for its shape and not for its status.
  return json{{"idempotency_key", wireKeyNeverSent()},
              {"status", "pending"},
              {"operation", "refund"},
              {"target_ref", target},
              {"result",
               {{"idempotency_key", wireKeyNeverSent()},
                {"status", "pending"},
                {"transaction_ref", target},
                {"amount", {{"amount_minor", 1}, {"currency", currency}}},
                {"refund_ref", nullptr}}},
              {"updated_at", "2026-06-09T10:00:00Z"}};
}

// A correct merchant: every capability declared; each answer can be replaced by name.
struct merchant {
  // Starts from the shared describe sample and fixes what the tests quote: version 1.2 appears in
  // the expected detail texts, and payment_attempts must be true for the final "attempts" call to
  // be made. Cases then change single fields of this document.
  json describe = [] {
    json d = corpus("describe.full.json");
    d["contract_version"] = "1.2";
    d["capabilities"]["payment_attempts"] = true;
    return d;
  }();
  // One document serves the first read and the read-backs after dry runs, so editing it here looks
  // like a merchant whose state is different but steady. To imitate a change between two reads,
  // replace one named read in answers and leave this document alone.
  json transaction = corpus("transaction.renewal.json");
  json subscription = corpus("subscription.active.json");
  // Replacements keyed by the exact call name. An entry for "transaction" leaves
  // "transaction_back" and "transaction_back2" on the default document, which lets a case break
  // one read out of several.
  std::map<std::string, reply> answers{};

  // Turns a call name into the scripted reply, replacements first. The prefix tests let the
  // read-backs share the answer of the first read. A name with neither a replacement nor a default
  // fails the test and yields an empty reply, which is why "over_refund_2" and "over_refund_3"
  // work only where a case supplies them.
  reply answer(const std::string& name) const {
    if (auto it = answers.find(name); it != answers.end()) return it->second;
    if (name == "describe") return ok(describe);
    if (name == "wrong_key" || name == "stale") return reply{401, envelope("unauthorized")};
    if (name == "find") return ok(corpus("customer-candidates.one.json"));
    if (name == "customer") return ok(corpus("customer.with-history.json"));
    if (name == "list") return ok(corpus("transaction-list.recent.json"));
    if (name.starts_with("transaction")) return ok(transaction);
    if (name.starts_with("subscription")) return ok(subscription);
    if (name == "cancel_at_end") return ok(cancelDry(true));
    if (name == "cancel_now") return ok(cancelDry(false));
    // The envelope is built without its second argument, where the retryable cases pass "true";
    // the passing detail text says "retryable false" for this answer.
    if (name == "over_refund") return reply{422, envelope("amount_exceeds_refundable")};
    if (name == "refund_one") return ok(refundDry(1));
    // 1199 is the fixture's remainder, 1999 charged less 800 refunded. It is a fixed number and
    // does not follow edits to the transaction, so a case that alters the remainder and still
    // reaches this call must replace the answer too.
    if (name == "refund_all") return ok(refundDry(1199));
    if (name == "operation") {
      return ok(json{{"idempotency_key", wireKeyNeverSent()}, {"status", "unknown"}});
    }
    if (name == "attempts") return ok(corpus("payment-attempt-list.last.json"));
    ADD_FAILURE() << "no answer named " << name;
    return reply{};
  }
};

// The request each named call is, as "METHOD path".
std::string requestOf(const std::string& name) {
  // The plain describe and the two signature probes are the same request on this level; only their
  // headers tell them apart, which SignatureProbesAreSentOnceEachWithTheirFault examines.
  // Comparing request lists therefore proves the number and order of calls, not which probe came
  // first.
  if (name == "describe" || name == "wrong_key" || name == "stale") return "GET /mp/v1/describe";
  if (name == "find") return "POST /mp/v1/customers/search";
  if (name == "customer") return "GET /mp/v1/customers/cus_1001";
  if (name == "list") return "GET /mp/v1/customers/cus_1001/transactions";
  // Prefix matching covers the read-backs, whose names differ from the first read only by a
  // suffix. The same device further down covers the repeated attempts of the over-refund call.
  if (name.starts_with("transaction")) return "GET /mp/v1/transactions/ch_1001";
  if (name.starts_with("subscription")) return "GET /mp/v1/subscriptions/sub_1001";
  if (name.starts_with("cancel")) return "POST /mp/v1/subscriptions/sub_1001/cancel";
  if (name.starts_with("refund") || name.starts_with("over_refund")) return "POST /mp/v1/refunds";
  if (name == "operation") return "GET /mp/v1/operations/" + wireKeyNeverSent();
  if (name == "attempts") return "POST /mp/v1/payment-attempts/list";
  // No recorded request can equal this, because liveRun::requests puts a space between method and
  // path. A misspelt name in a script thus shows up as a mismatch in the comparison.
  return "?";
}

using calls = std::vector<std::string>;

// The left side is taken by value and extended, so the shared constants below stay as they are and
// a script reads from left to right in call order.
calls operator+(calls a, const calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The plain describe comes first, then the wrong-key probe, then the stale one. Tests that index
// the first three requests rely on this order.
const calls kDescribe = {"describe", "wrong_key", "stale"};
const calls kCustomerCalls = {"find", "customer", "list"};
// A cancellation dry run is followed by a read of the subscription, which is how the check learns
// whether the merchant changed something it should only have simulated.
const calls kCancelAtEnd = {"cancel_at_end", "subscription_back"};
// The over-refund goes first and has no read-back, since a correct merchant refuses it. The two
// accepted dry runs, one minor unit and then the whole remainder, are each followed by a read of
// the transaction.
const calls kRefund = {"over_refund", "refund_one", "transaction_back", "refund_all",
                       "transaction_back2"};
const calls kCancelNow = {"cancel_now", "subscription_back2"};
const calls kTail = {"operation", "attempts"};
// Nineteen calls in all. The cancellation at period end comes before the refunds and the immediate
// cancellation after them, so cancel_dry_run is one report line fed by two separate stretches of
// the run. These constants are initialised from top to bottom, so this one must stay below the
// pieces it joins.
const calls kCorrect = kDescribe + kCustomerCalls + calls{"transaction", "subscription"} +
                       kCancelAtEnd + kRefund + kCancelNow + kTail;

// One run of the check over a fresh scripted merchant.
struct liveRun {
  // A copy of the merchant is kept so that expectLine can ask it again which status a named call
  // was given.
  merchant m;
  clientHarness h;
  ContractCheckReport report;
  std::vector<seenRequest> seen;

  // The names are turned into replies in script order and handed to the server before the check
  // starts, because the server answers by position and knows nothing of names. A script that
  // differs from the calls really made would pair requests with the wrong answers; comparing
  // requests() with requestsOf(script) exposes that.
  liveRun(const merchant& given, const calls& script, std::string customer = kCustomer,
          std::string transaction = kTransaction, std::string subscription = kSubscription,
          std::vector<Option> opts = {})
      : m(given), h(std::move(opts)) {
    std::vector<reply> replies;
    for (const std::string& name : script) replies.push_back(m.answer(name));
    h.server.script(std::move(replies));
    report =
        h.client->ContractCheck(Context::Background(), customer, transaction, subscription, kRunID);
    // Taken once the check has returned, so the list holds the whole run, and its positions line
    // up with those of the script.
    seen = h.server.seen();
  }

  // Finds a report line by its check name. A missing line fails the test but still returns an
  // object, so that the caller's comparisons can go on without a null test. The reference points
  // into this run's report and must not outlive it.
  const ContractCheck& line(std::string_view name) const {
    for (const ContractCheck& l : report.Checks) {
      if (l.Name == ContractCheckName(name)) return l;
    }
    ADD_FAILURE() << "no line " << name;
    // Static because the function returns a reference; a local object would be gone by the time
    // the caller read it.
    static const ContractCheck none;
    return none;
  }

  // The actual side of the order comparison; requestsOf builds the expected side in the same
  // "METHOD path" form.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const seenRequest& s : seen) out.push_back(s.method + " " + s.path);
    return out;
  }
};

std::vector<std::string> requestsOf(const calls& script) {
  std::vector<std::string> out;
  for (const std::string& name : script) out.push_back(requestOf(name));
  return out;
}

// Gives the first position of a name, so a name used several times in a script, such as the three
// describes of DescribeAnswered500, always leads to its first attempt. Where a later attempt
// matters, the script gives it a name of its own. A miss returns -1, which callers must test
// before using it as an index.
int indexOf(const calls& script, const std::string& name) {
  for (std::size_t i = 0; i < script.size(); i++) {
    if (script[i] == name) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no call named " << name;
  return -1;
}

// What one line must say; pointsAt names the call it points at ("" for none).
struct lineWant {
  const char* line;
  const char* result;
  const char* code;
  std::string detail;          // "-": not checked
  // The default and the empty string mean different things: "-" makes no statement, while ""
  // asserts that the line belongs to no call at all. A row that stops after its detail gets the
  // default.
  std::string pointsAt = "-";  // "-": not checked
};

// Compares one report line with its row. To check which call the line names, it looks up the
// call's position in the script and reads the request at the same position in the recorded list,
// so the script given must be the one the run was built with.
void expectLine(const liveRun& r, const calls& script, const lineWant& w) {
  SCOPED_TRACE(w.line);
  const ContractCheck& l = r.line(w.line);
  EXPECT_EQ(l.Result, ContractCheckResult(w.result));
  EXPECT_EQ(l.Code, w.code);
  if (w.detail != "-") {
    EXPECT_EQ(l.Detail, w.detail);
  }
  if (w.pointsAt == "-") return;
  // A line decided without a request of its own carries an empty request ID and status 0, as the
  // skipped lines do.
  if (w.pointsAt.empty()) {
    EXPECT_EQ(l.RequestID, "");
    EXPECT_EQ(l.HTTPStatus, 0);
    return;
  }
  int i = indexOf(script, w.pointsAt);
  // Tested while still signed: after the cast to size_t, -1 would become a huge index. The range
  // test that follows covers a run that ended before the expected call.
  ASSERT_GE(i, 0);
  ASSERT_LT(static_cast<std::size_t>(i), r.seen.size());
  // The request ID singles out the exact request, even among several to the same path. The status
  // is then compared with what the merchant was scripted to answer under that name.
  EXPECT_EQ(l.RequestID, r.seen[static_cast<std::size_t>(i)].header("X-HV-Request-Id"));
  EXPECT_EQ(l.HTTPStatus, r.m.answer(w.pointsAt).status);
}

// ---- A correct merchant ---------------------------------------------------------------------

TEST(LiveCheck, CorrectMerchantPassesEveryLine) {
  liveRun r(merchant(), kCorrect);
  // Checked first since the rows below find their requests by position, which means something only
  // if the calls came in the scripted order.
  EXPECT_EQ(r.requests(), requestsOf(kCorrect));
  EXPECT_TRUE(r.report.Passed);
  EXPECT_EQ(r.report.RunID, kRunID);
  // An assertion and not an expectation, because the next two lines dereference the optional.
  ASSERT_TRUE(r.report.Description);
  EXPECT_EQ(r.report.Description->ContractVersion, "1.2");
  EXPECT_TRUE(r.report.Description->Capabilities.PaymentAttempts);

  // One row for each of the thirteen lines. Two of them are skipped and the run still passes, so a
  // skip does not count as a failure. A line made from several calls points at one of them:
  // refund_dry_run at the full-remainder dry run and not at the read after it, cancel_dry_run at
  // its first dry run although the immediate one is sent later.
  const std::vector<lineWant> want = {
      {"reachability", "passed", "",
       "TLS and an HTTP answer from the configured endpoint, through Paylark's egress", "describe"},
      {"describe", "passed", "",
       "contract version 1.2; a wrong signature and a stale timestamp were refused", "describe"},
      {"find_customers", "passed", "",
       "find_customers by customer_ref returned the fixture customer", "find"},
      {"get_customer", "passed", "", "the fixture customer, schema-valid", "customer"},
      {"list_transactions", "passed", "",
       "2 transactions and 2 subscriptions, schema-valid, every listed reference accepted", "list"},
      {"get_transaction", "passed", "",
       "the fixture transaction, schema-valid: 19.99 USD, 11.99 USD left to refund", "transaction"},
      {"get_subscription", "passed", "", "the fixture subscription, schema-valid, active",
       "subscription"},
      {"refund_dry_run", "passed", "",
       "one minor unit over the remainder was refused with amount_exceeds_refundable, retryable "
       "false; a dry run of 11.99 USD answered would_succeed; the transaction did not change",
       "refund_all"},
      {"cancel_dry_run", "passed", "",
       "2 dry run(s) answered would_succeed and the subscription did not change", "cancel_at_end"},
      {"unknown_operation", "passed", "", "get_operation answered unknown for a key never sent",
       "operation"},
      {"outcome_callback", "skipped", "",
       "checked at go-live from the stored configuration, not in this run", ""},
      {"mcp_profile", "skipped", "", "not applicable: the REST binding is configured", ""},
      {"payment_attempts", "passed", "",
       "list_payment_attempts answered a valid page (0 attempts of the last 24 hours, has_more "
       "false)",
       "attempts"},
  };
  for (const lineWant& w : want) expectLine(r, kCorrect, w);
}

TEST(LiveCheck, RequestsCarryTheRunAndTheDryRunsTheirAmounts) {
  // The caller's own observer is replaced by the run's for the run's calls.
  int callerSaw = 0;
  // Built by hand and not through liveRun, which uses a plain background context and so cannot
  // carry the caller's observer.
  clientHarness h;
  merchant m;
  std::vector<reply> replies;
  for (const std::string& name : kCorrect) replies.push_back(m.answer(name));
  h.server.script(std::move(replies));
  Context ctx = ObserveCalls(Context::Background(), [&](const CallRecord&) { callerSaw++; });
  ContractCheckReport report =
      h.client->ContractCheck(ctx, kCustomer, kTransaction, kSubscription, kRunID);
  EXPECT_TRUE(report.Passed);
  // The caller's observer stays at zero while the harness's recorder still gets one record per
  // request, nineteen here, so replacing the observer does not cost the client its own records.
  EXPECT_EQ(callerSaw, 0);
  EXPECT_EQ(h.recorder->records.size(), kCorrect.size());

  std::vector<seenRequest> seen = h.server.seen();
  ASSERT_EQ(seen.size(), kCorrect.size());
  for (const seenRequest& s : seen) {
    // These hold for every request of the run, probes and dry runs included. The missing
    // Idempotency-Key matters most on the refund and cancel calls, which carry dry_run true in
    // their bodies in its place.
    EXPECT_EQ(s.header("X-HV-Correlation-Id"), kRunID);
    EXPECT_EQ(s.header("X-HV-Channel"), "system");
    EXPECT_EQ(s.header("Idempotency-Key"), "");
  }
  // Looks a request up by its name in kCorrect, which works because the sizes were found equal
  // above. Pass only names that kCorrect contains.
  auto at = [&](const std::string& name) -> const seenRequest& {
    return seen[static_cast<std::size_t>(indexOf(kCorrect, name))];
  };
  // All three amounts follow from the remainder of 1199: one unit over it (1200), the smallest
  // refund (1), and exactly the remainder (1199).
  const std::map<std::string, std::int64_t> refunds = {
      {"over_refund", 1200}, {"refund_one", 1}, {"refund_all", 1199}};
  for (const auto& [name, minor] : refunds) {
    SCOPED_TRACE(name);
    json body = json::parse(at(name).body);
    EXPECT_EQ(body["transaction_ref"], kTransaction);
    // The parentheses around the braced list are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(body["amount"], json({{"amount_minor", minor}, {"currency", "USD"}}));
    EXPECT_EQ(body["reason"], "other");
    EXPECT_EQ(body["dry_run"], true);
  }
  for (const auto& [name, atEnd] :
       std::map<std::string, bool>{{"cancel_at_end", true}, {"cancel_now", false}}) {
    SCOPED_TRACE(name);
    json body = json::parse(at(name).body);
    // The whole body is compared, so a field added to the cancel request fails here. The refund
    // bodies above are compared field by field and would let an extra one through.
    EXPECT_EQ(body, json({{"at_period_end", atEnd}, {"reason", "other"}, {"dry_run", true}}));
  }
  EXPECT_EQ(json::parse(at("find").body), json({{"customer_ref", kCustomer}}));
  EXPECT_EQ(json::parse(at("attempts").body)["limit"], 10);
}

TEST(LiveCheck, SignatureProbesAreSentOnceEachWithTheirFault) {
  liveRun r(merchant(), kCorrect);
  ASSERT_GE(r.seen.size(), 3u);
  const seenRequest& plain = r.seen[0];
  const seenRequest& wrongKey = r.seen[1];
  const seenRequest& stale = r.seen[2];
  // Each probe has a single fault. The wrong-key request is fresh but its signature does not
  // verify; the stale one is correctly signed but old. A refusal can then have only one cause, and
  // an acceptance shows which of the two checks the merchant lacks.
  EXPECT_TRUE(plain.signatureVerifies);
  EXPECT_FALSE(wrongKey.signatureVerifies);
  EXPECT_TRUE(stale.signatureVerifies);
  // The stale probe's timestamp lies ten minutes before the wrong-key probe's (the clock moves
  // by milliseconds between them).
  EXPECT_EQ(std::stoll(stale.header("X-Halvane-Timestamp")),
            std::stoll(wrongKey.header("X-Halvane-Timestamp")) - 600);
  EXPECT_EQ(wrongKey.header("X-Halvane-Timestamp"), plain.header("X-Halvane-Timestamp"));

  // Each probe left one record: refused as credentials_rejected "auth_probe".
  const std::vector<CallRecord>& recs = r.h.recorder->records;
  ASSERT_GE(recs.size(), 3u);
  // Records come in the order of the calls, so positions 1 and 2 are the two probes. "auth_probe"
  // marks these refusals as expected by the check, and attempt 1 shows that neither was repeated.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(recs[i].Operation, Operation("describe"));
    EXPECT_EQ(recs[i].HTTPStatus, 401);
    EXPECT_EQ(recs[i].Outcome, Outcome(kOutcomeCredentialsRejected));
    EXPECT_EQ(recs[i].Detail, "auth_probe");
    EXPECT_EQ(recs[i].Attempt, 1);
  }
}

// ---- Failure and skip rules ------------------------------------------------------------------

// The fixture transaction with these reported refunds (amounts in cents, none reversed).
json withRefunds(json t, const std::vector<std::int64_t>& amounts) {
  // Replaces the list and does not add to it, so the sample's 8.00 USD of refunds are gone unless
  // the caller lists them again. Given {1998}, the charge of 1999 keeps a remainder of 1; given an
  // empty list it keeps all 1999. Starting from json::array() makes the empty case an empty array
  // and not null.
  t["refunds"] = json::array();
  for (std::int64_t minor : amounts) {
    t["refunds"].push_back({{"at", "2026-10-16T09:00:00Z"},
                            {"amount", {{"amount_minor", minor}, {"currency", "USD"}}},
                            {"idempotency_key", nullptr},
                            {"reversed_at", nullptr}});
  }
  return t;
}

// One row of the table. The order of the fields matters, because cases fill the first five by
// position and set customer and transaction afterwards by name.
struct liveCase {
  const char* name;
  // Runs on a fresh merchant when the test runs, long after liveCases has returned, so lambdas
  // stored here capture by value. It may be empty, for cases that vary only the references.
  std::function<void(merchant&)> change;
  calls script;  // the calls the check makes, in order
  // Only the lines the case is about; the rest are covered by the call sequence, the overall
  // result and the count of lines.
  std::vector<lineWant> want;
  bool passed = false;
  std::string customer = kCustomer;
  std::string transaction = kTransaction;
};

const char kDescribeFailed[] = "not run: describe failed";
const char kUnreachable[] = "not run: the endpoint is not reachable from Paylark's egress";
const char kChanged[] =
    "not run: an earlier dry run changed the merchant's state, so no further dry run was sent";

class LiveCheckCase : public ::testing::TestWithParam<liveCase> {};

TEST_P(LiveCheckCase, Lines) {
  const liveCase& c = GetParam();
  // Built anew for each case, so a change made for one row cannot leak into the next.
  merchant m;
  if (c.change) c.change(m);
  liveRun r(m, c.script, c.customer, c.transaction);
  // As important as the report lines: it shows which calls were left out after a failure, above
  // all that no further dry run went out once one had changed something.
  EXPECT_EQ(r.requests(), requestsOf(c.script));
  EXPECT_EQ(r.report.Passed, c.passed);
  // A run that stops early still reports all thirteen lines, the unreached ones as skipped, so a
  // reader of the report never has to guess whether a check was forgotten.
  ASSERT_EQ(r.report.Checks.size(), 13u);
  for (const lineWant& w : c.want) expectLine(r, c.script, w);
}

// Stands in for the usual pair of fixture reads when describe does not declare
// cancel_subscription, since the subscription is then not read at all.
const calls kTransactionOnly = calls{"transaction"};

// Builds the whole table before any test body runs. Each case sits in its own block so that the
// name c can be reused. The scripts are put together from the shared pieces, so what a failure
// removes from the run shows as the piece left out.
std::vector<liveCase> liveCases() {
  std::vector<liveCase> cases;

  // describe and reachability.
  {
    // A retryable 500 is tried three times, and neither probe is sent afterwards. Reachability
    // passes all the same, because an HTTP answer of whatever status proves the endpoint can be
    // reached.
    liveCase c{"DescribeAnswered500",
               [](merchant& m) {
                 m.answers["describe"] = reply{500, envelope("internal_error", "true")};
               },
               calls{"describe", "describe", "describe"},
               {}};
    c.want = {{"reachability", "passed", "",
               "TLS and an HTTP answer from the configured endpoint, through Paylark's egress"},
              {"describe", "failed", "http_500", "describe answered 500 (server_error)"}};
    // The two lines above and these eleven make the full thirteen. None of the eleven names a
    // request, since nothing was sent for them.
    for (const char* l :
         {"find_customers", "get_customer", "list_transactions", "get_transaction",
          "get_subscription", "refund_dry_run", "cancel_dry_run", "unknown_operation",
          "outcome_callback", "mcp_profile", "payment_attempts"}) {
      c.want.push_back({l, "skipped", "", kDescribeFailed, ""});
    }
    cases.push_back(c);
  }
  {
    // A redirect is the one answer here that fails reachability itself. It is neither followed nor
    // retried, so the script has a single call, and describe joins the skipped lines with the
    // unreachable reason.
    liveCase c{"DescribeRedirected",
               [](merchant& m) {
                 m.answers["describe"] =
                     reply{302, "", {{"Location", "https://elsewhere.example/mp/v1/describe"}}};
               },
               calls{"describe"},
               {}};
    c.want = {{"reachability", "failed", "redirect_refused",
               "describe answered 302 with a redirect; Paylark follows none: configure the final "
               "URL",
               "describe"}};
    for (const char* l :
         {"describe", "find_customers", "get_customer", "list_transactions", "get_transaction",
          "get_subscription", "refund_dry_run", "cancel_dry_run", "unknown_operation",
          "outcome_callback", "mcp_profile", "payment_attempts"}) {
      c.want.push_back({l, "skipped", "", kUnreachable, ""});
    }
    cases.push_back(c);
  }
  {
    // A 200 whose body does not decode. The endpoint counts as reachable, describe fails after one
    // call, and the probes are not sent. The detail is left unchecked, which keeps the decoder's
    // wording out of this test.
    liveCase c{"DescribeBreaksTheContract",
               [](merchant& m) {
                 m.answers["describe"] = ok(json{{"contract_version", "2.0"}});
               },
               calls{"describe"},
               {}};
    c.want = {{"reachability", "passed", "",
               "TLS and an HTTP answer from the configured endpoint, through Paylark's egress",
               "describe"},
              {"describe", "failed", "schema_invalid", "-"},
              {"payment_attempts", "skipped", "", kDescribeFailed}};
    cases.push_back(c);
  }

  // The signature probes.
  const std::vector<std::string> afterProbes = kCustomerCalls +
                                               calls{"transaction", "subscription"} + kCancelAtEnd +
                                               kRefund + kCancelNow + kTail;
  struct probeRow {
    const char* name;
    const char* probe;  // "wrong_key" or "stale"
    reply answer;
    const char* code;
    const char* detail;
    bool passed;
  };
  // Any success status counts as accepting the probe, so 204 fails like 200. The refusals the
  // check accepts are 401 and 403; 404 and 500 get auth_probe_unexpected, since they do not show
  // that the signature was the reason. The retryable 500 is still sent only once.
  const std::vector<probeRow> probes = {
      {"WrongKeyAccepted", "wrong_key", reply{200, ""}, "signature_not_verified",
       "the merchant answered 200 to a describe signed with a wrong key; it must verify "
       "X-Halvane-Signature and refuse anything older than five minutes with 401",
       false},
      {"StaleTimestampAccepted", "stale", reply{204, ""}, "stale_timestamp_accepted",
       "the merchant answered 204 to a correctly signed describe with a timestamp ten minutes "
       "old; it must verify X-Halvane-Signature and refuse anything older than five minutes with "
       "401",
       false},
      {"WrongKeyAnswered404", "wrong_key", reply{404, envelope("not_found")},
       "auth_probe_unexpected",
       "the merchant answered 404 to a describe signed with a wrong key; the contract expects "
       "401 or 403",
       false},
      {"StaleAnswered500NotRetried", "stale", reply{500, envelope("internal_error", "true")},
       "auth_probe_unexpected",
       "the merchant answered 500 to a correctly signed describe with a timestamp ten minutes "
       "old; the contract expects 401 or 403",
       false},
      {"WrongKeyRefusedWith403", "wrong_key", reply{403, envelope("forbidden")}, "",
       "contract version 1.2; a wrong signature and a stale timestamp were refused", true},
  };
  for (const probeRow& p : probes) {
    liveCase c{p.name, nullptr, kDescribe + afterProbes, {}, p.passed};
    // Copied into locals because the lambda below runs after the probes table has been destroyed;
    // capturing p by reference would leave it dangling.
    const std::string probe = p.probe;
    const reply answer = p.answer;
    if (probe == "wrong_key" && answer.status == 200) {
      // The wrong-key probe answered with a valid describe body.
      c.change = [](merchant& m) { m.answers["wrong_key"] = ok(m.describe); };
    } else {
      c.change = [probe, answer](merchant& m) { m.answers[probe] = answer; };
    }
    // An empty code marks the row that must pass. Its describe line then points at the plain
    // describe, whereas a failed probe makes the line point at the probe.
    if (std::string(p.code).empty()) {
      c.want = {{"describe", "passed", "", p.detail, "describe"}};
    } else {
      // The first failing probe stops the other.
      if (probe == "wrong_key") c.script = calls{"describe", "wrong_key"} + afterProbes;
      // A failed probe fails the describe line but does not stop the run: the description itself
      // was valid, so the later checks go ahead, as the find_customers row shows.
      c.want = {{"describe", "failed", p.code, p.detail, probe},
                {"find_customers", "passed", "",
                 "find_customers by customer_ref returned the fixture customer"}};
    }
    cases.push_back(c);
  }

  // The customer checks.
  {
    // Without a customer reference the three customer calls are not made, and their lines fail
    // with no request to point at. The transaction and subscription checks still run and pass,
    // with no fixture customer to compare the owner against.
    liveCase c{"EmptyCustomerReference",
               nullptr,
               kDescribe + calls{"transaction", "subscription"} + kCancelAtEnd + kRefund +
                   kCancelNow + kTail,
               {}};
    c.customer = "";
    for (const char* l : {"find_customers", "get_customer", "list_transactions"}) {
      c.want.push_back({l, "failed", "fixture_missing",
                        "the fixture has no customer_ref; designate one in the provider settings",
                        ""});
    }
    c.want.push_back({"get_transaction", "passed", "",
                      "the fixture transaction, schema-valid: 19.99 USD, 11.99 USD left to refund",
                      "transaction"});
    cases.push_back(c);
  }
  {
    // The second candidate differs from the fixture only in letter case, so the comparison must be
    // exact. The two failures stop nothing: all of kCorrect is still sent, and the list of
    // transactions passes by itself.
    liveCase c{"FindReturnsOthersAndCustomerIsMissing",
               [](merchant& m) {
                 m.answers["find"] =
                     ok(json{{"candidates",
                              {{{"customer_ref", "cus_2002"}}, {{"customer_ref", "CUS_1001"}}}}});
                 m.answers["customer"] = reply{404, envelope("not_found")};
               },
               kCorrect,
               {}};
    c.want = {{"find_customers", "failed", "fixture_not_found",
               "find_customers by the fixture's customer_ref returned 2 candidates, none of them "
               "the fixture customer",
               "find"},
              {"get_customer", "failed", "fixture_not_found",
               "get_customer answered 404: the fixture customer does not exist at the merchant",
               "customer"},
              {"list_transactions", "passed", "",
               "2 transactions and 2 subscriptions, schema-valid, every listed reference "
               "accepted"}};
    cases.push_back(c);
  }

  // The transaction check. Each failure skips the refund dry run; the cancellation still runs.
  const calls withoutRefund = kDescribe + kCustomerCalls + calls{"transaction", "subscription"} +
                              kCancelAtEnd + kCancelNow + kTail;
  // Shared by the cases below in which the transaction read fails. It points at no call because no
  // refund request is sent, not even the over-refund.
  const lineWant refundSkipped{"refund_dry_run", "skipped", "",
                               "not run: the fixture transaction did not pass get_transaction", ""};
  const lineWant cancelPassed{
      "cancel_dry_run", "passed", "",
      "2 dry run(s) answered would_succeed and the subscription did not change", "cancel_at_end"};
  struct txnRow {
    const char* name;
    std::function<void(merchant&)> change;
    const char* code;
    const char* detail;
  };
  // Except for the last row, the merchant answers 200 with a well-formed transaction that is unfit
  // as a fixture, so each code comes from the check's own judgement of the body.
  const std::vector<txnRow> txns = {
      {"TransactionOfAnotherCustomer",
       [](merchant& m) { m.transaction["customer_ref"] = "cus_2002"; }, "fixture_mismatch",
       "the fixture transaction belongs to another customer than the fixture customer"},
      {"TransactionInAnUndeclaredCurrency",
       [](merchant& m) {
         m.describe["currencies"] = json::array({"EUR", "JPY"});
       },
       "currency_not_declared", "the fixture transaction is in USD, which describe does not list"},
      {"RefundsExceedTheCharge",
       [](merchant& m) {
         // 2000 and 500 add up to 2500 against a charge of 1999, hence 25.00 and 19.99 USD in the
         // detail. The FullyRefunded row sits on the boundary: 1999 of 1999 is no excess, only a
         // remainder of zero, and earns the other code.
         m.transaction = withRefunds(m.transaction, {2000, 500});
       },
       "refunds_exceed_amount",
       "refunds[] adds up to 25.00 USD on a charge of 19.99 USD: check that every amount is in "
       "the currency's minor unit"},
      {"FullyRefunded", [](merchant& m) { m.transaction = withRefunds(m.transaction, {1999}); },
       "fixture_not_refundable",
       "the fixture transaction must be a succeeded, undisputed charge with refund_route "
       "provider and an amount left to refund"},
      {"RefundRouteUnsupported", [](merchant& m) { m.transaction["refund_route"] = "unsupported"; },
       "fixture_not_refundable",
       "the fixture transaction must be a succeeded, undisputed charge with refund_route "
       "provider and an amount left to refund"},
      {"TransactionDisputed", [](merchant& m) { m.transaction["disputed"] = true; },
       "fixture_not_refundable",
       "the fixture transaction must be a succeeded, undisputed charge with refund_route "
       "provider and an amount left to refund"},
      {"TransactionMissing",
       [](merchant& m) {
         // Only the first read is replaced, and that is enough: with no refund dry run sent there
         // are no read-backs.
         m.answers["transaction"] = reply{404, envelope("not_found")};
       },
       "fixture_not_found",
       "get_transaction answered 404: the fixture transaction does not exist at the merchant"},
  };
  for (const txnRow& t : txns) {
    liveCase c{t.name, t.change, withoutRefund, {}};
    c.want = {{"get_transaction", "failed", t.code, t.detail, "transaction"},
              refundSkipped,
              cancelPassed,
              {"unknown_operation", "passed", "",
               "get_operation answered unknown for a key never sent", "operation"}};
    cases.push_back(c);
  }
  {
    // With the fixture's reference refused, get_operation asks about "hv_contract_check" in the
    // first declared currency: a pending answer for exactly that target and currency decodes.
    liveCase c{
        "InvalidTransactionReference",
        [](merchant& m) {
          // EUR is put first so that the currency expected in the answer differs from the
          // fixture's USD; with USD first the test could not tell which of the two the check used.
          m.describe["currencies"] = json::array({"EUR", "USD"});
          m.answers["operation"] = ok(pendingOperation("hv_contract_check", "EUR"));
        },
        kDescribe + kCustomerCalls + calls{"subscription"} + kCancelAtEnd + kCancelNow + kTail,
        {}};
    // The space makes the reference invalid, and the check finds this out before sending anything:
    // the script has no transaction call and the line names no request.
    c.transaction = "ch 1001";
    c.want = {{"get_transaction", "failed", "fixture_ref_invalid",
               "the fixture's transaction_ref is not a reference (1\u2013128 of A-Z a-z 0-9 . _ : "
               "-, starting with a letter or a digit)",
               ""},
              refundSkipped,
              {"unknown_operation", "failed", "not_unknown",
               "get_operation answered pending for a key Paylark never sent; unknown is the only "
               "answer for such a key",
               "operation"}};
    cases.push_back(c);
  }
  {
    // The counterpart of the case above: with a usable fixture the pending answer names ch_1001 in
    // USD. It decodes and is still a failure, because the key was never sent.
    liveCase c{
        "UnknownOperationAnsweredPendingForTheFixture",
        [](merchant& m) { m.answers["operation"] = ok(pendingOperation(kTransaction, "USD")); },
        kCorrect,
        {}};
    c.want = {{"unknown_operation", "failed", "not_unknown",
               "get_operation answered pending for a key Paylark never sent; unknown is the only "
               "answer for such a key",
               "operation"}};
    cases.push_back(c);
  }
  {
    // get_operation may not answer 404: a key never sent is "unknown".
    liveCase c{"UnknownOperationAnswered404",
               [](merchant& m) {
                 m.answers["operation"] = reply{404, envelope("not_found")};
               },
               kCorrect,
               {}};
    c.want = {{"unknown_operation", "failed", "unexpected_status",
               "get_operation answered 404 with a body that breaks the contract "
               "(unexpected_status)",
               "operation"}};
    cases.push_back(c);
  }

  // The subscription check.
  const calls withoutCancel =
      kDescribe + kCustomerCalls + calls{"transaction", "subscription"} + kRefund + kTail;
  const lineWant cancelSkipped{"cancel_dry_run", "skipped", "",
                               "not run: the fixture subscription did not pass get_subscription",
                               ""};
  {
    liveCase c{"SubscriptionCanceled",
               [](merchant& m) {
                 // The canceled sample has references of its own, so they are overwritten with the
                 // fixture's. Otherwise the check could stop at a mismatch before it looked at the
                 // status.
                 m.subscription = corpus("subscription.canceled-with-price.json");
                 m.subscription["subscription_ref"] = kSubscription;
                 m.subscription["customer_ref"] = kCustomer;
               },
               withoutCancel,
               {}};
    c.want = {{"get_subscription", "failed", "fixture_not_cancellable",
               "the fixture subscription is canceled; designate one that can still be cancelled",
               "subscription"},
              cancelSkipped,
              {"refund_dry_run", "passed", "", "-", "refund_all"}};
    cases.push_back(c);
  }
  {
    // The status is still active here; the flag alone makes the subscription unfit, because a
    // cancellation at period end would have nothing left to change.
    liveCase c{"SubscriptionSetToCancelAtPeriodEnd",
               [](merchant& m) { m.subscription["cancel_at_period_end"] = true; },
               withoutCancel,
               {}};
    c.want = {{"get_subscription", "failed", "fixture_not_cancellable",
               "the fixture subscription is active and set to cancel at period end; designate "
               "one that can still be cancelled",
               "subscription"},
              cancelSkipped};
    cases.push_back(c);
  }
  {
    liveCase c{"SubscriptionOfAnotherCustomer",
               [](merchant& m) { m.subscription["customer_ref"] = "cus_2002"; },
               withoutCancel,
               {}};
    c.want = {{"get_subscription", "failed", "fixture_mismatch",
               "the fixture subscription belongs to another customer than the fixture customer",
               "subscription"},
              cancelSkipped};
    cases.push_back(c);
  }

  // The refund dry run.
  const calls toRefund =
      kDescribe + kCustomerCalls + calls{"transaction", "subscription"} + kCancelAtEnd;
  // What still runs after a refund check that failed without changing the merchant's state.
  const calls afterRefund = kCancelNow + kTail;
  struct overRow {
    const char* name;
    reply answer;
    const char* code;
    const char* detail;
  };
  // Only a 422 with amount_exceeds_refundable and retryable false is right. Each row departs from
  // it in one way: acceptance, the wrong flag, a guard-class code, another state code, or a rate
  // limit that says nothing about the amount.
  const std::vector<overRow> overs = {
      {"OverRefundAnsweredWouldSucceed", ok(refundDry(1200)), "over_refund_not_refused",
       "a dry run of 12.00 USD, one minor unit over the remainder, answered would_succeed; the "
       "merchant must refuse it with amount_exceeds_refundable (term 3)"},
      {"OverRefundRefusedRetryable", reply{422, envelope("amount_exceeds_refundable", "true")},
       "retryable_mismatch",
       "a dry run one minor unit over the remainder answered 422 (refused) with retryable true; "
       "term 7 makes it false. Paylark acts on the status only, but the flag must agree with it"},
      {"OverRefundRefusedWithAGuardCode", reply{422, envelope("refund_window_closed")},
       "dry_run_refused",
       "a dry run over the remainder was refused with refund_window_closed (guard class); the "
       "fixture must be one Paylark could act on"},
      {"OverRefundRefusedWithAnotherStateCode", reply{422, envelope("already_refunded")},
       "refusal_code_mismatch",
       "a dry run one minor unit over the remainder was refused with already_refunded; the "
       "contract's code is amount_exceeds_refundable"},
      {"OverRefundRateLimited", reply{429, envelope("rate_limited", "true")}, "http_429",
       "refund answered 429 (rate_limited)"},
  };
  for (const overRow& o : overs) {
    const reply answer = o.answer;
    // The refund check ends at its first failure, so neither of the smaller dry runs is sent. The
    // immediate cancellation follows nonetheless, and cancel_dry_run passes.
    calls script = toRefund + calls{"over_refund"} + afterRefund;
    std::string last = "over_refund";
    if (answer.status == 429) {
      // Retried by the client: the line points at the last attempt.
      script = toRefund + calls{"over_refund", "over_refund_2", "over_refund_3"} + afterRefund;
      last = "over_refund_3";
    }
    liveCase c{o.name,
               [answer](merchant& m) {
                 // Set for all three names in every row. The extra entries do no harm where the
                 // script does not use them, as an answer is looked up only for names in the
                 // script.
                 for (const char* n : {"over_refund", "over_refund_2", "over_refund_3"}) {
                   m.answers[n] = answer;
                 }
               },
               script,
               {}};
    c.want = {{"refund_dry_run", "failed", o.code, o.detail, last}, cancelPassed};
    cases.push_back(c);
  }
  {
    // The over-refund is refused as it should be, and the one-unit dry run is then refused as
    // well. Nothing was accepted, so there is no read-back, and the full-remainder dry run is not
    // tried.
    liveCase c{"RefundDryRunRefused",
               [](merchant& m) {
                 m.answers["refund_one"] = reply{422, envelope("refund_window_closed")};
               },
               toRefund + calls{"over_refund", "refund_one"} + afterRefund,
               {}};
    c.want = {{"refund_dry_run", "failed", "dry_run_refused",
               "a dry run of a refund of 0.01 USD was refused with refund_window_closed (guard "
               "class); the fixture must be one Paylark could act on",
               "refund_one"},
              cancelPassed};
    cases.push_back(c);
  }
  {
    // The dry run changed the transaction: every later dry run stops.
    liveCase c{"RefundDryRunChangedTheTransaction",
               [](merchant& m) {
                 // The original 800 plus 1, as if the one-unit dry run had really been booked: the
                 // remainder drops from 1199 to 1198. The first read keeps the default document,
                 // so the two differ.
                 m.answers["transaction_back"] = ok(withRefunds(m.transaction, {800, 1}));
               },
               toRefund + calls{"over_refund", "refund_one", "transaction_back"} + kTail,
               {}};
    // cancel_dry_run is reported as skipped although its first half was sent and passed before the
    // refunds, since the immediate cancellation it also needs is now withheld.
    c.want = {{"refund_dry_run", "failed", "dry_run_changed_state",
               "the fixture transaction changed after a dry run: a dry run must change nothing "
               "(term 5)",
               "transaction_back"},
              {"cancel_dry_run", "skipped", "", kChanged, ""}};
    cases.push_back(c);
  }
  {
    // A read-back that fails leaves it unknown whether the state changed, so the refund line
    // fails; but it is no proof of a change, and the immediate cancellation still goes out.
    liveCase c{"ReadBackFailsAfterARefundDryRun",
               [](merchant& m) {
                 m.answers["transaction_back"] = reply{404, envelope("not_found")};
               },
               toRefund + calls{"over_refund", "refund_one", "transaction_back"} + afterRefund,
               {}};
    c.want = {{"refund_dry_run", "failed", "not_found",
               "reading the transaction back after a dry run: get_transaction answered 404",
               "transaction_back"},
              cancelPassed};
    cases.push_back(c);
  }
  {
    // Without partial refunds the one-unit dry run would be refused by right, so it is left out.
    // The over-refund and the full remainder remain, with a single read-back, and the detail is
    // the same as for a complete run.
    liveCase c{"NoPartialRefundsOneDryRun",
               [](merchant& m) { m.describe["capabilities"]["partial_refunds"] = false; },
               toRefund + calls{"over_refund", "refund_all", "transaction_back"} + afterRefund,
               {},
               true};
    c.want = {{"refund_dry_run", "passed", "",
               "one minor unit over the remainder was refused with amount_exceeds_refundable, "
               "retryable false; a dry run of 11.99 USD answered would_succeed; the transaction "
               "did not change",
               "refund_all"}};
    cases.push_back(c);
  }
  {
    liveCase c{"RemainderOfOneUnitOneDryRun",
               [](merchant& m) {
                 // 1999 less 1998 leaves 1, so the smallest refund and the full remainder are the
                 // same amount and one dry run serves for both. The default refund_all answer
                 // speaks of 1199 and has to be replaced by 1.
                 m.transaction = withRefunds(m.transaction, {1998});
                 m.answers["over_refund"] = reply{422, envelope("amount_exceeds_refundable")};
                 m.answers["refund_all"] = ok(refundDry(1));
               },
               toRefund + calls{"over_refund", "refund_all", "transaction_back"} + afterRefund,
               {},
               true};
    c.want = {{"get_transaction", "passed", "",
               "the fixture transaction, schema-valid: 19.99 USD, 0.01 USD left to refund"},
              {"refund_dry_run", "passed", "",
               "one minor unit over the remainder was refused with amount_exceeds_refundable, "
               "retryable false; a dry run of 0.01 USD answered would_succeed; the transaction "
               "did not change",
               "refund_all"}};
    cases.push_back(c);
  }

  {
    liveCase c{"RemainderAtTheLargestAmount",
               [](merchant& m) {
                 // The refunds are cleared so that the remainder equals the charge, and the charge
                 // is the largest signed 64-bit number. One unit more would overflow, so the check
                 // must fail the line before it computes or sends an over-refund.
                 m.transaction = withRefunds(m.transaction, {});
                 m.transaction["amount"]["amount_minor"] = std::numeric_limits<std::int64_t>::max();
               },
               toRefund + afterRefund,
               {}};
    c.want = {{"get_transaction", "passed", "",
               "the fixture transaction, schema-valid: 92233720368547758.07 USD, "
               "92233720368547758.07 USD left to refund"},
              {"refund_dry_run", "failed", "fixture_not_refundable",
               "the fixture transaction's remainder, 92233720368547758.07 USD, is the largest "
               "amount the contract can carry, so no refund one minor unit over it can be sent; "
               "designate a fixture with a smaller amount",
               ""}};
    cases.push_back(c);
  }

  // The cancellation dry runs.
  {
    // The at-period-end dry run set the flag: the refund dry run is not sent.
    liveCase c{"CancelAtPeriodEndDryRunSetTheFlag",
               [](merchant& m) {
                 // Changes a copy and serves it only for the read after the dry run. Setting the
                 // flag on m.subscription would make the first read fail and no dry run would be
                 // sent at all.
                 json flagged = m.subscription;
                 flagged["cancel_at_period_end"] = true;
                 m.answers["subscription_back"] = ok(flagged);
               },
               toRefund + kTail,
               {}};
    // The state change is found before the refunds start, so their line is skipped too, and the
    // script goes straight from the read-back to the tail.
    c.want = {{"cancel_dry_run", "failed", "dry_run_changed_state",
               "the fixture subscription changed after a cancellation at period end dry run: a "
               "dry run must change nothing (term 5)",
               "subscription_back"},
              {"refund_dry_run", "skipped", "", kChanged, ""}};
    cases.push_back(c);
  }
  {
    // The refusal comes at the second cancellation, after the refunds are finished, so the refund
    // line keeps its pass. No second read of the subscription follows a refused dry run.
    liveCase c{"ImmediateCancelDryRunRefused",
               [](merchant& m) {
                 m.answers["cancel_now"] = reply{422, envelope("subscription_not_active")};
               },
               toRefund + kRefund + calls{"cancel_now"} + kTail,
               {}};
    c.want = {{"cancel_dry_run", "failed", "dry_run_refused",
               "a dry run of an immediate cancellation was refused with subscription_not_active "
               "(state class); the fixture must be one Paylark could act on",
               "cancel_now"},
              {"refund_dry_run", "passed", "", "-", "refund_all"}};
    cases.push_back(c);
  }
  {
    // With only the immediate cancellation left, nothing is sent to the subscription before the
    // refunds. The line counts one dry run and points at cancel_now.
    liveCase c{"WithoutCancelAtPeriodEndOneCancelDryRun",
               [](merchant& m) { m.describe["capabilities"]["cancel_at_period_end"] = false; },
               kDescribe + kCustomerCalls + calls{"transaction", "subscription"} + kRefund +
                   kCancelNow + kTail,
               {},
               true};
    c.want = {{"cancel_dry_run", "passed", "",
               "1 dry run(s) answered would_succeed and the subscription did not change",
               "cancel_now"}};
    cases.push_back(c);
  }

  // What describe does not declare is not called.
  {
    liveCase c{"PaymentAttemptsNotDeclared",
               [](merchant& m) { m.describe["capabilities"].erase("payment_attempts"); },
               kDescribe + kCustomerCalls + calls{"transaction", "subscription"} + kCancelAtEnd +
                   kRefund + kCancelNow + calls{"operation"},
               {},
               true};
    c.want = {{"payment_attempts", "skipped", "",
               "not applicable: describe does not declare payment_attempts", ""}};
    cases.push_back(c);
  }
  {
    // Here the flags are false and not absent. Without cancel_subscription the subscription is not
    // even read, so get_subscription is skipped along with the dry run, while the refund check is
    // unaffected.
    liveCase c{"NeitherCancellationNorPaymentAttemptsDeclared",
               [](merchant& m) {
                 m.describe["capabilities"]["cancel_subscription"] = false;
                 m.describe["capabilities"]["cancel_at_period_end"] = false;
                 m.describe["capabilities"]["payment_attempts"] = false;
               },
               kDescribe + kCustomerCalls + kTransactionOnly + kRefund + calls{"operation"},
               {},
               true};
    c.want = {{"get_subscription", "skipped", "",
               "not applicable: describe does not declare cancel_subscription", ""},
              {"cancel_dry_run", "skipped", "",
               "not applicable: describe does not declare cancel_subscription", ""},
              {"refund_dry_run", "passed", "", "-", "refund_all"},
              {"payment_attempts", "skipped", "",
               "not applicable: describe does not declare payment_attempts", ""}};
    cases.push_back(c);
  }
  {
    json page = corpus("payment-attempt-list.page.json");
    json attempt = page["attempts"][0];
    attempt["attempted_at"] = "2026-06-09T09:00:00Z";
    attempt["updated_at"] = "2026-06-09T09:00:04Z";
    // A page of one attempt that announces more. The script has a single attempts call, so the
    // check does not follow the cursor, and the count in the detail is that of this page.
    json one = {{"attempts", json::array({attempt})}, {"next_cursor", "c2"}, {"has_more", true}};
    liveCase c{"PaymentAttemptsCounted",
               [one](merchant& m) { m.answers["attempts"] = ok(one); },
               kCorrect,
               {},
               true};
    c.want = {{"payment_attempts", "passed", "",
               "list_payment_attempts answered a valid page (1 attempts of the last 24 hours, "
               "has_more true)",
               "attempts"}};
    cases.push_back(c);
  }
  {
    // A string where the list belongs. This is the last call of the run, so the script is complete
    // and only this line and the overall result suffer.
    liveCase c{"PaymentAttemptsBreakTheContract",
               [](merchant& m) {
                 m.answers["attempts"] = ok(json{{"attempts", "none"}});
               },
               kCorrect,
               {}};
    c.want = {{"payment_attempts", "failed", "schema_invalid", "-", "attempts"}};
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, LiveCheckCase, ::testing::ValuesIn(liveCases()),
                         [](const ::testing::TestParamInfo<liveCase>& i) {
                           // The case name becomes part of the test's name, so it must be unique
                           // in the table and made of letters, digits and underscores, as
                           // GoogleTest requires.
                           return std::string(i.param.name);
                         });

TEST(LiveCheck, ProbeWithoutAnswerFailsWithTheCallsFailure) {
  merchant m;
  // The answer would be a correct refusal, but it is held back for 600 ms, longer than the 200 ms
  // limit given to the client below. The failure comes from the missing answer alone.
  m.answers["stale"] = reply{401, envelope("unauthorized"), {}, [] {
                               std::this_thread::sleep_for(std::chrono::milliseconds(600));
                             }};
  const calls script = kDescribe + kCustomerCalls + calls{"transaction", "subscription"} +
                       kCancelAtEnd + kRefund + kCancelNow + kTail;
  liveRun r(m, script, kCustomer, kTransaction, kSubscription,
            {WithTimeouts(std::chrono::milliseconds(200), std::chrono::seconds(20))});
  const ContractCheck& l = r.line("describe");
  EXPECT_EQ(l.Result, kCheckFailed);
  // A timeout shows neither acceptance nor refusal, so the line takes the code of the failed call
  // and not one of the probe codes. The status is 0 because no answer arrived, while the request
  // ID still names the stale probe.
  EXPECT_EQ(l.Code, "timeout");
  EXPECT_EQ(l.Detail, "describe did not answer within the contract's timeout");
  EXPECT_EQ(l.HTTPStatus, 0);
  ASSERT_GE(r.seen.size(), 3u);
  EXPECT_EQ(l.RequestID, r.seen[2].header("X-HV-Request-Id"));
  // Sent once: a probe is never retried.
  EXPECT_EQ(r.seen[3].path, "/mp/v1/customers/search");
}

TEST(LiveCheck, ChecksThatReadTheCorrelationFailWithoutIt) {
  clientHarness h;
  // The steps are called directly on a run, since ContractCheck puts the correlation into the
  // context itself and so could not show what happens without it.
  auto run = newCheckRun(*h.client, kRunID);
  const Context bare = Context::Background();
  checkStep none;
  psp::MerchantDescription d;
  // The only field filled in: get_operation needs a declared currency to ask about, and the other
  // steps read nothing from the description that would matter here.
  d.Capabilities.Currencies = {"USD"};
  run->describe(bare, none, d);
  run->unknownOperation(bare, false, kTransaction, std::nullopt, d);
  run->paymentAttempts(bare);
  for (const char* name : {"describe", "unknown_operation", "payment_attempts"}) {
    SCOPED_TRACE(name);
    // Set only after all three steps have run, because the pointer leads into the report's list,
    // which may move its elements while lines are still being added.
    const ContractCheck* l = nullptr;
    for (const ContractCheck& c : run->report.Checks) {
      if (c.Name == ContractCheckName(name)) l = &c;
    }
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Result, kCheckFailed);
    EXPECT_EQ(l->Code, "not_sent");
    EXPECT_EQ(l->Detail, "the check's correlation is missing");
  }
  // The steps fail before sending: a request without a correlation could not be traced back to its
  // run, so none may reach the merchant.
  EXPECT_TRUE(h.server.seen().empty());
}

}  // namespace
}  // namespace tallyvet::merchant
