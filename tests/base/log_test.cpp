/*
 * Checks the logger's line format against a string stream: quoting, the level threshold and the
 * place of the timestamp.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallyvet {
namespace {

using namespace std::chrono_literals;

TEST(Logger, WritesKeyValueLinesAndQuotesWhereNeeded) {
  std::ostringstream out;
  Logger log(out, LogLevel::Info, /*timestamps=*/false);
  // The message is quoted for its spaces and the empty value so that it stays visible; quotes and
  // the line break inside detail are escaped, which keeps the record on one line.
  log.Warn("merchant provider call", {{"outcome", "server_error"},
                                      {"status", 503},
                                      {"latency", 1500ms},
                                      {"retry", true},
                                      {"detail", "a \"quoted\" = value\n"},
                                      {"empty", ""}});
  EXPECT_EQ(out.str(),
            "level=WARN msg=\"merchant provider call\" outcome=server_error status=503 "
            "latency=1.5s retry=true detail=\"a \\\"quoted\\\" = value\\n\" empty=\"\"\n");
}

TEST(Logger, LevelThreshold) {
  std::ostringstream out;
  Logger log(out, LogLevel::Warn, false);
  log.Info("hidden");
  log.Debug("hidden");
  log.Error("shown");
  EXPECT_EQ(out.str(), "level=ERROR msg=shown\n");
  // The discarding logger refuses even the Error level.
  EXPECT_FALSE(Logger::Discard()->Enabled(LogLevel::Error));
}

TEST(Logger, TimestampComesFirst) {
  std::ostringstream out;
  Logger log(out, LogLevel::Info);
  log.Info("x");
  EXPECT_EQ(out.str().rfind("time=", 0), 0u);
  // The time varies, so the rest of the line is matched separately, from the space after it to the
  // line break.
  EXPECT_NE(out.str().find(" level=INFO msg=x\n"), std::string::npos);
}

}  // namespace
}  // namespace tallyvet
