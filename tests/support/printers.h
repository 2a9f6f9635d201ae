// How GoogleTest shows the project's values in failure messages, and matchers for results.
//
//   EXPECT_THAT(result, IsOk());                 // prints the error's text when it fails
//   EXPECT_THAT(status, ErrorIs(psp::ErrInvalidRequest));
//   EXPECT_THAT(status, ErrorText("merchant: ..."));
//   EXPECT_THAT(status, ErrorText(HasSubstr("not a public address")));
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/ids/ids.h"
#include "platform/money/money.h"

namespace tallyvet {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(" << e.Text() << ")"; }
inline void PrintTo(const Time& t, std::ostream* os) { *os << FormatRFC3339Nano(t); }

// A Result or Status shows its error, not its bytes; a value is left to the matcher to describe.
template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (r) {
    *os << "a value";
  } else {
    PrintTo(r.error(), os);
  }
}

namespace ids {
inline void PrintTo(const UUID& u, std::ostream* os) { *os << u.String(); }
}  // namespace ids

namespace money {
inline void PrintTo(const Amount& a, std::ostream* os) {
  *os << a.Minor << " " << a.Currency << " (minor units)";
}
}  // namespace money

namespace testsupport {

// The text of whatever a Result or Status holds as its error.
template <class R>
std::string errorText(const R& r) {
  return r ? std::string("no error") : r.error().Text();
}

// Passes for a Result or Status without an error; a failure shows the error's text.
MATCHER(IsOk, "has no error") {
  if (arg) return true;
  *result_listener << "failed with: " << arg.error().Text();
  return false;
}

// Passes for a Result or Status whose error wraps the sentinel.
MATCHER_P(ErrorIs, sentinel, "fails with an error that wraps " + sentinel.Text()) {
  if (arg) {
    *result_listener << "has no error";
    return false;
  }
  *result_listener << "failed with: " << arg.error().Text();
  return Is(arg.error(), sentinel);
}

// Passes for a Result or Status whose error text is the given text, or matches the given matcher:
//   ErrorText("merchant: ...")   ErrorText(StartsWith("merchant: schema "))
MATCHER_P(ErrorText, text,
          "fails with a text that " + ::testing::DescribeMatcher<const std::string&>(text)) {
  if (arg) {
    *result_listener << "has no error";
    return false;
  }
  const std::string got = arg.error().Text();
  *result_listener << "failed with: " << got;
  return ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(text))(got);
}

}  // namespace testsupport

}  // namespace tallyvet
