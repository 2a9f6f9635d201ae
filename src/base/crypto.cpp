#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace tallyvet {

namespace {

// what, and the reason of the crypto library's latest error when it left one.
Error opensslError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

struct opensslFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<SHA256Bytes> HMACSHA256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, opensslFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return Fail(opensslError("fetch HMAC"));
  std::unique_ptr<EVP_MAC_CTX, opensslFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Fail(opensslError("HMAC context"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  SHA256Bytes out{};
  std::size_t outLen = 0;
  if (EVP_MAC_init(ctx.get(), bytes(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != out.size()) {
    return Fail(opensslError("HMAC-SHA256"));
  }
  return out;
}

Result<SHA256Bytes> HKDFSHA256(std::string_view key, std::string_view info) {
  std::unique_ptr<EVP_KDF, opensslFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return Fail(opensslError("fetch HKDF"));
  std::unique_ptr<EVP_KDF_CTX, opensslFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(opensslError("HKDF context"));
  char digest[] = "SHA256";
  std::string ikm(key);
  std::string label(info);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label.data(), label.size()),
      OSSL_PARAM_construct_end(),
  };
  SHA256Bytes out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail(opensslError("HKDF-SHA256"));
  }
  return out;
}

}  // namespace tallyvet
