// The live check's run: its id and lines, its context, steps and their records, and how set,
// pass and skipRest decide lines.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "merchant/check/run.h"
#include "merchant/client.h"
#include "merchant/internal/call.h"
#include "merchant/internal/records.h"
#include "merchant/internal/signing.h"
#include "support/fakes.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::IsOk;

using namespace internal;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kTenant[] = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";

// A clock standing still at a quarter past a second, two hours east of UTC.
std::shared_ptr<testsupport::fakeClock> fixedClock() {
  return std::make_shared<testsupport::fakeClock>(Time::FromUnix(1781000000, 250000000, 7200));
}

// Sets the version nibble to 7 and the variant bits, then writes n into the last two bytes, high
// byte first. numbered(1001) ends in 03e9. Only the low 16 bits of n are kept, so numbers must
// stay below 65536 to remain distinct.
ids::UUID numbered(int n) {
  ids::UUID u;
  u.bytes[6] = 0x70;
  u.bytes[8] = 0x80;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// Version 7 UUIDs numbered from 1, as numbered writes them.
std::shared_ptr<testsupport::countingIDs> countingIDs() {
  return std::make_shared<testsupport::countingIDs>("00000000-0000-7000-8000-000000000000");
}

// Each client gets its own counter of ids, so the first id drawn from a new client is numbered(1).
// The extra options follow the defaults in the list. A run keeps only a plain pointer to the
// client, so a test must hold the returned shared_ptr for as long as it uses the run.
std::shared_ptr<const Client> newClient(std::vector<Option> extra = {}) {
  psp::MerchantCredentials m;
  m.TenantID = kTenant;
  m.ConnectionID = "0190a5b2-7c3d-7e4f-8a9b-000000000001";
  m.Transport = psp::MerchantTransport("rest");
  m.BaseURL = "https://merchant.example/mp/v1";
  m.SigningSecret = "0123456789abcdef";
  std::vector<Option> opts = {WithLogger(Logger::Discard()), WithClock(fixedClock()),
                              WithIDs(countingIDs())};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto c = New(ProviderConfig{psp::Provider("merchant"), m}, opts);
  EXPECT_THAT(c, IsOk());
  return *c;
}

// A record of one attempt; the request id is numbered from 1000 up by `n`.
CallRecord rec(const char* op, int n, int status, Duration latency, const char* outcome = "ok") {
  CallRecord r;
  r.Operation = Operation(op);
  r.RequestID = numbered(1000 + n);
  // The same for every record, even where a test lists several as retries of one call. The
  // position in the step's vector, not this field, tells which attempt came last.
  r.Attempt = 1;
  r.HTTPStatus = status;
  r.Outcome = Outcome(outcome);
  r.Latency = latency;
  return r;
}

// A step whose call ended without an error, which is the state that pass and set expect for an
// answered call.
checkStep stepOf(std::vector<CallRecord> recs) { return checkStep{std::move(recs), std::nullopt}; }

// An unknown name fails the test but still returns an empty line, so the comparisons after it can
// run. The reference points into the report's vector, and set may append to that vector, so look
// the line up again after a call that adds one.
const ContractCheck& line(const checkRun& run, std::string_view name) {
  for (const ContractCheck& l : run.report.Checks) {
    if (l.Name == ContractCheckName(name)) return l;
  }
  ADD_FAILURE() << "no line " << name;
  static const ContractCheck none;
  return none;
}

// Whether the line points at exactly this record.
void expectPointsAt(const ContractCheck& l, const CallRecord& r) {
  EXPECT_EQ(l.RequestID, r.RequestID.String());
  EXPECT_EQ(l.HTTPStatus, r.HTTPStatus);
  EXPECT_EQ(l.Latency, r.Latency);
}

// The request id, status and latency describe one call and must be cleared together. A leftover in
// one of them would make a line seem to point at a request it has nothing to do with.
void expectNoCall(const ContractCheck& l) {
  EXPECT_EQ(l.RequestID, "");
  EXPECT_EQ(l.HTTPStatus, 0);
  EXPECT_EQ(l.Latency, Duration(0));
}

// The report's lines in their fixed order. The order matters to more than the display: skipRest
// fills the lines that come after a given one, so moving a name changes which lines it reaches.
const std::vector<std::string> kNames = {
    "reachability",      "describe",          "find_customers",   "get_customer",
    "list_transactions", "get_transaction",   "get_subscription", "refund_dry_run",
    "cancel_dry_run",    "unknown_operation", "outcome_callback", "mcp_profile",
    "payment_attempts"};

TEST(NewCheckRun, RunIDClockAndInitialLines) {
  struct row {
    const char* given;
    std::string want;
  };
  const std::string fresh = numbered(1).String();
  // A valid id is kept but written in lower case. Malformed text, an empty string and the nil UUID
  // are all replaced by a new id from the client's own source, so a run is never without a usable
  // id.
  const std::vector<row> rows = {
      {"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4aff", "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4aff"},
      {"0190A5B2-7C3D-7E4F-8A9B-0C1D2E3F4AFF", "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4aff"},
      {"not-a-uuid", fresh},
      {"", fresh},
      {"00000000-0000-0000-0000-000000000000", fresh},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    // A new client for every row restarts the id counter. With a shared one, the second row that
    // needs a fresh id would get numbered(2) and not match.
    auto client = newClient();
    auto run = newCheckRun(*client, r.given);
    EXPECT_EQ(run->report.RunID, r.want);
    EXPECT_EQ(run->c, client.get());
  }

  auto client = newClient();
  auto run = newCheckRun(*client, "");
  // A second clock built the same way gives the same time, because it stands still. The offset is
  // compared separately below, so that the report also keeps the clock's zone.
  Time want = fixedClock()->Now();
  EXPECT_TRUE(run->report.CheckedAt.Equal(want));
  EXPECT_EQ(run->report.CheckedAt.Offset(), want.Offset());
  EXPECT_FALSE(run->report.Description);
  std::vector<std::string> names;
  for (const ContractCheck& l : run->report.Checks) {
    names.push_back(l.Name);
    EXPECT_EQ(l.Result, kCheckSkipped);
    EXPECT_EQ(l.Code, "");
    EXPECT_EQ(l.Detail, "");
    expectNoCall(l);
  }
  // Comparing the whole vector fixes the number of lines and their order at once, before any step
  // has run.
  EXPECT_EQ(names, kNames);
}

// The records of the calls made with the run's context, and only those of the current step,
// become the step's, in finishing order.
TEST(CheckRun, ContextCorrelatesAndStepsCollectTheirRecords) {
  auto client = newClient();
  auto run = newCheckRun(*client, "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4aff");
  int parentSaw = 0;
  // An observer already installed on the caller's context. The count shows whether records made
  // under the run's context still reach it.
  Context parent = ObserveCalls(Context::Background(), [&](const CallRecord&) { parentSaw++; });
  Context ctx = run->context(parent);

  std::optional<psp::Call> call = psp::CallFrom(ctx);
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (psp::Call{psp::kChannelSystem, psp::kCorrelationCheck,
                              "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4aff", ""}));
  // The client reads it as a read correlation carrying the run id.
  auto corr = readCorrelation(ctx);
  ASSERT_THAT(corr, IsOk());
  EXPECT_EQ(corr->id.String(), run->report.RunID);
  EXPECT_EQ(corr->kind, "check");

  // Just enough of a prepared call for finish to build a record from: the operation and the
  // correlation that carries the run id. No request is sent in this test.
  callSpec prepared;
  prepared.op = Operation("get_customer");
  prepared.corr = *corr;
  auto attempt = [&](int n, int status, const char* outcome) {
    attemptResult r;
    r.attempt = n;
    r.requestID = numbered(500 + n);
    r.start = Time::FromUnix(1781000000);
    // The latency follows from the attempt number, so attempt 2 must be recorded with 80 ms. That
    // ties each record to its own attempt and shows the time is taken from start and end.
    r.end = r.start.Add(milliseconds(40 * n));
    r.status = status;
    finish(ctx, *client, Outcome(outcome), "", std::nullopt, prepared, r);
  };

  attempt(9, 200, "ok");  // before the step: not the step's
  checkStep first = run->doStep([&]() -> Status {
    attempt(1, 503, "server_error");
    attempt(2, 200, "ok");
    return Ok();
  });
  // The run's context takes the place of the caller's observer and does not pass records on to it.
  EXPECT_EQ(parentSaw, 0);
  // Two records and not three: the one made before the step began is left out, although it went
  // through the same context.
  ASSERT_EQ(first.recs.size(), 2u);
  EXPECT_EQ(first.recs[0].RequestID, numbered(501));
  EXPECT_EQ(first.recs[0].Outcome, kOutcomeServerError);
  EXPECT_EQ(first.recs[1].RequestID, numbered(502));
  EXPECT_EQ(first.recs[1].Latency, milliseconds(80));
  EXPECT_EQ(first.recs[1].CorrelationID.String(), run->report.RunID);
  EXPECT_FALSE(first.err);

  // A step that failed before sending has no records and keeps its error.
  checkStep second = run->doStep([&] { return std::optional<Error>(Error::New("not sent")); });
  EXPECT_TRUE(second.recs.empty());
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err->Text(), "not sent");

  // An Answer that carries an error and no usable value, as when a reply arrived but was refused.
  // The step keeps both the record of the attempt and the error.
  Answer<psp::Customer> failed;
  failed.err = Error::New("answer refused");
  checkStep third = run->doStep([&] {
    attempt(3, 404, "not_found");
    return failed;
  });
  ASSERT_EQ(third.recs.size(), 1u);
  ASSERT_TRUE(third.err);
  EXPECT_EQ(third.err->Text(), "answer refused");
  // Each step takes its records out of the collector when it ends. Anything still pending here
  // would be a record that no step had claimed.
  EXPECT_EQ(run->calls.Pending(), 0u);
}

// Records handed to the run from many threads during one step all arrive, none torn.
TEST(CheckRun, ObserveUnderConcurrentRecords) {
  auto client = newClient();
  auto run = newCheckRun(*client, "");
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  checkStep step = run->doStep([&]() -> Status {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      // The thread number is captured by value, since the loop goes on changing t while the
      // threads run. Only the run is shared between them.
      threads.emplace_back([&run, t] {
        for (int i = 0; i < kEach; i++) {
          CallRecord r = rec("get_customer", t * kEach + i, 200, milliseconds(i));
          // Every character names the thread that wrote it, so a record mixed from two threads
          // shows up as a mixed string. Attempt carries the sequence number within the thread in
          // the same way.
          r.Detail = std::string(64, static_cast<char>('a' + t));
          r.Attempt = i;
          run->calls.Take(r);
        }
      });
    }
    // All threads are joined inside the step. Records that arrived after the callable returned
    // would fall outside the step, and the count below would not hold.
    for (std::thread& th : threads) th.join();
    return Ok();
  });
  ASSERT_EQ(step.recs.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<ids::UUID> seen;
  // The next sequence number expected from each thread. Records of different threads may
  // interleave freely, but those of one thread must count up from 0 without a gap.
  std::vector<int> nextOf(kThreads, 0);
  for (const CallRecord& r : step.recs) {
    seen.insert(r.RequestID);
    int t = r.Detail.front() - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(r.Detail, std::string(64, static_cast<char>('a' + t)));
    // Each thread's records keep their order.
    EXPECT_EQ(r.Attempt, nextOf[t]++);
    // Ties the id to the same thread and sequence number as the other fields. Thread 3 with record
    // 7 gives 1000 + 750 + 7, so numbered(1757).
    EXPECT_EQ(r.RequestID, numbered(1000 + t * kEach + r.Attempt));
  }
  // The total alone would not reveal one record lost and another stored twice. 2000 distinct ids
  // do.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(CheckRunSet, DetailIsCutToFiveHundredCodePoints) {
  const std::string e = "\xC3\xA9";              // U+00E9, two bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  struct row {
    const char* name;
    std::string detail;
    std::string want;
  };
  // The limit counts code points, so 501 two-byte characters are cut from 1002 bytes to 1000. A
  // four-byte character in position 500 is kept whole, which makes 503 bytes. A byte that is not
  // valid UTF-8 counts as one and is kept as it is: in "\xC3(" the first byte and the parenthesis
  // count separately, so with 498 letters the text is exactly 500 and stays unchanged.
  const std::vector<row> rows = {
      {"ascii_500", std::string(500, 'a'), std::string(500, 'a')},
      {"ascii_501", std::string(501, 'a'), std::string(500, 'a')},
      {"two_byte_500", repeat(e, 500), repeat(e, 500)},
      {"two_byte_501", repeat(e, 501), repeat(e, 500)},
      {"four_byte_at_the_cut", std::string(499, 'a') + smile + "bc", std::string(499, 'a') + smile},
      {"invalid_byte_counts_as_one", "\xFF" + std::string(500, 'a'),
       "\xFF" + std::string(499, 'a')},
      {"invalid_500_kept_byte_for_byte", "\xC3(" + std::string(498, 'a'),
       "\xC3(" + std::string(498, 'a')},
      {"cut_sequence_at_the_end", std::string(500, 'a') + "\xE2\x82", std::string(500, 'a')},
  };
  auto client = newClient();
  auto run = newCheckRun(*client, "");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The same line is decided again for every row, so set must replace the earlier detail
    // completely.
    run->set(kCheckDescribe, kCheckFailed, FailureCode("x"), r.detail);
    EXPECT_EQ(line(*run, "describe").Detail, r.want);
  }
}

TEST(CheckRunSet, PointsAtTheLastAttemptAndClearsWithoutOne) {
  auto client = newClient();
  auto run = newCheckRun(*client, "");
  // The first attempt failed and the second answered. The line must take its id, status and
  // latency from the second, so that they show how the call ended.
  checkStep retried = stepOf({rec("describe", 1, 503, milliseconds(30), "server_error"),
                              rec("describe", 2, 200, milliseconds(45))});
  run->set(kCheckDescribe, kCheckFailed, kCodeAuthProbeUnexpected, "d", &retried);
  const ContractCheck& l = line(*run, "describe");
  EXPECT_EQ(l.Result, kCheckFailed);
  EXPECT_EQ(l.Code, "auth_probe_unexpected");
  expectPointsAt(l, retried.recs[1]);

  // Passing no step wipes the call left by the previous set. Without that the line would keep
  // pointing at a request that belongs to an earlier decision.
  run->set(kCheckDescribe, kCheckSkipped, FailureCode(), "later", nullptr);
  expectNoCall(line(*run, "describe"));
  // Points the line at a call again first, so that the next set, with a step that has no records,
  // has something to clear.
  run->set(kCheckDescribe, kCheckFailed, FailureCode("c"), "d", &retried);
  checkStep empty;
  run->set(kCheckDescribe, kCheckFailed, FailureCode("c"), "d", &empty);
  expectNoCall(line(*run, "describe"));

  // A name the report lacks gets a line of its own at the end.
  run->set(ContractCheckName("extra_line"), kCheckPassed, FailureCode(), "d", &retried);
  ASSERT_EQ(run->report.Checks.size(), kNames.size() + 1);
  EXPECT_EQ(run->report.Checks.back().Name, ContractCheckName("extra_line"));
  EXPECT_EQ(run->report.Checks.back().Result, kCheckPassed);
  expectPointsAt(run->report.Checks.back(), retried.recs[1]);
}

struct passRow {
  const char* name;
  std::vector<checkStep> steps;
  const char* code;  // "" when the line passes
  std::string detail;
  // A passing line points at the first step, even when later steps were timed as well. A line over
  // budget points at the step that was too slow.
  int pointsAt;  // the step whose last record the line points at; -1 for no call
};

// GoogleTest finds this overload by argument lookup and prints the row's name when a case fails.
// Without it the struct would be shown as raw bytes.
void PrintTo(const passRow& r, std::ostream* os) { *os << r.name; }

class CheckRunPass : public ::testing::TestWithParam<passRow> {};

TEST_P(CheckRunPass, LatencyBudgets) {
  const passRow& r = GetParam();
  auto client = newClient();  // the default budgets: 2.5 s for reads, 10 s for mutations
  auto run = newCheckRun(*client, "");
  run->pass(kCheckGetCustomer, "the fixture customer answered", r.steps);
  const ContractCheck& l = line(*run, "get_customer");
  // An empty code string stands for a line that passes, so one field drives both the expected
  // result and the expected code.
  EXPECT_EQ(l.Result, *r.code == 0 ? kCheckPassed : kCheckFailed);
  EXPECT_EQ(l.Code, r.code);
  EXPECT_EQ(l.Detail, r.detail);
  if (r.pointsAt < 0) {
    expectNoCall(l);
  } else {
    expectPointsAt(l, r.steps[r.pointsAt].recs.back());
  }
}

// The same text that the test hands to pass. A row within budget expects it back unchanged, while
// a row over budget expects it to be replaced by the latency message.
const std::string kPassed = "the fixture customer answered";

// Refund and cancel_subscription are held to 10 s and the other operations here to 2.5 s. The
// limit itself still passes. The comparison uses the full duration while the message cuts to whole
// milliseconds, so 2500.9 ms fails and reads "2500 ms" beside a budget of 2500 ms. Only a step's
// last attempt is timed: a 503 after 5 s followed by an answer in 20 ms passes. When several steps
// are too slow, the first one is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckRunPass,
    ::testing::Values(
        passRow{"read_at_budget",
                {stepOf({rec("get_customer", 1, 200, milliseconds(2500))})},
                "",
                kPassed,
                0},
        passRow{"read_one_ms_over_points_at_that_step",
                {stepOf({rec("find_customers", 1, 200, milliseconds(100))}),
                 stepOf({rec("get_customer", 2, 200, milliseconds(2501))})},
                "latency_budget_exceeded",
                "get_customer answered correctly in 2501 ms; the go-live budget for it is 2500 ms",
                1},
        passRow{"read_under_a_ms_over_truncates",
                {stepOf({rec("get_customer", 1, 200, milliseconds(2500) + microseconds(900))})},
                "latency_budget_exceeded",
                "get_customer answered correctly in 2500 ms; the go-live budget for it is 2500 ms",
                0},
        passRow{"refund_at_mutation_budget",
                {stepOf({rec("refund", 1, 200, seconds(10))}),
                 stepOf({rec("get_transaction", 2, 200, milliseconds(2500))})},
                "",
                kPassed,
                0},
        passRow{"refund_one_ms_over",
                {stepOf({rec("get_transaction", 1, 200, milliseconds(10))}),
                 stepOf({rec("refund", 2, 200, milliseconds(10001))})},
                "latency_budget_exceeded",
                "refund answered correctly in 10001 ms; the go-live budget for it is 10000 ms",
                1},
        passRow{"cancel_held_to_mutation_budget",
                {stepOf({rec("cancel_subscription", 1, 200, seconds(3))})},
                "",
                kPassed,
                0},
        passRow{"get_operation_held_to_read_budget",
                {stepOf({rec("get_operation", 1, 200, seconds(3))})},
                "latency_budget_exceeded",
                "get_operation answered correctly in 3000 ms; the go-live budget for it is 2500 ms",
                0},
        passRow{"first_step_over_budget_wins",
                {stepOf({rec("get_subscription", 1, 200, seconds(4))}),
                 stepOf({rec("cancel_subscription", 2, 200, seconds(30))})},
                "latency_budget_exceeded",
                "get_subscription answered correctly in 4000 ms; the go-live budget for it is "
                "2500 ms",
                0},
        passRow{"only_the_last_attempt_counts",
                {stepOf({rec("get_customer", 1, 503, seconds(5), "server_error"),
                         rec("get_customer", 2, 200, milliseconds(20))})},
                "",
                kPassed,
                0},
        passRow{"step_without_records_is_not_timed",
                {checkStep{}, stepOf({rec("get_customer", 1, 200, milliseconds(20))})},
                "",
                kPassed,
                -1},
        passRow{"no_steps", {}, "", kPassed, -1}),
    [](const ::testing::TestParamInfo<passRow>& i) { return std::string(i.param.name); });

TEST(CheckRunPassBudgets, TheClientsOwnBudgetsApply) {
  // The first value is the budget for reads and the second for mutations. A refund of exactly 300
  // ms passes, which the read budget of 100 ms would not allow.
  auto client = newClient({WithLatencyBudgets(milliseconds(100), milliseconds(300))});
  auto run = newCheckRun(*client, "");
  run->pass(kCheckRefundDryRun, "ok", {stepOf({rec("refund", 1, 200, milliseconds(300))})});
  EXPECT_EQ(line(*run, "refund_dry_run").Result, kCheckPassed);
  // The refund step is within its own budget, so the read after it, 1 ms over, decides the line.
  // This also shows that a second pass can turn a line that had passed into a failed one.
  run->pass(kCheckRefundDryRun, "ok",
            {stepOf({rec("refund", 1, 200, milliseconds(300))}),
             stepOf({rec("get_transaction", 2, 200, milliseconds(101))})});
  EXPECT_EQ(line(*run, "refund_dry_run").Detail,
            "get_transaction answered correctly in 101 ms; the go-live budget for it is 100 ms");
}

// Any attempt's HTTP answer proves the endpoint reachable; a redirect or no answer does not.
TEST(CheckRunReachability, AnyAnsweredAttemptCounts) {
  auto client = newClient();
  struct row {
    const char* name;
    std::vector<CallRecord> recs;
    bool passed;
    int status;  // of the attempt the line points at
  };
  // The row with two 503s tells reachability apart from the other lines: its last attempt has
  // status 0, yet the line points at an attempt that was answered. A redirect has a status but
  // does not count as an answer, so the line fails while still showing 302.
  const std::vector<row> rows = {
      {.name = "answered at once",
       .recs = {rec("describe", 1, 200, milliseconds(5))},
       .passed = true,
       .status = 200},
      {.name = "two 503s, then the connection dropped",
       .recs = {rec("describe", 1, 503, milliseconds(5), "server_error"),
                rec("describe", 2, 503, milliseconds(6), "server_error"),
                rec("describe", 3, 0, milliseconds(7), "transport_error")},
       .passed = true,
       .status = 503},
      {.name = "no answer on any attempt",
       .recs = {rec("describe", 1, 0, milliseconds(5), "transport_error"),
                rec("describe", 2, 0, milliseconds(6), "transport_error")},
       .passed = false,
       .status = 0},
      {.name = "a redirect is no answer",
       .recs = {rec("describe", 1, 302, milliseconds(5), "transport_error")},
       .passed = false,
       .status = 302},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto run = newCheckRun(*client, "");
    checkStep step = stepOf(r.recs);
    // The verdict is returned to the caller and also written to the report, and the two have to
    // agree.
    EXPECT_EQ(run->reachability(step), r.passed);
    const ContractCheck& l = line(*run, "reachability");
    EXPECT_EQ(l.Result, r.passed ? kCheckPassed : kCheckFailed);
    EXPECT_EQ(l.HTTPStatus, r.status);
  }
}

TEST(CheckRunSkipRest, FillsOnlyLinesInTheirInitialState) {
  auto client = newClient();
  auto run = newCheckRun(*client, "");
  // One of each kind of decided line follows: failed, skipped with a reason of its own, passed,
  // and failed with an empty detail. The last shows that an empty detail alone does not make a
  // line count as untouched.
  checkStep step = stepOf({rec("describe", 1, 500, milliseconds(5), "server_error")});
  run->set(kCheckDescribe, kCheckFailed, HTTPFailureCode(500),
           "describe answered 500 (server_error)", &step);
  run->set(kCheckFindCustomers, kCheckSkipped, FailureCode(), "its own reason", &step);
  run->set(kCheckGetCustomer, kCheckPassed, FailureCode(), "fine");
  run->set(kCheckPaymentAttempts, kCheckFailed, FailureCode("x"), "");
  // A copy, not a reference, because skipRest changes the report's own lines and the comparison
  // needs their earlier state.
  const std::vector<ContractCheck> before = run->report.Checks;

  run->skipRest(kCheckDescribe, "not run: describe failed");
  for (std::size_t i = 0; i < kNames.size(); i++) {
    SCOPED_TRACE(kNames[i]);
    // The report keeps the order of kNames, so the same index finds the line and its name.
    const ContractCheck& l = run->report.Checks[i];
    bool decided = kNames[i] == "describe" || kNames[i] == "find_customers" ||
                   kNames[i] == "get_customer" || kNames[i] == "payment_attempts";
    if (decided || kNames[i] == "reachability") {
      EXPECT_EQ(l, before[i]);  // decided, skipped for its own reason, or not after `from`
      continue;
    }
    EXPECT_EQ(l.Result, kCheckSkipped);
    EXPECT_EQ(l.Code, "");
    EXPECT_EQ(l.Detail, "not run: describe failed");
    expectNoCall(l);
  }

  // A second pass keeps the first reason; a name outside the list reaches every line, the
  // first one included.
  run->skipRest(ContractCheckName("not_a_check"), "another reason");
  EXPECT_EQ(line(*run, "reachability").Detail, "another reason");
  EXPECT_EQ(line(*run, "get_transaction").Detail, "not run: describe failed");
  EXPECT_EQ(line(*run, "find_customers").Detail, "its own reason");
  EXPECT_EQ(run->report.Checks.size(), kNames.size());
}

// Once the run's context is done, no step runs its call; the line the interruption cut short
// says how, and every line decided after it is skipped for the interruption.
TEST(CheckRunInterruption, TheLineCutShortAndEveryLaterOne) {
  // The records are made up front so that the expected lines can quote their ids and latencies.
  const CallRecord answered = rec("describe", 1, 200, milliseconds(5));
  const CallRecord cutShort = rec("find_customers", 2, 0, milliseconds(7), "timeout");
  struct row {
    const char* name;
    bool cutDuringCall;  // the context ends while the second call is under way
    bool secondAnswers;  // the second call answers all the same
    ContractCheck want;  // find_customers as decided
  };
  const row rows[] = {
      // The call under way keeps its code and points at its attempt.
      {"under_way",
       true,
       false,
       {ContractCheckName("find_customers"), kCheckFailed, "timeout",
        "the run was interrupted before find_customers answered", cutShort.RequestID.String(), 0,
        milliseconds(7)}},
      // Between two calls: the next one is not sent and points at nothing.
      {"between_calls",
       false,
       false,
       {ContractCheckName("find_customers"), kCheckFailed, "not_sent",
        "the call was not sent: the run was interrupted", "", 0, Duration(0)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = newClient();
    std::unique_ptr<checkRun> run = newCheckRun(*c, "");
    auto [parent, cancel] = WithCancel(Context::Background());
    // The returned context is not needed here. What matters is that the run remembers it, since
    // doStep takes no context and has to find out from the run whether it has ended.
    run->context(parent);

    checkStep first = run->doStep([&] {
      run->calls.Take(answered);
      return std::optional<Error>();
    });
    run->pass(kCheckDescribe, "ok", {first});
    // In the second row the context ends here, after describe was decided and before the next step
    // begins, so the step must refuse to run its callable.
    if (!r.cutDuringCall) cancel();
    bool ran = false;
    checkStep second = run->doStep([&] {
      ran = true;
      run->calls.Take(cutShort);
      // The cancellation falls inside the call, after its record was taken, so the step ends with
      // both a record and an error. That is what marks this call as the one cut short.
      cancel();
      return std::optional<Error>(Error::New("timeout"));
    });
    EXPECT_EQ(ran, r.cutDuringCall);
    // Turns the step's records and error into the code and detail of a failed line. A step that
    // was refused has no records, only the error that it was not sent.
    CheckFailure f = FailureOf(second.recs, second.err);
    run->set(kCheckFindCustomers, kCheckFailed, f.Code, f.Detail, &second);
    // Whole lines are compared, so a wrong id, status or latency fails the test just as a wrong
    // code does.
    EXPECT_EQ(line(*run, "find_customers"), r.want);

    bool thirdRan = false;
    checkStep third = run->doStep([&] {
      thirdRan = true;
      return std::optional<Error>();
    });
    EXPECT_FALSE(thirdRan) << "a step ran after the interruption";
    EXPECT_TRUE(third.recs.empty());
    // Both ways of deciding a line are tried after the interruption, a pass and a failure with a
    // step that may have records. Either would normally set its own result, but the run turns both
    // into skipped lines that point at no call.
    run->pass(kCheckGetCustomer, "ok", {third});
    run->set(kCheckListTransactions, kCheckFailed, kCodeNotFound, "404", &second);
    for (const char* name : {"get_customer", "list_transactions"}) {
      EXPECT_EQ(line(*run, name).Result, kCheckSkipped) << name;
      EXPECT_EQ(line(*run, name).Detail, "not run: the run was interrupted") << name;
      expectNoCall(line(*run, name));
    }
    EXPECT_EQ(line(*run, "describe").Result, kCheckPassed) << "a line decided before stays";
  }
}

// A call that answered as the context ended is not the one cut short: its line keeps what the
// check decided, and the interruption is noticed at the next call, which is not sent.
TEST(CheckRunInterruption, ACallThatAnsweredIsNotCutShort) {
  auto c = newClient();
  std::unique_ptr<checkRun> run = newCheckRun(*c, "");
  auto [parent, cancel] = WithCancel(Context::Background());
  run->context(parent);
  const CallRecord answered = rec("describe", 1, 200, milliseconds(5));
  checkStep first = run->doStep([&] {
    run->calls.Take(answered);
    // The context ends while the call is under way, but the step returns without an error. The
    // pass that follows must therefore stand.
    cancel();
    return std::optional<Error>();
  });
  run->pass(kCheckDescribe, "ok", {first});
  EXPECT_EQ(line(*run, "describe").Result, kCheckPassed);
  // The callable would succeed, so the error in this step can come only from doStep refusing to
  // run it.
  checkStep second = run->doStep([] { return std::optional<Error>(); });
  CheckFailure f = FailureOf(second.recs, second.err);
  EXPECT_EQ(f.Detail, "the call was not sent: the run was interrupted");
  // The first line after the interruption is failed with not_sent and not skipped, so the report
  // has one line that says where the run stopped.
  run->set(kCheckFindCustomers, kCheckFailed, f.Code, f.Detail, &second);
  EXPECT_EQ(line(*run, "find_customers").Code, "not_sent");
}

}  // namespace
}  // namespace tallyvet::merchant
