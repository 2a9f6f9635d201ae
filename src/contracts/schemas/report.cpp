/*
 * Looks the schema up in the embedded table on first use; a missing entry gives an empty view.
 */
#include "contracts/schemas/report.h"

#include "base/embed.h"
#include "embedded/tallyvet_report_schema_files.h"

namespace tallyvet::schemas {

std::string_view ReportSchema() {
  static const std::string_view bytes =
      FindEmbedded(reportfiles::Files(), "tallyvet-report-v1.json").value_or(std::string_view());
  return bytes;
}

}  // namespace tallyvet::schemas
