/*
 * Turns a merchant provider configuration into a ready client. New checks the configuration first,
 * then builds the egress client with its fixed headers and limits, and last fills one clientState
 * that it hands on as a pointer to const. The base URL and the edge headers are reduced to their
 * canonical form on the way, since every later call relies on them. A changed set of capabilities
 * gives a new client over a copy of the state, so the state behind a client already handed out is
 * not altered here.
 */
#include "merchant/client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/hex.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/uri.h"
#include "merchant/internal/answer_slots.h"
#include "merchant/internal/binding.h"
#include "merchant/internal/records.h"
#include "merchant/internal/schema.h"
#include "merchant/internal/signing.h"
#include "merchant/internal/state.h"
#include "merchant/mcp/mcp.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

// The cap on an answer's size, 1 MiB (1024 * 1024 bytes), which New sets whatever the caller's
// egress options say.
constexpr std::int64_t kAnswerCap = 1048576;

// Keeps the sentinel underneath, so callers can match it. The details passed in name a header or a
// transport at most, never a header value or a secret.
Error notConfigured(std::string_view detail) {
  return Wrap(psp::ErrCredentialsNotConfigured, detail);
}

// The characters HTTP allows in a header name: letters, digits and these fifteen marks. A space or
// a colon is not among them, so "X Shop" and "X:Shop" both fail.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a path byte may stay as it is in an escaped path.
bool pathSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  // The '%' is in the set so that an escape already present stays as written: "%2F" must not
  // become "%252F". The '/' keeps the segments apart.
  return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The flags record only that a part was present, which is all baseURL needs to refuse it;
// authority holds host and port without the user info.
struct parsedURL {
  std::string scheme;
  std::string authority;
  std::string path;
  bool hasUser = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// The parts of a base URL, its path escaped: valid escapes stay, every other unsafe byte is
// escaped. Nothing when the text is no URI reference or is opaque (a scheme not followed by "//");
// a reference without a scheme ("//host/mp") has the empty scheme.
std::optional<parsedURL> parseBaseURL(std::string_view s) {
  Result<URIReference> ref = ParseURIReference(s);
  if (!ref || (ref->scheme && !ref->authority)) return std::nullopt;
  parsedURL u;
  u.scheme = LowerASCII(ref->scheme.value_or(""));
  u.hasQuery = ref->query.has_value();
  u.hasFragment = ref->fragment.has_value();
  std::string_view authority;
  if (ref->authority) authority = *ref->authority;
  // Cutting at the last '@' leaves only host and port behind it. An empty user part, as in
  // "@host", still sets hasUser.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    authority = authority.substr(at + 1);
  }
  u.authority = std::string(authority);
  // Unsigned bytes matter here: std::isalnum is undefined for negative values, which a plain char
  // above 0x7F may have.
  for (unsigned char c : ref->path) {
    if (pathSafe(c)) {
      u.path += static_cast<char>(c);
    } else {
      u.path += '%';
      AppendHexUpper(u.path, c);
    }
  }
  return u;
}

// The host name of an authority without its port, and whether the port part is well formed.
std::optional<std::string> hostName(std::string_view authority) {
  // A bracketed IPv6 literal has colons of its own, so the port is looked for only after the ']':
  // "[::1]:8443" yields "::1", while "[::1]x" is refused.
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      for (char c : after.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    return std::string(authority.substr(1, close - 1));
  }
  std::size_t colon = authority.rfind(':');
  // Without a colon the position is npos and substr takes the whole authority. ":8443" yields an
  // empty host, which baseURL refuses.
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    for (char c : authority.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}' || c == '[' || c == ']') {
      return std::nullopt;
    }
  }
  return std::string(host);
}

}  // namespace

// Refuses in a fixed order: no usable host, then user info, query or fragment, then the scheme.
// Plain http passes only with developmentTargets.
auto internal::baseURL(std::string_view raw, bool developmentTargets) -> Result<baseParts> {
  std::optional<parsedURL> u = parseBaseURL(TrimUnicodeSpace(raw));
  std::optional<std::string> name;
  if (u && !u->authority.empty()) name = hostName(u->authority);
  if (!u || u->authority.empty() || !name || name->empty()) {
    return Fail(notConfigured("merchant provider base URL must be an absolute URL"));
  }
  if (u->hasUser || u->hasQuery || u->hasFragment) {
    return Fail(notConfigured(
        "merchant provider base URL must not carry user info, a query or a fragment"));
  }
  if (u->scheme != "https" && !(u->scheme == "http" && developmentTargets)) {
    return Fail(notConfigured("merchant provider base URL must use https"));
  }
  baseParts p;
  p.host = SignedHost(u->scheme, u->authority);
  // Trailing slashes go, so that a path starting with '/' can follow without doubling it: "/mp//"
  // becomes "/mp", and "/" becomes empty.
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Built from p.host rather than the raw authority, so the URL and the client's host field hold
  // the same text.
  p.base = u->scheme + "://" + p.host + path;
  return p;
}

// All or nothing: the first malformed or reserved header fails the whole set.
Result<egress::Headers> internal::edgeHeaders(const std::map<std::string, std::string>& headers,
                                              std::string_view transport) {
  egress::Headers out;
  // Accept-Encoding too: a merchant's value would switch off the client's own gzip decoding.
  static constexpr std::array<std::string_view, 6> kReserved = {
      "authorization", "host", "idempotency-key", "accept", "user-agent", "accept-encoding"};
  for (const auto& [name, value] : headers) {
    std::string canonical = egress::CanonicalHeaderKey(name);
    // Reserved names are compared in lower case, so no spelling such as "CONTENT-type" gets past
    // the prefixes below.
    std::string folded = LowerASCII(canonical);
    bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return isTokenChar(static_cast<unsigned char>(c));
    });
    // An empty value is refused, and so are CR and LF, which would otherwise end the header line
    // early. Tab and bytes from 0x80 up pass.
    bool valueOK = !value.empty() && std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c >= 0x20 && c <= 0x7E) || c >= 0x80 || c == '\t';
    });
    if (!nameOK || !valueOK) return Fail(notConfigured("an edge header is malformed"));
    bool reserved = folded.starts_with("x-halvane-") || folded.starts_with("x-hv-") ||
                    folded.starts_with("content-") ||
                    std::find(kReserved.begin(), kReserved.end(), folded) != kReserved.end();
    // These names belong to the MCP protocol itself, so they are refused on that transport only.
    if (transport == psp::kMerchantTransportMCP.Text()) {
      reserved = reserved || folded.starts_with("mcp-") || folded == "last-event-id";
    }
    if (reserved) return Fail(notConfigured("edge header " + canonical + " is reserved"));
    out.Set(canonical, value);
  }
  return out;
}

Result<std::shared_ptr<const Client>> New(const ProviderConfig& cfg, std::vector<Option> opts) {
  if (cfg.Provider != psp::kProviderMerchant || !cfg.Merchant) {
    return Fail(notConfigured("merchant provider configuration"));
  }
  const psp::MerchantCredentials& m = *cfg.Merchant;
  // Broken contract schemas stop construction here, before a call could need them to check an
  // answer.
  if (auto v = contractValidators(); !v)
    return Fail(Prefix("merchant: contract schemas", v.error()));

  options o = applyOptions(opts);
  // Zero and negative values both mean "not set". Attempts fall back to 1, which is a single try
  // without a retry.
  if (o.readTimeout <= Duration(0)) o.readTimeout = kDefaultReadTimeout;
  if (o.mutationTimeout <= Duration(0)) o.mutationTimeout = kDefaultMutationTimeout;
  if (o.attempts <= 0) o.attempts = 1;
  if (o.backoff <= Duration(0)) o.backoff = kDefaultBackoff;
  if (o.readBudget <= Duration(0)) o.readBudget = kDefaultReadBudget;
  if (o.mutationBudget <= Duration(0)) o.mutationBudget = kDefaultMutationBudget;

  if (m.Transport != psp::kMerchantTransportREST && m.Transport != psp::kMerchantTransportMCP) {
    return Fail(notConfigured("unknown merchant provider transport " + Quote(m.Transport)));
  }
  if (Status s = canonicalTenant(m.TenantID); !s) return Fail(s.error());
  if (m.SigningSecret.size() < 16) return Fail(notConfigured("merchant provider signing secret"));
  auto parts = baseURL(m.BaseURL, o.egress.DevelopmentTargets);
  if (!parts) return Fail(parts.error());
  auto headers = edgeHeaders(m.EdgeHeaders, m.Transport);
  if (!headers) return Fail(headers.error());
  // An empty token is accepted and stays empty in the state. Otherwise whitespace at either end is
  // refused by the length comparison, and control characters by the loop; a tab inside the token
  // passes.
  if (!m.BearerToken.empty()) {
    bool bad = TrimUnicodeSpace(m.BearerToken).size() != m.BearerToken.size();
    for (unsigned char c : "Bearer " + m.BearerToken) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) bad = true;
    }
    if (bad) return Fail(notConfigured("the bearer token is not a valid header value"));
  }

  egress::Options eo = o.egress;
  eo.Header = std::move(*headers);
  eo.MaxResponseBytes = kAnswerCap;
  // Five seconds above the longer of the two limits: 10 s for reads and 20 s for mutations give 25
  // s here.
  eo.Timeout = std::max(o.readTimeout, o.mutationTimeout) + std::chrono::seconds(5);
  // A certificate left in the caller's egress options is dropped; one is used only when the
  // configuration asks for mTLS, and then it must be o.cert.
  eo.ClientCertificate.reset();
  if (m.MTLS) {
    if (!o.cert) {
      return Fail(notConfigured("mTLS is configured and no client certificate is loaded"));
    }
    eo.ClientCertificate = *o.cert;
  }
  auto http = egress::New(std::move(eo));
  if (!http) return Fail(Prefix("merchant: egress client", http.error()));

  auto c = std::make_shared<internal::clientState>();
  c->tenantID = m.TenantID;
  // The dereference relies on canonicalTenant having accepted the tenant above. A connection id
  // that does not parse is no error and leaves the field at its default.
  c->tenantUUID = *ids::Parse(m.TenantID);
  if (auto conn = ids::Parse(m.ConnectionID)) c->connectionID = *conn;
  c->transport = m.Transport;
  c->base = parts->base;
  // The state only points to its binding and does not own it. The endpoint is set for MCP alone.
  if (m.Transport == psp::kMerchantTransportMCP) {
    c->wire = &internal::mcpBinding();
    c->endpoint = internal::mcpEndpoint(c->base);
  } else {
    c->wire = &internal::restBinding();
  }
  c->host = parts->host;
  // A key the crypto library cannot prepare signs as "v1=" (the merchant refuses the calls).
  if (auto key = HMACSHA256Key::New(m.SigningSecret)) c->secretKey = std::move(*key);
  c->bearer = m.BearerToken;
  if (m.Capabilities) c->caps = *m.Capabilities;  // a deep copy, the currency list included
  c->http = std::move(*http);
  // Collaborators the caller left unset get a default here, so that later code need not test them
  // for null.
  c->rec = o.rec ? o.rec : std::make_shared<discard>();
  c->log = o.log ? o.log : Logger::Default();
  c->clock = o.clock ? o.clock : std::make_shared<tallyvet::clock::Real>();
  c->ids = o.ids ? o.ids : std::make_shared<tallyvet::ids::V7>();
  c->readTimeout = o.readTimeout;
  c->mutationTimeout = o.mutationTimeout;
  c->attempts = o.attempts;
  c->backoff = o.backoff;
  c->sleep = o.sleep ? o.sleep : SleepFunc(SleepCtx);
  c->readBudget = o.readBudget;
  c->mutationBudget = o.mutationBudget;
  c->answers = o.answers ? o.answers : sharedAnswerSlots();
  return internal::clientInternal::make(std::move(c));
}

std::shared_ptr<const Client> internal::clientInternal::make(std::shared_ptr<const clientState> s) {
  return std::shared_ptr<const Client>(new Client(std::move(s)));
}

// The original client keeps its own capabilities. The recorder, clock and id source are shared
// pointers, so both clients go on using the same ones.
std::shared_ptr<const Client> internal::clientInternal::withCapabilities(
    const Client& c, const psp::MerchantCapabilities& caps) {
  auto copy = std::make_shared<clientState>(*c.s_);
  copy->caps = caps;
  return make(std::move(copy));
}

// Follows IsMutation alone: an op it does not count as a mutation gets the read limit.
Duration internal::clientState::timeout(std::string_view op) const {
  return IsMutation(op) ? mutationTimeout : readTimeout;
}

}  // namespace tallyvet::merchant
