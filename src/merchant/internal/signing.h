// Request authentication, idempotency keys and correlation.
//
// Every request to a merchant is signed with HMAC-SHA256 over its timestamp, method, host, path,
// idempotency key and body. Mutation keys carry the tenant as a prefix so that they are unique
// across tenants. Every call carries a checked correlation (kind, id, channel, ticket).
#pragma once

#include "merchant/internal/internal.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "platform/ids/ids.h"

namespace tallyvet::merchant {

// The fixed MAC key of the wrong-key signature probe: 47 ASCII bytes no merchant is issued.
inline constexpr std::string_view kProbeWrongKey =
    "tallyvet-signature-probe/not-a-signing-secret!!";

// The longest wire idempotency key the contract allows.
inline constexpr std::size_t kMaxWireKey = 255;

// "v1=" and the lower-case hexadecimal HMAC-SHA256 of
// timestamp \n method \n host \n path \n key \n body.
std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view method,
                 std::string_view host, std::string_view path, std::string_view key,
                 std::string_view body);
// The same with the secret made ready once (the client's, or the wrong-key probe's).
std::string Sign(const HMACSHA256Key& secret, std::string_view timestamp, std::string_view method,
                 std::string_view host, std::string_view path, std::string_view key,
                 std::string_view body);

// kProbeWrongKey, made ready once.
const HMACSHA256Key& ProbeWrongKey();

// The host text that is signed and sent: lower case, IPv6 in brackets, the scheme's default
// port dropped.
std::string SignedHost(std::string_view scheme, std::string_view host_port);

// tenant ":" key, checked against the contract's key pattern and length.
Result<std::string> WireKey(std::string_view tenant_id, std::string_view key);

// The inverse of WireKey: the caller key, or false for a key of another tenant or a bad key.
std::pair<std::string, bool> ActionKey(std::string_view tenant_id, std::string_view wire_key);

namespace internal {

// The requested signature fault of a prepared call (the live signature check only).
enum authProbe : int { probeNone = 0, probeWrongKey = 1, probeStaleTimestamp = 2 };

// Passes for the canonical lower-case text of a non-nil UUID.
Status canonicalTenant(std::string_view tenant_id);

struct correlation {
  std::string kind;
  ids::UUID id;
  std::string channel;
  std::string ticket;
};

// The correlation of a read or dry run: from the Call in the context.
Result<correlation> readCorrelation(const Context& ctx);
// The correlation of an executed mutation: the action itself, channel and ticket from the
// context's Call when there is one.
Result<correlation> actionCorrelation(const Context& ctx, std::string_view action_id);

}  // namespace internal

}  // namespace tallyvet::merchant
