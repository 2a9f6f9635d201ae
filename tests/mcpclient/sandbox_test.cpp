// The MCP session against the reference sandbox's MCP endpoint, in both of its answer modes (plain
// JSON and event streams, the latter also with tool handlers that end their streams for polling),
// through the real egress client and a round-tripper that signs every request the way the sandbox
// verifies it. Skipped where Node.js or the sandbox's packages are
// missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/hex.h"
#include "mcpclient/mcpclient.h"
#include "platform/egress/egress.h"
#include "support/printers.h"

extern char** environ;

namespace tallyvet::mcpclient {
namespace {

using ::testing::HasSubstr;
using testsupport::ErrorIs;
using testsupport::IsOk;

constexpr std::string_view kSecret = "hvsbx_mcpclient_test_secret";

// The first executable named name on PATH, or "".
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Signs each request as the sandbox verifies it: HMAC-SHA256 over
// "timestamp\nmethod\nhost\npath\nidempotency-key\nbody", the key empty for MCP requests.
class Signing : public egress::Client {
 public:
  explicit Signing(std::shared_ptr<egress::Client> inner) : inner_(std::move(inner)) {}

  Result<egress::Response> Do(const Context& ctx, const egress::Request& req) const override {
    egress::Request signed_ = req;
    std::string_view url = req.URL;
    url.remove_prefix(url.find("://") + 3);
    std::size_t slash = url.find('/');
    std::string host(url.substr(0, slash));
    std::string path(slash == std::string_view::npos ? "/" : url.substr(slash));
    std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    std::string message =
        ts + "\n" + req.Method + "\n" + host + "\n" + path + "\n\n" + req.Body.value_or("");
    auto mac = HMACSHA256(kSecret, message);
    if (!mac) return Fail(mac.error());
    signed_.Header.Set("X-Halvane-Timestamp", ts);
    signed_.Header.Set("X-Halvane-Signature", "v1=" + HexLower(*mac));
    auto resp = inner_->Do(ctx, signed_);
    if (resp && req.Body) contentTypes.push_back(resp->Header.Get("Content-Type"));
    if (resp && req.Method == "GET") resumed.push_back(resp->Status);
    return resp;
  }

  // The Content-Type of each answer to a request with a body.
  mutable std::vector<std::string> contentTypes;
  // The status of each answer to a GET that resumed a stream.
  mutable std::vector<int> resumed;

 private:
  std::shared_ptr<egress::Client> inner_;
};

class SandboxMCP : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string node = onPath("node");
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    std::string dir = std::string(TALLYVET_SOURCE_DIR) + "/sandbox";
    if (!std::filesystem::is_directory(dir + "/node_modules")) {
      GTEST_SKIP() << "the sandbox's packages are not installed (npm ci in sandbox/)";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::string script = dir + "/main.js";
    std::string secret(kSecret);
    std::vector<std::string> args = {node, script, "--port", "0", "--signing-secret", secret};
    if (GetParam() == "polling") {
      args.insert(args.end(),
                  {"--mcp-response", "sse", "--mcp-event-store", "--mcp-close-streams"});
    } else {
      args.insert(args.end(), {"--mcp-response", GetParam()});
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    ASSERT_EQ(rc, 0);

    // "sandbox listening on ORIGIN rest=URL mcp=URL (loopback only)"
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (endpoint_.empty()) {
      ASSERT_TRUE(readLine(line, until)) << "the sandbox printed no start line";
      if (line.rfind("sandbox listening on ", 0) != 0) continue;
      std::size_t at = line.find(" mcp=");
      ASSERT_NE(at, std::string::npos) << line;
      std::size_t end = line.find(' ', at + 5);
      endpoint_ = line.substr(at + 5, end - at - 5);
    }

    egress::Options eo;
    eo.Env = "development";
    eo.DevelopmentTargets = true;
    auto client = egress::New(eo);
    ASSERT_THAT(client, IsOk());
    http_ = std::make_unique<Signing>(*client);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool readLine(std::string& line, std::chrono::steady_clock::time_point until) {
    for (;;) {
      std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  Options options() const {
    Options o;
    o.endpoint = endpoint_;
    o.client = {"halvane", "merchant-provider/v1"};
    o.http = http_.get();
    return o;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::string endpoint_;
  std::unique_ptr<Signing> http_;
};

TEST_P(SandboxMCP, ASessionListsCallsAndCloses) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  auto opened = Session::Connect(ctx, options());
  ASSERT_THAT(opened, IsOk());
  Session& s = **opened;
  EXPECT_EQ(s.Server().protocolVersion, "2025-11-25");
  EXPECT_FALSE(s.Server().sessionID.empty());
  EXPECT_EQ(s.Server().server.name, "tallyvet-sandbox");
  EXPECT_THAT(s.Server().capabilities, HasSubstr("\"tools\""));

  const std::string meta = R"({"dev.halvane/request_id":"req-mcpclient-1"})";
  auto page = s.ListTools(ctx, std::nullopt, meta);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->nextCursor, std::nullopt);
  ASSERT_EQ(page->tools.size(), 10u);
  for (const Tool& t : page->tools) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.name.rfind("hv_", 0), 0u);
    ASSERT_TRUE(t.inputSchema.has_value());
    EXPECT_THAT(*t.inputSchema, HasSubstr("https://contracts.tallyvet.dev/merchant-provider/v1/"));
    EXPECT_TRUE(t.outputSchema.has_value());
  }

  auto described = s.CallTool(ctx, "hv_describe", "{}", meta);
  ASSERT_THAT(described, IsOk());
  EXPECT_FALSE(described->isError);
  ASSERT_TRUE(described->structuredContent.has_value());
  EXPECT_THAT(*described->structuredContent, HasSubstr(R"("contract_version":"1.2")"));

  // A contract error is a tool result with isError, its envelope the structured content.
  auto missing = s.CallTool(ctx, "hv_get_customer", R"({ "customer_ref" : "cus_nobody" })", meta);
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->isError);
  ASSERT_TRUE(missing->structuredContent.has_value());
  EXPECT_THAT(*missing->structuredContent, HasSubstr("not_found"));

  auto unknown = s.CallTool(ctx, "hv_no_such_tool", "{}", "");
  ASSERT_THAT(unknown, ErrorIs(ErrJSONRPC));
  ASSERT_NE(As<RPCError>(unknown.error()), nullptr);
  EXPECT_EQ(As<RPCError>(unknown.error())->code, -32602);

  // initialize, the notification (202, no body), tools/list and three tools/call.
  ASSERT_EQ(http_->contentTypes.size(), 6u);
  std::string want = GetParam() == "json" ? "application/json" : "text/event-stream";
  for (std::size_t i : {0, 2, 3, 4, 5}) EXPECT_EQ(http_->contentTypes[i], want) << i;
  // When the tool handlers end their streams, the two calls that reached a handler were each
  // resumed once (the unknown tool is refused before any handler runs).
  const std::vector<int> resumptions =
      GetParam() == "polling" ? std::vector<int>{200, 200} : std::vector<int>{};
  EXPECT_EQ(http_->resumed, resumptions);

  std::string sid = s.Server().sessionID;
  ASSERT_THAT(s.Close(ctx), IsOk());
  EXPECT_THAT(s.ListTools(ctx, std::nullopt, ""), ErrorIs(ErrClosed));

  // The DELETE ended the session on the server: the id is no longer known.
  egress::Request after{.Method = "POST",
                        .URL = endpoint_,
                        .Body = R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{}})"};
  after.Header.Set("Accept", "application/json, text/event-stream");
  after.Header.Set("Content-Type", "application/json");
  after.Header.Set("Mcp-Session-Id", sid);
  after.Header.Set("MCP-Protocol-Version", "2025-11-25");
  auto resp = http_->Do(ctx, after);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, 404);
  cancel();
}

INSTANTIATE_TEST_SUITE_P(AnswerModes, SandboxMCP, ::testing::Values("json", "sse", "polling"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace tallyvet::mcpclient
