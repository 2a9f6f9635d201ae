#include "base/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "support/printers.h"

namespace tallyvet {
namespace {

using ::tallyvet::testsupport::IsOk;

TEST(Crypto, SHA256Sum) {
  // FIPS 180-2 examples, the empty input, and bytes after a NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(want);
    auto sum = SHA256Sum(data);
    ASSERT_THAT(sum, IsOk());
    EXPECT_EQ(HexLower(*sum), want);
  }
}

TEST(Crypto, HMACSHA256) {
  struct Case {
    const char* name;
    std::string key, data, want;
  } cases[] = {
      // RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first).
      {"rfc4231_1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231_2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231_6", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = HMACSHA256(c.key, c.data);
    ASSERT_THAT(mac, IsOk());
    EXPECT_EQ(HexLower(*mac), c.want);
    // A key made ready once gives the same, message after message.
    auto key = HMACSHA256Key::New(c.key);
    ASSERT_THAT(key, IsOk());
    for (int i = 0; i < 2; i++) {
      auto again = key->Sum(c.data);
      ASSERT_THAT(again, IsOk());
      EXPECT_EQ(HexLower(*again), c.want);
    }
  }
  EXPECT_FALSE(HMACSHA256Key().Sum("data"));
  // Bytes after a NUL take part: the key and the data are not C strings.
  auto withNul = HMACSHA256(std::string("k\0y", 3), std::string("d\0ta", 4));
  auto cut = HMACSHA256("k", "d");
  ASSERT_TRUE(withNul && cut);
  EXPECT_NE(*withNul, *cut);
}

// One prepared key signs in many threads at once (the platform's client signs every tenant's
// calls concurrently with its own key).
TEST(Crypto, HMACSHA256KeySharedByThreads) {
  auto key = HMACSHA256Key::New("Jefe");
  ASSERT_THAT(key, IsOk());
  const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        auto mac = key->Sum("what do ya want for nothing?");
        if (!mac || HexLower(*mac) != want) wrong++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Crypto, HKDFSHA256) {
  struct Case {
    const char* name;
    std::string key, info, want;
  } cases[] = {
      // RFC 5869 test case 3 (no salt, no info), the first 32 bytes.
      {"rfc5869_3", std::string(22, '\x0b'), "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
      {"with_info", "0123456789abcdef-secret", "tallyvet report seal v1 hmac-sha256 key 1",
       "3af0142ec43eec8ee84107129ed1c43b068bd57cb22f8059d527bd47e3728287"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = HKDFSHA256(c.key, c.info);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(HexLower(*key), c.want);
  }
}

}  // namespace
}  // namespace tallyvet
