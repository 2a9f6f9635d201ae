/*
 * Runs the command in-process with a map for the environment, string streams for output and, in
 * most tests, a fake kit, then compares the exit status, the text and the report file. validArgs
 * and validEnv supply an accepted invocation, invoke passes it to runWith, and the Parse tests
 * stop at the configuration the kit would receive. Status 0 means a passing report was written, 1
 * a failing one, and 2 a refusal or a run that left no written report. Expected files are built by
 * sealing sampleReport with the same secret, so that report must stay identical on each call.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/flags.h"
#include "cli/hints.h"
#include "conformance/seal.h"
#include "merchant/linebook.h"
#include "merchant/options.h"
#include "support/printers.h"

namespace tallyvet::cli {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::testing::StartsWith;

using ::tallyvet::testsupport::IsOk;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// validEnv hands this value to the command and the tests seal their expected reports with it, so
// both sides change together. It has to keep the sandbox prefix, or parsing refuses it before any
// test gets further.
const std::string kSecret = "hvsbx_test_secret_0123456789";
const std::string kTenant = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Compared as a whole with standard error, so adding a flag, changing a default or rewording a
// help text must be matched here. Flags are in alphabetical order. The one-letter -v has its text
// on the same line after a tab; the longer flags put theirs on the next line after four spaces and
// a tab.
const std::string kUsage =
    "Usage of tallyvet:\n"
    "  -allow-private\n"
    "    \treach a sandbox over http, on another port or at a private address\n"
    "  -base-url string\n"
    "    \tthe sandbox's base URL (https://host[/base path]), or its MCP endpoint with -transport "
    "mcp\n"
    "  -client-cert string\n"
    "    \tthe merchant's own test client certificate (PEM), with -client-key\n"
    "  -client-key string\n"
    "    \tits private key (PEM)\n"
    "  -customer string\n"
    "    \tthe sandbox fixture's customer_ref\n"
    "  -mutation-timeout duration\n"
    "    \toverride the contract's 20 s mutation timeout (diagnosis only)\n"
    "  -out string\n"
    "    \twhere to write the sealed report (default \"tallyvet-report.json\")\n"
    "  -read-timeout duration\n"
    "    \toverride the contract's 5 s read timeout (diagnosis only; the platform keeps 5 s)\n"
    "  -sandbox\n"
    "    \tconfirm that the target is a sandbox: the run executes a real refund and a real "
    "cancellation\n"
    "  -settle-timeout duration\n"
    "    \thow long to wait for a pending outcome (default 2m0s)\n"
    "  -subscription string\n"
    "    \tan active subscription of that customer, cancelled by the run (subscription_ref)\n"
    "  -tenant string\n"
    "    \tthe tenant id the sandbox expects in idempotency keys (a UUID)\n"
    "  -transaction string\n"
    "    \ta refundable transaction of that customer (transaction_ref)\n"
    "  -transport string\n"
    "    \tthe binding to run over: rest, or mcp (the MCP tool profile) (default \"rest\")\n"
    "  -v\tlog every call (ids, statuses, latencies)\n";

// This and the messages below carry neither the "tallyvet: " prefix nor a line end. When several
// validation errors are joined, the prefix appears once before the first and the others follow on
// lines of their own, so each expected text is assembled where it is used.
const std::string kSandboxMsg =
    "-sandbox is required: the run refunds and cancels the fixture for real, so confirm it is a "
    "sandbox";
const std::string kSecretMissingMsg =
    "TALLYVET_SANDBOX_SIGNING_SECRET is required (the sandbox signing secret, hvsbx_\u2026, the "
    "sandbox "
    "verifies signatures with)";
const std::string kSecretWrongMsg =
    "TALLYVET_SANDBOX_SIGNING_SECRET must be the sandbox signing secret Paylark issued "
    "(hvsbx_\u2026), never "
    "the production one";
const std::string kSettleMsg = "-settle-timeout must be between 0 and 30m";
const std::string kEdgeMsg =
    "TALLYVET_EDGE_HEADERS must be [{\"name\":\"\u2026\",\"value\":\"\u2026\"}] with one to three "
    "headers";
// The flag name, with its dash, is the only part that varies, so refMsg("-customer") and
// refMsg("-subscription") differ in their first word alone.
std::string refMsg(const std::string& flag) {
  return flag +
         " must be a merchant reference: 1 to 128 of A-Z a-z 0-9 . _ : -, starting with a letter "
         "or a digit, "
         "and no run of 13 or more digits (a card number) unless it is a canonical UUID";
}

using Env = std::map<std::string, std::string>;

// The closure owns a copy of the map, so it stays usable after the argument is gone. A variable
// that is absent gives no value, while one set to nothing gives an empty string; the command sees
// the difference between the two.
LookupEnv lookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Extra arguments go after the base ones, and a flag given twice takes its later value. A test can
// therefore replace the default base URL by passing -base-url again. A positional argument must
// come last, as flag parsing stops there.
std::vector<std::string> validArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"-sandbox", "-base-url",    "https://sandbox.example.com",
                                "-tenant",  kTenant,        "-customer",
                                "cus_1",    "-transaction", "txn_1"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

Env validEnv(Env extra = {}) {
  Env e = {{"TALLYVET_SANDBOX_SIGNING_SECRET", kSecret}, {"HOME", "/root"}};
  // Assignment replaces a default of the same name, which is how a test swaps in a wrong signing
  // secret; an insert would silently keep the good one.
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

// The run id and the time are fixed so that two calls seal to the same bytes. Only the describe
// line and the overall verdict depend on the argument. The third line is skipped in both cases,
// which shows that a skipped line does not by itself fail a run, and the angle brackets in the
// first detail exercise the JSON escaping.
conformance::Report sampleReport(bool passed) {
  conformance::Report r;
  r.Kit = "tallyvet/2";
  r.RunID = "01890a5d-ac96-774b-bcce-b302099a8057";
  r.CheckedAt = Time::FromUnix(1797343509, 250000000, 3600);
  r.Passed = passed;
  r.Target = "https://sandbox.example.com";
  r.Transport = "rest";
  r.TenantID = kTenant;
  r.ContractVersion = "1.2";
  r.Fixture = {"cus_1", "txn_1", "sub_1"};
  r.Checks = {
      {"reachability", "passed", "", "reachable <over TLS>", "", 200, 31},
      {"describe", passed ? "passed" : "failed", passed ? "" : "http_503",
       passed ? "" : "describe answered 503", "01890a5d-ac96-774b-bcce-b302099a8058", 503, 40},
      {"refund_executes", "skipped", "", "", "", 0, 0},
  };
  return r;
}

// The command with captured streams and a fake kit that records what it was given.
struct Invocation {
  // No expected status is -1, so an invocation that never got its result cannot pass for a
  // finished one.
  int status = -1;
  std::string out, err;
  bool kitCalled = false;
  // Holds the configuration the kit received; it stays at its defaults when kitCalled is false.
  conformance::Config cfg;
};

// Unless a test passes another result, the kit reports a passing run, so the status then depends
// only on the arguments, the environment and the report path. Passing a failure instead stands for
// a kit that could not produce a report.
Invocation invoke(const std::vector<std::string>& args, const Env& env,
                  Result<conformance::Report> kitResult = sampleReport(true)) {
  Invocation inv;
  std::ostringstream out, err;
  // The lambda writes into inv by reference, which is sound because runWith calls it before
  // returning. The configuration is copied out because it belongs to the caller and would be gone
  // afterwards.
  KitFunc kit = [&](const Context&, const conformance::Config& cfg) -> Result<conformance::Report> {
    inv.kitCalled = true;
    inv.cfg = cfg;
    return kitResult;
  };
  inv.status = runWith(Context::Background(), args, lookupIn(env), out, err, kit);
  inv.out = out.str();
  inv.err = err.str();
  return inv;
}

// Gives each test a private folder, so that a listing of it shows exactly what the command
// created, including temporary files left behind.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so the template must be a
    // writable array and is copied to dir_ only afterwards.
    char tmpl[] = "/tmp/tallyvet-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the tree without following symlinks, so a link's target outside the folder would stay
  // untouched.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Adds -out last, which keeps the report inside the test's folder. Without it the command would
  // write tallyvet-report.json into the working directory. Because of the added flag, the extra
  // arguments must not include a positional one.
  std::vector<std::string> argsWithOut(std::vector<std::string> extra = {}) const {
    auto a = validArgs(std::move(extra));
    a.push_back("-out");
    a.push_back(path("report.json"));
    return a;
  }
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
  // missing report fails a content comparison instead of throwing.
  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // stat follows symlinks, so asking about a link gives the mode of its target. The mask drops the
  // file type and keeps the permission bits together with setuid, setgid and sticky.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// The lookup answers "production" for every name, which would make the command refuse if it
// checked HV_ENV first. The counter proves the stronger point that the version is printed without
// a single lookup.
TEST(Command, VersionLineAloneWithoutReadingTheEnvironment) {
  for (std::string arg : {"-version", "--version"}) {
    int lookups = 0;
    LookupEnv env = [&](const std::string&) -> std::optional<std::string> {
      ++lookups;
      return "production";
    };
    std::ostringstream out, err;
    const std::vector<std::string> args = {arg};
    EXPECT_EQ(run(Context::Background(), args, env, out, err), 0);
    EXPECT_EQ(out.str(), "tallyvet/2 (merchant-provider/v1, contract 1.0 to 1.2)\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(lookups, 0);
  }
}

// Asking for help is not a successful run: the usage goes to standard error, standard output stays
// empty and the status is 2, even though the environment is valid.
TEST(Command, HelpPrintsTheUsageByteForByte) {
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    const Invocation inv = invoke({arg}, validEnv());
    EXPECT_EQ(inv.status, 2);
    EXPECT_EQ(inv.err, kUsage);
    EXPECT_EQ(inv.out, "");
    EXPECT_FALSE(inv.kitCalled);
  }
}

// run drives the kit itself: a start the kit refuses ends with status 2, the kit's message and
// no report.
TEST(Command, RunStartsTheKitAndReportsItsRefusal) {
  std::ostringstream out, err;
  const std::string path = testing::TempDir() + "/kit-refusal-report.json";
  // A report left by an earlier execution would make the final existence check fail, so it is
  // removed first; this folder is shared, unlike the one CommandTest makes.
  std::filesystem::remove(path);
  // The second -base-url overrides the valid one. It is an https URL and so gets through flag
  // validation, but its host has a run of 16 digits, above the limit of 12, and the kit itself
  // turns it down.
  const auto args = validArgs({"-base-url", "https://4111111111111111.example.com", "-out", path});
  EXPECT_EQ(run(Context::Background(), args, lookupIn(validEnv()), out, err), 2);
  EXPECT_EQ(err.str(),
            "tallyvet: conformance: the sandbox's origin or the fixture cannot appear in a report: "
            "the base URL's origin must be http(s)://host[:port], the host a DNS name or a "
            "bracketed IPv6 literal, with no run of 13 or more digits\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Every refusal ends with status 2 before the kit is called, with exactly these lines.
TEST(Command, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // This is the complete environment for the case; nothing is merged in later, so a row that
    // needs the signing secret must build on validEnv.
    Env env;
    std::string err;  // the whole of standard error
  };
  const std::string refusePlatform =
      "tallyvet: refusing to run with %s set: the kit never runs with Paylark's own "
      "configuration\n";
  // Fills the variable's name into a copy of the template; the 2 is the length of "%s".
  auto platform = [&](const std::string& var) {
    std::string s = refusePlatform;
    return s.replace(s.find("%s"), 2, var);
  };
  // A flag parsing error appears twice, first from the parser with the usage text and then from
  // the command with its prefix. Platform variables count as set when they hold even a single
  // space but not when empty, so the row with three of them names HV_DATABASE_URL, not the empty
  // HV_MASTER_KEYS. Validation errors come in a fixed order whatever the flag order, and
  // "ord_2026101500012" is refused for its run of exactly 13 digits.
  const std::vector<Case> cases = {
      {"version among other flags",
       {"-version", "-sandbox"},
       validEnv(),
       "flag provided but not defined: -version\n" + kUsage +
           "tallyvet: flag provided but not defined: -version\n"},
      {"malformed duration", validArgs({"-settle-timeout", "soon"}), validEnv(),
       "invalid value \"soon\" for flag -settle-timeout: time: invalid duration \"soon\"\n" +
           kUsage +
           "tallyvet: invalid value \"soon\" for flag -settle-timeout: time: invalid duration "
           "\"soon\"\n"},
      {"trailing argument", validArgs({"extra"}), validEnv(),
       "tallyvet: unexpected arguments: extra\n"},
      {"arguments after --", validArgs({"--", "-v", "x"}), validEnv(),
       "tallyvet: unexpected arguments: -v x\n"},
      {"production with spaces", validArgs(), validEnv({{"HV_ENV", " \tproduction\n"}}),
       "tallyvet: refusing to run with HV_ENV=production: the kit is for a merchant's sandbox, "
       "never a Paylark "
       "deployment\n"},
      // The safeguards come before validation: even an empty invocation is refused by them.
      {"production before validation",
       {},
       {{"HV_ENV", "production"}},
       "tallyvet: refusing to run with HV_ENV=production: the kit is for a merchant's sandbox, "
       "never a Paylark "
       "deployment\n"},
      {"HV_MASTER_KEYS", validArgs(), validEnv({{"HV_MASTER_KEYS", "k"}}),
       platform("HV_MASTER_KEYS")},
      {"HV_EGRESS_CLIENT_KEY", validArgs(), validEnv({{"HV_EGRESS_CLIENT_KEY", " "}}),
       platform("HV_EGRESS_CLIENT_KEY")},
      {"HV_DATABASE_URL", validArgs(), validEnv({{"HV_DATABASE_URL", "postgres://x"}}),
       platform("HV_DATABASE_URL")},
      {"HV_DATABASE_ADMIN_URL", validArgs(), validEnv({{"HV_DATABASE_ADMIN_URL", "x"}}),
       platform("HV_DATABASE_ADMIN_URL")},
      {"HV_AUTH_HMAC_KEY", validArgs(), validEnv({{"HV_AUTH_HMAC_KEY", "x"}}),
       platform("HV_AUTH_HMAC_KEY")},
      {"HV_SERVICE_TOKENS", validArgs(), validEnv({{"HV_SERVICE_TOKENS", "x"}}),
       platform("HV_SERVICE_TOKENS")},
      {"platform variables in table order", validArgs(),
       validEnv({{"HV_SERVICE_TOKENS", "x"}, {"HV_DATABASE_URL", "x"}, {"HV_MASTER_KEYS", ""}}),
       platform("HV_DATABASE_URL")},
      {"empty invocation",
       {},
       {},
       "tallyvet: " + kSandboxMsg + "\n" + kSecretMissingMsg +
           "\n-base-url is required\n-tenant is required\n-customer is required\n-transaction is "
           "required\n"},
      {"production secret", validArgs(),
       validEnv({{"TALLYVET_SANDBOX_SIGNING_SECRET", "hvlv_0123456789abcdef"}}),
       "tallyvet: " + kSecretWrongMsg + "\n"},
      {"secret shorter than its prefix", validArgs(),
       validEnv({{"TALLYVET_SANDBOX_SIGNING_SECRET", "hvsbx"}}),
       "tallyvet: " + kSecretWrongMsg + "\n"},
      {"secret is not trimmed", validArgs(),
       validEnv({{"TALLYVET_SANDBOX_SIGNING_SECRET", " " + kSecret}}),
       "tallyvet: " + kSecretWrongMsg + "\n"},
      {"settle timeout zero", validArgs({"-settle-timeout", "0s"}), validEnv(),
       "tallyvet: " + kSettleMsg + "\n"},
      {"settle timeout negative", validArgs({"-settle-timeout=-1s"}), validEnv(),
       "tallyvet: " + kSettleMsg + "\n"},
      {"settle timeout 30m1s", validArgs({"-settle-timeout", "30m1s"}), validEnv(),
       "tallyvet: " + kSettleMsg + "\n"},
      {"malformed subscription", validArgs({"-subscription", "sub 1"}), validEnv(),
       "tallyvet: " + refMsg("-subscription") + "\n"},
      {"card-shaped references in flag order",
       {"-sandbox", "-base-url", "https://x", "-tenant", kTenant, "-subscription",
        "4111111111111111", "-customer", "_c", "-transaction", "ord_2026101500012"},
       validEnv(),
       "tallyvet: " + refMsg("-customer") + "\n" + refMsg("-transaction") + "\n" +
           refMsg("-subscription") + "\n"},
      {"certificate without key", validArgs({"-client-cert", "c.pem"}), validEnv(),
       "tallyvet: -client-cert and -client-key go together\n"},
      {"key without certificate", validArgs({"-client-key", "k.pem"}), validEnv(),
       "tallyvet: -client-cert and -client-key go together\n"},
      {"transport", validArgs({"-transport", "REST"}), validEnv(),
       "tallyvet: -transport must be rest or mcp\n"},
      // http reaches only a development sandbox, and the refusal says how to reach one.
      {"http without -allow-private", validArgs({"-base-url", " HTTP://127.0.0.1:8080/v1"}),
       validEnv(),
       "tallyvet: -base-url must be an https URL; -allow-private reaches a local sandbox over "
       "http\n"},
      {"every validation message in order",
       {"-customer", "a b", "-client-key", "k", "-transport", "grpc", "-settle-timeout", "31m"},
       {{"TALLYVET_SANDBOX_SIGNING_SECRET", "secret"}},
       "tallyvet: " + kSandboxMsg + "\n" + kSecretWrongMsg +
           "\n-base-url is required\n-tenant is required\n-transaction is required\n" +
           refMsg("-customer") +
           "\n-client-cert and -client-key go together\n-transport must be rest or mcp\n" +
           kSettleMsg + "\n"},
      {"edge headers empty array", validArgs(), validEnv({{"TALLYVET_EDGE_HEADERS", "[]"}}),
       "tallyvet: " + kEdgeMsg + "\n"},
      {"edge headers four entries", validArgs(),
       validEnv(
           {{"TALLYVET_EDGE_HEADERS",
             R"([{"name":"A","value":"1"},{"name":"B","value":"2"},{"name":"C","value":"3"},{"name":"D","value":"4"}])"}}),
       "tallyvet: " + kEdgeMsg + "\n"},
      {"edge headers not JSON", validArgs(), validEnv({{"TALLYVET_EDGE_HEADERS", "X-Edge: 1"}}),
       "tallyvet: " + kEdgeMsg + "\n"},
      {"edge headers an object", validArgs(),
       validEnv({{"TALLYVET_EDGE_HEADERS", R"({"name":"A","value":"1"})"}}),
       "tallyvet: " + kEdgeMsg + "\n"},
      {"edge header value not a string", validArgs(),
       validEnv({{"TALLYVET_EDGE_HEADERS", R"([{"name":"A","value":1}])"}}),
       "tallyvet: " + kEdgeMsg + "\n"},
      {"edge header without value", validArgs(),
       validEnv({{"TALLYVET_EDGE_HEADERS", R"([{"name":"A"}])"}}), "tallyvet: " + kEdgeMsg + "\n"},
      {"edge headers trailing garbage", validArgs(),
       validEnv({{"TALLYVET_EDGE_HEADERS", R"([{"name":"A","value":"1"}] x)"}}),
       "tallyvet: " + kEdgeMsg + "\n"},
  };
  for (const Case& c : cases) {
    // The fake kit would succeed, so a refusal that went missing shows up as status 0 and a
    // recorded kit call.
    const Invocation inv = invoke(c.args, c.env);
    EXPECT_EQ(inv.status, 2) << c.name;
    EXPECT_EQ(inv.err, c.err) << c.name;
    EXPECT_EQ(inv.out, "") << c.name;
    EXPECT_FALSE(inv.kitCalled) << c.name;
  }
}

// What is not a refusal reaches the kit.
TEST_F(CommandTest, Accepted) {
  struct Case {
    std::string name;
    std::vector<std::string> extraArgs;
    Env extraEnv;
  };
  // These rows mark the accepted side of the limits in Refusals: 30m passes where 30m1s does not,
  // and 1ns where 0s does not. "Production" passes because the comparison with "production" is
  // case-sensitive, platform variables set to nothing count as unset, and edge headers of white
  // space alone count as none.
  const std::vector<Case> cases = {
      {"plain", {}, {}},
      {"production with a capital P", {}, {{"HV_ENV", "Production"}}},
      {"development", {}, {{"HV_ENV", "development"}}},
      {"platform variables set but empty",
       {},
       {{"HV_MASTER_KEYS", ""},
        {"HV_EGRESS_CLIENT_KEY", ""},
        {"HV_DATABASE_URL", ""},
        {"HV_DATABASE_ADMIN_URL", ""},
        {"HV_AUTH_HMAC_KEY", ""},
        {"HV_SERVICE_TOKENS", ""}}},
      {"settle timeout of exactly 30m", {"-settle-timeout", "30m"}, {}},
      {"settle timeout of 1ns", {"--settle-timeout=1ns"}, {}},
      {"subscription given", {"-subscription", "sub_1"}, {}},
      {"upper-case UUID subscription",
       {"-subscription", "123E4567-E89B-42D3-A456-426614174000"},
       {}},
      {"edge headers white space only", {}, {{"TALLYVET_EDGE_HEADERS", " \t\n "}}},
      {"mcp transport", {"-transport", "mcp"}, {}},
      {"http with -allow-private", {"-base-url", "http://127.0.0.1:8080", "-allow-private"}, {}},
  };
  for (const Case& c : cases) {
    Env env = validEnv(c.extraEnv);
    // The report path is set here because an accepted invocation really writes a file.
    const Invocation inv = invoke(argsWithOut(c.extraArgs), env);
    EXPECT_EQ(inv.status, 0) << c.name << ": " << inv.err;
    EXPECT_TRUE(inv.kitCalled) << c.name;
    EXPECT_EQ(inv.err, "") << c.name;
  }
}

// Follows each flag and variable to the field it ends up in. Calling parse directly shows the
// whole configuration, including the fields that have to remain unset so that the kit applies its
// own defaults.
TEST(Parse, BuildsTheConfiguration) {
  std::ostringstream err;
  const auto args = validArgs({"-subscription", "sub_1", "-transport", "mcp", "-settle-timeout",
                               "90s", "-read-timeout", "7s", "--mutation-timeout=0s",
                               "-allow-private", "-v", "-out", "r.json"});
  // Member names in the header JSON match in any letter case, unknown members are ignored and
  // white space around the array is allowed. X-Edge occurs twice with the values 1 and 3, and the
  // later one wins, leaving two headers.
  const Env env =
      validEnv({{"TALLYVET_BEARER_TOKEN", " tok "},
                {"TALLYVET_EDGE_HEADERS",
                 R"(  [{"NAME":"X-Edge","Value":"1","extra":true},{"name":"X-Other","value":"2"},)"
                 R"({"name":"X-Edge","value":"3","Name":"X-Edge"}]  )"}});
  auto s = parse(args, lookupIn(env), err);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(err.str(), "");
  const psp::MerchantCredentials& c = s->cfg.Credentials;
  EXPECT_EQ(c.TenantID, kTenant);
  EXPECT_EQ(c.Transport, "mcp");
  EXPECT_EQ(c.BaseURL, "https://sandbox.example.com");
  EXPECT_EQ(c.SigningSecret, kSecret);
  EXPECT_EQ(c.BearerToken, " tok ");  // exactly as set; the client decides
  EXPECT_FALSE(c.MTLS);
  EXPECT_EQ(c.ConnectionID, "");
  EXPECT_EQ(c.ContractVersion, "");
  EXPECT_FALSE(c.Capabilities.has_value());
  const std::map<std::string, std::string> wantHeaders = {{"X-Edge", "3"}, {"X-Other", "2"}};
  EXPECT_EQ(c.EdgeHeaders, wantHeaders);
  EXPECT_EQ(s->cfg.Fixture.CustomerRef, "cus_1");
  EXPECT_EQ(s->cfg.Fixture.TransactionRef, "txn_1");
  EXPECT_EQ(s->cfg.Fixture.SubscriptionRef, "sub_1");
  EXPECT_EQ(s->cfg.SettleTimeout, 90s);
  EXPECT_EQ(s->cfg.PollInterval, 0s);
  // Both budgets stay zero although timeouts were given: -read-timeout and -mutation-timeout
  // travel as a client option, checked further down, and not through these fields.
  EXPECT_EQ(s->cfg.ReadBudget, 0s);
  EXPECT_EQ(s->cfg.MutationBudget, 0s);
  // All three are left empty without a status line; StatusLineOnATerminal covers the run on a
  // terminal.
  EXPECT_FALSE(s->cfg.Clock || s->cfg.IDs || s->cfg.Sleep);
  EXPECT_EQ(s->out, "r.json");
  EXPECT_TRUE(s->verbose);
  ASSERT_EQ(s->cfg.Options.size(), 2u);  // timeouts, egress
  // Options are functions that each change part of a settings struct, so they cannot be compared
  // directly. Applying them all to a fresh struct makes their combined effect visible.
  const merchant::options o = merchant::applyOptions(s->cfg.Options);
  EXPECT_EQ(o.readTimeout, 7s);
  EXPECT_EQ(o.mutationTimeout, 0s);
  EXPECT_EQ(o.egress.Env, "development");
  // -allow-private is what switches this on and adds the second option; Defaults shows one option
  // and the switch off.
  EXPECT_TRUE(o.egress.DevelopmentTargets);
  EXPECT_FALSE(o.egress.ClientCertificate.has_value());
  EXPECT_TRUE(o.egress.Header.empty());
  EXPECT_FALSE(o.cert);
}

// A development sandbox's own CA, named as OpenSSL names one, is handed to the HTTP layer with
// -allow-private only; without it the variables are not even read.
TEST(Parse, TheConventionalCAVariablesOnlyWithAllowPrivate) {
  // Both cases see the same variables, so a difference in the result can come only from the flag.
  const Env env =
      validEnv({{"SSL_CERT_FILE", "/tmp/sandbox-ca.pem"}, {"SSL_CERT_DIR", "/tmp/sandbox-certs"}});
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string file, dir;
  };
  const Case cases[] = {
      {"with -allow-private", {"-allow-private"}, "/tmp/sandbox-ca.pem", "/tmp/sandbox-certs"},
      {"without it", {}, "", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    auto s = parse(validArgs(c.extra), lookupIn(env), err);
    ASSERT_THAT(s, IsOk()) << c.name;
    const merchant::options o = merchant::applyOptions(s->cfg.Options);
    EXPECT_EQ(o.egress.CAFile, c.file) << c.name;
    EXPECT_EQ(o.egress.CADir, c.dir) << c.name;
  }
}

// A flag written wrong names the flag it was most likely meant to be; the usage text that
// follows stays as it is.
TEST(Command, AnUnknownFlagNamesTheClosestOne) {
  struct Case {
    std::string flag;
    std::string meant;  // empty: no flag is close enough, or several are
  };
  // "-sub" is the start of one flag and gets a suggestion, while "-client" fits both -client-cert
  // and -client-key equally and gets none. Missing or swapped letters, an underscore for a dash
  // and an extra suffix are also matched; "-verbose" is too far from "-v" to be suggested.
  const Case cases[] = {
      {"-tenat", "-tenant"},
      {"-baseurl", "-base-url"},
      {"--base_url", "-base-url"},
      {"-trasnport", "-transport"},
      {"-tenant-id", "-tenant"},
      {"-sub", "-subscription"},
      {"-allowprivate", "-allow-private"},
      {"-client", ""},
      {"-verbose", ""},
      {"-secret", ""},
  };
  for (const Case& c : cases) {
    // Drops one or two leading dashes, because the message writes the name with a single dash
    // however it was typed: "--base_url" is reported as "-base_url".
    std::string name = c.flag.substr(c.flag.starts_with("--") ? 2 : 1);
    std::string message = "flag provided but not defined: -" + name;
    if (!c.meant.empty()) message += " (did you mean " + c.meant + "?)";
    const Invocation inv = invoke(validArgs({c.flag, "x"}), validEnv());
    EXPECT_EQ(inv.status, 2) << c.flag;
    // The suggestion is part of the error itself, so it appears both in the parser's line above
    // the usage and in the command's final line. The trailing "x" goes unmentioned, since parsing
    // ends at the unknown flag.
    EXPECT_EQ(inv.err, message + "\n" + kUsage + "tallyvet: " + message + "\n") << c.flag;
    EXPECT_FALSE(inv.kitCalled) << c.flag;
  }
}

// Builds a line with just the fields the hints are tested on; the detail and the request id stay
// empty, and the HTTP status is 0 unless given.
conformance::Check failedLine(std::string name, std::string code, int status = 0) {
  conformance::Check c;
  c.Name = std::move(name);
  c.Result = "failed";
  c.Code = std::move(code);
  c.HTTPStatus = status;
  return c;
}

// The hints a report's lines call for, and none where the lines show no such mistake.
TEST(Hints, FollowTheLines) {
  const std::string privateHint =
      "tallyvet: hint: the kit reaches only https on port 443 at a public address; "
      "-allow-private reaches a local sandbox (over http, on another port or at a private "
      "address)";
  const std::string mcpHint =
      "tallyvet: hint: with -transport mcp, -base-url must be the MCP endpoint itself (the URL "
      "the MCP server answers on, often the REST base URL followed by /mcp)";
  const std::string restHint =
      "tallyvet: hint: over REST, -base-url must be the base URL the /v1/... paths go below "
      "(describe is GET <base URL>/v1/describe); for an MCP endpoint add -transport mcp";
  struct Case {
    std::string name;
    std::string transport;
    conformance::Check line;
    bool allowPrivate;
    std::vector<std::string> hints;
  };
  // A refused or private address gives the same hint over both transports, but none once
  // -allow-private is set. A 404 on describe gives a hint chosen by the transport, under either of
  // the two codes used here. The last two rows show that neither another status on describe nor a
  // 404 on a different line is enough.
  const std::vector<Case> cases = {
      {"egress refused",
       "rest",
       failedLine("reachability", "egress_refused"),
       false,
       {privateHint}},
      {"a private address",
       "mcp",
       failedLine("reachability", "private_address"),
       false,
       {privateHint}},
      {"a private address with -allow-private",
       "rest",
       failedLine("reachability", "private_address"),
       true,
       {}},
      {"describe 404 over MCP",
       "mcp",
       failedLine("describe", "unexpected_status", 404),
       true,
       {mcpHint}},
      {"describe 404 over REST",
       "rest",
       failedLine("describe", "not_found", 404),
       true,
       {restHint}},
      {"describe 500", "rest", failedLine("describe", "http_500", 500), true, {}},
      {"a refund's 404", "rest", failedLine("refund_executes", "not_found", 404), true, {}},
  };
  for (const Case& c : cases) {
    // The sample report is reduced to the one line under test. Its verdict still says passed, so
    // the expected hints must come from the line and not from the verdict.
    conformance::Report r = sampleReport(true);
    r.Transport = c.transport;
    r.Checks = {c.line};
    EXPECT_EQ(Hints(r, c.allowPrivate), c.hints) << c.name;
  }
}

TEST(Parse, Defaults) {
  std::ostringstream err;
  auto s = parse(validArgs(), lookupIn(validEnv()), err);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->out, "tallyvet-report.json");
  EXPECT_FALSE(s->verbose);
  EXPECT_EQ(s->cfg.Credentials.Transport, "rest");
  // The default is what the usage text prints as 2m0s, so the two must be changed together.
  EXPECT_EQ(s->cfg.SettleTimeout, 2min);
  EXPECT_EQ(s->cfg.Fixture.SubscriptionRef, "");
  EXPECT_TRUE(s->cfg.Credentials.EdgeHeaders.empty());
  EXPECT_EQ(s->cfg.Credentials.BearerToken, "");
  ASSERT_EQ(s->cfg.Options.size(), 1u);  // timeouts only: no development targets, no certificate
  const merchant::options o = merchant::applyOptions(s->cfg.Options);
  EXPECT_EQ(o.readTimeout, 0s);  // the client keeps its own 5 s and 20 s
  EXPECT_EQ(o.mutationTimeout, 0s);
  EXPECT_FALSE(o.egress.DevelopmentTargets);
}

TEST(Parse, HelpIsItsOwnError) {
  std::ostringstream err;
  // The required flags and the whole environment are missing, yet the result is the help error:
  // help ends parsing before anything is validated. The usage text has already been written when
  // parse returns, so a caller needs only to recognise ErrHelp.
  auto s = parse(std::vector<std::string>{"-sandbox", "--help"}, lookupIn({}), err);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrHelp));
  EXPECT_EQ(err.str(), kUsage);
}

TEST_F(CommandTest, PassingRunWritesTheSealedReportAndTheSummary) {
  const Invocation inv = invoke(argsWithOut(), validEnv(), sampleReport(true));
  ASSERT_EQ(inv.status, 0) << inv.err;
  EXPECT_EQ(inv.err, "");
  const std::string file = readFile(path("report.json"));
  // Sealing the same report with the same secret gives the same bytes, so the expected file can be
  // computed here and compared whole, seal included.
  const auto sealed = conformance::Seal(kSecret, sampleReport(true));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(file, conformance::EncodeFile(*sealed).value());
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file.back(), '\n');
  // Together with the line above, this demands exactly one line end at the end of the file.
  EXPECT_NE(file[file.size() - 2], '\n');
  // rfind with position 0 tests for a prefix. It pins the two-space indentation and the order of
  // the first keys, independently of the encoder used for the comparison above.
  EXPECT_EQ(file.rfind("{\n  \"report\": {\n    \"kit\": \"tallyvet/2\",", 0), 0u);
  // Angle brackets in a detail are written as JSON escapes; the summary on standard output prints
  // the same detail unescaped.
  EXPECT_NE(file.find("\\u003cover TLS\\u003e"), std::string::npos);
  EXPECT_EQ(mode(path("report.json")), 0600u);
  std::ostringstream want;
  summarize(want, path("report.json"), sampleReport(true));
  EXPECT_EQ(inv.out, want.str());
  // The report is the sole entry, so the temporary file used for writing it is gone.
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"report.json"});
}

TEST_F(CommandTest, FailedRunExitsOneAfterWritingTheReport) {
  // The kit itself worked and the report was kept, so a failed check gives status 1 and not the 2
  // of a refusal.
  const Invocation inv = invoke(argsWithOut(), validEnv(), sampleReport(false));
  EXPECT_EQ(inv.status, 1) << inv.err;
  EXPECT_NE(inv.out.find("FAILED; sealed report written to " + path("report.json") + "\n"),
            std::string::npos);
  EXPECT_NE(readFile(path("report.json")).find("\"passed\": false"), std::string::npos);
}

// A signal cancels the run's context; the run's lines record the failed calls, the report is
// still sealed and written, and standard error ends saying the run was interrupted.
TEST_F(CommandTest, CancelledRunStillWritesTheReport) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before the command starts, so the fake kit sees it done at once and
  // no timing is involved.
  cancel();
  KitFunc kit = [](const Context& c, const conformance::Config&) -> Result<conformance::Report> {
    conformance::Report r = sampleReport(true);
    if (c.Done()) {
      r.Passed = false;
      // Index 2 is the refund_executes line of the sample; reordering sampleReport would overwrite
      // another one.
      r.Checks[2] = {
          "refund_executes", "failed", "timeout", "the call ended: context canceled", "", 0, 0};
    }
    return r;
  };
  std::ostringstream out, err;
  const auto args = argsWithOut();
  EXPECT_EQ(runWith(ctx, args, lookupIn(validEnv()), out, err, kit), 1);
  EXPECT_EQ(err.str(), "tallyvet: the run was interrupted; the sealed report was written to " +
                           path("report.json") + "\n");
  EXPECT_NE(readFile(path("report.json")).find("context canceled"), std::string::npos);
  EXPECT_EQ(mode(path("report.json")), 0600u);
}

// main's run with a kit that interrupts itself: the signal `first` while the kit waits, then
// the signal `second` while it winds down. Exits with the command's status.
[[noreturn]] void signalledRun(const std::string& out, int first, int second) {
  // The handlers have to be in place before the kit sends its first signal, or that signal would
  // end the process by its default action.
  auto [ctx, stop] = SignalContext();
  KitFunc kit = [first, second](const Context& c,
                                const conformance::Config&) -> Result<conformance::Report> {
    ::kill(::getpid(), first);
    conformance::Report r = sampleReport(true);
    // WaitFor returns an error as soon as the context ends, and nothing if the full 20 s pass. In
    // that second case the report stays a passing one, the child exits with 0 and the parent's
    // check fails.
    if (auto e = c.WaitFor(20s)) {
      ::kill(::getpid(), second);
      // Gives the second signal time to take effect while the kit is still running; if it could
      // end the process, it would do so here, before the report is written.
      std::this_thread::sleep_for(100ms);
      r.Passed = false;
      r.Checks[2] = {
          "refund_executes", "failed", "timeout", "the call ended: " + e->Text(), "", 0, 0};
    }
    return r;
  };
  std::ostringstream sink, errs;
  const auto args = validArgs({"-out", out});
  const int status = runWith(ctx, args, lookupIn(validEnv()), sink, errs, kit);
  stop();
  // Leaves the child straight from here with the command's status, so neither the rest of the test
  // nor TearDown runs in it and the parent's folder survives.
  std::exit(status);
}

// Real signals to a running command, the way main runs it: the first cancels the run, whose kit
// waits on the context; a second one, while the kit winds down, must not end the process. The
// report is sealed and written and the exit status is 1. A hang-up (the terminal or the session
// closed) is one of them. In a child process of its own.
TEST_F(CommandTest, SignalsCancelTheRunAndNeverEndTheProcess) {
  // In this style the child starts the test program afresh instead of continuing from a fork,
  // which gives it clean signal handling but also makes it run SetUp and create a second folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it writes where the parent looks.
  std::string out = path("report.json");
  // The parent does not have the variable yet and sets it below; the child inherits it. The child
  // then deletes the folder its own SetUp made and takes over the parent's, because the parent
  // reads the report from there.
  if (const char* inherited = std::getenv("TALLYVET_TEST_SIGNAL_REPORT")) {
    out = inherited;
    fs::remove_all(dir_);
    dir_ = fs::path(out).parent_path();
  } else {
    ::setenv("TALLYVET_TEST_SIGNAL_REPORT", out.c_str(), 1);
  }
  for (const auto& [first, second] :
       {std::pair{SIGINT, SIGINT}, std::pair{SIGINT, SIGTERM}, std::pair{SIGHUP, SIGHUP}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    // Removes the report of the previous pair, so that the checks below cannot pass on an old
    // file.
    fs::remove(out);
    // ExitedWithCode accepts a normal exit only. A child killed by either signal fails here even
    // if it had written its report.
    EXPECT_EXIT(signalledRun(out, first, second), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(readFile(out).find("the call ended: context canceled"), std::string::npos);
    EXPECT_EQ(mode(out), 0600u);
  }
  ::unsetenv("TALLYVET_TEST_SIGNAL_REPORT");
}

TEST_F(CommandTest, ExistingFileIsReplacedWithMode0600) {
  {
    std::ofstream f(path("report.json"));
    // The old content is much longer than a report, so writing over it without truncating would
    // leave a tail of x and fail the comparison.
    f << std::string(10000, 'x');
  }
  // The old file is readable by others, so 0600 afterwards has to come from the command and not
  // from the file it found.
  ASSERT_EQ(chmod(path("report.json").c_str(), 0644), 0);
  const Invocation inv = invoke(argsWithOut(), validEnv());
  ASSERT_EQ(inv.status, 0) << inv.err;
  EXPECT_EQ(mode(path("report.json")), 0600u);
  EXPECT_EQ(readFile(path("report.json")),
            conformance::EncodeFile(*conformance::Seal(kSecret, sampleReport(true))).value());
}

TEST_F(CommandTest, KitFailureWritesNothing) {
  const Invocation inv =
      invoke(argsWithOut(), validEnv(),
             Fail(Error::New(
                 "conformance: the sandbox's origin or the fixture cannot appear in a report")));
  EXPECT_EQ(inv.status, 2);
  EXPECT_EQ(
      inv.err,
      "tallyvet: conformance: the sandbox's origin or the fixture cannot appear in a report\n");
  EXPECT_EQ(inv.out, "");
  // The path was already checked for writing before the kit ran, so an empty folder also shows
  // that this check cleaned up after itself.
  EXPECT_TRUE(dirEntries().empty());
}

TEST_F(CommandTest, SealFailureKeepsTheOldFile) {
  {
    std::ofstream f(path("report.json"));
    f << "old report\n";
  }
  conformance::Report bad = sampleReport(true);
  // One second earlier, 253402300799, is the last instant of year 9999 and would still fit a
  // four-digit year.
  bad.CheckedAt = Time::FromUnix(253402300800);  // year 10000
  // The kit succeeds and the failure comes while encoding, which must therefore finish before the
  // old report is touched.
  const Invocation inv = invoke(argsWithOut(), validEnv(), bad);
  EXPECT_EQ(inv.status, 2);
  EXPECT_EQ(inv.err,
            "tallyvet: conformance: encode report: checked_at: year outside of range [0,9999]\n");
  EXPECT_EQ(inv.out, "");
  EXPECT_EQ(readFile(path("report.json")), "old report\n");
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"report.json"});
}

// A report path that cannot be written the way the write will do it refuses the run before the
// kit starts: a run must not refund and cancel for real when its report cannot be kept. Every
// message names the path.
TEST_F(CommandTest, UnwritableReportPathRefusesTheRun) {
  // Sets up different ways for opening to fail: a folder in place of a file, a regular file used
  // as a folder, and a link whose target folder does not exist. The loop adds a missing folder and
  // an empty path.
  fs::create_directory(dir_ / "taken");
  std::ofstream(path("plain")) << "x";
  fs::create_symlink(dir_ / "missing" / "target.json", dir_ / "dangling");
  const std::string refused = "tallyvet: cannot write the report file; nothing was run: open ";
  for (const std::string& out : {path("missing/report.json"), path("taken"),
                                 path("plain/report.json"), path("dangling"), std::string()}) {
    SCOPED_TRACE(out);
    const Invocation inv = invoke(validArgs({"-out", out}), validEnv());
    EXPECT_EQ(inv.status, 2);
    EXPECT_FALSE(inv.kitCalled);
    // The text after the path comes from the system and differs between the cases, so only the
    // part up to it is fixed. For the empty path the message has nothing between "open " and the
    // colon.
    EXPECT_EQ(inv.err.rfind(refused + out + ": ", 0), 0u) << inv.err;
    // The first line end is also the last character, so the message is a single line.
    EXPECT_EQ(inv.err.find('\n'), inv.err.size() - 1) << inv.err;
    EXPECT_EQ(inv.out, "");
  }
  // Nothing was created, and no temporary file is left behind.
  EXPECT_EQ(dirEntries(), (std::vector<std::string>{"dangling", "plain", "taken"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
  EXPECT_EQ(readFile(path("plain")), "x");
  // The write itself names the path too.
  auto st = writeReportFile(path("taken"), "{}\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st, ErrorText(StartsWith("open " + path("taken") + ": ")));
}

// A regular file (or a missing one) is replaced through a temporary file beside it; anything
// else is written through: a symlink keeps pointing where it pointed, a FIFO stays a FIFO and its
// reader gets the report. Where no temporary file can be made beside the report (its name is
// within a few bytes of the name limit) the report file itself is written.
TEST_F(CommandTest, ReportIsWrittenThroughWhatIsNotARegularFile) {
  const std::string want =
      conformance::EncodeFile(*conformance::Seal(kSecret, sampleReport(true))).value();
  fs::create_directory(dir_ / "real");
  {
    std::ofstream f(path("real/old.json"));
    f << std::string(10000, 'x');
  }
  ASSERT_EQ(chmod(path("real/old.json").c_str(), 0644), 0);
  fs::create_symlink(dir_ / "real" / "old.json", dir_ / "link");
  // This link's target is missing but its folder exists, so the write can create the file; the
  // dangling link in the previous test had no such folder and was refused.
  fs::create_symlink(dir_ / "real" / "new.json", dir_ / "dangling");
  for (const std::string link : {"link", "dangling"}) {
    SCOPED_TRACE(link);
    const Invocation inv = invoke(validArgs({"-out", path(link)}), validEnv());
    ASSERT_EQ(inv.status, 0) << inv.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / link));
    // The links were created with absolute targets, so the result can be opened as it is. Reading
    // the target itself shows that the content arrived there and did not replace the link.
    const std::string target = fs::read_symlink(dir_ / link).string();
    EXPECT_EQ(readFile(target), want);
    EXPECT_EQ(mode(target), 0600u);
  }

  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  // Opening with O_NONBLOCK returns at once although nobody writes yet. The reader has to exist
  // before the command runs, because opening a FIFO for writing either waits for a reader or fails
  // without one.
  const int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string got;
  // The pipe is emptied in parallel so that the writer cannot block on a full one. The thread
  // appends to got without a lock, so the main thread may read it only after the join.
  std::thread drain([&] {
    // Until the writer has come and gone, or 20 s.
    for (int i = 0; i < 4000; i++) {
      char buf[4096];
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A read of 0 means that no writer is connected. Before the first byte this may simply be
      // too early, so the loop ends only once some data has arrived; -1, an open but empty pipe,
      // also leads to another try. 4000 rounds of 5 ms make the 20 s limit.
      if (n == 0 && !got.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
  });
  const Invocation fifo = invoke(validArgs({"-out", path("pipe")}), validEnv());
  drain.join();
  ::close(reader);
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(got, want);
  struct stat st {};
  // lstat looks at the entry itself, so a regular file renamed over the pipe would be noticed.
  ASSERT_EQ(lstat(path("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Only five more bytes fit in a name, too few for the temporary file's suffix, so the report
  // must be written directly and still end up with mode 0600.
  const std::string longName = std::string(245, 'r') + ".json";  // 250 bytes of the 255 allowed
  const Invocation tight = invoke(validArgs({"-out", path(longName)}), validEnv());
  ASSERT_EQ(tight.status, 0) << tight.err;
  EXPECT_EQ(readFile(path(longName)), want);
  EXPECT_EQ(mode(path(longName)), 0600u);

  EXPECT_EQ(dirEntries(), (std::vector<std::string>{"dangling", "link", "pipe", "real", longName}));
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(dir_ / "real"))
    real.push_back(e.path().filename().string());
  std::sort(real.begin(), real.end());
  // The folder behind the links holds just the two targets, so temporary files made there are gone
  // too.
  EXPECT_EQ(real, (std::vector<std::string>{"new.json", "old.json"}));
}

// A link that leads nowhere is never created through before the run: the folder its target
// would be created in is checked with a temporary file of the run's own, and the target appears
// only when the report is written. A run that ends without a report leaves that folder as it was.
TEST_F(CommandTest, DanglingLinkIsNotCreatedThroughBeforeTheReport) {
  fs::create_directory(dir_ / "real");
  fs::create_symlink(dir_ / "real" / "new.json", dir_ / "dangling");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watching the folder records a file that was created and deleted again during the run, which a
  // listing afterwards would miss.
  ASSERT_GE(inotify_add_watch(watch, path("real").c_str(), IN_CREATE | IN_DELETE), 0);
  std::vector<std::string> seen;
  // Collects the queued events as text such as "create new.json". The descriptor is non-blocking,
  // so read fails once the queue is empty and the loop ends instead of waiting.
  const auto events = [&] {
    // The bytes are read as inotify_event records, so the buffer needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        seen.push_back(std::string((e->mask & IN_CREATE) != 0 ? "create " : "delete ") +
                       (e->len > 0 ? e->name : ""));
        // Records vary in length: a fixed header is followed by len bytes of name, including its
        // padding. Stepping by the header size alone would land inside a name.
        p += sizeof(inotify_event) + e->len;
      }
    }
  };
  // The kit is reached, so the check of the path has already happened, but it returns an error and
  // no report is ever written.
  const Invocation inv = invoke(validArgs({"-out", path("dangling")}), validEnv(),
                                Fail(Error::New("conformance: the kit did not start")));
  EXPECT_EQ(inv.status, 2);
  EXPECT_TRUE(inv.kitCalled);
  events();
  ::close(watch);
  // Temporary files may come and go in the folder; just the target's own name must not occur. The
  // leading space makes the comparison cover the whole name, so a temporary name ending in
  // "new.json" does not count.
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& e) {
    return e.ends_with(" new.json");
  })) << ::testing::PrintToString(seen);
  EXPECT_TRUE(fs::is_empty(dir_ / "real"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
}

// A link to a regular file is followed once, before the run; the report goes into the file that
// was opened then. A link pointed elsewhere during the run neither redirects the report nor
// costs the other file its content.
TEST_F(CommandTest, LinkIsFollowedOnce) {
  fs::create_directory(dir_ / "real");
  std::ofstream(path("real/old.json")) << "old";
  std::ofstream(path("real/other.json")) << "someone else's";
  fs::create_symlink(dir_ / "real" / "old.json", dir_ / "link");
  // Repoints the link between the path check and the write of the report. Opening the path a
  // second time would now reach other.json.
  KitFunc kit = [&](const Context&, const conformance::Config&) -> Result<conformance::Report> {
    fs::remove(dir_ / "link");
    fs::create_symlink(dir_ / "real" / "other.json", dir_ / "link");
    return sampleReport(true);
  };
  std::ostringstream out, err;
  const auto args = validArgs({"-out", path("link")});
  EXPECT_EQ(runWith(Context::Background(), args, lookupIn(validEnv()), out, err, kit), 0)
      << err.str();
  // old.json was the target when the run began, so it gets the full report, and nothing of its
  // earlier content remains.
  EXPECT_EQ(readFile(path("real/old.json")),
            conformance::EncodeFile(*conformance::Seal(kSecret, sampleReport(true))).value());
  EXPECT_EQ(readFile(path("real/other.json")), "someone else's");
}

// The run's refund and cancellation are real, so the report's room is taken before the run: on
// a file system without room for the report the run is refused and the kit never starts. Needs
// a small file system of its own (a tmpfs), which only root may mount.
TEST_F(CommandTest, FullFileSystemRefusesTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::create_directory(dir_ / "small");
  // The size is 16 KiB, so the filler loop below needs few writes. Mounting can be forbidden even
  // to root, for instance in a container, and then the test is skipped.
  if (mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, including a failed assertion, and does so before
  // TearDown deletes the folder. MNT_DETACH lets it succeed even if something still has a file
  // open there.
  struct unmount {
    std::string at;
    ~unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmountLater{path("small")};
  {
    // Filled to the last block.
    const int fd = ::open(path("small/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Writes until the file system takes no more; a short write still counts as progress, and the
    // next call then fails.
    while (::write(fd, block.data(), block.size()) > 0) {}
    ::close(fd);
  }
  const std::string out = path("small/report.json");
  const Invocation inv = invoke(validArgs({"-out", out}), validEnv());
  EXPECT_EQ(inv.status, 2);
  EXPECT_FALSE(inv.kitCalled);
  // Creating a file may still work on a full file system, so the refusal comes from the step that
  // reserves space, as its wording shows.
  EXPECT_EQ(inv.err, "tallyvet: cannot write the report file; nothing was run: reserve room for " +
                         out + ": No space left on device\n");
  EXPECT_EQ(inv.out, "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "small"))
    left.push_back(e.path().filename().string());
  // The file made for the reservation is removed again after the failure.
  EXPECT_EQ(left, std::vector<std::string>{"filler"});
}

// A report that cannot be written after the run (here its folder is removed while the kit runs)
// fails the command, and the summary still shows the verdict, saying where the report is not.
TEST_F(CommandTest, UnwrittenReportStillShowsTheVerdict) {
  fs::create_directory(dir_ / "gone");
  const std::string reportPath = path("gone/report.json");
  // The path check has passed by the time the kit deletes the folder, so the failure can occur
  // only when the report is put in place.
  KitFunc kit = [&](const Context&, const conformance::Config&) -> Result<conformance::Report> {
    fs::remove_all(dir_ / "gone");
    return sampleReport(false);
  };
  std::ostringstream out, err;
  const auto args = validArgs({"-out", reportPath});
  // The report's own verdict would give 1; failing to keep the report takes precedence and gives
  // 2.
  EXPECT_EQ(runWith(Context::Background(), args, lookupIn(validEnv()), out, err, kit), 2);
  EXPECT_EQ(err.str(),
            "tallyvet: write report: rename " + reportPath + ": No such file or directory\n");
  std::ostringstream written;
  summarize(written, reportPath, sampleReport(false));
  // The expected text is the normal summary with its last line exchanged. The assertion makes sure
  // that this line really is at the end, since the replacement counts back from there.
  std::string want = written.str();
  const std::string last = "FAILED; sealed report written to " + reportPath + "\n";
  ASSERT_TRUE(want.ends_with(last)) << want;
  want.replace(want.size() - last.size(), last.size(),
               "FAILED; the sealed report could not be written to " + reportPath + "\n");
  EXPECT_EQ(out.str(), want);
  EXPECT_TRUE(dirEntries().empty());
}

// On a terminal and without -v, standard error shows one status line during the run, rewritten
// in place: the line under way, a settle wait's time, a log line written on a clean line with
// the status drawn again under it; erased before the command writes anything else. With -v the
// log is all there is.
TEST_F(CommandTest, StatusLineOnATerminal) {
  // This kit plays the part of a real run: it announces finished lines, logs once and waits once.
  // The observer is looked up in the context and may be absent, hence the null checks, and the
  // sleep comes from the configuration so that the command can show the wait.
  KitFunc kit = [](const Context& ctx,
                   const conformance::Config& cfg) -> Result<conformance::Report> {
    const merchant::LineObserver* lines = merchant::LineObserverOf(ctx);
    const merchant::options o = merchant::applyOptions(cfg.Options);
    if (lines != nullptr) (*lines)("reachability", "passed");
    o.log->Warn("probe refused", {{"status", 401}});
    // The command may supply a sleep of its own that draws the waiting time; without one the plain
    // context sleep is used.
    const merchant::SleepFunc sleep = cfg.Sleep ? cfg.Sleep : SleepCtx;  // the kit's default
    if (Status waited = sleep(ctx, std::chrono::milliseconds(1)); !waited) {
      return Fail(waited.error());
    }
    if (lines != nullptr) (*lines)("describe", "passed");
    return sampleReport(true);
  };
  // A carriage return moves to the start of the line and the escape sequence clears it to its end,
  // so a shorter status leaves nothing of a longer one.
  const std::string erase = "\r\x1b[K";
  const std::string log = "level=WARN msg=\"probe refused\" status=401\n";
  const std::string waiting =
      erase + "[2/24] describe: waiting for the pending outcome, 0s of 2m0s";
  // Reads in the order of the kit's steps: the first line before any result, the second once
  // reachability passed, the log line with the status redrawn after it, two drawings of the 1 ms
  // wait that both show 0s, the third line once describe passed, and a last erase before the
  // command ends.
  const std::string onTerminal = erase + "[1/24] reachability" + erase + "[2/24] describe" + erase +
                                 log + erase + "[2/24] describe" + waiting + waiting + erase +
                                 "[3/24] find_customers" + erase;
  struct Case {
    std::string name;
    bool terminal;
    bool verbose;
    std::string err;
  };
  const Case cases[] = {
      {"a terminal", true, false, onTerminal},
      {"a terminal with -v", true, true, log},
      {"no terminal", false, false, log},
  };
  for (const Case& c : cases) {
    // Sets the total shown in the waiting text, where 2m is printed as 2m0s.
    auto args = argsWithOut({"-settle-timeout", "2m"});
    if (c.verbose) args.push_back("-v");
    std::ostringstream out, err;
    EXPECT_EQ(runWith(Context::Background(), args, lookupIn(validEnv()), out, err, kit, c.terminal),
              0)
        << c.name << ": " << err.str();
    // The log line's time is the only part that changes from run to run.
    std::string got = err.str();
    // Cuts each "time=" field up to and including the space after it, so the remaining log line
    // starts at "level=" and can be compared exactly.
    for (std::size_t at; (at = got.find("time=")) != std::string::npos;) {
      got.erase(at, got.find(' ', at) + 1 - at);
    }
    EXPECT_EQ(got, c.err) << c.name;
    std::ostringstream summary;
    summarize(summary, path("report.json"), sampleReport(true));
    // The status line belongs to standard error alone; the summary is the same in all three cases.
    EXPECT_EQ(out.str(), summary.str()) << c.name;
  }
}

TEST_F(CommandTest, LoggerIsTheLastOptionAtTheVerboseLevel) {
  for (bool verbose : {false, true}) {
    auto args = argsWithOut();
    if (verbose) args.push_back("-v");
    const Invocation inv = invoke(args, validEnv());
    ASSERT_TRUE(inv.kitCalled);
    ASSERT_FALSE(inv.cfg.Options.empty());
    merchant::options last;
    // Applies just the final option to empty settings, so a logger found there cannot come from an
    // earlier one. Being last matters because a later option overrides what earlier ones set.
    inv.cfg.Options.back()(last);
    ASSERT_TRUE(last.log) << "the last option sets the logger";
    // Without -v the logger drops Info but keeps Warn, so warnings reach standard error in quiet
    // runs too.
    EXPECT_EQ(last.log->Enabled(LogLevel::Info), verbose);
    EXPECT_TRUE(last.log->Enabled(LogLevel::Warn));
  }
}

// A fresh self-signed certificate and its key, in PEM.
struct PemPair {
  std::string cert, key;
};

// Generates the pair at run time, so no key is stored with the tests and the certificate cannot
// expire between runs: it is valid from now for one hour. Each call makes a new key, so two pairs
// never match each other.
PemPair makePemPair() {
  PemPair p;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The length -1 makes OpenSSL measure the string itself; the -1 and 0 after it append the entry
  // as a new component of the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("merchant test"), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed. The signature covers all
  // fields, so signing has to come after they are set.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The pointer refers to memory inside the BIO, so the text is copied before the BIO is freed;
  // the same holds for the key below.
  p.cert.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
  // without a prompt.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  p.key.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

TEST_F(CommandTest, ClientCertificate) {
  const PemPair pair = makePemPair();
  // A second, unrelated pair, of which only the key is written to disk: a well-formed key that
  // does not belong to the certificate.
  const PemPair other = makePemPair();
  for (const auto& [file, text] :
       {std::pair{"cert.pem", pair.cert}, {"key.pem", pair.key}, {"other-key.pem", other.key}}) {
    std::ofstream(path(file)) << text;
  }
  std::ostringstream err;
  auto s = parse(validArgs({"-client-cert", path("cert.pem"), "-client-key", path("key.pem")}),
                 lookupIn(validEnv()), err);
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->cfg.Credentials.MTLS);
  ASSERT_EQ(s->cfg.Options.size(), 2u);  // timeouts, certificate
  const merchant::options o = merchant::applyOptions(s->cfg.Options);
  ASSERT_TRUE(o.cert);
  // The option carries the files' contents and not their paths, so the files are read during
  // parsing.
  EXPECT_EQ(o.cert->ChainPEM, pair.cert);
  EXPECT_EQ(o.cert->KeyPEM, pair.key);

  struct Case {
    std::string cert, key;
  };
  // In order: no certificate file, no key file, a key from another pair, and a key file given as
  // the certificate. The last two files are readable, so the refusal requires looking into them
  // and comparing the pair.
  const Case bad[] = {
      {path("missing.pem"), path("key.pem")},
      {path("cert.pem"), path("missing.pem")},
      {path("cert.pem"), path("other-key.pem")},
      {path("key.pem"), path("key.pem")},
  };
  for (const Case& c : bad) {
    const Invocation inv =
        invoke(validArgs({"-client-cert", c.cert, "-client-key", c.key}), validEnv());
    EXPECT_EQ(inv.status, 2);
    // Checks the prefix only, because the reason after it differs between the cases and may come
    // from the system or from OpenSSL.
    EXPECT_EQ(inv.err.rfind("tallyvet: client certificate: ", 0), 0u) << inv.err;
    EXPECT_FALSE(inv.kitCalled);
  }
}

TEST(Summarize, ByteForByte) {
  conformance::Report r = sampleReport(false);
  // A detail of blanks alone is trimmed to nothing, so the line ends right after the code, with no
  // space behind it.
  r.Checks.push_back({"refund_conflict", "failed", "conflict_not_refused", "  ", "", 0, 0});
  // The name has 27 characters, more than the 24 of its column. It is printed in full and pushes
  // the rest of its line to the right. The tab and the line end around "done" are trimmed, so the
  // detail cannot break the layout.
  r.Checks.push_back({"a_check_name_longer_than_24", "passed", "", "\tdone\n", "", 0, 0});
  std::ostringstream w;
  summarize(w, "out/report.json", r);
  // A row is two spaces, the name padded to 24, a space, the result padded to 7 and another space,
  // which is why the skipped row ends in a blank. The request id goes on a line of its own under
  // the detail column.
  EXPECT_EQ(
      w.str(),
      "tallyvet/2 against https://sandbox.example.com over rest (run "
      "01890a5d-ac96-774b-bcce-b302099a8057, "
      "contract 1.2)\n"
      "  reachability             passed  reachable <over TLS>\n"
      "  describe                 failed  http_503 describe answered 503\n"
      "                                   X-HV-Request-Id 01890a5d-ac96-774b-bcce-b302099a8058\n"
      "  refund_executes          skipped \n"
      "  refund_conflict          failed  conflict_not_refused\n"
      "  a_check_name_longer_than_24 passed  done\n"
      "FAILED; sealed report written to out/report.json\n");

  conformance::Report p = sampleReport(true);
  // An empty contract version is printed as a dash.
  p.ContractVersion.clear();
  p.Checks.resize(2);  // describe passed with a request id: no request-id line
  std::ostringstream w2;
  summarize(w2, "r.json", p);
  EXPECT_EQ(w2.str(),
            "tallyvet/2 against https://sandbox.example.com over rest (run "
            "01890a5d-ac96-774b-bcce-b302099a8057, "
            "contract -)\n"
            "  reachability             passed  reachable <over TLS>\n"
            "  describe                 passed  \n"
            "PASSED; sealed report written to r.json\n");
}

// A code shows only on a failed line, in the summary as in the file: a passed or skipped line
// that carries one (a kit bug or a stale field) shows its detail alone.
TEST(Summarize, CodeOnlyOnAFailedLineAsInTheFile) {
  conformance::Report r = sampleReport(false);
  // The first two rows carry codes that must vanish, the third one that must stay. The passed row
  // keeps its detail, while the skipped row has none and ends after its result.
  r.Checks = {
      {"reachability", "passed", "timeout", "reachable", "", 0, 0},
      {"cancel_executes", "skipped", "fixture_missing", "", "", 0, 0},
      {"describe", "failed", "http_503", "describe answered 503", "", 0, 0},
  };
  std::ostringstream w;
  summarize(w, "r.json", r);
  EXPECT_EQ(w.str(),
            "tallyvet/2 against https://sandbox.example.com over rest (run "
            "01890a5d-ac96-774b-bcce-b302099a8057, "
            "contract 1.2)\n"
            "  reachability             passed  reachable\n"
            "  cancel_executes          skipped \n"
            "  describe                 failed  http_503 describe answered 503\n"
            "FAILED; sealed report written to r.json\n");
  const std::string file = conformance::EncodeFile(*conformance::Seal(kSecret, r)).value();
  // The search includes the quotes, so it finds the code as a complete JSON string and not as part
  // of some other text.
  EXPECT_EQ(file.find("\"timeout\""), std::string::npos);
  EXPECT_EQ(file.find("\"fixture_missing\""), std::string::npos);
  EXPECT_NE(file.find("\"code\": \"http_503\""), std::string::npos);
}

}  // namespace
}  // namespace tallyvet::cli
