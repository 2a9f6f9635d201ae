// The report in the forms a CI system reads: JUnit XML for its test view, Markdown for a job's
// summary page. Both are pure functions of the report; text from the report is escaped so that
// no detail can break the document or add markup to it.
//
// JUnit: one <testsuite> in a <testsuites> root, named "<kit> against <target> over
// <transport>", with the run id, contract version, checked_at and tenant as properties; one
// <testcase> per report line (classname "tallyvet.live" for the live contract check's lines,
// "tallyvet.sandbox" for the sandbox checks), time from latency_ms in seconds. A failed line
// carries <failure type="CODE" message="DETAIL"> with the request id and HTTP status as its
// text; a skipped one <skipped message="REASON"/>. Characters XML 1.0 cannot carry (most
// control characters, bytes that are not UTF-8) become U+FFFD.
//
// Markdown: the verdict as a heading, the run's facts as a list, one table row per line with a
// mark (✅ passed, ❌ failed, ⏭️ skipped), then each failed line's code and detail. Report
// text has every ASCII character that can start markup backslash-escaped and its line breaks folded
// into spaces, so it stays inside its table cell and is never read as markup, a link or HTML.
#pragma once

#include <string>
#include <string_view>

#include "conformance/report.h"

namespace tallyvet::reportcmd {

std::string JUnitXML(const conformance::Report& r);
std::string MarkdownSummary(const conformance::Report& r);

// The escapes, exposed for tests.
std::string EscapeXML(std::string_view s);
std::string EscapeMarkdown(std::string_view s);

}  // namespace tallyvet::reportcmd
