/*
 * Turns two kinds of failed report line into advice about the command line. Each check is looked
 * up by name, and one that is absent counts as no mistake. The two tests are independent, so one
 * report can give both hints, the one about reach first.
 */
#include "cli/hints.h"

#include <algorithm>
#include <string_view>

namespace tallyvet::cli {

namespace {

// Null when no line has that name. The pointer leads into r.Checks, so it holds only while the
// report lives and its lines are not added to or removed.
const conformance::Check* find(const conformance::Report& r, std::string_view name) {
  auto it = std::find_if(r.Checks.begin(), r.Checks.end(),
                         [&](const conformance::Check& c) { return c.Name == name; });
  return it == r.Checks.end() ? nullptr : &*it;
}

bool failedWith(const conformance::Check* c, std::string_view code) {
  return c != nullptr && c->Result == "failed" && conformance::LineCode(*c) == code;
}

}  // namespace

std::vector<std::string> Hints(const conformance::Report& r, bool allowPrivate) {
  std::vector<std::string> hints;
  const conformance::Check* reachability = find(r, "reachability");
  // With -allow-private already given, this advice would change nothing.
  if (!allowPrivate &&
      (failedWith(reachability, "egress_refused") || failedWith(reachability, "private_address"))) {
    hints.emplace_back(
        "tallyvet: hint: the kit reaches only https on port 443 at a public address; "
        "-allow-private reaches a local sandbox (over http, on another port or at a private "
        "address)");
  }
  // A 404 to describe, the first call: the base URL does not lead to the binding's endpoint.
  const conformance::Check* describe = find(r, "describe");
  if (describe != nullptr && describe->Result == "failed" && describe->HTTPStatus == 404) {
    if (r.Transport == "mcp") {
      hints.emplace_back(
          "tallyvet: hint: with -transport mcp, -base-url must be the MCP endpoint itself (the "
          "URL the MCP server answers on, often the REST base URL followed by /mcp)");
    } else {
      hints.emplace_back(
          "tallyvet: hint: over REST, -base-url must be the base URL the /v1/... paths go below "
          "(describe is GET <base URL>/v1/describe); for an MCP endpoint add -transport mcp");
    }
  }
  return hints;
}

}  // namespace tallyvet::cli
