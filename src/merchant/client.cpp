/*
 * Turns a provider configuration into a read-only client, or into an error before any client
 * exists. New fills in default limits, checks the credentials, sends the base URL through baseURL
 * and the extra headers through edgeHeaders, builds the HTTP client and only then fills the state.
 * baseURL splits the address with parseAbsolute and has hostName test the authority, so the stored
 * base and host come from one parse. withCapabilities makes a changed copy, since a built client
 * is handed out as const.
 */
#include "merchant/client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/quote.h"
#include "merchant/answer_slots.h"
#include "merchant/schema.h"
#include "merchant/signing.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

constexpr std::int64_t kAnswerCap = 1048576;

Error notConfigured(std::string_view detail) {
  return Wrap(psp::ErrCredentialsNotConfigured, detail);
}

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && asciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether a path byte may stay as it is in an escaped path.
bool pathSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  // The percent sign can count as safe only because parseAbsolute has already checked the two hex
  // digits after it; without that check a stray one would pass through unescaped.
  return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

struct parsedURL {
  std::string scheme;
  std::string authority;
  std::string path;
  // The flags record that the delimiter was there, even with nothing beside it: a URL ending in a
  // bare question mark sets hasQuery, and baseURL refuses it like one with a full query.
  bool hasUser = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Parses an absolute URL with an authority ("scheme://authority/path?query#fragment").
std::optional<parsedURL> parseAbsolute(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  parsedURL u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    s = s.substr(0, hash);
  }
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The query is cut before the authority is looked for, which keeps its slashes and at signs out
  // of the split: "//host?a=/b" gives the authority "host" and an empty path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;  // opaque or without authority
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  // The last at sign ends the user info, so an at sign inside the user info cannot become part of
  // the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    authority = authority.substr(at + 1);
  }
  u.authority = std::string(authority);
  // The escaped path: valid escapes stay, every other unsafe byte is escaped.
  std::string escaped;
  for (std::size_t i = 0; i < u.path.size(); i++) {
    unsigned char c = static_cast<unsigned char>(u.path[i]);
    if (c == '%') {
      // Both digits must lie inside the path: in "/a%2" the sign is at index 2 of 4 bytes, 2 + 2
      // reaches the end and the URL is refused, while "/a%20" passes.
      if (i + 2 >= u.path.size() || !isHex(u.path[i + 1]) || !isHex(u.path[i + 2])) {
        return std::nullopt;
      }
    }
    if (pathSafe(c)) {
      escaped += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  u.path = std::move(escaped);
  return u;
}

// The host name of an authority without its port, and whether the port part is well formed.
std::optional<std::string> hostName(std::string_view authority) {
  // A bracketed host is an IPv6 literal, whose own colons must not be taken for the port
  // separator. "[::1]:8443" gives "::1"; anything but a colon right after the bracket is refused.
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

auto internal::baseURL(std::string_view raw, bool developmentTargets) -> Result<baseParts> {
  std::optional<parsedURL> u = parseAbsolute(trimSpace(raw));
  std::optional<std::string> name;
  if (u && !u->authority.empty()) name = hostName(u->authority);
  // The host name is tested apart from the authority, because an authority of ":443" is not empty
  // and yet names no host.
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
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The same host text goes into both fields, so base and host cannot disagree. Trailing slashes
  // are gone by here: a path of "/api//" ends as "/api", and "/" as nothing.
  p.base = u->scheme + "://" + p.host + path;
  return p;
}

// The first malformed or reserved header fails the whole set, so none is dropped silently.
// Reserved names are compared in lower case, which makes the spelling in the configuration
// irrelevant.
Result<egress::Headers> internal::edgeHeaders(const std::map<std::string, std::string>& headers,
                                    std::string_view transport) {
  egress::Headers out;
  static constexpr std::array<std::string_view, 5> kReserved = {
      "authorization", "host", "idempotency-key", "accept", "user-agent"};
  for (const auto& [name, value] : headers) {
    std::string canonical = egress::CanonicalHeaderKey(name);
    std::string folded = lower(canonical);
    bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return isTokenChar(static_cast<unsigned char>(c));
    });
    // Tabs and bytes from 0x80 up are allowed, but other control characters are not, so a value
    // cannot carry a line break that would end the header early.
    bool valueOK = !value.empty() && std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c >= 0x20 && c <= 0x7E) || c >= 0x80 || c == '\t';
    });
    if (!nameOK || !valueOK) return Fail(notConfigured("an edge header is malformed"));
    bool reserved = folded.starts_with("x-halvane-") || folded.starts_with("x-hv-") ||
                    folded.starts_with("content-") ||
                    std::find(kReserved.begin(), kReserved.end(), folded) != kReserved.end();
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
  if (auto v = contractValidators(); !v) return Fail(Prefix("merchant: contract schemas", v.error()));

  options o = applyOptions(opts);
  // Zero and negative settings both count as unset and take the default, so these limits are all
  // positive in a built client.
  if (o.readTimeout <= Duration(0)) o.readTimeout = std::chrono::seconds(5);
  if (o.mutationTimeout <= Duration(0)) o.mutationTimeout = std::chrono::seconds(20);
  if (o.attempts <= 0) o.attempts = 1;
  if (o.backoff <= Duration(0)) o.backoff = std::chrono::milliseconds(200);
  if (o.readBudget <= Duration(0)) o.readBudget = std::chrono::milliseconds(2500);
  if (o.mutationBudget <= Duration(0)) o.mutationBudget = std::chrono::seconds(10);

  if (m.Transport != psp::kMerchantTransportREST && m.Transport != psp::kMerchantTransportMCP) {
    return Fail(notConfigured("unknown merchant provider transport " + Quote(m.Transport)));
  }
  if (Status s = canonicalTenant(m.TenantID); !s) return Fail(s.error());
  if (m.SigningSecret.size() < 16) return Fail(notConfigured("merchant provider signing secret"));
  auto parts = baseURL(m.BaseURL, o.egress.DevelopmentTargets);
  if (!parts) return Fail(parts.error());
  auto headers = edgeHeaders(m.EdgeHeaders, m.Transport);
  if (!headers) return Fail(headers.error());
  if (!m.BearerToken.empty()) {
    // Space at either end is refused rather than trimmed, so the token stored is exactly the one
    // configured. A tab inside it passes.
    bool bad = trimSpace(m.BearerToken).size() != m.BearerToken.size();
    for (unsigned char c : "Bearer " + m.BearerToken) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) bad = true;
    }
    if (bad) return Fail(notConfigured("the bearer token is not a valid header value"));
  }

  egress::Options eo = o.egress;
  eo.Header = std::move(*headers);
  eo.MaxResponseBytes = kAnswerCap;
  // The transport limit stays five seconds above the longer operation limit, 20 s + 5 s = 25 s
  // with the defaults, so it does not cut off an operation that is still within its own time.
  eo.Timeout = std::max(o.readTimeout, o.mutationTimeout) + std::chrono::seconds(5);
  // A certificate already in the options is dropped here; one is set only when the credentials ask
  // for mTLS, and then a missing one is an error.
  eo.ClientCertificate.reset();
  if (m.MTLS) {
    if (!o.cert) {
      return Fail(notConfigured("mTLS is configured and no client certificate is loaded"));
    }
    eo.ClientCertificate = *o.cert;
  }
  auto http = egress::New(std::move(eo));
  if (!http) return Fail(Prefix("merchant: egress client", http.error()));

  std::shared_ptr<Client> c(new Client());
  c->tenantID = m.TenantID;
  // The dereference has no check of its own and relies on canonicalTenant having accepted the id
  // above. The connection id is treated as optional: one that does not parse leaves the field at
  // its initial value.
  c->tenantUUID = *ids::Parse(m.TenantID);
  if (auto conn = ids::Parse(m.ConnectionID)) c->connectionID = *conn;
  c->transport = m.Transport;
  c->base = parts->base;
  if (m.Transport == psp::kMerchantTransportMCP) {
    // The MCP endpoint: the base when it has a path, else the base with "/".
    std::string_view rest = std::string_view(c->base).substr(c->base.find("://") + 3);
    // The search starts after "://" so that the scheme's slashes do not count: a bare host gains a
    // final slash, a base ending in "/mcp" stays as it is.
    c->endpoint = rest.find('/') != std::string_view::npos ? c->base : c->base + "/";
  }
  c->host = parts->host;
  c->secret = m.SigningSecret;
  c->bearer = m.BearerToken;
  if (m.Capabilities) c->caps = *m.Capabilities;  // a deep copy, the currency list included
  c->http = std::move(*http);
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
  return std::shared_ptr<const Client>(std::move(c));
}

std::shared_ptr<const Client> internal::withCapabilities(const Client& c,
                                                         const psp::MerchantCapabilities& caps) {
  std::shared_ptr<Client> copy(new Client());
  // Only the clientState part is copied, and caps is then replaced on the copy, so holders of c
  // keep the capabilities they had. Members held by shared pointer, such as the recorder, serve
  // both clients.
  static_cast<clientState&>(*copy) = static_cast<const clientState&>(c);
  copy->caps = caps;
  return copy;
}

Duration internal::clientState::timeout(std::string_view op) const {
  return mutation(op) ? mutationTimeout : readTimeout;
}

}  // namespace tallyvet::merchant
