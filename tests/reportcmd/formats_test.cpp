// junit and markdown: golden files made from the golden reports of real runs, and the escapes
// that keep a merchant's text from breaking the documents.
//
// TALLYVET_UPDATE_GOLDENS=1 rewrites the golden outputs (testdata/<report>.junit.xml and .md)
// from the committed reports; nothing else is regenerated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "command_test.h"
#include "reportcmd/formats.h"
#include "reportcmd/reader.h"
#include "support/printers.h"

namespace tallyvet::reportcmd::testing {
namespace {

using ::tallyvet::testsupport::IsOk;

// The value must be exactly 1. Others, such as 0 or true, leave the tests comparing.
bool updating() {
  const char* v = std::getenv("TALLYVET_UPDATE_GOLDENS");
  return v != nullptr && std::string(v) == "1";
}

struct Golden {
  std::string report;  // testdata/<report>.json
  std::string format;  // "junit" or "markdown"
  std::string suffix;  // the golden output's suffix
};

class Goldens : public ::testing::TestWithParam<Golden> {};

// The status is asserted before the update branch, so a command that failed cannot overwrite a
// golden file with its output.
TEST_P(Goldens, OutputMatches) {
  const Golden& g = GetParam();
  const Outcome o = runCommand({g.format, testdata(g.report + ".json")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string golden = testdata(g.report + g.suffix);
  // In update mode the file is written and GTEST_SKIP leaves the test, so the run shows as skipped
  // and not as a comparison that passed.
  if (updating()) {
    std::ofstream(golden, std::ios::binary) << o.out;
    GTEST_SKIP() << "rewrote " << golden;
  }
  // A golden file that does not exist reads as an empty string, so it shows up as a mismatch here.
  EXPECT_EQ(o.out, readFile(golden)) << "TALLYVET_UPDATE_GOLDENS=1 rewrites " << golden;
}

INSTANTIATE_TEST_SUITE_P(Reports, Goldens,
                         ::testing::Values(Golden{"rest-passed", "junit", ".junit.xml"},
                                           Golden{"rest-failed", "junit", ".junit.xml"},
                                           Golden{"mcp-passed", "junit", ".junit.xml"},
                                           Golden{"rest-passed", "markdown", ".md"},
                                           Golden{"rest-failed", "markdown", ".md"},
                                           Golden{"mcp-passed", "markdown", ".md"}),
                         [](const auto& info) {
                           // GoogleTest does not accept a dash in a test name, so rest-passed with
                           // junit becomes rest_passed_junit.
                           std::string n = info.param.report + "_" + info.param.format;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

TEST(EscapeXML, CharactersXMLCannotCarryOrThatEndAnAttribute) {
  struct Case {
    std::string in, out;
  };
  // Line breaks and tabs become numeric references because an XML parser turns the literal
  // characters into spaces inside an attribute. The string with a NUL needs its length of 8, or it
  // would end at the NUL. Its expected text is split in two literals because the b and e of bel
  // would otherwise be read as part of the hex escape. The \xC3 lacks its continuation byte, so it
  // alone is replaced and the parenthesis stays.
  for (const Case& c : std::vector<Case>{
           {"a <b> & \"c\" 'd'", "a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;"},
           {"line\nbreak\ttab\rcr", "line&#10;break&#9;tab&#13;cr"},
           {std::string("nul\0bel\x07", 8),
            "nul\xEF\xBF\xBD"
            "bel\xEF\xBF\xBD"},
           {"not utf-8 \xC3(", "not utf-8 \xEF\xBF\xBD("},
           {"\xEF\xBF\xBE noncharacter", "\xEF\xBF\xBD noncharacter"},
           {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
       }) {
    EXPECT_EQ(EscapeXML(c.in), c.out) << c.in;
  }
}

TEST(EscapeMarkdown, NothingIsReadAsMarkup) {
  struct Case {
    std::string in, out;
  };
  // Escaping the colon and the dots keeps a bare address from turning into a link. A run of
  // whitespace, including CRLF and blank lines, becomes one space, and so does the line separator
  // U+2028, so the result stays on one line. Parentheses may stay plain because the square
  // brackets before them are escaped.
  for (const Case& c : std::vector<Case>{
           {"a | b", "a \\| b"},
           {"**bold** _em_ `code` ~~gone~~",
            "\\*\\*bold\\*\\* \\_em\\_ \\`code\\` \\~\\~gone\\~\\~"},
           {"[click](https://x.example)", "\\[click\\](https\\://x\\.example)"},
           {"<img src=x onerror=alert(1)>", "\\<img src=x onerror=alert(1)\\>"},
           {"&amp; @team #12 $x$", "\\&amp; \\@team \\#12 \\$x\\$"},
           {"two\nlines\r\n\n  and  spaces", "two lines and spaces"},
           {"back\\slash", "back\\\\slash"},
           {"sep\xE2\x80\xA8line", "sep line"},
       }) {
    EXPECT_EQ(EscapeMarkdown(c.in), c.out) << c.in;
  }
}

// A hostile detail stays inside its table cell: the row keeps its six unescaped pipes and
// its one line.
TEST(MarkdownSummary, AHostileDetailStaysInItsCell) {
  auto file = ReadReportFile(readFile(testdata("rest-failed.json")));
  ASSERT_THAT(file, IsOk());
  conformance::Report r = file->sealed.Report;
  // Index 13 must be the refund_over_refundable line of the golden report, since the row looked up
  // below is found by that name.
  r.Checks[13].Detail = "x | y\n| --- |\n# heading <script>alert(1)</script> [a](b)";
  const std::string md = MarkdownSummary(r);
  const std::size_t at = md.find("| refund\\_over\\_refundable |");
  ASSERT_NE(at, std::string::npos) << md;
  // The row is cut at the first newline, so a line break that survived from the detail would
  // shorten it and lose its closing pipe.
  const std::string row = md.substr(at, md.find('\n', at) - at);
  int pipes = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // A pipe with a backslash before it is cell text and is not counted. Six real pipes enclose
    // five cells.
    if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) ++pipes;
  }
  EXPECT_EQ(pipes, 6) << row;
  EXPECT_EQ(md.find("<script>"), std::string::npos);
  EXPECT_EQ(md.find("\n# heading"), std::string::npos);
}

TEST(JUnitXML, ADetailCannotEndItsAttribute) {
  auto file = ReadReportFile(readFile(testdata("rest-failed.json")));
  ASSERT_THAT(file, IsOk());
  conformance::Report r = file->sealed.Report;
  // The detail begins with a quote and a closing tag, so unescaped it would end the message
  // attribute and add a test case of its own.
  r.Checks[13].Detail = "\"/><testcase name=\"injected\"/><x y=\"";
  const std::string xml = JUnitXML(r);
  EXPECT_EQ(xml.find("<testcase name=\"injected\""), std::string::npos);
  // Looking for the escaped text as well proves that the detail was written, so the check above
  // cannot succeed just because it was dropped.
  EXPECT_NE(xml.find("message=\"&quot;/&gt;&lt;testcase name=&quot;injected&quot;/&gt;"),
            std::string::npos)
      << xml;
}

}  // namespace
}  // namespace tallyvet::reportcmd::testing
