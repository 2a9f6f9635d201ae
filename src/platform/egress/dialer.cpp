/*
 * Turns a network name and a "host:port" string into a connected TCP socket while limiting which
 * addresses can be reached and how long dialling takes. The host is parsed or looked up, the guard
 * filters the resulting addresses, and the survivors become the candidates of a session, which
 * refuses to dial an address outside that list. The session shares one time budget among its
 * candidates and remembers the first failure. The sockets are non-blocking, and both the connect
 * wait and the name lookup end early when the context does.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/egress/internal.h"

namespace tallyvet::egress {

// Splits the remaining time evenly over the addresses not yet tried: 10 s left and 4 untried gives
// 2.5 s, provided that is not below kMinDialShare. A smaller share is raised to that minimum but
// never beyond what is left, so later addresses may get less or nothing.
Duration dialShare(Duration left, std::size_t untried) {
  if (left <= Duration::zero()) return Duration::zero();
  if (untried <= 1) return left;
  const Duration share = left / static_cast<std::int64_t>(untried);
  if (share < kMinDialShare) return std::min(kMinDialShare, left);
  return share;
}

// tried_ is sized from the member cands_, not from the moved-from parameter, so cands_ has to be
// declared before tried_ in the class.
dialSession::dialSession(std::vector<candidate> cands, connectFunc connect,
                         std::function<SteadyTime()> now)
    : cands_(std::move(cands)),
      tried_(cands_.size(), false),
      connect_(std::move(connect)),
      now_(std::move(now)) {}

// Dials one address of the session. The search prefers an entry not yet tried, so if an address is
// listed twice a second call takes the second entry.
Result<int> dialSession::attempt(const Context& ctx, const netaddr::Addr& addr) {
  std::size_t i = 0;
  while (i < cands_.size() && (tried_[i] || !(cands_[i].addr == addr))) ++i;
  if (i == cands_.size()) {
    // Asked again for an address already tried (the HTTP layer reconnects when a reused
    // connection turns out to be closed): it was checked, so it may be dialled again.
    i = 0;
    while (i < cands_.size() && !(cands_[i].addr == addr)) ++i;
  }
  // A refusal here leaves firstErr_ and the budget untouched, since nothing was dialled.
  if (i == cands_.size()) {
    return Fail(
        Wrap(ErrTargetRefused, "address " + addr.String() + " was not checked for this request"));
  }
  const SteadyTime now = now_();
  // The clock starts at the first attempt rather than at construction, so time between resolving
  // and dialling is not charged. Later attempts, repeats included, draw on the same deadline.
  if (!deadline_) deadline_ = now + kDialBudget;
  const Duration left = *deadline_ - now;
  if (left <= Duration::zero()) {
    Error e = Error::Make("dial tcp " + cands_[i].address + ": dial budget of 10s spent",
                          {ErrConnection});
    if (!firstErr_) firstErr_ = e;
    return Fail(e);
  }
  // Counted before the current entry is marked, so a first try includes itself: with three fresh
  // candidates the first gets a third of the time, the next half of the rest, the last all of it.
  // The floor of 1 covers a repeat when all have been tried.
  const auto untried = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::count(tried_.begin(), tried_.end(), false)));
  tried_[i] = true;
  auto fd = connect_(ctx, cands_[i], dialShare(left, untried));
  if (!fd && !firstErr_) firstErr_ = fd.error();
  return fd;
}

publicDialer::publicDialer(const guard* g, std::shared_ptr<const Resolver> resolver,
                           connectFunc connect, std::function<SteadyTime()> now)
    : guard_(g),
      resolver_(std::move(resolver)),
      connect_(std::move(connect)),
      now_(std::move(now)) {}

// Failures to parse the address or an unknown network wrap ErrTargetRefused; a resolver error is
// passed on unchanged. The returned session holds at least one candidate.
Result<dialSession> publicDialer::resolve(const Context& ctx, std::string_view network,
                                          std::string_view address) const {
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Join(ErrTargetRefused, hp.error()));
  Family family;
  if (network == "tcp") {
    family = Family::Any;
  } else if (network == "tcp4") {
    family = Family::V4;
  } else if (network == "tcp6") {
    family = Family::V6;
  } else {
    return Fail(Wrap(ErrTargetRefused, "network " + Quote(network)));
  }
  std::vector<netaddr::Addr> addrs;
  // An IP literal skips the resolver but still goes through the guard below.
  if (auto literal = netaddr::ParseAddr(hp->host)) {
    addrs.push_back(*literal);
  } else {
    // Fully qualified, so that no search domain of the machine is tried.
    std::string fqdn = hp->host;
    if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
    auto r = resolver_->LookupIP(ctx, family, fqdn);
    if (!r) return Fail(r.error());
    addrs = std::move(*r);
  }
  std::vector<candidate> kept;
  std::optional<Error> firstRejection;
  for (const netaddr::Addr& a : addrs) {
    // The guard sees the numeric address, not the name, so what it approves is exactly what the
    // candidate will connect to.
    candidate c{a, hp->port, joinHostPort(a.String(), hp->port)};
    if (auto ok = guard_->control(network, c.address); !ok) {
      // One refused address does not spoil the others. The first refusal is kept to explain the
      // failure if none is left.
      if (!firstRejection) firstRejection = ok.error();
      continue;
    }
    kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    if (firstRejection) return Fail(*firstRejection);
    return Fail(Error::New("egress: no address for " + hp->host));
  }
  return dialSession(std::move(kept), connect_, now_);
}

// Tries the candidates in resolver order and returns the first socket that connects. A context
// that has ended stops the loop before the next dial and its error replaces the earlier dial
// errors.
Result<int> publicDialer::DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) const {
  auto session = resolve(ctx, network, address);
  if (!session) return Fail(session.error());
  const std::vector<candidate> cands = session->candidates();
  for (const candidate& c : cands) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto fd = session->attempt(ctx, c.addr);
    if (fd) return fd;
  }
  // The dereference relies on resolve() never returning an empty session: at least one attempt has
  // failed by now, and attempt() records the first failure of a listed candidate.
  return Fail(*session->firstError());
}

// Starts a non-blocking connect and waits for its outcome, the timeout or the end of the context.
// On success the caller owns the descriptor, which stays non-blocking; failures after its creation
// close it.
Result<int> connectSocket(const Context& ctx, const candidate& c, Duration timeout) {
  auto fail = [&](std::string_view why, std::string reason = "") {
    Error e = Error::Make("dial tcp " + c.address + ": " + std::string(why), {ErrConnection});
    if (!reason.empty()) e = withReason(e, {c.addr.String(), c.port, std::move(reason)});
    return Fail(std::move(e));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  const auto bytes = c.addr.Bytes();
  const int port = std::stoi(c.port);
  if (c.addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    close(fd);
    return fail(std::string("connect: ") + std::strerror(err), socketReason(err));
  }
  // poll() cannot wait on a context, so the context's callback writes to this eventfd and makes it
  // readable, which wakes the poll.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    return fail(std::string("eventfd: ") + std::strerror(errno));
  }
  SteadyTime until = SteadyClock::now() + timeout;
  // The earlier of the dial share and the context's deadline ends the wait.
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::optional<Error> result;
  {
    // The enclosing block destroys the subscription before wake is closed; a callback running
    // later could write to a descriptor number already reused.
    DoneSubscription sub = ctx.OnDone([wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake, &one, sizeof one);
    });
    for (;;) {
      // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired. The time
      // is recomputed on each pass, which covers EINTR and a poll that returns with nothing ready.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) {
        result = fail("i/o timeout", socketReason(ETIMEDOUT)).error();
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      const int n = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fail(std::string("poll: ") + std::strerror(errno)).error();
        break;
      }
      // Checked before the socket, so an ended context wins when both are ready. This error wraps
      // the context's error and not ErrConnection.
      if (fds[1].revents != 0) {
        const Error e = ctx.Err().value_or(ErrCanceled);
        result = Error::Make("dial tcp " + c.address + ": " + e.Text(), {e});
        break;
      }
      if (fds[0].revents != 0) {
        // Readiness only says that the connect has finished; SO_ERROR tells whether it succeeded,
        // with 0 meaning connected.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
        if (soerr != 0) {
          result =
              fail(std::string("connect: ") + std::strerror(soerr), socketReason(soerr)).error();
        }
        break;
      }
    }
  }
  close(wake);
  if (result) {
    close(fd);
    return Fail(*result);
  }
  return fd;
}

namespace {

std::string lowerNoDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return LowerASCII(s);
}

// The addresses the hosts file gives the name. The C library's own lookup does not match a
// fully qualified name (with its final dot) against the file, so it is read here.
std::vector<netaddr::Addr> hostsFileLookup(const std::string& host, Family family) {
  // If the file cannot be opened the loop never runs, and the empty result sends lookup() on to
  // getaddrinfo.
  std::vector<netaddr::Addr> out;
  std::ifstream in("/etc/hosts");
  const std::string want = lowerNoDot(host);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addrText, name;
    if (!(fields >> addrText)) continue;
    auto addr = netaddr::ParseAddr(addrText);
    if (!addr) continue;
    if ((family == Family::V4 && !addr->Is4()) || (family == Family::V6 && !addr->Is6())) continue;
    while (fields >> name) {
      if (lowerNoDot(name) == want) {
        if (std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
        // A line carries one address, so its first matching name settles it.
        break;
      }
    }
  }
  return out;
}

class systemResolver : public Resolver {
 public:
  Result<std::vector<netaddr::Addr>> LookupIP(const Context& ctx, Family family,
                                              const std::string& host) const override {
    struct state {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ctxDone = false;
      std::optional<Result<std::vector<netaddr::Addr>>> result;
    };
    // Shared with the detached thread and the callback, because getaddrinfo cannot be interrupted
    // and may finish long after this call has returned.
    auto st = std::make_shared<state>();
    try {
      std::thread([st, family, host] {
        auto r = lookup(family, host);
        std::lock_guard<std::mutex> l(st->mu);
        st->result = std::move(r);
        st->done = true;
        st->cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      return Fail(Wrap(ErrNameResolution, "lookup " + host + ": " + e.what()));
    }
    DoneSubscription sub = ctx.OnDone([st] {
      std::lock_guard<std::mutex> l(st->mu);
      st->ctxDone = true;
      st->cv.notify_all();
    });
    // Declared after sub, so the mutex is released before the subscription is destroyed and a
    // callback waiting for it can finish.
    std::unique_lock<std::mutex> l(st->mu);
    st->cv.wait(l, [&] { return st->done || st->ctxDone; });
    // A finished lookup is used even if the context ended at the same moment.
    if (st->done) return std::move(*st->result);
    const Error e = ctx.Err().value_or(ErrCanceled);
    return Fail(Error::Make("lookup " + host + ": " + e.Text(), {e}));
  }

 private:
  static Result<std::vector<netaddr::Addr>> lookup(Family family, const std::string& host) {
    if (auto fromFile = hostsFileLookup(host, family); !fromFile.empty()) return fromFile;
    addrinfo hints{};
    hints.ai_family = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
    // Without a socket type getaddrinfo would return an entry per type for each address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      const std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
      return Fail(Wrap(ErrNameResolution, "lookup " + host + ": " + why));
    }
    std::vector<netaddr::Addr> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      netaddr::Addr a;
      if (ai->ai_family == AF_INET) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        a = netaddr::Addr::V4(b);
      } else if (ai->ai_family == AF_INET6) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        a = netaddr::Addr::V6(b);
      } else {
        continue;
      }
      // Duplicates are dropped while the order of getaddrinfo is kept, as the candidates are
      // dialled in that order.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
  }
};

}  // namespace

std::shared_ptr<const Resolver> SystemResolver() {
  static const auto r = std::make_shared<const systemResolver>();
  return r;
}

}  // namespace tallyvet::egress
