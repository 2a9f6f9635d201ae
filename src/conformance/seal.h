// The report seal: HMAC-SHA256 over the compact report object, keyed by HKDF-SHA256 from the
// sandbox signing secret. Only the merchant holds the secret, so the seal is tamper evidence for
// the merchant's own records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "conformance/report.h"

namespace tallyvet::conformance {

// The HKDF info label of version 1 of the seal: 41 ASCII bytes, fixed for every report.
inline constexpr std::string_view SealKeyLabel = "tallyvet report seal v1 hmac-sha256 key 1";
static_assert(SealKeyLabel.size() == 41);

// The signature alone: "v1=" and the HMAC in 64 lower-case hex digits. Fails with
// "conformance: a seal needs the signing secret", "conformance: encode report: ..." or
// "conformance: derive the seal key: ...".
Result<std::string> seal(std::string_view secret, const Report& r);

// The report unchanged with its signature; nothing on error.
Result<SignedReport> Seal(std::string_view secret, const Report& r);

// The 32-byte seal key for a secret (HKDF-SHA256, no salt, info SealKeyLabel).
Result<std::string> sealKey(std::string_view secret);

}  // namespace tallyvet::conformance
