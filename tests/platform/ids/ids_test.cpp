/*
 * Checks the parsing and printing of UUIDs and the promises of the V7 generator. The parsing tests
 * fix which spellings are accepted and that they print in one form. The generator tests take ids
 * from one V7 in a tight loop, from four threads at once and on both sides of a fork, looking for
 * lost order, duplicates and repeated random bytes.
 */
#include "platform/ids/ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

namespace tallyvet::ids {
namespace {

TEST(UUID, ParsesTheCommonForms) {
  const std::string want = "0190f5c4-7b1a-7c3e-9f00-1234567890ab";
  const char* forms[] = {
      "0190f5c4-7b1a-7c3e-9f00-1234567890ab",   "0190F5C4-7B1A-7C3E-9F00-1234567890AB",
      "{0190f5c4-7b1a-7c3e-9f00-1234567890ab}", "urn:uuid:0190f5c4-7b1a-7c3e-9f00-1234567890ab",
      "0190f5c47b1a7c3e9f001234567890ab",
  };
  for (const char* f : forms) {
    auto r = Parse(f);
    ASSERT_TRUE(r.has_value()) << f;
    // Upper case, braces, the urn prefix and missing hyphens are all gone after printing.
    EXPECT_EQ(r->String(), want) << f;
    EXPECT_FALSE(r->IsNil());
  }
  // The all-zero UUID is a valid value to parse, not an error.
  auto nil = Parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->IsNil());
}

TEST(UUID, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "0190f5c4-7b1a-7c3e-9f00-1234567890a",    // short
      "0190f5c4-7b1a-7c3e-9f00-1234567890abc",  // long
      "0190f5c4x7b1a-7c3e-9f00-1234567890ab",   // wrong separator
      "0190f5c4-7b1a-7c3e-9f00-1234567890ag",   // not hex
      "{0190f5c4-7b1a-7c3e-9f00-1234567890ab",  // unbalanced brace
      "urn:uuid:0190f5c47b1a7c3e9f001234567890ab",
      "0190f5c-47b1a-7c3e-9f00-1234567890ab",  // hyphen misplaced
  };
  for (const char* b : bad) EXPECT_FALSE(Parse(b).has_value()) << b;
  // IsCanonical judges the bare hyphenated layout and lets upper case pass, while Parse accepts
  // more forms than it does.
  EXPECT_TRUE(IsCanonical("0190F5C4-7B1A-7C3E-9F00-1234567890AB"));
  EXPECT_FALSE(IsCanonical("{0190f5c4-7b1a-7c3e-9f00-1234567890ab}"));
}

TEST(UUID, ParseNeverCrashesOnArbitraryBytes) {
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; i++) {
    // Lengths run from 0 to 49, which includes the accepted ones: 32, 36, 38 with braces and 45
    // with the urn prefix.
    std::string s(rng() % 50, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    (void)Parse(s);
  }
}

TEST(V7, VersionVariantAndCanonicalText) {
  V7 gen;
  for (int i = 0; i < 100; i++) {
    UUID u = gen.New();
    EXPECT_EQ(u.Version(), 7);
    // The top two bits of byte 8 must be 10, so the byte lies in 0x80 to 0xBF; 0x9f & 0xC0, for
    // instance, is 0x80.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    std::string s = u.String();
    EXPECT_TRUE(IsCanonical(s));
    EXPECT_EQ(Parse(s).value(), u);
  }
}

TEST(V7, StrictlyOrderedEvenWithinOneMillisecond) {
  V7 gen;
  UUID prev = gen.New();
  for (int i = 0; i < 20000; i++) {
    UUID next = gen.New();
    ASSERT_LT(prev, next) << prev.String() << " " << next.String();
    // Text order must follow value order, so ids sorted as strings stay in creation order.
    ASSERT_LT(prev.String(), next.String());
    prev = next;
  }
}

TEST(V7, UniqueAcrossThreads) {
  V7 gen;
  std::vector<std::vector<UUID>> per(4);
  std::vector<std::thread> ts;
  for (auto& v : per) {
    // Each thread fills its own vector, so gen is the one object they share.
    ts.emplace_back([&gen, &v] {
      for (int i = 0; i < 5000; i++) v.push_back(gen.New());
    });
  }
  for (auto& t : ts) t.join();
  std::set<UUID> all;
  for (auto& v : per) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 4 times 5000 ids survive in full just when none repeats.
  EXPECT_EQ(all.size(), 20000u);
}

// Random bytes are handed out from a block kept per thread; a forked child must not hand out the
// ones its parent still holds.
TEST(V7, AForkedChildDrawsOtherRandomBytes) {
  V7 gen;
  gen.New();  // the block is filled and partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
  // buffers inherited from the parent.
  if (pid == 0) {
    const UUID u = gen.New();
    const ssize_t w = ::write(fds[1], u.bytes.data(), u.bytes.size());
    ::_exit(w == static_cast<ssize_t>(u.bytes.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const UUID mine = gen.New();
  UUID child;
  // Blocks until the child has written. As the parent closed its own write end, a child that dies
  // early gives end of file and a failed check, not a hang.
  ASSERT_EQ(::read(fds[0], child.bytes.data(), child.bytes.size()),
            static_cast<ssize_t>(child.bytes.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The random tail (after the version, the variant and the millisecond counter).
  EXPECT_NE(std::vector<std::uint8_t>(mine.bytes.begin() + 9, mine.bytes.end()),
            std::vector<std::uint8_t>(child.bytes.begin() + 9, child.bytes.end()));
}

}  // namespace
}  // namespace tallyvet::ids
