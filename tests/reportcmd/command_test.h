// What the reportcmd suites share: the golden reports of testdata/ (real runs of the kit against
// the reference sandbox, sealed with kGoldenSecret; tests/e2e/report_command_test.cpp makes
// them), a scratch folder, and the command run in-process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reportcmd/reportcmd.h"

namespace tallyvet::reportcmd::testing {

inline const std::string kGoldenSecret = "hvsbx_golden_reports_5f0c2a9e41d7b3c8";

inline std::string testdata(const std::string& name) {
  return std::string(TALLYVET_SOURCE_DIR) + "/tests/reportcmd/testdata/" + name;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// The command in-process, with only the given environment.
inline Outcome runCommand(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}) {
  std::ostringstream out, err;
  const LookupEnv lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Outcome o;
  o.status = Run(args, lookup, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A fresh folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "tallyvet-report-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes bytes to a file of the folder and returns its path.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

}  // namespace tallyvet::reportcmd::testing
