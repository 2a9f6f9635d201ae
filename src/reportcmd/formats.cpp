/*
 * Turns a finished report into two texts for a CI system: JUnitXML builds an XML document and
 * MarkdownSummary a Markdown page, each by appending to one string in document order. Strings
 * taken from the report pass through EscapeXML or EscapeMarkdown before they reach the output, and
 * the two must not be swapped, since each handles just its own format's special characters. Totals
 * come from matching the Result text of the report's lines, so both forms count alike. Nothing
 * here keeps state between calls.
 */
#include "reportcmd/formats.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "conformance/kit.h"

namespace tallyvet::reportcmd {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The ASCII characters that can start markup inside a line of Markdown (GFM and the common
// renderers' extensions): emphasis, code, links and images, HTML and entities, table cells,
// strikethrough, math, and the autolinks of URLs (:), host names (.), mentions (@) and issue
// references (#). Escaped, each is a plain character.
constexpr std::string_view kMarkdownSpecial = "\\`*_{}[]<>!|~&$:.@#";

// A name that SandboxChecks does not list counts as a line of the live check, so JUnitXML's
// classname follows the kit's list without a change here.
bool isSandboxCheck(std::string_view name) {
  const auto& names = conformance::SandboxChecks();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Milliseconds as seconds with three decimals: 31 -> "0.031".
std::string seconds(std::int64_t ms) {
  // The remainder has one to three digits and is padded to three, or 1005 ms would read as 1.5:
  // here 5 becomes "005" and the result is "1.005".
  std::string frac = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

std::size_t count(const conformance::Report& r, std::string_view result) {
  return static_cast<std::size_t>(
      std::count_if(r.Checks.begin(), r.Checks.end(),
                    [&](const conformance::Check& c) { return c.Result == result; }));
}

// Returned unescaped; JUnitXML escapes the whole name once.
std::string suiteName(const conformance::Report& r) {
  return r.Kit + " against " + r.Target + " over " + r.Transport;
}

}  // namespace

std::string EscapeXML(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // NextCodePoint moves i past what it read, so start to i spans the character's own bytes.
    const std::int32_t cp = NextCodePoint(s, i);
    // Inside the switch, continue goes on with the while loop, so a character with a reference of
    // its own skips the range test below. Tab, line feed and carriage return must be caught here,
    // because that test would turn them into U+FFFD.
    switch (cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      // Written as references, attribute values keep their line breaks and tabs.
      case '\t': out += "&#9;"; continue;
      case '\n': out += "&#10;"; continue;
      case '\r': out += "&#13;"; continue;
      default: break;
    }
    // XML 1.0's Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
    // NextCodePoint never yields a surrogate.
    const bool allowed = cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF;
    // The original bytes are copied, not encoded again from cp. A control character such as 0x01
    // fails the range test, so a, 0x01, b comes out as a, U+FFFD, b.
    if (allowed) {
      out.append(s.substr(start, i - start));
    } else {
      out += kReplacementChar;
    }
  }
  return out;
}

std::string JUnitXML(const conformance::Report& r) {
  std::int64_t totalMS = 0;
  for (const conformance::Check& c : r.Checks) totalMS += c.LatencyMS;
  // The root and its one suite cover the same lines, so both carry this one string of totals.
  const std::string counts = " tests=\"" + std::to_string(r.Checks.size()) + "\" failures=\"" +
                             std::to_string(count(r, "failed")) + "\" errors=\"0\" skipped=\"" +
                             std::to_string(count(r, "skipped")) + "\" time=\"" + seconds(totalMS) +
                             "\"";
  const std::string name = EscapeXML(suiteName(r));

  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"" + name + "\"" + counts + ">\n";
  x += "  <testsuite name=\"" + name + "\"" + counts + ">\n";
  x += "    <properties>\n";
  const auto property = [&](std::string_view key, std::string_view value) {
    // An empty value leaves the property out; contract_version, for one, is empty when describe
    // failed.
    if (value.empty()) return;
    x += "      <property name=\"" + std::string(key) + "\" value=\"" + EscapeXML(value) + "\"/>\n";
  };
  property("run_id", r.RunID);
  property("contract_version", r.ContractVersion);
  property("checked_at", FormatRFC3339Nano(r.CheckedAt));
  property("tenant_id", r.TenantID);
  property("passed", r.Passed ? "true" : "false");
  x += "    </properties>\n";
  for (const conformance::Check& c : r.Checks) {
    x += "    <testcase name=\"" + EscapeXML(c.Name) + "\" classname=\"" +
         (isSandboxCheck(c.Name) ? "tallyvet.sandbox" : "tallyvet.live") + "\" time=\"" +
         seconds(c.LatencyMS) + "\"";
    // The message attribute is written even when Detail is empty, whereas a skipped line leaves it
    // out. A result that is neither failed nor skipped closes as a bare testcase, which JUnit
    // readers take as a pass.
    if (c.Result == "failed") {
      x += ">\n      <failure type=\"" + EscapeXML(c.Code) + "\" message=\"" + EscapeXML(c.Detail) +
           "\">";
      // Collected raw and escaped once at the end; escaping the parts first would escape an
      // ampersand twice.
      std::string text;
      if (!c.RequestID.empty()) text += "X-HV-Request-Id: " + c.RequestID + "\n";
      if (c.HTTPStatus != 0) text += "HTTP status: " + std::to_string(c.HTTPStatus) + "\n";
      x += EscapeXML(text) + "</failure>\n    </testcase>\n";
    } else if (c.Result == "skipped") {
      x += ">\n      <skipped";
      if (!c.Detail.empty()) x += " message=\"" + EscapeXML(c.Detail) + "\"";
      x += "/>\n    </testcase>\n";
    } else {
      x += "/>\n";
    }
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

// The cast to char is made for code points below 0x80 alone. Without that test U+012A would be cut
// to 0x2A, an asterisk, and lose its own bytes.
std::string EscapeMarkdown(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  bool space = false;  // a run of white space or line breaks becomes one space
  while (i < s.size()) {
    const std::size_t start = i;
    const std::int32_t cp = NextCodePoint(s, i);
    const bool breakOrControl =
        cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
    if (breakOrControl || cp == ' ') {
      space = true;
      continue;
    }
    // The pending space is written just before the next visible character, so runs at either end
    // vanish: "  a", two line breaks and " b " give "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    if (cp < 0) {
      out += kReplacementChar;
    } else if (cp < 0x80 &&
               kMarkdownSpecial.find(static_cast<char>(cp)) != std::string_view::npos) {
      // CommonMark lets any ASCII punctuation be escaped, and a GFM table cell keeps an escaped |.
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string MarkdownSummary(const conformance::Report& r) {
  const std::size_t failed = count(r, "failed");
  const std::size_t skipped = count(r, "skipped");
  const std::size_t passed = count(r, "passed");
  std::string m;
  // The heading follows the report's own Passed, not the counts in the sentence after it.
  if (r.Passed) {
    m += "## ✅ " + EscapeMarkdown(r.Kit) + ": passed\n\n";
  } else {
    m += "## ❌ " + EscapeMarkdown(r.Kit) + ": failed\n\n";
  }
  m += std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
       std::to_string(skipped) + " skipped of " + std::to_string(r.Checks.size()) + " checks.\n\n";
  m += "- Target: " + EscapeMarkdown(r.Target) + "\n";
  m += "- Binding: " + EscapeMarkdown(r.Transport) + "\n";
  m += "- Contract version: " +
       (r.ContractVersion.empty() ? std::string("none (describe failed)")
                                  : EscapeMarkdown(r.ContractVersion)) +
       "\n";
  m += "- Run id: " + EscapeMarkdown(r.RunID) + "\n";
  m += "- Checked at: " + EscapeMarkdown(FormatRFC3339Nano(r.CheckedAt)) + "\n\n";

  m += "| Check | Result | Code | Latency | Detail |\n";
  m += "|---|---|---|---:|---|\n";
  for (const conformance::Check& c : r.Checks) {
    // Skipped is the starting value, so a result other than passed or failed is shown as skipped
    // too.
    std::string mark = "⏭️ skipped";
    if (c.Result == "passed") mark = "✅ passed";
    if (c.Result == "failed") mark = "❌ failed";
    // A latency of 0 leaves its cell blank, while JUnitXML writes it as 0.000.
    m += "| " + EscapeMarkdown(c.Name) + " | " + mark + " | " +
         EscapeMarkdown(conformance::LineCode(c)) + " | " +
         (c.LatencyMS != 0 ? std::to_string(c.LatencyMS) + " ms" : std::string()) + " | " +
         EscapeMarkdown(c.Detail) + " |\n";
  }

  if (failed != 0) {
    m += "\n### Failed checks\n\n";
    for (const conformance::Check& c : r.Checks) {
      if (c.Result != "failed") continue;
      m += "- **" + EscapeMarkdown(c.Name) + "**: " + EscapeMarkdown(c.Code);
      if (!c.Detail.empty()) m += " \u2014 " + EscapeMarkdown(c.Detail);
      // Holds whichever of the two facts are known, joined by a comma. Request id abc and status
      // 500 give "X-HV-Request-Id abc, HTTP 500" in parentheses; with neither, the parentheses are
      // left out.
      std::string call;
      if (!c.RequestID.empty()) call += "X-HV-Request-Id " + EscapeMarkdown(c.RequestID);
      if (c.HTTPStatus != 0) {
        if (!call.empty()) call += ", ";
        call += "HTTP " + std::to_string(c.HTTPStatus);
      }
      if (!call.empty()) m += " \\(" + call + "\\)";
      m += "\n";
    }
    m += "\n`tallyvet-report explain CODE` tells what a code means and what to change in the "
         "sandbox.\n";
  }
  return m;
}

}  // namespace tallyvet::reportcmd
