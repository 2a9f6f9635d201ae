// The merchant's own words: what a merchant wrote in an error answer, kept apart from everything
// the client records.
//
// A call that ends on an HTTP status or a refusal whose answer carries the contract's error
// envelope with a message (over MCP, the tool error's envelope message, or the text content of a
// tool error without one) fails with an error carrying those words as a payload. They are never
// part of the error's text, a call record, a log line or a report: they are the merchant's text,
// fit only to be shown to the person running a check, after ShownWords reduced them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet::merchant {

// The payload: the merchant's words as they came, cut to their first kMaxSaidBytes bytes (more
// than any shown text can need).
struct MerchantWords {
  std::string Text;
};
inline constexpr std::size_t kMaxSaidBytes = 8192;

// The error with the merchant's words attached (nothing changes when said is empty). Its text
// stays err's own.
Error WithMerchantWords(const Error& err, std::string_view said);

// The words a call's error carries, or nothing.
std::optional<std::string> MerchantSaid(const Error& err);

// The words as they may be shown: every occurrence of each non-empty secret replaced by
// "[redacted]", then reduced to staff text (controls as spaces, card numbers masked, cut to 500
// code points, white space trimmed). Empty when nothing is left.
std::string ShownWords(std::string_view said, std::span<const std::string> secrets);

}  // namespace tallyvet::merchant
