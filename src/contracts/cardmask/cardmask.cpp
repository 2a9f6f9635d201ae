#include "contracts/cardmask/cardmask.h"

#include <algorithm>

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
  // Every finding holds three decimal digits at least (a security code; a card number has
  // thirteen or more): an ASCII text with fewer holds none. Beyond ASCII, digits may be written
  // in other scripts, and the text goes through the detector.
  std::size_t digits = 0;
  bool ascii = true;
  for (char c : text) {
    digits += c >= '0' && c <= '9' ? 1 : 0;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (ascii && digits < 3) return {std::string(text), 0, 0};
  MaskedMessages m = maskPieces(text, {0}, {text.size()});
  return {std::move(m.Texts.front()), m.CardNumbers, m.SecurityCodes};
}

}  // namespace tallyvet::cardmask
