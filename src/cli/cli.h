// The command `tallyvet`: flags and environment into the kit's configuration, the safeguards
// that keep the kit away from the platform's own deployment, the run, the sealed report file,
// the summary and the exit status.
//
// Only main touches the process; run receives its arguments, an environment lookup and its two
// output streams, and returns the exit status, so the whole command runs in-process in tests.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "conformance/config.h"
#include "conformance/report.h"

namespace tallyvet::cli {

// The program name shown in the usage text.
inline constexpr std::string_view ProgramName = "tallyvet";
// The version line: the kit id and the contract it checks.
inline constexpr std::string_view VersionSuffix = " (merchant-provider/v1, contract 1.0 to 1.2)";
// The report file written when -out is not given.
inline constexpr std::string_view DefaultReportPath = "tallyvet-report.json";

// The value of an environment variable, or nothing when it is not set.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// What the command line and the environment say.
struct settings {
  conformance::Config cfg;  // the kit's configuration
  std::string out;          // the report file path
  bool verbose = false;     // -v
};

// Flags, leftover arguments, safeguards, validation, then the credentials and client options.
// The flag parser writes its own errors and the usage text to errOut; a request for help fails
// with ErrHelp (flags.h).
Result<settings> parse(std::span<const std::string> args, const LookupEnv& env,
                       std::ostream& errOut);

// The conformance run the driver calls.
using KitFunc =
    std::function<Result<conformance::Report>(const Context&, const conformance::Config&)>;

// The kit's Run.
Result<conformance::Report> runConformance(const Context& ctx, const conformance::Config& cfg);

// The driver: returns 0 (version printed, or the run passed), 1 (the run completed and failed)
// or 2 (help, a refused configuration, the kit failed to start, or the report could not be
// sealed, encoded or written).
int run(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
        std::ostream& out, std::ostream& err);
// The same with the conformance run supplied by the caller.
int runWith(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
            std::ostream& out, std::ostream& err, const KitFunc& kit);

// One header line, one line per check (and the request id under a failed line), the verdict.
void summarize(std::ostream& w, std::string_view outPath, const conformance::Report& r);

// Writes the bytes to path with permission 0600. A regular file (or a missing one) is replaced
// by a new file written beside it and renamed over it, so that a failure never leaves a partly
// written report and an existing file keeps its content until the new one is complete; when no
// file can be made beside it, the file itself is truncated and written. Anything else (a
// device, a FIFO, a symlink) is written through, truncated, and stays what it is. Every error
// names the path.
Status writeReportFile(const std::string& path, std::string_view bytes);

// Checks, without changing what is there, that writeReportFile can write to path the way it
// will: the driver calls it before the run starts.
Status checkReportFile(const std::string& path);

}  // namespace tallyvet::cli
