// The merchant client under load, as the platform runs it: many tenants' calls in one process,
// over REST and over MCP, against a merchant that is never the bottleneck (stub.h), and measured
// in the same run against the transport floor: libcurl alone replaying the very requests the
// client sent (captured by the merchant), over kept-alive connections, reading the answers, with
// no signing, checking or records.
//
// Printed, never asserted:
//   1. Per workload (REST reads, REST refunds, MCP tool calls), on one calling thread and on two:
//      calls per second, CPU per call (the whole process's user and system time; the merchant is
//      another process), p50 and p99 latency, and the ratio of the client's CPU per call to the
//      floor's: in each round the two run back to back on one thread, and the median of the
//      rounds' ratios is the figure (a shared machine's speed drifts between rounds, and a ratio
//      of two rounds apart would measure the drift). Targets: at most 1.5x for REST reads, 2x for
//      MCP tool calls; two threads at least
//      1.8x the calls per second of one (the machine's core count bounds this: see the note
//      printed beside it).
//   2. Calls in flight: tenants x concurrent calls held by the merchant for a while, the growth of
//      resident memory per call in flight, client against floor. Target: at most 64 KiB above
//      the floor's.
//   3. Tenant isolation: one tenant's p50 and p99 alone, and again while another tenant keeps its
//      answer-validation slots full. Target: p99 at most 1.2x.
//
//   bench_load [-seconds S] [-rounds R] [-tenants N] [-inflight M]
//                                          (bench/load/run.sh builds it in Release and runs it)
//   bench_load -profile rest|mcp [-threads T] [-seconds S]   the client's calls alone, for a
//   profiler; rest-floor|mcp-floor: the floor's alone
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "merchant/client.h"
#include "psp/psp.h"
#include "stub.h"

using namespace tallyvet;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

constexpr double kRestReadTarget = 1.5;
constexpr double kMCPTarget = 2.0;
constexpr double kScalingTarget = 1.8;
constexpr double kInFlightTargetKiB = 64;
constexpr double kIsolationTarget = 1.2;

constexpr char kSecret[] = "load-secret-0123456789abcdef";
constexpr char kCaseID[] = "0190a5b2-7c3d-7e4f-8a9b-0000000000ca";

std::string tenantID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a5b2-7c3d-7e4f-8a9b-%012x", 0x100 + i);
  return buf;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return 0;
}

// Resets the peak resident size to the current one.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// ---- One calling thread's work ------------------------------------------------------------

// Makes one call; false (with the reason in why) when it failed.
using callFunc = std::function<bool(std::string& why)>;
// A new call function for one thread (each thread keeps its own state, handles and counters).
using callFactory = std::function<callFunc(int thread)>;

struct phaseResult {
  long calls = 0;
  long failures = 0;
  std::string firstFailure;
  double wall = 0;                // seconds
  double cpu = 0;                 // seconds
  std::vector<double> latencies;  // milliseconds

  double perSecond() const { return wall > 0 ? static_cast<double>(calls) / wall : 0; }
  double cpuPerCallUs() const { return calls > 0 ? cpu / static_cast<double>(calls) * 1e6 : 0; }
  double p50() const { return percentile(latencies, 0.50); }
  double p99() const { return percentile(latencies, 0.99); }
};

// Runs `threads` threads making calls for `seconds` (after a short warm-up of each thread).
phaseResult runPhase(const callFactory& factory, int threads, double seconds) {
  std::vector<callFunc> calls;
  for (int t = 0; t < threads; ++t) calls.push_back(factory(t));
  for (callFunc& f : calls) {  // warm-up: connections, validators, caches
    std::string why;
    for (int i = 0; i < 20; ++i) f(why);
  }
  std::atomic<bool> stop{false};
  std::vector<phaseResult> parts(static_cast<std::size_t>(threads));
  const double cpu0 = cpuSeconds();
  const auto start = steady::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      phaseResult& r = parts[static_cast<std::size_t>(t)];
      callFunc& f = calls[static_cast<std::size_t>(t)];
      std::string why;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = steady::now();
        const bool ok = f(why);
        r.latencies.push_back(
            std::chrono::duration<double, std::milli>(steady::now() - t0).count());
        ++r.calls;
        if (!ok) {
          if (r.failures++ == 0) r.firstFailure = why;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& th : pool) th.join();
  phaseResult all;
  all.wall = std::chrono::duration<double>(steady::now() - start).count();
  all.cpu = cpuSeconds() - cpu0;
  for (phaseResult& r : parts) {
    all.calls += r.calls;
    all.failures += r.failures;
    if (all.firstFailure.empty()) all.firstFailure = r.firstFailure;
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
  }
  return all;
}

// ---- The client ----------------------------------------------------------------------------

struct clients {
  std::ofstream sink{"/dev/null"};
  std::shared_ptr<Logger> log = std::make_shared<Logger>(sink, LogLevel::Info, true);
  std::vector<std::shared_ptr<const merchant::Client>> rest;  // one per tenant
  std::vector<std::shared_ptr<const merchant::Client>> mcp;
};

std::shared_ptr<const merchant::Client> newClient(const std::string& tenant,
                                                  const std::string& transport,
                                                  const std::string& url,
                                                  std::shared_ptr<Logger> log) {
  psp::MerchantCredentials m;
  m.TenantID = tenant;
  m.ConnectionID = "0190a5b2-7c3d-7e4f-8a9b-000000000001";
  m.Transport = psp::MerchantTransport(transport);
  m.BaseURL = url;
  m.SigningSecret = kSecret;
  egress::Options eo;
  eo.Env = "development";
  eo.DevelopmentTargets = true;
  auto c = merchant::New(merchant::ProviderConfig{psp::Provider("merchant"), m},
                         {merchant::WithEgress(eo), merchant::WithLogger(std::move(log))});
  if (!c) {
    std::fprintf(stderr, "bench_load: the client: %s\n", c.error().Text().c_str());
    std::exit(1);
  }
  return *c;
}

Context caseContext() {
  return psp::WithCall(Context::Background(),
                       psp::Call{psp::Channel("staff"), psp::CorrelationKind("case"), kCaseID, ""});
}

psp::OperationQuery operationQuery(const std::string& key) {
  psp::OperationQuery q;
  q.IdempotencyKey = key;
  q.ActionID = kCaseID;
  q.Kind = psp::OperationKind(psp::kOperationRefund);
  q.TargetRef = "ch_1001";
  q.Amount = money::Amount{1999, "USD"};
  return q;
}

psp::RefundRequest refundRequest(const std::string& key) {
  psp::RefundRequest r;
  r.TransactionRef = "ch_1001";
  r.Amount = money::Amount{1999, "USD"};
  r.IdempotencyKey = key;
  r.Reason = "requested_by_customer";
  r.ActionID = kCaseID;
  r.ReasonCode = "forgot_to_cancel";
  return r;
}

template <class A>
bool answered(const A& a, std::string& why) {
  if (a.ok()) return true;
  why = a.err ? a.err->Text() : "no value";
  return false;
}

// The reads and the operation status in turn.
callFunc readCalls(std::shared_ptr<const merchant::Client> c) {
  auto n = std::make_shared<long>(0);
  const Context ctx = caseContext();
  return [c, n, ctx](std::string& why) {
    switch ((*n)++ % 5) {
      case 0: return answered(c->Describe(ctx), why);
      case 1: return answered(c->GetCustomer(ctx, "cus_1001"), why);
      case 2: return answered(c->ListTransactions(ctx, "cus_1001"), why);
      case 3: return answered(c->FetchTransaction(ctx, "ch_1001"), why);
      default: return answered(c->GetOperation(ctx, operationQuery("k1")), why);
    }
  };
}

callFunc refundCalls(std::shared_ptr<const merchant::Client> c, int thread) {
  auto n = std::make_shared<long>(0);
  return [c, n, thread](std::string& why) {
    const std::string key = "load-" + std::to_string(thread) + "-" + std::to_string((*n)++);
    auto r = c->Refund(Context::Background(), refundRequest(key));
    if (r) return true;
    why = r.error().Text();
    return false;
  };
}

// The reads and a refund in turn.
callFunc mixedCalls(std::shared_ptr<const merchant::Client> c, int thread) {
  callFunc reads = readCalls(c);
  callFunc refunds = refundCalls(c, thread);
  auto n = std::make_shared<long>(0);
  return
      [reads, refunds, n](std::string& why) { return (*n)++ % 6 == 5 ? refunds(why) : reads(why); };
}

// ---- The floor: libcurl alone replaying the captured requests -------------------------------

struct capturedRequest {
  std::string method, path, body;
  std::vector<std::string> headers;  // "Name: value", without Host, Content-Length and Expect
};

capturedRequest readCapture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  capturedRequest r;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    std::fprintf(stderr, "bench_load: no request in %s\n", file.c_str());
    std::exit(1);
  }
  r.body = raw.substr(headEnd + 4);
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> r.method >> r.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name = line.substr(0, line.find(':'));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "host" || name == "content-length" || name == "expect") continue;
    r.headers.push_back(line);
  }
  return r;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One thread's libcurl handle, kept alive across requests, replaying request sequences.
class floorClient {
 public:
  explicit floorClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    h_ = curl_easy_init();
  }
  ~floorClient() {
    for (curl_slist* l : lists_) curl_slist_free_all(l);
    curl_easy_cleanup(h_);
  }
  floorClient(const floorClient&) = delete;
  floorClient& operator=(const floorClient&) = delete;

  // Sends the requests one after the other; false when one failed or did not answer 2xx.
  bool send(const std::vector<const capturedRequest*>& seq, std::string& why) {
    for (const capturedRequest* r : seq) {
      curl_slist*& list = slist(r);
      body_.clear();
      curl_easy_reset(h_);
      const std::string url = base_ + r->path;
      curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
      curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
      if (r->method == "POST") {
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, r->body.data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(r->body.size()));
      } else if (r->method != "GET") {
        curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, r->method.c_str());
      }
      const CURLcode rc = curl_easy_perform(h_);
      long status = 0;
      curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status < 200 || status > 299) {
        why = std::string(curl_easy_strerror(rc)) + ", status " + std::to_string(status) + " for " +
              r->method + " " + r->path;
        return false;
      }
    }
    return true;
  }

 private:
  curl_slist*& slist(const capturedRequest* r) {
    curl_slist*& l = byRequest_[r];
    if (l == nullptr) {
      l = curl_slist_append(nullptr, "Expect:");
      for (const std::string& h : r->headers) l = curl_slist_append(l, h.c_str());
      lists_.push_back(l);
    }
    return l;
  }

  std::string base_;
  CURL* h_ = nullptr;
  std::string body_;
  std::map<const capturedRequest*, curl_slist*> byRequest_;
  std::vector<curl_slist*> lists_;
};

struct captures {
  std::map<std::string, capturedRequest> byName;

  const capturedRequest* get(const std::string& name) const {
    auto it = byName.find(name);
    if (it == byName.end()) {
      std::fprintf(stderr, "bench_load: the merchant captured no %s request\n", name.c_str());
      std::exit(1);
    }
    return &it->second;
  }
};

captures readCaptures(const std::filesystem::path& dir) {
  captures c;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    c.byName[entry.path().filename().string()] = readCapture(entry.path());
  }
  return c;
}

// The floor of a workload: the captured requests in the workload's order; an MCP call is its
// whole session (initialize, initialized, the tool call, the close).
callFactory floorOf(const captures& cap, int port, const std::vector<std::string>& names,
                    bool mcp) {
  std::vector<std::vector<const capturedRequest*>> seqs;
  for (const std::string& name : names) {
    if (mcp) {
      seqs.push_back({cap.get("mcp-initialize"), cap.get("mcp-initialized"), cap.get(name),
                      cap.get("mcp-delete")});
    } else {
      seqs.push_back({cap.get(name)});
    }
  }
  return [seqs, port](int) -> callFunc {
    auto client = std::make_shared<floorClient>(port);
    auto n = std::make_shared<std::size_t>(0);
    return [client, n, seqs](std::string& why) {
      return client->send(seqs[(*n)++ % seqs.size()], why);
    };
  };
}

// ---- Printing ------------------------------------------------------------------------------

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

bool checked(const char* what, const phaseResult& r) {
  if (r.failures == 0) return true;
  std::fprintf(stderr, "bench_load: %s: %ld of %ld calls failed; the first: %s\n", what, r.failures,
               r.calls, r.firstFailure.c_str());
  return false;
}

void row(const char* what, const phaseResult& r) {
  std::printf("  %-28s %9.0f calls/s  %7.1f us CPU/call  p50 %6.3f ms  p99 %6.3f ms\n", what,
              r.perSecond(), r.cpuPerCallUs(), r.p50(), r.p99());
}

struct workload {
  const char* name;
  std::function<callFunc(int thread)> client;
  callFactory floor;
  double target;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int tenants = 4;
  int inflight = 8;
  int rounds = 5;
  int profileThreads = 1;
  std::string profile;  // "rest" or "mcp": only that client's calls, for a profiler; "-floor" after
                        // it: the floor's
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "-tenants") tenants = std::atoi(argv[i + 1]);
    else if (flag == "-inflight") inflight = std::atoi(argv[i + 1]);
    else if (flag == "-rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "-profile") profile = argv[i + 1];
    else if (flag == "-threads") profileThreads = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr,
                   "usage: bench_load [-seconds S] [-rounds R] [-tenants N] [-inflight M] "
                   "[-profile rest|mcp[-floor] [-threads T]]\n");
      return 2;
    }
  }
  if (seconds <= 0 || tenants < 2 || inflight < 1 || rounds < 1) {
    std::fprintf(stderr, "bench_load: -seconds > 0, -tenants >= 2, -inflight >= 1, -rounds >= 1\n");
    return 2;
  }

  // The merchants are forked before any thread exists.
  const std::string corpus = TALLYVET_SOURCE_DIR "/contracts/mcpcorpus";
  const std::filesystem::path captureDir =
      std::filesystem::temp_directory_path() / ("tallyvet-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(captureDir);
  const bench::stubProcess fast = bench::startStub(corpus, 0ms, captureDir.string());
  const bench::stubProcess slow = bench::startStub(corpus, 20ms, "");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  clients cl;
  for (int t = 0; t < tenants; ++t) {
    const std::string base = "http://127.0.0.1:" + std::to_string(fast.port);
    cl.rest.push_back(newClient(tenantID(t), "rest", base + "/mp", cl.log));
    cl.mcp.push_back(newClient(tenantID(t), "mcp", base + "/mcp", cl.log));
  }

  std::printf(
      "The merchant client under load (%u cores; %.1f s per measurement, the best of %d "
      "rounds)\n",
      std::thread::hardware_concurrency(), seconds, rounds);

  // One of every call, so that the merchant captures each request the floor replays.
  {
    std::string why;
    bool ok = true;
    callFunc reads = readCalls(cl.rest[0]);
    for (int i = 0; i < 5; ++i) ok = reads(why) && ok;
    ok = refundCalls(cl.rest[0], 0)(why) && ok;
    callFunc mcp = mixedCalls(cl.mcp[0], 0);
    for (int i = 0; i < 6; ++i) ok = mcp(why) && ok;
    if (!ok) {
      std::fprintf(stderr, "bench_load: a first call failed: %s\n", why.c_str());
      return 1;
    }
  }
  const captures cap = readCaptures(captureDir);
  std::filesystem::remove_all(captureDir);

  const std::vector<std::string> restReads = {"rest-describe", "rest-get_customer",
                                              "rest-list_transactions", "rest-fetch_transaction",
                                              "rest-get_operation"};
  const std::vector<std::string> mcpCalls = {"mcp-hv_describe",          "mcp-hv_get_customer",
                                             "mcp-hv_list_transactions", "mcp-hv_get_transaction",
                                             "mcp-hv_get_operation",     "mcp-hv_refund"};
  // Each thread calls as its own tenant.
  std::vector<workload> loads = {
      {"REST reads", [&](int t) { return readCalls(cl.rest[static_cast<std::size_t>(t)]); },
       floorOf(cap, fast.port, restReads, false), kRestReadTarget},
      {"REST refunds", [&](int t) { return refundCalls(cl.rest[static_cast<std::size_t>(t)], t); },
       floorOf(cap, fast.port, {"rest-refund"}, false), 0},
      {"MCP tool calls", [&](int t) { return mixedCalls(cl.mcp[static_cast<std::size_t>(t)], t); },
       floorOf(cap, fast.port, mcpCalls, true), kMCPTarget},
  };

  if (!profile.empty()) {
    const bool floorOnly = profile.ends_with("-floor");
    const workload& w = profile.starts_with("mcp") ? loads[2] : loads[0];
    phaseResult r = runPhase(floorOnly ? w.floor : w.client, profileThreads, seconds);
    row(w.name, r);
    bench::stopStub(fast);
    bench::stopStub(slow);
    return checked(w.name, r) ? 0 : 1;
  }

  bool valid = true;
  std::printf("\n1. Throughput and CPU per call, against the transport floor\n");
  for (const workload& w : loads) {
    std::printf("%s\n", w.name);
    // The four measurements in turn, `rounds` times; each keeps its best round (the most calls
    // per second), so that a burst of other work on the machine spoils one round, not the figure.
    phaseResult floor1, client1, floor2, client2;
    // A round with a failed call is kept whatever comes after it: it spoils the figure.
    auto keepBest = [](phaseResult& best, phaseResult r) {
      if (best.failures > 0) return;
      if (r.failures > 0 || best.calls == 0 || r.perSecond() > best.perSecond())
        best = std::move(r);
    };
    // Each round's one-thread floor and client run back to back, so that their ratio is taken
    // on the machine as it was then; the median of these ratios is the figure judged.
    std::vector<double> paired;
    for (int round = 0; round < rounds; ++round) {
      phaseResult f = runPhase(w.floor, 1, seconds);
      phaseResult c = runPhase(w.client, 1, seconds);
      if (f.calls > 0 && c.calls > 0) paired.push_back(c.cpuPerCallUs() / f.cpuPerCallUs());
      keepBest(floor1, std::move(f));
      keepBest(client1, std::move(c));
      keepBest(floor2, runPhase(w.floor, 2, seconds));
      keepBest(client2, runPhase(w.client, 2, seconds));
    }
    std::sort(paired.begin(), paired.end());
    valid = checked("floor", floor1) && checked("client", client1) && checked("floor", floor2) &&
            checked("client", client2) && valid;
    row("floor, 1 thread", floor1);
    row("client, 1 thread", client1);
    row("floor, 2 threads", floor2);
    row("client, 2 threads", client2);
    const double best = client1.cpuPerCallUs() / floor1.cpuPerCallUs();
    const double ratio = paired.empty() ? best : percentile(paired, 0.5);
    std::printf("  client CPU per call / floor's: %.2f (median of %zu paired rounds, %.2f to %.2f",
                ratio, paired.size(), paired.empty() ? best : paired.front(),
                paired.empty() ? best : paired.back());
    if (w.target > 0) {
      std::printf("; target <= %.1f: %s", w.target, verdict(ratio <= w.target));
    }
    std::printf(")\n");
    const double scaling = client2.perSecond() / client1.perSecond();
    const double cpuScaling = (client2.perSecond() / (client2.cpu / client2.wall)) /
                              (client1.perSecond() / (client1.cpu / client1.wall));
    std::printf(
        "  two threads / one: %.2f calls/s (target >= %.1f: %s); per CPU second %.2f; the floor "
        "%.2f\n",
        scaling, kScalingTarget, verdict(scaling >= kScalingTarget), cpuScaling,
        floor2.perSecond() / floor1.perSecond());
  }

  std::printf("\n2. Calls in flight: %d tenants x %d calls, each answer held 20 ms\n", tenants,
              inflight);
  {
    const std::string base = "http://127.0.0.1:" + std::to_string(slow.port);
    std::vector<std::shared_ptr<const merchant::Client>> held;
    for (int t = 0; t < tenants; ++t)
      held.push_back(newClient(tenantID(t), "rest", base + "/mp", cl.log));
    const int threads = tenants * inflight;
    auto measure = [&](const char* what, const callFactory& f) {
      const double before = statusKiB("VmRSS");
      resetPeak();
      phaseResult r = runPhase(f, threads, seconds);
      const double peak = statusKiB("VmHWM");
      valid = checked(what, r) && valid;
      const double perCall = (peak - before) / threads;
      std::printf(
          "  %-8s RSS before %7.0f KiB, peak %7.0f KiB: %6.1f KiB per call in flight; "
          "p50 %.1f ms, p99 %.1f ms\n",
          what, before, peak, perCall, r.p50(), r.p99());
      return perCall;
    };
    const double floorPer = measure("floor", floorOf(cap, slow.port, restReads, false));
    const double clientPer = measure(
        "client", [&](int t) { return readCalls(held[static_cast<std::size_t>(t % tenants)]); });
    std::printf("  client above the floor: %.1f KiB per call in flight (target <= %.0f: %s)\n",
                clientPer - floorPer, kInFlightTargetKiB,
                verdict(clientPer - floorPer <= kInFlightTargetKiB));
    std::printf("  peak RSS of the process: %.0f KiB\n", statusKiB("VmHWM"));
  }

  std::printf("\n3. Tenant isolation: tenant 0 on one thread, alone and beside a noisy tenant\n");
  {
    // The noisy tenant lists transactions (the largest answer) on four threads: twice its share
    // of answer-validation slots, so that its slots stay full.
    constexpr int kNoisyThreads = 4;
    auto quiet = [&](int) { return readCalls(cl.rest[0]); };
    phaseResult alone = runPhase(quiet, 1, seconds);
    valid = checked("quiet tenant", alone) && valid;

    std::atomic<bool> stop{false};
    std::atomic<long> noisyCalls{0};
    std::vector<std::thread> noisy;
    for (int t = 0; t < kNoisyThreads; ++t) {
      noisy.emplace_back([&] {
        const Context ctx = caseContext();
        while (!stop) {
          (void)cl.rest[1]->ListTransactions(ctx, "cus_1001");
          ++noisyCalls;
        }
      });
    }
    phaseResult beside = runPhase(quiet, 1, seconds);
    stop = true;
    for (std::thread& th : noisy) th.join();
    valid = checked("quiet tenant beside the noisy one", beside) && valid;
    row("tenant 0 alone", alone);
    row("tenant 0 beside tenant 1", beside);
    std::printf("  tenant 1 made %ld calls meanwhile\n", noisyCalls.load());
    const double ratio = beside.p99() / alone.p99();
    std::printf("  p99 beside / alone: %.2f (target <= %.1f: %s)\n", ratio, kIsolationTarget,
                verdict(ratio <= kIsolationTarget));
    if (std::thread::hardware_concurrency() < 6) {
      std::printf(
          "  note: with %u cores the noisy tenant's threads also take the quiet tenant's "
          "CPU; the figure then measures the machine as much as the slots\n",
          std::thread::hardware_concurrency());
    }
  }

  bench::stopStub(fast);
  bench::stopStub(slow);
  if (!valid) {
    std::fprintf(stderr, "bench_load: some calls failed; the figures above do not count\n");
    return 1;
  }
  return 0;
}
