/*
 * Tests how a target such as merchant.example:443 becomes a connection: it is resolved, filtered
 * down to public addresses, then dialed candidate by candidate within a shared ten-second budget.
 * The fixture gives the dialer a scripted resolver, a dial callback and a clock, so a test sets
 * the answers and the addresses that connect, calls DialContext and inspects what was recorded. A
 * failed dial moves the fake clock forward by its whole timeout, which makes budget use visible
 * without waiting. The last two suites exercise the time split and the session's address list
 * directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/egress/internal.h"
#include "support/printers.h"

namespace tallyvet::egress {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;
using ::testing::HasSubstr;

using std::chrono::milliseconds;
using std::chrono::seconds;

class fakeResolver : public Resolver {
 public:
  // Records the query before choosing the outcome, so failed lookups are counted too. A set err
  // wins over answer. Entries of answer must be valid IP literals, because the parse result is
  // dereferenced directly. The family is recorded but does not filter the answer.
  Result<std::vector<netaddr::Addr>> LookupIP(const Context&, Family family,
                                              const std::string& host) const override {
    calls.push_back(host);
    families.push_back(family);
    if (err) return Fail(*err);
    std::vector<netaddr::Addr> out;
    for (const auto& a : answer) out.push_back(*netaddr::ParseAddr(a));
    return out;
  }
  std::vector<std::string> answer;
  std::optional<Error> err;
  mutable std::vector<std::string> calls;
  mutable std::vector<Family> families;
};

// Records every dial with the time it was given; no socket is ever opened. Addresses in
// `succeed` connect; the others fail after using up their time.
class DialerTest : public ::testing::Test {
 protected:
  // The callbacks use members declared after dialer_, which are initialized later, so they must
  // not be called until the fixture is fully built.
  DialerTest()
      : resolver_(std::make_shared<fakeResolver>()),
        dialer_(
            &guard_, resolver_,
            [this](const Context&, const candidate& c, Duration timeout) -> Result<int> {
              dialed_.push_back(c.address);
              timeouts_.push_back(timeout);
              if (std::find(succeed_.begin(), succeed_.end(), c.address) != succeed_.end()) {
                return 42;
              }
              now_ += timeout;
              return Fail(Error::Make("dial tcp " + c.address + ": i/o timeout", {ErrConnection}));
            },
            [this] { return now_; }) {}

  // False turns development mode off, so the public-address and port 443 rules apply. The guard is
  // declared before dialer_ because the dialer receives its address.
  guard guard_{false};
  std::shared_ptr<fakeResolver> resolver_;
  publicDialer dialer_;
  SteadyTime now_{};
  std::vector<std::string> succeed_;
  std::vector<std::string> dialed_;
  std::vector<Duration> timeouts_;
};

TEST_F(DialerTest, DialsOnlyPublicCandidates) {
  resolver_->answer = {"10.0.0.1", "203.0.114.5"};
  succeed_ = {"203.0.114.5:443"};
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_THAT(fd, IsOk());
  EXPECT_EQ(*fd, 42);
  EXPECT_EQ(dialed_, std::vector<std::string>{"203.0.114.5:443"});
  // Resolved once, fully qualified.
  EXPECT_EQ(resolver_->calls, std::vector<std::string>{"merchant.example."});
}

TEST_F(DialerTest, NothingPublicIsRefusedWithTheAddress) {
  resolver_->answer = {"10.0.0.1"};
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(Is(fd.error(), ErrNotPublic));
  EXPECT_THAT(fd, ErrorText("egress: target refused: not a public address: 10.0.0.1"));
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(DialerTest, LoopbackInDisguiseIsRefused) {
  for (const char* a : {"::ffff:127.0.0.1", "64:ff9b::7f00:1", "64:ff9b::a00:1", "::1",
                        "2002:7f00:1::1", "127.0.0.1"}) {
    resolver_->answer = {a};
    auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
    ASSERT_FALSE(fd.has_value()) << a;
    EXPECT_TRUE(Is(fd.error(), ErrNotPublic)) << a;
    // The message must quote the address as the resolver gave it, not the IPv4 address found
    // inside.
    EXPECT_THAT(fd, ErrorText(HasSubstr(a)));
  }
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(DialerTest, FirstRejectionIsKept) {
  resolver_->answer = {"192.168.1.1", "10.0.0.1"};
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd, ErrorText("egress: target refused: not a public address: 192.168.1.1"));
}

// An IP literal bypasses the resolver but not the address rule, so a private literal is refused
// just like a private answer.
TEST_F(DialerTest, LiteralIsTheOnlyCandidate) {
  auto fd = dialer_.DialContext(Context(), "tcp", "10.0.0.1:443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(Is(fd.error(), ErrNotPublic));
  EXPECT_TRUE(resolver_->calls.empty());

  // The callback compares whole address strings, so an IPv6 entry needs its brackets here to
  // match.
  succeed_ = {"[2606:4700:4700::1111]:443"};
  fd = dialer_.DialContext(Context(), "tcp", "[2606:4700:4700::1111]:443");
  ASSERT_THAT(fd, IsOk());
  EXPECT_TRUE(resolver_->calls.empty());
}

TEST_F(DialerTest, NetworkSelectsFamily) {
  resolver_->answer = {"8.8.8.8"};
  succeed_ = {"8.8.8.8:443"};
  // This name already ends in a dot; the recorded call shows that no second one is appended.
  ASSERT_TRUE(dialer_.DialContext(Context(), "tcp4", "a.example.:443").has_value());
  // The IPv4 answer still connects under tcp6 because the fake ignores the family; what counts is
  // the family passed to the lookup.
  ASSERT_TRUE(dialer_.DialContext(Context(), "tcp6", "b.example:443").has_value());
  ASSERT_TRUE(dialer_.DialContext(Context(), "tcp", "c.example:443").has_value());
  EXPECT_EQ(resolver_->calls, (std::vector<std::string>{"a.example.", "b.example.", "c.example."}));
  EXPECT_EQ(resolver_->families, (std::vector<Family>{Family::V4, Family::V6, Family::Any}));

  auto fd = dialer_.DialContext(Context(), "udp", "c.example:443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(Is(fd.error(), ErrTargetRefused));
  EXPECT_THAT(fd, ErrorText("egress: target refused: network \"udp\""));
}

TEST_F(DialerTest, RefusalsAndResolverErrors) {
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(Is(fd.error(), ErrTargetRefused));

  resolver_->answer = {"8.8.8.8"};
  fd = dialer_.DialContext(Context(), "tcp", "merchant.example:8443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd, ErrorText("egress: target refused: port 8443 (443 only)"));

  resolver_->answer = {};
  fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_THAT(fd, ErrorText("egress: no address for merchant.example"));
  // An empty answer is a lookup outcome, not a policy refusal, so callers can tell the two apart.
  EXPECT_FALSE(Is(fd.error(), ErrTargetRefused));

  const Error lookup = Wrap(ErrNameResolution, "lookup merchant.example.: no such host");
  resolver_->err = lookup;
  fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_FALSE(fd.has_value());
  // The resolver's error must come through unchanged, without another layer of text around it.
  EXPECT_TRUE(fd.error().SameAs(lookup));
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(DialerTest, MovesOnAfterAFailedDial) {
  resolver_->answer = {"8.8.8.8", "8.8.4.4"};
  succeed_ = {"8.8.4.4:443"};
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(dialed_, (std::vector<std::string>{"8.8.8.8:443", "8.8.4.4:443"}));
  // Two candidates split ten seconds into 10 / 2 = 5. After the first fails, five seconds remain
  // for one candidate, which again gives 5.
  EXPECT_EQ(timeouts_, (std::vector<Duration>{seconds(5), seconds(5)}));
}

TEST_F(DialerTest, BudgetIsSharedAndReportsTheFirstDialError) {
  resolver_->answer = {"8.8.8.1", "8.8.8.2", "8.8.8.3"};
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(Is(fd.error(), ErrConnection));
  EXPECT_THAT(fd, ErrorText("dial tcp 8.8.8.1:443: i/o timeout"));
  ASSERT_EQ(timeouts_.size(), 3u);
  Duration total{};
  for (Duration d : timeouts_) total += d;
  EXPECT_EQ(total, seconds(10));  // the last candidate gets all that is left
  // The first share is a third of the budget. Division can round down, so the total is compared as
  // a whole rather than expecting three equal shares.
  EXPECT_EQ(timeouts_[0], Duration(seconds(10)) / 3);
}

TEST_F(DialerTest, ManyCandidatesGetTwoSecondsUntilTheBudgetIsSpent) {
  for (int i = 1; i <= 8; ++i) resolver_->answer.push_back("8.8.8." + std::to_string(i));
  auto fd = dialer_.DialContext(Context(), "tcp", "merchant.example:443");
  ASSERT_FALSE(fd.has_value());
  // An even split of 10 / 8 would be 1.25 seconds, so the two-second minimum applies. Five failed
  // dials use 5 * 2 = 10 seconds, and the last three candidates are not dialed.
  EXPECT_EQ(timeouts_, std::vector<Duration>(5, seconds(2)));
}

TEST(DialShare, Table) {
  struct {
    Duration left;
    std::size_t untried;
    Duration want;
  } cases[] = {
      {seconds(10), 1, seconds(10)},
      {seconds(10), 2, seconds(5)},
      {seconds(10), 8, seconds(2)},
      {seconds(3), 2, seconds(2)},
      {milliseconds(1500), 3, milliseconds(1500)},
      {seconds(0), 2, seconds(0)},
      {seconds(9), 3, seconds(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialShare(c.left, c.untried), c.want) << c.left.count() << " / " << c.untried;
  }
}

}  // namespace
}  // namespace tallyvet::egress

namespace tallyvet::egress {
namespace {

TEST(DialSession, ReconnectsToACheckedAddressButNoOther) {
  std::vector<std::string> dialed;
  SteadyTime now{};
  dialSession s(
      {candidate{*netaddr::ParseAddr("8.8.8.8"), "443", "8.8.8.8:443"}},
      [&](const Context&, const candidate& c, Duration) -> Result<int> {
        dialed.push_back(c.address);
        return 7;
      },
      [&] { return now; });
  EXPECT_EQ(s.attempt(Context(), *netaddr::ParseAddr("8.8.8.8")).value(), 7);
  EXPECT_EQ(s.attempt(Context(), *netaddr::ParseAddr("8.8.8.8")).value(), 7);
  auto other = s.attempt(Context(), *netaddr::ParseAddr("8.8.4.4"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), ErrTargetRefused));
  EXPECT_EQ(dialed, (std::vector<std::string>{"8.8.8.8:443", "8.8.8.8:443"}));
}

}  // namespace
}  // namespace tallyvet::egress
