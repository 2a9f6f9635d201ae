#include "contracts/cardmask/cardmask.h"

#include <algorithm>

#include "base/text.h"

#include "contracts/cardmask/detect.h"

namespace tallyvet::cardmask {
namespace {

// Replaces, within each piece [offsets[i], offsets[i] + sizes[i]) of joined, the clipped parts of
// the found spans by their placeholders. Counts the replacements of the last piece.
MaskedMessages maskPieces(std::string_view joined, const std::vector<std::size_t>& starts,
                          const std::vector<std::size_t>& sizes) {
  const std::vector<found> spans = detect(joined);
  MaskedMessages out;
  out.Texts.reserve(starts.size());
  std::size_t first = 0;  // the first span that may reach into the current piece
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t begin = starts[i];
    const std::size_t end = begin + sizes[i];
    const bool last = i + 1 == starts.size();
    while (first < spans.size() && spans[first].at.end <= begin) ++first;
    std::string text;
    std::size_t pos = begin;
    for (std::size_t k = first; k < spans.size() && spans[k].at.start < end; ++k) {
      const std::size_t s = std::max(spans[k].at.start, begin);
      const std::size_t e = std::min(spans[k].at.end, end);
      // A span that only passes over an empty message leaves nothing of it to replace.
      if (s >= e) continue;
      text.append(joined.substr(pos, s - pos));
      text.append(placeholder(spans[k].kind));
      pos = e;
      if (last) {
        if (spans[k].kind == kind::cardNumber) {
          ++out.CardNumbers;
        } else {
          ++out.SecurityCodes;
        }
      }
    }
    text.append(joined.substr(pos, end - pos));
    out.Texts.push_back(std::move(text));
  }
  return out;
}

// Whether text contains stem, in any letter case (stem in lower case).
bool containsFolded(std::string_view text, std::string_view stem) {
  if (stem.size() > text.size()) return false;
  for (std::size_t i = 0; i + stem.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < stem.size() && LowerASCII(text[i + k]) == stem[k]) ++k;
    if (k == stem.size()) return true;
  }
  return false;
}

// Whether the detector could find anything in text. A card number has thirteen decimal digits
// at least, and a security code three, after one of the keywords; every ASCII spelling of a
// keyword holds one of the stems below. An ASCII text that can hold neither is left alone.
// Beyond ASCII, digits may be written in other scripts and keywords in other letters, and
// the text always goes through the detector.
bool mayHoldFinding(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    digits += c >= '0' && c <= '9' ? 1 : 0;
  }
  if (digits < 3) return false;
  if (digits >= 13) return true;
  for (std::string_view stem : {"cv", "csc", "cid", "security", "guvenl", "codigo"}) {
    if (containsFolded(text, stem)) return true;
  }
  return false;
}

}  // namespace

MaskedMessages maskMessages(std::span<const std::string> messages) {
  if (messages.empty()) return {};
  std::string joined;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> sizes;
  starts.reserve(messages.size());
  sizes.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    starts.push_back(joined.size());
    sizes.push_back(messages[i].size());
    joined.append(messages[i]);
  }
  return maskPieces(joined, starts, sizes);
}

Masked Mask(std::string_view text) {
  if (!mayHoldFinding(text)) return {std::string(text), 0, 0};
  MaskedMessages m = maskPieces(text, {0}, {text.size()});
  return {std::move(m.Texts.front()), m.CardNumbers, m.SecurityCodes};
}

}  // namespace tallyvet::cardmask
