/*
 * Accepts loopback connections on one thread and reads HTTP requests by hand on a further thread
 * per connection, writing back whatever bytes the handler returns. The constructor opens the
 * socket and the wake pipe, then starts serve(), which hands accepted sockets to
 * serveConnection(). The request log, the connection count, the open sockets and the worker list
 * are shared between these threads and the test, so they are used under mu. The destructor ends
 * the accept thread first, then shuts down the open sockets so that the workers leave their reads
 * and can be joined.
 */
#include "platform/egress/rawserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace tallyvet::egress::testbed {

std::string RawRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string HTTPAnswer(const std::string& statusLine, const std::string& body,
                       const std::string& extraHeaders) {
  // For "200 OK" and "ok" the result is "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

struct RawServer::State {
  Handler handler;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::vector<RawRequest> requests;
  int connections = 0;
  std::set<int> open;  // connection sockets not yet closed
  std::vector<std::thread> workers;
  bool stopping = false;

  void serve();
  void serveConnection(int fd, int number);
  void closeConnection(int fd) {
    std::lock_guard<std::mutex> l(mu);
    // Closing under the lock, and just for a number still in the set, keeps the destructor from
    // shutting down a descriptor that was closed and perhaps reused.
    if (open.erase(fd) != 0) close(fd);
  }
};

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads more bytes into buf; false at the end of the stream or on an error.
bool readMore(int fd, std::string& buf) {
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

// One request from the front of buf (more is read from fd as needed); false when the connection
// ended first.
bool readRequest(int fd, std::string& buf, RawRequest& req) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf)) return false;
  }
  const std::string head = buf.substr(0, end);
  // What follows the head stays in buf: the body, then perhaps the start of the next request,
  // which the next call on this connection picks up.
  buf.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t from = lineEnd + 2;
    lineEnd = head.find("\r\n", from);
    const std::string line =
        head.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
    const std::size_t colon = line.find(':');
    // lineEnd has already moved on, so skipping a line without a colon still advances the loop.
    if (colon == std::string::npos) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    req.headers[lower(line.substr(0, colon))] = line.substr(v);
  }
  // A missing header reads as "", which strtoul turns into 0: the body is then empty and nothing
  // more is awaited.
  const std::size_t length = std::strtoul(req.header("content-length").c_str(), nullptr, 10);
  while (buf.size() < length) {
    if (!readMore(fd, buf)) return false;
  }
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

void RawServer::State::serve() {
  for (;;) {
    // The array is rebuilt on each pass; with no timeout, a byte in the wake pipe is what gets an
    // idle server out of poll.
    std::array<pollfd, 2> p{pollfd{listenFd, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept, so a stop wins over a connection that is waiting at the same moment.
    if (p[1].revents != 0) return;
    const int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> l(mu);
    if (stopping) {
      close(c);
      return;
    }
    open.insert(c);
    const int number = ++connections;
    workers.emplace_back([this, c, number] { serveConnection(c, number); });
  }
}

void RawServer::State::serveConnection(int fd, int number) {
  std::string buf;
  for (int n = 1;; ++n) {
    RawRequest req;
    if (!readRequest(fd, buf, req)) break;
    req.connection = number;
    req.onConnection = n;
    {
      std::lock_guard<std::mutex> l(mu);
      // Logged before the handler runs, so a request that gets a hangup is counted too, and a
      // client holding an answer can rely on its request being in Requests().
      requests.push_back(req);
    }
    // Runs without mu on the connection's own thread: handlers for different connections may
    // overlap and must guard any state they share.
    const RawReply reply = handler(req);
    writeAll(fd, reply.bytes);
    if (reply.close) break;
  }
  closeConnection(fd);
}

RawServer::RawServer(Handler handler) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st_->listenFd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(st_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(st_->listenFd, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  // The port was left at 0 for bind, so the kernel chose one; this reads it back.
  if (getsockname(st_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("getsockname");
  }
  st_->port = ntohs(addr.sin_port);
  if (pipe2(st_->wake, O_CLOEXEC) != 0) die("pipe");
  // Started last because serve() uses the handler, the socket and the pipe. The plain pointer
  // stays valid since the destructor joins before st_ is released.
  st_->acceptor = std::thread([st = st_.get()] { st->serve(); });
}

RawServer::~RawServer() {
  [[maybe_unused]] const ssize_t n = write(st_->wake[1], "x", 1);
  // Once this returns, no new worker or open socket can appear, so the sweep below misses none.
  st_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopping = true;
    // Wakes the connection threads that wait for a request.
    for (int fd : st_->open) shutdown(fd, SHUT_RDWR);
    workers = std::move(st_->workers);
  }
  // Joined without holding mu, which the workers still need to log a request and to close their
  // socket; holding it here would deadlock.
  for (std::thread& w : workers) w.join();
  for (int fd : {st_->listenFd, st_->wake[0], st_->wake[1]}) close(fd);
}

int RawServer::port() const { return st_->port; }

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->requests;
}

int RawServer::Connections() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->connections;
}

}  // namespace tallyvet::egress::testbed
