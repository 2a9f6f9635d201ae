// The client's state and the one door to it.
//
// A Client (client.h) shows only what callers use; its state, fixed by New and only read
// afterwards, lives here, and the client's own machinery reaches it through clientInternal (and
// the state() shorthand), as the live check does for the two operations with internal types.
#pragma once

#include "merchant/internal/internal.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "merchant/client.h"
#include "merchant/options.h"
#include "merchant/recorder.h"
#include "platform/clock/clock.h"
#include "platform/egress/egress.h"
#include "platform/ids/ids.h"
#include "psp/psp.h"

namespace tallyvet::merchant::internal {

class answerSlots;
class binding;
struct correlation;
enum authProbe : int;

// The client's state, fixed by New and only read afterwards.
struct clientState {
  std::string tenantID;
  ids::UUID tenantUUID;
  ids::UUID connectionID;
  psp::MerchantTransport transport;
  const binding* wire = nullptr;  // the transport's binding (binding.h)
  std::string base;
  std::string endpoint;  // MCP transport only
  std::string host;
  HMACSHA256Key secretKey;  // the signing secret, made ready for signing
  std::string bearer;
  std::optional<psp::MerchantCapabilities> caps;
  std::shared_ptr<egress::Client> http;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<Logger> log;
  std::shared_ptr<tallyvet::clock::Clock> clock;
  std::shared_ptr<tallyvet::ids::Generator> ids;
  Duration readTimeout{0};
  Duration mutationTimeout{0};
  int attempts = 1;
  Duration backoff{0};
  SleepFunc sleep;
  Duration readBudget{0};
  Duration mutationBudget{0};
  std::shared_ptr<answerSlots> answers;

  // The per-attempt deadline of an operation.
  Duration timeout(std::string_view op) const;
};

// The one door through which the client's own machinery and the live check reach what a Client
// does not show: its state, a copy with the declared capabilities, and the two operations that
// take internal types (the signature probe's describe and one page of the attempt listing).
class clientInternal {
 public:
  // A client over s; only New makes one.
  static std::shared_ptr<const Client> make(std::shared_ptr<const clientState> s);
  static const clientState& state(const Client& c) { return *c.s_; }

  // A copy of c that knows the capabilities the merchant declared (the currency list copied
  // too): the same endpoint, credentials, HTTP client, recorder, clock, ids and budgets.
  static std::shared_ptr<const Client> withCapabilities(const Client& c,
                                                        const psp::MerchantCapabilities& caps);

  // describe with the given correlation and, for the signature check, a deliberate fault.
  static Answer<psp::MerchantDescription> describe(const Client& c, const Context& ctx,
                                                   const correlation& corr, authProbe probe);
  // One page of payment attempts changed since updatedSince (limit clamped to 1-200).
  static Result<psp::AttemptPage> listPaymentAttempts(const Client& c, const Context& ctx,
                                                      const Time& updatedSince,
                                                      std::string_view cursor, int limit,
                                                      const correlation& corr);
};

// The state of a client, for the client's own machinery.
inline const clientState& state(const Client& c) { return clientInternal::state(c); }

inline std::shared_ptr<const Client> withCapabilities(const Client& c,
                                                      const psp::MerchantCapabilities& caps) {
  return clientInternal::withCapabilities(c, caps);
}

// The normalised base URL and the signed host.
struct baseParts {
  std::string base;
  std::string host;
};
Result<baseParts> baseURL(std::string_view raw, bool developmentTargets);
// The merchant's edge headers, checked and in canonical form.
Result<egress::Headers> edgeHeaders(const std::map<std::string, std::string>& headers,
                                    std::string_view transport);

}  // namespace tallyvet::merchant::internal
