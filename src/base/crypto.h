// Hashing, keyed hashing and key derivation with SHA-256 (on OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tallyvet {

// A SHA-256 sized result: 32 bytes.
using SHA256Bytes = std::array<std::uint8_t, 32>;

// SHA-256 of data. Fails only when the crypto library cannot run it.
Result<SHA256Bytes> SHA256Sum(std::string_view data);

// HMAC-SHA256 of data under key. Fails only when the crypto library cannot run it; the error
// carries the library's reason.
Result<SHA256Bytes> HMACSHA256(std::string_view key, std::string_view data);

// An HMAC-SHA256 key made ready once for many messages: its padded blocks are hashed when it is
// made, not again for every message. Copies share the prepared state, and Sum may run in many
// threads at once. A default-constructed key signs nothing (Sum fails).
class HMACSHA256Key {
 public:
  HMACSHA256Key() = default;
  // Fails only when the crypto library cannot run HMAC.
  static Result<HMACSHA256Key> New(std::string_view key);
  Result<SHA256Bytes> Sum(std::string_view data) const;

 private:
  struct state;
  std::shared_ptr<const state> st_;
};

// 32 bytes of HKDF-SHA256 (RFC 5869) from the input key material and info, without a salt (the
// salt is then HashLen zero bytes).
Result<SHA256Bytes> HKDFSHA256(std::string_view key, std::string_view info);

}  // namespace tallyvet
