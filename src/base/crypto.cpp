#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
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
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The algorithms, fetched once per process: a fetch looks the name up in the library's provider
// tables under a lock, which costs more than hashing a request. A fetched algorithm is immutable
// and may be shared by threads; these are never freed (a thread may still hash at exit). A fetch
// that failed is tried again on the next use.
template <class T>
T* fetchOnce(std::atomic<T*>& slot, T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*),
             void (*release)(T*), const char* name) {
  if (T* known = slot.load(std::memory_order_acquire)) return known;
  T* fetched = fetch(nullptr, name, nullptr);
  if (fetched == nullptr) return nullptr;
  T* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    release(fetched);  // another thread's fetch came first
    return expected;
  }
  return fetched;
}

const EVP_MD* sha256() {
  static std::atomic<EVP_MD*> md{nullptr};
  return fetchOnce(md, EVP_MD_fetch, EVP_MD_free, "SHA256");
}

EVP_MAC* hmac() {
  static std::atomic<EVP_MAC*> mac{nullptr};
  return fetchOnce(mac, EVP_MAC_fetch, EVP_MAC_free, OSSL_MAC_NAME_HMAC);
}

}  // namespace

Result<SHA256Bytes> SHA256Sum(std::string_view data) {
  const EVP_MD* md = sha256();
  if (md == nullptr) return Fail(opensslError("fetch SHA-256"));
  SHA256Bytes out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != out.size()) {
    return Fail(opensslError("SHA-256"));
  }
  return out;
}

struct HMACSHA256Key::state {
  EVP_MAC_CTX* ctx = nullptr;  // initialised with the key; only ever duplicated
  ~state() { EVP_MAC_CTX_free(ctx); }
};

Result<HMACSHA256Key> HMACSHA256Key::New(std::string_view key) {
  EVP_MAC* mac = hmac();
  if (mac == nullptr) return Fail(opensslError("fetch HMAC"));
  auto st = std::make_shared<state>();
  st->ctx = EVP_MAC_CTX_new(mac);
  if (st->ctx == nullptr) return Fail(opensslError("HMAC context"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(st->ctx, bytes(key), key.size(), params) != 1) {
    return Fail(opensslError("HMAC-SHA256"));
  }
  HMACSHA256Key k;
  k.st_ = std::move(st);
  return k;
}

Result<SHA256Bytes> HMACSHA256Key::Sum(std::string_view data) const {
  if (!st_) return Fail(Error::New("HMAC-SHA256: no key"));
  std::unique_ptr<EVP_MAC_CTX, opensslFree> ctx(EVP_MAC_CTX_dup(st_->ctx));
  if (!ctx) return Fail(opensslError("HMAC context"));
  SHA256Bytes out{};
  std::size_t outLen = 0;
  if (EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != out.size()) {
    return Fail(opensslError("HMAC-SHA256"));
  }
  return out;
}

Result<SHA256Bytes> HMACSHA256(std::string_view key, std::string_view data) {
  Result<HMACSHA256Key> k = HMACSHA256Key::New(key);
  if (!k) return Fail(k.error());
  return k->Sum(data);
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
