/*
 * Runs one table of JSON Pointer tokens through escaping and back, then checks that malformed
 * escapes give nullopt.
 */
#include "json/pointer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallyvet::json {
namespace {

TEST(Pointer, TokenEscapes) {
  struct Case {
    const char* text;  // an unescaped token
    const char* token;
  } cases[] = {
      {"", ""},       {"amount", "amount"}, {"a/b", "a~1b"}, {"m~n", "m~0n"},
      {"~/", "~0~1"}, {"/~", "~1~0"},       {"~1", "~01"},   {"caf\u00E9", "caf\u00E9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePointerToken(c.text), c.token) << c.text;
    // Replacing "~1" after "~0" would turn "~01" into "/" instead of "~1".
    EXPECT_EQ(UnescapePointerToken(c.token), std::optional<std::string>(c.text)) << c.token;
  }
  // A "~" must be followed by 0 or 1.
  for (const char* bad : {"~", "a~", "~2", "a~/b", "~~0"}) {
    // In "~~0" the first tilde is the bad one, though a valid "~0" follows.
    EXPECT_EQ(UnescapePointerToken(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tallyvet::json
