// One attempt over the MCP binding: one tool call in its own session, through its own gate.
#include "mcpclient/mcpclient.h"
#include "merchant/internal/binding.h"
#include "merchant/internal/retry.h"
#include "merchant/internal/state.h"
#include "merchant/mcp/mcp.h"

namespace tallyvet::merchant::internal {

Result<std::unique_ptr<mcpclient::Session>> mcpConnect(const Context& ctx,
                                                       const merchant::Client& client,
                                                       const mcpExchange& x) {
  mcpclient::Options o;
  o.endpoint = state(client).endpoint;
  o.client = mcpclient::Implementation{"halvane", "merchant-provider/v1"};
  o.http = &x;
  return mcpclient::Session::Connect(ctx, std::move(o));
}

namespace {

attemptResult attemptMCP(const Context& ctx, const Client& client, int n,
                         const callSpec& prepared) {
  const clientState& c = state(client);
  attemptResult r = startAttempt(client, n);
  if (prepared.tool.empty()) {
    r.end = r.start;
    r.err = Wrap(egress::ErrTargetRefused, "the MCP call was not prepared");
    return r;
  }
  auto [actx, release] = WithTimeout(ctx, c.timeout(prepared.op));
  const std::string requestID = r.requestID.String();
  std::shared_ptr<mcpExchange> x = newExchange(actx, client, prepared.tool, false, prepared.probe);
  const std::string meta = mcpMeta(prepared.corr, requestID);
  x->expect(prepared.args, meta);

  libraryCall call;
  auto failed = [&](const Error& err) {
    call.err = err;
    call.jsonRPC = Is(err, mcpclient::ErrJSONRPC);
  };
  Result<std::unique_ptr<mcpclient::Session>> session = mcpConnect(actx, client, *x);
  if (!session) {
    r.end = c.clock->Now();
    failed(session.error());
  } else {
    Result<mcpclient::CallToolResult> res =
        (*session)->CallTool(actx, prepared.tool, prepared.args, meta);
    r.end = c.clock->Now();
    if (res) {
      call.isError = res->isError;
    } else {
      failed(res.error());
    }
    // A session is not closed under a mutation whose answer was not read: closing it would cut
    // the merchant's handler short. It is left to expire, as is one whose attempt timed out.
    bool unread = IsMutation(prepared.op) && x->sent() && !res && !call.jsonRPC;
    x->closing(actx.Done() || unread);
    (void)(*session)->Close(actx);
  }
  exchangeSnapshot s = x->end();
  r.signedParts = s.signedParts;
  logRefused(ctx, client, s.refused, requestID);
  readMCP(r, call, actx.Done(), s);
  release();
  return r;
}

class mcpWire final : public binding {
 public:
  Status prepare(callSpec& prepared) const override { return mcpCall(prepared); }
  attemptResult attempt(const Context& ctx, const Client& client, int n,
                        const callSpec& prepared) const override {
    return attemptMCP(ctx, client, n, prepared);
  }
};

}  // namespace

const binding& mcpBinding() {
  static const mcpWire wire;
  return wire;
}

}  // namespace tallyvet::merchant::internal
