// The entry point of tallyvet-report: Run does everything, main only hands it the process.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "reportcmd/reportcmd.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tallyvet::reportcmd::LookupEnv env =
      [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  const int status = tallyvet::reportcmd::Run(args, env, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
