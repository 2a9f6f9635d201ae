// Masking time per byte for inputs of 64 KiB, 256 KiB and 1 MiB, for several kinds of text.
// Masking is linear in its input when the time per byte stays flat: the printed ratio of the
// largest input's time per byte to the smallest's is then near 1.0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "contracts/cardmask/cardmask.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text of exactly `size` bytes built from random pieces (cut at a piece boundary, then padded).
std::string build(const std::vector<std::string>& pieces, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  while (s.size() < size) {
    const std::string& p = pieces[pick(rng)];
    if (s.size() + p.size() > size) break;
    s += p;
  }
  s.append(size - s.size(), ' ');
  return s;
}

// The best of several timed rounds, in nanoseconds per byte.
double nsPerByte(const std::string& text, std::size_t& sink) {
  // Each round masks about 4 MiB so that small inputs are timed over many calls.
  const int calls = static_cast<int>(std::max<std::size_t>(1, (4u << 20) / text.size()));
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      tallyvet::cardmask::Masked m = tallyvet::cardmask::Mask(text);
      sink += m.Text.size() + static_cast<std::size_t>(m.CardNumbers + m.SecurityCodes);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / (static_cast<double>(calls) * static_cast<double>(text.size())));
  }
  return best;
}

struct Profile {
  const char* name;
  std::vector<std::string> pieces;
};

}  // namespace

int main() {
  const std::vector<Profile> profiles = {
      {"conversation",
       {"Hello, I was charged twice for my order. ", "My card is 4111 1111 1111 1111 ",
        "exp 12/26 cvv 123. ", "IBAN DE89 3704 0044 0532 0130 00 ", "order #1234567 ",
        "\u0631\u0642\u0645 \u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 ",
        "c\u00f3digo de seguridad: 456 ", "g\u00fcvenlik kodu 789\n", "thanks! ",
        "ref A1B2C3-4111111111111111x ", "\uFF14\uFF11\uFF11\uFF11 "}},
      {"digits and separators",
       {"4", "1", "7", "0", " ", "-", ".", "/", "\u00A0", "\u200B", ". ", "4111 1111 1111 1111 "}},
      {"digits only", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"keywords", {"cvv 123 ", "CVC2: 4567 ", "security code is 321 ", "cvv", " ", "12"}},
      {"invalid bytes",
       {"\x80", "\xC3", "\xFF", "\xE2\x82", "4", "1", " ", std::string(1, '\0'), "\u0661", "a"}},
  };
  const std::vector<std::size_t> sizes = {64u << 10, 256u << 10, 1u << 20};

  std::size_t sink = 0;
  std::printf("%-24s %12s %12s %12s %8s\n", "input", "64 KiB", "256 KiB", "1 MiB", "ratio");
  double worst = 0;
  for (const Profile& p : profiles) {
    std::vector<double> per;
    for (std::size_t size : sizes) per.push_back(nsPerByte(build(p.pieces, size, 42), sink));
    const double ratio = per.back() / per.front();
    worst = std::max(worst, ratio);
    std::printf("%-24s %9.2f ns %9.2f ns %9.2f ns %8.2f\n", p.name, per[0], per[1], per[2], ratio);
  }
  std::printf(
      "time per byte, best of 5 rounds; ratio = 1 MiB / 64 KiB (1.0 = linear); "
      "worst ratio %.2f\n",
      worst);
  return sink == 0 ? 1 : 0;
}
