// Reading a sealed report file back, as strictly as the platform reads an upload.
//
// The bytes must be one JSON document of at most 64 KiB: valid UTF-8, no key twice in one
// object, nesting no deeper than the guard allows; then the document must satisfy the embedded
// report schema (exactly the members of the kit's report, with their limits) and carry this
// kit's id. Anything else is refused with an error that wraps ErrNotAReport and says why.
//
// The report is rebuilt member by member into conformance::Report, so that the kit's own
// encoder can write it again: the compact form is what the seal covers, the file form is what
// the kit wrote. One subtlety keeps that exact. The encoder writes every byte that is not valid
// UTF-8 as the escape \ufffd, but a real U+FFFD as the character itself; so the reader decodes
// the escape \ufffd to such a byte (0xFF), which the encoder turns back into \ufffd. A tool that
// re-wrote the file may have turned the escape into the character, so ForEachAlternate offers
// the other readings of the U+FFFD characters written as themselves, for a verifier to try.
//
//   auto file = reportcmd::ReadReportFile(bytes);
//   if (!file) ...                       // not a report of this kit: file.error().Text() says why
//   conformance::seal(secret, file->sealed.Report) == file->sealed.Signature
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "conformance/report.h"

namespace tallyvet::reportcmd {

// The largest report file read: what the platform accepts as an upload.
inline constexpr std::size_t kMaxReportBytes = 64 * 1024;

// "not a tallyvet report": wrapped by every refusal of ReadReportFile.
extern const Error ErrNotAReport;

struct ReportFile {
  conformance::SignedReport sealed;  // the file's report and signature
  bool kitLayout = false;            // the bytes are exactly what the kit writes for this report
  int replacementChars = 0;          // U+FFFD characters the report's strings hold as themselves
  std::string bytes;                 // the file
};

// Up to this many U+FFFD characters, every choice of which of them stood for an escaped
// invalid byte is offered; past it, only the choice of all of them.
inline constexpr int kMaxReplacementChars = 10;

// Calls visit with each other reading of the report: some of its U+FFFD characters taken as
// escaped invalid bytes (see above), until visit returns true. Nothing when there are none.
void ForEachAlternate(const ReportFile& file,
                      const std::function<bool(const conformance::Report&)>& visit);

// Reads the bytes of a report file. Refusals: "not a tallyvet report: ..." with the reason.
Result<ReportFile> ReadReportFile(std::string_view bytes);

// Reads the file at path (at most kMaxReportBytes) and then ReadReportFile. The error names
// the path.
Result<ReportFile> LoadReportFile(const std::string& path);

// The first limit + 1 bytes of a file (all of it when it is shorter), so that a caller tells a
// file over limit by its length; an error names the path.
Result<std::string> ReadFilePrefix(const std::string& path, std::size_t limit);

}  // namespace tallyvet::reportcmd
