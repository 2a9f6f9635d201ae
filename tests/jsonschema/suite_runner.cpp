// Runs the JSON Schema Test Suite of one draft (2020-12 or 7) against the validator.
//
//   jsonschema_suite_runner [draft2020-12|draft7] [shared test data folder]
//
// Required tests run with formats as annotations (the default vocabulary); optional tests run
// with format assertion on, and for draft 7 with content assertion on too (its optional content
// tests expect contentEncoding and contentMediaType asserted). Remotes under http://localhost:1234/
// are served from the suite's remotes/ folder through the loader, and the draft's meta-schemas are
// preloaded. The suite's schemas name no dialect, so the draft is the compiler's default dialect.
// Every test is checked with both IsValid and Validate, which must agree.
//
// Exit status: 0 when every required test passes, 1 otherwise, 77 when the suite is absent.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonschema/jsonschema.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tallyvet::jsonschema::Compiler;

namespace {

// Automake-style harnesses read this exit status as skipped, not failed.
constexpr int kSkip = 77;

// A file that can't be opened gives an empty string, not an error. RunFile still notices, because
// json::parse throws on empty input.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts single tests, not groups or files, except that an unreadable file adds one failure.
struct Tally {
  int passed = 0;
  int failed = 0;
};

// Settings shared by all files of one run. main fills in remotes, metaschemas and dialect before
// the first RunFile call, which only reads them.
struct Runner {
  fs::path remotes;
  // Pairs of $id and document, registered with each new Compiler under that id.
  std::vector<std::pair<std::string, json>> metaschemas;
  // A view that owns no text, so it must point at something that outlives the Runner, as the
  // library's dialect constants do.
  std::string_view dialect;
  bool verbose = false;

  Tally RunFile(const fs::path& file, const std::string& label, bool assert_format,
                bool assert_content) {
    Tally t;
    json groups;
    try {
      groups = json::parse(ReadFile(file));
    } catch (const std::exception& e) {
      std::cout << label << ": cannot read: " << e.what() << "\n";
      // Counted as a failure so that a broken required file makes the exit status 1 instead of
      // vanishing from the totals.
      t.failed = 1;
      return t;
    }
    int gi = 0;
    for (const json& g : groups) {
      ++gi;
      // A fresh compiler per group keeps schemas and ids registered by one group from resolving
      // references in the next.
      Compiler c;
      c.AssertFormat(assert_format);
      c.AssertContent(assert_content);
      if (auto s = c.DefaultDialect(dialect); !s)
        std::cout << "dialect: " << s.error().Text() << "\n";
      for (const auto& [id, doc] : metaschemas) {
        if (auto s = c.AddResource(id, doc); !s)
          std::cout << "metaschema " << id << ": " << s.error().Text() << "\n";
      }
      // The loader captures its own copy of the path, so it doesn't depend on this Runner staying
      // alive.
      fs::path remotes_dir = remotes;
      c.SetLoader([remotes_dir](const std::string& uri) -> tallyvet::Result<std::string> {
        const std::string prefix = "http://localhost:1234/";
        if (!uri.starts_with(prefix))
          return tallyvet::Fail(tallyvet::Error::New("no remote " + uri));
        // The rest of the URI after the prefix is the path below remotes/: a URI ending in
        // 1234/a/b.json reads remotes/a/b.json.
        fs::path p = remotes_dir / uri.substr(prefix.size());
        if (!fs::is_regular_file(p))
          return tallyvet::Fail(tallyvet::Error::New("no remote " + uri));
        return ReadFile(p);
      });
      std::string uri =
          "https://suite.tallyvet.invalid/" + label + "/" + std::to_string(gi) + ".json";
      std::string desc = g.value("description", "");
      auto added = c.AddResource(uri, g["schema"]);
      // A failed AddResource is wrapped in Compile's result type, so both kinds of failure reach
      // the single check on schema below.
      auto schema = added ? c.Compile(uri)
                          : tallyvet::Result<std::shared_ptr<const tallyvet::jsonschema::Schema>>(
                                tallyvet::Fail(added.error()));
      for (const json& test : g["tests"]) {
        bool want = test["valid"].get<bool>();
        std::string why;
        bool ok;
        if (!schema) {
          // A schema that doesn't compile fails all tests of its group, even those expecting
          // invalid, so a compile error can't pass as a rejection.
          ok = false;
          why = "compile: " + schema.error().Text();
        } else {
          bool fast = (*schema)->IsValid(test["data"]);
          auto tree = (*schema)->Validate(test["data"]);
          // Validate returns a value only for invalid data, hence the negation. With want false, a
          // pass needs fast false and a tree present; if either method disagrees, the test fails.
          ok = fast == want && tree.has_value() == !want;
          if (!ok) {
            why = "IsValid=" + std::string(fast ? "true" : "false") +
                  " Validate=" + std::string(tree ? "invalid" : "valid");
          }
        }
        if (ok) {
          ++t.passed;
        } else {
          ++t.failed;
          std::cout << "  FAIL " << label << " | " << desc << " | " << test.value("description", "")
                    << " | expected " << (want ? "valid" : "invalid") << " | " << why << "\n";
        }
      }
    }
    std::cout << label << ": " << t.passed << "/" << (t.passed + t.failed) << " passed\n";
    return t;
  }
};

std::vector<fs::path> JsonFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  // A missing folder gives an empty list; the recursive iterator would throw on it.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") out.push_back(e.path());
  }
  // Directory iteration order is unspecified, so sorting keeps the output the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string draft = argc > 1 ? argv[1] : "draft2020-12";
  fs::path shared = TALLYVET_SHARED_DIR;
  if (argc > 2) shared = argv[2];
  Runner r;
  std::string metas_name;
  if (draft == "draft2020-12") {
    r.dialect = tallyvet::jsonschema::kDraft202012;
    metas_name = "draft2020-12";
  } else if (draft == "draft7") {
    r.dialect = tallyvet::jsonschema::kDraft07;
    // The meta-schema folder is spelled differently from the suite's draft7 folder, so the name is
    // kept apart from draft.
    metas_name = "draft-07";
  } else {
    std::cout << "jsonschema_suite_runner: unknown draft " << draft
              << " (draft2020-12 or draft7)\n";
    return 2;
  }
  fs::path suite = shared / "testdata" / "json-schema-test-suite";
  fs::path metas = shared / "testdata" / "json-schema-metaschemas" / metas_name;
  fs::path tests = suite / "tests" / draft;
  if (!fs::is_directory(tests)) {
    std::cout << "jsonschema_test_suite (" << draft << "): skipped, " << tests.string()
              << " is absent\n";
    return kSkip;
  }
  r.remotes = suite / "remotes";
  for (const fs::path& p : JsonFiles(metas)) {
    json doc = json::parse(ReadFile(p));
    // The id is copied into its own string before emplace_back runs, and std::move is only a cast,
    // so doc is still intact when $id is read.
    r.metaschemas.emplace_back(doc.at("$id").get<std::string>(), std::move(doc));
  }
  Tally required, optional;
  for (const fs::path& p : JsonFiles(tests)) {
    // generic_string uses forward slashes on every platform, which the optional/ prefix test
    // relies on.
    std::string label = fs::relative(p, tests).generic_string();
    bool is_optional = label.starts_with("optional/");
    Tally t = r.RunFile(p, label, is_optional, is_optional && draft == "draft7");
    // A reference, so the additions below change the chosen total and not a copy.
    Tally& sum = is_optional ? optional : required;
    sum.passed += t.passed;
    sum.failed += t.failed;
  }
  std::cout << draft << " required: " << required.passed << " passed, " << required.failed
            << " failed\n";
  std::cout << draft << " optional: " << optional.passed << " passed, " << optional.failed
            << " failed\n";
  // Optional failures are printed above but don't affect the status.
  return required.failed == 0 ? 0 : 1;
}
