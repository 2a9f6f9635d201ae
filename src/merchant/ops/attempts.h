// The payment-attempt listing: the query a page is asked with (limit, cursor, lower bound), the
// wire records of a page and the rules it is held to, and the normalisation of each attempt
// into the platform's PaymentAttempt (card data reduced to what may be kept, decline codes
// classified).
//
// A page that breaks a paging or attempt rule is refused whole as a contract violation; an
// attempt that keeps every contract rule but fails the platform's own validation is left out
// and counted.
#pragma once

#include "merchant/internal/internal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/wire.h"
#include "psp/psp.h"

namespace tallyvet::merchant::internal {

// The limit a page is asked with: below 1 it becomes the default, above the maximum the maximum.
inline constexpr int kDefaultAttemptLimit = 100;
inline constexpr int kMaxAttemptLimit = 200;
int clampAttemptLimit(int limit);

// A merchant's page position: 1 to 512 of A-Z a-z 0-9 . _ ~ : + / = -, and no run of 13 or
// more digits (adjacent or joined by up to three of those punctuation characters).
inline constexpr std::string_view kCursorPattern = "^[A-Za-z0-9._~:+/=-]{1,512}$";
inline constexpr std::string_view kCursorRunPattern = "[0-9](?:[._~:+/=-]{0,3}[0-9]){12}";
inline constexpr std::string_view kCursorRunSeparators = "._~:+/=-";
bool validCursor(std::string_view text);

// The lower bound as it is sent and held: in UTC, truncated to the microsecond.
Time attemptBound(const Time& updatedSince);

// The query body: {"updated_since", "cursor" (left out when empty), "limit"} in that order, the
// bound in UTC to the microsecond with only the fraction digits it needs.
std::string attemptQueryBody(const Time& updatedSince, std::string_view cursor, int limit);

// Whether err is the merchant's 400 "invalid_request" answer (ErrInvalidRequest with a
// ProviderError of status 400).
bool invalidRequestAnswer(const Error& err);

// A processor or merchant code under its field name: empty passes; a run of 13 or more digits
// fails ("card_number_in_field", no UUID exception); otherwise it must be a code
// ("schema_invalid").
Status checkAttemptCode(std::string_view name, std::string_view value);

// ---- Wire records -----------------------------------------------------------------------------

struct wireCard {
  std::optional<std::string> brand{};
  std::optional<std::string> network{};
  std::string funding{};
  std::optional<std::string> country{};
  std::optional<std::string> bin{};
  std::optional<std::int64_t> pan_length{};
  std::optional<std::string> last4{};
  std::optional<std::string> issuer{};
  std::optional<std::string> wallet{};
  std::optional<std::string> three_ds_result{};

  Status check() const;
};

struct wireRisk {
  std::optional<std::string> level{};
  std::optional<std::int64_t> score{};
};

// An attempt normalised, with its updated_at in UTC for the page rules.
struct normalizedAttempt {
  psp::PaymentAttempt attempt{};
  Time updatedAt{};
};

struct wireAttempt {
  std::string attempt_ref{};
  std::optional<std::string> payment_ref{};
  std::optional<std::string> subscription_ref{};
  std::string status{};
  wireMoney amount{};
  std::string attempted_at{};
  std::string updated_at{};
  std::optional<wireCard> card{};
  std::optional<std::string> decline_code{};
  std::optional<std::string> network_decline_code{};
  std::optional<std::string> advice_code{};
  std::optional<std::string> failure_category{};
  std::optional<wireRisk> risk{};
  std::optional<std::string> payment_method_type{};
  std::optional<std::string> billing_country{};
  std::optional<std::string> ip_country{};
  bool recurring = false;

  Status check() const;
  Result<normalizedAttempt> normalize() const;
};

struct wireAttemptList {
  std::vector<wireAttempt> attempts{};
  std::optional<std::string> next_cursor{};
  bool has_more = false;

  // The page held to its paging terms against the bound (UTC, to the microsecond) and limit it
  // was asked with.
  Result<psp::AttemptPage> normalize(const Time& updatedSince, int limit) const;
};

// How each record is read from a decoded body (see decode in wire.h).
void read(wireReader& r, wireCard& w);
void read(wireReader& r, wireRisk& w);
void read(wireReader& r, wireAttempt& w);
void read(wireReader& r, wireAttemptList& w);

// The decoder of a page asked with this bound and limit: answer validation, decoding,
// normalisation; the result count is every attempt of the answer, dropped ones included.
decoder<psp::AttemptPage> attemptPageDecoder(Time updatedSince, int limit);

}  // namespace tallyvet::merchant::internal
