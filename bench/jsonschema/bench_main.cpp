// Times the validator on the benchmark's schemas and instances (pre-parsed, as the other
// implementations get them), and CheckLimits against a full DOM parse of the same bytes.
// Prints "RESULT <implementation> <case> <nanoseconds per operation>" lines for run.sh.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "contracts/jsonguard/jsonguard.h"
#include "jsonschema/jsonschema.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

volatile int g_sink = 0;

// CPU time of the process: the machine may be shared, and wall-clock time would then count
// other programs' work. The other implementations measure their CPU time the same way.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Finds a batch that takes at least 0.1 s of CPU time, then times it `reps` times and keeps the
// fastest (the least disturbed by other work on the machine); nanoseconds per call.
template <class F>
double TimePerOp(F&& op, int reps = 7) {
  for (int i = 0; i < 100; ++i) g_sink = g_sink + op();  // warm up
  size_t batch = 16;
  auto run = [&] {
    double start = CpuSeconds();
    for (size_t i = 0; i < batch; ++i) g_sink = g_sink + op();
    return CpuSeconds() - start;
  };
  while (run() < 0.1) batch *= 2;
  double best = 1e300;
  for (int r = 0; r < reps; ++r) best = std::min(best, run());
  return best * 1e9 / static_cast<double>(batch);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(TALLYVET_SOURCE_DIR) / "bench/jsonschema/data";
  json cases = json::parse(ReadFile(dir / "cases.json"));
  tallyvet::jsonschema::Compiler compiler;
  for (const json& name : cases["schemas"]) {
    json doc = json::parse(ReadFile(dir / name.get<std::string>()));
    auto s = compiler.AddResource(doc["$id"].get<std::string>(), doc);
    if (!s) {
      std::cerr << s.error().Text() << "\n";
      return 1;
    }
  }
  int status = 0;
  for (const json& c : cases["cases"]) {
    auto schema = compiler.Compile(c["schema"].get<std::string>());
    if (!schema) {
      std::cerr << schema.error().Text() << "\n";
      return 1;
    }
    json instance = json::parse(ReadFile(dir / c["instance"].get<std::string>()));
    bool valid = (*schema)->IsValid(instance);
    if (valid != c["valid"].get<bool>()) {
      std::cerr << "case " << c["name"] << ": expected valid=" << c["valid"] << "\n";
      status = 1;
    }
    const auto& s = **schema;
    double fast = TimePerOp([&] { return s.IsValid(instance) ? 1 : 0; });
    double tree = TimePerOp([&] { return s.Validate(instance).has_value() ? 1 : 0; });
    std::printf("RESULT tallyvet %s %.1f\n", c["name"].get<std::string>().c_str(), fast);
    std::printf("RESULT tallyvet-tree %s %.1f\n", c["name"].get<std::string>().c_str(), tree);
  }

  // The size guard against building the document tree of the same answer bytes (the API-shaped
  // set only).
  if (!fs::exists(dir / "instance-list.json")) return status;
  std::string bytes = ReadFile(dir / "instance-list.json");
  tallyvet::jsonguard::Limits limits{256, 256,
                                     {{"/transactions", 50}, {"/transactions/*/refunds", 100}},
                                     {{"/transactions/*/attributes", 20}}};
  if (!tallyvet::jsonguard::CheckLimits(bytes, limits)) {
    std::cerr << "CheckLimits refused the benchmark answer\n";
    status = 1;
  }
  double guard = TimePerOp([&] { return tallyvet::jsonguard::CheckLimits(bytes, limits) ? 1 : 0; });
  double parse = TimePerOp([&] { return static_cast<int>(json::parse(bytes).size()); });
  std::printf("RESULT checklimits transaction_list_bytes %.1f\n", guard);
  std::printf("RESULT nlohmann-parse transaction_list_bytes %.1f\n", parse);
  std::printf("INFO answer bytes %zu\n", bytes.size());
  return status;
}
