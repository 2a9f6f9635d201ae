// Loopback servers and throw-away certificates for the egress tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tallyvet::egress::testbed {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed certificate authority (test only).
KeyPair MakeCA(const std::string& commonName);
// A leaf certificate issued by ca, with DNS and IP subject alternative names.
KeyPair MakeLeaf(const KeyPair& ca, const std::string& commonName,
                 const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);
// A leaf certificate issued by ca whose validity ended yesterday.
KeyPair MakeExpiredLeaf(const KeyPair& ca, const std::string& commonName,
                        const std::vector<std::string>& dnsNames);

// An httplib server on 127.0.0.1 and an ephemeral port, served from a thread.
class Server {
 public:
  // Plain HTTP.
  Server();
  // HTTPS with the given certificate; with clientCA, a client certificate issued by it is
  // required.
  Server(const KeyPair& leaf, const KeyPair* clientCA = nullptr);
  ~Server();

  httplib::Server& http() { return *srv_; }
  int port() const { return port_; }
  // The TLS context of an HTTPS server.
  SSL_CTX* ssl_context() const;
  // Starts serving (after the handlers are registered).
  void Start();

 private:
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
};

// A listening socket that never accepts: it shows whether anything tried to connect.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  // Whether a connection is waiting in the backlog.
  bool Contacted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tallyvet::egress::testbed
