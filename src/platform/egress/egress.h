// The outbound HTTP client: every request the program sends to a merchant leaves through it.
//
// Outside development mode a client reaches only public internet addresses on port 443 over
// HTTPS. The rule is checked on the URL before anything is sent, on every address a name
// resolves to (the checked addresses are then the only ones the transfer may connect to), and
// again on each socket right before it connects, so the address connected is the address
// checked. Redirects are never followed (a 3xx answer comes back as it is), no proxy is ever
// used whatever the environment says, every answer body is capped, and configured extra headers
// are added to requests that lack them. Development mode, which needs Env "development", lifts
// the scheme, port and address rules for a sandbox on a private network.
//
// One Do is at most one request on the wire: connections are reused, but when a reused
// connection closes after the request went out and before any answer came, the request is not
// sent again on a new connection (the server may have acted on it); Do fails with ErrConnection
// and the caller decides whether to try again.
//
//   auto client = egress::New({.Header = extra});
//   egress::Request req{.Method = "POST", .URL = "https://api.example/v1/refunds", .Body = json};
//   req.Header.Set("Content-Type", "application/json");
//   auto resp = (*client)->Do(ctx, req);           // returns once the answer's headers are in
//   if (!resp) { classify resp.error() by identity: see the error list below }
//   auto body = resp->Body->ReadAll();              // or Read() chunk by chunk
//
// Thread safety: a Client may be used from several threads at once; each Response and its body
// reader belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/netaddr/netaddr.h"

namespace tallyvet::egress {

// ---- Errors -------------------------------------------------------------------------------
// Refusals (nothing was sent to the refused target):
extern const Error ErrTargetRefused;       // "egress: target refused": every URL, network, port or
                                           // address refusal wraps it
extern const Error ErrNotPublic;           // "egress: target refused: not a public address" (wraps
                                           // ErrTargetRefused); the refused address follows
extern const Error ErrBodyTooLarge;        // "egress: response body exceeds the cap" (body reads)
extern const Error ErrDevelopmentTargets;  // "egress: development targets are allowed only
                                           // with HV_ENV=development"
// Transport failures of a request that was not refused. Exactly one of these is wrapped:
extern const Error ErrNameResolution;  // "egress: name resolution failed"
extern const Error ErrTLS;         // "egress: TLS failure": handshake, certificate verification,
                                   // unknown authority, host name mismatch, TLS alert or bad record
extern const Error ErrConnection;  // "egress: connection failed": refused, reset or timed-out
                                   // connection, malformed or truncated answer, any other failure
// A request ended by its context or by the client's Timeout wraps tallyvet::ErrCanceled or
// tallyvet::ErrDeadlineExceeded (the client's Timeout counts as a deadline), and none of the
// transport sentinels above.

// Why a request got no answer, in words for whoever runs the server: the host and port of the
// URL and what happened there ("the connection was refused (nothing listens on that port)",
// "the certificate is self-signed"). Every transport failure above carries one, and so does a
// request that reached its deadline before any answer came; the error's text does not change.
struct FailureReason {
  std::string Host;  // the URL's host, without brackets
  std::string Port;  // the URL's port, or the scheme's default
  std::string What;

  // "host:port: what" (the host bracketed when it holds a colon).
  std::string Text() const;
};
// The reason inside err, or nullptr.
const FailureReason* ReasonOf(const Error& err);
// An error that only carries the reason (its text is reason.Text()), for a caller that adds it to
// an error of its own as a cause.
Error ReasonError(FailureReason reason);

// ---- Headers ------------------------------------------------------------------------------

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper case,
// the other letters lower case. A name holding a byte outside the token set comes back as is.
std::string CanonicalHeaderKey(std::string_view name);

// A header map: names are kept in canonical form, so lookups ignore letter case; a name may
// hold several values, in the order they were added.
class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or "" when the name is absent.
  std::string Get(std::string_view name) const;
  // All values, in order (empty when absent).
  std::span<const std::string> Values(std::string_view name) const;

  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// ---- Requests and responses -----------------------------------------------------------------

struct Request {
  std::string Method = "GET";
  std::string URL{};  // absolute http(s) URL; its path is sent as written (no dot-segment removal)
  // Request headers. A "Host" value replaces the URL's authority in the Host header (and the
  // HTTP/2 :authority); the connection-level names (Connection, Content-Length, Keep-Alive,
  // Proxy-*, Te, Trailer, Transfer-Encoding, Upgrade) are refused. Without "Accept-Encoding"
  // the client asks for gzip and decodes a gzip answer itself; an answer in any other content
  // encoding comes back as it was sent.
  Headers Header{};
  std::optional<std::string> Body{};  // sent with a Content-Length; none sends no body
};

// The answer body. Reads follow the request's context and the client's Timeout: once either
// ends, reads fail with its error. The cap applies: bytes within it are delivered, and the read
// that would cross it fails with ErrBodyTooLarge (at once when the declared length is over it,
// whatever the content encoding).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Waits until some bytes are available and returns up to buf.size() of them (whatever has
  // arrived: chunks come as they arrive), or 0 at the end of the body. After an error every
  // later read fails again.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Ends the transfer; unread data is dropped (the connection is not reused then). Idempotent,
  // and done by the destructor.
  virtual void Close() = 0;

  // Appends the rest of the body to out. On failure out keeps what was read.
  Status ReadAll(std::string& out);
  Result<std::string> ReadAll();
};

// A body reader over bytes in memory (for callers' tests and fakes).
std::unique_ptr<BodyReader> StringBody(std::string data);

struct Response {
  int Status = 0;
  Headers Header;
  std::string Protocol;  // "HTTP/2", "HTTP/1.1" or "HTTP/1.0"
  // The declared length of the body, -1 when unknown or when the client decodes gzip itself.
  // A length too large for 63 bits reads as INT64_MAX (over any cap); a Content-Length that is
  // not a decimal number, or values that disagree, fail Do with ErrConnection.
  std::int64_t ContentLength = -1;
  std::unique_ptr<egress::BodyReader> Body;  // never null
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends req under ctx and returns once the answer's status and headers have arrived (the body
  // is then read through Response::Body). Refusals fail before anything is sent. The exchange,
  // body included, is bounded by ctx and by the client's Timeout counted from this call.
  virtual Result<Response> Do(const Context& ctx, const Request& req) const = 0;
};

// ---- Construction -------------------------------------------------------------------------

// A client certificate for mutual TLS: the PEM certificate chain (leaf first) and private key.
struct ClientCertificate {
  std::string ChainPEM;
  std::string KeyPEM;
};

// Reads and checks a certificate chain and its private key from two PEM files (the key must
// belong to the leaf certificate).
Result<ClientCertificate> LoadClientCertificate(const std::string& certFile,
                                                const std::string& keyFile);

enum class Family { Any, V4, V6 };

// Name resolution used outside development mode.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host (fully qualified: it ends in "."), for the family, in preference
  // order. Failures should wrap ErrNameResolution; an empty list is "no address".
  virtual Result<std::vector<netaddr::Addr>> LookupIP(const Context& ctx, Family family,
                                                      const std::string& host) const = 0;
};

// The system resolver (getaddrinfo); waits end with the context.
std::shared_ptr<const Resolver> SystemResolver();

// TEST ONLY. Hooks that only C++ code can set (no flag or environment variable reaches them);
// production code leaves them empty.
struct TestHooks {
  // PEM certificates that replace the system's trusted roots.
  std::string RootCAsPEM;
  // Replaces the system resolver outside development mode.
  std::shared_ptr<const egress::Resolver> Resolver;
  // Replaces netaddr::Public in the address rule (to let a loopback server stand in for a
  // public one).
  std::function<bool(const netaddr::Addr&)> Public;
  // Replaces "443" as the only port allowed outside development mode.
  std::string Port;
  // Replaces the 10 s limit of a TLS handshake (zero keeps it).
  Duration TLSHandshakeTimeout{0};
};

struct Options {
  std::string Env{};                // must be "development" for DevelopmentTargets
  bool DevelopmentTargets = false;  // http or https, any port, any address
  std::optional<egress::ClientCertificate> ClientCertificate{};  // presented when asked for
  // A sandbox with a certificate authority of its own: a PEM file of trusted certificates, and
  // a folder of them under their hash names (as OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR).
  // The file replaces the system's bundle, the folder its certificate folder. Only with
  // DevelopmentTargets.
  std::string CAFile{};
  std::string CADir{};
  Headers Header{};                   // extra headers added to requests that lack them
  std::int64_t MaxResponseBytes = 0;  // cap on each answer body; 0 means 1048576
  Duration Timeout{0};                // whole-exchange limit, body included; 0 means 30 s
  TestHooks Testing{};                // TEST ONLY, see above
};

// Checks the options (the first problem is returned) and builds a client.
Result<std::shared_ptr<Client>> New(Options opts);

}  // namespace tallyvet::egress
