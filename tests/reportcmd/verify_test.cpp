// verify: the seal checked the way a holder of the secret checks it, on a golden report of a
// real run and on what can happen to the file afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "command_test.h"
#include "conformance/seal.h"
#include "reportcmd/reader.h"
#include "support/printers.h"

namespace tallyvet::reportcmd::testing {
namespace {

using ::tallyvet::testsupport::IsOk;
using ::testing::HasSubstr;

const std::string kNote =
    "note: the file is not laid out as tallyvet writes it (re-indented, or members reordered); "
    "the content is the content that was sealed\n";
const std::string kInvalid =
    "seal invalid: the report's content was changed after it was sealed, or it was sealed with "
    "another signing secret than the one in TALLYVET_SANDBOX_SIGNING_SECRET\n";

// Every object with its members in reverse order, recursively.
nlohmann::ordered_json reversed(const nlohmann::ordered_json& j) {
  if (j.is_array()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& v : j) a.push_back(reversed(v));
    return a;
  }
  if (!j.is_object()) return j;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) o[*it] = reversed(j.at(*it));
  return o;
}

std::string flipOneByte(std::string bytes, std::string_view inDetail) {
  const std::size_t at = bytes.find(inDetail);
  EXPECT_NE(at, std::string::npos) << inDetail;
  bytes[at] = bytes[at] == 'a' ? 'b' : 'a';
  return bytes;
}

struct Case {
  std::string name;
  std::function<std::string(const std::string&)> edit;  // from the golden file's bytes
  std::string secret;
  int status;
  std::string out;
};

class Verify : public ScratchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Verify, GoldenReport) {
  const Case& c = GetParam();
  const std::string path = write("report.json", c.edit(readFile(testdata("rest-failed.json"))));
  const Outcome o = runCommand({"verify", path}, {{"TALLYVET_SANDBOX_SIGNING_SECRET", c.secret}});
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ((o.out + o.err).find(c.secret), std::string::npos) << "the secret was printed";
}

const auto kAsWritten = [](const std::string& b) { return b; };

INSTANTIATE_TEST_SUITE_P(
    Cases, Verify,
    ::testing::Values(
        // The file as the kit wrote it: valid, and nothing to note.
        Case{"as_written", kAsWritten, kGoldenSecret, 0, "seal valid\n"},
        // One byte of one detail changed.
        Case{"one_byte_of_a_detail_changed",
             [](const std::string& b) { return flipOneByte(b, "answered 422 with refusal"); },
             kGoldenSecret, 1, kInvalid},
        // The same content, re-indented by four spaces, or on one line.
        Case{"reindented",
             [](const std::string& b) { return nlohmann::ordered_json::parse(b).dump(4); },
             kGoldenSecret, 0, "seal valid\n" + kNote},
        Case{"compact",
             [](const std::string& b) { return nlohmann::ordered_json::parse(b).dump(); },
             kGoldenSecret, 0, "seal valid\n" + kNote},
        // Every object's members in reverse order.
        Case{"members_reordered",
             [](const std::string& b) {
               return reversed(nlohmann::ordered_json::parse(b)).dump(2) + "\n";
             },
             kGoldenSecret, 0, "seal valid\n" + kNote},
        // Reordered and changed: the note never excuses a change.
        Case{"reordered_and_changed",
             [](const std::string& b) {
               return flipOneByte(reversed(nlohmann::ordered_json::parse(b)).dump(2),
                                  "answered 422 with refusal");
             },
             kGoldenSecret, 1, kInvalid},
        // The verdict turned to passed.
        Case{"verdict_changed",
             [](const std::string& b) {
               auto j = nlohmann::ordered_json::parse(b);
               j["report"]["passed"] = true;
               return j.dump(2) + "\n";
             },
             kGoldenSecret, 1, kInvalid},
        // Sealed with another secret than the one given.
        Case{"another_secret", kAsWritten, "hvsbx_another_sandbox_secret", 1, kInvalid}),
    [](const auto& info) { return info.param.name; });

// The encoder writes bytes that are not UTF-8 as the escape \ufffd and a real U+FFFD as
// itself; the verifier tells them apart, and accepts a re-written file that turned the escape
// into the character.
class ReplacementCharacters : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    auto golden = ReadReportFile(readFile(testdata("rest-passed.json")));
    ASSERT_THAT(golden, IsOk());
    conformance::Report r = golden->sealed.Report;
    r.Checks[0].Detail = "an invalid byte \xC3( and a real \xEF\xBF\xBD";
    auto sealed = conformance::Seal(kGoldenSecret, r);
    ASSERT_THAT(sealed, IsOk());
    auto bytes = conformance::EncodeFile(*sealed);
    ASSERT_THAT(bytes, IsOk());
    bytes_ = *bytes;
    ASSERT_THAT(bytes_, HasSubstr("an invalid byte \\ufffd( and a real \xEF\xBF\xBD"));
  }
  Outcome verify(const std::string& bytes) {
    return runCommand({"verify", write("report.json", bytes)},
                      {{"TALLYVET_SANDBOX_SIGNING_SECRET", kGoldenSecret}});
  }
  std::string bytes_;
};

TEST_F(ReplacementCharacters, AsWrittenIsValidInTheKitsLayout) {
  const Outcome o = verify(bytes_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "seal valid\n");
}

TEST_F(ReplacementCharacters, EscapeRewrittenAsTheCharacterIsValidWithTheNote) {
  // What a JSON tool that re-indents the file does to the escape.
  const Outcome o = verify(nlohmann::ordered_json::parse(bytes_).dump(2));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "seal valid\n" + kNote);
}

TEST_F(ReplacementCharacters, TheCharacterWrittenAsAnEscapeIsAChange) {
  // The real U+FFFD stood for itself in the sealed bytes; as \ufffd it would stand for a byte
  // that is not UTF-8.
  std::string bytes = bytes_;
  bytes.replace(bytes.find("\xEF\xBF\xBD"), 3, "\\ufffd");
  const Outcome o = verify(bytes);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, kInvalid);
}

TEST(VerifySecret, RefusedWhenMissingOrNotASandboxSecret) {
  const std::string path = testdata("rest-passed.json");
  const Outcome unset = runCommand({"verify", path});
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err,
            "tallyvet-report: TALLYVET_SANDBOX_SIGNING_SECRET is not set: verify needs the "
            "sandbox signing secret the run used\n");

  const std::string production = "hvlive_production_secret_value";
  const Outcome other =
      runCommand({"verify", path}, {{"TALLYVET_SANDBOX_SIGNING_SECRET", production}});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.out, "");
  EXPECT_THAT(other.err, HasSubstr("is not a sandbox signing secret (hvsbx_"));
  EXPECT_EQ(other.err.find(production), std::string::npos) << "the secret was printed";
}

TEST(VerifyGoldens, EveryGoldenReportIsSealedWithTheGoldenSecret) {
  for (const char* name : {"rest-passed.json", "rest-failed.json", "mcp-passed.json"}) {
    const Outcome o = runCommand({"verify", testdata(name)},
                                 {{"TALLYVET_SANDBOX_SIGNING_SECRET", kGoldenSecret}});
    EXPECT_EQ(o.status, 0) << name << ": " << o.out << o.err;
    EXPECT_EQ(o.out, "seal valid\n") << name;
  }
}

}  // namespace
}  // namespace tallyvet::reportcmd::testing
