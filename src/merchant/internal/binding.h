// The binding a client speaks: REST or the MCP tool profile, chosen once in New.
//
// The core prepares a call from the operation table and runs the retry loop and the answer
// pipeline the same way for both; it asks its binding for two things only:
//
//   prepare  completes a prepared call with what this binding sends besides the REST fields
//            (over MCP: the tool and its argument bytes, strictly validated). Nothing is sent.
//   attempt  makes one attempt on the wire and reports what came back as a status and a body
//            (an MCP tool result is turned into what the REST binding would have produced).
//
// The MCP binding depends on the core (its records, classification and state); the core knows
// it only through this interface. Bindings are stateless and shared by every client.
#pragma once

#include "merchant/internal/internal.h"

#include "base/context.h"
#include "base/error.h"
#include "merchant/internal/call.h"
#include "psp/psp.h"

namespace tallyvet::merchant {
class Client;
}  // namespace tallyvet::merchant

namespace tallyvet::merchant::internal {

class binding {
 public:
  virtual ~binding() = default;

  virtual Status prepare(callSpec& prepared) const = 0;
  // Attempt n of the call (1 for the first).
  virtual attemptResult attempt(const Context& ctx, const Client& client, int n,
                                const callSpec& prepared) const = 0;
};

// The two bindings (rest.cpp, mcp_attempt.cpp), for New to choose from.
const binding& restBinding();
const binding& mcpBinding();

}  // namespace tallyvet::merchant::internal
