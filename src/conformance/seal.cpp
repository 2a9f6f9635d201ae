/*
 * Signs a report: the secret is stretched into a key by HKDF, and that key authenticates the
 * report's compact encoding by HMAC. Seal returns the report with the signature, and an error at
 * any step ends the work.
 */
#include "conformance/seal.h"

#include "base/crypto.h"
#include "base/hex.h"

namespace tallyvet::conformance {

Result<std::string> sealKey(std::string_view secret) {
  // No salt: HKDF then uses a salt of HashLen zero bytes.
  auto key = HKDFSHA256(secret, SealKeyLabel);
  if (!key) return Fail(key.error());
  return std::string(key->begin(), key->end());
}

Result<std::string> seal(std::string_view secret, const Report& r) {
  // Refused here because sealKey does not itself test for an empty secret.
  if (secret.empty()) return Fail(Error::New("conformance: a seal needs the signing secret"));
  auto body = EncodeCompact(r);
  if (!body) return Fail(Prefix("conformance: encode report", body.error()));
  auto key = sealKey(secret);
  if (!key) return Fail(Prefix("conformance: derive the seal key", key.error()));
  auto mac = HMACSHA256(*key, *body);
  if (!mac) return Fail(Prefix("conformance: seal", mac.error()));
  return "v1=" + HexLower(*mac);
}

Result<SignedReport> Seal(std::string_view secret, const Report& r) {
  auto sig = seal(secret, r);
  if (!sig) return Fail(sig.error());
  return SignedReport{r, std::move(*sig)};
}

}  // namespace tallyvet::conformance
