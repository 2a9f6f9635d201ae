// The input of a conformance run.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "merchant/options.h"
#include "merchant/signed.h"
#include "platform/clock/clock.h"
#include "platform/ids/ids.h"
#include "psp/psp.h"

namespace tallyvet::conformance {

// The sandbox signing secret the platform issues starts with this prefix; the production secret
// with the other. The kit signs and seals only with a sandbox secret.
inline constexpr std::string_view SandboxSecretPrefix = "hvsbx_";
inline constexpr std::string_view ProductionSecretPrefix = "hvlv_";
static_assert(SandboxSecretPrefix.size() == 6 && SandboxSecretPrefix.back() == '_');
static_assert(ProductionSecretPrefix.size() == 5 && ProductionSecretPrefix.back() == '_');

inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(2);
inline constexpr Duration kDefaultSettleTimeout = std::chrono::seconds(120);

struct Config {
  // Tenant id, transport, base URL, signing secret, bearer token, edge headers and the mutual-TLS
  // flag. Its capabilities are ignored: the kit clears them.
  psp::MerchantCredentials Credentials;
  // Client options, appended after the kit's own.
  std::vector<merchant::Option> Options;
  // The sandbox fixture; SubscriptionRef may be empty.
  psp::MerchantFixture Fixture;
  // A value at or below zero takes its default: kDefaultPollInterval, kDefaultSettleTimeout,
  // and the client's merchant::kDefaultReadBudget and kDefaultMutationBudget.
  Duration PollInterval{0};             // wait between two reads of a pending outcome
  Duration SettleTimeout{0};            // how long a pending outcome may stay pending
  Duration ReadBudget{0};               // latency budget of a read call
  Duration MutationBudget{0};           // latency budget of a refund or cancellation
  std::shared_ptr<clock::Clock> Clock;  // the system clock in local time
  std::shared_ptr<ids::Generator> IDs;  // UUID version 7
  merchant::SleepFunc Sleep;            // waits the duration or until the context ends
  // Once the run is over, called for each failed line whose call carried the merchant's own
  // words (merchant/words.h), in report order, with the words as they may be shown (the run's
  // signing secret, bearer token and edge header values removed, then reduced to staff text).
  // They are never part of the report.
  std::function<void(std::string_view line, std::string_view words)> MerchantSaid;
  // Once the run is over, called when the live check's describe was refused with 401 or 403,
  // with that status and what the call signed (never the secret or the signature).
  std::function<void(int status, const merchant::SignedRequest& signedRequest)> SignatureRefused;
};

}  // namespace tallyvet::conformance
