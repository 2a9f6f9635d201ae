/*
 * Runs an HTTP server on loopback that answers from a queue of scripted replies, whatever the
 * method or path, and records each request it gets. The server's thread and the test share the
 * queue and the record under one mutex. Replies go out in order of arrival, so a script must match
 * the order of the client's calls. The free functions build replies for a scripted MCP session.
 */
#include "support/scripted_merchant.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "merchant/internal/signing.h"

namespace tallyvet::testsupport {

std::string seenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::string();
}

merchantServer::merchantServer() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  srv_.Get(".*", handler);
  srv_.Post(".*", handler);
  srv_.Delete(".*", handler);
  // Binding comes before the thread starts, so the port is known once the constructor returns; the
  // wait below holds it until the server is running.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

merchantServer::~merchantServer() {
  // Stopping makes listen_after_bind return; without it the join would never end.
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

void merchantServer::script(std::vector<reply> replies) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces whatever is left of an earlier script; the recorded requests stay.
  replies_.assign(replies.begin(), replies.end());
}

std::vector<seenRequest> merchantServer::seen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

void merchantServer::handle(const httplib::Request& req, httplib::Response& res) {
  seenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.body = req.body;
  for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
  // The outcome is only recorded: a request with a wrong signature still gets its scripted reply.
  s.signatureVerifies =
      s.header("X-Halvane-Signature") ==
      merchant::Sign(kScriptedSecret, s.header("X-Halvane-Timestamp"), req.method, s.header("Host"),
                     req.path, s.header("Idempotency-Key"), req.body);
  // Stands when the queue is empty.
  reply r{500, R"({"error":{"code":"internal_error","message":"unscripted","retryable":true}})"};
  {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(s));
    if (!replies_.empty()) {
      r = replies_.front();
      replies_.pop_front();
    }
  }
  // Runs after the lock is released, so the hook may call seen() or script() without deadlock.
  if (r.before) r.before();
  res.status = r.status;
  std::string type = "application/json";
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  res.set_content(r.body, type);
}

reply mcpAnswer(int id, const std::string& result, bool stream) {
  std::string msg =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
  if (!stream) return reply{200, msg, {{"Content-Type", "application/json"}}};
  // A line break would end the SSE data field, so the message is re-encoded compactly; a result
  // that is not valid JSON throws here.
  msg = nlohmann::json::parse(msg).dump();  // one data line
  std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})";
  return reply{200,
               "event: message\ndata: " + progress + "\n\nevent: message\ndata: " + msg + "\n\n",
               {{"Content-Type", "text/event-stream"}}};
}

// Three answers with close make six replies: initialize, 202 for the initialized notification, the
// three, then 200 for the closing request.
std::vector<reply> mcpSession(std::vector<reply> answers, bool close) {
  std::vector<reply> out;
  reply init = mcpAnswer(
      0,
      R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"scripted","version":"1"}})");
  init.headers.emplace("Mcp-Session-Id", "session-1");
  out.push_back(init);
  out.push_back(reply{202, ""});
  for (reply& a : answers) out.push_back(std::move(a));
  if (close) out.push_back(reply{200, ""});
  return out;
}

// structured is pasted in as is, so it must be JSON text already.
std::string toolResultOf(const std::string& structured, bool error) {
  return std::string(R"({"content":[],"isError":)") + (error ? "true" : "false") +
         R"(,"structuredContent":)" + structured + "}";
}

}  // namespace tallyvet::testsupport
