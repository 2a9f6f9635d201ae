// Card data masking over arbitrary text and conversations.
//
// Masked text must hold no card number and no security code that masking would find again;
// text where nothing was found comes back unchanged; the detector's findings lie inside the
// text, sorted and apart; a conversation keeps its message count, and its masked messages joined
// again hold no card number either.
#include <string>
#include <string_view>
#include <vector>

#include "contracts/cardmask/cardmask.h"
#include "contracts/cardmask/detect.h"
#include "fuzz.h"

namespace {

using namespace tallyvet;

void one(std::string_view text) {
  std::vector<cardmask::found> found = cardmask::detect(text);
  std::size_t after = 0;
  int cards = 0, codes = 0;
  for (const cardmask::found& f : found) {
    FUZZ_CHECK(f.at.start >= after && f.at.start < f.at.end && f.at.end <= text.size(), text);
    after = f.at.end;
    (f.kind == cardmask::kind::cardNumber ? cards : codes)++;
  }

  cardmask::Masked m = cardmask::Mask(text);
  FUZZ_CHECK(m.CardNumbers == cards && m.SecurityCodes == codes, text);
  if (found.empty()) FUZZ_CHECK(m.Text == text, text);
  cardmask::Masked again = cardmask::Mask(m.Text);
  FUZZ_CHECK(again.CardNumbers == 0, std::string(text) + " -> " + m.Text);
  FUZZ_CHECK(again.SecurityCodes == 0, std::string(text) + " -> " + m.Text);
  FUZZ_CHECK(again.Text == m.Text, m.Text);
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if ((mode & 1) == 0) {
    one(in.rest());
    std::string_view digits = in.rest().substr(0, 24);
    (void)cardmask::isCardNumber(digits, (mode & 2) != 0);
    (void)cardmask::validIBAN(in.rest().substr(0, 40));
    return 0;
  }
  // A conversation: messages separated by NUL bytes.
  std::vector<std::string> messages;
  while (!in.empty() && messages.size() < 8) messages.emplace_back(in.piece('\0'));
  cardmask::MaskedMessages m = cardmask::maskMessages(messages);
  FUZZ_CHECK(m.Texts.size() == messages.size(), "message count");
  std::string joined;
  for (std::size_t i = 0; i < m.Texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += m.Texts[i];
  }
  cardmask::Masked again = cardmask::Mask(joined);
  FUZZ_CHECK(again.CardNumbers == 0, joined);
  return 0;
}
