// A loopback HTTP/1.1 server on plain sockets, for answers a library server will not give: a head
// written byte for byte (a Content-Length of any text), or a kept-alive connection closed right
// after a request was read, without an answer.
//
// Every connection is served by its own thread. Requests are read with their Content-Length
// body (no chunked bodies); for each one the handler says what to write back and whether to
// close the connection afterwards. Every request read is kept, with the connection it came on
// and its place there, so a test sees exactly what reached the wire:
//
//   RawServer s([](const RawRequest& r) {
//     if (r.onConnection == 2) return RawReply::Hangup();   // read it, answer nothing
//     return RawReply::Bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
//   });
//   ... s.port() ...; then s.Requests()
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tallyvet::egress::testbed {

struct RawRequest {
  std::string method;
  std::string target;  // as written on the request line
  std::map<std::string, std::string>
      headers;  // names in lower case; a repeated name keeps the last
  std::string body;
  int connection = 0;    // 1 for the first connection accepted, counting up
  int onConnection = 0;  // 1 for the first request read on its connection, counting up

  std::string header(const std::string& lowerName) const;
};

struct RawReply {
  std::string bytes;   // written as they are
  bool close = false;  // close the connection after writing them

  static RawReply Bytes(std::string b) { return {std::move(b), false}; }
  // Nothing written, the connection closed.
  static RawReply Hangup() { return {"", true}; }
};

class RawServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;
  // Listens on 127.0.0.1 and an ephemeral port; fails the process when it cannot (a test
  // without its server cannot run).
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const;
  // Every request read so far, in the order read.
  std::vector<RawRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// "HTTP/1.1 <status line>" with a Content-Length and the body; extra header lines (each ending
// in CRLF) go before the blank line.
std::string HTTPAnswer(const std::string& statusLine, const std::string& body,
                       const std::string& extraHeaders = "");

}  // namespace tallyvet::egress::testbed
