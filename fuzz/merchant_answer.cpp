// The answer pipeline of every contract operation: size bounds, key check, schema validation,
// decoding, the field rules and the echo of what was asked, as the exchange runs them
// on a 2xx answer body.
//
// The first byte chooses the operation (and its flags); the rest is the answer body. A decoder
// that accepts a body must have found it valid on its own, and a second run must end the same
// way, and the texts it keeps to show (descriptions, plan names, attribute texts) must hold no
// card number. The tree the key check reads for the schema check must be the JSON library's
// tree of the same body, value types included.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/time.h"
#include "contracts/cardmask/cardmask.h"
#include "fuzz.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/guard.h"
#include "merchant/internal/operations.h"
#include "merchant/internal/schema.h"
#include "merchant/ops/attempts.h"
#include "merchant/ops/mutations.h"
#include "merchant/ops/operation.h"
#include "merchant/ops/reads.h"

namespace {

using namespace tallyvet;
using namespace tallyvet::merchant::internal;

// The references the example answers are about.
constexpr std::string_view kTenant = "0199a3c1-0a0b-7c0d-8e0f-101112131415";
constexpr std::string_view kCustomer = "cus_1001";
constexpr std::string_view kTransaction = "ch_1001";
constexpr std::string_view kSubscription = "sub_1001";
constexpr std::string_view kRefundKey =
    "0199a3c1-0a0b-7c0d-8e0f-101112131415:staff:0199e2c4-5b6a-7c8d-9e0f-a1b2c3d4e5f6:refund:"
    "ch_1001:after:0199e2c4-7777-7c8d-9e0f-a1b2c3d4e5f6";
constexpr std::string_view kCancelKey =
    "0199a3c1-0a0b-7c0d-8e0f-101112131415:conformance:0199e2c4-5b6a-7c8d-9e0f-a1b2c3d4e5f6:cancel";

void noCard(std::string_view what, std::string_view text) {
  FUZZ_CHECK(cardmask::Mask(text).CardNumbers == 0, std::string(what) + ": " + std::string(text));
}
void shown(const psp::Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (const std::string* text = std::get_if<std::string>(&value)) noCard(name, *text);
  }
}
void shown(const psp::Customer& c) { shown(c.Attributes); }
void shown(const psp::Transaction& t) {
  noCard("description", t.Description);
  shown(t.Attributes);
}
void shown(const psp::Subscription& s) {
  noCard("plan_name", s.PlanName);
  shown(s.Attributes);
}
void shown(const psp::TransactionList& l) {
  for (const psp::Transaction& t : l.Transactions) shown(t);
  for (const psp::Subscription& s : l.Subscriptions) shown(s);
}
void shown(const psp::AttemptPage& p) {
  for (const psp::PaymentAttempt& a : p.Attempts) {
    noCard("card.issuer", a.IssuerName);
    noCard("card description", a.CardDescription);
  }
}
template <class T>
void shown(const T&) {}

// How one run of a decoder ended: empty when it accepted the body, else its error text.
template <class T>
std::string ending(const Result<decoded<T>>& r) {
  if (!r) return "error: " + r.error().Text();
  shown(r->value);
  return std::string();
}
template <class T>
std::string ending(const Result<T>& r) {
  return r ? std::string() : "error: " + r.error().Text();
}

struct run {
  std::string_view document;
  std::string end;
};

run decodeAs(unsigned op, unsigned flags, std::string_view body) {
  const bool flag = (flags & 1) != 0;
  // The exchange checks the answer against the operation's document before its decoder runs.
  const operationRow& row = kOperations[std::min<unsigned>(op, std::size(kOperations) - 1)];
  if (Status s = checkAnswer(row.op.Text(), body); !s) return {row.answer, ending(s)};
  switch (op) {
    case 0: return {"describe.json", ending(describeDecoder(body))};
    case 1: return {"customer-candidates.json", ending(candidatesDecoder(body))};
    case 2:
      return {"customer.json",
              ending(customerDecoder(body, kTenant, flag ? "cus_2002" : kCustomer))};
    case 3:
      return {"transaction-list.json", ending(transactionListDecoder(body, kTenant, kCustomer))};
    case 4:
      return {"transaction.json",
              ending(transactionDecoder(body, kTenant, flag ? "ch_1100" : kTransaction))};
    case 5: return {"subscription.json", ending(subscriptionDecoder(body, kSubscription))};
    // The mutations' decoders read the result (the reader alone also reads the result inside an
    // operation, which its own document checks).
    case 6: {
      money::Amount amount{(flags & 2) != 0 ? 500 : 1999, (flags & 4) != 0 ? "JPY" : "USD"};
      return {"refund-result.json",
              ending(refundResult(flag ? "" : kRefundKey, kTransaction, amount, flag, body))};
    }
    case 7:
      return {"cancel-result.json", ending(cancelResult(flag ? "" : kCancelKey, kSubscription,
                                                        (flags & 2) != 0, body, flag))};
    case 8: {
      psp::OperationQuery q;
      q.IdempotencyKey = std::string(kRefundKey);
      q.Kind = (flags & 2) != 0 ? psp::OperationKind(psp::kOperationCancelSubscription)
                                : psp::OperationKind(psp::kOperationRefund);
      q.TargetRef = std::string((flags & 2) != 0 ? kSubscription : kTransaction);
      q.Amount = money::Amount{1999, "USD"};
      q.AtPeriodEnd = (flags & 4) != 0;
      q.PreviouslyFailed = (flags & 8) != 0;
      q.PreviouslyAcknowledged = (flags & 16) != 0;
      q.PreviouslySucceeded = (flags & 32) != 0;
      return {"operation.json", ending(decodeOperation(flag ? kCancelKey : kRefundKey, q, body))};
    }
    default: {
      static const Time since = *ParseRFC3339("2025-09-01T00:00:00Z");
      decoder<psp::AttemptPage> dec = attemptPageDecoder(since, flag ? 2 : 100);
      return {"payment-attempt-list.json", ending(dec(body))};
    }
  }
}

}  // namespace

// a and b are the same tree: the same types (an unsigned 1, a signed 1 and 1.0 differ), keys and
// values, and floats bit for bit.
bool sameTree(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameTree(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
      if (!sameTree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

void keyedTreeIsTheParsersTree(std::string_view body) {
  auto v = contractValidators();
  if (!v) return;
  Result<nlohmann::json> keyed = keyedDocument(body, **v);
  if (!keyed) return;
  std::optional<nlohmann::json> parsed = decodeJSON(body);
  FUZZ_CHECK(parsed.has_value(), body);
  FUZZ_CHECK(sameTree(*keyed, *parsed), keyed->dump() + " | " + parsed->dump());
}

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const std::uint8_t first = in.byte();
  const unsigned op = first % 10;
  const unsigned flags = first / 10;
  std::string_view body = in.rest();
  keyedTreeIsTheParsersTree(body);

  run a = decodeAs(op, flags, body);
  run b = decodeAs(op, flags, body);
  FUZZ_CHECK(a.end == b.end, a.end + " | " + b.end);

  Status valid = validateAnswer(a.document, body);
  Status again = validateAnswer(a.document, body);
  FUZZ_CHECK(valid.has_value() == again.has_value(), body);
  if (!valid) FUZZ_CHECK(valid.error().Text() == again.error().Text(), valid.error().Text());
  // Every decoder starts with the whole answer check.
  if (a.end.empty()) FUZZ_CHECK(valid.has_value(), valid ? "" : valid.error().Text());
  return 0;
}
