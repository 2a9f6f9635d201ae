// End to end: the tallyvet binary started the ways a shell may start it, against a correct
// reference sandbox. Its output piped into a reader that leaves after two lines
// (`tallyvet ... 2>&1 | head -2`), or its standard output and error closed (`>&- 2>&-`): either way
// the run finishes, its report is sealed and written, and the exit status is the verdict's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/seal.h"
#include "e2e/harness.h"
#include "support/printers.h"
#include "support/report_reader.h"

namespace tallyvet::e2e {
namespace {

using ::tallyvet::testsupport::IsOk;

class KitProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tc = FindToolchain(TALLYVET_SOURCE_DIR);
    if (!tc) GTEST_SKIP() << "the reference sandbox cannot run here: " << tc.error().Text();
    auto made = folder_.Make(::testing::TempDir() + "tallyvet-e2e-process-");
    ASSERT_THAT(made, IsOk());
    dir_ = *made;
    secret_ = FreshSecret("e2e");
    auto sb = Sandbox::Launch(*tc, {{"--binding", "rest"}, secret_, dir_ + "/sandbox.log"});
    ASSERT_THAT(sb, IsOk());
    sandbox_ = std::move(*sb);
  }

  void TearDown() override {
    sandbox_.reset();
    folder_.Finish(HasFailure());
  }

  std::string reportPath() const { return dir_ + "/tallyvet-report.json"; }

  // The kit with the sandbox's flags, every call logged (-v), the report in the case's folder.
  Spawn kit() const {
    Spawn s;
    s.argv = {TALLYVET_BINARY};
    s.argv.insert(s.argv.end(), sandbox_->tryFlags().begin(), sandbox_->tryFlags().end());
    s.argv.insert(s.argv.end(), {"-v", "-out", reportPath()});
    s.env = EnvironmentWith("TALLYVET_SANDBOX_SIGNING_SECRET", secret_);
    s.stopSignal = SIGKILL;
    return s;
  }

  // The report the run left: written, 0600, sealed with the case's secret, and passed.
  void expectPassedReport() const {
    struct stat st {};
    ASSERT_EQ(lstat(reportPath().c_str(), &st), 0) << "no report at " << reportPath();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto bytes = ReadFile(reportPath());
    ASSERT_THAT(bytes, IsOk());
    const auto doc = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << *bytes;
    auto report = conformance::ReadReport(doc.at("report"));
    ASSERT_THAT(report, IsOk());
    auto resealed = conformance::seal(secret_, *report);
    ASSERT_THAT(resealed, IsOk());
    EXPECT_EQ(*resealed, doc.at("signature").get<std::string>()) << "the seal does not verify";
    EXPECT_TRUE(report->Passed) << *bytes;
  }

  CaseFolder folder_;
  std::string dir_;
  std::string secret_;
  std::unique_ptr<Sandbox> sandbox_;
};

// Standard output and standard error on one pipe whose reader takes two lines and leaves. Every
// later line the kit writes (the calls it logs, after the refund and its replay among them, and
// the summary) meets a closed pipe: those writes fail, the run does not.
TEST_F(KitProcess, ReaderOfItsOutputLeavesEarly) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Spawn s = kit();
  s.out = p[1];
  s.err = p[1];
  auto child = Start(s);
  close(p[1]);
  ASSERT_THAT(child, IsOk());
  std::string read;
  char c;
  int lines = 0;
  while (lines < 2 && ::read(p[0], &c, 1) == 1) {
    read += c;
    if (c == '\n') ++lines;
  }
  close(p[0]);
  ASSERT_EQ(lines, 2) << "the kit wrote: " << read;
  auto exit = child->Wait(std::chrono::minutes(4));
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->status, 0) << "141 is 128 + SIGPIPE";
  expectPassedReport();
}

// Started with descriptors 1 and 2 closed: nothing the kit opens may take their place (its
// signal pipe least of all, which a log line would then wake as if a signal had come, failing a
// correct sandbox's every call as timed out).
TEST_F(KitProcess, OutputStreamsClosed) {
  Spawn s = kit();
  s.closedOutput = true;
  auto child = Start(s);
  ASSERT_THAT(child, IsOk());
  auto exit = child->Wait(std::chrono::minutes(4));
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->status, 0);
  expectPassedReport();
}

}  // namespace
}  // namespace tallyvet::e2e
