/*
 * Runs an HTTP merchant on a loopback port that keeps one transaction, one subscription and the
 * operations asked of it, and lets a test make it misbehave. A request is recorded, offered to the
 * test's fault function, and answered by the correct behaviour if the fault declines; this happens
 * under one mutex. Refunds and cancels are stored by idempotency key and settle at once or after a
 * number of operation reads. Switches on the merchant bend single rules, while the functions at
 * the end build faults from matchers and replies. The kit is run against it with a stubbed live
 * check and a clock that moves when the kit sleeps.
 */
#include "support/fake_merchant.h"

#include <gtest/gtest.h>

#include <ostream>

#include "base/log.h"
#include "merchant/options.h"

namespace tallyvet::conformance::ktest {

namespace {

// Fixed times keep the documents identical from one read to the next, so a difference comes from
// the merchant's state.
constexpr char kNow[] = "2026-10-15T12:00:03Z";
constexpr char kPeriodEnd[] = "2026-11-15T00:00:00Z";

using json = nlohmann::json;

json money(std::int64_t minor, const std::string& currency) {
  return json{{"amount_minor", minor}, {"currency", currency}};
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

// Gives 0 when there is no amount to read. A body that failed to parse is a discarded value, not
// an object, so it also ends here.
std::int64_t request::amountMinor() const {
  if (!body.is_object() || !body.contains("amount")) return 0;
  // The lookup with contains comes first because the const operator[] of the JSON library requires
  // the key to exist.
  return body["amount"].value("amount_minor", std::int64_t{0});
}

// The size is compared first because the subtraction is unsigned: a 2-character key and a
// 3-character suffix would wrap to a huge offset.
bool request::keyEndsWith(std::string_view suffix) const {
  return key.size() >= suffix.size() &&
         key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// On return the port is bound and the server is running, so a test can connect at once. The
// handlers are registered before the thread starts and capture this, so the object must stay where
// it was built.
fakeMerchant::fakeMerchant() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  srv_.Get(".*", handler);
  srv_.Post(".*", handler);
  srv_.set_tcp_nodelay(true);  // headers and body leave at once, without waiting for an ACK
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stopping makes the listen call return, and the join waits for it. Without the join the
// std::thread would be destroyed while joinable, which terminates the program.
fakeMerchant::~fakeMerchant() {
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the lock, because server threads append to the list while the test
// reads.
std::vector<request> fakeMerchant::seen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

std::vector<request> fakeMerchant::seen(const std::string& op) {
  std::vector<request> out;
  // Walks the copy made by the overload above, so moving requests out of it leaves the recorded
  // list intact. The order of arrival is kept.
  for (request& r : seen()) {
    if (r.op == op) out.push_back(std::move(r));
  }
  return out;
}

// Names the operation from the method and path. A request that fits none keeps an empty op, is
// still recorded, and is answered 404 by correct.
void fakeMerchant::handle(const httplib::Request& hreq, httplib::Response& res) {
  request req;
  req.method = hreq.method;
  req.path = hreq.path;
  req.key = hreq.get_header_value("Idempotency-Key");
  req.requestID = hreq.get_header_value("X-HV-Request-Id");
  // Parsing without exceptions turns bad JSON into a discarded value, so the request can still be
  // recorded.
  if (!hreq.body.empty()) req.body = json::parse(hreq.body, nullptr, false);
  const std::string prefix = "/mp/v1/";
  std::string rest = startsWith(req.path, prefix) ? req.path.substr(prefix.size()) : "";
  if (req.method == "GET" && startsWith(rest, "transactions/")) {
    req.op = "get_transaction";
  } else if (req.method == "GET" && startsWith(rest, "subscriptions/")) {
    req.op = "get_subscription";
  } else if (req.method == "POST" && rest == "refunds") {
    req.op = "refund";
  } else if (req.method == "POST" && startsWith(rest, "subscriptions/")) {
    req.op = "cancel_subscription";
  } else if (req.method == "GET" && startsWith(rest, "operations/")) {
    req.op = "get_operation";
    // An operation read carries its key in the path, not in the header. Storing it in the same
    // field lets the matchers treat it like the other requests.
    req.key = rest.substr(std::string("operations/").size());
  }

  reply r;
  {
    // The lock covers recording, the fault and the answer, so requests change the state one at a
    // time. A fault function runs with it held and must not call seen(), which takes the same
    // mutex and would deadlock; correct takes no lock and may be called.
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(req);
    // A fault that returns a reply replaces the correct behaviour entirely, so the state stays as
    // it was unless the fault changes it or calls correct itself.
    std::optional<reply> faulty = fault ? fault(req, *this) : std::nullopt;
    r = faulty ? *faulty : correct(req);
  }
  res.status = r.status;
  res.set_content(r.body, "application/json");
}

reply fakeMerchant::correct(const request& req) {
  if (req.op == "get_transaction") {
    if (req.path != "/mp/v1/transactions/" + std::string(kTransaction)) {
      return envelope(404, "not_found", false);
    }
    return {200, transactionDocument().dump()};
  }
  if (req.op == "get_subscription") {
    if (req.path != "/mp/v1/subscriptions/" + std::string(kSubscription)) {
      return envelope(404, "not_found", false);
    }
    return {200, subscriptionDocument().dump()};
  }
  if (req.op == "refund") return refund(req);
  if (req.op == "cancel_subscription") return cancel(req);
  if (req.op == "get_operation") return getOperation(req);
  return envelope(404, "not_found", false);
}

reply fakeMerchant::error(int status, const std::string& code, bool retryable) {
  return {status,
          json{{"error", {{"code", code}, {"message", "m"}, {"retryable", retryable}}}}.dump()};
}

// Errors of the correct behaviour go through here so that one switch can invert their retryable
// flag: a 422 normally sent with false is then sent with true. Replies made with error directly
// are not inverted.
reply fakeMerchant::envelope(int status, const std::string& code, bool retryable) const {
  return error(status, code, retryableFlipped ? !retryable : retryable);
}

// Only the amounts, the currency and the refund list follow the state. A pending refund is not
// listed until it settles, although remainder already counts it.
json fakeMerchant::transactionDocument() const {
  json listed = json::array();
  for (const listedRefund& r : refunds) {
    listed.push_back({{"at", kNow},
                      {"amount", money(r.minor, currency)},
                      {"idempotency_key", r.key.empty() ? json(nullptr) : json(r.key)},
                      {"reversed_at", nullptr}});
  }
  return json{{"transaction_ref", kTransaction},
              {"customer_ref", kCustomer},
              {"order_ref", nullptr},
              {"subscription_ref", kSubscription},
              {"state", "succeeded"},
              {"amount", money(amount, currency)},
              {"created_at", "2026-10-15T00:00:05Z"},
              {"description", "Pro plan, monthly renewal"},
              {"product_type", "subscription"},
              {"charge_type", "renewal"},
              {"processor", "card_acquirer"},
              {"refund_route", "provider"},
              {"card_last4", "4242"},
              {"card_brand", "visa"},
              {"disputed", false},
              {"refunds", listed},
              {"settlement", nullptr}};
}

json fakeMerchant::subscriptionDocument() const {
  return json{{"subscription_ref", kSubscription},
              {"customer_ref", kCustomer},
              {"phase", phase},
              {"cancel_at_period_end", cancelAtPeriodEnd},
              {"current_period_end", kPeriodEnd},
              {"trial_end", nullptr},
              {"billing_interval", {{"unit", "month"}, {"count", 1}}},
              {"plan_ref", "plan_pro_monthly"},
              {"renewal_count", 9},
              {"created_at", "2026-01-15T10:00:00Z"},
              {"last_charge", nullptr}};
}

// What can still be refunded: the amount less the listed refunds and the pending ones. With 4900
// paid, 1900 listed and 1000 pending, 2000 is left. A refund is pending before it is listed and
// succeeded afterwards, so settling does not count it twice. The result can fall below zero when
// over-refunds are let through.
std::int64_t fakeMerchant::remainder() const {
  std::int64_t left = amount;
  for (const listedRefund& r : refunds) left -= r.minor;
  for (const auto& [key, op] : ops) {
    if (op.kind == "refund" && op.status == "pending")
      left -= op.result["amount"]["amount_minor"].get<std::int64_t>();
  }
  return left;
}

// Stores the refusal as a failed operation under the key, so a repeat gets the same 422 and an
// operation read can report it. Neither the refunds nor the subscription change.
reply fakeMerchant::refuse(const std::string& key, const std::string& kind,
                           const std::string& target, const std::string& fingerprint,
                           const std::string& code) {
  operation op;
  op.kind = kind;
  op.target = target;
  op.fingerprint = fingerprint;
  op.status = "failed";
  op.refusal = code;
  ops[key] = std::move(op);
  return envelope(422, code, false);
}

// Puts the refund on the transaction, where the kit can see it. With the doubling switch a refund
// of 1000 is listed twice and lowers the remainder by 2000.
void fakeMerchant::applyRefund(std::int64_t minor, const std::string& key) {
  const std::string listedKey = refundWithoutKey ? "" : key;
  refunds.push_back({minor, listedKey});
  if (refundAppliedTwice) refunds.push_back({minor, listedKey});
}

// Ends a pending operation. With a settle refusal set, the stored effect is skipped, so the
// operation fails without touching the refunds or the subscription.
void fakeMerchant::settleNow(operation& op) {
  if (!settleRefusal.empty()) {
    op.status = "failed";
    op.refusal = settleRefusal;
    return;
  }
  op.settle(op);
  op.status = "succeeded";
}

// The key is looked up before the state is judged. Otherwise repeating a successful full refund
// would find nothing left and be refused instead of getting its first answer again. The body must
// be an object with an amount object.
reply fakeMerchant::refund(const request& req) {
  const json& b = req.body;
  const std::string ref = b.value("transaction_ref", "");
  const std::int64_t minor = req.amountMinor();
  const std::string cur = b["amount"].value("currency", "");
  // Joins the fields that make two requests the same. Under a used key, a change from 1000 to 1001
  // or another reason gives a different string and so a conflict.
  const std::string fingerprint =
      "refund|" + ref + "|" + std::to_string(minor) + "|" + cur + "|" + b.value("reason", "");
  if (auto it = ops.find(req.key); it != ops.end()) {
    operation& op = it->second;
    if (op.fingerprint != fingerprint) {
      // With this switch the changed request takes effect although the answer is still 409, so the
      // fault shows only in the transaction's refunds.
      if (conflictExecutes) applyRefund(minor, req.key);
      return envelope(409, "idempotency_conflict", false);
    }
    if (!op.refusal.empty()) return envelope(422, op.refusal, false);
    // Refunds once more on a repeat while the answer stays the stored one, so again only the
    // transaction gives it away.
    if (replayRefundsAgain && op.status == "succeeded") {
      applyRefund(op.result["amount"]["amount_minor"].get<std::int64_t>(), req.key);
    }
    return {200, op.result.dump()};
  }
  if (ref != kTransaction) return envelope(404, "not_found", false);
  const std::int64_t left = remainder();
  // An exhausted transaction is tested first: with 0 left, a request for 100 is already_refunded,
  // not amount_exceeds_refundable. With 500 left, a request for 600 gets the second code.
  if (left <= 0) return refuse(req.key, "refund", ref, fingerprint, "already_refunded");
  if (minor > left && !overRefundExecutes) {
    return refuse(req.key, "refund", ref, fingerprint, "amount_exceeds_refundable");
  }
  // Without partial refunds the amount must equal what is left. This 400 stores no operation, so
  // the key stays free for another request.
  if (!partialRefunds && minor != left) return envelope(400, "invalid_request", false);

  operation op;
  op.kind = "refund";
  op.target = ref;
  op.fingerprint = fingerprint;
  op.status = "pending";
  op.pendingReads = pendingReads;
  op.result = json{{"idempotency_key", req.key},
                   {"status", "pending"},
                   {"transaction_ref", ref},
                   {"amount", money(minor, cur)},
                   {"refund_ref", "re_sbx_" + std::to_string(++refundSeq_)}};
  // The amount and key are captured by value because the effect may run during a later operation
  // read, when this request is gone. The operation comes in as a parameter since the local one is
  // moved into the map.
  op.settle = [this, minor, key = req.key](operation& o) {
    applyRefund(minor, key);
    o.result["status"] = "succeeded";
    o.result["processed_at"] = kNow;
  };
  // Settling works on the stored operation, so the result and status it writes are what later
  // requests read.
  operation& stored = ops[req.key] = std::move(op);
  if (pendingReads == 0) settleNow(stored);
  // The answer is a copy, so blanking refund_ref for a pending refund leaves the stored reference
  // in place.
  json answer = stored.result;
  if (stored.status == "pending") answer["refund_ref"] = nullptr;
  return {200, answer.dump()};
}

// As with refunds, a known key is answered before the subscription is examined, so repeating a
// successful cancel is not refused as already canceled.
reply fakeMerchant::cancel(const request& req) {
  const json& b = req.body;
  const bool atPeriodEnd = b.value("at_period_end", false);
  // Takes as many characters after the prefix as the known reference has, which drops the /cancel
  // ending. The full path is checked further down.
  const std::string ref = req.path.substr(std::string("/mp/v1/subscriptions/").size(),
                                          std::string(kSubscription).size());
  const std::string fingerprint =
      "cancel|" + ref + "|" + (atPeriodEnd ? "end" : "now") + "|" + b.value("reason", "");
  if (auto it = ops.find(req.key); it != ops.end()) {
    operation& op = it->second;
    if (op.fingerprint != fingerprint) return envelope(409, "idempotency_conflict", false);
    if (!op.refusal.empty()) return envelope(422, op.refusal, false);
    return {200, op.result.dump()};
  }
  if (req.path != "/mp/v1/subscriptions/" + std::string(kSubscription) + "/cancel") {
    return envelope(404, "not_found", false);
  }
  // A pending cancel has not changed the phase or the period-end flag yet, so the operations are
  // searched for one. A second cancel under another key is then refused too.
  bool pendingCancel = false;
  for (const auto& [k, op] : ops) {
    pendingCancel = pendingCancel || (op.kind == "cancel_subscription" && op.status == "pending");
  }
  if (phase == "canceled" || cancelAtPeriodEnd || pendingCancel) {
    return refuse(req.key, "cancel_subscription", ref, fingerprint, "already_canceled");
  }
  operation op;
  op.kind = "cancel_subscription";
  op.target = ref;
  op.fingerprint = fingerprint;
  op.status = "pending";
  op.pendingReads = pendingReads;
  op.result = json{{"idempotency_key", req.key},
                   {"status", "pending"},
                   {"subscription_ref", ref},
                   {"at_period_end", atPeriodEnd},
                   {"effective_at", nullptr}};
  op.settle = [this, atPeriodEnd](operation& o) {
    // With this switch the operation still reports success, but the subscription document stays
    // unchanged.
    if (!cancelNotApplied) {
      if (atPeriodEnd) {
        cancelAtPeriodEnd = true;
      } else {
        phase = "canceled";
      }
    }
    o.result["status"] = "succeeded";
    o.result["effective_at"] = atPeriodEnd ? kPeriodEnd : kNow;
  };
  operation& stored = ops[req.key] = std::move(op);
  if (pendingReads == 0) settleNow(stored);
  return {200, stored.result.dump()};
}

// Reads drive a pending operation forward. With pendingReads at 2, the first and second read lower
// the counter and answer pending, and the third settles the operation and answers its final state.
reply fakeMerchant::getOperation(const request& req) {
  auto it = ops.find(req.key);
  if (it != ops.end() && it->second.status == "pending") {
    if (it->second.pendingReads > 0) {
      it->second.pendingReads--;
    } else {
      settleNow(it->second);
    }
  }
  // The check comes after settling, so a merchant told to forget keys still carries out the
  // operation and merely denies knowing it. Looking up an unknown key adds nothing to the map.
  if (it == ops.end() || operationForgetsKey) {
    return {200, json{{"idempotency_key", req.key}, {"status", "unknown"}}.dump()};
  }
  const operation& op = it->second;
  json doc{{"idempotency_key", req.key},
           {"status", op.status},
           {"operation", op.kind},
           {"target_ref", op.target}};
  // The document holds either the refusal or the result, decided by whether a refusal code was
  // stored.
  if (!op.refusal.empty()) {
    doc["refusal"] = {{"code", op.refusal}, {"message", "refused"}};
  } else {
    doc["result"] = op.result;
  }
  doc["updated_at"] = kNow;
  return {200, doc.dump()};
}

// Goes through the contract's own list of check names, so a name added there gets a passed line
// here without an edit.
merchant::ContractCheckReport passingLive(const psp::MerchantCapabilities& caps) {
  merchant::ContractCheckReport r;
  for (auto name : merchant::ContractCheckNameTag::kWords) {
    merchant::ContractCheck line;
    line.Name = name;
    line.Result = merchant::kCheckPassed;
    r.Checks.push_back(line);
  }
  r.Passed = true;
  psp::MerchantDescription d;
  d.ContractVersion = "1.2";
  d.Capabilities = caps;
  d.RefundsToOriginalPaymentMethod = true;
  r.Description = d;
  return r;
}

psp::MerchantCapabilities fullCaps() {
  psp::MerchantCapabilities c;
  c.PartialRefunds = true;
  c.CancelSubscription = true;
  c.CancelAtPeriodEnd = true;
  c.Currencies = {"USD"};
  return c;
}

Config configFor(const fakeMerchant& m) {
  // A stream without a buffer drops what is written to it. It is static because the logger refers
  // to it after this function has returned.
  static std::ostream discard(nullptr);
  Config cfg;
  cfg.Credentials.TenantID = kTenant;
  cfg.Credentials.Transport = psp::kMerchantTransportREST;
  cfg.Credentials.BaseURL = m.base();
  cfg.Credentials.SigningSecret = kSecret;
  cfg.Fixture = {kCustomer, kTransaction, kSubscription};
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  cfg.Options = {
      merchant::WithEgress(eo),
      merchant::WithLogger(std::make_shared<Logger>(discard, LogLevel::Error, false)),
      [](merchant::options& o) {
        // Does not wait, so client retries cost no test time, but still fails on a canceled
        // context as a real sleep would.
        o.sleep = [](const Context& ctx, Duration) -> Status {
          if (auto err = ctx.Err()) return Fail(*err);
          return Ok();
        };
      },
  };
  return cfg;
}

// The configuration takes its base URL from merchant, so merchant must be initialised before cfg.
// The sleep function captures this, so a kitRun must not be moved.
kitRun::kitRun() : cfg(configFor(merchant)) {
  cfg.Clock = clock;
  cfg.Sleep = [this](const Context& ctx, Duration d) -> Status {
    // The delay is recorded before the context is examined, so a canceled sleep is listed too, but
    // the clock does not advance for it.
    sleeps.push_back(d);
    if (auto err = ctx.Err()) return Fail(*err);
    clock->advance(d);
    return Ok();
  };
}

// Replaces the live contract check with a stub that counts its calls. The edit hook may alter the
// passing report before the kit sees it.
Result<Report> kitRun::run(const Context& ctx) {
  return runKit(ctx, cfg,
                [this](const Context&, const merchant::Client&, const psp::MerchantFixture&,
                       const std::string&) {
                  ++liveCalls;
                  merchant::ContractCheckReport r = passingLive(caps);
                  if (edit) edit(r);
                  return r;
                });
}

// A missing line fails the test and yields a default Check, so the caller can go on comparing.
Check lineOf(const Report& r, std::string_view name) {
  for (const Check& c : r.Checks) {
    if (c.Name == name) return c;
  }
  ADD_FAILURE() << "the report has no line " << name;
  return Check{};
}

// A negative amount accepts whatever the request carries. Zero is not such a wildcard: it matches
// requests that have no amount.
matcher keyed(const std::string& op, const std::string& suffix, std::int64_t amount) {
  return [=](const request& r) {
    return r.op == op && r.keyEndsWith(suffix) && (amount < 0 || r.amountMinor() == amount);
  };
}

// Accepts the nth match and those after it: with n at 2 the answers are false, true, true.
// Requests that m rejects are not counted. The counter is shared, so copies of the matcher
// continue the same count.
matcher nth(int n, matcher m) {
  auto count = std::make_shared<int>(0);
  return [=](const request& r) { return m(r) && ++*count >= n; };
}

// Replies without calling correct, so the request leaves no trace in the merchant's state.
faultFn answer(reply r) {
  return [r](const request&, fakeMerchant&) -> std::optional<reply> { return r; };
}

// Lets the first n - 1 matches through to the correct behaviour and hands the nth and later ones
// to fn. With n at 1 it acts from the first match.
faultFn from(int n, matcher m, faultFn fn) {
  auto count = std::make_shared<int>(0);
  return [=](const request& r, fakeMerchant& fm) -> std::optional<reply> {
    if (!m(r) || ++*count < n) return std::nullopt;
    return fn(r, fm);
  };
}

// Fires a single time, on the first target request after a trigger.
faultFn onceAfter(matcher trigger, matcher target, faultFn fn) {
  auto armed = std::make_shared<bool>(false);
  auto used = std::make_shared<bool>(false);
  return [=](const request& r, fakeMerchant& fm) -> std::optional<reply> {
    // Tested before arming, so a request that is both trigger and target only arms the fault, and
    // the next target request gets it.
    if (*armed && !*used && target(r)) {
      *used = true;
      return fn(r, fm);
    }
    if (trigger(r)) *armed = true;
    return std::nullopt;
  };
}

// The correct reply is computed before the change, so it still shows the old state, and the change
// appears from the next request on. The change runs with the merchant's lock held.
faultFn thenChange(std::function<void(fakeMerchant&, const request&)> change) {
  return [change](const request& r, fakeMerchant& fm) -> std::optional<reply> {
    reply out = fm.correct(r);
    change(fm, r);
    return out;
  };
}

// Builds a well-formed refund answer for faults without touching the merchant. An empty reference
// is sent as null, and processed_at is present only for succeeded.
reply refundResult(const std::string& key, std::int64_t minor, const std::string& status,
                   const std::string& refundRef) {
  json doc{{"idempotency_key", key},
           {"status", status},
           {"transaction_ref", kTransaction},
           {"amount", money(minor, "USD")},
           {"refund_ref", refundRef.empty() ? json(nullptr) : json(refundRef)}};
  if (status == "succeeded") doc["processed_at"] = kNow;
  return {200, doc.dump()};
}

reply cancelResult(const std::string& key, bool atPeriodEnd, const std::string& status) {
  json doc{{"idempotency_key", key},
           {"status", status},
           {"subscription_ref", kSubscription},
           {"at_period_end", atPeriodEnd},
           {"effective_at", status == "succeeded" ? json(kNow) : json(nullptr)}};
  return {200, doc.dump()};
}

// Compares with EXPECT, so one wrong line does not hide the others. With prefix set, the detail
// has only to begin with the wanted text, for details whose ending is not fixed.
void expectLines(const Report& r, const std::vector<lineWant>& want, const std::string& what) {
  for (const lineWant& w : want) {
    const Check l = lineOf(r, w.name);
    EXPECT_EQ(l.Result, w.result) << what << ": " << w.name << " reads " << l.Code << " "
                                  << l.Detail;
    EXPECT_EQ(l.Code, w.code) << what << ": " << w.name;
    if (w.prefix) {
      EXPECT_TRUE(l.Detail.starts_with(w.detail))
          << what << ": " << w.name << " reads " << l.Detail;
    } else {
      EXPECT_EQ(l.Detail, w.detail) << what << ": " << w.name;
    }
  }
}

}  // namespace tallyvet::conformance::ktest
