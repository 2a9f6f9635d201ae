/*
 * Checks how a list of options folds into one options record. An empty list leaves the defaults,
 * while a filled list is applied front to back, so a later option overwrites the fields an earlier
 * one wrote and leaves the others alone. Nothing here builds a client: the tests read the fields
 * of the record that applyOptions returns.
 */
#include "merchant/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallyvet::merchant {
namespace {

using namespace internal;

using namespace std::chrono_literals;

TEST(Options, InitialValues) {
  const options o = applyOptions({});
  EXPECT_EQ(o.readTimeout, 5s);
  EXPECT_EQ(o.mutationTimeout, 20s);
  EXPECT_EQ(o.attempts, 3);
  EXPECT_EQ(o.backoff, 200ms);
  EXPECT_EQ(o.readBudget, 0s);
  EXPECT_EQ(o.mutationBudget, 0s);
  // One check covers five handles, so a failure doesn't say which one was set.
  EXPECT_FALSE(o.cert || o.log || o.clock || o.ids || o.sleep);
  EXPECT_FALSE(o.egress.DevelopmentTargets);
}

TEST(Options, ApplyInOrderLaterWins) {
  std::ostringstream sink;
  auto log = std::make_shared<Logger>(sink, LogLevel::Warn);
  auto clk = std::make_shared<clock::Real>();
  auto gen = std::make_shared<ids::V7>();
  auto cert =
      std::make_shared<const egress::ClientCertificate>(egress::ClientCertificate{"chain", "key"});
  egress::Options dev;
  dev.Env = "development";
  dev.DevelopmentTargets = true;
  const options o = applyOptions({
      WithTimeouts(1s, 2s),
      WithLatencyBudgets(3s, 4s),
      WithEgress(dev),
      WithTimeouts(0s, 7s),
      WithLogger(log),
      WithClock(clk),
      WithIDs(gen),
      WithClientCertificate(cert),
  });
  EXPECT_EQ(o.readTimeout, 0s);  // the client's fallback turns this into 5 s later
  EXPECT_EQ(o.mutationTimeout, 7s);
  EXPECT_EQ(o.readBudget, 3s);
  EXPECT_EQ(o.mutationBudget, 4s);
  EXPECT_EQ(o.egress.Env, "development");
  EXPECT_TRUE(o.egress.DevelopmentTargets);
  EXPECT_EQ(o.log, log);
  EXPECT_EQ(o.clock, clk);
  EXPECT_EQ(o.ids, gen);
  // Fatal, because the next line dereferences the certificate.
  ASSERT_TRUE(o.cert);
  EXPECT_EQ(o.cert->ChainPEM, "chain");
  // WithEgress replaces the whole record.
  const options again = applyOptions({WithEgress(dev), WithEgress(egress::Options{})});
  // The second, default record clears what dev had set.
  EXPECT_FALSE(again.egress.DevelopmentTargets);
  EXPECT_EQ(again.egress.Env, "");
}

}  // namespace
}  // namespace tallyvet::merchant
