// Every subcommand that reads a report refuses a file that is not a report of this kit, with
// one clear message on standard error, nothing on standard output, and exit status 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "command_test.h"

namespace tallyvet::reportcmd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The ordered type keeps the members in the file's order, so an edited report differs from the
// golden one in the edited member and not in its layout order. A plain json value would sort the
// keys.
nlohmann::ordered_json golden() {
  return nlohmann::ordered_json::parse(readFile(testdata("rest-failed.json")));
}

// The content comes from a function, so the test body builds it, and a case can start from the
// golden report and spoil one thing.
struct Case {
  std::string name;
  std::function<std::string()> bytes;  // the file's content
  std::string why;                     // a part of the message
};

class Refusal : public ScratchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Refusal, EverySubcommand) {
  const Case& c = GetParam();
  const std::string path = write("report.json", c.bytes());
  // The baseline itself is valid, so check must be refused for its report.
  const std::string baseline = write("baseline.txt", "refund_executes\n");
  // These are the subcommands that take a report. The command explain is absent because it takes a
  // code.
  const std::vector<std::vector<std::string>> commands = {
      {"verify", path},
      {"junit", path},
      {"markdown", path},
      {"check", "--baseline", baseline, path},
  };
  for (const auto& args : commands) {
    // The secret is supplied to each command so that verify gets past its own secret check and
    // reaches the file. It also gives the search for a leaked secret something to find.
    const Outcome o = runCommand(args, {{"TALLYVET_SANDBOX_SIGNING_SECRET", kGoldenSecret}});
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    // The shared prefix is pinned from its first byte, with the path, and the part that differs
    // from case to case is matched separately.
    EXPECT_THAT(o.err, StartsWith("tallyvet-report: " + path + ": not a tallyvet report: "))
        << args[0];
    EXPECT_THAT(o.err, HasSubstr(c.why)) << args[0];
    EXPECT_EQ(o.err.find(kGoldenSecret), std::string::npos) << "the secret was printed";
  }
}

// The cases go from bytes that are not JSON to well-formed JSON that breaks the schema. The
// oversized file is a good report followed by spaces, which JSON allows, so its size alone is at
// fault: 64 * 1024 spaces fill the 64 KiB limit and the report before them goes over it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        Case{"empty", [] { return std::string("\n"); }, "the file is empty"},
        Case{"another_json_document", [] { return std::string(R"({"name":"x","version":1})"); },
             "a report file is a JSON object with the members report and signature"},
        Case{"an_array", [] { return std::string("[1,2,3]"); },
             "a report file is a JSON object with the members report and signature"},
        Case{"truncated",
             [] {
               const std::string b = readFile(testdata("rest-failed.json"));
               return b.substr(0, b.size() / 2);
             },
             "the JSON ends early (a truncated file?)"},
        Case{"not_json", [] { return std::string("report: passed\n"); }, "not a JSON document"},
        Case{"not_utf8",
             [] {
               std::string b = readFile(testdata("rest-failed.json"));
               // 0xC3 opens a two-byte UTF-8 sequence, but the letter a that follows is no
               // continuation byte, so the text becomes invalid. The word searched for must occur
               // in the golden file, since the result of find is used unchecked.
               b[b.find("Paylark")] = '\xC3';
               return b;
             },
             "the file is not UTF-8 text"},
        Case{"key_twice",
             [] {
               std::string b = readFile(testdata("rest-failed.json"));
               // The second key is spliced into the text, because a parsed JSON object holds a key
               // once and could not be dumped with it twice.
               b.insert(b.find("\"run_id\""), "\"kit\": \"tallyvet/2\",\n    ");
               return b;
             },
             "the key \"kit\" appears twice in one object"},
        Case{"an_unknown_member",
             [] {
               auto j = golden();
               // The value is harmless; the member's mere presence must be refused.
               j["report"]["operator"] = "someone";
               return j.dump(2);
             },
             "does not match the report schema"},
        Case{"another_seal_version",
             [] {
               auto j = golden();
               // The 64 characters are valid hex digits, so the version prefix is what differs.
               // The expected message gives the place as a JSON pointer.
               j["signature"] = "v2=" + std::string(64, 'a');
               return j.dump(2);
             },
             "at /signature"},
        Case{"a_code_outside_the_list",
             [] {
               auto j = golden();
               j["report"]["checks"][13]["code"] = "made_up_code";
               return j.dump(2);
             },
             "at /report/checks/13/code"},
        Case{"another_kit",
             [] {
               auto j = golden();
               // Another kit version gets a message naming both versions, not the general one
               // about the schema.
               j["report"]["kit"] = "tallyvet/3";
               return j.dump(2);
             },
             "it was written by tallyvet/3, and this command reads the reports of tallyvet/2"},
        Case{"larger_than_a_report_can_be",
             [] { return readFile(testdata("rest-failed.json")) + std::string(64 * 1024, ' '); },
             "the file is larger than 64 KiB"}),
    [](const auto& info) { return info.param.name; });

// The root folder stands for a path that exists but is not a file. What follows the path in the
// message is not pinned, because the system's wording can vary.
TEST(RefusalOfPaths, AMissingFileOrAFolderIsNamed) {
  for (const std::string& path : {std::string("/nonexistent/report.json"), std::string("/")}) {
    const Outcome o = runCommand({"junit", path});
    EXPECT_EQ(o.status, 2) << path;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("tallyvet-report: " + path + ": ")) << o.err;
  }
}

// The command line: help on standard output with status 0, misuse on standard error with 2.
TEST(Usage, HelpAndMisuse) {
  // The last command line lacks its REPORT, so help has to be recognised before the arguments are
  // counted.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-help"}, {"--help"}, {"-h"}, {"verify", "-help"}}) {
    const Outcome o = runCommand(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, UsageText());
    EXPECT_EQ(o.err, "");
  }
  EXPECT_THAT(UsageText(), StartsWith("usage: tallyvet-report COMMAND"));
  struct Misuse {
    std::vector<std::string> args;
    std::string message;
  };
  // The file names here need not exist: the expected errors concern the arguments, not the reading
  // of a file.
  for (const Misuse& m : std::vector<Misuse>{
           {{}, "a command is needed"},
           {{"sign", "r.json"}, "unknown command \"sign\""},
           {{"verify"}, "verify needs exactly one REPORT"},
           {{"junit", "a.json", "b.json"}, "junit needs exactly one REPORT"},
           {{"check", "r.json"}, "check needs --baseline FILE"},
           {{"check", "--baseline"}, "--baseline needs a file"},
           {{"check", "--strict", "r.json"}, "check: unknown flag --strict"},
           {{"explain"}, "explain needs exactly one CODE"},
       }) {
    const Outcome o = runCommand(m.args);
    EXPECT_EQ(o.status, 2) << m.message;
    EXPECT_EQ(o.out, "");
    // The whole text is compared: the message, a blank line, then the same usage that help prints.
    EXPECT_EQ(o.err, "tallyvet-report: " + m.message + "\n\n" + UsageText());
  }
}

}  // namespace
}  // namespace tallyvet::reportcmd::testing
