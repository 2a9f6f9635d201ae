// End to end: the common mistakes of a first run, and what the kit says about each.
//
// One table, one runner. Each case starts the reference sandbox (for its fixture and flags) and
// runs the tallyvet binary with the sandbox's flags, changed the way the mistake changes them:
// the base URL pointed at a closed port, at a TLS server whose certificate the kit cannot trust,
// at the MCP endpoint over REST or the REST base over MCP, -allow-private left out. The runner
// checks the exit status, the lines the case pins (code and a part of the detail: the transport's
// reason, with the host and port) and what standard error must and must not hold (the hints).
// Standard error is no terminal here, so it never holds the status line's control bytes.
//
// The status line itself is seen on a pseudo-terminal: a passing run whose refund settles after
// one pending read shows the line under way, the settle wait's time, and is erased at the end.
#include <pty.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "platform/egress/testsupport.h"
#include "support/printers.h"

namespace tallyvet::e2e {
namespace {

using ::tallyvet::testsupport::IsOk;

// Where the kit's -base-url points.
enum class Target {
  sandbox,      // the sandbox's own base URL (its MCP endpoint with the mcp binding)
  closedPort,   // a loopback port nothing listens on, over http
  selfSigned,   // https to a loopback server whose certificate is signed by itself
  throwawayCA,  // https to a loopback server whose certificate a throwaway CA issued
  silentTLS,    // https to a loopback port that accepts connections and never answers
};

struct Line {
  std::string name;
  std::string code;    // empty: the line passed
  std::string detail;  // a part of the detail; "{port}" stands for the target's port
};

struct Case {
  std::string name;
  std::string binding = "rest";  // the sandbox's
  Target target = Target::sandbox;
  std::vector<std::string> kit{};  // flags after the sandbox's
  bool allowPrivate = true;        // keep the sandbox's -allow-private
  bool caFile = false;             // SSL_CERT_FILE names the throwaway CA
  int exit = 1;
  std::vector<Line> lines{};
  std::vector<std::string> stderrHas{};
  std::vector<std::string> stderrHasNot{};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kHintPrivate =
    "tallyvet: hint: the kit reaches only https on port 443 at a public address; "
    "-allow-private reaches a local sandbox (over http, on another port or at a private address)";
const std::string kHintMCPEndpoint =
    "tallyvet: hint: with -transport mcp, -base-url must be the MCP endpoint itself";
const std::string kHintRESTBase =
    "tallyvet: hint: over REST, -base-url must be the base URL the /v1/... paths go below";

const std::vector<Case> kCases = {
    // ---- The network's words ------------------------------------------------------------------
    {.name = "closed_port",
     .target = Target::closedPort,
     .lines = {{"reachability", "connection_failed",
                "the connection failed or was closed without an answer; 127.0.0.1:{port}: the "
                "connection was refused (nothing listens on that port)"}}},
    {.name = "self_signed_certificate",
     .target = Target::selfSigned,
     .lines = {{"reachability", "tls_handshake_failed",
                "; 127.0.0.1:{port}: the certificate is self-signed"}}},
    // The read timeout ends describe in the TLS handshake: no answer, and how far it got.
    {.name = "tls_handshake_never_answered",
     .target = Target::silentTLS,
     .lines = {{"reachability", "timeout",
                "describe did not answer within the contract's timeout; 127.0.0.1:{port}: the TLS "
                "handshake did not complete in time"}}},
    // ---- A development CA: trusted through SSL_CERT_FILE with -allow-private only -------------
    {.name = "throwaway_ca_without_the_variable",
     .target = Target::throwawayCA,
     .lines = {{"reachability", "tls_handshake_failed",
                "127.0.0.1:{port}: the certificate's issuer is unknown (not a trusted CA)"}}},
    // The server answers 404 to everything: the handshake passed, and describe has no answer.
    {.name = "throwaway_ca_in_ssl_cert_file",
     .target = Target::throwawayCA,
     .caFile = true,
     .lines = {{"reachability", "", "TLS and an HTTP answer"},
               {"describe", "not_found", "describe answered 404"}},
     .stderrHas = {kHintRESTBase}},
    // ---- Hints ------------------------------------------------------------------------------
    // https to loopback on another port than 443, without -allow-private.
    {.name = "https_to_loopback_without_allow_private",
     .target = Target::throwawayCA,
     .allowPrivate = false,
     .lines = {{"reachability", "egress_refused", "https on port 443 to a public host only"}},
     .stderrHas = {kHintPrivate}},
    {.name = "mcp_run_at_the_rest_base_url",
     .binding = "rest",
     .kit = {"-transport", "mcp"},
     .lines = {{"reachability", "", "TLS and an HTTP answer"},
               {"describe", "unexpected_status", "describe answered 404"}},
     .stderrHas = {kHintMCPEndpoint}},
    {.name = "rest_run_at_the_mcp_endpoint",
     .binding = "mcp",
     .kit = {"-transport", "rest"},
     .lines = {{"describe", "not_found", "describe answered 404"}},
     .stderrHas = {kHintRESTBase}},
    // A passing run gives no hint.
    {.name = "correct_run_gives_no_hint",
     .exit = 0,
     .lines = {{"refund_executes", "", ""}},
     .stderrHasNot = {"tallyvet: hint:"}},
};

Status writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
  f.close();
  if (!f) return Fail(Error::New("cannot write " + path));
  return Ok();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

struct Ran {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the tallyvet binary with the given environment, standard output and error to files.
Result<Ran> runKit(const std::string& dir, const std::vector<std::string>& args,
                   std::vector<std::string> env) {
  const std::string outPath = dir + "/summary.txt", errPath = dir + "/stderr.txt";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) return Fail(Error::New("cannot create the output files in " + dir));
  Spawn s;
  s.argv = {TALLYVET_BINARY};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = std::move(env);
  s.out = out;
  s.err = err;
  s.stopSignal = SIGKILL;
  auto child = Start(s);
  close(out);
  close(err);
  if (!child) return Fail(child.error());
  auto exit = child->Wait(std::chrono::minutes(3));
  if (!exit) return Fail(exit.error());
  Ran r;
  r.status = exit->status;
  auto o = ReadFile(outPath);
  auto e = ReadFile(errPath);
  if (!o || !e) return Fail(Error::New("cannot read the outputs in " + dir));
  r.out = *o;
  r.err = *e;
  return r;
}

// The environment with the sandbox's secret, and SSL_CERT_FILE set to caFile or removed.
std::vector<std::string> kitEnvironment(const std::string& secret, const std::string& caFile) {
  std::vector<std::string> env;
  for (const std::string& e : EnvironmentWith("TALLYVET_SANDBOX_SIGNING_SECRET", secret)) {
    if (e.starts_with("SSL_CERT_FILE=") || e.starts_with("SSL_CERT_DIR=")) continue;
    env.push_back(e);
  }
  if (!caFile.empty()) env.push_back("SSL_CERT_FILE=" + caFile);
  return env;
}

class Mistakes : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { folder_.Finish(HasFailure()); }
  CaseFolder folder_;
};

TEST_P(Mistakes, Run) {
  const Case& c = GetParam();
  auto tc = FindToolchain(TALLYVET_SOURCE_DIR);
  if (!tc) GTEST_SKIP() << "the reference sandbox cannot run here: " << tc.error().Text();
  auto made = folder_.Make(::testing::TempDir() + "tallyvet-mistakes-" + c.name + "-");
  ASSERT_THAT(made, IsOk());
  const std::string dir = *made;
  const std::string secret = FreshSecret("mistakes");
  auto sb = Sandbox::Launch(
      *tc, {{"--binding", c.binding}, secret, dir + "/sandbox.log", /*verbose=*/false});
  ASSERT_THAT(sb, IsOk());

  // The target, and the servers it needs for as long as the run lasts.
  std::string baseURL = (*sb)->origin();
  int port = 0;
  std::unique_ptr<egress::testbed::Server> tls;
  std::unique_ptr<SilentListener> silent;
  std::string caPath;
  switch (c.target) {
    case Target::sandbox: break;
    case Target::closedPort: {
      {
        egress::testbed::Listener l;
        port = l.port();
      }
      baseURL = "http://127.0.0.1:" + std::to_string(port);
      break;
    }
    case Target::silentTLS: {
      auto listener = SilentListener::Open();
      ASSERT_THAT(listener, IsOk());
      silent = std::move(*listener);
      port = silent->port();
      baseURL = "https://127.0.0.1:" + std::to_string(port);
      break;
    }
    case Target::selfSigned:
    case Target::throwawayCA: {
      const egress::testbed::KeyPair ca = egress::testbed::MakeCA("tallyvet throwaway CA");
      const egress::testbed::KeyPair cert =
          c.target == Target::selfSigned
              ? egress::testbed::MakeCA("127.0.0.1")
              : egress::testbed::MakeLeaf(ca, "127.0.0.1", {"localhost"}, {"127.0.0.1"});
      caPath = dir + "/ca.pem";
      ASSERT_THAT(writeFile(caPath, ca.certPEM), IsOk());
      tls = std::make_unique<egress::testbed::Server>(cert);
      tls->Start();
      port = tls->port();
      baseURL = "https://127.0.0.1:" + std::to_string(port);
      break;
    }
  }

  std::vector<std::string> args;
  const std::vector<std::string>& flags = (*sb)->tryFlags();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == "-allow-private" && !c.allowPrivate) continue;
    args.push_back(flags[i]);
    if (flags[i] == "-base-url" && i + 1 < flags.size()) args.push_back(baseURL), ++i;
  }
  args.insert(args.end(), c.kit.begin(), c.kit.end());
  const std::string reportPath = dir + "/tallyvet-report.json";
  args.insert(args.end(), {"-out", reportPath});

  auto run = runKit(dir, args, kitEnvironment(secret, c.caFile ? caPath : ""));
  ASSERT_THAT(run, IsOk());
  EXPECT_TRUE((*sb)->Stop());
  SCOPED_TRACE("summary:\n" + run->out + "standard error:\n" + run->err);
  EXPECT_EQ(run->status, c.exit);

  auto bytes = ReadFile(reportPath);
  ASSERT_THAT(bytes, IsOk());
  const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const nlohmann::json& checks = doc.at("report").at("checks");
  for (const Line& want : c.lines) {
    const auto got = std::find_if(checks.begin(), checks.end(), [&](const nlohmann::json& l) {
      return l.at("name") == want.name;
    });
    ASSERT_NE(got, checks.end()) << "no line " << want.name;
    const std::string code = got->contains("code") ? got->at("code").get<std::string>() : "";
    const std::string detail = got->contains("detail") ? got->at("detail").get<std::string>() : "";
    EXPECT_EQ(got->at("result"), want.code.empty() ? "passed" : "failed") << want.name;
    EXPECT_EQ(code, want.code) << want.name << ": " << detail;
    const std::string part = replaceAll(want.detail, "{port}", std::to_string(port));
    EXPECT_NE(detail.find(part), std::string::npos)
        << want.name << ": the detail \"" << detail << "\" does not say \"" << part << "\"";
  }
  for (const std::string& s : c.stderrHas) {
    EXPECT_NE(run->err.find(s), std::string::npos) << "standard error does not say \"" << s << "\"";
  }
  for (const std::string& s : c.stderrHasNot) {
    EXPECT_EQ(run->err.find(s), std::string::npos) << "standard error says \"" << s << "\"";
  }
  // Not a terminal: no status line, no control bytes.
  EXPECT_EQ(run->err.find('\r'), std::string::npos);
  EXPECT_EQ(run->err.find("\x1b["), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FirstRuns, Mistakes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// On a terminal (standard error a pseudo-terminal, standard output a file), without -v: the
// status line counts the lines, shows the settle wait of the pending refund against the settle
// timeout, and is erased at the end; the summary is the same as anywhere.
class StatusLine : public ::testing::Test {
 protected:
  void TearDown() override { folder_.Finish(HasFailure()); }
  CaseFolder folder_;
};

TEST_F(StatusLine, OnAPseudoTerminal) {
  auto tc = FindToolchain(TALLYVET_SOURCE_DIR);
  if (!tc) GTEST_SKIP() << "the reference sandbox cannot run here: " << tc.error().Text();
  auto made = folder_.Make(::testing::TempDir() + "tallyvet-status-line-");
  ASSERT_THAT(made, IsOk());
  const std::string dir = *made;
  const std::string secret = FreshSecret("status");
  auto sb = Sandbox::Launch(
      *tc, {{"--binding", "rest", "--pending-reads", "1"}, secret, dir + "/sandbox.log", false});
  ASSERT_THAT(sb, IsOk());

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  const std::string outPath = dir + "/summary.txt";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Spawn s;
  s.argv = {TALLYVET_BINARY};
  s.argv.insert(s.argv.end(), (*sb)->tryFlags().begin(), (*sb)->tryFlags().end());
  s.argv.insert(s.argv.end(), {"-out", dir + "/tallyvet-report.json"});
  s.env = EnvironmentWith("TALLYVET_SANDBOX_SIGNING_SECRET", secret);
  s.out = out;
  s.err = slave;
  s.stopSignal = SIGKILL;
  auto child = Start(s);
  close(out);
  close(slave);
  ASSERT_THAT(child, IsOk());
  // Everything the terminal shows, until the kit's side of it is closed.
  std::string screen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      screen.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the last writer of the terminal has closed it
  }
  close(master);
  auto exit = child->Wait(std::chrono::minutes(3));
  ASSERT_THAT(exit, IsOk());
  EXPECT_TRUE((*sb)->Stop());
  SCOPED_TRACE("terminal:\n" + screen);
  EXPECT_EQ(exit->status, 0);

  const std::string erase = "\r\x1b[K";
  EXPECT_TRUE(screen.starts_with(erase + "[1/24] reachability"));
  EXPECT_NE(screen.find(erase + "[2/24] describe"), std::string::npos);
  EXPECT_TRUE(RE2::PartialMatch(
      screen, "\\[\\d+/24\\] refund_executes: waiting for the pending outcome, \\d+s of 2m0s"));
  EXPECT_TRUE(screen.ends_with(erase)) << "the status line is erased at the end";
  // Every log line (the signature probes' expected warnings) starts on a clean line.
  for (std::size_t at = 0; (at = screen.find("level=", at)) != std::string::npos; ++at) {
    const std::size_t start = screen.rfind("time=", at);
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(screen.substr(0, start).ends_with(erase)) << "a log line at " << start;
  }
  auto summary = ReadFile(outPath);
  ASSERT_THAT(summary, IsOk());
  EXPECT_TRUE(summary->starts_with("tallyvet/2 against ")) << *summary;
  EXPECT_EQ(summary->find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tallyvet::e2e
