/*
 * Decides what the client may contact and what it may put in headers, and defines the errors that
 * report a refusal or failure. A URL is first split by libcurl's parser and judged on scheme and
 * port; the numeric addresses behind it are judged separately, by port and by whether they are
 * public. Development mode keeps only the http or https scheme rule. The host and port helpers are
 * shared by the guard, the dialer and the failure texts, so they agree on how IPv6 addresses are
 * bracketed.
 */
#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/text.h"
#include "platform/egress/internal.h"

namespace tallyvet::egress {

const Error ErrTargetRefused = Error::New("egress: target refused");
// Copies the sentinel above into its chain, so it must stay below it: globals of one source file
// are initialised in order of definition.
const Error ErrNotPublic = Wrap(ErrTargetRefused, "not a public address");
const Error ErrBodyTooLarge = Error::New("egress: response body exceeds the cap");
const Error ErrDevelopmentTargets =
    Error::New("egress: development targets are allowed only with HV_ENV=development");
const Error ErrNameResolution = Error::New("egress: name resolution failed");
const Error ErrTLS = Error::New("egress: TLS failure");
const Error ErrConnection = Error::New("egress: connection failed");

std::string FailureReason::Text() const { return joinHostPort(Host, Port) + ": " + What; }

const FailureReason* ReasonOf(const Error& err) { return As<FailureReason>(err); }

Error ReasonError(FailureReason reason) {
  // The text is built before the move, as the order in which the arguments of one call are
  // evaluated is not fixed.
  std::string text = reason.Text();
  return Error::WithPayload(std::move(reason), std::move(text));
}

// Keeps the text of err and adds the reason as a further cause, so tests for the sentinels inside
// err still match and ReasonOf() finds the reason.
Error withReason(const Error& err, FailureReason reason) {
  return Error::Make(err.Text(), {ReasonError(std::move(reason)), err});
}

// An empty result means there is no plain wording for the code; connectSocket then attaches no
// reason and the error text alone carries the strerror message.
std::string socketReason(int code) {
  switch (code) {
    case ECONNREFUSED: return "the connection was refused (nothing listens on that port)";
    case ECONNRESET: return "the connection was reset";
    case EPIPE:
    case ECONNABORTED: return "the connection was closed";
    case EHOSTUNREACH:
    case ENETUNREACH: return "there is no route to the host";
    case ETIMEDOUT: return "the connection was not accepted in time";
    default: return "";
  }
}

namespace {

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Refusing control characters keeps CR and LF out, so a value cannot end its line and start
// another header. Tab, bytes from 0x80 up and the empty value pass. The loop variable is unsigned
// because a signed char would make those high bytes negative and refuse them.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The comparison is exact, so the name must already be in canonical form: "Te" matches, "te" does
// not.
bool reservedHeader(std::string_view n) {
  static constexpr std::array<std::string_view, 11> kReserved = {"Connection",
                                                                 "Content-Length",
                                                                 "Host",
                                                                 "Keep-Alive",
                                                                 "Proxy-Authenticate",
                                                                 "Proxy-Authorization",
                                                                 "Proxy-Connection",
                                                                 "Te",
                                                                 "Trailer",
                                                                 "Transfer-Encoding",
                                                                 "Upgrade"};
  for (std::string_view r : kReserved) {
    if (n == r) return true;
  }
  return false;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validHeaderName(name)) return std::string(name);
  std::string out(name);
  // True at the start and after each hyphen, so "x-api-KEY" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    c = upper ? UpperASCII(c) : LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

// Splits "host:port" and strips the brackets of an IPv6 host: "[::1]:443" gives "::1" and "443".
// The port is not checked to be a number, and either side may be empty, as in "host:" or ":443".
Result<hostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New("address " + std::string(address) + ": " + std::string(why)));
  };
  hostPort hp;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (address[end + 1] != ':') {
      // "[::1]x" lacks a port, while "[::1]x:1" has a colon in the wrong place.
      return fail(address.find(':', end + 1) == std::string_view::npos
                      ? "missing port in address"
                      : "too many colons in address");
    }
    hp.host = std::string(address.substr(1, end - 1));
    hp.port = std::string(address.substr(end + 2));
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
    // An IPv6 address without brackets is ambiguous: "::1:443" would split at the last colon into
    // "::1" and "443", so it is refused.
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // Catches brackets outside the leading pair, such as "a]b:80" or "[a[b]:80".
  if (hp.host.find_first_of("[]") != std::string::npos ||
      hp.port.find_first_of("[]") != std::string::npos) {
    return fail("unexpected bracket in address");
  }
  return hp;
}

// The reverse of splitHostPort. The host must come without brackets, since one holding a colon
// gets a pair here. The 3 reserved bytes are those brackets and the colon.
std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<urlParts> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, curlURLFree> u(curl_url());
  if (!u) return Fail(Error::New("egress: out of memory"));
  // The path is kept as written (libcurl sends it so: CURLOPT_PATH_AS_IS).
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Fail(Wrap(ErrTargetRefused, "invalid URL " + Quote(url)));
  }
  // A part the URL lacks leaves its string empty. With no flags given, libcurl does not fill in a
  // default port, so an empty port means none was written.
  auto part = [&](CURLUPart p, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v != nullptr) {
      out = v;
      curl_free(v);
    }
  };
  urlParts parts;
  part(CURLUPART_SCHEME, parts.scheme);
  part(CURLUPART_HOST, parts.host);
  part(CURLUPART_PORT, parts.port);
  parts.scheme = LowerASCII(parts.scheme);
  // libcurl returns an IPv6 host in brackets; the rest of the code expects it bare.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return Fail(Wrap(ErrTargetRefused, "invalid URL " + Quote(url)));
  // Moved last because part() reads through u; the caller then owns the parsed handle.
  parts.handle = std::move(u);
  return parts;
}

guard::guard(bool dev, std::function<bool(const netaddr::Addr&)> isPublic, std::string port)
    : dev_(dev), isPublic_(std::move(isPublic)), port_(port.empty() ? "443" : std::move(port)) {}

Status guard::checkURL(const std::string& url) const {
  auto parts = parseURL(url);
  if (!parts) return Fail(parts.error());
  return checkURL(*parts);
}

Status guard::checkURL(const urlParts& parts) const {
  if (dev_) {
    if (parts.scheme != "https" && parts.scheme != "http") {
      return Fail(Wrap(ErrTargetRefused, "scheme " + Quote(parts.scheme)));
    }
    return Ok();
  }
  if (parts.scheme != "https") {
    return Fail(Wrap(ErrTargetRefused, "scheme " + Quote(parts.scheme) + " (https only)"));
  }
  if (!parts.port.empty() && parts.port != port_) {
    return Fail(Wrap(ErrTargetRefused, "port " + parts.port + " (" + port_ + " only)"));
  }
  return Ok();
}

// Expects a numeric address with its port. A host that does not parse as an IP address, a name for
// instance, is refused with ErrNotPublic, which also matches ErrTargetRefused.
Status guard::control(std::string_view /*network*/, std::string_view address) const {
  if (dev_) return Ok();
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Join(ErrTargetRefused, hp.error()));
  if (hp->port != port_) {
    return Fail(Wrap(ErrTargetRefused, "port " + hp->port + " (" + port_ + " only)"));
  }
  auto ip = netaddr::ParseAddr(hp->host);
  // isPublic_ replaces the built-in rule when set; an empty function falls back to
  // netaddr::Public.
  if (!ip || !(isPublic_ ? isPublic_(*ip) : netaddr::Public(ip->Bytes()))) {
    return Fail(Wrap(ErrNotPublic, hp->host));
  }
  return Ok();
}

}  // namespace tallyvet::egress
