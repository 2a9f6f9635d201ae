// What the process needs in place before the command runs, whatever state it was started in.
// main calls PrepareProcess first, before anything opens a descriptor.
//
//   - Descriptors 0, 1 and 2 are open. One that was closed at start (`tallyvet >&- 2>&-`) is
//     opened on /dev/null, so that the next descriptor the program opens (a pipe, a socket, the
//     report file) cannot become standard output or standard error and receive the log or the
//     summary.
//   - SIGPIPE is ignored. Writing to a pipe or socket whose reader has gone (`tallyvet 2>&1 |
//     head -2`) fails that write with EPIPE instead of ending the process: by then the refund
//     and the cancellation may have run, and the run still has its report to seal and write. A
//     stream that failed stays failed; the exit status still follows the run.
#pragma once

namespace tallyvet::cli {

void PrepareProcess();

}  // namespace tallyvet::cli
