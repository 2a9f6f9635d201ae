// What a request signed: the parts of the signed message as the client built them, so that a
// merchant whose verifier refused the signature can compare them with its own. Never the secret
// or the signature.
//
// A call whose last attempt was refused with 401 or 403 ("credentials_rejected") fails with an
// error carrying what that attempt signed as a payload, outside the error's text, the call record
// and the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyvet::merchant {

struct SignedRequest {
  std::string Timestamp;       // X-Halvane-Timestamp, Unix seconds
  std::string Method;          // GET or POST
  std::string Host;            // the host as signed (lower case, default port dropped)
  std::string Path;            // the raw request path, without query
  std::string IdempotencyKey;  // empty when the request carries none
  std::string BodySHA256;      // lower-case hex of the body's SHA-256 (of nothing for no body)

  friend bool operator==(const SignedRequest&, const SignedRequest&) = default;
};

// The parts of a request about to be signed, its body hashed.
SignedRequest SignedParts(std::string_view timestamp, std::string_view method,
                          std::string_view host, std::string_view path, std::string_view key,
                          std::string_view body);

// The error with what was signed attached; its text stays err's own.
Error WithSigned(const Error& err, const SignedRequest& signedRequest);

// What the call's error says was signed, or nothing.
std::optional<SignedRequest> SignedOf(const Error& err);

}  // namespace tallyvet::merchant
