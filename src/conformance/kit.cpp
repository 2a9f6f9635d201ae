// The run up to the sandbox checks, the line operations, the call wrapper, the fixture re-reads,
// the settle loop and the order of the sandbox checks.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/text.h"
#include "base/uri.h"
#include "conformance/checks.h"
#include "merchant/reference.h"
#include "merchant/words.h"
#include "platform/clock/clock.h"
#include "platform/ids/ids.h"

namespace tallyvet::conformance {

// The refusals of the origin and of a fixture reference both wrap this error, so the two cases
// share one identity and differ only in the text added to it.
const Error ErrReportContent =
    Error::New("conformance: the sandbox's origin or the fixture cannot appear in a report");

namespace {

// 600000 ms is ten minutes. A longer latency is reported as exactly this value.
constexpr std::int64_t kMaxLatencyMS = 600000;
constexpr std::size_t kMaxOrigin = 300;

// A latency as the report carries it: whole milliseconds, capped, 0 (absent) below 1.
std::int64_t reportLatency(Duration d) {
  const std::int64_t ms = merchant::WholeMillis(d);
  if (ms < 1) return 0;
  return std::min(ms, kMaxLatencyMS);
}

// Anything outside 100 to 599 becomes 0, the same value takeCall writes when there is no record,
// so a reader of the report sees "no status" in both cases.
int reportStatus(int status) { return status >= 100 && status <= 599 ? status : 0; }

// A line takes a record's request id, its status when it is one and its latency as the report
// carries it.
void takeCall(Check& line, const merchant::CallRecord* rec) {
  // A null record clears all three fields instead of leaving them alone, so a line can't keep the
  // request id, status or latency of a call it took earlier.
  line.RequestID = rec == nullptr ? std::string() : rec->RequestID.String();
  line.HTTPStatus = rec == nullptr ? 0 : reportStatus(rec->HTTPStatus);
  line.LatencyMS = rec == nullptr ? 0 : reportLatency(rec->Latency);
}

// Compiled once, on first use, and shared afterwards. A host label is 1 to 63 characters, one at
// each end and up to 61 between, and can't start or end with a hyphen. Only a lower-case scheme
// matches, which works because origin() lowers it first.
const RE2& originGrammar() {
  static const RE2 re(
      "^https?://"
      "(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,"
      "61}[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]{2,45}\\])(?::[0-9]{1,5})?$");
  return re;
}

// The length is tested before the pattern, so an oversized string is turned away without matching.
// An empty string, which origin() returns for a URL it can't use, fails here too.
bool reportableOrigin(const std::string& o) {
  return !o.empty() && o.size() <= kMaxOrigin && RE2::FullMatch(o, originGrammar()) &&
         !merchant::HasCardRun(o);
}

}  // namespace

// ---- The configuration and the report's lines -----------------------------------------------

Config withDefaults(Config cfg) {
  // After this step the clock, id generator and sleep function are set and the four durations are
  // positive. The code below uses them without checking again, so a run must start from the
  // returned copy, not from the caller's Config.
  if (cfg.PollInterval <= Duration(0)) cfg.PollInterval = kDefaultPollInterval;
  if (cfg.SettleTimeout <= Duration(0)) cfg.SettleTimeout = kDefaultSettleTimeout;
  if (cfg.ReadBudget <= Duration(0)) cfg.ReadBudget = merchant::kDefaultReadBudget;
  if (cfg.MutationBudget <= Duration(0)) cfg.MutationBudget = merchant::kDefaultMutationBudget;
  if (!cfg.Clock) cfg.Clock = std::make_shared<clock::Real>();
  if (!cfg.IDs) cfg.IDs = std::make_shared<ids::V7>();
  if (!cfg.Sleep) cfg.Sleep = SleepCtx;
  return cfg;
}

// Status and latency pass through the same reductions as in takeCall, so live lines and sandbox
// lines follow the same limits in the report.
Check reportLine(const merchant::ContractCheck& live) {
  Check c;
  c.Name = live.Name;
  c.Result = live.Result;
  c.Code = live.Code;
  c.Detail = merchant::CutDetail(live.Detail);
  c.RequestID = live.RequestID;
  c.HTTPStatus = reportStatus(live.HTTPStatus);
  c.LatencyMS = reportLatency(live.Latency);
  return c;
}

std::string origin(std::string_view url) {
  Result<URIReference> u = ParseURIReference(url);
  if (!u || !u->scheme || !u->authority) return "";
  std::string_view authority = *u->authority;
  // Cutting at the last '@' removes any user name and password, which would otherwise be copied
  // into the report's Target.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return "";
  return LowerASCII(*u->scheme) + "://" + std::string(authority);
}

// ---- Run ------------------------------------------------------------------------------------

Result<Report> runKit(const Context& ctx, const Config& input, const liveCheck& live) {
  kit k;
  k.cfg = withDefaults(input);
  k.lineObserver = merchant::LineObserverOf(ctx);
  psp::MerchantCredentials creds = k.cfg.Credentials;
  // The first client is built without capabilities, whatever the caller supplied. They are filled
  // in further down from what describe returned, before the second client is built from the same
  // credentials.
  creds.Capabilities.reset();

  const std::string& secret = creds.SigningSecret;
  // Tested before a client exists, so a secret without the sandbox prefix ends the run before any
  // call is made with it.
  if (!secret.starts_with(SandboxSecretPrefix)) {
    return Fail(Error::New(
        "conformance: the kit signs only with the sandbox signing secret Paylark issued (" +
        std::string(SandboxSecretPrefix) + "\u2026), never the production one (" +
        std::string(ProductionSecretPrefix) + "\u2026)"));
  }

  const std::string target = origin(creds.BaseURL);
  if (!reportableOrigin(target)) {
    return Fail(Wrap(ErrReportContent,
                     "the base URL's origin must be http(s)://host[:port], the host a DNS name or "
                     "a bracketed IPv6 literal, with no run of 13 or more digits"));
  }

  const psp::MerchantFixture& fx = k.cfg.Fixture;
  // The pointers refer to strings inside k.cfg, which lives until the function returns, so nothing
  // is copied for the check.
  const std::pair<std::string_view, const std::string*> refs[] = {
      {"customer_ref", &fx.CustomerRef},
      {"transaction_ref", &fx.TransactionRef},
      {"subscription_ref", &fx.SubscriptionRef},
  };
  for (const auto& [field, value] : refs) {
    // Only the subscription may be left out. An empty customer or transaction reference goes on to
    // ValidReference like any other value.
    if (field == "subscription_ref" && value->empty()) continue;
    if (!merchant::ValidReference(*value)) {
      return Fail(Wrap(ErrReportContent,
                       "the fixture's " + std::string(field) +
                           " is not a merchant reference (1\u2013128 of A-Z a-z 0-9 . _ : -, "
                           "starting with a letter or a digit, no run of 13 or more digits "
                           "unless it is a canonical UUID)"));
    }
  }

  // Both clients get this same list, so the live check and the sandbox checks run with the same
  // clock, id generator, budgets and caller options.
  std::vector<merchant::Option> opts{
      merchant::WithClock(k.cfg.Clock),
      merchant::WithIDs(k.cfg.IDs),
      merchant::WithLatencyBudgets(k.cfg.ReadBudget, k.cfg.MutationBudget),
  };
  opts.insert(opts.end(), k.cfg.Options.begin(), k.cfg.Options.end());
  auto first = merchant::New(merchant::ProviderConfig{psp::kProviderMerchant, creds}, opts);
  if (!first) return Fail(Prefix("conformance", first.error()));
  k.client = *first;

  // One id ties the run together: it goes into the report, the live check, the idempotency keys
  // built by key() and the correlation set by readCtx().
  k.runID = k.cfg.IDs->New().String();
  k.transport = creds.Transport;
  Report& r = k.report;
  r.Kit = std::string(KitID);
  r.RunID = k.runID;
  r.CheckedAt = k.cfg.Clock->Now();
  r.Target = target;
  r.Transport = creds.Transport;
  r.TenantID = creds.TenantID;
  r.Fixture = {fx.CustomerRef, fx.TransactionRef, fx.SubscriptionRef};
  r.Passed = false;

  const merchant::ContractCheckReport liveReport = live(ctx, *k.client, fx, k.runID);
  for (const merchant::ContractCheck& l : liveReport.Checks) r.Checks.push_back(reportLine(l));
  // Each sandbox line starts as skipped with an empty detail, which means "not decided yet".
  // skipInterrupted() and the end of sandbox() rely on that pair, so a deliberate skip has to
  // carry a detail.
  for (std::string_view name : kSandboxChecks) {
    Check c;
    c.Name = std::string(name);
    c.Result = std::string(kSkipped);
    r.Checks.push_back(std::move(c));
  }

  // An interruption is tested before the description, because a finished describe must not lead
  // into refunds and cancellations once the context has ended.
  if (ctx.Done()) {
    // Interrupted during the live check: no sandbox check starts.
    if (liveReport.Description) r.ContractVersion = liveReport.Description->ContractVersion;
  } else if (liveReport.Description) {
    r.ContractVersion = liveReport.Description->ContractVersion;
    creds.Capabilities = liveReport.Description->Capabilities;
    auto second = merchant::New(merchant::ProviderConfig{psp::kProviderMerchant, creds}, opts);
    if (!second) return Fail(Prefix("conformance", second.error()));
    k.client = *second;
    k.caps = liveReport.Description->Capabilities;
    k.sandbox(ctx);
  } else {
    k.skipAll("not run: the live contract check's describe failed");
  }

  // Runs after skipAll or sandbox, so it fills only the lines those left undecided.
  if (ctx.Done()) k.skipInterrupted();
  if (k.cfg.SignatureRefused && liveReport.DescribeRefused) {
    // The status is read from the copied describe line. reportStatus leaves 401 and 403 as they
    // are, so the callback gets the real value.
    const Check& described = k.line(merchant::kCheckDescribe.Text());
    k.cfg.SignatureRefused(described.HTTPStatus, *liveReport.DescribeRefused);
  }
  if (k.cfg.MerchantSaid) {
    // Edge header values count as secrets along with the signing secret and the bearer token.
    // ShownWords gets them all, and a line whose words come back empty isn't passed on.
    std::vector<std::string> secrets{creds.SigningSecret, creds.BearerToken};
    for (const auto& [name, value] : creds.EdgeHeaders) secrets.push_back(value);
    for (const Check& c : r.Checks) {
      if (c.Result != kFailed) continue;
      // The words the kit collected for a line win over those from the live check. The choice is
      // made per line name, so a single report can draw on both maps.
      const std::map<std::string, std::string>& from =
          k.said.contains(c.Name) ? k.said : liveReport.MerchantWords;
      auto it = from.find(c.Name);
      if (it == from.end()) continue;
      const std::string shown = merchant::ShownWords(it->second, secrets);
      if (!shown.empty()) k.cfg.MerchantSaid(c.Name, shown);
    }
  }
  // An interrupted run has not passed, whatever its lines say.
  r.Passed = !ctx.Done() && std::none_of(r.Checks.begin(), r.Checks.end(),
                                         [](const Check& c) { return c.Result == kFailed; });
  // r refers to k.report, so this move has to stay after the last use of r.
  return std::move(k.report);
}

// ---- Lines ----------------------------------------------------------------------------------

Check& kit::line(std::string_view name) {
  // Finds the line by name, or appends a skipped one. Appending can reallocate the vector, so a
  // reference returned earlier must not be held across a call that may add a line.
  auto it = std::find_if(report.Checks.begin(), report.Checks.end(),
                         [&](const Check& c) { return c.Name == name; });
  if (it != report.Checks.end()) return *it;
  Check added;
  added.Name = std::string(name);
  added.Result = std::string(kSkipped);
  report.Checks.push_back(std::move(added));
  return report.Checks.back();
}

bool kit::passed(std::string_view name) { return line(name).Result == kPassed; }

// A short-lived helper built for each operation. It gets pointers to the report's checks, cut_ and
// said, so what must last between calls lives in the kit and not in the helper.
kitLines kit::lines() {
  return kitLines(
      &report.Checks, {std::string(kPassed), std::string(kFailed), std::string(kSkipped)},
      {cfg.ReadBudget, cfg.MutationBudget, "the budget"}, takeCall, &cut_, &said, lineObserver);
}

void kit::set(const SandboxCheckName& name, std::string_view result, merchant::FailureCode code,
              std::string detail, const call* c) {
  lines().set(name, std::string(result), std::move(code), std::move(detail), c);
}

void kit::pass(const SandboxCheckName& name, std::string detail,
               const std::vector<const call*>& calls) {
  lines().pass(name, std::move(detail), calls);
}

void kit::failCall(const SandboxCheckName& name, const call& c, std::string_view prefix) {
  // The code and detail are derived from the call's records and its error. A prefix says which
  // step failed, as in "reading the fixture transaction: " followed by the detail.
  merchant::CheckFailure f = merchant::FailureOf(c.recs, c.err);
  std::string detail = prefix.empty() ? std::move(f.Detail) : std::string(prefix) + ": " + f.Detail;
  set(name, kFailed, std::move(f.Code), std::move(detail), &c);
}

bool kit::flagsAgree(const SandboxCheckName& name,
                     const std::vector<std::pair<const call*, std::string_view>>& entries) {
  // Stops at the first call whose record yields a failure and puts it on the line. Null calls and
  // calls without a record are passed over, so true means only that no recorded call disagreed.
  for (const auto& [c, what] : entries) {
    if (c == nullptr || c->last() == nullptr) continue;
    if (auto f = merchant::RetryableFailure(what, *c->last())) {
      set(name, kFailed, std::move(f->Code), std::move(f->Detail), c);
      return false;
    }
  }
  return true;
}

void kit::fail(const SandboxCheckName& name, merchant::FailureCode code, std::string detail,
               const call* c) {
  set(name, kFailed, std::move(code), std::move(detail), c);
}

void kit::skip(const SandboxCheckName& name, std::string detail) {
  lines().skip(name, std::move(detail));
}

void kit::skipAll(std::string_view detail) {
  for (SandboxCheckName name : SandboxCheckNameTag::kWords) skip(name, std::string(detail));
}

void kit::skipInterrupted() {
  cut_.noticed = true;
  cut_.lineDecided = true;
  for (SandboxCheckName name : SandboxCheckNameTag::kWords) {
    // Lines that already passed, failed or were skipped with a reason keep what they say. Only a
    // skipped line with no detail gets the interruption text.
    const Check& l = lines().line(name);
    if (l.Result == kSkipped && l.Detail.empty())
      skip(name, std::string(merchant::kNotRunInterrupted));
  }
}

// ---- Calls ----------------------------------------------------------------------------------

std::string kit::key(std::string_view suffix) const {
  // The run id keeps keys of different runs apart, while the same suffix within one run gives the
  // same key again, which a replay needs.
  return "conformance:" + runID + ":" + std::string(suffix);
}

// Returns the key and a fresh id. Asking twice with one suffix repeats the first but not the
// second, so keep the pair if both must stay the same.
std::pair<std::string, std::string> kit::mutation(std::string_view suffix) {
  return {key(suffix), cfg.IDs->New().String()};
}

Context kit::readCtx(const Context& ctx) const {
  psp::Call c;
  c.Channel = psp::kChannelSystem;
  c.Kind = psp::kCorrelationCheck;
  c.ID = runID;
  return psp::WithCall(ctx, std::move(c));
}

std::pair<merchant::Answer<psp::Transaction>, call> kit::transaction(const Context& ctx) {
  // The answer is declared outside the lambda because doCall gets back only the error. The lambda
  // writes the value here, and both are returned together.
  merchant::Answer<psp::Transaction> a;
  call c = doCall(ctx, [&](const Context& cctx) {
    a = client->FetchTransaction(cctx, cfg.Fixture.TransactionRef);
    return ErrorOf(a);
  });
  return {std::move(a), std::move(c)};
}

std::pair<merchant::Answer<psp::Subscription>, call> kit::subscription(const Context& ctx) {
  merchant::Answer<psp::Subscription> a;
  call c = doCall(ctx, [&](const Context& cctx) {
    a = client->GetSubscription(cctx, cfg.Fixture.SubscriptionRef);
    return ErrorOf(a);
  });
  return {std::move(a), std::move(c)};
}

bool kit::settleExecution(const Context& ctx, psp::OperationQuery query,
                          const SandboxCheckName& line, std::string_view what, call& settled) {
  auto [op, last] = settle(ctx, std::move(query));
  // Stored before any outcome is judged, so the caller has the last call whether this returns true
  // or false.
  settled = std::move(last);
  // An interruption counts only while the outcome is open. If the last read already returned a
  // final status, that status is judged normally even though the context has since ended.
  const bool settledNow = !settled.err && op.value && op.value->Status != psp::kOperationPending;
  if (!settledNow && ctx.Done()) {
    lines().setInterrupted(
        line, merchant::kCodeOutcomeNotSettled,
        "the run was interrupted while the pending " + std::string(what) + " settled", &settled);
    return false;
  }
  if (settled.err || !op.value) {
    failCall(line, settled, "get_operation for the pending " + std::string(what));
    return false;
  }
  if (op.value->Status == psp::kOperationFailed) {
    // It settled, as a failure: the merchant's refusal code says why.
    std::string detail = "the pending " + std::string(what) + " settled failed";
    if (op.value->Refusal && !op.value->Refusal->Code.empty()) {
      detail += " with " + op.value->Refusal->Code;
    }
    fail(line, merchant::kCodeOutcomeNotSettled, std::move(detail), &settled);
    return false;
  }
  // Reached when the operation is still pending at the deadline, or has any other status that is
  // neither succeeded nor failed. The text names the status it found.
  if (op.value->Status != psp::kOperationSucceeded) {
    fail(line, merchant::kCodeOutcomeNotSettled,
         "the pending " + std::string(what) + " was still " + std::string(op.value->Status) +
             " after " + FormatDuration(cfg.SettleTimeout),
         &settled);
    return false;
  }
  return true;
}

std::pair<merchant::Answer<psp::Operation>, call> kit::settle(const Context& ctx,
                                                              psp::OperationQuery query) {
  // The deadline is fixed once, before the first read, so time spent in the reads counts against
  // it as well as the waits.
  const Time deadline = cfg.Clock->Now().Add(cfg.SettleTimeout);
  query.PreviouslyAcknowledged = true;
  for (;;) {
    merchant::Answer<psp::Operation> a;
    call c = doCall(ctx, [&](const Context& cctx) {
      a = client->GetOperation(cctx, query);
      return ErrorOf(a);
    });
    if (c.err || !a.value || a.value->Status != psp::kOperationPending) {
      return {std::move(a), std::move(c)};
    }
    // Noted before the deadline test, so a single pending answer is remembered even if no further
    // read follows.
    pendingSeen = true;
    // Tested after a read, so there is at least one. With the defaults of 2 s and 120 s and
    // instant reads, they fall at 0, 2, 4 and so on up to 120 s, 61 in all. The last wait isn't
    // shortened, so a run can pass the deadline by about one interval.
    if (!cfg.Clock->Now().Before(deadline)) return {std::move(a), std::move(c)};
    if (Status waited = cfg.Sleep(ctx, cfg.PollInterval); !waited) {
      // The answer still holds the pending value here, so the error from the wait is what tells
      // the caller that polling was cut short.
      c.err = waited.error();
      return {std::move(a), std::move(c)};
    }
  }
}

// ---- The sandbox checks, in order -----------------------------------------------------------

void kit::sandbox(const Context& ctx) {
  // This gate comes first because the checks below refund and cancel for real.
  if (transport == psp::kMerchantTransportMCP && !passed(merchant::kCheckMCPProfile.Text())) {
    skipAll(
        "not run: the MCP tool profile check failed, and no mutation tool is called before it "
        "passes");
    return;
  }
  if (!passed(merchant::kCheckGetTransaction.Text())) {
    skipAll("not run: the fixture transaction did not pass the live check's get_transaction");
    return;
  }

  // True only when the subscription can be cancelled and was read by the live check. It then
  // controls the baseline read, the cancellation checks and whether the refund says anything about
  // the subscription.
  bool watched = caps.CancelSubscription && passed(merchant::kCheckGetSubscription.Text());
  bool readAgainFailed = false;  // the live check read the subscription; the kit could not
  psp::Subscription sub;
  if (watched) {
    auto [a, c] = subscription(ctx);
    if (a.ok()) {
      sub = std::move(*a.value);
    } else {
      // A failed baseline read is charged to one_effect_per_call, since without a "before" state
      // no change could be noticed. The refund checks still go ahead.
      failCall(kOneEffectPerCall, c, "reading the fixture subscription");
      watched = false;
      readAgainFailed = true;
    }
  }

  auto [t, tc] = transaction(ctx);
  if (!t.ok()) {
    // skipAll covers every sandbox name, refund_executes included, so the failed read is put on
    // that line afterwards.
    skipAll("not run: the fixture transaction could not be read again");
    failCall(kRefundExecutes, tc, "reading the fixture transaction");
    return;
  }
  const psp::Transaction tx = std::move(*t.value);

  // The over-refund attempt runs before the real refund, and both receive the same transaction
  // snapshot taken just above.
  const overRefundOutcome over = overRefund(ctx, tx);
  const refundOutcome refunded = refund(ctx, tx, sub, watched);

  cancelOutcome cancelled;
  if (caps.CancelSubscription && watched) {
    cancelled = cancel(ctx, sub);
  } else {
    // The reasons are tried from the most basic up: not declared, then not readable again, then
    // not passed in the live check. The first that applies is written on all four cancellation
    // lines.
    const std::string why =
        !caps.CancelSubscription ? "not applicable: describe does not declare cancel_subscription"
        : readAgainFailed        ? "not run: the fixture subscription could not be read again"
                                 : "not run: the fixture subscription did not pass the live check";
    for (SandboxCheckName name :
         {kCancelExecutes, kCancelReplay, kCancelConflict, kCancelRefusedKey}) {
      skip(name, why);
    }
  }

  operationStates(ctx, over, refunded, cancelled, tx, sub);

  // A line that has a result or a reason by now, such as the failed baseline read, is left alone.
  // Only an untouched one is summed up below.
  const Check& effect = lines().line(kOneEffectPerCall);
  if (effect.Result != kSkipped || !effect.Detail.empty()) return;
  std::string collected;
  // Each part needs its own verified step. With both, the detail reads "the refund left the
  // subscription unchanged; the cancellation left the charge unchanged"; with one, that part
  // stands alone and the line still passes.
  if (refunded.verified && watched) collected = "the refund left the subscription unchanged";
  if (cancelled.verified) {
    if (!collected.empty()) collected += "; ";
    collected += "the cancellation left the charge unchanged";
  }
  if (!collected.empty()) {
    pass(kOneEffectPerCall, std::move(collected), {});
  } else {
    skip(kOneEffectPerCall,
         "not run: it needs an executed refund with a fixture subscription, or an executed "
         "cancellation");
  }
}

}  // namespace tallyvet::conformance
