// The command `tallyvet-report`: reads a sealed report that tallyvet wrote and checks its seal,
// turns it into JUnit XML or a Markdown summary for CI, holds it against a baseline of expected
// failures, and explains failure codes. It writes no file and opens no connection.
//
//   tallyvet-report verify REPORT                 0 seal valid, 1 seal invalid
//   tallyvet-report junit REPORT                  JUnit XML on standard output
//   tallyvet-report markdown REPORT               a Markdown summary on standard output
//   tallyvet-report check --baseline FILE REPORT  0 every failure listed, 1 unlisted or stale
//   tallyvet-report explain CODE                  what the code means and what to change
//
// Exit status: 0 good, 1 a finding, 2 a refused input (a file that is not a report of this kit,
// a bad baseline, an unknown code, a usage error). Findings and results go to standard output,
// refusals to standard error after "tallyvet-report: ". The signing secret is read from
// TALLYVET_SANDBOX_SIGNING_SECRET by verify only, and never printed.
//
// Only main touches the process; Run receives its arguments, an environment lookup and its two
// output streams, and returns the exit status, so the whole command runs in-process in tests.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tallyvet::reportcmd {

inline constexpr std::string_view ProgramName = "tallyvet-report";

// The variable verify reads the signing secret from, as the kit does.
inline constexpr std::string_view SecretVariable = "TALLYVET_SANDBOX_SIGNING_SECRET";

// The value of an environment variable, or nothing when it is not set.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// The usage text -help prints.
std::string UsageText();

int Run(std::span<const std::string> args, const LookupEnv& env, std::ostream& out,
        std::ostream& err);

}  // namespace tallyvet::reportcmd
