// The request gate of an MCP session: admission, signing, observation and the answer capture.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/uri.h"
#include "json/scanner.h"
#include "merchant/internal/signing.h"
#include "merchant/internal/state.h"
#include "merchant/mcp/mcp.h"

namespace tallyvet::merchant::internal {

// The common cause behind the gate's refusals. requestBody() and refuse() both wrap it, so a
// caller can tell a request that was held back from one that failed on the network by testing with
// Is.
const Error ErrOutsideProfile = Error::New("merchant: request outside the MCP profile, not sent");

namespace {

// 1u << 20 is 1048576 bytes. A body of exactly that size passes; one byte more is refused.
constexpr std::size_t kMaxRequestBody = 1u << 20;
// The tool call's answer and the streams that resumed it, together: the answer cap of one answer.
constexpr std::size_t kMaxCapture = 1u << 20;
// Upper limit for the DELETE that ends a session. Do() takes the earlier of this and the attempt's
// own deadline.
constexpr Duration kCloseBudget = std::chrono::seconds(2);
// Applies only when the context given to newExchange has no deadline.
constexpr Duration kDefaultDeadline = std::chrono::seconds(20);

// The decoded text of a raw JSON string, or nothing when the raw value is not a string.
std::optional<std::string> stringValue(std::string_view raw) {
  // The values come from objectFields as source text with their quotes still on. The text "2.0" in
  // quotes therefore gives 2.0, while a bare number 2.0 gives nothing.
  raw = TrimASCIISpace(raw);
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  Result<std::string> s = json::Unescape(raw);
  if (!s) return std::nullopt;
  return *s;
}

// Whether raw is an object without members.
bool emptyObject(std::string_view raw) {
  // {} passes, with or without blanks inside. An array, null or {"roots":{}} does not.
  Result<std::map<std::string, std::string>> fields = objectFields(TrimASCIISpace(raw));
  return fields && fields->empty();
}

}  // namespace

// Wraps an answer body: every byte read is also captured by the exchange until it ends, in the
// tool call's answer or, for a resumed stream, in that stream's own capture. A read that would
// take the capture past its cap fails as an answer over the cap does.
class teeBody : public egress::BodyReader {
 public:
  // resumed: the index of the resumed stream in resumed_, or none for the tool call's answer.
  teeBody(std::shared_ptr<const mcpExchange> x, std::unique_ptr<egress::BodyReader> rc,
          std::optional<std::size_t> resumed)
      : x_(std::move(x)), rc_(std::move(rc)), resumed_(resumed) {}
  // Passes the read through and copies what came back. With 1048000 bytes captured, a read of 600
  // would make 1048600, over the cap of 1048576, so the caller gets ErrBodyTooLarge and that chunk
  // is not stored.
  Result<std::size_t> Read(std::span<char> buf) override {
    Result<std::size_t> n = rc_->Read(buf);
    // The lock is taken only after the inner read returns. That read can block on the network, and
    // end() and admit() need the same mutex.
    std::lock_guard lock(x_->mu_);
    // After end() the snapshot has been taken, so late reads still reach their caller but leave no
    // trace in the exchange.
    if (x_->over_) return n;
    if (n && x_->captured_ + *n > kMaxCapture) {
      n = Fail(Wrap(egress::ErrBodyTooLarge,
                    "the tool call's answer and its resumed streams exceed 1048576 bytes"));
    }
    if (n) {
      // The stream is looked up by index on each read, because a later resume can grow the list
      // and move its strings.
      std::string& into = resumed_ ? x_->resumed_[*resumed_] : x_->body_;
      into.append(buf.data(), *n);
      // One counter serves the answer and all resumed streams, which is what makes the cap a joint
      // one.
      x_->captured_ += *n;
    } else if (!x_->readErr_) {
      // The first failure is kept. Later ones are often just its consequences and would hide the
      // cause from readToolResponse.
      x_->readErr_ = n.error();
    }
    return n;
  }
  void Close() override { rc_->Close(); }

 private:
  std::shared_ptr<const mcpExchange> x_;
  std::unique_ptr<egress::BodyReader> rc_;
  std::optional<std::size_t> resumed_;
};

namespace {

// Wraps an answer body so that closing it also releases the request's deadline.
class deadlineBody : public egress::BodyReader {
 public:
  deadlineBody(std::unique_ptr<egress::BodyReader> rc, std::function<void()> release)
      : rc_(std::move(rc)), release_(std::move(release)) {}
  ~deadlineBody() override { Close(); }
  Result<std::size_t> Read(std::span<char> buf) override { return rc_->Read(buf); }
  void Close() override {
    rc_->Close();
    // Close runs again from the destructor after an explicit Close. Clearing release_ after its
    // first use means the deadline is released once.
    if (release_) {
      release_();
      release_ = nullptr;
    }
  }

 private:
  std::unique_ptr<egress::BodyReader> rc_;
  std::function<void()> release_;
};

}  // namespace

mcpExchange::mcpExchange(const merchant::Client& c, std::string tool, bool list, authProbe probe,
                         SteadyTime deadline)
    : c_(c), tool_(std::move(tool)), list_(list), probe_(probe), deadline_(deadline) {}

// Fixes one deadline for all requests of the session. The exchange has to be owned by a
// shared_ptr, because Do() calls shared_from_this() to keep it alive for the bodies it hands out.
std::shared_ptr<mcpExchange> newExchange(const Context& ctx, const merchant::Client& c,
                                         std::string tool, bool list, authProbe probe) {
  SteadyTime deadline = ctx.Deadline().value_or(SteadyClock::now() + kDefaultDeadline);
  return std::make_shared<mcpExchange>(c, std::move(tool), list, probe, deadline);
}

// Must run before the tool call goes out: admit() lets a tools/call through only if its arguments
// and _meta equal these strings.
void mcpExchange::expect(std::string args, std::string meta) {
  std::lock_guard lock(mu_);
  args_ = std::move(args);
  meta_ = std::move(meta);
}

// sent_ is set when the gate admits the call, before the HTTP client gets it. True therefore means
// the merchant may have seen the call, not that it did.
bool mcpExchange::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// With noClose set, admit() refuses the DELETE, so closing the session object leaves the
// merchant's session open. It has to be set before Session::Close.
void mcpExchange::closing(bool noClose) {
  std::lock_guard lock(mu_);
  noClose_ = noClose;
}

// Setting over_ and copying the state happen under one lock. From then on admit() refuses further
// requests and teeBody stops capturing, so the snapshot is consistent and final.
exchangeSnapshot mcpExchange::end() {
  std::lock_guard lock(mu_);
  over_ = true;
  exchangeSnapshot s;
  s.sent = sent_;
  s.callID = callID_;
  s.handshake = handshake_;
  s.call = call_;
  s.resume = resume_;
  s.contentType = contentType_;
  s.body = body_;
  s.resumed = resumed_;
  s.readErr = readErr_;
  s.refused = refused_;
  s.signedParts = signed_;
  return s;
}

// An empty body counts as no body, so admit() can refuse a DELETE or GET with content by testing
// the optional alone.
Result<std::optional<std::string>> requestBody(const egress::Request& req) {
  if (!req.Body || req.Body->empty()) return std::optional<std::string>();
  if (req.Body->size() > kMaxRequestBody) {
    return Fail(Wrap(ErrOutsideProfile, "request too large"));
  }
  return std::optional<std::string>(*req.Body);
}

// The caller must hold mu_, since refused_ is changed here without locking. The error text is
// built first because the reason is then moved into the list that logRefused reports.
Result<requestKind> mcpExchange::refuse(std::string reason) const {
  Error err = Error::Make(ErrOutsideProfile.Text() + " (" + reason + ")", {ErrOutsideProfile});
  refused_.push_back(std::move(reason));
  return Fail(std::move(err));
}

// Sorts a request into its kind or refuses it. The checks and the setting of sent_ share one lock,
// so two tool calls arriving together cannot both pass.
Result<requestKind> mcpExchange::admit(const egress::Request& req,
                                       const std::optional<std::string>& body) const {
  std::lock_guard lock(mu_);
  if (over_) return refuse("after the attempt");
  if (!isEndpoint(c_, req.URL)) return refuse("another URL than the endpoint");
  // Header names ignore case, so the name is folded before the prefix test.
  for (const auto& [name, values] : req.Header) {
    if (LowerASCII(name).starts_with("mcp-param-")) {
      return refuse("an argument mirrored into a header");
    }
  }

  if (req.Method == "POST") {
    // objectFields refuses a repeated key, so a message with two "method" members counts as
    // undecodable and cannot be read one way here and another way by the merchant.
    Result<std::map<std::string, std::string>> msg =
        body ? objectFields(*body)
             : Result<std::map<std::string, std::string>>(Fail(Error::New("no body")));
    std::optional<std::string> version;
    if (msg) {
      if (auto it = msg->find("jsonrpc"); it != msg->end()) version = stringValue(it->second);
    }
    if (!msg || version != "2.0") return refuse("an undecodable message");
    auto member = [&](std::string_view key) -> const std::string* {
      auto it = msg->find(std::string(key));
      return it == msg->end() ? nullptr : &it->second;
    };
    const std::string* methodRaw = member("method");
    const std::string* id = member("id");
    // A message without a method is a response or malformed. Both are refused; the branch only
    // picks the reason that is logged.
    if (methodRaw == nullptr) {
      if (id != nullptr && (member("result") != nullptr || member("error") != nullptr)) {
        return refuse("an answer to a server request");
      }
      return refuse("an undecodable message");
    }
    std::optional<std::string> method = stringValue(*methodRaw);
    if (!method) return refuse("an undecodable message");
    const std::string* params = member("params");

    if (*method == "initialize") {
      // Only the empty capabilities leave the machine.
      if (params != nullptr) {
        // Missing params, missing capabilities and capabilities with any member all end in the
        // refusal below.
        Result<std::map<std::string, std::string>> p = objectFields(TrimASCIISpace(*params));
        if (p) {
          auto caps = p->find("capabilities");
          if (caps != p->end() && emptyObject(caps->second)) return requestKind::handshake;
        }
      }
      return refuse("method outside the profile");
    }
    if (*method == "notifications/initialized" || *method == "server/discover") {
      return requestKind::handshake;
    }
    if (*method == "tools/call") {
      // The params must hold exactly name, arguments and _meta. The last two are compared as
      // bytes, so reordered keys or other spacing inside them also fail the match.
      bool exact = false;
      if (!list_ && !sent_ && id != nullptr && params != nullptr) {
        Result<std::map<std::string, std::string>> p = objectFields(TrimASCIISpace(*params));
        if (p && p->size() == 3 && p->contains("name") && p->contains("arguments") &&
            p->contains("_meta")) {
          exact = stringValue(p->at("name")) == tool_ &&
                  TrimASCIISpace(p->at("arguments")) == args_ &&
                  TrimASCIISpace(p->at("_meta")) == meta_;
        }
      }
      if (!exact) return refuse("a tool call outside the attempt");
      // Marks the one permitted call as used, so a repeat by the client library is refused. The id
      // is kept as raw JSON, 2 or "2", because sameID later compares its type as well as its
      // value.
      sent_ = true;
      callID_ = std::string(TrimASCIISpace(*id));
      return requestKind::call;
    }
    if (*method == "tools/list") {
      // sent_ is not tested here, unlike for tools/call: a listing can take several pages, each
      // its own request.
      if (!list_ || id == nullptr) return refuse("tools/list outside the profile check");
      sent_ = true;
      return requestKind::call;
    }
    return refuse("method outside the profile");
  }
  if (req.Method == "DELETE") {
    // A DELETE with a body is refused, as is any DELETE after closing(true).
    if (body || noClose_) return refuse("DELETE");
    return requestKind::close;
  }
  // A stream the server ended before the response is resumed after its last event: only once
  // the tool call (or a tools/list page) was sent.
  if (req.Method == "GET") {
    // A GET without Last-Event-ID would open a new stream instead of continuing one.
    if (body || !sent_ || req.Header.Get("Last-Event-ID").empty()) return refuse("GET");
    return requestKind::resume;
  }
  return refuse(req.Method);
}

// Keeps the latest outcome per kind: a second handshake request overwrites the first, and a later
// resume an earlier one. The outcome of a close is not recorded.
void mcpExchange::observe(requestKind kind, bool done, int status, std::optional<Error> err) const {
  std::lock_guard lock(mu_);
  outcome* into = nullptr;
  if (kind == requestKind::handshake) into = &handshake_;
  if (kind == requestKind::call) into = &call_;
  if (kind == requestKind::resume) into = &resume_;
  if (into != nullptr) {
    into->done = done;
    into->status = status;
    into->err = std::move(err);
  }
}

// The signature covers the body and path, so the request must be complete before this runs. Do()
// sets the body first for that reason.
void mcpExchange::sign(egress::Request& req, requestKind kind) const {
  const clientState& c = state(c_);
  Time now = c.clock->Now();
  const HMACSHA256Key* key = &c.secretKey;
  std::int64_t ts = now.Unix();
  // The probes alter only the tool call and its resumes. The handshake is signed correctly, so the
  // session can open and the merchant's reaction concerns the call. A stale probe at 1758326400
  // signs 1758325800.
  if (kind == requestKind::call || kind == requestKind::resume) {
    if (probe_ == probeWrongKey) key = &ProbeWrongKey();
    if (probe_ == probeStaleTimestamp) ts -= 600;
  }
  std::string timestamp = std::to_string(ts);
  // Over MCP the key travels inside the tool arguments, so a header of that name is dropped.
  req.Header.Del("Idempotency-Key");
  req.Header.Set("User-Agent", "Halvane (merchant-provider/v1)");
  req.Header.Set("X-Halvane-Timestamp", timestamp);
  Result<URIReference> url = ParseURIReference(req.URL);
  std::string path = url ? url->path : std::string();
  std::string_view body = req.Body ? std::string_view(*req.Body) : std::string_view();
  // The empty argument is the query. isEndpoint() has already refused URLs with one, so the signed
  // text agrees with what is sent.
  req.Header.Set("X-Halvane-Signature", Sign(*key, timestamp, req.Method, c.host, path, "", body));
  {
    std::lock_guard lock(mu_);
    // Once the tool call is signed, what it signed is the one kept.
    if (!signedCall_) signed_ = SignedParts(timestamp, req.Method, c.host, path, "", body);
    // Until this is set, each signed request replaces signed_. If no call goes out, the snapshot
    // therefore holds the last handshake's parts.
    if (kind == requestKind::call) signedCall_ = true;
  }
  // Either branch overrides whatever Authorization header the request arrived with.
  if (!c.bearer.empty()) {
    req.Header.Set("Authorization", "Bearer " + c.bearer);
  } else {
    req.Header.Del("Authorization");
  }
}

// Each request of the session passes through here: size check, admission, deadline, signing,
// sending, then recording the outcome. A refusal returns before anything is sent. Successful
// answers come back wrapped so that reading them also fills the capture.
Result<egress::Response> mcpExchange::Do(const Context& ctx, const egress::Request& req) const {
  Result<std::optional<std::string>> body = requestBody(req);
  if (!body) {
    // A body the gate will not carry is kept off the wire like any refused request.
    if (Is(body.error(), ErrOutsideProfile)) {
      // requestBody() has no access to the exchange, so its refusal is recorded here, under the
      // lock that guards refused_.
      std::lock_guard lock(mu_);
      refused_.push_back("request too large");
    }
    return Fail(body.error());
  }
  Result<requestKind> kind = admit(req, *body);
  if (!kind) return Fail(kind.error());

  SteadyTime deadline = deadline_;
  // With 15 seconds left a close gets 2; with 1 second left it gets 1.
  if (*kind == requestKind::close) deadline = std::min(deadline, SteadyClock::now() + kCloseBudget);
  auto [rctx, release] = WithDeadline(ctx, deadline);

  // The gate works on a copy, so the headers and signature it adds do not show up in the caller's
  // request.
  egress::Request out = req;
  out.Body = *body;
  out.Header.Set("Host", state(c_).host);
  sign(out, *kind);

  Result<egress::Response> resp = state(c_).http->Do(rctx, out);
  if (!resp) {
    // Without a response there is no body to carry the release, so it happens at once. On success
    // deadlineBody takes it over, and the deadline also covers reading the body.
    release();
    observe(*kind, true, 0, resp.error());
    return resp;
  }
  observe(*kind, true, resp->Status, std::nullopt);
  // An answer outside 200 to 299 is not captured; requestFailed judges it by its status alone.
  if (*kind == requestKind::call && !list_ && resp->Status >= 200 && resp->Status <= 299) {
    {
      std::lock_guard lock(mu_);
      contentType_ = resp->Header.Get("Content-Type");
    }
    // The body holds a share in the exchange, so it may be read or closed after the attempt has
    // let go of its own.
    resp->Body = std::make_unique<teeBody>(shared_from_this(), std::move(resp->Body), std::nullopt);
  }
  // A resumed stream is captured beside the answer it resumes; anything else the client refuses.
  if (*kind == requestKind::resume && !list_ && resp->Status >= 200 && resp->Status <= 299 &&
      mediaType(resp->Header.Get("Content-Type")) == "text/event-stream") {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // Index and slot are taken under one lock, so two resumes cannot write into the same string.
      index = resumed_.size();
      resumed_.emplace_back();
    }
    resp->Body = std::make_unique<teeBody>(shared_from_this(), std::move(resp->Body), index);
  }
  resp->Body = std::make_unique<deadlineBody>(std::move(resp->Body), std::move(release));
  return resp;
}

// A base that has no path gets "/" added. One with a path, or one that does not parse, comes back
// unchanged.
std::string mcpEndpoint(std::string_view base) {
  Result<URIReference> u = ParseURIReference(base);
  if (u && u->path.empty()) return std::string(base) + "/";
  return std::string(base);
}

// Decides whether a URL is the configured endpoint. User information, a query or a fragment rules
// it out even when the two strings are equal.
bool isEndpoint(const merchant::Client& client, std::string_view url) {
  const std::string& endpoint = state(client).endpoint;
  Result<URIReference> e = ParseURIReference(endpoint);
  if (!e || !e->authority) return false;
  // The endpoint as written (every request the session makes): the checks below on e alone.
  if (url == endpoint) {
    return e->authority->find('@') == std::string::npos && !e->query && !e->fragment;
  }
  Result<URIReference> u = ParseURIReference(url);
  if (!u || !u->authority) return false;
  // The authority is compared without regard to case, the path exactly: /mcp and /mcp/ are
  // different endpoints.
  return u->scheme == e->scheme && u->authority->find('@') == std::string::npos &&
         LowerASCII(*u->authority) == LowerASCII(*e->authority) && u->path == e->path &&
         !u->query && !u->fragment;
}

// Writes one warning per call with the reasons in the order they arose, for example "GET; DELETE",
// and nothing when the list is empty.
void logRefused(const Context&, const merchant::Client& client,
                const std::vector<std::string>& refused, std::string_view requestID) {
  if (refused.empty()) return;
  std::string joined;
  for (const std::string& r : refused) {
    if (!joined.empty()) joined += "; ";
    joined += r;
  }
  const clientState& c = state(client);
  c.log->Warn("merchant provider MCP request kept off the wire",
              {{"tenant_id", c.tenantID}, {"request_id", requestID}, {"refused", joined}});
}

}  // namespace tallyvet::merchant::internal
