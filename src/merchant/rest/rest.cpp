// The REST binding: one signed request to the operation's path below the base URL.
#include <algorithm>

#include "merchant/internal/binding.h"
#include "merchant/internal/classify.h"
#include "merchant/internal/retry.h"
#include "merchant/internal/state.h"

namespace tallyvet::merchant::internal {

namespace {

// The path of an absolute URL (without query), as written.
std::string_view urlPath(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash);
  return path.substr(0, path.find('?'));
}

// One signed request to the operation's path below the base URL.
attemptResult attemptREST(const Context& ctx, const Client& client, int n,
                          const callSpec& prepared) {
  // Every return below calls release, which ends the time limit that WithTimeout put on actx for
  // this operation; a new early return has to do the same.
  const clientState& c = state(client);
  attemptResult r = startAttempt(client, n);
  auto [actx, release] = WithTimeout(ctx, c.timeout(prepared.op));

  egress::Request req;
  req.Method = prepared.method;
  req.URL = c.base + prepared.path;
  req.Body = prepared.body;
  // A missing method, or a space, control byte or DEL in the URL, ends the attempt before anything
  // is sent. The unsigned cast matters where char is signed: a byte such as 0xC3 would otherwise
  // be negative and count as a control.
  bool buildable =
      !prepared.method.empty() && std::none_of(req.URL.begin(), req.URL.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F;
      });
  if (!buildable) {
    r.end = c.clock->Now();
    r.err = Wrap(egress::ErrTargetRefused, "build request");
    release();
    return r;
  }

  // The stale-timestamp probe signs and sends a time 600 seconds back, so a start of 1000600 goes
  // out as 1000000. Header, signature and signedParts share this one string and so cannot
  // disagree.
  std::int64_t ts = r.start.Unix() - (prepared.probe == probeStaleTimestamp ? 600 : 0);
  std::string timestamp = std::to_string(ts);
  const HMACSHA256Key& macKey = prepared.probe == probeWrongKey ? ProbeWrongKey() : c.secretKey;
  std::string_view body = prepared.body ? std::string_view(*prepared.body) : std::string_view();

  req.Header.Set("Accept", "application/json");
  req.Header.Set("User-Agent", "Halvane (merchant-provider/v1)");
  if (prepared.body) req.Header.Set("Content-Type", "application/json");
  req.Header.Set("X-Halvane-Timestamp", timestamp);
  if (!prepared.key.empty()) req.Header.Set("Idempotency-Key", prepared.key);
  req.Header.Set("Host", c.host);
  req.Header.Set("X-Halvane-Signature", Sign(macKey, timestamp, prepared.method, c.host,
                                             urlPath(req.URL), prepared.key, body));
  // Takes the same arguments as Sign except the key, so what a refused call reports is what was
  // signed. An empty prepared.key is signed as empty text while its header is left out.
  r.signedParts =
      SignedParts(timestamp, prepared.method, c.host, urlPath(req.URL), prepared.key, body);
  req.Header.Set("X-HV-Request-Id", r.requestID.String());
  req.Header.Set("X-HV-Correlation-Id", prepared.corr.id.String());
  req.Header.Set("X-HV-Channel", prepared.corr.channel);
  if (!prepared.corr.ticket.empty()) req.Header.Set("X-HV-External-Ticket", prepared.corr.ticket);
  if (!c.bearer.empty()) req.Header.Set("Authorization", "Bearer " + c.bearer);

  Result<egress::Response> resp = c.http->Do(actx, req);
  if (!resp) {
    r.end = c.clock->Now();
    r.err = resp.error();
    // A done context counts as a timeout even when the transport reports some other error.
    r.timedOut = Is(resp.error(), ErrDeadlineExceeded) || actx.Done();
    release();
    return r;
  }
  // Status and Retry-After are stored before the body is read, so they survive a read that fails.
  r.status = resp->Status;
  r.retryAfter = retryAfter(resp->Header.Get("Retry-After"));
  Status read = resp->Body->ReadAll(r.body);
  // Taken after the body has been read, so the attempt's time includes the download.
  r.end = c.clock->Now();
  if (!read) {
    r.err = read.error();
    // A body over the size limit is never a timeout, even if the deadline passed meanwhile.
    r.timedOut = !Is(read.error(), egress::ErrBodyTooLarge) && actx.Done();
  }
  resp->Body->Close();
  release();
  return r;
}

class restWire final : public binding {
 public:
  // The REST fields the operation set are all a REST call needs.
  Status prepare(callSpec&) const override { return Ok(); }
  attemptResult attempt(const Context& ctx, const Client& client, int n,
                        const callSpec& prepared) const override {
    return attemptREST(ctx, client, n, prepared);
  }
};

}  // namespace

const binding& restBinding() {
  // One stateless instance serves all clients; what a call needs arrives through attempt's
  // arguments.
  static const restWire wire;
  return wire;
}

}  // namespace tallyvet::merchant::internal
