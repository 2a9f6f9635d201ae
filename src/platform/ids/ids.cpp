#include "platform/ids/ids.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"

namespace tallyvet::ids {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 32 hexadecimal digits, with hyphens expected at the canonical positions when hyphens
// is set.
bool parseHex(std::string_view s, bool hyphens, UUID& out) {
  std::size_t want = hyphens ? 36 : 32;
  if (s.size() != want) return false;
  std::size_t i = 0;
  for (std::size_t b = 0; b < 16; b++) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      i++;
    }
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// The generator's bytes are drawn a block at a time and handed out per thread: one draw costs
// several times what making an id does. A process made by fork never hands out its parent's
// bytes: the fork moves the generation on, and the child's first id draws afresh. A byte handed
// out is wiped from the block.
std::atomic<std::uint64_t> forkGeneration{0};

void afterFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void randomBytes(unsigned char* p, std::size_t n) {
  static const bool watching = ::pthread_atfork(nullptr, nullptr, afterFork) == 0;
  struct block {
    std::array<unsigned char, 512> bytes{};
    std::size_t used = 512;
    std::uint64_t generation = 0;
  };
  thread_local block b;
  const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (!watching || b.generation != generation || b.bytes.size() - b.used < n) {
    if (RAND_bytes(b.bytes.data(), static_cast<int>(b.bytes.size())) != 1) {
      std::fputs("tallyvet: the system's random source failed\n", stderr);
      std::abort();
    }
    b.used = 0;
    b.generation = generation;
  }
  std::memcpy(p, b.bytes.data() + b.used, n);
  OPENSSL_cleanse(b.bytes.data() + b.used, n);
  b.used += n;
}

}  // namespace

bool UUID::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (std::size_t b = 0; b < 16; b++) {
    if (b == 4 || b == 6 || b == 8 || b == 10) out += '-';
    AppendHexLower(out, bytes[b]);
  }
  return out;
}

Result<UUID> Parse(std::string_view s) {
  UUID u;
  std::string_view body = s;
  bool hyphens = true;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  } else if (body.size() == 32) {
    hyphens = false;
  }
  if (!parseHex(body, hyphens, u)) {
    return Fail(Error::New("invalid UUID \"" + std::string(s.substr(0, 64)) + "\""));
  }
  return u;
}

bool IsCanonical(std::string_view s) {
  UUID u;
  return parseHex(s, true, u);
}

UUID V7::New() {
  UUID u;
  randomBytes(u.bytes.data(), 16);
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  std::uint64_t ms = 0;
  std::uint16_t counter = 0;
  {
    std::lock_guard lock(mu_);
    if (now_ms > last_ms_) {
      last_ms_ = now_ms;
      // A random start in the lower half leaves room for at least 2048 ids in one millisecond.
      counter_ = static_cast<std::uint16_t>(((u.bytes[6] << 8) | u.bytes[7]) & 0x07FF);
    } else if (counter_ < 0x0FFF) {
      counter_++;
    } else {
      // The counter is spent: move on to the next millisecond, keeping the order.
      last_ms_++;
      counter_ = 0;
    }
    ms = last_ms_;
    counter = counter_;
  }
  for (int i = 0; i < 6; i++) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(counter & 0xFF);
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

}  // namespace tallyvet::ids
