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
#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "conformance/config.h"
#include "conformance/report.h"
#include "psp/psp.h"

namespace tallyvet::conformance {

// "conformance: the sandbox's origin or the fixture cannot appear in a report": the base URL's
// origin or a fixture reference that the report could not carry.
extern const Error ErrReportContent;

// A sandbox check's name: the eleven lines the kit adds after the live check's thirteen.
using SandboxCheckName = psp::StringType<struct SandboxCheckNameTag>;
inline constexpr psp::Word<SandboxCheckNameTag> kRefundOverRefundable{"refund_over_refundable"};
inline constexpr psp::Word<SandboxCheckNameTag> kRefusedKeyFinal{"refused_key_final"};
inline constexpr psp::Word<SandboxCheckNameTag> kRefundExecutes{"refund_executes"};
inline constexpr psp::Word<SandboxCheckNameTag> kRefundReplay{"refund_replay"};
inline constexpr psp::Word<SandboxCheckNameTag> kRefundConflict{"refund_conflict"};
inline constexpr psp::Word<SandboxCheckNameTag> kCancelExecutes{"cancel_executes"};
inline constexpr psp::Word<SandboxCheckNameTag> kCancelReplay{"cancel_replay"};
inline constexpr psp::Word<SandboxCheckNameTag> kCancelConflict{"cancel_conflict"};
inline constexpr psp::Word<SandboxCheckNameTag> kCancelRefusedKey{"cancel_refused_key"};
inline constexpr psp::Word<SandboxCheckNameTag> kOneEffectPerCall{"one_effect_per_call"};
inline constexpr psp::Word<SandboxCheckNameTag> kOperationStates{"operation_states"};
struct SandboxCheckNameTag {
  static constexpr std::array kWords{
      kRefundOverRefundable, kRefusedKeyFinal,  kRefundExecutes,  kRefundReplay,
      kRefundConflict,       kCancelExecutes,   kCancelReplay,    kCancelConflict,
      kCancelRefusedKey,     kOneEffectPerCall, kOperationStates,
  };
};

// The sandbox check names, in report order.
inline constexpr std::array<std::string_view, 11> kSandboxChecks = [] {
  std::array<std::string_view, 11> names{};
  for (std::size_t i = 0; i < names.size(); i++) names[i] = SandboxCheckNameTag::kWords[i].Text();
  return names;
}();
inline constexpr const std::array<std::string_view, 11>& SandboxChecks() { return kSandboxChecks; }

// One run. On error there is no report: the secret, the target or the fixture was refused, or a
// client could not be built.
Result<Report> Run(const Context& ctx, const Config& cfg);

}  // namespace tallyvet::conformance
