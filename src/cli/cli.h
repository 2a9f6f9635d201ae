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
  // -allow-private (the hints after a run depend on it)
  bool allowPrivate = false;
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
// sealed, encoded or written; a report that ran but could not be written still has its summary
// printed). Writing to out or err never fails the run: a stream that fails stays failed and the
// run goes on.
int run(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
        std::ostream& out, std::ostream& err);
// The same with the conformance run supplied by the caller. With terminal (err is a terminal)
// and without -v, err also shows a status line during the run (status.h), erased before
// anything else is written after it.
int runWith(const Context& ctx, std::span<const std::string> args, const LookupEnv& env,
            std::ostream& out, std::ostream& err, const KitFunc& kit, bool terminal = false);

// One header line, one line per check (and the request id under a failed line), the verdict.
void summarize(std::ostream& w, std::string_view outPath, const conformance::Report& r);
// The same when the report file could not be written: its last line says so instead.
void summarizeUnwritten(std::ostream& w, std::string_view outPath, const conformance::Report& r);

// The report file, made ready before the run and written after it. The run's refund and
// cancellation are real, so a report that could not be kept refuses the run before its first
// request, and what was checked then is what is written: Prepare looks the path up once and
// keeps what it opened.
//
//   - A regular file, or nothing yet: a new temporary file beside it, created exclusively, with
//     the room of the largest report (64 KiB) allocated in it, so that a full file system
//     refuses the run before it starts. Write fills it, syncs it and renames it over the path:
//     a failure never leaves a partly written report, and an existing file keeps its content
//     until the new one is complete. When no file can be made beside an existing one (a folder
//     the user may not write to), that file itself is kept open and written over.
//   - A symlink to a regular file: that file, opened once through the link and kept open, its
//     room reserved without changing it. Write writes over what was opened; the link keeps
//     pointing where it points.
//   - A symlink that leads nowhere yet: nothing is created through it before the run. The links
//     are followed to the name that would be created, and the folder of that name must take a
//     temporary file, which holds the report's room until Write gives it back and creates the
//     target through the link.
//   - Anything else (a device, a FIFO): checked for writing now (a FIFO by its permission, as
//     opening it would wait for a reader), and written through, truncated, by Write; it stays
//     what it is.
//
// The report gets permission 0600 (a file of someone else's keeps its own). A ReportFile that is
// destroyed unwritten, or whose Write failed, removes what it created (its temporary file) and
// nothing else: a name is removed only while it still leads to the file created under it
// (same device and inode). Every error names the path.
class ReportFile {
 public:
  static Result<ReportFile> Prepare(const std::string& path);
  ReportFile(ReportFile&& o) noexcept;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ReportFile& operator=(ReportFile&&) = delete;
  ~ReportFile();

  // Writes the report; once.
  Status Write(std::string_view bytes);

 private:
  enum class how;
  ReportFile() = default;
  void release();

  std::string path_;
  how how_{};
  int fd_ = -1;
  // The temporary file this created (empty when none is left), with its device and inode.
  std::string temp_;
  unsigned long long tempDev_ = 0;
  unsigned long long tempIno_ = 0;
  bool written_ = false;
};

// Prepare and Write at once.
Status writeReportFile(const std::string& path, std::string_view bytes);

}  // namespace tallyvet::cli
