/*
 * Builds short-lived P-256 certificates in memory and runs loopback endpoints that use them.
 * make() does the work behind the three public certificate functions: it fills in a certificate,
 * adds extensions that depend on its role, signs it and renders both halves as PEM. Server wraps
 * an httplib server, with or without TLS, whose handlers are registered before Start() launches
 * its thread. Listener just holds a bound socket and reports whether a connection is queued on it.
 */
#include "platform/egress/testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tallyvet::egress::testbed {
namespace {

std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase given, the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and subject for extension values that refer to them; for a
  // self-signed certificate both are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

KeyPair make(const std::string& cn, const KeyPair* issuer, bool ca, const std::string& san,
             bool expired = false) {
  static long serial = 1;
  KeyPair kp;
  kp.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  kp.cert.reset(X509_new(), X509_free);
  X509* c = kp.cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Offsets are seconds from now. A normal certificate runs from an hour ago to a day ahead, which
  // tolerates a slightly slow clock; an expired one runs from two days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(c), expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), expired ? -24 * 3600 : 24 * 3600);
  X509_set_pubkey(c, kp.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own, so the subject name must be filled in before it
  // is copied as the issuer name.
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  if (ca) {
    addExt(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!san.empty()) addExt(c, issuerCert, NID_subject_alt_name, san);
  }
  // The signature covers the fields and extensions set above, so it comes after them; a later
  // change would invalidate it.
  X509_sign(c, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256());
  kp.certPEM = pemOf(c);
  kp.keyPEM = pemOf(kp.key.get());
  return kp;
}

}  // namespace

KeyPair MakeCA(const std::string& commonName) { return make(commonName, nullptr, true, ""); }

KeyPair MakeLeaf(const KeyPair& ca, const std::string& commonName,
                 const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return make(commonName, &ca, false, san);
}

KeyPair MakeExpiredLeaf(const KeyPair& ca, const std::string& commonName,
                        const std::vector<std::string>& dnsNames) {
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  return make(commonName, &ca, false, san, true);
}

Server::Server() : srv_(std::make_unique<httplib::Server>()) {}

Server::Server(const KeyPair& leaf, const KeyPair* clientCA) {
  X509_STORE* store = nullptr;
  if (clientCA != nullptr) {
    store = X509_STORE_new();
    // The store takes its own reference, so the caller's KeyPair keeps its certificate.
    X509_STORE_add_cert(store, clientCA->cert.get());
  }
  srv_ = std::make_unique<httplib::SSLServer>(leaf.cert.get(), leaf.key.get(), store);
}

SSL_CTX* Server::ssl_context() const {
  // The cast is unchecked: call this just on a Server built with a certificate.
  return static_cast<httplib::SSLServer&>(*srv_).ssl_context();
}

void Server::Start() {
  // Binding happens before the thread starts, so port() is valid and a bind failure is thrown to
  // the caller.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server bind");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() {
  srv_->stop();
  // The thread is not joinable if Start() was never called.
  if (thread_.joinable()) thread_.join();
}

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("test listener");
  }
  port_ = ntohs(sa.sin_port);
}

Listener::~Listener() { close(fd_); }

bool Listener::Contacted() const {
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes this a snapshot that never waits. The kernel completes connections
  // without an accept, and a queued one makes the socket readable.
  return poll(&p, 1, 0) > 0;
}

}  // namespace tallyvet::egress::testbed
