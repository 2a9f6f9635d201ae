/*
 * Carries a merchant's words on an error as a length-capped payload, reads them back, and masks
 * given secrets in such text.
 */
#include "merchant/words.h"

#include "merchant/internal/wire.h"

namespace tallyvet::merchant {

Error WithMerchantWords(const Error& err, std::string_view said) {
  if (said.empty()) return err;
  // Cut before a byte that continues a UTF-8 sequence, so that no code point is split.
  std::size_t keep = said.size();
  if (keep > kMaxSaidBytes) {
    // said[keep] is the first byte dropped, and is in range because keep is below said.size().
    keep = kMaxSaidBytes;
    while (keep > 0 && (static_cast<unsigned char>(said[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string kept(said.substr(0, keep));
  // The message stays err's own text; the words travel in the payload, where MerchantSaid finds
  // them.
  return Error::WithPayload(MerchantWords{std::move(kept)}, err.Text(), {err});
}

std::optional<std::string> MerchantSaid(const Error& err) {
  if (const MerchantWords* w = As<MerchantWords>(err)) return w->Text;
  return std::nullopt;
}

std::string ShownWords(std::string_view said, std::span<const std::string> secrets) {
  std::string text(said);
  for (const std::string& secret : secrets) {
    // An empty string matches at every position, so the loop below would insert markers without
    // end.
    if (secret.empty()) continue;
    // Searching resumes past the inserted marker, so a secret such as "act", which the marker
    // itself contains, cannot match there forever.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::string_view("[redacted]").size())) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return internal::staffText(text);
}

}  // namespace tallyvet::merchant
