// The kit's one product: the report of a run and its sealed file form.
//
// The records mirror the document member for member; the encoder writes the members in the
// declared order, leaves out the optional ones when empty or zero, and escapes strings so that
// the bytes are safe to paste into HTML and JavaScript (<, >, &, U+2028, U+2029) and always valid
// UTF-8 (invalid sequences become U+FFFD). The seal covers the compact form of the report object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tallyvet::conformance {

// The kit id written into every report and printed by the version line.
inline constexpr std::string_view KitID = "tallyvet/2";

// One line of the report.
struct Check {
  std::string Name;            // "name": a live or sandbox check name
  std::string Result;          // "result": "passed", "failed" or "skipped"
  std::string Code;            // "code": written only when Result is "failed"
  std::string Detail;          // "detail": omitted when empty
  std::string RequestID;       // "request_id": omitted when empty
  int HTTPStatus = 0;          // "http_status": omitted when zero
  std::int64_t LatencyMS = 0;  // "latency_ms": omitted when zero

  friend bool operator==(const Check&, const Check&) = default;
};

// The code a line shows: its Code when the line failed, nothing otherwise. The file and the
// summary both follow it, so a code never appears on a line that did not fail.
std::string_view LineCode(const Check& c);

// The sandbox objects the run worked on.
struct Fixture {
  std::string CustomerRef;      // "customer_ref"
  std::string TransactionRef;   // "transaction_ref"
  std::string SubscriptionRef;  // "subscription_ref": omitted when empty

  friend bool operator==(const Fixture&, const Fixture&) = default;
};

struct Report {
  std::string Kit;               // "kit"
  std::string RunID;             // "run_id"
  Time CheckedAt;                // "checked_at": RFC 3339 at the clock's own offset
  bool Passed = false;           // "passed"
  std::string Target;            // "target": the sandbox's origin
  std::string Transport;         // "transport"
  std::string TenantID;          // "tenant_id"
  std::string ContractVersion;   // "contract_version": omitted when empty
  conformance::Fixture Fixture;  // "fixture"
  std::vector<Check> Checks;     // "checks"
};

// The whole file: the report and the seal over its compact encoding.
struct SignedReport {
  conformance::Report Report;  // "report"
  std::string Signature;       // "signature": "v1=" and 64 lower-case hex digits
};

// The report object alone, compact (no white space between tokens): the bytes the seal covers.
// Fails only when checked_at cannot be written as RFC 3339 (a year outside 0 to 9999).
Result<std::string> EncodeCompact(const Report& r);
// The whole file object, compact.
Result<std::string> EncodeCompact(const SignedReport& s);
// The whole file object indented by two spaces per level, without the final newline.
Result<std::string> EncodeIndented(const SignedReport& s);
// The file's bytes: EncodeIndented followed by one newline.
Result<std::string> EncodeFile(const SignedReport& s);

}  // namespace tallyvet::conformance
