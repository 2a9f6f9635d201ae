// The kit's run: its refusals, the live lines as the report carries them, the order and skip
// rules of the sandbox checks, the line operations, settle, and the verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "conformance/checks.h"
#include "platform/ids/ids.h"
#include "support/fake_merchant.h"
#include "support/printers.h"

namespace tallyvet::conformance {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ktest::kitRun;
using ktest::lineOf;
using testing::ElementsAreArray;

// A line that points at no call.
Check callless(std::string name, std::string result, std::string code, std::string detail) {
  // The empty request id and the zeros for status and latency are how a report line says that no
  // call stands behind it.
  return Check{std::move(name), std::move(result), std::move(code), std::move(detail), "", 0, 0};
}

// ---- The live lines as the report carries them ----------------------------------------------

TEST(KitReportLine, CopiesTheLiveLineUnderTheReportsLimits) {
  // The report holds whole milliseconds from 0 to 600000 and a status from 100 to 599, with 0 for
  // none. Latency is truncated before it is limited: 1999us becomes 1, and 700s becomes 700000 and
  // then 600000. A status outside its range becomes 0 and is not moved to the nearest bound.
  struct Case {
    const char* what = {};
    Duration latency = {};
    int status = {};
    std::int64_t wantLatency = {};
    int wantStatus = {};
  };
  const Case cases[] = {
      {.what = "0.7 ms has no latency",
       .latency = 700us,
       .status = 200,
       .wantLatency = 0,
       .wantStatus = 200},
      {.what = "1 ms is kept", .latency = 1ms, .status = 200, .wantLatency = 1, .wantStatus = 200},
      {.what = "milliseconds are truncated",
       .latency = 1999us,
       .status = 200,
       .wantLatency = 1,
       .wantStatus = 200},
      {.what = "700 s is capped",
       .latency = 700s,
       .status = 200,
       .wantLatency = 600000,
       .wantStatus = 200},
      {.what = "600000 ms is kept",
       .latency = 600000ms,
       .status = 200,
       .wantLatency = 600000,
       .wantStatus = 200},
      {.what = "a negative latency has none",
       .latency = -5ms,
       .status = 200,
       .wantLatency = 0,
       .wantStatus = 200},
      {.what = "status 0 has none", .latency = 0ms, .status = 0, .wantLatency = 0, .wantStatus = 0},
      {.what = "status 99 has none",
       .latency = 0ms,
       .status = 99,
       .wantLatency = 0,
       .wantStatus = 0},
      {.what = "status 100 is kept",
       .latency = 0ms,
       .status = 100,
       .wantLatency = 0,
       .wantStatus = 100},
      {.what = "status 599 is kept",
       .latency = 0ms,
       .status = 599,
       .wantLatency = 0,
       .wantStatus = 599},
      {.what = "status 600 has none",
       .latency = 0ms,
       .status = 600,
       .wantLatency = 0,
       .wantStatus = 0},
  };
  for (const Case& c : cases) {
    merchant::ContractCheck live;
    live.Name = merchant::kCheckDescribe;
    live.Result = merchant::kCheckFailed;
    live.Code = "http_503";
    live.Detail = "describe answered 503 (server_error)";
    live.RequestID = "01890a5d-ac96-774b-bcce-b302099a8058";
    // Only status and latency vary between cases; the other fields are the same in each and must
    // come through unchanged.
    live.HTTPStatus = c.status;
    live.Latency = c.latency;
    const Check got = reportLine(live);
    EXPECT_EQ(got, (Check{"describe", "failed", "http_503", "describe answered 503 (server_error)",
                          "01890a5d-ac96-774b-bcce-b302099a8058", c.wantStatus, c.wantLatency}))
        << c.what;
  }
}

// The limit counts code points, not bytes. 501 two-byte letters keep 500 of them, which is 1000
// bytes. 499 letters, a three-byte euro sign and a b keep everything but the b, 502 bytes, where a
// cut at byte 500 would split the euro sign.
TEST(KitReportLine, CutsTheDetailTo500CodePoints) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string accented;
  for (int i = 0; i < 501; i++) accented += e;
  struct Case {
    std::string detail;
    std::string want;
  };
  const Case cases[] = {
      {std::string(501, 'a'), std::string(500, 'a')},
      {std::string(500, 'a'), std::string(500, 'a')},
      {accented, accented.substr(0, 1000)},
      {std::string(499, 'a') + "\xE2\x82\xAC" + "b", std::string(499, 'a') + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    merchant::ContractCheck live;
    live.Name = merchant::kCheckReachability;
    live.Result = merchant::kCheckPassed;
    live.Detail = c.detail;
    EXPECT_EQ(reportLine(live).Detail, c.want);
  }
}

// The scheme is lowercased but the host keeps its spelling; user info, path, query and fragment
// are dropped, while a port and the brackets of an IPv6 literal stay. An empty string means there
// is no usable origin: no scheme, no host, or a control character in the URL.
TEST(KitOrigin, SchemeAndHostWithPortOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:pw@sandbox.example.com:8443/base/path?x=1#frag",
       "https://sandbox.example.com:8443"},
      {"HTTPS://Sandbox.Example.com/v", "https://Sandbox.Example.com"},
      {"http://[::1]:8080/mp", "http://[::1]:8080"},
      {"https://sandbox.example.com?q", "https://sandbox.example.com"},
      {"sandbox.example.com", ""},
      {"mailto:ops@example.com", ""},
      {"https:///only/a/path", ""},
      {"https://sandbox\n.example.com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(origin(c.url), c.want) << c.url;
}

// ---- Run's refusals: nothing is sent and the live check is not run --------------------------

TEST(KitRun, RefusesBeforeAnyRequest) {
  // Two kinds of refusal share the opening of their text: an unusable origin and an unusable
  // fixture reference. The refusals over the signing secret have a text of their own.
  const std::string content =
      "conformance: the sandbox's origin or the fixture cannot appear in a report: ";
  const std::string secret =
      "conformance: the kit signs only with the sandbox signing secret Paylark issued "
      "(hvsbx_\u2026), never the production one (hvlv_\u2026)";
  const std::string originText =
      content +
      "the base URL's origin must be http(s)://host[:port], the host a DNS name or a bracketed "
      "IPv6 literal, with no run of 13 or more digits";
  // content is captured by reference, so the lambda must be used within this test; the table takes
  // its results as strings.
  auto fixtureText = [&](const std::string& field) {
    return content + "the fixture's " + field +
           " is not a merchant reference (1\u2013128 of A-Z a-z 0-9 . _ : -, starting with a "
           "letter or a digit, no run of 13 or more digits unless it is a canonical UUID)";
  };
  struct Case {
    const char* what;
    // The edit is applied to a configuration that is otherwise valid, so the refusal comes from
    // the edited field.
    std::function<void(Config&)> edit;
    std::string want;
    // True where the error must also match ErrReportContent. For the signing secret cases only the
    // text is checked.
    bool reportContent;
  };
  const std::vector<Case> cases = {
      {"the production secret", [](Config& c) { c.Credentials.SigningSecret = "hvlv_live_secret"; },
       secret, false},
      {"the bare prefix's first five bytes",
       [](Config& c) { c.Credentials.SigningSecret = "hvsbx"; }, secret, false},
      {"no secret", [](Config& c) { c.Credentials.SigningSecret = ""; }, secret, false},
      {"a card-number host",
       [](Config& c) { c.Credentials.BaseURL = "https://4111111111111111.example.com/mp"; },
       originText, true},
      {"a digit run joined by dots",
       [](Config& c) { c.Credentials.BaseURL = "https://1.2.3.4.5.6.7.8.9.0.1.2.3/mp"; },
       originText, true},
      {"no host", [](Config& c) { c.Credentials.BaseURL = "sandbox.example.com/mp"; }, originText,
       true},
      {"a host with an underscore",
       [](Config& c) { c.Credentials.BaseURL = "https://sand_box.example.com"; }, originText, true},
      {"an origin over 300 bytes",
       [](Config& c) {
         // Each label has 60 bytes, within the 63 that DNS allows, so it is the total that is too
         // long: six labels with their dots make 366 bytes, and com and the scheme with its
         // slashes bring the origin to 377.
         std::string host;
         for (int i = 0; i < 6; i++) host += std::string(60, 'a') + ".";
         c.Credentials.BaseURL = "https://" + host + "com";
       },
       originText, true},
      {"a card-number customer", [](Config& c) { c.Fixture.CustomerRef = "4111111111111111"; },
       fixtureText("customer_ref"), true},
      {"no transaction", [](Config& c) { c.Fixture.TransactionRef = ""; },
       fixtureText("transaction_ref"), true},
      {"a subscription with a blank", [](Config& c) { c.Fixture.SubscriptionRef = "sub 1"; },
       fixtureText("subscription_ref"), true},
      {"the customer is checked before the transaction",
       [](Config& c) {
         // Both references are invalid, since neither starts with a letter or a digit. The error
         // names customer_ref, which fixes the order of the checks.
         c.Fixture.CustomerRef = "-cus";
         c.Fixture.TransactionRef = "-txn";
       },
       fixtureText("customer_ref"), true},
  };
  for (const Case& c : cases) {
    kitRun k;
    c.edit(k.cfg);
    Result<Report> got = k.run();
    EXPECT_THAT(got, ErrorText(c.want)) << c.what;
    if (c.reportContent) {
      EXPECT_THAT(got, ErrorIs(ErrReportContent)) << c.what;
    }
    // The two counters prove the order: the configuration is judged before the live check runs and
    // before the merchant receives anything.
    EXPECT_EQ(k.liveCalls, 0) << c.what;
    EXPECT_TRUE(k.merchant.seen().empty()) << c.what;
  }
}

TEST(KitRun, AClientThatCannotBeBuiltIsAnErrorOfTheKit) {
  kitRun k;
  k.cfg.Options.clear();  // plain http to loopback needs the development egress
  Result<Report> got = k.run();
  // The kit puts its own prefix before the client's error but keeps the error in the chain, so a
  // caller can still match the psp error below it.
  EXPECT_THAT(got, ErrorText("conformance: psp: credentials not configured: merchant provider "
                             "base URL must use https"));
  EXPECT_THAT(got, ErrorIs(psp::ErrCredentialsNotConfigured));
  EXPECT_EQ(k.liveCalls, 0);
  EXPECT_TRUE(k.merchant.seen().empty());
}

// ---- The run and its sandbox order ----------------------------------------------------------

std::vector<std::string> names(const Report& r) {
  std::vector<std::string> out;
  for (const Check& c : r.Checks) out.push_back(c.Name);
  return out;
}

// The live checks come first and the sandbox checks after them. Both parts are read from the
// tables that define them, so a check added there is expected here without an edit.
std::vector<std::string> reportOrder() {
  std::vector<std::string> out;
  for (auto n : merchant::ContractCheckNameTag::kWords) out.emplace_back(n.Text());
  for (auto n : kSandboxChecks) out.emplace_back(n);
  return out;
}

// What the merchant saw: each request's operation and, for a keyed one, the end of its key after
// the run id.
std::vector<std::string> trail(ktest::fakeMerchant& m, const std::string& runID) {
  std::vector<std::string> out;
  // The marker contains the run id, which differs for each run. Cutting the key after it leaves a
  // stable name: a key ending in the marker and refund:over is listed as "refund refund:over". A
  // request without such a key is listed by its operation alone.
  const std::string marker = ":conformance:" + runID + ":";
  for (const ktest::request& r : m.seen()) {
    const std::size_t at = r.key.find(marker);
    out.push_back(at == std::string::npos ? r.op : r.op + " " + r.key.substr(at + marker.size()));
  }
  return out;
}

TEST(KitRun, ACorrectSandboxPassesEveryLineInOrder) {
  kitRun k;
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  const Report& r = *got;
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Kit, "tallyvet/2");
  // The canonical check comes first because the parse result is dereferenced at once, which needs
  // a valid id. The run id has to be a version 7 UUID.
  EXPECT_TRUE(ids::IsCanonical(r.RunID) && ids::Parse(r.RunID)->Version() == 7) << r.RunID;
  const std::string base = k.merchant.base();
  // The merchant's base URL ends in /mp, while the report's target is the origin alone, so that
  // path is taken off before the comparison.
  EXPECT_EQ(r.Target, base.substr(0, base.size() - std::string("/mp").size()));
  EXPECT_EQ(r.Transport, "rest");
  EXPECT_EQ(r.TenantID, ktest::kTenant);
  EXPECT_EQ(r.ContractVersion, "1.2");
  EXPECT_EQ(r.Fixture, (Fixture{ktest::kCustomer, ktest::kTransaction, ktest::kSubscription}));
  EXPECT_THAT(names(r), ElementsAreArray(reportOrder()));

  // These are the details of a run in which everything passes. They contain numbers from the run:
  // 0.01 USD is the refund of one minor unit, and the 4 keys are the refused refund, the refund,
  // the cancellation and the key never sent.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"refund_over_refundable",
       "a real refund one minor unit over the remainder was refused with "
       "amount_exceeds_refundable (state class), retryable false"},
      {"refused_key_final",
       "the refused key replayed refused, get_operation reported it failed, and no money moved"},
      {"refund_executes",
       "a refund of 0.01 USD executed once and refunds[] lists it under Paylark's key"},
      {"refund_replay", "the replay returned the original result and refunded nothing more"},
      {"refund_conflict",
       "the key with another amount was refused with idempotency_conflict, retryable false, and "
       "nothing ran"},
      {"cancel_executes", "an immediate cancellation executed and the subscription is cancelled"},
      {"cancel_replay", "the replay returned the original result"},
      {"cancel_conflict",
       "the key with other parameters was refused with idempotency_conflict, retryable false"},
      {"cancel_refused_key",
       "a second cancellation was refused with already_canceled, retryable false, replayed "
       "refused and reported failed"},
      {"one_effect_per_call",
       "the refund left the subscription unchanged; the cancellation left the charge unchanged"},
      {"operation_states",
       "4 keys read again: final states held and a key never sent is unknown; pending was not "
       "observed (the sandbox settled at once)"},
  };
  for (const auto& [name, detail] : want) {
    const Check l = lineOf(r, name);
    EXPECT_EQ(l.Result, "passed") << name << ": " << l.Code << " " << l.Detail;
    EXPECT_EQ(l.Detail, detail) << name;
    EXPECT_EQ(l.Code, "") << name;
  }

  // The requests, in the order the checks make them.
  EXPECT_THAT(trail(k.merchant, r.RunID), ElementsAreArray(std::vector<std::string>{
                                              "get_subscription",
                                              "get_transaction",
                                              "refund refund:over",
                                              "refund refund:over",
                                              "get_operation refund:over",
                                              "get_transaction",
                                              "get_transaction",
                                              "refund refund",
                                              "get_transaction",
                                              "get_subscription",
                                              "refund refund",
                                              "get_transaction",
                                              "refund refund",
                                              "get_transaction",
                                              "get_transaction",
                                              "cancel_subscription cancel",
                                              "get_subscription",
                                              "get_transaction",
                                              "cancel_subscription cancel",
                                              "cancel_subscription cancel",
                                              "cancel_subscription cancel:again",
                                              "cancel_subscription cancel:again",
                                              "get_operation cancel:again",
                                              "get_operation refund:over",
                                              "get_operation refund",
                                              "get_operation cancel",
                                              "get_operation never_sent",
                                          }));

  // A passed line carries the request id, status and latency of the first call of its check.
  const std::vector<ktest::request> refunds = k.merchant.seen("refund");
  const Check executed = lineOf(r, "refund_executes");
  EXPECT_EQ(executed.RequestID, refunds[2].requestID);
  EXPECT_EQ(executed.HTTPStatus, 200);
  EXPECT_EQ(lineOf(r, "refund_over_refundable").RequestID, refunds[0].requestID);
  EXPECT_EQ(lineOf(r, "refund_over_refundable").HTTPStatus, 422);
  // This line compares reads that belong to other checks, so it points at no call even when it
  // passes.
  EXPECT_EQ(lineOf(r, "one_effect_per_call").RequestID, "");

  // The amounts: the over-refund one unit over the remainder, the refund one minor unit with
  // partial refunds, the conflict one more; the cancellation conflict at period end.
  EXPECT_EQ(refunds[0].amountMinor(), 2000);
  EXPECT_EQ(refunds[2].amountMinor(), 1);
  EXPECT_EQ(refunds[4].amountMinor(), 2);
  EXPECT_EQ(refunds[2].body["reason"], "other");
  // The cancellations arrive as the cancellation, its replay and the conflict, so the first change
  // of parameters is at index 2.
  const std::vector<ktest::request> cancels = k.merchant.seen("cancel_subscription");
  EXPECT_EQ(cancels[0].body["at_period_end"], false);
  EXPECT_EQ(cancels[2].body["at_period_end"], true);
  EXPECT_EQ(cancels[2].body["reason"], "other");
}

TEST(KitRun, MinimalCapabilitiesRefundTheWholeRemainderAndSkipTheCancellation) {
  kitRun k;
  // The merchant and the capabilities are changed together: the kit refunds everything because
  // partial refunds are not declared, and the merchant would not accept less.
  k.merchant.partialRefunds = false;
  k.caps = psp::MerchantCapabilities{};
  k.caps.Currencies = {"USD"};
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  const Report& r = *got;
  EXPECT_TRUE(r.Passed);
  for (const char* name :
       {"cancel_executes", "cancel_replay", "cancel_conflict", "cancel_refused_key"}) {
    // Comparing the whole line also proves that no request id, status or latency was left on a
    // check that sent nothing.
    EXPECT_EQ(lineOf(r, name),
              callless(name, "skipped", "",
                       "not applicable: describe does not declare cancel_subscription"));
  }
  EXPECT_EQ(lineOf(r, "one_effect_per_call"),
            callless("one_effect_per_call", "skipped", "",
                     "not run: it needs an executed refund with a fixture subscription, or an "
                     "executed cancellation"));
  EXPECT_EQ(lineOf(r, "refund_executes").Detail,
            "a refund of 19.99 USD executed once and refunds[] lists it under Paylark's key");
  EXPECT_EQ(lineOf(r, "operation_states").Detail,
            "3 keys read again: final states held and a key never sent is unknown; pending was "
            "not observed (the sandbox settled at once)");
  // The subscription is not even read, because only a declared cancel_subscription gives the kit a
  // use for it.
  EXPECT_TRUE(k.merchant.seen("get_subscription").empty());
  EXPECT_TRUE(k.merchant.seen("cancel_subscription").empty());
  const std::vector<ktest::request> refunds = k.merchant.seen("refund");
  ASSERT_EQ(refunds.size(), 5u);
  // The whole remainder of 1999 minor units is the 19.99 USD of the detail above. The conflict
  // still asks for one more, 2000, as its amount has to differ from the original under the same
  // key.
  EXPECT_EQ(refunds[2].amountMinor(), 1999);
  EXPECT_EQ(refunds[4].amountMinor(), 2000);
}

TEST(KitRun, WithoutTheSubscriptionsLiveLineTheCancellationIsNotRun) {
  kitRun k;
  // The edit changes the live report that the kit decides from. The merchant behind it still
  // works, so the skips follow from the live line and not from a failing call.
  k.edit = [](merchant::ContractCheckReport& live) {
    live.Checks[6].Result = merchant::kCheckFailed;  // get_subscription
    live.Checks[6].Code = "fixture_not_found";
  };
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  for (const char* name :
       {"cancel_executes", "cancel_replay", "cancel_conflict", "cancel_refused_key"}) {
    EXPECT_EQ(lineOf(*got, name),
              callless(name, "skipped", "",
                       "not run: the fixture subscription did not pass the live check"));
  }
  EXPECT_EQ(lineOf(*got, "one_effect_per_call").Detail,
            "not run: it needs an executed refund with a fixture subscription, or an executed "
            "cancellation");
  // The kit goes by the live line and does not try the read for itself.
  EXPECT_TRUE(k.merchant.seen("get_subscription").empty());
  EXPECT_FALSE(got->Passed);  // through the live line
}

TEST(KitRun, AFailedSubscriptionReadFailsOneEffectAndTheFailureStays) {
  kitRun k;
  // Only the merchant's answers are changed; the live report still has its passed get_subscription
  // line. This separates a subscription the live check could not read from one the kit failed to
  // read again, and the two have different skip texts.
  k.merchant.fault = [](const ktest::request& req,
                        ktest::fakeMerchant&) -> std::optional<ktest::reply> {
    if (req.op == "get_subscription") return ktest::fakeMerchant::error(404, "not_found", false);
    return std::nullopt;
  };
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(lineOf(*got, "one_effect_per_call").Result, "failed");
  EXPECT_EQ(lineOf(*got, "one_effect_per_call").Code, "not_found");
  EXPECT_EQ(lineOf(*got, "one_effect_per_call").Detail,
            "reading the fixture subscription: get_subscription answered 404");
  EXPECT_EQ(lineOf(*got, "one_effect_per_call").HTTPStatus, 404);
  // The live check read it; only the kit's own read failed, and the skip says so.
  EXPECT_EQ(lineOf(*got, "cancel_executes").Detail,
            "not run: the fixture subscription could not be read again");
  // The refund checks need only the transaction, so they run. The refund that executes here must
  // not turn one_effect_per_call back into a skip or a pass.
  EXPECT_EQ(lineOf(*got, "refund_executes").Result, "passed");
  EXPECT_FALSE(got->Passed);
}

TEST(KitRun, AFailedTransactionSnapshotSkipsEverySandboxLine) {
  kitRun k;
  k.merchant.fault = [](const ktest::request& req,
                        ktest::fakeMerchant&) -> std::optional<ktest::reply> {
    // Both reads must fail to show the order: the subscription is read first and writes its
    // failure, then the transaction fails and the lines are set anew.
    if (req.op == "get_subscription" || req.op == "get_transaction") {
      return ktest::fakeMerchant::error(404, "not_found", false);
    }
    return std::nullopt;
  };
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  for (std::string_view name : kSandboxChecks) {
    const Check l = lineOf(*got, name);
    // One line has to carry the cause. refund_executes gets the failed read, and all the others
    // are skipped with a reason that refers to it.
    if (name == "refund_executes") {
      EXPECT_EQ(l.Result, "failed");
      EXPECT_EQ(l.Code, "not_found");
      EXPECT_EQ(l.Detail, "reading the fixture transaction: get_transaction answered 404");
      continue;
    }
    // The failure the subscription read wrote on one_effect_per_call is reset too.
    EXPECT_EQ(l, callless(std::string(name), "skipped", "",
                          "not run: the fixture transaction could not be read again"));
  }
  EXPECT_TRUE(k.merchant.seen("refund").empty());
}

// Each case spoils one precondition of the sandbox part. All the sandbox lines then share one
// reason and the merchant receives no request. The live lines are addressed by position: 1 is
// describe, 5 get_transaction and 11 the MCP tool profile, so reordering the live checks would
// break these edits.
TEST(KitRun, SkipRulesBeforeAnySandboxCall) {
  struct Case {
    const char* what;
    psp::MerchantTransport transport;
    std::function<void(merchant::ContractCheckReport&)> edit;
    std::string detail;
    std::string contractVersion;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"describe failed", psp::kMerchantTransportREST,
       [](merchant::ContractCheckReport& live) {
         // The contract version in the report comes from this description, which is why this case
         // alone expects an empty version.
         live.Description.reset();
         live.Checks[1].Result = merchant::kCheckFailed;
         live.Checks[1].Code = "http_503";
       },
       "not run: the live contract check's describe failed", "", false},
      {"the fixture transaction failed its live line", psp::kMerchantTransportREST,
       [](merchant::ContractCheckReport& live) {
         live.Checks[5].Result = merchant::kCheckFailed;
         live.Checks[5].Code = "fixture_not_found";
       },
       "not run: the fixture transaction did not pass the live check's get_transaction", "1.2",
       false},
      // Nothing failed: a run whose lines are all passed or skipped passes.
      {"the fixture transaction's live line was skipped", psp::kMerchantTransportREST,
       [](merchant::ContractCheckReport& live) { live.Checks[5].Result = merchant::kCheckSkipped; },
       "not run: the fixture transaction did not pass the live check's get_transaction", "1.2",
       true},
      {"the MCP tool profile failed", psp::kMerchantTransportMCP,
       [](merchant::ContractCheckReport& live) {
         live.Checks[11].Result = merchant::kCheckFailed;
         live.Checks[11].Code = "mcp_tool_missing";
       },
       "not run: the MCP tool profile check failed, and no mutation tool is called before it "
       "passes",
       "1.2", false},
  };
  for (const Case& c : cases) {
    kitRun k;
    // The tool profile counts only over MCP, so that case must change the transport along with the
    // line. No client call follows in any case, so the choice of transport reaches no merchant.
    k.cfg.Credentials.Transport = c.transport;
    k.edit = c.edit;
    auto got = k.run();
    ASSERT_THAT(got, IsOk()) << c.what;
    for (std::string_view name : kSandboxChecks) {
      EXPECT_EQ(lineOf(*got, name), callless(std::string(name), "skipped", "", c.detail)) << c.what;
    }
    EXPECT_EQ(got->ContractVersion, c.contractVersion) << c.what;
    EXPECT_EQ(got->Passed, c.passed) << c.what;
    EXPECT_TRUE(k.merchant.seen().empty()) << c.what;
  }
}

// A skipped live line leaves the verdict passed, and one failed sandbox line is enough to turn it.
// The two runs are scoped separately so that neither shares a merchant with the other.
TEST(KitRun, TheVerdictFollowsTheFailedLinesOnly) {
  {
    kitRun k;
    k.edit = [](merchant::ContractCheckReport& live) {
      live.Checks[10].Result = merchant::kCheckSkipped;  // outcome_callback
      live.Checks[10].Detail = "not run: never run here";
    };
    auto got = k.run();
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->Passed);
  }
  {
    kitRun k;
    k.merchant.cancelNotApplied = true;
    auto got = k.run();
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->Passed);
  }
}

TEST(KitRun, TheLiveLinesAreCopiedIntoTheReport) {
  kitRun k;
  k.edit = [](merchant::ContractCheckReport& live) {
    // The same limits as in the reportLine tests, this time through a whole run: 0.7 ms and status
    // 600 become 0, 700 s becomes 600000 ms and 501 characters become 500, while the request id is
    // copied as it is.
    live.Checks[0].Latency = 700us;
    live.Checks[0].HTTPStatus = 600;
    live.Checks[0].RequestID = "01890a5d-ac96-774b-bcce-b302099a8058";
    live.Checks[3].Latency = 700s;
    live.Checks[3].HTTPStatus = 200;
    live.Checks[3].Detail = std::string(501, 'x');
  };
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Checks[0], (Check{"reachability", "passed", "", "",
                                   "01890a5d-ac96-774b-bcce-b302099a8058", 0, 0}));
  EXPECT_EQ(got->Checks[3],
            (Check{"get_customer", "passed", "", std::string(500, 'x'), "", 200, 600000}));
}

// An interrupt during a settle wait ends the wait: the refund's line says the wait was cut
// short, every later line is skipped for it, no call follows, and the report is failed.
TEST(KitRun, AnInterruptedSettleWaitSaysSo) {
  kitRun k;
  // With far more pending reads than the run will make, the refund cannot settle before the first
  // wait, which is where the interruption happens.
  k.merchant.pendingReads = 1000;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The wait cancels the run's own context and returns the context's error at once, so the test
  // takes no real time and the kit sees exactly what an interrupted sleep reports.
  k.cfg.Sleep = [cancel = cancel](const Context& c, Duration) -> Status {
    cancel();
    return Fail(*c.Err());
  };
  auto got = k.run(ctx);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->Passed);
  const Check executed = lineOf(*got, "refund_executes");
  EXPECT_EQ(executed.Result, "failed");
  EXPECT_EQ(executed.Code, "outcome_not_settled");
  EXPECT_EQ(executed.Detail, "the run was interrupted while the pending refund settled");
  // The line points at the last read of the outcome, not at the refund call, because that read is
  // where the run ended.
  EXPECT_EQ(executed.RequestID, k.merchant.seen("get_operation").back().requestID);
  // refund_over_refundable and refused_key_final are not in this list: their checks come before
  // the refund and were finished when the wait was cut short.
  for (const char* name :
       {"refund_replay", "refund_conflict", "cancel_executes", "cancel_replay", "cancel_conflict",
        "cancel_refused_key", "one_effect_per_call", "operation_states"}) {
    EXPECT_EQ(lineOf(*got, name).Result, "skipped") << name;
    EXPECT_EQ(lineOf(*got, name).Detail, "not run: the run was interrupted") << name;
  }
  ASSERT_FALSE(k.merchant.seen().empty());
  EXPECT_EQ(k.merchant.seen().back().op, "get_operation") << "a call followed the interruption";
}

// An interrupt while the refund is under way: the refund's line keeps the call's code and its
// request id (the merchant may have received it), and nothing is sent after it.
TEST(KitRun, AnInterruptedRefundKeepsItsCodeAndRequestID) {
  kitRun k;
  auto [ctx, cancel] = WithCancel(Context::Background());
  k.merchant.fault = [cancel = cancel](const ktest::request& req,
                                       ktest::fakeMerchant& m) -> std::optional<ktest::reply> {
    // The key of the over-refund ends in :refund:over, so it does not match here and the
    // interruption waits for the refund that is meant to execute.
    if (!(req.op == "refund" && req.keyEndsWith(":refund"))) return std::nullopt;
    cancel();
    // The context is cancelled before the answer is written, and the pause gives the client time
    // to notice. Without it the answer could arrive first and the refund would pass.
    std::this_thread::sleep_for(300ms);
    // The refund is still carried out on the merchant's side, which is why the line must keep the
    // request id.
    return m.correct(req);
  };
  auto got = k.run(ctx);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->Passed);
  const Check executed = lineOf(*got, "refund_executes");
  EXPECT_EQ(executed.Result, "failed");
  // The code is the one of a call that got no answer in time; only the detail tells that an
  // interruption was the cause.
  EXPECT_EQ(executed.Code, "timeout");
  EXPECT_EQ(executed.Detail, "the run was interrupted before refund answered");
  const std::vector<ktest::request> refunds = k.merchant.seen("refund");
  ASSERT_FALSE(refunds.empty());
  EXPECT_EQ(executed.RequestID, refunds.back().requestID);
  EXPECT_EQ(lineOf(*got, "refund_replay").Detail, "not run: the run was interrupted");
  EXPECT_EQ(lineOf(*got, "operation_states").Detail, "not run: the run was interrupted");
  EXPECT_EQ(k.merchant.seen().back().op, "refund") << "a call followed the interruption";
}

// Interrupted during the live check: no sandbox check starts, each says why, and the run fails
// although every live line passed.
TEST(KitRun, InterruptedDuringTheLiveCheckNoSandboxCheckStarts) {
  kitRun k;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The edit hook runs as part of the live check, so the context is already cancelled when the kit
  // reaches its first sandbox check.
  k.edit = [cancel = cancel](merchant::ContractCheckReport&) { cancel(); };
  auto got = k.run(ctx);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->Passed);
  for (std::string_view name : kSandboxChecks) {
    EXPECT_EQ(lineOf(*got, name), (Check{std::string(name), "skipped", "",
                                         "not run: the run was interrupted", "", 0, 0}));
  }
  EXPECT_TRUE(k.merchant.seen().empty());
}

// A merchant that echoes the run's secrets in its error message: the words of the failed line
// are handed on with every secret removed, once the run is over, and stay out of the report.
TEST(KitRun, TheMerchantsWordsAreHandedOnWithoutTheRunsSecrets) {
  kitRun k;
  k.cfg.Credentials.BearerToken = "tok-kit-123";
  k.cfg.Credentials.EdgeHeaders = {{"X-Edge-Auth", "edge-kit-456"}};
  // The message holds three secrets of the run, the bearer token, the signing secret and an edge
  // header's value, and closes with words that are not secret.
  const std::string said = std::string("you sent Bearer tok-kit-123, ") + ktest::kSecret +
                           " and edge-kit-456: the amount is wrong";
  k.merchant.fault = [said](const ktest::request& req,
                            ktest::fakeMerchant&) -> std::optional<ktest::reply> {
    if (!(req.op == "refund" && req.keyEndsWith(":refund"))) return std::nullopt;
    nlohmann::json body = {
        {"error", {{"code", "invalid_request"}, {"message", said}, {"retryable", false}}}};
    return ktest::reply{400, body.dump()};
  };
  std::vector<std::pair<std::string, std::string>> handed;
  k.cfg.MerchantSaid = [&](std::string_view line, std::string_view words) {
    // The pair stores its own strings; the string views passed to the callback need not outlive
    // the call.
    handed.emplace_back(line, words);
  };
  auto got = k.run();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(lineOf(*got, "refund_executes").Code, "http_400");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"refund_executes",
       "you sent Bearer [redacted], [redacted] and [redacted]: the amount is wrong"}};
  EXPECT_EQ(handed, want);
  auto encoded = EncodeCompact(*got);
  ASSERT_THAT(encoded, IsOk());
  // The search uses the harmless end of the message on purpose: a search for a secret would also
  // succeed if the message had been copied in redacted form.
  EXPECT_EQ(encoded->find("the amount is wrong"), std::string::npos) << *encoded;
}

// ---- The line operations --------------------------------------------------------------------

merchant::CallRecord record(const char* op, Duration latency, int status = 200) {
  merchant::CallRecord r;
  r.Operation = merchant::Operation(op);
  r.Latency = latency;
  r.HTTPStatus = status;
  r.RequestID = ids::Parse("01890a5d-ac96-774b-bcce-b302099a8058").value();
  r.Outcome = merchant::Outcome("ok");
  return r;
}

// A kit with the default budgets and the sandbox lines.
struct lineKit {
  lineKit() {
    k.cfg = withDefaults(Config{});
    // Asking for a line creates it, and a new line starts as skipped. The tests below rely on this
    // when they check that a line was left alone.
    for (auto name : kSandboxChecks) k.line(name);
  }
  kit k;
};

// A pass is conditional: the line becomes a failure if the last attempt of any given call took
// longer than its budget. The limits are inclusive, 2500 ms for a read and 10 s for a mutation by
// default.
TEST(KitPass, HoldsEachCallsLastRecordToItsBudget) {
  // The 5 s attempt is over the read budget but was followed by another, and only the last one, at
  // exactly 2500 ms, is measured.
  call read{{record("get_transaction", 5s), record("get_transaction", 2500ms)}};
  call slowRead{{record("get_transaction", 2501ms)}};
  call mutation{{record("refund", 10s)}};
  call slowMutation{{record("cancel_subscription", 10001ms, 202)}};
  slowMutation.recs[0].RequestID = ids::Parse("01890a5d-ac96-774b-bcce-b302099a8059").value();
  // A call that was never sent has no record and so nothing to measure. It must not fail the line
  // or be read from.
  call unsent{{}, psp::ErrInvalidRequest};

  {
    lineKit l;
    l.k.pass(kRefundExecutes, "ok", {&unsent, &read, &mutation});
    EXPECT_EQ(l.k.line("refund_executes"), (Check{"refund_executes", "passed", "", "ok", "", 0, 0}))
        << "the first call has no record, so the line points at no call";
  }
  {
    lineKit l;
    l.k.pass(kRefundExecutes, "ok", {&read, &mutation});
    EXPECT_EQ(l.k.line("refund_executes"),
              (Check{"refund_executes", "passed", "", "ok", "01890a5d-ac96-774b-bcce-b302099a8058",
                     200, 2500}));
  }
  {
    lineKit l;
    // Two calls are over budget here. The first of them in the given order decides the line and
    // supplies its request id, status and latency; read is at its limit and is passed over.
    l.k.pass(kRefundExecutes, "ok", {&read, &slowRead, &slowMutation});
    EXPECT_EQ(l.k.line("refund_executes"),
              (Check{"refund_executes", "failed", "latency_budget_exceeded",
                     "get_transaction answered correctly in 2501 ms; the budget for it is 2500 ms",
                     "01890a5d-ac96-774b-bcce-b302099a8058", 200, 2501}));
  }
  {
    lineKit l;
    // The second call is the slow one, and the line points at it and not at the first call, as a
    // pass would. Its separate request id makes this visible.
    l.k.pass(kCancelExecutes, "ok", {&mutation, &slowMutation});
    EXPECT_EQ(l.k.line("cancel_executes"),
              (Check{"cancel_executes", "failed", "latency_budget_exceeded",
                     "cancel_subscription answered correctly in 10001 ms; the budget for it is "
                     "10000 ms",
                     "01890a5d-ac96-774b-bcce-b302099a8059", 202, 10001}));
  }
  {
    lineKit l;
    // The budget comes from the configuration and its value is put into the text, so a changed
    // budget changes both the judgement and the message.
    l.k.cfg.ReadBudget = 100ms;
    call get{{record("get_operation", 101ms)}};
    l.k.pass(kOperationStates, "ok", {&get});
    EXPECT_EQ(l.k.line("operation_states").Detail,
              "get_operation answered correctly in 101 ms; the budget for it is 100 ms");
  }
}

TEST(KitLines, SetTakesTheLastRecordAndCutsTheDetail) {
  lineKit l;
  // The last attempt differs from the first in every field that is checked. Its 700us and status
  // 600 also fall under the report's limits, so both become 0.
  call retried{{record("refund", 3ms, 503), record("refund", 700us, 600)}};
  retried.recs[1].RequestID = ids::Parse("01890a5d-ac96-774b-bcce-b302099a805a").value();
  l.k.set(kRefundExecutes, "failed", merchant::FailureCode("x"), std::string(501, 'd'), &retried);
  EXPECT_EQ(l.k.line("refund_executes"),
            (Check{"refund_executes", "failed", "x", std::string(500, 'd'),
                   "01890a5d-ac96-774b-bcce-b302099a805a", 0, 0}));
  // A skip replaces the whole line: the code, request id and detail of the failure before it must
  // not remain.
  l.k.skip(kRefundExecutes, "later");
  EXPECT_EQ(l.k.line("refund_executes"), callless("refund_executes", "skipped", "", "later"));
}

TEST(KitLines, FailCallUsesTheClassifierWithItsPrefix) {
  lineKit l;
  call c{{record("get_operation", 3ms, 429)}, psp::ErrInvalidRequest};
  // The outcome supplies the word in brackets, and the status supplies the code http_429 and the
  // number in the text.
  c.recs[0].Outcome = merchant::Outcome("rate_limited");
  l.k.failCall(kOperationStates, c, "get_operation for a key never sent");
  EXPECT_EQ(l.k.line("operation_states"),
            (Check{"operation_states", "failed", "http_429",
                   "get_operation for a key never sent: get_operation answered 429 (rate_limited)",
                   "01890a5d-ac96-774b-bcce-b302099a8058", 429, 3}));
  // Without a record there is no status to report, so the code is not_sent and the text is derived
  // from the error. The empty prefix adds no leading colon.
  call unsent{{}, psp::ErrNotSupported};
  l.k.failCall(kCancelExecutes, unsent, "");
  EXPECT_EQ(l.k.line("cancel_executes"),
            callless("cancel_executes", "failed", "not_sent",
                     "the call was not sent: the operation needs a capability describe does not "
                     "declare"));
}

// Each call is paired with the words that name it in the failure text. A call without a record is
// passed over, and when all flags agree the function returns true and writes nothing.
TEST(KitLines, FlagsAgreeStopsAtTheFirstDisagreement) {
  call agrees{{record("refund", 1ms, 422)}};
  agrees.recs[0].Outcome = merchant::Outcome("refused");
  agrees.recs[0].ErrorRetryable = false;
  call missing{{record("refund", 2ms, 422)}};
  missing.recs[0].Outcome = merchant::Outcome("refused");
  call flipped{{record("refund", 3ms, 409)}};
  flipped.recs[0].Outcome = merchant::Outcome("idempotency_conflict");
  flipped.recs[0].ErrorRetryable = true;
  call unsent{{}, psp::ErrInvalidRequest};

  lineKit l;
  EXPECT_TRUE(l.k.flagsAgree(kRefundConflict, {{&unsent, "never sent"}, {&agrees, "first"}}));
  // Still the state the line was created in: agreement alone does not pass a check, the caller
  // does that.
  EXPECT_EQ(l.k.line("refund_conflict").Result, "skipped");

  // The second call is the first whose flag disagrees, so the line names it and points at its
  // record; the third is not reported.
  EXPECT_FALSE(l.k.flagsAgree(
      kRefundConflict,
      {{&agrees, "first"}, {&flipped, "the key reused with another amount"}, {&missing, "third"}}));
  EXPECT_EQ(l.k.line("refund_conflict"),
            (Check{"refund_conflict", "failed", "retryable_mismatch",
                   "the key reused with another amount answered 409 (idempotency_conflict) with "
                   "retryable true; term 7 makes it false. Paylark acts on the status only, but "
                   "the flag must agree with it",
                   "01890a5d-ac96-774b-bcce-b302099a8058", 409, 3}));
}

// ---- settle ---------------------------------------------------------------------------------

// A kit over the fake merchant whose waits advance a manual clock.
struct settleKit {
  explicit settleKit(int pendingReads, Duration timeout = 120s) {
    m.pendingReads = pendingReads;
    Config cfg = ktest::configFor(m);
    cfg.Clock = clk;
    cfg.SettleTimeout = timeout;
    // The closure keeps a pointer to this object, so a settleKit must stay where it was
    // constructed. Each wait is recorded, then moves the manual clock by the time asked for, which
    // lets deadlines of minutes pass without waiting.
    cfg.Sleep = [this](const Context& ctx, Duration d) -> Status {
      sleeps.push_back(d);
      // Counts from 1, and 0 turns it off. It is read at each wait, so a test can set it after
      // construction. The failing wait is recorded but does not advance the clock.
      if (failWaitAt > 0 && static_cast<int>(sleeps.size()) == failWaitAt) return Fail(ErrCanceled);
      if (auto err = ctx.Err()) return Fail(*err);
      clk->advance(d);
      return Ok();
    };
    k.cfg = withDefaults(cfg);
    psp::MerchantCredentials creds = cfg.Credentials;
    creds.Capabilities = ktest::fullCaps();
    auto c = merchant::New(merchant::ProviderConfig{psp::kProviderMerchant, creds}, cfg.Options);
    EXPECT_THAT(c, IsOk());
    k.client = *c;
    k.caps = ktest::fullCaps();
    // These tests do not go through a whole run, so the run id, the client, the capabilities and
    // the lines are filled in by hand before the kit is used.
    k.runID = "0190a5b2-7c3d-7e4f-8a9b-00000000aaaa";
    for (auto name : kSandboxChecks) k.line(name);
  }

  // Sends a real refund and settles its outcome.
  std::pair<merchant::Answer<psp::Operation>, call> refundAndSettle() {
    // The same key and action go into the refund and into the query. With a different key settle
    // would ask about an operation the merchant has not seen.
    auto [key, action] = k.mutation("refund");
    const money::Amount one{1, "USD"};
    auto r = k.client->Refund(k.readCtx(Context::Background()),
                              refundReq(ktest::kTransaction, one, key, action));
    EXPECT_THAT(r, IsOk());
    return k.settle(Context::Background(), refundQuery(key, action, ktest::kTransaction, one));
  }

  ktest::fakeMerchant m;
  std::shared_ptr<ktest::manualClock> clk = std::make_shared<ktest::manualClock>();
  std::vector<Duration> sleeps;
  int failWaitAt = 0;
  // Declared last and so destroyed first, before the merchant, the clock and the list of waits
  // that its Sleep closure uses.
  kit k;
};

TEST(KitSettle, PollsUntilTheOutcomeIsNoLongerPending) {
  settleKit s(2);
  // Differs from the default of 2 s, so the recorded waits show that the configured interval is
  // used.
  s.k.cfg.PollInterval = 3s;
  auto [op, c] = s.refundAndSettle();
  ASSERT_FALSE(c.err);
  EXPECT_EQ(op.value->Status, psp::kOperationSucceeded);
  // Two pending reads mean two waits and a third read that finds the outcome.
  EXPECT_THAT(s.sleeps, ElementsAreArray({Duration(3s), Duration(3s)}));
  EXPECT_TRUE(s.k.pendingSeen);
  const std::vector<ktest::request> reads = s.m.seen("get_operation");
  ASSERT_EQ(reads.size(), 3u);
  // The returned call holds the record of the last read only, not those of all three.
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].RequestID.String(), reads[2].requestID);
}

TEST(KitSettle, AnOutcomeSettledAtOnceIsReadOnceAndNothingIsSeenPending) {
  settleKit s(0);
  auto [op, c] = s.refundAndSettle();
  ASSERT_FALSE(c.err);
  EXPECT_EQ(op.value->Status, psp::kOperationSucceeded);
  EXPECT_TRUE(s.sleeps.empty());
  // pendingSeen must stay false when no read was pending; the text of operation_states says
  // whether pending was observed.
  EXPECT_FALSE(s.k.pendingSeen);
}

TEST(KitSettle, StopsPendingOnceTheDeadlineHasPassed) {
  // With waits of 2 s the read at 4 s is still before the deadline, so another wait follows, and
  // the read at 6 s is the first past it. The deadline is tested after a read, so running out of
  // time is no error: the pending answer is returned.
  settleKit s(1000, 5s);  // reads at 0, 2, 4 and 6 s
  auto [op, c] = s.refundAndSettle();
  ASSERT_FALSE(c.err);
  EXPECT_EQ(op.value->Status, psp::kOperationPending);
  EXPECT_EQ(s.sleeps.size(), 3u);
  EXPECT_EQ(s.m.seen("get_operation").size(), 4u);
}

TEST(KitSettle, AReadExactlyAtTheDeadlineStops) {
  // At 4 s the clock equals the deadline, and that already counts as passed. If it did not, a
  // fourth read at 6 s would follow.
  settleKit s(1000, 4s);  // reads at 0, 2 and 4 s
  auto [op, c] = s.refundAndSettle();
  EXPECT_EQ(op.value->Status, psp::kOperationPending);
  EXPECT_EQ(s.m.seen("get_operation").size(), 3u);
}

TEST(KitSettle, AFailingWaitEndsWithTheLastReadAndTheWaitsError) {
  settleKit s(1000);
  // The first wait succeeds, the second read is still pending and the second wait fails. The
  // result then joins the wait's error with the answer and record of that second read, so the
  // caller can still name the last call made.
  s.failWaitAt = 2;
  auto [op, c] = s.refundAndSettle();
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(Is(*c.err, ErrCanceled));
  EXPECT_EQ(op.value->Status, psp::kOperationPending);
  ASSERT_EQ(c.recs.size(), 1u);
  EXPECT_EQ(c.recs[0].RequestID.String(), s.m.seen("get_operation")[1].requestID);
}

TEST(KitSettle, MarksTheQueryAsAcknowledged) {
  // A merchant that forgets the key answers unknown: with the key acknowledged the client holds
  // that against it.
  settleKit s(1);
  s.m.operationForgetsKey = true;
  auto [op, c] = s.refundAndSettle();
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.recs.back().Detail, "unknown_after_answer");
}

TEST(KitSettle, TheDefaultSleepEndsWithTheContext) {
  Config cfg = withDefaults(Config{});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is cancelled beforehand, so the call must return at once; a sleep that ignored the
  // context would hold the test for an hour.
  Status s = cfg.Sleep(ctx, 1h);
  EXPECT_THAT(s, ErrorIs(ErrCanceled));
  EXPECT_THAT(cfg.Sleep(Context::Background(), 1ms), IsOk());
}

TEST(KitConfig, DefaultsFillWhatIsZeroOrNegative) {
  Config in;
  // The interval is negative and the read budget small but positive, while all other fields are
  // left at zero. Only positive values are kept, so 7ms stays and -1s becomes the default of 2s.
  in.PollInterval = -1s;
  in.ReadBudget = 7ms;
  const Config c = withDefaults(in);
  EXPECT_EQ(c.PollInterval, Duration(2s));
  EXPECT_EQ(c.SettleTimeout, Duration(120s));
  EXPECT_EQ(c.ReadBudget, Duration(7ms));
  EXPECT_EQ(c.MutationBudget, Duration(10s));
  ASSERT_TRUE(c.Clock && c.IDs && c.Sleep);
  // The default generator makes version 7 ids, the version that a run's id is required to have.
  EXPECT_EQ(c.IDs->New().Version(), 7);
}

}  // namespace
}  // namespace tallyvet::conformance
