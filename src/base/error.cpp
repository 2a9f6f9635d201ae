/*
 * Builds the immutable nodes behind error values and searches their cause trees by identity.
 */
#include "base/error.h"

namespace tallyvet {

Error Error::New(std::string text) { return Make(std::move(text), {}); }

// The node is writable only here; once handed to the Error it is reached through a pointer to
// const.
Error Error::Make(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

Error Wrap(const Error& cause, std::string_view detail) {
  std::string text = cause.Text();
  text += ": ";
  text += detail;
  return Error::Make(std::move(text), {cause});
}

Error Join(const Error& a, const Error& b) {
  return Error::Make(a.Text() + ": " + b.Text(), {a, b});
}

Error Prefix(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error::Make(std::move(text), {cause});
}

// Depth first. The recursion ends because causes exist before the node that holds them, which
// rules out cycles.
bool Is(const Error& err, const Error& target) noexcept {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace tallyvet
