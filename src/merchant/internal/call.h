// One prepared call to a merchant and what one attempt of it yields.
//
// An operation prepares a callSpec (method, path, body, key, correlation) that stays fixed for
// every attempt of the call; each attempt on the wire yields an attemptResult, which the
// classification turns into an outcome word, a detail word and an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "merchant/internal/errors.h"
#include "merchant/internal/internal.h"
#include "merchant/internal/signing.h"
#include "merchant/recorder.h"
#include "merchant/signed.h"
#include "platform/ids/ids.h"
#include "psp/psp.h"

namespace tallyvet::merchant {

namespace internal {

// One prepared call, fixed for all its attempts.
struct callSpec {
  Operation op{};
  std::string kind{};    // the answer kind copied into the receipt; may be empty
  std::string method{};  // "GET" or "POST"
  std::string path{};    // below the base URL
  std::string target{};  // the reference the call is about (MCP arguments)
  std::optional<std::string> body{};
  std::string key{};        // wire idempotency key ("Idempotency-Key"); empty for reads
  std::string recordKey{};  // the key written to the call record and log
  correlation corr{};
  authProbe probe = probeNone;
  std::string tool{};  // MCP tool name
  std::string args{};  // MCP tool arguments
};

// What one attempt on the wire yields.
struct attemptResult {
  int attempt = 0;
  ids::UUID requestID{};
  Time start{};
  Time end{};
  int status = 0;  // 0 when no answer arrived
  std::string body{};
  Duration retryAfter{0};
  std::optional<Error> err{};
  bool timedOut = false;
  bool reachedBefore = false;
  bool interrupted = false;
  // MCP binding only.
  bool endpointStatus = false;
  std::string detail{};
  std::optional<internal::violation> violation{};
  bool toolCallSent = false;
  // The merchant's words of an answer without an error envelope (an MCP tool error's text).
  std::string said{};
  // What the attempt's request signed (the tool call's, or the last request's, over MCP).
  std::optional<SignedRequest> signedParts{};
};

}  // namespace internal

}  // namespace tallyvet::merchant
