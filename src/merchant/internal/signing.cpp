/*
 * Builds what a merchant call is signed and identified with: the HMAC signature, the normalised
 * host, the idempotency key on the wire and the correlation. WireKey and ActionKey are inverses,
 * and both depend on canonicalTenant accepting a single spelling per tenant. The two correlation
 * readers differ in where kind and id come from and share withChannel for the rest.
 */
#include "merchant/internal/signing.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/quote.h"
#include "base/text.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

using namespace internal;

namespace {

bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '-';
}

bool validWireKey(std::string_view k) {
  // The empty test is needed because all_of is true for an empty range.
  return !k.empty() && k.size() <= kMaxWireKey && std::all_of(k.begin(), k.end(), keyChar);
}

// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool validTicket(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(t[0])) return false;
  return std::all_of(t.begin() + 1, t.end(), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

// A port part is digits; an empty port after the colon is allowed, as in URLs.
bool validPort(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<correlation> withChannel(correlation c, const psp::Call* call) {
  // A missing call or an empty channel counts as the system channel, while an unknown channel
  // fails the call.
  std::string channel =
      call != nullptr ? static_cast<const std::string&>(call->Channel) : std::string();
  if (channel.empty()) channel = psp::kChannelSystem.Text();
  if (!psp::Valid(psp::Channel(channel))) {
    return Fail(Wrap(psp::ErrInvalidRequest, "unknown channel " + Quote(channel)));
  }
  c.channel = std::move(channel);
  // A ticket of the wrong shape is left out without an error, so it does not stop the call.
  if (call != nullptr && validTicket(call->ExternalTicket)) c.ticket = call->ExternalTicket;
  return c;
}

}  // namespace

std::string Sign(const HMACSHA256Key& secret, std::string_view timestamp, std::string_view method,
                 std::string_view host, std::string_view path, std::string_view key,
                 std::string_view body) {
  std::string msg;
  // The 5 counts the newlines, one after each field before the body. The field order and these
  // newlines are part of the signed bytes, so changing either changes the signature.
  msg.reserve(timestamp.size() + method.size() + host.size() + path.size() + key.size() +
              body.size() + 5);
  for (std::string_view part : {timestamp, method, host, path, key}) {
    msg += part;
    msg += '\n';
  }
  msg += body;
  // HMAC fails only when the crypto library cannot run at all; the signature is then empty and
  // the merchant refuses the call.
  auto mac = secret.Sum(msg);
  return mac ? "v1=" + HexLower(*mac) : std::string("v1=");
}

std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view method,
                 std::string_view host, std::string_view path, std::string_view key,
                 std::string_view body) {
  return Sign(HMACSHA256Key::New(secret).value_or(HMACSHA256Key()), timestamp, method, host, path,
              key, body);
}

const HMACSHA256Key& ProbeWrongKey() {
  // Allocated once and never freed, so the reference stays valid even while the process exits.
  static const HMACSHA256Key* key =
      new HMACSHA256Key(HMACSHA256Key::New(kProbeWrongKey).value_or(HMACSHA256Key()));
  return *key;
}

// Under https, "Example.COM:443" becomes "example.com" and "example.com:8443" keeps its port.
// Ports are compared as text, and an empty port is dropped together with its colon.
std::string SignedHost(std::string_view scheme, std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  // The last colon outside brackets separates the port.
  std::size_t colon = host_port.rfind(':');
  std::size_t close = host_port.rfind(']');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view candidate = host_port.substr(colon + 1);
    std::string_view before = host_port.substr(0, colon);
    // An unbracketed IPv6 address has more colons before: its last group is no port.
    bool bare_ipv6 = close == std::string_view::npos && before.find(':') != std::string_view::npos;
    if (validPort(candidate) && !bare_ipv6) {
      host = before;
      port = candidate;
    }
  }
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string out = LowerASCII(host);
  // The brackets were removed above, so "::1" and "[::1]" both come out as "[::1]".
  if (out.find(':') != std::string::npos) out = "[" + out + "]";
  bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!port.empty() && !default_port) {
    out += ':';
    out += port;
  }
  return out;
}

Status internal::canonicalTenant(std::string_view tenant_id) {
  auto u = ids::Parse(tenant_id);
  // The comparison with the printed form refuses other spellings of the same UUID. ActionKey
  // compares the prefix byte by byte, so a second spelling would not match.
  if (!u || u->IsNil() || u->String() != tenant_id) {
    return Fail(Wrap(psp::ErrInvalidRequest, "tenant id must be a canonical UUID"));
  }
  return Ok();
}

Result<std::string> WireKey(std::string_view tenant_id, std::string_view key) {
  if (auto st = canonicalTenant(tenant_id); !st) return Fail(st.error());
  if (key.empty()) return Fail(Wrap(psp::ErrInvalidRequest, "idempotency key is required"));
  std::string wire(tenant_id);
  wire += ':';
  wire += key;
  // The limit applies to the whole wire key: the tenant and its colon take 37 characters of
  // kMaxWireKey.
  if (!validWireKey(wire)) {
    return Fail(Wrap(psp::ErrInvalidRequest,
                     "idempotency key does not fit the merchant-provider contract ([A-Za-z0-9:_-], "
                     "at most " +
                         std::to_string(kMaxWireKey) + " characters with the tenant prefix; " +
                         std::to_string(wire.size()) + " given)"));
  }
  return wire;
}

std::pair<std::string, bool> ActionKey(std::string_view tenant_id, std::string_view wire_key) {
  if (!canonicalTenant(tenant_id) || !validWireKey(wire_key)) return {"", false};
  // The length test comes first because it guards the index below, and it also refuses an empty
  // action key. The split is at the tenant's length, so the action key may contain colons itself.
  if (wire_key.size() <= tenant_id.size() + 1 ||
      wire_key.substr(0, tenant_id.size()) != tenant_id || wire_key[tenant_id.size()] != ':') {
    return {"", false};
  }
  return {std::string(wire_key.substr(tenant_id.size() + 1)), true};
}

auto internal::readCorrelation(const Context& ctx) -> Result<correlation> {
  auto call = psp::CallFrom(ctx);
  if (!call) {
    return Fail(Wrap(psp::ErrInvalidRequest,
                     "a merchant provider call needs its correlation (psp.WithCall)"));
  }
  if (!psp::Valid(call->Kind)) {
    return Fail(Wrap(psp::ErrInvalidRequest, "unknown correlation kind " + Quote(call->Kind)));
  }
  auto id = ids::Parse(call->ID);
  if (!id || id->IsNil()) {
    return Fail(Wrap(psp::ErrInvalidRequest, "the correlation id must be a UUID"));
  }
  // withChannel copies what it needs, so the pointer to the local call does not outlive it.
  return withChannel(correlation{call->Kind, *id, "", ""}, &*call);
}

auto internal::actionCorrelation(const Context& ctx, std::string_view action_id)
    -> Result<correlation> {
  auto id = ids::Parse(action_id);
  if (!id || id->IsNil()) {
    return Fail(Wrap(psp::ErrInvalidRequest, "a merchant provider mutation needs its action id"));
  }
  // The call is optional here and supplies only channel and ticket; its own kind and id are
  // ignored in favour of the action's.
  auto call = psp::CallFrom(ctx);
  return withChannel(correlation{"action", *id, "", ""}, call ? &*call : nullptr);
}

}  // namespace tallyvet::merchant
