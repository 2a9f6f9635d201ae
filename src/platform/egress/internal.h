// Internal parts of the outbound client, exposed to its own tests.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/quote.h"
#include "platform/egress/egress.h"
#include "platform/netaddr/netaddr.h"

namespace tallyvet::egress {

// ---- Text helpers ---------------------------------------------------------------------------

using tallyvet::Quote;
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);
// The connection-level names that neither the configuration nor a request may set.
bool reservedHeader(std::string_view canonicalName);

struct hostPort {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port" or "[v6]:port".
Result<hostPort> splitHostPort(std::string_view address);
// "host:port", bracketing a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

struct curlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written, empty when absent
  // The URL as parsed: the transfer hands this very handle to libcurl, so the host the guard
  // checked is the one libcurl connects to, and the URL is parsed once.
  std::unique_ptr<CURLU, curlURLFree> handle;
};
Result<urlParts> parseURL(const std::string& url);

// ---- Failure reasons -------------------------------------------------------------------------

// The words for a socket error (an errno value) of a connection, or "" when it has none of its
// own.
std::string socketReason(int code);
// Wraps err so that it also carries reason, found before any reason err already holds; err's
// text stays as it is.
Error withReason(const Error& err, FailureReason reason);

// ---- The guard ------------------------------------------------------------------------------

class guard {
 public:
  // isPublic and port replace netaddr::Public and "443" (tests only).
  explicit guard(bool dev, std::function<bool(const netaddr::Addr&)> isPublic = nullptr,
                 std::string port = "443");

  bool dev() const { return dev_; }
  const std::string& port() const { return port_; }
  // The scheme and port rule, before anything is sent.
  Status checkURL(const std::string& url) const;
  Status checkURL(const urlParts& parts) const;  // the same, on a URL already parsed
  // The port and address rule on "host:port", for every candidate and every socket.
  Status control(std::string_view network, std::string_view address) const;

 private:
  bool dev_;
  std::function<bool(const netaddr::Addr&)> isPublic_;
  std::string port_;
};

// ---- The public dialer ----------------------------------------------------------------------

// One checked address to dial.
struct candidate {
  netaddr::Addr addr;
  std::string port;
  std::string address;  // joinHostPort(addr, port)
};

// Connects one socket to c within timeout (or until ctx ends); returns the connected socket.
// Failures wrap ErrConnection (or are the context's error).
using connectFunc =
    std::function<Result<int>(const Context& ctx, const candidate& c, Duration timeout)>;
// The real connector: a non-blocking connect() that the context interrupts.
Result<int> connectSocket(const Context& ctx, const candidate& c, Duration timeout);

inline constexpr Duration kDialBudget = std::chrono::seconds(10);
inline constexpr Duration kMinDialShare = std::chrono::seconds(2);

// The time given to the next attempt: the time left split evenly over the candidates not yet
// tried, but at least 2 s (or the time left when less); the last candidate gets all of it.
Duration dialShare(Duration left, std::size_t untried);

// The connection attempts of one dial over checked candidates, under one overall budget that
// starts with the first attempt.
class dialSession {
 public:
  dialSession(std::vector<candidate> cands, connectFunc connect, std::function<SteadyTime()> now);

  const std::vector<candidate>& candidates() const { return cands_; }
  // Attempts the candidate with this address with its share of the budget (an address already
  // tried may be asked for again when the HTTP layer reconnects).
  Result<int> attempt(const Context& ctx, const netaddr::Addr& addr);
  // The error to report when nothing connected: the first dial error.
  const std::optional<Error>& firstError() const { return firstErr_; }

 private:
  std::vector<candidate> cands_;
  std::vector<bool> tried_;
  connectFunc connect_;
  std::function<SteadyTime()> now_;
  std::optional<SteadyTime> deadline_;
  std::optional<Error> firstErr_;
};

class publicDialer {
 public:
  publicDialer(
      const guard* g, std::shared_ptr<const Resolver> resolver, connectFunc connect,
      std::function<SteadyTime()> now = [] { return SteadyClock::now(); });

  // Resolves address ("host:port") for network ("tcp", "tcp4", "tcp6") and keeps the
  // candidates that pass the guard, in the resolver's order. Fails with the split or network
  // refusal, the resolver's error, or when nothing is left: the first rejection, else
  // "egress: no address for <host>".
  Result<dialSession> resolve(const Context& ctx, std::string_view network,
                              std::string_view address) const;
  // resolve, then dials the candidates in order under the budget: the first connection wins;
  // when none connects, the first dial error.
  Result<int> DialContext(const Context& ctx, std::string_view network,
                          std::string_view address) const;

 private:
  const guard* guard_;
  std::shared_ptr<const Resolver> resolver_;
  connectFunc connect_;
  std::function<SteadyTime()> now_;
};

// ---- The capped body ------------------------------------------------------------------------

// Wraps a body: delivers at most `cap` bytes; the read that would cross the cap, and every read
// after it, fails with ErrBodyTooLarge. A declared length over the cap fails the first read.
class cappedBody : public BodyReader {
 public:
  cappedBody(std::unique_ptr<BodyReader> body, std::int64_t cap, bool declaredTooLarge);
  Result<std::size_t> Read(std::span<char> buf) override;
  void Close() override { body_->Close(); }

 private:
  std::unique_ptr<BodyReader> body_;
  std::int64_t remaining_;
  bool declaredTooLarge_;
  bool exceeded_ = false;
  std::string spill_;  // scratch for the one byte past the cap
};

// ---- The gzip body --------------------------------------------------------------------------

// Whether the answer's content encoding is gzip alone (one value, "gzip" or "x-gzip" in any
// letter case): the one encoding the client asks for and decodes.
bool gzipEncoded(const Headers& header);

// Wraps a gzip-encoded body and delivers it decoded, never more at once than the caller asks
// for. A body that does not decode fails with ErrConnection, its text after prefix.
std::unique_ptr<BodyReader> gunzipBody(std::unique_ptr<BodyReader> body, std::string prefix);

}  // namespace tallyvet::egress

namespace tallyvet::egress {
// Parses a client certificate's chain and key and checks that they belong together.
Status checkClientCertificate(const ClientCertificate& c);
}  // namespace tallyvet::egress
