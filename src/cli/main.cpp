// The entry point: the process made ready (standard descriptors open, broken pipes no longer
// fatal), signals cancel the run's context, run does everything else.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/cli.h"
#include "cli/process.h"

int main(int argc, char** argv) {
  tallyvet::cli::PrepareProcess();
  auto [ctx, stop] = tallyvet::SignalContext();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tallyvet::cli::LookupEnv env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  const int status = tallyvet::cli::run(ctx, args, env, std::cout, std::cerr);
  stop();
  std::cout.flush();
  std::cerr.flush();
  return status;
}
