// Times the validator on the benchmark's schemas and instances (pre-parsed, as the other
// implementations get them), the compile of all the set's documents, and CheckLimits against a
// full DOM parse of the same bytes. With --threads, also validates the whole set from 1, 2 and
// all cores at once, sharing the compiled schemas.
//
//   bench_jsonschema DIR [--only SUBSTRING] [--threads]
//
// Prints lines for run.sh: "RESULT <implementation> <case> <ns per validation>",
// "COMPILE <implementation> <ns to compile all documents>", and "THREADS <threads> <validations
// per second per thread, wall clock> <CPU ns per validation>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/jsonguard/jsonguard.h"
#include "jsonschema/jsonschema.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tallyvet::jsonschema::Compiler;
using tallyvet::jsonschema::Schema;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

volatile int g_sink = 0;

double Seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the process: the machine may be shared, and wall-clock time would then count
// other programs' work. The other implementations measure their CPU time the same way.
double CpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }

// Finds a batch that takes at least 20 ms of CPU time, then times it `reps` times and keeps the
// fastest (the least disturbed by other work on the machine); nanoseconds per call. Many short
// rounds rather than a few long ones: on a shared machine a quiet stretch of 20 ms comes far
// more often than one of 100 ms. The other implementations are timed the same way.
template <class F>
double TimePerOp(F&& op, int reps) {
  for (int i = 0; i < 100; ++i) g_sink = g_sink + op();  // warm up
  size_t batch = 16;
  auto run = [&] {
    double start = CpuSeconds();
    for (size_t i = 0; i < batch; ++i) g_sink = g_sink + op();
    return CpuSeconds() - start;
  };
  while (run() < 0.02) batch *= 2;
  double best = 1e300;
  for (int r = 0; r < reps; ++r) best = std::min(best, run());
  return best * 1e9 / static_cast<double>(batch);
}

// A machine whose cores are shared can run at half speed for stretches of seconds. The rounds
// of each operation are therefore spread over the run: several passes over all the operations,
// each timing every one afresh for a few rounds, the fastest kept. Each entry of `ops` times its
// operation (TimePerOp around the call, so the call is inlined as in a caller's code).
constexpr int kPasses = 5;
constexpr int kRoundsPerPass = 5;

std::vector<double> TimeAll(const std::vector<std::function<double()>>& ops) {
  std::vector<double> best(ops.size(), 1e300);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (size_t i = 0; i < ops.size(); ++i) best[i] = std::min(best[i], ops[i]());
  }
  return best;
}

struct Document {
  std::string id;
  json doc;
};

// A fresh compiler, every document added and compiled at its root: what a service does once at
// start. The fastest of `reps` rounds (each round is long enough to time on its own).
double CompileAll(const std::vector<Document>& docs, int reps = 30) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    double start = CpuSeconds();
    Compiler c;
    for (const Document& d : docs) {
      if (!c.AddResource(d.id, d.doc)) return -1;
    }
    for (const Document& d : docs) {
      auto s = c.Compile(d.id);
      if (!s) return -1;
      g_sink = g_sink + static_cast<int>((*s)->Location().size());
    }
    best = std::min(best, CpuSeconds() - start);
  }
  return best * 1e9;
}

struct Job {
  const Schema* schema;
  const json* instance;
};

struct ThreadFigures {
  double per_thread_rate = 0;  // validations per wall-clock second, averaged over the threads
  double cpu_ns = 0;           // CPU time per validation, averaged over the threads
};

// `threads` threads validate the whole set over and over for about a second, all started at
// once; each counts its validations and its wall-clock and CPU time.
ThreadFigures RunThreads(const std::vector<Job>& jobs, int threads) {
  struct Tally {
    uint64_t count = 0;
    double wall = 0, cpu = 0;
    int sink = 0;
  };
  std::vector<Tally> tally(static_cast<size_t>(threads));
  std::atomic<bool> stop{false};
  std::latch ready(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Tally& mine = tally[static_cast<size_t>(t)];
      ready.arrive_and_wait();
      double wall = Seconds(CLOCK_MONOTONIC), cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
      // Each thread starts at another case, so they do not walk the same schemas in step.
      size_t at = (static_cast<size_t>(t) * 7) % jobs.size();
      while (!stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < jobs.size(); ++i) {
          const Job& j = jobs[(at + i) % jobs.size()];
          mine.sink += j.schema->IsValid(*j.instance) ? 1 : 0;
        }
        mine.count += jobs.size();
      }
      mine.wall = Seconds(CLOCK_MONOTONIC) - wall;
      mine.cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    });
  }
  ready.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& th : pool) th.join();
  ThreadFigures f;
  for (const Tally& t : tally) {
    f.per_thread_rate += static_cast<double>(t.count) / t.wall / threads;
    f.cpu_ns += t.cpu * 1e9 / static_cast<double>(t.count) / threads;
    g_sink = g_sink + t.sink;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(TALLYVET_SOURCE_DIR) / "bench/jsonschema/data";
  std::string only;
  bool threads = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];  // keeps the cases whose name holds it (for profiling)
    } else if (a == "--threads") {
      threads = true;
    } else {
      dir = a;
    }
  }
  json cases = json::parse(ReadFile(dir / "cases.json"));
  std::vector<Document> docs;
  for (const json& name : cases["schemas"]) {
    json doc = json::parse(ReadFile(dir / name.get<std::string>()));
    std::string id = doc["$id"].get<std::string>();
    docs.push_back({id, std::move(doc)});
  }
  // The compile first, while no other compiled schema is alive: compiled patterns are shared
  // in the process while a schema holds them, and a cold start has none.
  double compile = CompileAll(docs);
  if (compile < 0) {
    std::cerr << "compiling the documents failed\n";
    return 1;
  }
  Compiler compiler;
  for (const Document& d : docs) {
    auto s = compiler.AddResource(d.id, d.doc);
    if (!s) {
      std::cerr << s.error().Text() << "\n";
      return 1;
    }
  }
  int status = 0;
  std::vector<std::shared_ptr<const Schema>> schemas;
  std::vector<json> instances;
  instances.reserve(cases["cases"].size());
  std::vector<Job> jobs;
  std::vector<std::string> names;
  for (const json& c : cases["cases"]) {
    if (c["name"].get<std::string>().find(only) == std::string::npos) continue;
    auto schema = compiler.Compile(c["schema"].get<std::string>());
    if (!schema) {
      std::cerr << schema.error().Text() << "\n";
      return 1;
    }
    instances.push_back(json::parse(ReadFile(dir / c["instance"].get<std::string>())));
    const json& instance = instances.back();
    bool valid = (*schema)->IsValid(instance);
    if (valid != c["valid"].get<bool>()) {
      std::cerr << "case " << c["name"] << ": expected valid=" << c["valid"] << "\n";
      status = 1;
    }
    schemas.push_back(*schema);
    jobs.push_back({schemas.back().get(), &instance});
    names.push_back(c["name"].get<std::string>());
  }
  // Per case: the fast path, then the failure tree's entry point.
  std::vector<std::function<double()>> ops;
  for (const Job& j : jobs) {
    ops.push_back([j] {
      return TimePerOp([j] { return j.schema->IsValid(*j.instance) ? 1 : 0; }, kRoundsPerPass);
    });
    ops.push_back([j] {
      return TimePerOp([j] { return j.schema->Validate(*j.instance).has_value() ? 1 : 0; },
                       kRoundsPerPass);
    });
  }
  std::vector<double> ns = TimeAll(ops);
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::printf("RESULT tallyvet %s %.1f\n", names[i].c_str(), ns[2 * i]);
    std::printf("RESULT tallyvet-tree %s %.1f\n", names[i].c_str(), ns[2 * i + 1]);
  }
  std::fflush(stdout);

  std::printf("COMPILE tallyvet %.1f\n", compile);
  std::printf("INFO documents %zu\n", docs.size());

  if (threads && !jobs.empty()) {
    int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts{1, 2};
    if (all > 2) counts.push_back(all);
    std::printf("INFO cores %d\n", all);
    // The best of five runs per count, the counts taking turns so that a slow stretch of the
    // machine does not fall on one count alone.
    std::vector<ThreadFigures> best(counts.size());
    for (int r = 0; r < 5; ++r) {
      for (size_t i = 0; i < counts.size(); ++i) {
        ThreadFigures f = RunThreads(jobs, counts[i]);
        best[i].per_thread_rate = std::max(best[i].per_thread_rate, f.per_thread_rate);
        if (best[i].cpu_ns == 0 || f.cpu_ns < best[i].cpu_ns) best[i].cpu_ns = f.cpu_ns;
      }
    }
    for (size_t i = 0; i < counts.size(); ++i) {
      std::printf("THREADS %d %.1f %.1f\n", counts[i], best[i].per_thread_rate, best[i].cpu_ns);
    }
    std::fflush(stdout);
  }

  // The size guard against building the document tree of the same answer bytes (the API-shaped
  // set only).
  if (!fs::exists(dir / "instance-list.json") || !only.empty()) return status;
  std::string bytes = ReadFile(dir / "instance-list.json");
  tallyvet::jsonguard::Limits limits{256,
                                     256,
                                     {{"/transactions", 50}, {"/transactions/*/refunds", 100}},
                                     {{"/transactions/*/attributes", 20}}};
  if (!tallyvet::jsonguard::CheckLimits(bytes, limits)) {
    std::cerr << "CheckLimits refused the benchmark answer\n";
    status = 1;
  }
  std::vector<double> sizes = TimeAll({
      [&] {
        return TimePerOp([&] { return tallyvet::jsonguard::CheckLimits(bytes, limits) ? 1 : 0; },
                         kRoundsPerPass);
      },
      [&] {
        return TimePerOp([&] { return static_cast<int>(json::parse(bytes).size()); },
                         kRoundsPerPass);
      },
  });
  double guard = sizes[0], parse = sizes[1];
  std::printf("RESULT checklimits transaction_list_bytes %.1f\n", guard);
  std::printf("RESULT nlohmann-parse transaction_list_bytes %.1f\n", parse);
  std::printf("INFO answer bytes %zu\n", bytes.size());
  return status;
}
