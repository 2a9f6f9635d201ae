/*
 * Carries the parts of a signed request along with an error: SignedParts builds the record,
 * WithSigned attaches it as a payload while keeping the text and the cause, and SignedOf returns a
 * copy.
 */
#include "merchant/signed.h"

#include "base/crypto.h"
#include "base/hex.h"

namespace tallyvet::merchant {

SignedRequest SignedParts(std::string_view timestamp, std::string_view method,
                          std::string_view host, std::string_view path, std::string_view key,
                          std::string_view body) {
  SignedRequest s{std::string(timestamp), std::string(method), std::string(host),
                  std::string(path),      std::string(key),    std::string()};
  // If hashing fails, BodySHA256 stays empty and the other parts are kept.
  if (Result<SHA256Bytes> sum = SHA256Sum(body)) s.BodySHA256 = HexLower(*sum);
  return s;
}

Error WithSigned(const Error& err, const SignedRequest& signedRequest) {
  return Error::WithPayload(signedRequest, err.Text(), {err});
}

std::optional<SignedRequest> SignedOf(const Error& err) {
  if (const SignedRequest* s = As<SignedRequest>(err)) return *s;
  return std::nullopt;
}

}  // namespace tallyvet::merchant
