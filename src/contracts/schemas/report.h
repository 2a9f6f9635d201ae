// The JSON Schema of the sealed report file, compiled into the program.
#pragma once

#include <string_view>

namespace tallyvet::schemas {

// The identifier of the report schema (its $id).
inline constexpr std::string_view kReportSchemaID =
    "https://contracts.tallyvet.dev/tallyvet-report/v1";

// The report schema document's bytes.
std::string_view ReportSchema();

}  // namespace tallyvet::schemas
