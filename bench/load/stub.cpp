/*
 * Serves prepared HTTP answers from a forked child process. startStub loads the answers and opens
 * the listening socket before the fork, so the caller already knows the port while the child
 * enters the epoll loop in serve. Received bytes collect per connection until parse finds a whole
 * request; route picks the answer, and send writes it at once or after the hold time. One thread
 * owns the connection table, the queue of held answers and the set of captured names, so none of
 * them is locked. The server's listen must come before serve.
 */
#include "stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tallyvet::bench {
namespace {

using steady = std::chrono::steady_clock;

// Reads errno, so call it straight after the failed call. _Exit skips exit handlers and static
// destructors, which matters in the forked child, where they would be copies of the parent's.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stub merchant: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(1);
}

// Parsing and dumping again removes the file's whitespace, so the answer goes out as compact JSON.
// An unreadable file ends the program here, and malformed JSON makes parse throw.
std::string compactFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "stub merchant: cannot read %s\n", path.c_str());
    std::_Exit(1);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text).dump();
}

// The prepared answers, and the two that echo a key split around it.
struct answers {
  std::string describe, customer, transactions, transaction;
  std::string refundHead, refundTail;        // "idempotency_key":"<key>" goes between
  std::string operationHead, operationTail;  // the key twice: operation and its result
  std::string operationMiddle;

  std::string refund(std::string_view key) const {
    return refundHead + std::string(key) + refundTail;
  }
  std::string operation(std::string_view key) const {
    return operationHead + std::string(key) + operationMiddle + std::string(key) + operationTail;
  }
};

// Reads the files once, before the fork, so that serving a request touches no disk for its answer.
answers prepare(const std::string& dir) {
  answers a;
  a.describe = compactFile(dir + "/describe.full.json");
  a.customer = compactFile(dir + "/customer.with-history.json");
  a.transactions = compactFile(dir + "/transaction-list.recent.json");
  a.transaction = compactFile(dir + "/transaction.renewal.json");
  a.refundHead = R"({"idempotency_key":")";
  a.refundTail =
      R"(","status":"succeeded","transaction_ref":"ch_1001","amount":{"amount_minor":1999,)"
      R"("currency":"USD"},"refund_ref":"re_5001","processed_at":"2026-10-15T12:00:03Z"})";
  a.operationHead = R"({"idempotency_key":")";
  a.operationMiddle =
      R"(","status":"succeeded","operation":"refund","target_ref":"ch_1001","result":)"
      R"({"idempotency_key":")";
  a.operationTail =
      R"(","status":"succeeded","transaction_ref":"ch_1001","amount":{"amount_minor":1999,)"
      R"("currency":"USD"},"refund_ref":"re_5001","processed_at":"2026-10-15T12:00:03Z"},)"
      R"("updated_at":"2026-10-15T12:00:04Z"})";
  return a;
}

// Builds the complete bytes of one answer. Content-Length is written even for an empty body,
// because on a connection that stays open it is what tells the client where the answer ends:
// response(202, "") carries "Content-Length: 0" and no Content-Type. Each line in extraHeaders
// must bring its own "\r\n". A status other than 200 or 202 gets the reason "Not Found".
std::string response(int status, std::string_view body, std::string_view extraHeaders = {}) {
  const char* reason = status == 200 ? "OK" : status == 202 ? "Accepted" : "Not Found";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  out += extraHeaders;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// HTTP header names are case-insensitive, so parse compares them in lower case. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign; a shorter one at the end is copied
    // unchanged. For "a%3Ab", i is 1, "3A" becomes ':', and i moves on to the 'A', giving "a:b". A
    // '+' stays a '+'.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// method, path and key are copies, but body points into the connection's input buffer and is valid
// only until parse erases the request from it.
struct request {
  std::string method, path, key;
  std::string_view body;
};

class server {
 public:
  server(answers a, std::chrono::milliseconds hold, std::string captureDir)
      : a_(std::move(a)), hold_(hold), captureDir_(std::move(captureDir)) {}

  int listen();
  [[noreturn]] void serve(int listener);

 private:
  struct conn {
    unsigned long serial = 0;  // tells a reused descriptor's new connection from the old one
    // Bytes received but not yet consumed: possibly a partial request, or several in a row.
    std::string in{};
    // Bytes the socket has not yet accepted; send removes what was written from the front.
    std::string out{};
    // Set once the interim "100 Continue" has been queued for the request at the front of in, and
    // cleared when that request is complete.
    bool continued = false;
  };
  // Names its connection by descriptor and serial instead of by pointer, since the connection may
  // be closed before the answer is due.
  struct held {
    steady::time_point due;
    int fd;
    unsigned long serial;
    std::string bytes;
  };

  std::string route(const request& r, std::string& captureName);
  std::string mcp(const request& r, std::string& captureName);
  void parse(int fd, conn& c);
  void send(int fd, conn& c);
  void capture(const std::string& name, std::string_view raw);

  answers a_;
  std::chrono::milliseconds hold_;
  std::string captureDir_;
  // Names already captured; only the first request under a name is written out.
  std::set<std::string> captured_;
  int ep_ = -1;
  std::unordered_map<int, conn> conns_;
  unsigned long serials_ = 0;
  std::deque<held> held_;  // answers held back, in due order (one hold for all)
};

int server::listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one at bind; startStub reads it back with
  // getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(fd, 1024) != 0) die("listen");
  return fd;
}

void server::capture(const std::string& name, std::string_view raw) {
  // An empty folder name returns before the insert. Otherwise insert reports whether the name is
  // new, and a repeated one stops here.
  if (captureDir_.empty() || !captured_.insert(name).second) return;
  std::ofstream out(captureDir_ + "/" + name, std::ios::binary);
  out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
}

// Answers one JSON-RPC message. captureName is an output: while it stays empty, parse does not
// capture the request.
std::string server::mcp(const request& r, std::string& captureName) {
  if (r.method == "DELETE") {
    captureName = "mcp-delete";
    return response(200, "");
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends in the 404 below.
  nlohmann::json msg = nlohmann::json::parse(r.body, nullptr, false);
  if (!msg.is_object()) return response(404, "");
  const std::string method = msg.value("method", "");
  if (method == "notifications/initialized") {
    captureName = "mcp-initialized";
    return response(202, "");
  }
  // Dumping the id keeps its JSON type: the number 7 is echoed as 7 and the string "7" with its
  // quotes. A message without an id gets null.
  const std::string id = msg.contains("id") ? msg["id"].dump() : "null";
  std::string result;
  std::string headers;
  if (method == "initialize") {
    captureName = "mcp-initialize";
    result = R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
             R"("serverInfo":{"name":"load-stub","version":"1"}})";
    headers = "Mcp-Session-Id: load-session-1\r\n";
  } else if (method == "tools/call") {
    const nlohmann::json& params = msg["params"];
    const std::string tool = params.value("name", "");
    captureName = "mcp-" + tool;
    const nlohmann::json& args = params["arguments"];
    std::string structured;
    if (tool == "hv_describe") {
      structured = a_.describe;
    } else if (tool == "hv_get_customer") {
      structured = a_.customer;
    } else if (tool == "hv_list_transactions") {
      structured = a_.transactions;
    } else if (tool == "hv_get_transaction") {
      structured = a_.transaction;
    } else if (tool == "hv_refund") {
      structured = a_.refund(args.value("idempotency_key", ""));
    } else if (tool == "hv_get_operation") {
      structured = a_.operation(args.value("idempotency_key", ""));
    } else {
      return response(404, "");
    }
    result = R"({"content":[],"isError":false,"structuredContent":)" + structured + "}";
  } else {
    return response(404, "");
  }
  return response(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}", headers);
}

std::string server::route(const request& r, std::string& captureName) {
  std::string_view path = r.path;
  if (path == "/mcp") return mcp(r, captureName);
  if (path.substr(0, 3) != "/mp") return response(404, "");
  // Leaves the part after the prefix, so "/mp/v1/describe" is matched as "/v1/describe".
  path.remove_prefix(3);
  auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view s) {
    return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
  };
  if (r.method == "GET" && path == "/v1/describe") {
    captureName = "rest-describe";
    return response(200, a_.describe);
  }
  // Must come before the plain customer case, whose prefix also matches this path and would answer
  // with the customer instead of the list.
  if (r.method == "GET" && starts("/v1/customers/") && ends("/transactions")) {
    captureName = "rest-list_transactions";
    return response(200, a_.transactions);
  }
  if (r.method == "GET" && starts("/v1/customers/")) {
    captureName = "rest-get_customer";
    return response(200, a_.customer);
  }
  if (r.method == "GET" && starts("/v1/transactions/")) {
    captureName = "rest-fetch_transaction";
    return response(200, a_.transaction);
  }
  if (r.method == "GET" && starts("/v1/operations/")) {
    captureName = "rest-get_operation";
    // 15 is the length of "/v1/operations/"; what follows is the key, decoded so that it is echoed
    // in its plain form.
    return response(200, a_.operation(percentDecode(path.substr(15))));
  }
  if (r.method == "POST" && path == "/v1/refunds") {
    captureName = "rest-refund";
    return response(200, a_.refund(r.key));
  }
  return response(404, "");
}

// Consumes as many complete requests as the input buffer holds and leaves an incomplete one for
// the next read, when its head is parsed again from the start. The reference c stays valid
// throughout because send never removes a connection.
void server::parse(int fd, conn& c) {
  for (;;) {
    const std::size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    std::string_view head(c.in.data(), headEnd);
    request r;
    std::size_t length = 0;
    bool expect = false;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = std::string(first.substr(0, sp1));
    r.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // lineEnd sits on the "\r\n" before the next header line. The head excludes its closing blank
    // line, so the last header finds no further "\r\n", takes the rest, and the npos ends the
    // loop.
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      std::string_view line =
          head.substr(lineEnd + 2,
                      next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") length = std::stoul(std::string(value));
        if (name == "idempotency-key") r.key = std::string(value);
        if (name == "expect") expect = true;
      }
      lineEnd = next;
    }
    // The 4 is the blank-line separator: a head of 120 bytes with a body of 30 makes a request of
    // 154 bytes.
    const std::size_t total = headEnd + 4 + length;
    if (c.in.size() < total) {
      // A client that sends Expect may wait for this interim reply before sending the body. It
      // goes out without the hold, and continued prevents a second one when the body arrives in
      // pieces.
      if (expect && !c.continued) {
        c.continued = true;
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        send(fd, c);
      }
      return;
    }
    r.body = std::string_view(c.in).substr(headEnd + 4, length);
    std::string captureName;
    std::string answer = route(r, captureName);
    if (!captureName.empty()) capture(captureName, std::string_view(c.in).substr(0, total));
    // Only after routing and capture, since both read views into this buffer. Bytes beyond total
    // belong to the next request, which the loop then tries.
    c.in.erase(0, total);
    c.continued = false;
    if (hold_.count() > 0) {
      // The same hold is added to a steady clock each time, so appending keeps the queue sorted by
      // due time, and answers of one connection keep their request order.
      held_.push_back(held{steady::now() + hold_, fd, c.serial, std::move(answer)});
    } else {
      c.out += answer;
      send(fd, c);
    }
  }
}

// Writes until the buffer is empty or the socket is full, then sets which events epoll reports for
// this connection.
void server::send(int fd, conn& c) {
  while (!c.out.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      c.out.clear();  // the peer went away; the next read sees it
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  epoll_event ev{};
  // Asks for EPOLLOUT only while output is left over. Epoll is level-triggered here, so leaving it
  // on with nothing to write would wake the loop continuously.
  ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

// Each round waits for events, handles them, then sends the held answers that have come due. The
// epoll instance is created here, hence in the child, after the fork.
void server::serve(int listener) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[256];
  char buf[65536];
  for (;;) {
    int timeout = -1;
    if (!held_.empty()) {
      auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - steady::now());
      // The cast truncates, so one is added to avoid waking before the answer is due: 2.7 ms left
      // becomes 2, then a wait of 3. An overdue answer gives 0 at the least, never -1, which would
      // block without limit.
      timeout = static_cast<int>(std::max<long>(0, wait.count() + 1));
    }
    const int n = ::epoll_wait(ep_, events, 256, timeout);
    // An interrupted wait leaves n at -1, so the event loop is skipped and the round goes on to
    // the held answers.
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        // Accepts until the non-blocking listener has nothing more, so a burst of connections is
        // taken in one round.
        for (;;) {
          const int cfd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          // Turns off Nagle's algorithm, which could delay a small answer while earlier data is
          // unacknowledged.
          int one = 1;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_[cfd] = conn{.serial = ++serials_};
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = cfd;
          ::epoll_ctl(ep_, EPOLL_CTL_ADD, cfd, &cev);
        }
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      conn& c = it->second;
      if (events[i].events & EPOLLOUT) send(fd, c);
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        bool closed = false;
        // Drains the socket before parsing, so a request that arrived in several segments is
        // usually seen whole.
        for (;;) {
          const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got > 0) {
            c.in.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
          break;
        }
        if (closed) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          // Destroys the connection that c refers to, so nothing may use c afterwards; the
          // continue skips parse.
          conns_.erase(it);
          // A held answer for this descriptor is dropped when it comes due (see below).
          continue;
        }
        parse(fd, c);
      }
    }
    const auto now = steady::now();
    // The queue is in due order, so the first answer that is not yet due ends the loop.
    while (!held_.empty() && held_.front().due <= now) {
      held h = std::move(held_.front());
      held_.pop_front();
      auto it = conns_.find(h.fd);
      // The kernel reuses descriptor numbers: if descriptor 9 closed with serial 4 and was
      // accepted again with serial 5, the old answer must not reach the new client.
      if (it == conns_.end() || it->second.serial != h.serial) continue;
      it->second.out += h.bytes;
      send(h.fd, it->second);
    }
  }
}

}  // namespace

stubProcess startStub(const std::string& corpusDir, std::chrono::milliseconds hold,
                      const std::string& captureDir) {
  answers a = prepare(corpusDir);
  server s(std::move(a), hold, captureDir);
  // Listening before the fork means clients can connect as soon as startStub returns; the kernel
  // queues them until the child accepts.
  const int listener = s.listen();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  // Flushes pending output first, so the child does not start with a copy of it in its own
  // buffers.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    // Never returns, so the child does not reach the parent's code below.
    s.serve(listener);
  }
  ::close(listener);
  return stubProcess{pid, ntohs(addr.sin_port)};
}

void stopStub(const stubProcess& stub) {
  // A default stubProcess has pid -1. Passed to kill, -1 would signal every process the caller may
  // signal, and 0 its whole process group.
  if (stub.pid <= 0) return;
  ::kill(stub.pid, SIGTERM);
  int status = 0;
  ::waitpid(stub.pid, &status, 0);
}

}  // namespace tallyvet::bench
