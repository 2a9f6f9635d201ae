// The HTTP layer: libcurl driven on the caller's thread through a multi handle per transfer.
//
// Each client keeps a pool of (multi, easy) handle pairs. A request takes one pair for its
// transfer and gives it back when the transfer is over; the pair's multi handle keeps the
// finished connection, so the next request that takes the pair reuses it. A pair is used by one
// thread at a time, which is what makes the pool safe without sharing libcurl state between
// threads. The caller's thread drives the transfer (curl_multi_perform/curl_multi_poll) when it
// waits for the answer's headers and when it reads the body; a context's end wakes the poll.
//
// One call of Do puts its request on the wire at most once. libcurl sends a request again, on a
// new connection, when a reused connection closes before any answer came: the server may well
// have read and acted on the first one. CURLOPT_PREREQFUNCTION runs right before each request
// goes out, so a second run within one transfer is that silent re-send, and it is aborted: the
// transfer fails as a connection failure, and whether to try again is the caller's decision
// (its attempt count and idempotency rules then see every request that was sent). Connections
// are still reused; only the hidden retry is gone.
//
// Outside development mode the URL host is resolved here (through the guard), the checked
// addresses are pinned with CURLOPT_RESOLVE, and the socket callback connects each address
// libcurl asks for itself, under the dial budget, after the guard's control has passed it; the
// socket then goes to libcurl already connected.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <mutex>

#include "base/duration.h"
#include "base/text.h"
#include "platform/egress/internal.h"

namespace tallyvet::egress {
namespace {

constexpr std::int64_t kDefaultCap = 1048576;
constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxHeaderBytes = 65536;
constexpr std::size_t kMaxIdleHandles = 100;  // one cached connection each
constexpr std::size_t kPauseAt = 256 * 1024;  // unread bytes buffered before the transfer pauses
// libcurl counts its connect timeout from the start of the transfer to the end of the TLS
// handshake: room for the 10 s dial budget and the handshake. The handshake alone is held to
// its own limit (transfer::drive), counted from its first message.
constexpr long kConnectTimeoutMs = 20000;
constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);

// What the TLS layer saw on the connections of one handle pair: a fatal alert sent or
// received, and when the handshake under way (if any) started. libcurl reports a TLS 1.3 alert
// that comes after the handshake (a server refusing the client certificate) only as a failed
// receive; fatalAlert tells it apart from a plain one.
struct tlsWatch {
  std::atomic<bool> fatalAlert{false};
  // Steady-clock nanoseconds since its epoch at the start of the handshake under way; 0 when
  // none is (before the first, and from the moment one is done).
  std::atomic<std::int64_t> handshakeSince{0};
};

struct handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  tlsWatch* tls = nullptr;  // lives as long as the pair: its connections' TLS state points here
};

void destroy(handle& h) {
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  delete h.tls;
  h = {};
}

int tlsWatchIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void onTLSInfo(const SSL* ssl, int where, int ret) {
  auto* w = static_cast<tlsWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsWatchIndex()));
  if (w == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    const std::int64_t now = SteadyClock::now().time_since_epoch().count();
    w->handshakeSince = now != 0 ? now : 1;
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) w->handshakeSince = 0;
  if ((where & SSL_CB_ALERT) != 0 && (ret >> 8) == SSL3_AL_FATAL) w->fatalAlert = true;
}

// Called by libcurl for each new connection's TLS context.
CURLcode onSSLContext(CURL*, void* sslctx, void* p) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, tlsWatchIndex(), p);
  SSL_CTX_set_info_callback(ctx, onTLSInfo);
  // libcurl installs a key-log callback when SSLKEYLOGFILE is set: the session keys of a
  // merchant connection are never written anywhere.
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  return CURLE_OK;
}

struct clientState {
  clientState(bool dev, std::function<bool(const netaddr::Addr&)> isPublic, std::string port,
              std::shared_ptr<const Resolver> resolver)
      : g(dev, std::move(isPublic), std::move(port)),
        dialer(&g, std::move(resolver), connectSocket) {}
  ~clientState() {
    for (handle& h : idle) destroy(h);
  }

  Result<handle> get() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    handle h{curl_multi_init(), curl_easy_init(), new tlsWatch};
    if (h.multi == nullptr || h.easy == nullptr) {
      destroy(h);
      return Fail(Error::New("egress: cannot create an HTTP transfer"));
    }
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  void put(handle h) {
    curl_easy_reset(h.easy);
    std::lock_guard<std::mutex> l(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    destroy(h);
  }

  guard g;
  publicDialer dialer;
  Headers header;
  std::int64_t cap = kDefaultCap;
  Duration timeout = kDefaultTimeout;
  std::optional<ClientCertificate> cert;
  std::string rootCAs;
  std::string caFile;
  std::string caDir;
  Duration handshakeTimeout = kTLSHandshakeTimeout;

  std::mutex mu;
  std::vector<handle> idle;
};

bool curlTLSError(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// The OpenSSL reason at the end of libcurl's error text ("...:SSL routines::wrong version
// number"), in lower case; empty when there is none.
std::string opensslReason(std::string_view errbuf) {
  const std::size_t colon = errbuf.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view why = errbuf.substr(colon + 1);
  while (!why.empty() && why.front() == ' ') why.remove_prefix(1);
  while (!why.empty() && why.back() == ' ') why.remove_suffix(1);
  return LowerASCII(why);
}

// What a certificate check that failed says (an X509_V_ERR_* value).
std::string verifyReason(long v) {
  switch (v) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "the certificate is self-signed";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "the certificate's issuer is unknown (not a trusted CA)";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "the certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "the certificate is for another host name";
    default:
      return std::string("the certificate was not accepted (") + X509_verify_cert_error_string(v) +
             ")";
  }
}

// What a TLS handshake that failed without a certificate verdict says.
std::string handshakeReason(std::string_view errbuf) {
  const std::string why = opensslReason(errbuf);
  const auto has = [&why](std::string_view part) { return why.find(part) != std::string::npos; };
  if (has("wrong version number") || has("packet length too long") || has("http request")) {
    return "the server did not answer in TLS (is it an http:// server?)";
  }
  if (has("unsupported protocol") || has("protocol version") || has("no protocols available")) {
    return "the server offers no TLS version the kit accepts (TLS 1.2 or later)";
  }
  if (has("alert")) return "the server ended the handshake with a TLS alert (" + why + ")";
  if (why.empty()) return "the TLS handshake failed";
  return "the TLS handshake failed (" + why + ")";
}

struct transfer {
  std::shared_ptr<clientState> st;
  handle h;
  Context parent;  // the caller's context
  Context ctx;     // parent bounded by the client's Timeout
  std::function<void()> cancelCtx;
  DoneSubscription wake;
  std::string method;
  std::unique_ptr<CURLU, curlURLFree> url;  // the request's URL, parsed (guard's parseURL)
  std::string prefix;                       // "METHOD URL: " for error texts
  std::string host;  // the URL's host and port (the scheme's default when it has none), for
  std::string port;  // the reasons of failures
  std::string body;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  std::optional<dialSession> dial;
  std::optional<Error> refusal;  // the guard's refusal of a socket
  curl_socket_t preconnected = CURL_SOCKET_BAD;
  char errbuf[CURL_ERROR_SIZE] = {};
  int requestsSent = 0;        // requests libcurl was about to put on the wire (onPrereq)
  bool resendRefused = false;  // it wanted to send the request a second time

  // The answer.
  int status = 0;
  Headers respHeader;
  bool headersDone = false;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  std::string buf;
  std::size_t off = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;

  ~transfer() { releaseHandle(); }

  // Gives the handle back to the pool (an unfinished transfer's connection is closed then).
  // Idempotent; also frees what a request that failed before starting had set up.
  void releaseHandle() {
    wake.Reset();
    if (h.easy != nullptr) {
      curl_multi_remove_handle(h.multi, h.easy);
      st->put(h);
      h = {};
    }
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
    headerList = resolveList = nullptr;
    if (cancelCtx) {
      cancelCtx();
      cancelCtx = nullptr;
    }
  }

  // e, carrying what went wrong at the URL's host and port (nothing when what is empty).
  Error reasoned(const Error& e, std::string what) const {
    if (what.empty()) return e;
    return withReason(e, {host, port, std::move(what)});
  }

  // How far a request that ran out of time before its answer got.
  std::string unansweredReason() const {
    if (requestsSent > 0) return "the request was sent and no answer came in time";
    if (h.tls != nullptr && h.tls->handshakeSince != 0) {
      return "the TLS handshake did not complete in time";
    }
    curl_off_t connected = 0;
    if (h.easy != nullptr) curl_easy_getinfo(h.easy, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected > 0) return "the connection was open and no answer came in time";
    return socketReason(ETIMEDOUT);
  }

  Error contextError() const {
    std::optional<Error> e = parent.Err();
    Error err =
        e ? Error::Make(prefix + e->Text(), {*e})
          : Error::Make(prefix + "client timeout of " + FormatDuration(st->timeout) + " exceeded",
                        {ErrDeadlineExceeded});
    // A deadline before the answer says how far the request got; a cancellation is the
    // caller's own doing.
    if (headersDone || !Is(err, ErrDeadlineExceeded)) return err;
    return reasoned(err, unansweredReason());
  }

  // The words for a failed transfer's result.
  std::string failureReason() const {
    long osErr = 0;
    if (h.easy != nullptr) curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &osErr);
    const std::string socket = socketReason(static_cast<int>(osErr));
    const std::string closed = headersDone
                                   ? "the connection was closed before the whole answer came"
                                   : "the connection was closed without an answer";
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST: return "the host name does not resolve";
      case CURLE_COULDNT_CONNECT:
        return socket.empty() ? "the connection could not be opened" : socket;
      case CURLE_OPERATION_TIMEDOUT: return socketReason(ETIMEDOUT);
      case CURLE_GOT_NOTHING: return closed;
      case CURLE_WEIRD_SERVER_REPLY: return "the answer is not HTTP";
      case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = X509_V_OK;
        if (h.easy != nullptr) curl_easy_getinfo(h.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        // libcurl checks the host name itself, after OpenSSL has accepted the chain; its text
        // says so ("... does not match target host name ...").
        if (std::string_view(errbuf).find("target host name") != std::string_view::npos) {
          return verifyReason(X509_V_ERR_HOSTNAME_MISMATCH);
        }
        return verifyReason(verify);
      }
      case CURLE_SSL_CONNECT_ERROR: return handshakeReason(errbuf);
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (h.tls != nullptr && h.tls->fatalAlert) return handshakeReason(errbuf);
        return socket.empty() ? closed : socket;
      default: break;
    }
    if (curlTLSError(result)) return handshakeReason(errbuf);
    return std::string("the transfer failed (") + curl_easy_strerror(result) + ")";
  }

  Error transferError() const {
    if (ctx.Done()) return contextError();
    if (headerTooLarge) {
      return reasoned(Error::Make(prefix + "response headers exceed " +
                                      std::to_string(kMaxHeaderBytes) + " bytes",
                                  {ErrConnection}),
                      "the answer's headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    if (refusal) return Error::Make(prefix + "dial: " + refusal->Text(), {*refusal});
    if (resendRefused) {
      return reasoned(
          Error::Make(prefix + "connection failed: the connection closed before the answer "
                               "came (the request may have been received; it is not sent "
                               "again)",
                      {ErrConnection}),
          "the connection was closed before the answer came");
    }
    if (result == CURLE_COULDNT_CONNECT && dial && dial->firstError()) {
      const Error& dialed = *dial->firstError();
      const FailureReason* r = ReasonOf(dialed);
      return reasoned(Error::Make(prefix + dialed.Text(), {dialed}),
                      r != nullptr ? r->What : "the connection could not be opened");
    }
    std::string msg = curl_easy_strerror(result);
    if (errbuf[0] != '\0') msg += std::string(" (") + errbuf + ")";
    const Error* kind = &ErrConnection;
    std::string what = "connection failed: ";
    if (result == CURLE_COULDNT_RESOLVE_HOST) {
      kind = &ErrNameResolution;
      what = "name resolution failed: ";
    } else if (curlTLSError(result)) {
      kind = &ErrTLS;
      what = "TLS failure: ";
    } else if (h.tls != nullptr && h.tls->fatalAlert) {
      kind = &ErrTLS;
      what = "TLS failure: fatal alert: ";
    }
    return reasoned(Error::Make(prefix + what + msg, {*kind}), failureReason());
  }

  // Time left of the TLS handshake under way before the answer's headers; none when no
  // handshake is under way.
  std::optional<Duration> handshakeLeft() const {
    if (headersDone || h.tls == nullptr) return std::nullopt;
    const std::int64_t since = h.tls->handshakeSince;
    if (since == 0) return std::nullopt;
    const SteadyTime started{SteadyClock::duration(since)};
    return std::chrono::duration_cast<Duration>(started + st->handshakeTimeout -
                                                SteadyClock::now());
  }

  Error handshakeTimeout() const {
    const std::string limit = FormatDuration(st->handshakeTimeout);
    return reasoned(
        Error::Make(
            prefix + "connection failed: the TLS handshake did not complete within " + limit,
            {ErrConnection}),
        "the TLS handshake did not complete within " + limit);
  }

  // Runs the transfer until done() holds or it finishes; fails when the context ends or a TLS
  // handshake outlasts its limit.
  Status drive(const std::function<bool()>& done) {
    for (;;) {
      if (done() || finished) return Ok();
      if (ctx.Done()) return Fail(contextError());
      int running = 0;
      const CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        return Fail(
            Error::Make(prefix + "connection failed: " + curl_multi_strerror(mc), {ErrConnection}));
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) {
          finished = true;
          result = m->data.result;
        }
      }
      if (done() || finished) return Ok();
      if (ctx.Done()) return Fail(contextError());
      int waitMs = 1000;
      if (const auto left = handshakeLeft()) {
        if (*left <= Duration::zero()) return Fail(handshakeTimeout());
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, ms));
      }
      curl_multi_poll(h.multi, nullptr, 0, waitMs, nullptr);
    }
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<transfer*>(p);
    const size_t len = size * n;
    if (t->headersDone) return len;  // trailers are not kept
    t->headerBytes += len;
    if (t->headerBytes > kMaxHeaderBytes) {
      t->headerTooLarge = true;
      return 0;
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer's headers are dropped.
      t->respHeader = Headers();
      const std::size_t sp = line.find(' ');
      t->status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          t->status = t->status * 10 + (line[i] - '0');
        }
      }
      return len;
    }
    if (line.empty()) {
      if (t->status >= 200) t->headersDone = true;
      return len;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->respHeader.Add(line.substr(0, colon), value);
    return len;
  }

  static size_t onData(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<transfer*>(p);
    const size_t len = size * n;
    t->headersDone = true;
    if (t->off == t->buf.size()) {
      t->buf.clear();
      t->off = 0;
    }
    if (t->buf.size() - t->off >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf.append(data, len);
    return len;
  }

  static curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* sa) {
    auto* t = static_cast<transfer*>(p);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    netaddr::Addr addr;
    int port = 0;
    if (sa->family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa->addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = netaddr::Addr::V4(b);
      port = ntohs(sin->sin_port);
    } else if (sa->family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa->addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      addr = netaddr::Addr::V6(b);
      port = ntohs(sin6->sin6_port);
    } else {
      if (!t->refusal)
        t->refusal = Wrap(ErrTargetRefused, "network family " + std::to_string(sa->family));
      return CURL_SOCKET_BAD;
    }
    // The address libcurl is about to connect passes the guard, or no socket is opened.
    const std::string address = joinHostPort(addr.String(), std::to_string(port));
    if (auto ok = t->st->g.control("tcp", address); !ok) {
      if (!t->refusal) t->refusal = ok.error();
      return CURL_SOCKET_BAD;
    }
    if (t->st->g.dev()) {
      return socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
    }
    if (!t->dial) return CURL_SOCKET_BAD;
    auto fd = t->dial->attempt(t->ctx, addr);
    if (!fd) return CURL_SOCKET_BAD;
    t->preconnected = *fd;
    return *fd;
  }

  // Right before libcurl sends the request on a connection: the first time is the request, any
  // later time within the same transfer is libcurl re-sending it, which is refused.
  static int onPrereq(void* p, char*, char*, int, int) {
    auto* t = static_cast<transfer*>(p);
    if (++t->requestsSent > 1) {
      t->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static int onSockopt(void* p, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<transfer*>(p);
    return fd == t->preconnected ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }
};

// The raw answer body: the transfer's buffered bytes, driving it for more.
class transferBody : public BodyReader {
 public:
  explicit transferBody(std::unique_ptr<transfer> t) : t_(std::move(t)) {}

  Result<std::size_t> Read(std::span<char> out) override {
    transfer& t = *t_;
    if (closed_) return Fail(Error::New("egress: read on closed body"));
    if (t.failure) return Fail(*t.failure);
    for (;;) {
      if (t.off < t.buf.size()) {
        if (out.empty()) return std::size_t{0};
        const std::size_t n = std::min(out.size(), t.buf.size() - t.off);
        std::memcpy(out.data(), t.buf.data() + t.off, n);
        t.off += n;
        return n;
      }
      if (t.finished) {
        if (t.result != CURLE_OK) {
          t.failure = t.transferError();
          t.releaseHandle();
          return Fail(*t.failure);
        }
        t.releaseHandle();  // all read: the connection goes back for reuse
        return std::size_t{0};
      }
      if (t.paused) {
        t.paused = false;
        curl_easy_pause(t.h.easy, CURLPAUSE_CONT);
        continue;
      }
      if (auto st = t.drive([&t] { return t.off < t.buf.size(); }); !st) {
        t.failure = st.error();
        t.releaseHandle();
        return Fail(*t.failure);
      }
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    t_->releaseHandle();
    t_->buf.clear();
    t_->off = 0;
  }

  ~transferBody() override { Close(); }

 private:
  std::unique_ptr<transfer> t_;
  bool closed_ = false;
};

bool tokenString(std::string_view s) { return validHeaderName(s); }

// The body length an answer declares: -1 when it declares none. A length too large for 63 bits
// is larger than any cap and reads as the largest one. Every Content-Length field and every
// element of a comma-separated list must be a decimal number, and all must agree; anything else
// leaves the answer without a trustworthy end, which fails it (the text says why).
std::expected<std::int64_t, std::string> declaredLength(const Headers& header) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> length;
  for (const std::string& field : header.Values("Content-Length")) {
    std::string_view rest = field;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      std::int64_t v = 0;
      bool digits = !item.empty();
      for (char c : item) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        const int d = c - '0';
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
      }
      if (!digits) return std::unexpected("malformed Content-Length " + Quote(field));
      if (length && *length != v) {
        return std::unexpected("conflicting Content-Length values " + Quote(field));
      }
      length = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length.value_or(-1);
}

class curlClient : public Client {
 public:
  explicit curlClient(std::shared_ptr<clientState> st) : st_(std::move(st)) {}

  Result<Response> Do(const Context& ctx, const Request& req) const override {
    auto parts = parseURL(req.URL);
    if (!parts) return Fail(parts.error());
    if (auto ok = st_->g.checkURL(*parts); !ok) return Fail(ok.error());
    if (!tokenString(req.Method))
      return Fail(Error::New("egress: invalid method " + Quote(req.Method)));
    for (const auto& [name, values] : req.Header) {
      if (!validHeaderName(name))
        return Fail(Error::New("egress: invalid header name " + Quote(name)));
      if (name != "Host" && reservedHeader(name)) {
        return Fail(Error::New("egress: header " + name + " cannot be set"));
      }
      for (const std::string& v : values) {
        if (!validHeaderValue(v))
          return Fail(Error::New("egress: invalid value for header " + name));
      }
    }

    auto t = std::make_unique<transfer>();
    t->st = st_;
    t->parent = ctx;
    std::tie(t->ctx, t->cancelCtx) = WithTimeout(ctx, st_->timeout);
    t->method = req.Method;
    t->url = std::move(parts->handle);
    t->prefix = req.Method + " " + req.URL + ": ";
    t->host = parts->host;
    t->port = !parts->port.empty() ? parts->port : parts->scheme == "http" ? "80" : "443";

    if (!st_->g.dev()) {
      const std::string port = parts->port.empty() ? "443" : parts->port;
      auto session = st_->dialer.resolve(t->ctx, "tcp", joinHostPort(parts->host, port));
      if (!session) {
        if (t->ctx.Done()) return Fail(t->contextError());
        Error e = Error::Make(t->prefix + session.error().Text(), {session.error()});
        if (Is(e, ErrTargetRefused)) return Fail(e);
        return Fail(t->reasoned(e, Is(e, ErrNameResolution) ? "the host name does not resolve"
                                                            : "the host name has no address"));
      }
      if (!netaddr::ParseAddr(parts->host)) {
        // Pin the checked addresses: libcurl connects to these and resolves nothing itself.
        // The name is pinned with and without a final dot, the form libcurl looks up being the
        // URL's own.
        std::string addrs;
        for (const candidate& c : session->candidates()) {
          if (!addrs.empty()) addrs += ",";
          addrs += c.addr.Is6() ? "[" + c.addr.String() + "]" : c.addr.String();
        }
        std::string bare = parts->host;
        if (!bare.empty() && bare.back() == '.') bare.pop_back();
        for (const std::string& name : {bare, bare + "."}) {
          const std::string entry = name + ":" + port + ":" + addrs;
          curl_slist* l = curl_slist_append(t->resolveList, entry.c_str());
          if (l == nullptr) return Fail(Error::New("egress: out of memory"));
          t->resolveList = l;
        }
      }
      t->dial.emplace(std::move(*session));
    }

    auto h = st_->get();
    if (!h) return Fail(h.error());
    t->h = *h;
    if (auto ok = configure(*t, req); !ok) return Fail(ok.error());

    CURLM* multi = t->h.multi;
    if (curl_multi_add_handle(multi, t->h.easy) != CURLM_OK) {
      return Fail(
          Error::Make(t->prefix + "connection failed: cannot start the transfer", {ErrConnection}));
    }
    t->wake = t->ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    transfer* tp = t.get();
    if (auto st = t->drive([tp] { return tp->headersDone; }); !st) return Fail(st.error());
    if (t->finished && t->result != CURLE_OK) return Fail(t->transferError());

    Response resp;
    resp.Status = t->status;
    if (resp.Status == 0) {
      long code = 0;
      curl_easy_getinfo(t->h.easy, CURLINFO_RESPONSE_CODE, &code);
      resp.Status = static_cast<int>(code);
    }
    resp.Header = std::move(t->respHeader);
    long version = 0;
    curl_easy_getinfo(t->h.easy, CURLINFO_HTTP_VERSION, &version);
    resp.Protocol = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2"
                    : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                                       : "HTTP/1.1";
    const bool noBody = req.Method == "HEAD" || resp.Status == 204 || resp.Status == 304;
    // Only gzip is decoded, and only when the client asked for it; any other encoding comes
    // back as it was sent.
    const bool gunzip = !noBody && !has(req, "Accept-Encoding") && gzipEncoded(resp.Header);
    auto length = declaredLength(resp.Header);
    if (!length) {
      return Fail(Error::Make(t->prefix + "connection failed: " + length.error(), {ErrConnection}));
    }
    const std::int64_t declared = *length;
    resp.ContentLength = noBody ? std::max<std::int64_t>(declared, 0) : gunzip ? -1 : declared;
    if (t->finished) t->releaseHandle();
    // A declared length over the cap fails the first read, whatever the encoding says.
    const bool declaredTooLarge = !noBody && declared > st_->cap;
    std::string prefix = t->prefix;
    std::unique_ptr<BodyReader> body = std::make_unique<transferBody>(std::move(t));
    if (gunzip) body = gunzipBody(std::move(body), std::move(prefix));
    resp.Body = std::make_unique<cappedBody>(std::move(body), st_->cap, declaredTooLarge);
    return resp;
  }

 private:
  // Whether the request carries the header, itself or from the client's configured ones.
  bool has(const Request& req, std::string_view name) const {
    return req.Header.Has(name) || st_->header.Has(name);
  }

  Status configure(transfer& t, const Request& req) const {
    CURL* e = t.h.easy;
    curl_easy_setopt(e, CURLOPT_CURLU, t.url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &transfer::onSockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    t.h.tls->fatalAlert = false;
    t.h.tls->handshakeSince = 0;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.h.tls);
    if (t.resolveList != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolveList);
    // The HTTP layer decodes nothing: it would decode every encoding it knows and fail on the
    // others. The client asks for gzip itself (below) and decodes only that (Do).
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);

    if (st_->cert) {
      curl_blob chain{const_cast<char*>(st_->cert->ChainPEM.data()), st_->cert->ChainPEM.size(),
                      CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(st_->cert->KeyPEM.data()), st_->cert->KeyPEM.size(),
                    CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &chain);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!st_->rootCAs.empty()) {
      curl_blob roots{const_cast<char*>(st_->rootCAs.data()), st_->rootCAs.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    }
    if (!st_->caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, st_->caFile.c_str());
    if (!st_->caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, st_->caDir.c_str());

    // Method and body.
    if (req.Body) t.body = *req.Body;
    if (req.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.Body || req.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    } else if (req.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }

    // Headers: the request's (with the configured ones merged in), and none of libcurl's own
    // defaults the caller did not ask for.
    auto add = [&t](const std::string& line) {
      curl_slist* l = curl_slist_append(t.headerList, line.c_str());
      if (l == nullptr) return false;
      t.headerList = l;
      return true;
    };
    bool ok = true;
    std::string line;
    auto addAll = [&](const std::string& name, const std::vector<std::string>& values) {
      for (const std::string& v : values) {
        line.assign(name);
        line += v.empty() ? ";" : ": ";
        line += v;
        ok = ok && add(line);
      }
    };
    // The request's headers and the configured ones it does not carry, in name order.
    auto mine = req.Header.begin();
    auto configured = st_->header.begin();
    while (mine != req.Header.end() || configured != st_->header.end()) {
      if (configured == st_->header.end() ||
          (mine != req.Header.end() && mine->first <= configured->first)) {
        if (configured != st_->header.end() && mine->first == configured->first) ++configured;
        addAll(mine->first, mine->second);
        ++mine;
      } else {
        addAll(configured->first, configured->second);
        ++configured;
      }
    }
    if (!has(req, "Accept-Encoding")) ok = ok && add("Accept-Encoding: gzip");
    if (!has(req, "Accept")) ok = ok && add("Accept:");
    if (!has(req, "Expect")) ok = ok && add("Expect:");
    if (!has(req, "Content-Type")) ok = ok && add("Content-Type:");
    if (!ok) return Fail(Error::New("egress: out of memory"));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return Ok();
  }

  std::shared_ptr<clientState> st_;
};

}  // namespace

Result<std::shared_ptr<Client>> New(Options opts) {
  if (opts.DevelopmentTargets && opts.Env != "development") return Fail(ErrDevelopmentTargets);
  if (opts.MaxResponseBytes < 0) {
    return Fail(
        Error::New("egress: negative response cap " + std::to_string(opts.MaxResponseBytes)));
  }
  if (opts.MaxResponseBytes == 0) opts.MaxResponseBytes = kDefaultCap;
  if (opts.Timeout < Duration::zero()) {
    return Fail(Error::New("egress: negative timeout " + FormatDuration(opts.Timeout)));
  }
  if (opts.Timeout == Duration::zero()) opts.Timeout = kDefaultTimeout;
  if ((!opts.CAFile.empty() || !opts.CADir.empty()) && !opts.DevelopmentTargets) {
    return Fail(
        Error::New("egress: a CA file or folder of its own is for development targets only"));
  }
  if (!opts.CAFile.empty()) {
    struct stat fst {};
    if (stat(opts.CAFile.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) ||
        access(opts.CAFile.c_str(), R_OK) != 0) {
      return Fail(
          Error::New("egress: the CA file " + Quote(opts.CAFile) + " is not a readable file"));
    }
  }
  if (!opts.CADir.empty()) {
    struct stat dst {};
    if (stat(opts.CADir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
      return Fail(Error::New("egress: the CA folder " + Quote(opts.CADir) + " is not a folder"));
    }
  }
  if (opts.ClientCertificate) {
    if (opts.ClientCertificate->ChainPEM.empty() || opts.ClientCertificate->KeyPEM.empty()) {
      return Fail(Error::New("egress: the client certificate needs its chain and private key"));
    }
    if (auto ok = checkClientCertificate(*opts.ClientCertificate); !ok) return Fail(ok.error());
  }
  Headers header;
  for (const auto& [rawName, values] : opts.Header) {
    if (!validHeaderName(rawName)) {
      return Fail(Error::New("egress: invalid header name " + Quote(rawName)));
    }
    const std::string name = CanonicalHeaderKey(rawName);
    if (reservedHeader(name)) return Fail(Error::New("egress: header " + name + " cannot be set"));
    for (const std::string& v : values) {
      if (!validHeaderValue(v)) return Fail(Error::New("egress: invalid value for header " + name));
      header.Add(name, v);
    }
  }

  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl opens the file named by SSLKEYLOGFILE when it starts, to write the keys of every
    // TLS session into it. This program never logs TLS keys: the variable is dropped before
    // libcurl starts (and every TLS context drops the key-log callback, onSSLContext).
    ::unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });

  auto st = std::make_shared<clientState>(
      opts.DevelopmentTargets, opts.Testing.Public, opts.Testing.Port,
      opts.Testing.Resolver ? opts.Testing.Resolver : SystemResolver());
  st->header = std::move(header);
  st->cap = opts.MaxResponseBytes;
  st->timeout = opts.Timeout;
  st->cert = std::move(opts.ClientCertificate);
  st->rootCAs = std::move(opts.Testing.RootCAsPEM);
  st->caFile = std::move(opts.CAFile);
  st->caDir = std::move(opts.CADir);
  if (opts.Testing.TLSHandshakeTimeout > Duration::zero())
    st->handshakeTimeout = opts.Testing.TLSHandshakeTimeout;
  return std::shared_ptr<Client>(std::make_shared<curlClient>(std::move(st)));
}

}  // namespace tallyvet::egress
