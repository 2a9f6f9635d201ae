// End to end: tallyvet-report on reports that tallyvet just wrote against the reference sandbox.
//
// Three runs, one table: a passing REST run, a REST run against a sandbox whose over-refund
// executes (so lines fail), and a passing MCP run. Each run is sealed with one fixed secret; the
// runner then runs the tallyvet-report binary on the fresh report: verify with that secret
// (valid, the kit's own layout, no note), verify with another secret (invalid), junit and
// markdown (written, status 0), and check against an empty baseline (its status is the kit's).
//
// These runs also make the golden reports of tests/reportcmd/testdata: with
// TALLYVET_UPDATE_REPORT_GOLDENS=1 each fresh report is copied there under the case's name. The
// goldens of the command's output are then made from them by the reportcmd suite
// (TALLYVET_UPDATE_GOLDENS=1), which reads the committed reports and regenerates nothing else.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/printers.h"

namespace tallyvet::e2e {
namespace {

using ::tallyvet::testsupport::IsOk;
using ::testing::HasSubstr;

// The secret the golden reports are sealed with; the reportcmd suite verifies them with it.
const std::string kGoldenSecret = "hvsbx_golden_reports_5f0c2a9e41d7b3c8";

struct Case {
  std::string name;  // also the golden report's file name, without .json
  std::string binding;
  std::vector<std::string> sandbox{};
  int exit = 0;  // the kit's
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {.name = "rest-passed", .binding = "rest"},
    {.name = "rest-failed",
     .binding = "rest",
     .sandbox = {"--fault", "over-refund-executes"},
     .exit = 1},
    {.name = "mcp-passed", .binding = "mcp"},
};

struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the tallyvet-report binary with the given secret in its environment.
Result<CommandRun> runCommand(const std::string& dir, const std::vector<std::string>& args,
                              const std::string& secret) {
  const std::string outPath = dir + "/command.out", errPath = dir + "/command.err";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Spawn s;
  s.argv = {TALLYVET_REPORT_BINARY};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = EnvironmentWith("TALLYVET_SANDBOX_SIGNING_SECRET", secret);
  s.out = out;
  s.err = err;
  auto child = Start(s);
  close(out);
  close(err);
  if (!child) return Fail(child.error());
  auto exit = child->Wait(std::chrono::minutes(1));
  if (!exit) return Fail(exit.error());
  CommandRun r;
  r.status = exit->status;
  auto o = ReadFile(outPath);
  auto e = ReadFile(errPath);
  if (!o || !e) return Fail(Error::New("the command's output cannot be read"));
  r.out = *o;
  r.err = *e;
  return r;
}

class ReportCommand : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { folder_.Finish(HasFailure()); }
  CaseFolder folder_;
  std::string dir_;
};

TEST_P(ReportCommand, OnAFreshReport) {
  const Case& c = GetParam();
  auto tc = FindToolchain(TALLYVET_SOURCE_DIR);
  if (!tc) GTEST_SKIP() << "the reference sandbox cannot run here: " << tc.error().Text();
  auto made = folder_.Make(::testing::TempDir() + "tallyvet-report-e2e-" + c.name + "-");
  ASSERT_THAT(made, IsOk());
  dir_ = *made;
  const std::string reportPath = dir_ + "/tallyvet-report.json";

  std::vector<std::string> sandboxArgs = {"--binding", c.binding};
  sandboxArgs.insert(sandboxArgs.end(), c.sandbox.begin(), c.sandbox.end());
  auto sb = Sandbox::Launch(*tc, {sandboxArgs, kGoldenSecret, dir_ + "/sandbox.log"});
  ASSERT_THAT(sb, IsOk());
  KitConfig kc;
  kc.binary = TALLYVET_BINARY;
  kc.args = (*sb)->tryFlags();
  kc.args.insert(kc.args.end(), {"-out", reportPath});
  kc.secret = kGoldenSecret;
  kc.summaryPath = dir_ + "/summary.txt";
  kc.callLogPath = dir_ + "/calls.log";
  auto kit = RunKit(kc);
  ASSERT_THAT(kit, IsOk());
  EXPECT_TRUE((*sb)->Stop());
  ASSERT_EQ(kit->status, c.exit) << kit->summary << kit->callLog;

  auto valid = runCommand(dir_, {"verify", reportPath}, kGoldenSecret);
  ASSERT_THAT(valid, IsOk());
  EXPECT_EQ(valid->status, 0) << valid->err;
  EXPECT_EQ(valid->out, "seal valid\n") << "the kit's own file needs no layout note";

  auto other = runCommand(dir_, {"verify", reportPath}, "hvsbx_another_secret");
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->status, 1);
  EXPECT_THAT(other->out, HasSubstr("seal invalid"));

  for (const char* format : {"junit", "markdown"}) {
    auto r = runCommand(dir_, {format, reportPath}, kGoldenSecret);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 0) << format << ": " << r->err;
    EXPECT_FALSE(r->out.empty()) << format;
    EXPECT_EQ(r->out.find(kGoldenSecret), std::string::npos) << format << " printed the secret";
  }

  const std::string emptyBaseline = dir_ + "/baseline.txt";
  std::ofstream(emptyBaseline) << "# nothing is expected to fail\n";
  auto checked = runCommand(dir_, {"check", "--baseline", emptyBaseline, reportPath}, "");
  ASSERT_THAT(checked, IsOk());
  EXPECT_EQ(checked->status, c.exit) << checked->out << checked->err;

  if (const char* update = std::getenv("TALLYVET_UPDATE_REPORT_GOLDENS");
      update != nullptr && std::string(update) == "1") {
    const std::string golden =
        std::string(TALLYVET_SOURCE_DIR) + "/tests/reportcmd/testdata/" + c.name + ".json";
    std::filesystem::copy_file(reportPath, golden,
                               std::filesystem::copy_options::overwrite_existing);
    std::cout << "golden report written: " << golden << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportCommand, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
});

}  // namespace
}  // namespace tallyvet::e2e
