// tallyvet-report's reader: any bytes are refused or read, never more. A file it reads is one
// the kit's encoder writes back: the kit's file form of what was read is read again to the same
// report, in the kit's layout, and the seal of one is the seal of the other. The JUnit and
// Markdown forms of what was read keep the report's text inside its markup: the XML holds no
// character XML 1.0 cannot carry and the Markdown no line break inside a table row.
#include <string>
#include <string_view>

#include "base/text.h"
#include "conformance/seal.h"
#include "fuzz.h"
#include "reportcmd/formats.h"
#include "reportcmd/reader.h"

namespace {

using namespace tallyvet;

void xmlSafe(const std::string& xml) {
  FUZZ_CHECK(ValidUTF8(xml), xml);
  for (char c : xml) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 || c == '\n', xml);
  }
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = reportcmd::ReadReportFile(bytes);
  if (!file) return 0;
  auto again = conformance::EncodeFile(file->sealed);
  FUZZ_CHECK(again.has_value(), again ? "" : again.error().Text());
  auto reread = reportcmd::ReadReportFile(*again);
  FUZZ_CHECK(reread.has_value(), reread ? *again : reread.error().Text());
  FUZZ_CHECK(reread->kitLayout, *again);
  auto a = conformance::EncodeCompact(file->sealed.Report);
  auto b = conformance::EncodeCompact(reread->sealed.Report);
  FUZZ_CHECK(a && b && *a == *b, *again);
  auto sa = conformance::seal("hvsbx_fuzz", file->sealed.Report);
  auto sb = conformance::seal("hvsbx_fuzz", reread->sealed.Report);
  FUZZ_CHECK(sa && sb && *sa == *sb, *again);

  xmlSafe(reportcmd::JUnitXML(file->sealed.Report));
  const std::string md = reportcmd::MarkdownSummary(file->sealed.Report);
  FUZZ_CHECK(ValidUTF8(md), md);
  for (const auto& c : file->sealed.Report.Checks) {
    const std::string cell = reportcmd::EscapeMarkdown(c.Detail);
    FUZZ_CHECK(cell.find('\n') == std::string::npos && cell.find('\r') == std::string::npos, cell);
    for (std::size_t i = 0; i < cell.size(); ++i) {
      FUZZ_CHECK(cell[i] != '|' || (i > 0 && cell[i - 1] == '\\'), cell);
    }
  }
  return 0;
}
