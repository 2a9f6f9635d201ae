// A whole run of the kit against the reference sandbox over loopback: the tallyvet binary started
// as its own process, several runs, each against a fresh sandbox (a run spends the fixture). Per
// run it prints the kit's CPU time (user plus system, from the child's resource usage), its peak
// resident memory (the child's ru_maxrss), and its wall time against what the exchange itself
// costs:
//
//   ratio = kit wall time / (sandbox handling + requests x loopback round trip)
//
// The sandbox handling is the sum, over the requests of the run, of the time the sandbox spent on
// each one: from its arrival to the last byte of the answer handed to the system (the sandbox's
// --timing-log). The loopback round trip is what one request costs outside that handling: the
// client's send and receive, the loopback hop and node's HTTP parsing. It is measured before the
// runs with small requests over one kept-alive connection (the kit, too, keeps its connections):
// each request's wall time minus the sandbox's handling of it, the median kept. The denominator
// is thus the time a client that did nothing but send the kit's requests one after the other
// would need; a ratio of 1.0 would mean the kit costs nothing beyond its exchange. What lies above
// it is the kit's own work: the process start, building the contract validators, signing, checking
// every answer, sealing and writing the report (synced to disk).
//
// The process start is measured apart: `tallyvet --version` several times, its median CPU and
// wall time, which is what loading the program and the shared libraries the HTTP library brings
// costs before the run does anything. The kit's CPU and wall time after start are the run's
// minus these.
//
// Targets, printed beside the figures and never asserted: kit CPU after start <= 25 ms per run,
// peak RSS <= 30 MB, ratio <= 1.5.
//
//   bench_run [-runs N] [-baseline N]     (bench/run/run.sh builds it in Release and runs it)
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace tallyvet;
using namespace tallyvet::e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kCPUAfterStartTargetMS = 25;
constexpr double kRSSTargetMB = 30;
constexpr double kRatioTarget = 1.5;
constexpr int kStartRuns = 20;

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The handling times of a sandbox's timing log, in milliseconds, in the order answered.
Result<std::vector<double>> handlingTimes(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::vector<double> out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double v = -1;
    if (!(fields >> v) || v < 0)
      return Fail(Error::New("not a timing line in " + path + ": " + line));
    out.push_back(v);
  }
  return out;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct startCost {
  double cpu = 0;   // ms, median
  double wall = 0;  // ms, median
};

// The process start: `tallyvet --version`, output discarded, its CPU (user plus system, from the
// child's resource usage) and wall time, the medians of `runs`.
Result<startCost> measureStart(int runs) {
  std::vector<double> cpus, walls;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return Fail(Error::New("fork failed"));
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(TALLYVET_BINARY, TALLYVET_BINARY, "--version", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return Fail(Error::New(std::string(TALLYVET_BINARY) + " --version did not exit 0"));
    walls.push_back(ms(Clock::now() - start));
    cpus.push_back(ms(ru.ru_utime) + ms(ru.ru_stime));
  }
  return startCost{median(cpus), median(walls)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int baseline = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "-baseline") baseline = std::max(10, std::atoi(argv[i + 1]));
  }
  auto tc = FindToolchain(TALLYVET_SOURCE_DIR);
  if (!tc) {
    std::fprintf(stderr, "bench_run: the reference sandbox cannot run here: %s\n",
                 tc.error().what());
    return 1;
  }
  std::string dirTemplate =
      std::filesystem::temp_directory_path().string() + "/tallyvet-bench-run-XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string secret = FreshSecret("bench");

  // ---- The loopback round trip: small requests over one kept-alive connection.
  double rtt = 0;
  {
    const std::string log = dir + "/baseline-timing.log";
    auto sb = Sandbox::Launch(
        *tc,
        {{"--binding", "rest", "--timing-log", log}, secret, dir + "/baseline-sandbox.log", false});
    if (!sb) {
      std::fprintf(stderr, "bench_run: %s\n", sb.error().what());
      return 1;
    }
    httplib::Client client((*sb)->origin());
    client.set_keep_alive(true);
    const int warmup = 20;
    std::vector<double> walls;
    for (int i = 0; i < warmup + baseline; ++i) {
      // Unsigned: the sandbox refuses it with 401 and a small envelope, its cheapest answer.
      const auto start = Clock::now();
      auto res = client.Get("/v1/describe");
      const auto end = Clock::now();
      if (!res || res->status != 401) {
        std::fprintf(stderr, "bench_run: a baseline request was not answered 401\n");
        return 1;
      }
      if (i >= warmup) walls.push_back(ms(end - start));
    }
    client.stop();
    if (auto st = (*sb)->Stop(); !st) {
      std::fprintf(stderr, "bench_run: %s\n", st.error().what());
      return 1;
    }
    auto handled = handlingTimes(log);
    if (!handled || handled->size() != walls.size() + warmup) {
      std::fprintf(stderr,
                   "bench_run: the baseline's timing log does not hold one line per request\n");
      return 1;
    }
    std::vector<double> trips;
    for (std::size_t i = 0; i < walls.size(); ++i)
      trips.push_back(walls[i] - (*handled)[warmup + i]);
    rtt = median(trips);
    std::printf(
        "loopback round trip: %.3f ms per request (median of %d: wall %.3f ms minus sandbox "
        "handling %.3f ms)\n\n",
        rtt, baseline, median(walls),
        median(std::vector<double>(handled->begin() + warmup, handled->end())));
  }

  // ---- The process start.
  auto start = measureStart(kStartRuns);
  if (!start) {
    std::fprintf(stderr, "bench_run: %s\n", start.error().what());
    return 1;
  }
  std::printf("process start (tallyvet --version, median of %d): %.1f ms CPU, %.1f ms wall\n\n",
              kStartRuns, start->cpu, start->wall);

  // ---- The runs.
  std::printf("%4s %6s %9s %9s %9s %8s %11s %11s %7s\n", "run", "exit", "cpu ms", "rss MB",
              "wall ms", "requests", "handling ms", "exchange ms", "ratio");
  std::vector<double> cpus, rsss, walls, ratios, afterStartRatios;
  bool allPassed = true;
  for (int i = 1; i <= runs; ++i) {
    const std::string log = dir + "/run-" + std::to_string(i) + "-timing.log";
    auto sb = Sandbox::Launch(*tc, {{"--binding", "rest", "--timing-log", log},
                                    secret,
                                    dir + "/run-" + std::to_string(i) + "-sandbox.log",
                                    false});
    if (!sb) {
      std::fprintf(stderr, "bench_run: %s\n", sb.error().what());
      return 1;
    }
    KitConfig kc;
    kc.binary = TALLYVET_BINARY;
    kc.args = (*sb)->tryFlags();
    kc.args.insert(kc.args.end(), {"-out", dir + "/report-" + std::to_string(i) + ".json"});
    kc.secret = secret;
    kc.summaryPath = dir + "/run-" + std::to_string(i) + "-summary.txt";
    kc.callLogPath = dir + "/run-" + std::to_string(i) + "-calls.log";
    auto run = RunKit(kc);
    if (!run) {
      std::fprintf(stderr, "bench_run: %s\n", run.error().what());
      return 1;
    }
    if (auto st = (*sb)->Stop(); !st) {
      std::fprintf(stderr, "bench_run: %s\n", st.error().what());
      return 1;
    }
    auto handled = handlingTimes(log);
    if (!handled) {
      std::fprintf(stderr, "bench_run: %s\n", handled.error().what());
      return 1;
    }
    double handling = 0;
    for (double h : *handled) handling += h;
    const double exchange = handling + static_cast<double>(handled->size()) * rtt;
    const double cpu = ms(run->usage.ru_utime) + ms(run->usage.ru_stime);
    const double rss = static_cast<double>(run->usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    const double wall = ms(run->wall);
    const double ratio = wall / exchange;
    allPassed = allPassed && run->status == 0;
    std::printf("%4d %6d %9.1f %9.1f %9.1f %8zu %11.1f %11.1f %7.2f\n", i, run->status, cpu, rss,
                wall, handled->size(), handling, exchange, ratio);
    cpus.push_back(cpu);
    rsss.push_back(rss);
    walls.push_back(wall);
    ratios.push_back(ratio);
    afterStartRatios.push_back((wall - start->wall) / exchange);
  }

  const double cpu = median(cpus), rss = *std::max_element(rsss.begin(), rsss.end());
  const double ratio = median(ratios);
  const double cpuAfterStart = cpu - start->cpu;
  std::printf("\nmedian of %d runs (peak RSS: the largest):\n", runs);
  std::printf("  kit CPU   %8.1f ms per run, %.1f ms of it the process start\n", cpu, start->cpu);
  std::printf("  after start %6.1f ms per run   target <= %.0f ms: %s\n", cpuAfterStart,
              kCPUAfterStartTargetMS, verdict(cpuAfterStart <= kCPUAfterStartTargetMS));
  std::printf("  peak RSS  %8.1f MB           target <= %.0f MB: %s\n", rss, kRSSTargetMB,
              verdict(rss <= kRSSTargetMB));
  std::printf(
      "  wall      %8.1f ms, %.2fx the sandbox's handling plus the round trips   target <= %.1fx: "
      "%s\n",
      median(walls), ratio, kRatioTarget, verdict(ratio <= kRatioTarget));
  std::printf("  wall after start: %.2fx the sandbox's handling plus the round trips\n",
              median(afterStartRatios));
  if (!allPassed)
    std::printf("  note: not every run passed (exit status above); see %s\n", dir.c_str());

  if (allPassed) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
