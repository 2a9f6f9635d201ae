// A merchant sandbox on loopback for the kit's tests: the fixture transaction and subscription
// with real state for refunds, cancellations and the outcomes under their keys, answering as
// the contract asks. Switches and a fault hook break one duty at a time.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conformance/checks.h"
#include "conformance/config.h"
#include "merchant/check/check.h"
#include "support/fakes.h"

namespace tallyvet::conformance::ktest {

inline constexpr char kTenant[] = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
inline constexpr char kSecret[] = "hvsbx_kit_test_secret";
inline constexpr char kCustomer[] = "cus_sbx_1";
inline constexpr char kTransaction[] = "txn_sbx_1";
inline constexpr char kSubscription[] = "sub_sbx_1";

// One request as the merchant saw it.
struct request {
  std::string op;  // get_transaction, get_subscription, refund, cancel_subscription,
                   // get_operation, or empty
  std::string method;
  std::string path;
  std::string key;        // the Idempotency-Key header, or the key get_operation asks about
  std::string requestID;  // the X-HV-Request-Id header
  nlohmann::json body;    // null when there is none
  bool keyEndsWith(std::string_view suffix) const;
  std::int64_t amountMinor() const;
};

struct reply {
  int status = 200;
  std::string body;
};

class fakeMerchant {
 public:
  fakeMerchant();
  ~fakeMerchant();
  fakeMerchant(const fakeMerchant&) = delete;
  fakeMerchant& operator=(const fakeMerchant&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mp"; }
  std::vector<request> seen();
  // The requests of one operation, in order.
  std::vector<request> seen(const std::string& op);

  // ---- State and switches; set them before a run ----
  std::int64_t amount = 1999;
  std::string currency = "USD";
  struct listedRefund {
    std::int64_t minor = 0;
    std::string key;  // the wire key; empty for null
  };
  std::vector<listedRefund> refunds;
  std::string phase = "active";
  bool cancelAtPeriodEnd = false;
  bool partialRefunds = true;
  int pendingReads = 0;  // mutations stay pending for this many get_operation reads
  // When set, a pending mutation settles failed with this refusal code instead of succeeding.
  std::string settleRefusal;

  bool overRefundExecutes = false;
  bool refundAppliedTwice = false;
  bool refundWithoutKey = false;
  bool replayRefundsAgain = false;
  bool conflictExecutes = false;
  bool cancelNotApplied = false;
  bool operationForgetsKey = false;
  bool retryableFlipped = false;

  // Asked first, under the merchant's lock; a reply answers instead of the correct behaviour,
  // which the hook may run itself with correct().
  std::function<std::optional<reply>(const request&, fakeMerchant&)> fault;

  // The contract's answer to the request, with its effect on the state.
  reply correct(const request& req);
  // Answers and documents, for hooks.
  static reply error(int status, const std::string& code, bool retryable);
  nlohmann::json transactionDocument() const;
  nlohmann::json subscriptionDocument() const;
  std::int64_t remainder() const;
  // Stores a refusal under the key (final for it) and answers it.
  reply refuse(const std::string& key, const std::string& kind, const std::string& target,
               const std::string& fingerprint, const std::string& code);

  struct operation {
    std::string kind;  // refund or cancel_subscription
    std::string target;
    std::string fingerprint;
    std::string status;   // pending, succeeded or failed
    std::string refusal;  // the refusal code of a failed operation
    nlohmann::json result;
    int pendingReads = 0;
    std::function<void(operation&)> settle;
  };
  std::map<std::string, operation> ops;  // by wire key

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  reply refund(const request& req);
  reply cancel(const request& req);
  reply getOperation(const request& req);
  reply envelope(int status, const std::string& code, bool retryable) const;
  void applyRefund(std::int64_t minor, const std::string& key);
  void settleNow(operation& op);

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<request> seen_;
  int refundSeq_ = 0;
};

// The thirteen live lines, every one passed, and a description declaring caps.
merchant::ContractCheckReport passingLive(const psp::MerchantCapabilities& caps);
// Capabilities as the fake merchant's default: partial refunds, cancellation (also at period
// end), USD.
psp::MerchantCapabilities fullCaps();

// A clock that moves only when told to.
using manualClock = testsupport::fakeClock;

// A configuration for the fake merchant: its credentials and fixture, development egress, a
// quiet logger, and no wait between the client's attempts.
Config configFor(const fakeMerchant& m);

// One run of the kit against a fake merchant, with a live check whose thirteen lines passed and
// whose description declares caps; edit changes the live report first. Its waits advance a
// manual clock and record their durations.
struct kitRun {
  kitRun();
  kitRun(const kitRun&) = delete;
  kitRun& operator=(const kitRun&) = delete;

  fakeMerchant merchant;
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  std::vector<Duration> sleeps;
  Config cfg;
  psp::MerchantCapabilities caps = fullCaps();
  std::function<void(merchant::ContractCheckReport&)> edit{};
  int liveCalls = 0;

  Result<Report> run(const Context& ctx = Context::Background());
};

// ---- Faults ----

using faultFn = std::function<std::optional<reply>(const request&, fakeMerchant&)>;
using matcher = std::function<bool(const request&)>;

// A request of the operation whose key ends with the suffix (any key when empty), and whose
// amount is the given one when it is not negative.
matcher keyed(const std::string& op, const std::string& suffix = "", std::int64_t amount = -1);
// True for the n-th request matching m (counting from 1) and every later one.
matcher nth(int n, matcher m);
// Always the same answer.
faultFn answer(reply r);
// fn for every request matching m from the n-th (counting from 1) on.
faultFn from(int n, matcher m, faultFn fn);
// fn for the first request matching target after one matching trigger was seen.
faultFn onceAfter(matcher trigger, matcher target, faultFn fn);
// The correct answer, then change (which edits the state).
faultFn thenChange(std::function<void(fakeMerchant&, const request&)> change);
// A refund or cancellation result document.
reply refundResult(const std::string& key, std::int64_t minor, const std::string& status,
                   const std::string& refundRef);
reply cancelResult(const std::string& key, bool atPeriodEnd, const std::string& status);

// What a line must read: result, code and detail (or the detail's beginning, with prefix).
struct lineWant {
  std::string name;
  std::string result;
  std::string code = "";
  std::string detail = "";
  bool prefix = false;
};
// Holds the report's lines to what they must read; what names the case in failures.
void expectLines(const Report& r, const std::vector<lineWant>& want, const std::string& what);

// The report's line of that name (a failed expectation and an empty line when there is none).
Check lineOf(const Report& r, std::string_view name);

}  // namespace tallyvet::conformance::ktest
