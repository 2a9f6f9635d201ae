// A scripted loopback merchant for the merchant client's tests and the live check's: a plain-HTTP
// server on 127.0.0.1 that answers each request with the next reply of its script and remembers
// every request it saw, with whether its signature verifies. The stateful merchant of the kit's
// tests is fake_merchant.h.
//
//   testsupport::merchantServer server;
//   server.script({{200, body}, testsupport::reply{503, envelope}});
//   ... a client with the base URL server.base() ...
//   std::vector<testsupport::seenRequest> seen = server.seen();
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyvet::testsupport {

// The signing secret the scripted merchant verifies signatures with.
inline constexpr char kScriptedSecret[] = "sandbox-secret-0123456789";

// One scripted answer.
struct reply {
  int status = 200;
  std::string body;
  std::multimap<std::string, std::string> headers{};
  std::function<void()> before{};  // runs in the handler before answering
};

// One request as the merchant saw it.
struct seenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;
  bool signatureVerifies = false;  // with kScriptedSecret
  std::string header(const std::string& name) const;
};

// A plain-HTTP merchant on 127.0.0.1 answering from a script (500 "unscripted" when empty).
class merchantServer {
 public:
  merchantServer();
  ~merchantServer();
  void script(std::vector<reply> replies);
  std::vector<seenRequest> seen();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mp"; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<reply> replies_;
  std::vector<seenRequest> seen_;
};

// ---- A scripted MCP server ----

// The answer to the JSON-RPC request with this id: a JSON body, or an event stream that first
// carries a progress notification.
reply mcpAnswer(int id, const std::string& result, bool stream = false);
// A whole session: initialize (answered with a session id), the initialized notification, the
// given answers, and the DELETE that closes it when close is set.
std::vector<reply> mcpSession(std::vector<reply> answers, bool close = true);
// A tool result carrying structuredContent, with isError when error is set.
std::string toolResultOf(const std::string& structured, bool error = false);

}  // namespace tallyvet::testsupport
