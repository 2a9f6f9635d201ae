// What every fuzz target shares: the entry point's signature, a check that ends the run with a
// message when an invariant breaks, and a reader that splits one input into the pieces a target
// needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define TALLYVET_FUZZ_TARGET \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

namespace tallyvet::fuzz {

// Ends the run (libFuzzer keeps the input as a crash) when an invariant does not hold.
[[noreturn]] inline void Broken(const char* file, int line, const char* what,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
                 detail.data());
  }
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                \
  do {                                                                          \
    if (!(cond)) ::tallyvet::fuzz::Broken(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Takes pieces off the front of one input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

  // One byte, 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // An integer of n bytes (big-endian), 0 for missing bytes.
  std::uint64_t integer(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  // Up to the next separator (taken off, not returned); the whole rest when there is none.
  std::string_view piece(char separator) {
    std::size_t at = rest_.find(separator);
    std::string_view p = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return p;
  }

 private:
  std::string_view rest_;
};

}  // namespace tallyvet::fuzz
