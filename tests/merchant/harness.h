// A scripted loopback merchant and a client wired to it with an injected clock, id generator,
// sleep, recorder and logger.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "merchant/client.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/schema.h"
#include "support/fakes.h"

namespace tallyvet::merchant::mtest {

using namespace internal;

inline constexpr char kTenant[] = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
inline constexpr char kConnection[] = "0190a5b2-7c3d-7e4f-8a9b-000000000001";
inline constexpr char kSecret[] = "sandbox-secret-0123456789";
inline constexpr char kCaseID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ca";
inline constexpr char kActionID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ac";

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
  bool signatureVerifies = false;  // with the client's signing secret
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

using testsupport::countingIDs;
using testsupport::fakeClock;

class collectingRecorder : public Recorder {
 public:
  Status RecordProviderCall(const Context& ctx, const CallRecord& record) override;
  std::vector<CallRecord> records;
  std::function<Status(const Context&)> hook{};
};

// A client over a merchantServer with everything injected; sleeps are recorded, not slept.
struct clientHarness {
  explicit clientHarness(std::vector<Option> extra = {},
                         psp::MerchantTransport transport = psp::MerchantTransport("rest"));

  callSpec describeSpec(const Context& ctx) const;
  callSpec refundSpec(const std::string& key) const;
  Answer<std::string> describe(const Context& ctx) const;
  Answer<std::string> refund(const Context& ctx, const std::string& key = "k1") const;
  // The levels of the "merchant provider call" lines, in order.
  std::vector<std::string> callLevels() const;

  merchantServer server;
  // Moves 10 ms forward on every reading.
  std::shared_ptr<fakeClock> clock =
      std::make_shared<fakeClock>(testsupport::kTestEpoch, std::chrono::milliseconds(10));
  std::shared_ptr<countingIDs> ids = std::make_shared<countingIDs>();
  std::shared_ptr<collectingRecorder> recorder = std::make_shared<collectingRecorder>();
  std::shared_ptr<std::ostringstream> logText = std::make_shared<std::ostringstream>();
  std::vector<Duration> sleeps;
  std::function<Status(const Context&, Duration)> onSleep{};
  std::shared_ptr<const Client> client;
};

// A read context with a case correlation.
Context caseContext(const Context& parent = Context::Background());

// A decoder that validates against the document and returns the body.
decoder<std::string> bodyDecoder(std::string document);

// An envelope body.
std::string envelope(const std::string& code, const char* retryable = "false");

// The describe answer of the example corpus.
std::string describeAnswer();
std::string refundAnswer(const std::string& key);

// ---- A scripted MCP server ----

// The answer to the JSON-RPC request with this id: a JSON body, or an event stream that first
// carries a progress notification.
reply mcpAnswer(int id, const std::string& result, bool stream = false);
// A whole session: initialize (answered with a session id), the initialized notification, the
// given answers, and the DELETE that closes it when close is set.
std::vector<reply> mcpSession(std::vector<reply> answers, bool close = true);
// A tool result carrying structuredContent, with isError when error is set.
std::string toolResultOf(const std::string& structured, bool error = false);

}  // namespace tallyvet::merchant::mtest
