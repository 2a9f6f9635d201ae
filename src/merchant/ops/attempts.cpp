/*
 * Fetches one page of payment attempts from a merchant and turns the JSON answer into platform
 * attempts. listPaymentAttempts checks its arguments, builds and validates the query body, and
 * hands exchange a decoder that holds the same bound and limit, so the answer is judged by what
 * was really asked. The decoder fills the wire records through the read overloads; the page's
 * normalize then checks the paging terms and normalises the attempts in order, each running its
 * own check first. The first broken rule ends the work and is returned as an error.
 */
#include "merchant/ops/attempts.h"

#include <set>
#include <utility>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/shapes.h"
#include "merchant/internal/state.h"
#include "psp/attempt.h"
#include "psp/decline.h"
#include "psp/encode.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

struct patterns {
  RE2 cursor{kCursorPattern};
};

// The pattern is compiled on the first call. C++ initialises a function-local static once even
// under concurrent callers, and a const RE2 may be matched from several threads.
const patterns& compiled() {
  static const patterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

bool full(std::string_view s, const RE2& re) { return RE2::FullMatch(piece(s), re); }

// The short fixed-class patterns of an attempt are checked by hand: every attempt of a page
// goes through a dozen of them.
constexpr auto digit = digitChar;
constexpr auto upper = upperChar;
constexpr auto lower = lowerChar;
constexpr auto alnum = alnumChar;

// Empty text passes, so callers that need at least one character must test the length themselves.
template <class Pred>
bool allOf(std::string_view s, Pred p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,63}$
bool codeShape(std::string_view s) {
  // The emptiness test has to come before s[0] is read. The limit of 64 is the first character
  // plus up to 63 more.
  if (s.empty() || s.size() > 64 || !alnum(s[0])) return false;
  return allOf(s.substr(1),
               [](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// ^[A-Z]{2}$
bool countryCode(std::string_view s) { return s.size() == 2 && allOf(s, upper); }

// ^[a-z][a-z_]{0,31}$
bool brandCode(std::string_view s) {
  if (s.empty() || s.size() > 32 || !lower(s[0])) return false;
  return allOf(s, [](char c) { return lower(c) || c == '_'; });
}

// ^[0-9]{min,max}$
bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && allOf(s, digit);
}

// 1 to 200 code points, none below U+0020 and no U+007F.
bool issuerText(std::string_view s) {
  // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
  // there, fall below 0x20 and be refused as control characters.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Length is counted in code points, not bytes, so 200 two-byte letters (400 bytes) still pass.
  // Empty text counts 0 and fails.
  const std::size_t points = CountCodePoints(s);
  return points >= 1 && points <= 200;
}

// Returns a reference, either into the optional or to a static empty string, so nothing is copied
// but the argument must outlive the result. Null and empty text can't be told apart afterwards.
const std::string& orEmpty(const std::optional<std::string>& s) {
  static const std::string kEmpty;
  return s ? *s : kEmpty;
}

}  // namespace

// For example, 0 becomes 100, 150 stays 150 and 500 becomes 200.
int internal::clampAttemptLimit(int limit) {
  if (limit < 1) return kDefaultAttemptLimit;
  if (limit > kMaxAttemptLimit) return kMaxAttemptLimit;
  return limit;
}

// The pattern alone is not enough: "1234567.890123" fits it, yet holds 13 digits joined across a
// dot and is refused by the second test.
bool internal::validCursor(std::string_view text) {
  const patterns& p = compiled();
  return full(text, p.cursor) && !digitRun(text, kCursorRunSeparators);
}

// Integer division drops the digits below a microsecond: 123456789 ns becomes 123456000 ns. The
// bound can only move earlier, so no attempt is skipped by it, and applying the function twice
// changes nothing, which matters because listPaymentAttempts and attemptQueryBody both call it.
Time internal::attemptBound(const Time& updatedSince) {
  return Time::FromUnix(updatedSince.Unix(), updatedSince.Nanosecond() / 1000 * 1000, 0);
}

std::string internal::attemptQueryBody(const Time& updatedSince, std::string_view cursor,
                                       int limit) {
  // ordered_json keeps members in the order they are inserted; the plain json type would sort them
  // by name.
  nlohmann::ordered_json q = nlohmann::ordered_json::object();
  q["updated_since"] = FormatWire(attemptBound(updatedSince));
  if (!cursor.empty()) q["cursor"] = std::string(cursor);
  q["limit"] = limit;
  // Bytes that are not UTF-8 are replaced rather than thrown on; the query's validation then
  // refuses the cursor they were in.
  return q.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool internal::invalidRequestAnswer(const Error& err) {
  if (!Is(err, psp::ErrInvalidRequest)) return false;
  const psp::ProviderError* p = As<psp::ProviderError>(err);
  return p != nullptr && p->Status == 400;
}

// The digit run is tested before the shape because a card number can also be a well-formed code:
// "4242424242424242" passes codeShape. The messages name the field and leave out its value, so the
// digits don't reach the error text.
Status internal::checkAttemptCode(std::string_view name, std::string_view value) {
  if (value.empty()) return Ok();
  if (digitRun(value, kCardRunSeparators)) {
    return Fail(fieldViolation("card_number_in_field",
                               std::string(name) + " holds a run of 13 or more digits"));
  }
  if (codeShape(value)) return Ok();
  return Fail(fieldViolation("schema_invalid", std::string(name) + " is not a code"));
}

// ---- Card and attempt ---------------------------------------------------------------------------

Status internal::wireCard::check() const {
  // Absent optional members pass throughout this check; funding is a plain string and must hold
  // one of the listed values.
  if ((brand && !brandCode(*brand)) || (network && !brandCode(*network))) {
    return Fail(fieldViolation("schema_invalid", "card brand or network is not a brand code"));
  }
  if (Status s = oneOf("card.funding", funding, {"credit", "debit", "prepaid", "unknown"}); !s) {
    return s;
  }
  if (country && !countryCode(*country)) {
    return Fail(fieldViolation("schema_invalid", "card.country is not ISO 3166-1 alpha-2"));
  }
  // A bin or last4 of the wrong length is reported as a card number in a field rather than as a
  // schema error, since extra digits there may be part of one.
  if (bin && !digits(*bin, 6, 8))
    return Fail(fieldViolation("card_number_in_field", "card.bin is not 6 to 8 digits"));
  if (pan_length && (*pan_length < 12 || *pan_length > 19)) {
    return Fail(fieldViolation("schema_invalid", "card.pan_length is outside 12–19"));
  }
  if (last4 && !digits(*last4, 4, 4))
    return Fail(fieldViolation("card_number_in_field", "card.last4 is not four digits"));
  if (issuer && !issuerText(*issuer)) {
    return Fail(fieldViolation(
        "schema_invalid",
        "card.issuer is empty, longer than 200 characters or holds a control character"));
  }
  return Ok();
}

Status internal::wireAttempt::check() const {
  if (Status s = checkRefField("attempt_ref", attempt_ref, false); !s) return s;
  if (Status s = checkRefField("payment_ref", orEmpty(payment_ref), true); !s) return s;
  if (Status s = checkRefField("subscription_ref", orEmpty(subscription_ref), true); !s) return s;
  if (Status s = oneOf(
          "status", status,
          {psp::kAttemptSucceeded.Text(), psp::kAttemptFailed.Text(), psp::kAttemptPending.Text()});
      !s) {
    return s;
  }
  // A category is accepted only on a failed attempt. A failed attempt without one is also valid,
  // and normalize then derives it from the decline codes.
  if (failure_category) {
    if (status != psp::kAttemptFailed.Text()) {
      return Fail(
          fieldViolation("schema_invalid", "failure_category on an attempt that did not fail"));
    }
    if (!psp::Valid(psp::FailureCategory(*failure_category))) {
      return Fail(fieldViolation("schema_invalid", "failure_category is not one of its values"));
    }
  }
  if (risk && risk->score && (*risk->score < 0 || *risk->score > 100)) {
    return Fail(fieldViolation("schema_invalid", "risk.score is outside 0–100"));
  }
  if (card) {
    if (Status s = card->check(); !s) return s;
  }
  // The list holds pointers to this record's own fields, so no text is copied. The risk and card
  // fields join it only when their object is present, as taking their address otherwise would
  // dereference an empty optional.
  std::vector<std::pair<std::string_view, const std::optional<std::string>*>> codes = {
      {"decline_code", &decline_code},
      {"network_decline_code", &network_decline_code},
      {"advice_code", &advice_code},
      {"payment_method_type", &payment_method_type}};
  if (risk) codes.emplace_back("risk.level", &risk->level);
  if (card) {
    codes.emplace_back("card.wallet", &card->wallet);
    codes.emplace_back("card.three_ds_result", &card->three_ds_result);
  }
  for (const auto& [name, value] : codes) {
    if (Status s = checkAttemptCode(name, orEmpty(*value)); !s) return s;
  }
  if ((billing_country && !countryCode(*billing_country)) ||
      (ip_country && !countryCode(*ip_country))) {
    return Fail(fieldViolation("schema_invalid", "a country is not ISO 3166-1 alpha-2"));
  }
  return Ok();
}

// check runs first, so the steps below can rely on a known status and well-formed codes. Currency
// and times are examined here because their parsed values are needed as well.
Result<normalizedAttempt> internal::wireAttempt::normalize() const {
  if (Status s = check(); !s) return Fail(s.error());
  Result<money::Amount> amt = knownCurrency(amount);
  if (!amt) return Fail(amt.error());
  Result<Time> attempted = parseTime(attempted_at);
  if (!attempted) return Fail(attempted.error());
  Result<Time> updated = parseTime(updated_at);
  if (!updated) return Fail(updated.error());
  // Equal times are accepted, as for an attempt that has not changed since it was made.
  if (updated->Before(*attempted))
    return Fail(fieldViolation("schema_invalid", "updated_at is before attempted_at"));

  normalizedAttempt out;
  out.updatedAt = updated->UTC();
  psp::PaymentAttempt& a = out.attempt;
  a.ProviderAttemptID = attempt_ref;
  a.ProviderPaymentID = orEmpty(payment_ref);
  a.SubscriptionProviderID = orEmpty(subscription_ref);
  a.Status = psp::AttemptStatus(status);
  a.Amount = std::move(*amt);
  a.AttemptedAt = attempted->UTC();
  if (card) {
    a.CardBrand = orEmpty(card->brand);
    a.CardNetwork = orEmpty(card->network);
    a.Funding = card->funding;
    a.CardCountry = orEmpty(card->country);
    // An absent pan_length is passed as 0. The length serves this call alone and is not copied to
    // the attempt, which stores the bin that TruncateBIN returns.
    Result<std::string> bin = psp::TruncateBIN(orEmpty(card->bin), card->pan_length.value_or(0));
    if (!bin) return Fail(fieldViolation("schema_invalid", "bin is not an IIN"));
    a.BIN = std::move(*bin);
    a.Last4 = orEmpty(card->last4);
    if (card->issuer) a.IssuerName = psp::CutIssuerName(*card->issuer);
    a.Wallet = orEmpty(card->wallet);
    a.ThreeDSResult = orEmpty(card->three_ds_result);
  }
  a.DeclineCode = orEmpty(decline_code);
  a.NetworkDeclineCode = orEmpty(network_decline_code);
  a.AdviceCode = orEmpty(advice_code);
  // The merchant's own category wins over classification. The three codes must already be copied
  // into the attempt, because the classifier reads them from there. For other statuses the field
  // keeps its default.
  if (status == psp::kAttemptFailed.Text()) {
    if (failure_category) {
      a.FailureCategory = psp::FailureCategory(*failure_category);
    } else {
      a.FailureCategory =
          psp::ClassifyDeclineCodes({a.DeclineCode, a.NetworkDeclineCode, a.AdviceCode});
    }
  }
  if (risk) {
    a.RiskLevel = orEmpty(risk->level);
    // The score is copied as an optional, so an absent score stays distinct from a score of 0.
    a.RiskScore = risk->score;
  }
  a.PaymentMethodType = orEmpty(payment_method_type);
  a.BillingCountry = orEmpty(billing_country);
  a.IPCountry = orEmpty(ip_country);
  a.Recurring = recurring;
  return out;
}

// ---- Reading ----------------------------------------------------------------------------------

void internal::read(wireReader& r, wireCard& w) {
  r.req("brand", w.brand);
  r.req("network", w.network);
  r.req("funding", w.funding);
  r.req("country", w.country);
  r.req("bin", w.bin);
  r.req("pan_length", w.pan_length);
  r.req("last4", w.last4);
  r.req("issuer", w.issuer);
  r.req("wallet", w.wallet);
  r.req("three_ds_result", w.three_ds_result);
}

void internal::read(wireReader& r, wireRisk& w) {
  r.req("level", w.level);
  r.req("score", w.score);
}

void internal::read(wireReader& r, wireAttempt& w) {
  r.req("attempt_ref", w.attempt_ref);
  r.req("payment_ref", w.payment_ref);
  // This is the one member read with opt; the other optional fields of these records go through
  // req.
  r.opt("subscription_ref", w.subscription_ref);
  r.req("status", w.status);
  r.req("amount", w.amount);
  r.req("attempted_at", w.attempted_at);
  r.req("updated_at", w.updated_at);
  r.req("card", w.card);
  r.req("decline_code", w.decline_code);
  r.req("network_decline_code", w.network_decline_code);
  r.req("advice_code", w.advice_code);
  r.req("failure_category", w.failure_category);
  r.req("risk", w.risk);
  r.req("payment_method_type", w.payment_method_type);
  r.req("billing_country", w.billing_country);
  r.req("ip_country", w.ip_country);
  r.req("recurring", w.recurring);
}

void internal::read(wireReader& r, wireAttemptList& w) {
  r.req("attempts", w.attempts);
  r.req("next_cursor", w.next_cursor);
  r.req("has_more", w.has_more);
}

// ---- The page -----------------------------------------------------------------------------------

Result<psp::AttemptPage> internal::wireAttemptList::normalize(const Time& updatedSince,
                                                              int limit) const {
  // A negative limit is treated as 0 before the cast. Cast directly, -1 would become the largest
  // size_t and let a page of any size through.
  if (attempts.size() > static_cast<std::size_t>(limit < 0 ? 0 : limit)) {
    return Fail(fieldViolation("schema_invalid", "the page holds more attempts than the limit"));
  }
  if (has_more != next_cursor.has_value()) {
    return Fail(
        fieldViolation("schema_invalid", "next_cursor must be set exactly when has_more is true"));
  }
  // An empty page that promises more could keep a caller paging without progress.
  if (has_more && attempts.empty())
    return Fail(fieldViolation("schema_invalid", "has_more on an empty page"));
  if (next_cursor && !validCursor(*next_cursor)) {
    // validCursor doesn't say which of its two rules failed, so the pattern is matched again to
    // choose between a schema error and a digit run.
    if (!full(*next_cursor, compiled().cursor))
      return Fail(fieldViolation("schema_invalid", "next_cursor is not a cursor"));
    return Fail(
        fieldViolation("card_number_in_field", "next_cursor holds a run of 13 or more digits"));
  }

  psp::AttemptPage page;
  page.Attempts.reserve(attempts.size());
  // This set and previous hold views into the attempt_ref strings of the wire records. That works
  // because the method is const and leaves those records in place for the whole loop.
  std::set<std::string_view> seen;
  std::optional<std::pair<Time, std::string_view>> previous;  // (updated_at, attempt_ref)
  for (const wireAttempt& w : attempts) {
    Result<normalizedAttempt> n = w.normalize();
    if (!n) return Fail(n.error());
    // An attempt updated exactly at the bound is accepted.
    if (n->updatedAt.Before(updatedSince)) {
      return Fail(fieldViolation("schema_invalid", "an attempt was updated before updated_since"));
    }
    // The reference alone decides, so the same attempt listed with two different update times is
    // refused too.
    if (!seen.insert(w.attempt_ref).second)
      return Fail(fieldViolation("schema_invalid", "an attempt appears twice on the page"));
    if (previous) {
      auto order = n->updatedAt.Compare(previous->first);
      // Ties in time are settled by comparing the references: at the same updated_at, "a2"
      // followed by "a1" is refused, while "a1" followed by "a2" passes.
      if (order < 0 || (order == 0 && std::string_view(w.attempt_ref) < previous->second)) {
        return Fail(fieldViolation("schema_invalid",
                                   "the page is not ascending by (updated_at, attempt_ref)"));
      }
    }
    previous.emplace(n->updatedAt, w.attempt_ref);
    // The order check makes the latest attempt seen also the newest, so plain assignment gives the
    // maximum. It is set before Validate, so a dropped attempt still moves it forward. An empty
    // page leaves the default.
    page.MaxUpdatedAt = n->updatedAt;
    if (n->attempt.Validate()) {
      page.Attempts.push_back(std::move(n->attempt));
    } else {
      page.Dropped++;
    }
  }
  page.NextCursor = orEmpty(next_cursor);
  page.HasMore = has_more;
  return page;
}

decoder<psp::AttemptPage> internal::attemptPageDecoder(Time updatedSince, int limit) {
  // The bound and limit are captured by value, so the decoder does not depend on the caller's
  // variables when exchange runs it.
  return [updatedSince, limit](std::string_view body) -> Result<decoded<psp::AttemptPage>> {
    wireAttemptList list;
    if (Status s = decode(body, list); !s) return Fail(s.error());
    Result<psp::AttemptPage> page = list.normalize(updatedSince, limit);
    if (!page) return Fail(page.error());
    decoded<psp::AttemptPage> d;
    d.value = std::move(*page);
    // The count comes from the wire list, which normalize leaves unchanged: 100 attempts with 3
    // dropped give a count of 100 and a page of 97.
    d.count = static_cast<std::int64_t>(list.attempts.size());
    return d;
  };
}

// ---- The call -----------------------------------------------------------------------------------

Result<psp::AttemptPage> internal::clientInternal::listPaymentAttempts(
    const Client& c, const Context& ctx, const Time& updatedSince, std::string_view cursor,
    int limit, const correlation& corr) {
  if (updatedSince.IsZero()) {
    return Fail(Wrap(psp::ErrInvalidRequest, "list_payment_attempts needs updated_since"));
  }
  limit = clampAttemptLimit(limit);
  // An unfit cursor is reported as expired, not as an invalid request, so the caller gets the same
  // error as when the merchant rejects a cursor. Nothing is sent.
  if (!cursor.empty() && !validCursor(cursor)) {
    return Fail(Wrap(psp::ErrCursorExpired, "the stored cursor does not fit the contract"));
  }
  const Time since = attemptBound(updatedSince);
  std::string body = attemptQueryBody(since, cursor, limit);
  // The body is held to the request schema before the exchange, so a query that breaks it fails
  // here without a call.
  if (Status s = validate(true, rowOf(kOpListPaymentAttempts).request, body); !s) {
    return Fail(Join(Wrap(psp::ErrInvalidRequest, "payment attempt query"), s.error()));
  }

  callSpec prepared = operationSpec(kOpListPaymentAttempts);
  prepared.body = std::move(body);
  prepared.corr = corr;
  Answer<psp::AttemptPage> a = exchange(ctx, c, attemptPageDecoder(since, limit), prepared);
  if (a.err) {
    // A 400 answer is read as an expired cursor only if one was sent; on a first page the same
    // answer is returned unchanged. Join keeps the merchant's error alongside the new one.
    if (!cursor.empty() && invalidRequestAnswer(*a.err)) {
      return Fail(Join(psp::ErrCursorExpired, *a.err));
    }
    return Fail(*a.err);
  }
  return std::move(*a.value);
}

}  // namespace tallyvet::merchant
