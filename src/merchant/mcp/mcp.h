// The MCP binding: the tool profile, the tool call an operation prepares, the request gate every
// HTTP request of a session passes through, and the reading of a tool call's answer.
//
// Over MCP each attempt is one tool call in its own short-lived session. The session comes from
// mcpclient; every HTTP request it makes goes through an mcpExchange, which admits only what the
// attempt needs (the handshake, exactly one tools/call with exactly the prepared arguments, or
// the tools/list pages of the profile check, the GETs that resume their answer streams, and the
// session's close), signs what it admits, keeps everything else off the wire with a recorded
// reason, and captures the tool call's raw answer: the answer to the tools/call and the event
// streams that resumed it, 1 MiB in all. The answer is then read from that capture, independently
// of the library, and turned into what the REST binding would have produced: a status and a body.
//
// Why the answer is read twice. mcpclient is a generic MCP client: it skips what a session may
// carry beside the response (notifications, server requests, empty events) and reports a failure
// as one error. The binding must judge the merchant under the contract instead, and so reads the
// captured bytes itself, with rules that differ on purpose: repeated keys and trailing data are
// refused, the tool result's structuredContent is kept as the merchant's raw bytes (the answer
// pipeline checks those bytes, not a re-encoding), and a failure is named by which request of
// the session failed and how (a handshake refused, an endpoint status, a tool error with or
// without the contract's envelope). The library's view (libraryCall) is used only to tell a
// result from a JSON-RPC error and a transport failure from a protocol one.
//
// Threading: an mcpExchange belongs to one attempt. Its round trip (Do) may be called from any
// thread the session uses, and its answer bodies read from others; every mutable member is
// guarded by mu_, which is never held across network input or output. expect and closing are
// called by the attempt before and after the session's requests, end once when it is over; after
// end every request is refused.
#pragma once

#include "merchant/internal/internal.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contracts/schemas/corpus.h"
#include "merchant/client.h"
#include "merchant/internal/call.h"
#include "merchant/internal/operations.h"
#include "merchant/signed.h"
#include "platform/egress/egress.h"

namespace tallyvet::mcpclient {
class Session;
}  // namespace tallyvet::mcpclient

namespace tallyvet::merchant::internal {

// The tool profile is the operation table's tool columns (operations.h): each operation's tool,
// the capability that gates it, and its input and answer documents.

// ---- The prepared tool call -----------------------------------------------------------------

// Fills prepared.tool and prepared.args from the operation, target, key and REST body, and
// validates the arguments strictly against the tool's input document. Nothing is sent.
Status mcpCall(callSpec& prepared);

// The _meta object of a tool call or listing (compact JSON): request id, correlation id,
// channel and, when there is one, the external ticket.
std::string mcpMeta(const correlation& corr, std::string_view requestID);

// The argument samples of an operation's tool, each prepared as a real call would be (built
// afresh on every call; a sample the contract's input document refuses is left out).
std::vector<schemas::corpusItem> inputCorpus(psp::Word<OperationTag> op);

// ---- The request gate -----------------------------------------------------------------------

extern const Error ErrOutsideProfile;  // "merchant: request outside the MCP profile, not sent"

// What one request of the session got.
struct outcome {
  bool done = false;
  int status = 0;
  std::optional<Error> err{};
};

// What the exchange holds once the attempt has ended.
struct exchangeSnapshot {
  bool sent = false;
  std::string callID;  // raw JSON of the admitted tools/call's id
  outcome handshake{};
  outcome call{};
  outcome resume{};  // the last GET that resumed the call's answer stream
  std::string contentType;
  std::string body;
  std::vector<std::string> resumed{};  // the event streams that resumed body, in order
  std::optional<Error> readErr{};
  std::vector<std::string> refused{};
  // What the tool call signed, or else the last request signed before it.
  std::optional<SignedRequest> signedParts{};
};

enum class requestKind { handshake = 1, call = 2, close = 3, resume = 4 };

class mcpExchange : public egress::Client, public std::enable_shared_from_this<mcpExchange> {
 public:
  // Use newExchange.
  mcpExchange(const merchant::Client& c, std::string tool, bool list, authProbe probe,
              SteadyTime deadline);

  // The round trip: reads the body, admits or refuses, signs and sends through the client's
  // HTTP client, observes, and captures the tool call's answer.
  Result<egress::Response> Do(const Context& ctx, const egress::Request& req) const override;

  // The argument bytes and _meta the one tools/call must carry exactly.
  void expect(std::string args, std::string meta);
  // Whether a tools/call or tools/list page was admitted.
  bool sent() const;
  // Forbids the session close when noClose.
  void closing(bool noClose);
  // Ends the exchange: every later request is refused, and the tee stops capturing.
  exchangeSnapshot end();

  // Admission by the table of the gate; public for its tests.
  Result<requestKind> admit(const egress::Request& req,
                            const std::optional<std::string>& body) const;

  SteadyTime deadline() const { return deadline_; }

 private:
  friend class teeBody;
  void observe(requestKind kind, bool done, int status, std::optional<Error> err) const;
  void sign(egress::Request& req, requestKind kind) const;
  Result<requestKind> refuse(std::string reason) const;

  const merchant::Client& c_;
  const std::string tool_;
  const bool list_;
  const authProbe probe_;
  const SteadyTime deadline_;
  std::string args_;
  std::string meta_;

  mutable std::mutex mu_;
  mutable bool over_ = false;
  mutable bool noClose_ = false;
  mutable bool sent_ = false;
  mutable std::string callID_;
  mutable outcome handshake_{};
  mutable outcome call_{};
  mutable outcome resume_{};
  mutable std::string contentType_;
  mutable std::string body_;
  mutable std::vector<std::string> resumed_{};
  mutable std::size_t captured_ = 0;  // bytes of body_ and resumed_
  mutable std::optional<Error> readErr_{};
  mutable std::vector<std::string> refused_{};
  mutable std::optional<SignedRequest> signed_{};  // the tool call's, else the last signed
  mutable bool signedCall_ = false;
};

// A fresh exchange for one attempt (tool) or one listing (list). Its deadline is the context's,
// or 20 seconds from now.
std::shared_ptr<mcpExchange> newExchange(const Context& ctx, const merchant::Client& c,
                                         std::string tool, bool list, authProbe probe);

// Opens an MCP session to the client's endpoint whose every request passes through x.
Result<std::unique_ptr<mcpclient::Session>> mcpConnect(const Context& ctx,
                                                       const merchant::Client& client,
                                                       const mcpExchange& x);

// The body of a request as the gate reads it: none for no or an empty body; over 1 MiB refused.
Result<std::optional<std::string>> requestBody(const egress::Request& req);

// The endpoint of a base URL: the base with "/" when its path is empty.
std::string mcpEndpoint(std::string_view base);
// Same scheme, host (any case), escaped path as the endpoint; no user, query or fragment.
bool isEndpoint(const merchant::Client& c, std::string_view url);

// Logs the reasons of refused requests once per attempt.
void logRefused(const Context& ctx, const merchant::Client& c,
                const std::vector<std::string>& refused, std::string_view requestID);

// ---- Reading the answer ---------------------------------------------------------------------

// The raw members of a JSON object, refusing repeated keys and trailing data.
Result<std::map<std::string, std::string>> objectFields(std::string_view raw);

struct toolOutcome {
  bool isError = false;
  std::optional<std::string> structured{};
  // The text of its text content items, joined by a space: the merchant's words of a tool error
  // without an envelope.
  std::string text{};
};
extern const Error ErrNotComplete;  // "a tool result that is not complete (resultType)"
Result<toolOutcome> toolResult(std::string_view raw);

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view header);

// Calls handler with the data of each message event until it returns false or fails. With seen,
// an event whose id is in it is a replay and is skipped, and the ids of the other events are
// added to it.
Status sseMessages(std::string_view stream,
                   const std::function<Result<bool>(std::string_view data)>& handler,
                   std::set<std::string>* seen = nullptr);

struct foundResponse {
  bool found = false;
  bool isError = false;  // a JSON-RPC error answer
  std::string result;    // raw "result"
  bool hasResult = false;
};
// The JSON-RPC response with the call's id in a captured answer: a JSON body, or an event stream
// followed by the streams that resumed it, an event replayed under an id already read skipped.
Result<foundResponse> findResponse(std::string_view contentType, std::string_view body,
                                   std::string_view callID,
                                   const std::vector<std::string>& resumed = {});

// The HTTP status a tool error's code stands for.
int statusOfCode(std::string_view code);

// The library's view of the call: its result (isError) or its error.
struct libraryCall {
  std::optional<bool> isError{};  // set when the library returned a result
  std::optional<Error> err{};
  bool jsonRPC = false;  // err is a JSON-RPC error answer
};

// The failures of the request itself, shared by a tool call and a listing: nothing admitted (the
// handshake's failure), a transport error, a status outside 200-299. True when one filled r.
bool requestFailed(attemptResult& r, const libraryCall& call, bool expired,
                   const exchangeSnapshot& s);
// Fills r from the library's view, the expiry of the attempt and the exchange's snapshot.
void readMCP(attemptResult& r, const libraryCall& call, bool expired, const exchangeSnapshot& s);
void handshakeFailed(attemptResult& r, const libraryCall& call, bool expired,
                     const exchangeSnapshot& s);
void readToolResponse(attemptResult& r, const libraryCall& call, bool expired,
                      const exchangeSnapshot& s);

}  // namespace tallyvet::merchant::internal
