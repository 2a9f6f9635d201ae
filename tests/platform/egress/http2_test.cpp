// HTTP/2 through ALPN, against Node's HTTP/2 server (skipped where Node is not installed).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/egress/egress.h"
#include "platform/egress/testsupport.h"
#include "support/printers.h"

extern char** environ;

namespace tallyvet::egress {
namespace {

using ::tallyvet::testsupport::IsOk;

// The server writes its port to a temporary file and renames it, so the polling test cannot read a
// half-written number. It offers HTTP/1 as well, which makes the protocol a result of negotiation.
// The /big path waits for drain when the stream's buffer is full; other paths echo the authority
// and edge token in a redirect.
constexpr const char* kServer = R"js(
const http2 = require('http2'); const fs = require('fs');
const s = http2.createSecureServer({key: fs.readFileSync('key.pem'), cert: fs.readFileSync('cert.pem'),
                                    allowHTTP1: true});
s.on('stream', (stream, headers) => {
  if (headers[':path'] === '/big') {
    stream.respond({':status': 200, 'content-type': 'application/octet-stream'});
    const chunk = Buffer.alloc(65536, 'q'); let n = 0;
    const w = () => { while (n < 32) { n++; if (!stream.write(chunk)) { stream.once('drain', w); return; } }
                      stream.end(); };
    w(); return;
  }
  stream.respond({':status': 302, 'location': '/elsewhere', 'set-cookie': ['a=1', 'b=2'],
                  'x-authority': headers[':authority'], 'x-edge': headers['x-edge-token'] || ''});
  stream.end('moved');
});
s.listen(0, '127.0.0.1', () => { fs.writeFileSync('port.tmp', String(s.address().port));
                                 fs.renameSync('port.tmp', 'port'); });
)js";

class HTTP2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    char tmpl[] = "/tmp/egress-h2-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ca_ = testbed::MakeCA("egress h2 test CA");
    auto leaf = testbed::MakeLeaf(ca_, "localhost", {"localhost"}, {"127.0.0.1"});
    write("key.pem", leaf.keyPEM);
    write("cert.pem", leaf.certPEM);
    write("server.js", kServer);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Changes the directory for the child alone. The script name and the key, certificate and port
    // files are all relative to it.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    char node[] = "/usr/bin/node";
    char script[] = "server.js";
    char* argv[] = {node, script, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, node, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Polls for up to about ten seconds. While the port file does not exist the read fails and
    // port_ stays empty.
    for (int i = 0; i < 1000 && port_.empty(); ++i) {
      std::ifstream in(dir_ + "/port");
      in >> port_;
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(port_.empty()) << "node server did not start";
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when pid_ may still be -1; kill(-1)
    // would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the server before its directory is deleted, so it leaves no zombie.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name) << data;
  }

  std::string url(const std::string& path) const { return "https://localhost:" + port_ + path; }

  std::string dir_;
  std::string port_;
  pid_t pid_ = -1;
  testbed::KeyPair ca_;
};

TEST_F(HTTP2, NegotiatedThroughALPN) {
  Options o;
  // The server listens on loopback at an arbitrary port, which the normal rules refuse.
  // Development targets in turn require Env to be "development".
  o.DevelopmentTargets = true;
  o.Env = "development";
  o.Testing.RootCAsPEM = ca_.certPEM;
  o.Header.Add("x-edge-token", "tok");
  // The cap is 4 MiB, above the 32 * 65536 bytes (2 MiB) that /big sends.
  o.MaxResponseBytes = 4 << 20;
  auto c = New(o);
  ASSERT_TRUE(c.has_value());
  Request r{.URL = url("/x")};
  // A Host header on the request becomes the HTTP/2 :authority, while the connection still goes to
  // localhost.
  r.Header.Set("Host", "merchant.example");
  // The second pass repeats the request on the same client, so client headers and the Host
  // override must hold beyond the first use.
  for (int i = 0; i < 2; ++i) {
    auto resp = (*c)->Do(Context(), r);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->Protocol, "HTTP/2");
    EXPECT_EQ(resp->Status, 302);  // not followed
    EXPECT_EQ(resp->Header.Get("Location"), "/elsewhere");
    EXPECT_EQ(resp->Header.Values("set-cookie").size(), 2u);
    EXPECT_EQ(resp->Header.Get("x-authority"), "merchant.example");
    EXPECT_EQ(resp->Header.Get("x-edge"), "tok");
    EXPECT_EQ(resp->Body->ReadAll().value(), "moved");
  }

  // A body of 32 chunks checks that data spread over many frames arrives complete and in order.
  auto big = (*c)->Do(Context(), Request{.URL = url("/big")});
  ASSERT_THAT(big, IsOk());
  std::string all;
  ASSERT_TRUE(big->Body->ReadAll(all).has_value());
  EXPECT_EQ(all, std::string(32 * 65536, 'q'));
}

}  // namespace
}  // namespace tallyvet::egress
