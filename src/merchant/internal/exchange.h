// The exchange: the one path every contract operation takes.
//
// It sends the prepared call (with retries), classifies an answer that is not a 2xx, and puts a
// 2xx answer through answer slots, the answer check against the operation's answer document
// (size bounds, key check, lenient schema validation; operations.h) and the operation's decoder
// before returning the decoded value with a receipt. Every attempt leaves one call record.
#pragma once

#include "merchant/internal/internal.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "merchant/client.h"
#include "merchant/internal/call.h"

namespace tallyvet::merchant::internal {

// What an operation's decoder hands back.
template <class T>
struct decoded {
  T value{};
  std::optional<nlohmann::json> digest{};  // what the receipt digest covers instead of value
  std::optional<std::int64_t> count{};     // items of a list answer
  Outcome outcome{};                       // an outcome other than "ok" the answer reports
  std::string detail{};
  std::optional<violation> broke{};  // decoded, but breaks a rule that keeps the value usable
};

// Reads an answer the exchange has already checked against the operation's answer document.
template <class T>
using decoder = std::function<Result<decoded<T>>(std::string_view body)>;

// A decoder's result for a value with nothing else to report; an error passes through.
template <class T>
Result<decoded<T>> decodedFrom(Result<T> value) {
  if (!value) return Fail(value.error());
  decoded<T> d;
  d.value = std::move(*value);
  return d;
}

// The answer check of a 2xx answer of op, against the operation's answer document: size bounds,
// key check, lenient schema validation.
Status checkAnswer(std::string_view op, std::string_view body);

// What the exchange runs on a 2xx answer of op: the answer check, then the decoder.
template <class Decoder>
auto checkAndDecode(std::string_view op, const Decoder& dec, std::string_view body)
    -> decltype(dec(body)) {
  if (Status s = checkAnswer(op, body); !s) return Fail(s.error());
  return dec(body);
}

// The receipt digest of a JSON value: lower-case hexadecimal SHA-256 of its compact encoding.
std::string digest(const nlohmann::json& value);

// ---- The type-erased core ---------------------------------------------------------------------

struct decodedCore {
  std::optional<nlohmann::json> digest{};
  std::optional<std::int64_t> count{};
  Outcome outcome{};
  std::string detail{};
  std::optional<violation> broke{};
};

struct exchangeCoreResult {
  bool accepted = false;
  AnswerReceipt receipt{};
  std::optional<Error> err{};
};

using coreDecoder = std::function<Result<decodedCore>(std::string_view body)>;

exchangeCoreResult exchangeCore(const Context& ctx, const Client& client, const coreDecoder& dec,
                                callSpec prepared);

template <class T>
concept digestible = requires(const T& v) {
  nlohmann::json(v);
};

template <class T>
Answer<T> exchange(const Context& ctx, const Client& client, const decoder<T>& dec,
                   callSpec prepared) {
  static_assert(digestible<T>,
                "the receipt digest needs the value's JSON encoding: give T a to_json");
  std::optional<T> value;
  coreDecoder core = [&](std::string_view body) -> Result<decodedCore> {
    Result<decoded<T>> d = dec(body);
    if (!d) return Fail(d.error());
    decodedCore c{std::move(d->digest), d->count, std::move(d->outcome), std::move(d->detail),
                  std::move(d->broke)};
    if (!c.digest) {
      try {
        c.digest = nlohmann::json(d->value);
      } catch (const std::exception&) {
        // Not encodable: the receipt carries no digest.
      }
    }
    value = std::move(d->value);
    return c;
  };
  exchangeCoreResult r = exchangeCore(ctx, client, core, std::move(prepared));
  Answer<T> out;
  out.err = std::move(r.err);
  if (r.accepted) {
    out.value = std::move(value);
    out.receipt = std::move(r.receipt);
  }
  return out;
}

}  // namespace tallyvet::merchant::internal
