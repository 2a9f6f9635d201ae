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

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "merchant/client.h"
#include "merchant/internal/call.h"
#include "psp/encode.h"

namespace tallyvet::merchant::internal {

// What an operation's decoder hands back.
template <class T>
struct decoded {
  T value{};
  // The encoding the receipt digest covers instead of value's (psp::EncodeJSON of the digest
  // form; "" when it has none).
  std::optional<std::string> digest{};
  std::optional<std::int64_t> count{};  // items of a list answer
  Outcome outcome{};                    // an outcome other than "ok" the answer reports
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

// The receipt digest of a value's JSON encoding (psp::EncodeJSON): lower-case hexadecimal
// SHA-256; empty for an empty encoding (a value that has none).
std::string digest(std::string_view encoding);

// ---- The type-erased core ---------------------------------------------------------------------

struct decodedCore {
  std::string digest{};  // the encoding the receipt digest covers; empty when there is none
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
  { psp::EncodeJSON(v) } -> std::same_as<std::optional<std::string>>;
};

template <class T>
Answer<T> exchange(const Context& ctx, const Client& client, const decoder<T>& dec,
                   callSpec prepared) {
  static_assert(digestible<T>,
                "the receipt digest needs the value's JSON encoding: give T a psp::EncodeJSON");
  std::optional<T> value;
  coreDecoder core = [&](std::string_view body) -> Result<decodedCore> {
    Result<decoded<T>> d = dec(body);
    if (!d) return Fail(d.error());
    // A value that has no encoding leaves the receipt without a digest.
    std::string encoding =
        d->digest ? std::move(*d->digest) : psp::EncodeJSON(d->value).value_or(std::string());
    decodedCore c{std::move(encoding), d->count, std::move(d->outcome), std::move(d->detail),
                  std::move(d->broke)};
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
