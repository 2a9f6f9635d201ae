// The error envelope of a merchant's error answer and the classification of an answer by its
// status, for every operation.
//
// Input: two bytes of HTTP status, one byte choosing the operation, then the answer body. The
// classification must be the same on a second run, and what it keeps of the merchant's words
// (a refusal's code and staff message) must hold no card number.
#include <string>
#include <string_view>

#include "base/text.h"
#include "contracts/cardmask/cardmask.h"
#include "fuzz.h"
#include "json/scanner.h"
#include "merchant/internal/classify.h"
#include "psp/psp.h"

namespace {

using namespace tallyvet;
using namespace tallyvet::merchant::internal;

constexpr std::string_view kOperations[] = {
    "describe",        "find_customers",       "get_customer", "list_transactions",
    "get_transaction", "get_subscription",     "refund",       "cancel_subscription",
    "get_operation",   "list_payment_attempts"};

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) NextCodePoint(s, i);
  return n;
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const int status = static_cast<int>(in.integer(2) % 1000);
  const std::string_view op = kOperations[in.byte() % std::size(kOperations)];
  const std::string_view body = in.rest();

  std::optional<wireError> env = errorEnvelope(body);
  if (env) {
    FUZZ_CHECK(!env->code.empty(), body);
    FUZZ_CHECK(json::Validate(body).has_value(), body);
    // What the platform keeps of the merchant's refusal.
    psp::Refusal r = refusal(env->code, env->message);
    FUZZ_CHECK(r.Code == env->code || r.Code == "unrecognized_code", r.Code);
    FUZZ_CHECK(cardmask::Mask(r.Code).CardNumbers == 0, r.Code);
    FUZZ_CHECK(cardmask::Mask(r.Message).CardNumbers == 0, r.Message);
    FUZZ_CHECK(codePoints(r.Message) <= 500, r.Message);
    FUZZ_CHECK(r.Message == TrimUnicodeSpace(r.Message), r.Message);
  }

  classified a = classifyStatus(op, status, body);
  classified b = classifyStatus(op, status, body);
  FUZZ_CHECK(std::string_view(a.outcome) == std::string_view(b.outcome) && a.detail == b.detail &&
                 a.err.Text() == b.err.Text(),
             a.err.Text() + " | " + b.err.Text());
  FUZZ_CHECK(!a.outcome.empty(), a.err.Text());
  if (const psp::RefusalError* r = As<psp::RefusalError>(a.err)) {
    FUZZ_CHECK(cardmask::Mask(r->Code).CardNumbers == 0, r->Code);
    FUZZ_CHECK(cardmask::Mask(r->Message).CardNumbers == 0, r->Message);
  }
  FUZZ_CHECK(cardmask::Mask(a.err.Text()).CardNumbers == 0, a.err.Text());
  (void)retryStatus(op, status, body);
  (void)asViolation(a.err);
  return 0;
}
