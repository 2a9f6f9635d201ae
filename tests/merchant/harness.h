// A client wired to the scripted loopback merchant (support/scripted_merchant.h) with an injected
// clock, id generator, sleep, recorder and logger.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "merchant/client.h"
#include "merchant/internal/exchange.h"
#include "merchant/internal/schema.h"
#include "support/fakes.h"
#include "support/scripted_merchant.h"

namespace tallyvet::merchant::mtest {

using namespace internal;

inline constexpr char kTenant[] = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
inline constexpr char kConnection[] = "0190a5b2-7c3d-7e4f-8a9b-000000000001";
inline constexpr char kSecret[] = "sandbox-secret-0123456789";
static_assert(std::string_view(kSecret) == testsupport::kScriptedSecret,
              "the client signs with the secret the scripted merchant verifies with");
inline constexpr char kCaseID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ca";
inline constexpr char kActionID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ac";

using testsupport::countingIDs;
using testsupport::fakeClock;
using testsupport::mcpAnswer;
using testsupport::mcpSession;
using testsupport::merchantServer;
using testsupport::reply;
using testsupport::seenRequest;
using testsupport::toolResultOf;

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

}  // namespace tallyvet::merchant::mtest
