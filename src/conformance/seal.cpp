#include "conformance/seal.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace tallyvet::conformance {

namespace {

std::string opensslError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct kdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

Result<std::string> hmacSHA256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, kdfFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return Fail(Error::New(opensslError("fetch HMAC")));
  std::unique_ptr<EVP_MAC_CTX, kdfFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Fail(Error::New(opensslError("HMAC context")));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 32> out{};
  std::size_t outLen = 0;
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != out.size()) {
    return Fail(Error::New(opensslError("HMAC-SHA256")));
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

Result<std::string> sealKey(std::string_view secret) {
  std::unique_ptr<EVP_KDF, kdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return Fail(Error::New(opensslError("fetch HKDF")));
  std::unique_ptr<EVP_KDF_CTX, kdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(Error::New(opensslError("HKDF context")));
  char digest[] = "SHA256";
  std::string ikm(secret);
  std::string info(SealKeyLabel);
  // No salt: HKDF then uses a salt of HashLen zero bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 32> key{};
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
    return Fail(Error::New(opensslError("HKDF-SHA256")));
  }
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

Result<std::string> seal(std::string_view secret, const Report& r) {
  if (secret.empty()) return Fail(Error::New("conformance: a seal needs the signing secret"));
  auto body = EncodeCompact(r);
  if (!body) return Fail(Prefix("conformance: encode report", body.error()));
  auto key = sealKey(secret);
  if (!key) return Fail(Prefix("conformance: derive the seal key", key.error()));
  auto mac = hmacSHA256(*key, *body);
  if (!mac) return Fail(Prefix("conformance: seal", mac.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sig = "v1=";
  for (unsigned char c : *mac) {
    sig += kHex[c >> 4];
    sig += kHex[c & 0xF];
  }
  return sig;
}

Result<SignedReport> Seal(std::string_view secret, const Report& r) {
  auto sig = seal(secret, r);
  if (!sig) return Fail(sig.error());
  return SignedReport{r, std::move(*sig)};
}

}  // namespace tallyvet::conformance
