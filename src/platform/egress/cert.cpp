/*
 * Loads a client certificate chain and its private key from two PEM files and returns them only if
 * they belong together. LoadClientCertificate reads both files, then has checkClientCertificate
 * parse them with OpenSSL. Parse failures get their wording from OpenSSL's per-thread error queue,
 * so that queue is emptied before parsing and after each failure.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/egress/internal.h"

namespace tallyvet::egress {
namespace {

std::string opensslReason() {
  // Takes the oldest queued error; the rest are dropped so that they cannot turn up in a later
  // message.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("egress: open " + path + ": cannot read the file"));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Parses the chain and key and checks that the key belongs to the leaf certificate.
Status checkClientCertificate(const ClientCertificate& c) {
  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  ERR_clear_error();
  // The BIO reads c's memory in place without copying it, so c must outlive it.
  BioPtr certBio(BIO_new_mem_buf(c.ChainPEM.data(), static_cast<int>(c.ChainPEM.size())), BIO_free);
  // Reads just the first certificate in ChainPEM, so the leaf must come first.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!leaf) {
    return Fail(Error::New("egress: invalid client certificate chain: " + opensslReason()));
  }
  BioPtr keyBio(BIO_new_mem_buf(c.KeyPEM.data(), static_cast<int>(c.KeyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail(Error::New("egress: invalid client private key: " + opensslReason()));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    // The mismatch has its own fixed message, so OpenSSL's queued reason is discarded.
    ERR_clear_error();
    return Fail(Error::New("egress: the client private key does not match the certificate"));
  }
  return Ok();
}

Result<ClientCertificate> LoadClientCertificate(const std::string& certFile,
                                                const std::string& keyFile) {
  auto chain = readFile(certFile);
  if (!chain) return Fail(chain.error());
  auto key = readFile(keyFile);
  if (!key) return Fail(key.error());
  ClientCertificate c{std::move(*chain), std::move(*key)};
  if (auto ok = checkClientCertificate(c); !ok) return Fail(ok.error());
  return c;
}

}  // namespace tallyvet::egress
