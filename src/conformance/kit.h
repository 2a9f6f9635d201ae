// The conformance kit: one run against a merchant's sandbox, ending in its report.
//
// Run refuses what cannot appear in a report, builds the merchant provider client, runs the
// platform's live contract check and copies its thirteen lines, then builds a second client that
// knows the capabilities the sandbox declared and runs the eleven sandbox checks on the fixture:
// real refunds and a real cancellation, their replays and conflicts, and the re-reads of every
// key. Every failure of a call becomes a line; Run itself fails only before the live check or
// when the second client cannot be built.
#pragma once

#include <array>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "conformance/config.h"
#include "conformance/report.h"

namespace tallyvet::conformance {

// "conformance: the sandbox's origin or the fixture cannot appear in a report": the base URL's
// origin or a fixture reference that the report could not carry.
extern const Error ErrReportContent;

// The sandbox check names, in report order.
inline constexpr std::array<std::string_view, 11> kSandboxChecks{
    "refund_over_refundable", "refused_key_final",   "refund_executes",  "refund_replay",
    "refund_conflict",        "cancel_executes",     "cancel_replay",    "cancel_conflict",
    "cancel_refused_key",     "one_effect_per_call", "operation_states",
};
inline constexpr const std::array<std::string_view, 11>& SandboxChecks() { return kSandboxChecks; }

// One run. On error there is no report: the secret, the target or the fixture was refused, or a
// client could not be built.
Result<Report> Run(const Context& ctx, const Config& cfg);

}  // namespace tallyvet::conformance
