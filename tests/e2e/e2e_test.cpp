// End to end: the tallyvet binary against the reference sandbox, one fresh sandbox per case.
//
// One table, one runner. Each case starts its own sandbox on a free loopback port with its own
// signing secret and options, runs the binary with the flags the sandbox prints on its
// "sandbox try:" line (plus -v and -out into the case's own folder), and checks the exit status,
// the lines of the summary, and the report file: mode 0600, valid against the report schema,
// sealed with the case's secret, and line for line what the summary printed.
//
// The expected lines follow from the kit's checks and what each fault switch breaks. A case
// lists the lines it pins; every line it does not list must have passed (Others::passed) or at
// least not have failed (Others::notFailed), so a fault that fails more than its lines shows.
//
// Over MCP the sandbox also keeps a request log (one line per request as it arrives, naming the
// tool of each tools/call): a case can name tools the run must never have called, and the
// runner holds the log to it. A case run with the sandbox's event store requires the sandbox's
// own log to show the empty priming events it sent before its responses, and one whose tool
// handlers close their streams requires one resuming GET per stream its log says it closed. A case
// can also pin how often a request reached the sandbox (a call's attempts).
//
// The hostile merchant is the sandbox's hostile answers on one operation (the others answer
// correctly), and for a stalled TLS handshake a loopback port that accepts and never answers.
// Every run prints the kit's wall time and peak resident memory, and the memory is held under
// 64 MiB (except in a sanitizer build, whose shadow memory alone is more).
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/kit.h"
#include "conformance/seal.h"
#include "contracts/schemas/report.h"
#include "e2e/harness.h"
#include "jsonschema/jsonschema.h"
#include "support/printers.h"
#include "support/report_reader.h"

namespace tallyvet::e2e {
namespace {

using ::tallyvet::testsupport::IsOk;

enum class Transport { rest, mcp };

// Where the kit is pointed: the sandbox, or a loopback port whose listener accepts connections
// and never answers, reached over https (the sandbox still runs, for the fixture's flags).
enum class Target { sandbox, silentTLS };

std::string transportName(Transport t) { return t == Transport::rest ? "rest" : "mcp"; }

// One line as the summary and the report show it.
struct Line {
  std::string name;
  std::string result;
  std::string code{};
  std::string detail{};  // the line's detail; in a case, a part the detail must hold

  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.name << " " << l.result << (l.code.empty() ? "" : " " + l.code);
  }
};

// What the lines a case does not list may be.
enum class Others { passed, notFailed };

struct Case {
  std::string name;
  Transport transport = Transport::rest;
  std::vector<std::string> sandbox{};  // sandbox options (the runner adds --binding)
  std::vector<std::string> kit{};      // kit flags after those of the "sandbox try:" line
  int exit = 1;
  std::vector<Line> lines{};
  Others others = Others::notFailed;
  // A run interrupted by a signal (interruptWith): sent right after the first call-log line
  // matching this.
  std::string interruptOn{};
  // MCP: tools the sandbox's request log must show no tools/call of.
  std::vector<std::string> neverCalled{};
  // MCP with the sandbox's event store: its answers start with priming events, which its log shows.
  bool primed = false;
  Target target = Target::sandbox;
  // Lines of the sandbox's request log and how often each must appear (a call's attempts).
  std::vector<std::pair<std::string, int>> requests{};
  // The signal sent at interruptOn, interruptAfter after its line was read.
  int interruptWith = SIGINT;
  Duration interruptAfter{0};
  // MCP with the sandbox's tool handlers closing their streams: each stream it closed, as its log
  // shows, was resumed with one GET.
  bool resumed = false;
  // The merchant's own words the kit must show on standard error, by line, and never put in the
  // report or the call log.
  std::vector<std::pair<std::string, std::string>> said{};
  // The kit signs with a secret other than the sandbox's.
  bool wrongSecret = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Line passed(std::string name, std::string detail = "") {
  return {std::move(name), "passed", "", std::move(detail)};
}
Line failed(std::string name, std::string code, std::string detail = "") {
  return {std::move(name), "failed", std::move(code), std::move(detail)};
}
Line skipped(std::string name, std::string detail = "") {
  return {std::move(name), "skipped", "", std::move(detail)};
}

// The live lines that a correct REST sandbox leaves skipped.
const Line kNoCallback = skipped("outcome_callback", "checked at go-live");
const Line kNoProfile = skipped("mcp_profile", "not applicable: the REST binding is configured");

// Over MCP: the profile check of a correct listing, and what a failed one leaves undone.
const Line kProfileOfAll = passed("mcp_profile", "10 profile tools with compatible schemas");
const Line kProfileOfMinimal = passed("mcp_profile", "7 profile tools with compatible schemas");
const std::string kProfileFailed =
    "not run: the MCP tool profile check failed, and no mutation tool is called before it passes";
const std::vector<std::string> kMutationTools = {"hv_refund", "hv_cancel_subscription"};

// The lines of a failed profile check: the check's own line, both dry runs skipped, and every
// sandbox check skipped for the same reason.
std::vector<Line> profileFailed(Line profile) {
  std::vector<Line> lines = {std::move(profile), skipped("refund_dry_run", kProfileFailed),
                             skipped("cancel_dry_run", kProfileFailed), kNoCallback};
  for (std::string_view name : conformance::SandboxChecks()) {
    lines.push_back(skipped(std::string(name), kProfileFailed));
  }
  return lines;
}

// A correct sandbox that declares no capability: what is gated is not applicable, and the refund
// takes the whole charge (no partial refunds).
std::vector<Line> withoutCapabilities(Line profile) {
  return {kNoCallback,
          std::move(profile),
          skipped("get_subscription", "not applicable"),
          skipped("cancel_dry_run", "not applicable"),
          skipped("payment_attempts", "not applicable"),
          skipped("cancel_executes", "not applicable"),
          skipped("cancel_replay", "not applicable"),
          skipped("cancel_conflict", "not applicable"),
          skipped("cancel_refused_key", "not applicable"),
          skipped("one_effect_per_call", "not run"),
          passed("refund_executes", "a refund of 49.99 USD")};
}

// A hostile answer to get_customer, whose line fails with the given code and detail; every
// other line is as a correct sandbox leaves it (nothing else reads the customer).
// attempts is how many times the call is sent: a timeout and an oversized answer end it at once,
// a failed connection is tried three times.
Case hostileOnGetCustomer(std::string name, std::string fault, std::string code, std::string detail,
                          int attempts) {
  return {.name = std::move(name),
          .sandbox = {"--fault", std::move(fault), "--fault-op", "get_customer"},
          .lines = {kNoCallback, kNoProfile,
                    failed("get_customer", std::move(code), std::move(detail))},
          .others = Others::passed,
          .requests = {{"GET /v1/customers/cus_sbx_ada", attempts}}};
}

// The lines of a run whose first call got no answer: reachability fails, every other live line
// is skipped for it, and so is every sandbox line, describe having failed too.
std::vector<Line> unreachable(Line reachability) {
  std::vector<Line> lines = {std::move(reachability)};
  for (std::string_view name :
       {"describe", "find_customers", "get_customer", "list_transactions", "get_transaction",
        "get_subscription", "refund_dry_run", "cancel_dry_run", "unknown_operation",
        "outcome_callback", "mcp_profile", "payment_attempts"}) {
    lines.push_back(
        skipped(std::string(name), "not run: the endpoint is not reachable from Paylark's egress"));
  }
  for (std::string_view name : conformance::SandboxChecks()) {
    lines.push_back(
        skipped(std::string(name), "not run: the live contract check's describe failed"));
  }
  return lines;
}

// The lines of a run whose describe got an answer that failed: reachability passes on the
// answer's status, and everything after describe is skipped for it.
std::vector<Line> describeFailed(Line describe) {
  std::vector<Line> lines = {
      passed("reachability", "TLS and an HTTP answer from the configured endpoint"),
      std::move(describe)};
  for (std::string_view name :
       {"find_customers", "get_customer", "list_transactions", "get_transaction",
        "get_subscription", "refund_dry_run", "cancel_dry_run", "unknown_operation",
        "outcome_callback", "mcp_profile", "payment_attempts"}) {
    lines.push_back(skipped(std::string(name), "not run: describe failed"));
  }
  for (std::string_view name : conformance::SandboxChecks()) {
    lines.push_back(
        skipped(std::string(name), "not run: the live contract check's describe failed"));
  }
  return lines;
}

const std::string kTimedOut = "get_customer did not answer within the contract's timeout";
const std::string kTooLarge =
    "get_customer answered 200 with a body that breaks the contract (response_too_large)";

// The lines after the one an interruption cut short: every one skipped for it.
std::vector<Line> skippedForInterruption(std::vector<Line> lines,
                                         std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    lines.push_back(skipped(std::string(name), "not run: the run was interrupted"));
  }
  return lines;
}

// Outcomes stay pending, so the kit waits between reads of the refund's outcome; the signal
// comes once the first read is logged. The settle wait says it was cut short, no call follows,
// every later line is skipped for the interruption, and the report is sealed and written. The
// settle timeout only bounds a run in which the signal never came.
Case interruptedSettleWait(std::string name, int signal) {
  return {.name = std::move(name),
          .sandbox = {"--pending-reads", "1000"},
          .kit = {"-settle-timeout", "30s"},
          .lines = skippedForInterruption(
              {failed("refund_executes", "outcome_not_settled",
                      "the run was interrupted while the pending refund settled")},
              {"refund_replay", "refund_conflict", "cancel_executes", "cancel_replay",
               "cancel_conflict", "cancel_refused_key", "one_effect_per_call", "operation_states"}),
          .interruptOn =
              "operation=get_operation .*idempotency_key=\\S+:conformance:\\S+:refund(?:\\s|$)",
          .interruptWith = signal};
}

// Every refund is held back 2 s; the signal comes 500 ms after the over-refund is logged, while
// its replay is under way (the kit sends it within a few milliseconds of the over-refund's
// answer; the sandbox answers it 2 s later). That line keeps the call's code, and every later
// one is skipped.
Case interruptedRefund(std::string name, int signal) {
  return {.name = std::move(name),
          .sandbox = {"--fault", "slow", "--fault-op", "refund", "--fault-delay", "2s"},
          .lines = skippedForInterruption(
              {passed("refund_over_refundable"),
               failed("refused_key_final", "timeout",
                      "the run was interrupted before refund answered")},
              {"refund_executes", "refund_replay", "refund_conflict", "cancel_executes",
               "cancel_replay", "cancel_conflict", "cancel_refused_key", "one_effect_per_call",
               "operation_states"}),
          .interruptOn =
              "operation=refund .*idempotency_key=\\S+:conformance:\\S+:refund:over(?:\\s|$)",
          .interruptWith = signal,
          .interruptAfter = std::chrono::milliseconds(500)};
}

// A -tenant other than the sandbox's: every call with an idempotency key is refused with 400, and
// the sandbox says why in its error envelope.
const std::string kWrongTenant = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c";
const std::string kTenantWords =
    "the idempotency key must be the tenant id 0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b, a colon and "
    "the action's key";
Case wrongTenant(std::string name, Transport transport, std::vector<std::string> sandbox,
                 std::vector<Line> more) {
  std::vector<Line> lines = {
      failed("unknown_operation", "http_400"), failed("refund_over_refundable", "http_400"),
      failed("refund_executes", "http_400"), failed("cancel_executes", "http_400"),
      failed("operation_states", "http_400")};
  lines.insert(lines.end(), more.begin(), more.end());
  Case c{.name = std::move(name),
         .transport = transport,
         .sandbox = std::move(sandbox),
         .kit = {"-tenant", kWrongTenant},
         .lines = std::move(lines)};
  for (const char* line : {"unknown_operation", "refund_over_refundable", "refund_executes",
                           "cancel_executes", "operation_states"}) {
    c.said.emplace_back(line, kTenantWords);
  }
  return c;
}

// The kit signs with another secret than the sandbox's: describe is refused with 401, and the
// kit shows what it signed.
Case wrongSecret(std::string name, Transport transport, std::vector<std::string> sandbox) {
  return {.name = std::move(name),
          .transport = transport,
          .sandbox = std::move(sandbox),
          .lines = describeFailed(failed("describe", "http_401",
                                         "describe answered 401: the merchant refused Paylark's "
                                         "signature")),
          .wrongSecret = true};
}

// The hostile merchant. Each run ends within the contract's own bounds (the 5 s read timeout,
// the 1 MiB answer cap, the 64 KiB of answer headers) and the runner holds the kit's peak
// memory under 64 MiB in every case.
std::vector<Case> hostileCases() {
  return {
      // One byte a second, status line and headers included: the read timeout ends the call,
      // which is not retried.
      hostileOnGetCustomer("rest_hostile_trickle", "trickle", "timeout", kTimedOut, 1),
      // Headers and half a body, then nothing: the same timeout, while the body is being read.
      hostileOnGetCustomer("rest_hostile_endless", "endless", "timeout", kTimedOut, 1),
      // 100 MiB without a declared length: read up to the cap, then refused and not retried.
      hostileOnGetCustomer("rest_hostile_100_mib", "huge-answer", "response_too_large", kTooLarge,
                           1),
      // Under the cap as sent, 1000 MiB inflated: the cap holds for the inflated bytes.
      hostileOnGetCustomer("rest_hostile_gzip_bomb", "gzip-bomb", "response_too_large", kTooLarge,
                           1),
      // A declared length of 23 digits, more than 63 bits hold: over the cap, refused before
      // the body is read, and not retried.
      hostileOnGetCustomer("rest_hostile_overflowing_length", "overflowing-length",
                           "response_too_large", kTooLarge, 1),
      // 10,000 headers, far more than 64 KiB of them: a failed connection, retried twice.
      hostileOnGetCustomer("rest_hostile_10000_headers", "many-headers", "connection_failed",
                           "the connection failed or was closed without an answer", 3),
      // On describe, the first call: the status of an oversized answer reached the kit, so the
      // endpoint is reachable and describe fails; headers past the limit leave no status at all.
      {.name = "rest_hostile_100_mib_on_describe",
       .sandbox = {"--fault", "huge-answer", "--fault-op", "describe"},
       .lines = describeFailed(failed(
           "describe", "response_too_large",
           "describe answered 200 with a body that breaks the contract (response_too_large)")),
       .requests = {{"GET /v1/describe", 1}}},
      {.name = "rest_hostile_10000_headers_on_describe",
       .sandbox = {"--fault", "many-headers", "--fault-op", "describe"},
       .lines = unreachable(failed("reachability", "connection_failed",
                                   "the connection failed or was closed without an answer")),
       .requests = {{"GET /v1/describe", 3}}},
      // On the refund, which the sandbox still runs (the real refund executes) while its answer
      // never ends. The mutation timeout, set to 2 s for this run, ends each refund call: the
      // over-refund's dry run, the over-refund and the refund each fail once, unretried, and the
      // checks that need their answers are skipped.
      {.name = "rest_hostile_endless_refund",
       .sandbox = {"--fault", "endless", "--fault-op", "refund"},
       .kit = {"-mutation-timeout", "2s"},
       .lines = {failed("refund_dry_run", "timeout",
                        "refund did not answer within the contract's timeout"),
                 failed("refund_over_refundable", "timeout"),
                 skipped("refused_key_final", "not run: the over-refund did not answer a refusal"),
                 failed("refund_executes", "timeout"),
                 skipped("refund_replay", "not run: the refund did not execute"),
                 skipped("refund_conflict", "not run: the refund did not execute"),
                 passed("cancel_executes")},
       .requests = {{"POST /v1/refunds", 3}}},
      // On the refund, which the sandbox still runs (the real refund executes) while its answer
      // declares a length no 63 bits hold: each refund call is refused as too large, once and
      // unretried, and the checks that need their answers are skipped.
      {.name = "rest_hostile_overflowing_length_refund",
       .sandbox = {"--fault", "overflowing-length", "--fault-op", "refund"},
       .lines = {failed("refund_dry_run", "response_too_large"),
                 failed("refund_over_refundable", "response_too_large"),
                 skipped("refused_key_final", "not run: the over-refund did not answer a refusal"),
                 failed("refund_executes", "response_too_large"),
                 skipped("refund_replay", "not run: the refund did not execute"),
                 skipped("refund_conflict", "not run: the refund did not execute"),
                 passed("cancel_executes")},
       .requests = {{"POST /v1/refunds", 3}}},
      // The first call's TLS handshake stalls: the read timeout ends describe, the run stops
      // there. No certificate is ever looked at.
      {.name = "rest_hostile_tls_handshake_stalls",
       .lines = unreachable(failed("reachability", "timeout",
                                   "describe did not answer within the contract's timeout")),
       .target = Target::silentTLS},
      // The tool call's event stream opens (with a priming event) and never carries the
      // response: the read timeout ends the call.
      {.name = "mcp_sse_hostile_response_withheld",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--mcp-event-store", "--fault", "mcp-response-withheld",
                   "--fault-op", "get_customer"},
       .lines = {kNoCallback, kProfileOfAll, failed("get_customer", "timeout", kTimedOut)},
       .others = Others::passed,
       .primed = true,
       .requests = {{"POST /mcp tools/call hv_get_customer", 1}}},
  };
}

// The REST fault cases that run over MCP as well, with the same lines (and the profile passed),
// each in the MCP answer mode given.
const std::vector<std::pair<std::string, std::string>> kOverMCPToo = {
    {"rest_fault_accept_wrong_signature", "json"}, {"rest_fault_over_refund_executes", "sse"},
    {"rest_fault_refund_applied_twice", "json"},   {"rest_fault_replay_refunds_again", "sse"},
    {"rest_fault_conflict_executes", "json"},      {"rest_fault_cancel_not_applied", "sse"},
};

std::vector<Case> overMCP(const std::vector<Case>& rest) {
  std::vector<Case> out;
  for (const auto& [name, mode] : kOverMCPToo) {
    auto it = std::find_if(rest.begin(), rest.end(), [&](const Case& c) { return c.name == name; });
    if (it == rest.end()) {
      std::cerr << "the table names no REST case " << name << "\n";
      std::abort();
    }
    Case c = *it;
    c.name = "mcp_" + mode + name.substr(std::string_view("rest").size());
    c.transport = Transport::mcp;
    c.sandbox.insert(c.sandbox.begin(), {"--mcp-response", mode});
    c.lines.push_back(kProfileOfAll);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Case> restCases() {
  return {
      // ---- A correct sandbox passes --------------------------------------------------------
      {.name = "rest_correct_every_capability",
       .exit = 0,
       .lines = {kNoCallback, kNoProfile, passed("operation_states", "pending was not observed")},
       .others = Others::passed},
      {.name = "rest_correct_minimal_capabilities",
       .sandbox = {"--capabilities", "none"},
       .exit = 0,
       .lines = withoutCapabilities(kNoProfile),
       .others = Others::passed},
      // Outcomes answer pending first and settle on the second read: the settle loop passes.
      {.name = "rest_correct_pending_outcomes",
       .sandbox = {"--pending-reads", "1"},
       .exit = 0,
       .lines = {kNoCallback, kNoProfile,
                 passed("operation_states", "pending was observed while an outcome settled")},
       .others = Others::passed},

      // ---- Each fault switch of the REST binding -------------------------------------------
      {.name = "rest_fault_accept_wrong_signature",
       .sandbox = {"--fault", "accept-wrong-signature"},
       .lines = {failed("describe", "signature_not_verified", "signed with a wrong key")}},
      {.name = "rest_fault_accept_stale_timestamp",
       .sandbox = {"--fault", "accept-stale-timestamp"},
       .lines = {failed("describe", "stale_timestamp_accepted", "ten minutes old")}},
      // The at-period-end dry run really sets the subscription to end, so no further dry run is
      // sent and the real cancellation is refused: the subscription is already set to end.
      {.name = "rest_fault_dry_run_changes_state",
       .sandbox = {"--fault", "dry-run-changes-state"},
       .lines = {failed("cancel_dry_run", "dry_run_changed_state"),
                 skipped("refund_dry_run", "an earlier dry run changed the merchant's state"),
                 failed("cancel_executes", "unexpected_outcome", "already_canceled")}},
      // The over-refund takes the whole charge and more, so the refund of one minor unit that
      // follows is refused.
      {.name = "rest_fault_over_refund_executes",
       .sandbox = {"--fault", "over-refund-executes"},
       .lines = {failed("refund_over_refundable", "over_refund_executed"),
                 skipped("refused_key_final", "the over-refund was not refused"),
                 failed("refund_executes", "unexpected_outcome", "already_refunded")}},
      {.name = "rest_fault_refund_applied_twice",
       .sandbox = {"--fault", "refund-applied-twice"},
       .lines = {failed("refund_executes", "executed_twice", "added 0.02 USD"),
                 skipped("refund_replay", "did not execute once")}},
      {.name = "rest_fault_refund_without_key",
       .sandbox = {"--fault", "refund-without-key"},
       .lines = {failed("refund_executes", "refund_not_traced"),
                 skipped("refund_conflict", "not traced")}},
      // The conflict is held against the replay's read-back, so only the replay fails.
      {.name = "rest_fault_replay_refunds_again",
       .sandbox = {"--fault", "replay-refunds-again"},
       .lines = {failed("refund_replay", "executed_twice"), passed("refund_conflict")}},
      {.name = "rest_fault_conflict_executes",
       .sandbox = {"--fault", "conflict-executes"},
       .lines = {failed("refund_conflict", "conflict_executed"), passed("refund_replay")}},
      {.name = "rest_fault_cancel_not_applied",
       .sandbox = {"--fault", "cancel-not-applied"},
       .lines = {failed("cancel_executes", "cancel_not_applied", "the subscription is active"),
                 skipped("cancel_replay", "did not apply")}},
      // unknown for keys the sandbox did answer; the key never sent is rightly unknown.
      {.name = "rest_fault_operation_forgets_key",
       .sandbox = {"--fault", "operation-forgets-key"},
       .lines = {passed("unknown_operation"), failed("refused_key_final", "unknown_after_answer"),
                 failed("cancel_refused_key", "unknown_after_answer"),
                 failed("operation_states", "unknown_after_answer", "the executed refund")}},
      // Every provoked error answer whose flag the checks hold against its status.
      {.name = "rest_fault_retryable_flipped",
       .sandbox = {"--fault", "retryable-flipped"},
       .lines = {passed("describe"), failed("refund_dry_run", "retryable_mismatch"),
                 failed("refund_over_refundable", "retryable_mismatch"),
                 failed("refused_key_final", "retryable_mismatch"),
                 failed("refund_conflict", "retryable_mismatch"),
                 failed("cancel_conflict", "retryable_mismatch"),
                 failed("cancel_refused_key", "retryable_mismatch")}},
      {.name = "rest_fault_status_500",
       .sandbox = {"--fault", "status"},
       .lines = {passed("reachability"), failed("describe", "http_500"),
                 skipped("get_transaction", "not run: describe failed"),
                 skipped("refund_executes", "describe failed")}},
      {.name = "rest_fault_status_302",
       .sandbox = {"--fault", "status", "--fault-status", "302"},
       .lines = {failed("reachability", "redirect_refused"), skipped("describe", "not reachable")}},
      {.name = "rest_fault_status_500_on_refund",
       .sandbox = {"--fault", "status", "--fault-op", "refund"},
       .lines = {failed("refund_dry_run", "http_500"), failed("refund_over_refundable", "http_500"),
                 skipped("refused_key_final", "did not answer a refusal"),
                 failed("refund_executes", "http_500"), passed("cancel_executes")}},
      {.name = "rest_fault_break_document",
       .sandbox = {"--fault", "break-document"},
       .lines = {failed("describe", "schema_invalid", "`contract_version` is missing")}},
      {.name = "rest_fault_break_document_on_refund",
       .sandbox = {"--fault", "break-document", "--fault-op", "refund"},
       .lines = {failed("refund_dry_run", "schema_invalid"),
                 failed("refund_executes", "schema_invalid", "`idempotency_key` is missing")}},
      // Held back longer than the read budget of 2.5 s and well inside the 5 s read timeout.
      {.name = "rest_fault_slow",
       .sandbox = {"--fault", "slow", "--fault-op", "get_customer", "--fault-delay", "2600ms"},
       .lines = {failed("get_customer", "latency_budget_exceeded", "budget for it is 2500 ms")}},

      // ---- Ctrl-C during a settle wait -----------------------------------------------------
      interruptedSettleWait("rest_interrupted_settle_wait", SIGINT),
      // The terminal or the SSH session closed during the run: the hang-up ends it the same way.
      interruptedSettleWait("rest_hangup_settle_wait", SIGHUP),
      // The sandbox's own words on a wrong tenant, on standard error only.
      wrongTenant("rest_wrong_tenant_said", Transport::rest, {}, {}),
      // A wrong signing secret: what was signed, on standard error.
      wrongSecret("rest_wrong_secret_signed", Transport::rest, {}),
      // Ctrl-C, and a SIGTERM, while a refund is under way.
      interruptedRefund("rest_interrupted_refund_under_way", SIGINT),
      interruptedRefund("rest_terminated_refund_under_way", SIGTERM),
  };
}

std::vector<Case> mcpCases() {
  return {
      wrongSecret("mcp_json_wrong_secret_signed", Transport::mcp, {"--mcp-response", "json"}),
      // The tool errors' envelope messages on a wrong tenant, on standard error only.
      wrongTenant("mcp_json_wrong_tenant_said", Transport::mcp, {"--mcp-response", "json"},
                  {kProfileOfAll}),
      // ---- A correct sandbox passes in both answer modes -----------------------------------
      {.name = "mcp_json_correct_every_capability",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json"},
       .exit = 0,
       .lines = {kNoCallback, kProfileOfAll,
                 passed("operation_states", "pending was not observed")},
       .others = Others::passed},
      {.name = "mcp_sse_correct_every_capability",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse"},
       .exit = 0,
       .lines = {kNoCallback, kProfileOfAll,
                 passed("operation_states", "pending was not observed")},
       .others = Others::passed},
      {.name = "mcp_json_correct_minimal_capabilities",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--capabilities", "none"},
       .exit = 0,
       .lines = withoutCapabilities(kProfileOfMinimal),
       .others = Others::passed},
      {.name = "mcp_sse_correct_minimal_capabilities",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--capabilities", "none"},
       .exit = 0,
       .lines = withoutCapabilities(kProfileOfMinimal),
       .others = Others::passed},
      // With an event store the SDK sends an empty priming event before every response on an
      // event stream (the initialize answer's included): they are no messages.
      {.name = "mcp_sse_correct_with_event_store",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--mcp-event-store"},
       .exit = 0,
       .lines = {kNoCallback, kProfileOfAll},
       .others = Others::passed,
       .primed = true},

      // Tools declared the way the SDK's high-level server does (zod shapes): the SDK publishes
      // draft-07 schemas written out in full, which the profile check judges on what they accept.
      {.name = "mcp_sse_correct_zod_tools",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--mcp-zod"},
       .exit = 0,
       .lines = {kNoCallback, kProfileOfAll,
                 passed("operation_states", "pending was not observed")},
       .others = Others::passed},

      // Tool handlers end their call's stream before answering, as a server turning long calls
      // into polling does: with the event store the kit resumes each stream with a GET after
      // the last event id and reads the answer there, the refund and the cancellation included.
      {.name = "mcp_sse_correct_streams_closed_for_polling",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--mcp-event-store", "--mcp-close-streams"},
       .exit = 0,
       .lines = {kNoCallback, kProfileOfAll},
       .others = Others::passed,
       .primed = true,
       .resumed = true},
      // Without an event store the stream ends with no event id to resume from, and the answer
      // is lost: describe's call is a protocol violation, nothing is resumed, nothing follows.
      {.name = "mcp_sse_streams_closed_without_event_store",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--mcp-close-streams"},
       .lines = {failed(
           "describe", "mcp_protocol",
           "describe answered 200 with a body that breaks the contract (mcp_protocol)")},
       .requests = {{"POST /mcp tools/call hv_describe", 1},
                    {"POST /mcp tools/list", 0},
                    {"GET /mcp", 0}}},

      // ---- The tool profile faults: no mutation tool is ever called ------------------------
      {.name = "mcp_sse_fault_tool_missing",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--fault", "tool-missing"},
       .lines =
           profileFailed(failed("mcp_profile", "mcp_tool_missing",
                                "tools/list does not offer hv_refund, which the profile requires")),
       .neverCalled = kMutationTools},
      // A gated tool: the line says which declared capability requires it.
      {.name = "mcp_json_fault_tool_missing_cancel",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--fault", "tool-missing", "--fault-op",
                   "cancel_subscription"},
       .lines =
           profileFailed(failed("mcp_profile", "mcp_tool_missing",
                                "does not offer hv_cancel_subscription, which the profile requires "
                                "(describe declares cancel_subscription)")),
       .neverCalled = kMutationTools},
      {.name = "mcp_json_fault_tool_duplicated",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--fault", "tool-duplicated", "--fault-op",
                   "get_operation"},
       .lines = profileFailed(failed("mcp_profile", "mcp_tool_duplicated",
                                     "tools/list names hv_get_operation more than once")),
       .neverCalled = kMutationTools},
      {.name = "mcp_sse_fault_tool_schema_outside_profile",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--fault", "tool-schema-outside-profile"},
       .lines = profileFailed(failed("mcp_profile", "mcp_schema_incompatible",
                                     "the inputSchema of hv_refund uses local definitions")),
       .neverCalled = kMutationTools},

      // A strict zod shape without card_last4: the sample that carries it is refused, named.
      {.name = "mcp_json_fault_zod_field_missing",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--mcp-zod", "--fault", "tool-zod-field-missing",
                   "--fault-op", "find_customers"},
       .lines = profileFailed(
           failed("mcp_profile", "mcp_schema_incompatible",
                  "the inputSchema of hv_find_customers refuses arguments Paylark "
                  "sends (a query by card_last4 with an order_ref); publish customer-query.json")),
       .neverCalled = kMutationTools},

      // zod v3 shapes that reuse one value: the SDK publishes the second field as a local
      // reference to the first, which is refused, with the hint right after the first problem.
      {.name = "mcp_json_zod_v3_reused_value",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--mcp-zod-v3"},
       .lines = profileFailed(failed(
           "mcp_profile", "mcp_schema_incompatible",
           "the inputSchema of hv_find_customers uses a reference outside the contract's schemas "
           "(only their $ids, never a local or relative reference) \u2014 zod v3 writes a value "
           "reused in a second field as such a local reference, and a fresh zod value per field "
           "(or zod v4) publishes it in place; the inputSchema of hv_cancel_subscription uses a "
           "reference outside")),
       .neverCalled = kMutationTools},

      // ---- A JSON-RPC error instead of a tool result, handled as a 5xx ---------------------
      {.name = "mcp_sse_fault_jsonrpc_error_on_get_customer",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--fault", "jsonrpc-error", "--fault-op",
                   "get_customer"},
       .lines = {kProfileOfAll, failed("get_customer", "jsonrpc_error",
                                       "get_customer answered a JSON-RPC error")}},
      // On the refund, as the REST case of a 500 on the refund: each refund call fails so.
      {.name = "mcp_json_fault_jsonrpc_error_on_refund",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--fault", "jsonrpc-error", "--fault-op", "refund"},
       .lines = {kProfileOfAll,
                 failed("refund_dry_run", "jsonrpc_error", "refund answered a JSON-RPC error"),
                 failed("refund_over_refundable", "jsonrpc_error"),
                 skipped("refused_key_final", "did not answer a refusal"),
                 failed("refund_executes", "jsonrpc_error"),
                 skipped("refund_replay", "did not execute"), passed("cancel_executes")}},

      // ---- MCP's own words: the binding's cause follows the violation's text -----------------
      // A handler that throws on the SDK's high-level server: a tool error with text alone.
      {.name = "mcp_json_fault_handler_throws_zod",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--mcp-zod", "--fault", "mcp-handler-throws",
                   "--fault-op", "get_customer"},
       .lines = {kProfileOfAll,
                 failed("get_customer", "unreadable_error",
                        "get_customer answered 200 with a body that breaks the contract "
                        "(unreadable_error): a tool error without the contract's error envelope")}},
      {.name = "mcp_sse_fault_error_text_only",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--fault", "mcp-error-text-only", "--fault-op",
                   "get_customer"},
       .lines = {kProfileOfAll,
                 failed("get_customer", "unreadable_error",
                        "get_customer answered 200 with a body that breaks the contract "
                        "(unreadable_error): a tool error without the contract's error envelope")}},
      {.name = "mcp_json_fault_structured_missing",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "json", "--fault", "mcp-structured-missing", "--fault-op",
                   "get_customer"},
       .lines = {kProfileOfAll,
                 failed("get_customer", "schema_invalid",
                        "get_customer answered 200 with a body that breaks the contract "
                        "(schema_invalid): a tool result without structuredContent, the contract "
                        "answer")}},
      // No session opens: describe fails naming the revision, one initialize and no tool call.
      {.name = "mcp_sse_fault_revision_unsupported",
       .transport = Transport::mcp,
       .sandbox = {"--mcp-response", "sse", "--fault", "mcp-revision-unsupported"},
       .lines = {failed("describe", "mcp_protocol",
                        "describe answered 200 with a body that breaks the contract "
                        "(mcp_protocol): the MCP session did not open: initialize answered "
                        "protocol revision 2024-11-05, not one of 2025-11-25, 2025-06-18, "
                        "2025-03-26"),
                 skipped("mcp_profile", "not run: describe failed")},
       .requests = {{"POST /mcp initialize", 1}, {"POST /mcp tools/call hv_describe", 0}}},
  };
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = [] {
    std::vector<Case> all = restCases();
    std::vector<Case> mcp = mcpCases();
    std::vector<Case> mirrored = overMCP(all);
    std::vector<Case> hostile = hostileCases();
    all.insert(all.end(), mcp.begin(), mcp.end());
    all.insert(all.end(), mirrored.begin(), mirrored.end());
    all.insert(all.end(), hostile.begin(), hostile.end());
    return all;
  }();
  return table;
}

// The bound on the kit's peak resident memory in every run. Builds with sanitizers print the
// figure without holding it to the bound: their shadow memory alone is larger.
constexpr long kPeakRSSKiB = 64 * 1024;

// ---- Reading what the run left --------------------------------------------------------------

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The check lines of a summary: name, result and, on a failed line, its code.
std::vector<Line> summaryLines(const std::vector<std::string>& lines) {
  std::vector<Line> out;
  for (const std::string& l : lines) {
    if (!l.starts_with("  ")) continue;
    std::istringstream in(l);
    Line got;
    in >> got.name >> got.result;
    if (got.name == "X-HV-Request-Id") continue;
    if (got.result == "failed") in >> got.code;
    out.push_back(std::move(got));
  }
  return out;
}

// The value of the flag's last occurrence, which is the one the kit takes.
std::string flagValue(const std::vector<std::string>& flags, std::string_view name) {
  std::string value;
  for (std::size_t i = 0; i + 1 < flags.size(); ++i) {
    if (flags[i] == name) value = flags[i + 1];
  }
  return value;
}

std::shared_ptr<const jsonschema::Schema> reportSchema() {
  static const std::shared_ptr<const jsonschema::Schema> schema =
      []() -> std::shared_ptr<const jsonschema::Schema> {
    jsonschema::Compiler c;
    const std::string id(schemas::kReportSchemaID);
    if (!c.AddResource(id, schemas::ReportSchema())) return nullptr;
    auto s = c.Compile(id);
    return s ? *s : nullptr;
  }();
  return schema;
}

std::string schemaFailures(const jsonschema::Failure& failure) {
  std::string where;
  jsonschema::Walk(failure, [&](const jsonschema::Failure& f) {
    where += f.keyword + " at " + f.instance_location + ": " + f.message + "\n";
  });
  return where;
}

// ---- The runner -----------------------------------------------------------------------------

class EndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { folder_.Finish(HasFailure()); }

  CaseFolder folder_;
  std::string dir_;
};

TEST_P(EndToEnd, Run) {
  const Case& c = GetParam();
  auto tc = FindToolchain(TALLYVET_SOURCE_DIR);
  if (!tc) GTEST_SKIP() << "the reference sandbox cannot run here: " << tc.error().Text();

  auto made = folder_.Make(::testing::TempDir() + "tallyvet-e2e-" + c.name + "-");
  ASSERT_THAT(made, IsOk());
  dir_ = *made;
  const std::string reportPath = dir_ + "/tallyvet-report.json";
  const std::string secret = FreshSecret("e2e");

  // The sandbox serves the case's binding only, so its "sandbox try:" line names that binding.
  const std::string requestLogPath = dir_ + "/requests.log";
  std::vector<std::string> sandboxArgs = {"--binding", transportName(c.transport), "--request-log",
                                          requestLogPath};
  sandboxArgs.insert(sandboxArgs.end(), c.sandbox.begin(), c.sandbox.end());
  auto sb = Sandbox::Launch(*tc, {sandboxArgs, secret, dir_ + "/sandbox.log"});
  ASSERT_THAT(sb, IsOk());
  const std::vector<std::string>& flags = (*sb)->tryFlags();

  std::vector<std::string> args = flags;
  std::string target = (*sb)->origin();
  std::unique_ptr<SilentListener> silent;
  if (c.target == Target::silentTLS) {
    auto listener = SilentListener::Open();
    ASSERT_TRUE(listener) << listener.error().Text();
    silent = std::move(*listener);
    target = "https://127.0.0.1:" + std::to_string(silent->port());
    auto baseURL = std::find(args.begin(), args.end(), "-base-url");
    ASSERT_TRUE(baseURL != args.end() && baseURL + 1 != args.end())
        << "no -base-url among the sandbox's flags";
    *(baseURL + 1) = target;
  }
  args.insert(args.end(), c.kit.begin(), c.kit.end());
  args.insert(args.end(), {"-v", "-out", reportPath});
  std::optional<RE2> trigger;
  if (!c.interruptOn.empty()) {
    trigger.emplace(c.interruptOn);
    ASSERT_TRUE(trigger->ok()) << trigger->error();
  }
  KitConfig kc;
  kc.binary = TALLYVET_BINARY;
  kc.args = args;
  const std::string kitSecret = c.wrongSecret ? FreshSecret("e2e-wrong") : secret;
  kc.secret = kitSecret;
  kc.summaryPath = dir_ + "/summary.txt";
  kc.callLogPath = dir_ + "/calls.log";
  kc.interruptOn = trigger ? &*trigger : nullptr;
  kc.interruptSignal = c.interruptWith;
  kc.interruptDelay = c.interruptAfter;
  auto run = RunKit(kc);
  ASSERT_THAT(run, IsOk());
  EXPECT_TRUE((*sb)->Stop()) << "the sandbox did not stop cleanly; its log: " << dir_
                             << "/sandbox.log";
  SCOPED_TRACE("sandbox:\n" + (*sb)->startLines() + "summary:\n" + run->summary);
  if (silent) {
    // describe's one attempt: a timeout is not retried, and nothing follows when describe is
    // unreachable.
    EXPECT_EQ(silent->accepted(), 1) << "connections the kit opened to " << target;
  }

  // ---- The kit's own time and peak memory (its resident set, as the kernel counted it when
  // the harness reaped it).
  const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(run->wall).count();
  const long peakKiB = run->usage.ru_maxrss;
  RecordProperty("tallyvet_wall_ms", std::to_string(wallMs));
  RecordProperty("tallyvet_peak_rss_kib", std::to_string(peakKiB));
  std::printf("%s: tallyvet ended after %.2f s with a peak RSS of %.1f MiB (bound %ld MiB)\n",
              c.name.c_str(), static_cast<double>(wallMs) / 1000,
              static_cast<double>(peakKiB) / 1024, kPeakRSSKiB / 1024);
#ifndef TALLYVET_E2E_SANITIZED
  EXPECT_LT(peakKiB, kPeakRSSKiB) << "tallyvet's peak RSS";
#endif

  // ---- What the sandbox saw: the tools called, and the priming events it sent.
  if (!c.requests.empty()) {
    auto requestLog = ReadFile(requestLogPath);
    ASSERT_TRUE(requestLog) << requestLog.error().Text();
    const std::vector<std::string> requests = splitLines(*requestLog);
    for (const auto& [line, times] : c.requests) {
      EXPECT_EQ(std::count(requests.begin(), requests.end(), line), times)
          << "requests \"" << line << "\"; the log: " << requestLogPath;
    }
  }
  if (c.resumed) {
    auto requestLog = ReadFile(requestLogPath);
    auto sandboxLog = ReadFile(dir_ + "/sandbox.log");
    ASSERT_THAT(requestLog, IsOk());
    ASSERT_THAT(sandboxLog, IsOk());
    const std::vector<std::string> requests = splitLines(*requestLog);
    const std::vector<std::string> logged = splitLines(*sandboxLog);
    const auto gets = std::count(requests.begin(), requests.end(), "GET /mcp");
    const auto closed = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
      return l.ends_with(" stream closed before the answer");
    });
    EXPECT_GT(closed, 0) << "sandbox log: " << dir_ << "/sandbox.log";
    EXPECT_EQ(gets, closed) << "requests: " << requestLogPath;
  }
  if (!c.neverCalled.empty() || c.primed) {
    auto requestLog = ReadFile(requestLogPath);
    ASSERT_THAT(requestLog, IsOk());
    const std::vector<std::string> requests = splitLines(*requestLog);
    const auto count = [&](std::string_view suffix) {
      return std::count_if(requests.begin(), requests.end(),
                           [&](const std::string& l) { return l.ends_with(suffix); });
    };
    // The log holds the run's own calls, so that a tool's absence from it means something.
    EXPECT_GE(count(" tools/list"), 1) << *requestLog;
    EXPECT_GE(count(" tools/call hv_describe"), 1) << *requestLog;
    for (const std::string& tool : c.neverCalled) {
      EXPECT_EQ(count(" tools/call " + tool), 0)
          << tool << " was called; requests: " << requestLogPath;
    }
    if (c.primed) {
      auto sandboxLog = ReadFile(dir_ + "/sandbox.log");
      ASSERT_THAT(sandboxLog, IsOk());
      const std::vector<std::string> logged = splitLines(*sandboxLog);
      const auto primings = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
        return l.starts_with("sandbox: mcp priming event ");
      });
      // Every initialize and tools/list is answered on a primed stream (only tools/call is
      // probed with refused signatures, which never reach the transport).
      EXPECT_GE(primings, count(" initialize") + count(" tools/list"))
          << "sandbox log: " << dir_ << "/sandbox.log";
      EXPECT_GT(primings, 0);
    }
  }

  // ---- Exit status.
  EXPECT_EQ(run->status, c.exit);
  if (trigger) {
    EXPECT_TRUE(run->interrupted) << "no call-log line matched " << c.interruptOn;
    // Standard error ends saying so, and where the report is.
    const std::vector<std::string> logged = splitLines(run->callLog);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(),
              "tallyvet: the run was interrupted; the sealed report was written to " + reportPath);
  }

  // ---- The report file: written, 0600, valid, sealed with the case's secret.
  struct stat st {};
  ASSERT_EQ(lstat(reportPath.c_str(), &st), 0) << "no report at " << reportPath;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
  auto bytes = ReadFile(reportPath);
  ASSERT_THAT(bytes, IsOk());
  const auto doc = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << *bytes;
  auto schema = reportSchema();
  ASSERT_TRUE(schema) << "the report schema does not compile";
  if (auto failure = schema->Validate(nlohmann::json::parse(*bytes))) {
    ADD_FAILURE() << "the report breaks its schema:\n" << schemaFailures(*failure);
  }
  auto report = conformance::ReadReport(doc.at("report"));
  ASSERT_THAT(report, IsOk());
  auto resealed = conformance::seal(kitSecret, *report);
  ASSERT_THAT(resealed, IsOk());
  EXPECT_EQ(*resealed, doc.at("signature").get<std::string>()) << "the seal does not verify";
  const conformance::Report& r = *report;
  EXPECT_EQ(r.Passed, c.exit == 0);
  EXPECT_EQ(r.Transport, transportName(c.transport));
  EXPECT_EQ(r.Target, target);
  EXPECT_EQ(r.TenantID, flagValue(args, "-tenant"));
  EXPECT_EQ(r.Fixture.CustomerRef, flagValue(flags, "-customer"));
  EXPECT_EQ(r.Fixture.TransactionRef, flagValue(flags, "-transaction"));
  EXPECT_EQ(r.Fixture.SubscriptionRef, flagValue(flags, "-subscription"));

  // ---- The merchant's own words: on standard error, and neither in the report nor in the log.
  for (const auto& [name, words] : c.said) {
    EXPECT_NE(run->callLog.find("tallyvet: " + name + ": the sandbox said: \"" + words + "\"\n"),
              std::string::npos)
        << name << " does not show the sandbox's words";
    EXPECT_EQ(bytes->find(words), std::string::npos) << "the report holds the merchant's words";
    for (const std::string& logged : splitLines(run->callLog)) {
      if (!logged.starts_with("time=")) continue;
      EXPECT_EQ(logged.find(words), std::string::npos) << "a log line holds them: " << logged;
    }
  }

  // ---- What describe signed when its signature was refused: every part, never a secret or a
  // signature.
  if (c.wrongSecret) {
    const std::string host = target.substr(target.find("://") + 3);
    const bool rest = c.transport == Transport::rest;
    const std::vector<std::string> wants = {
        "tallyvet: describe answered 401: ",
        "TALLYVET_SANDBOX_SIGNING_SECRET",
        "\ntallyvet:   timestamp        ",
        "\ntallyvet:   method           " + std::string(rest ? "GET" : "POST") + "\n",
        "\ntallyvet:   host             " + host + "\n",
        "\ntallyvet:   path             " + std::string(rest ? "/v1/describe" : "/mcp") + "\n",
        "\ntallyvet:   idempotency key  (none)\n",
        // Over REST describe has no body: the SHA-256 of nothing.
        rest ? "\ntallyvet:   body SHA-256     "
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
             : "\ntallyvet:   body SHA-256     ",
    };
    for (const std::string& want : wants) {
      EXPECT_NE(run->callLog.find(want), std::string::npos) << "standard error lacks: " << want;
    }
    EXPECT_EQ(run->callLog.find(kitSecret), std::string::npos) << "the kit's secret was shown";
    EXPECT_FALSE(RE2::PartialMatch(run->callLog, "v1=[0-9a-f]{64}")) << "a signature was shown";
  }

  // ---- The summary: its head and verdict lines, and the report's lines in the report's order.
  const std::vector<std::string> out = splitLines(run->summary);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front(), r.Kit + " against " + r.Target + " over " + r.Transport + " (run " +
                             r.RunID + ", contract " +
                             (r.ContractVersion.empty() ? "-" : r.ContractVersion) + ")");
  EXPECT_EQ(out.back(), std::string(r.Passed ? "PASSED" : "FAILED") +
                            "; sealed report written to " + reportPath);
  std::vector<Line> lines;
  for (const conformance::Check& l : r.Checks) {
    lines.push_back({l.Name, l.Result, std::string(conformance::LineCode(l)), l.Detail});
  }
  const std::vector<Line> printed = summaryLines(out);
  ASSERT_EQ(printed.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(printed[i].name, lines[i].name) << "summary line " << i;
    EXPECT_EQ(printed[i].result, lines[i].result) << lines[i].name;
    EXPECT_EQ(printed[i].code, lines[i].code) << lines[i].name;
  }
  ASSERT_EQ(lines.size(), 24u);
  for (std::size_t i = 0; i < conformance::SandboxChecks().size(); ++i) {
    EXPECT_EQ(lines[13 + i].name, conformance::SandboxChecks()[i]);
  }

  // ---- The lines the case pins, and what the others may be.
  for (const Line& want : c.lines) {
    auto got = std::find_if(lines.begin(), lines.end(),
                            [&](const Line& l) { return l.name == want.name; });
    ASSERT_NE(got, lines.end()) << "no line " << want.name;
    EXPECT_EQ(got->result, want.result) << want.name << ": " << got->code << " " << got->detail;
    EXPECT_EQ(got->code, want.code) << want.name << ": " << got->detail;
    EXPECT_NE(got->detail.find(want.detail), std::string::npos)
        << want.name << ": the detail \"" << got->detail << "\" does not say \"" << want.detail
        << "\"";
  }
  for (const Line& l : lines) {
    const bool listed = std::any_of(c.lines.begin(), c.lines.end(),
                                    [&](const Line& w) { return w.name == l.name; });
    if (listed) continue;
    if (c.others == Others::passed) {
      EXPECT_EQ(l.result, "passed") << l.name << ": " << l.code << " " << l.detail;
    } else {
      EXPECT_NE(l.result, "failed") << l.name << ": " << l.code << " " << l.detail;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tallyvet::e2e
