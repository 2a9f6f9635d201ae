/*
 * Tests what is checked before a client exists and how response bodies are limited once it does.
 * New is given options with one or more faults, and the exact error text shows both the rule and
 * which check runs first. Certificate pairs are generated in memory, or written to a temporary
 * directory for the loader. The body tests wrap a scripted reader in cappedBody with a ten-byte
 * cap, drain it and compare what was delivered, how it ended and how much was requested from the
 * inner reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/egress/internal.h"
#include "platform/egress/testsupport.h"
#include "support/printers.h"

namespace tallyvet::egress {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

Options withHeader(const char* name, const char* value) {
  Options o;
  o.Header.Add(name, value);
  return o;
}

TEST(New, ChecksOptionsInOrder) {
  struct Case {
    const char* name;
    Options opts;
    const char* want;
  };
  Options devNoEnv;
  devNoEnv.DevelopmentTargets = true;
  devNoEnv.MaxResponseBytes = -1;  // the development check comes first
  // The environment is matched exactly, so a capital D is enough to be refused.
  Options devWrongCase;
  devWrongCase.DevelopmentTargets = true;
  devWrongCase.Env = "Development";
  // Both the cap and the timeout are negative; the expected message names the cap, which fixes the
  // order of those two checks.
  Options negCap;
  negCap.MaxResponseBytes = -5;
  negCap.Timeout = std::chrono::seconds(-1);
  Options negTimeout;
  negTimeout.Timeout = std::chrono::seconds(-90);
  Options noKey;
  noKey.ClientCertificate = ClientCertificate{"-----BEGIN CERTIFICATE-----", ""};
  noKey.Header.Add("Host", "x");  // the certificate check comes first
  // The non-empty key is not a real one, but the missing chain is reported before the key's
  // content matters.
  Options noChain;
  noChain.ClientCertificate = ClientCertificate{"", "key"};

  // Invalid names are quoted and escaped as given, while forbidden names appear in canonical form,
  // so TE is reported as Te. Values are not echoed: the message for a bad value names just the
  // header, which keeps tokens out of error text.
  Case cases[] = {
      {"dev without env", devNoEnv,
       "egress: development targets are allowed only with HV_ENV=development"},
      {"dev with other env", devWrongCase,
       "egress: development targets are allowed only with HV_ENV=development"},
      {"negative cap", negCap, "egress: negative response cap -5"},
      {"negative timeout", negTimeout, "egress: negative timeout -1m30s"},
      {"no key", noKey, "egress: the client certificate needs its chain and private key"},
      {"no chain", noChain, "egress: the client certificate needs its chain and private key"},
      {"empty name", withHeader("", "v"), "egress: invalid header name \"\""},
      {"bad name", withHeader("x edge", "v"), "egress: invalid header name \"x edge\""},
      {"bad name quoted", withHeader("x\"\n", "v"), "egress: invalid header name \"x\\\"\\n\""},
      {"host", withHeader("host", "a.example"), "egress: header Host cannot be set"},
      {"te", withHeader("TE", "trailers"), "egress: header Te cannot be set"},
      {"transfer-encoding", withHeader("transfer-encoding", "chunked"),
       "egress: header Transfer-Encoding cannot be set"},
      {"proxy-authorization", withHeader("Proxy-Authorization", "x"),
       "egress: header Proxy-Authorization cannot be set"},
      {"newline value", withHeader("x-edge-token", "a\r\nHost: evil"),
       "egress: invalid value for header X-Edge-Token"},
      {"del value", withHeader("x-edge-token", "a\x7f"),
       "egress: invalid value for header X-Edge-Token"},
  };
  for (const Case& c : cases) {
    auto client = New(c.opts);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_THAT(client, ErrorText(c.want)) << c.name;
  }
  // The error must be ErrDevelopmentTargets itself, not merely one with the same text.
  EXPECT_TRUE(New(devNoEnv).error().SameAs(ErrDevelopmentTargets));
}

TEST(New, AcceptsValidOptions) {
  Options dev;
  dev.DevelopmentTargets = true;
  dev.Env = "development";
  EXPECT_TRUE(New(dev).has_value());

  Options o;
  o.Header.Add("x-edge-token", "a\tb");  // tabs are allowed in values
  o.Header.Add("X-EDGE-TOKEN", "c");
  // Uses the punctuation that HTTP permits in a header name, together with an empty value, which
  // is also valid.
  o.Header.Add("X-Custom!#$%&'*+.^_`|~", "");
  EXPECT_TRUE(New(o).has_value());

  auto ca = testbed::MakeCA("egress test CA");
  auto leaf = testbed::MakeLeaf(ca, "client", {"client.test"}, {});
  Options cert;
  // The leaf comes first in the chain and its issuer after it, the order TLS uses; the private key
  // belongs to the leaf.
  cert.ClientCertificate = ClientCertificate{leaf.certPEM + ca.certPEM, leaf.keyPEM};
  EXPECT_TRUE(New(cert).has_value());

  auto other = testbed::MakeLeaf(ca, "other", {"other.test"}, {});
  // Both halves are valid and come from the same CA, so the refusal can come only from comparing
  // the key with the certificate.
  cert.ClientCertificate = ClientCertificate{leaf.certPEM, other.keyPEM};
  auto mismatched = New(cert);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_THAT(mismatched,
              ErrorText("egress: the client private key does not match the certificate"));
}

TEST(LoadClientCertificate, ReadsAndChecksThePair) {
  char tmpl[] = "/tmp/egress-cert-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto ca = testbed::MakeCA("egress test CA");
  auto leaf = testbed::MakeLeaf(ca, "client", {"client.test"}, {});
  auto other = testbed::MakeLeaf(ca, "other", {"other.test"}, {});
  // Returns the full path of the file it wrote; the temporary stream is closed before the path is
  // used.
  auto put = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name) << data;
    return dir + "/" + name;
  };
  const std::string chain = put("chain.pem", leaf.certPEM + ca.certPEM);
  const std::string key = put("key.pem", leaf.keyPEM);
  const std::string otherKey = put("other.pem", other.keyPEM);
  const std::string junk = put("junk.pem", "not pem");

  auto ok = LoadClientCertificate(chain, key);
  ASSERT_THAT(ok, IsOk());
  // The loader must keep the whole chain, including the CA certificate after the leaf, and not
  // just the part it needs for the key check.
  EXPECT_EQ(ok->ChainPEM, leaf.certPEM + ca.certPEM);
  EXPECT_EQ(ok->KeyPEM, leaf.keyPEM);

  EXPECT_EQ(LoadClientCertificate(chain, otherKey).error().Text(),
            "egress: the client private key does not match the certificate");
  EXPECT_FALSE(LoadClientCertificate(junk, key).has_value());
  EXPECT_FALSE(LoadClientCertificate(chain, junk).has_value());
  EXPECT_EQ(LoadClientCertificate(dir + "/missing.pem", key).error().Text(),
            "egress: open " + dir + "/missing.pem: cannot read the file");
  std::filesystem::remove_all(dir);
}

// A body that hands out at most `chunk` bytes per read and records the largest request.
class chunkyBody : public BodyReader {
 public:
  chunkyBody(std::string data, std::size_t chunk, std::size_t* largest)
      : data_(std::move(data)), chunk_(chunk), largest_(largest) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    *largest_ = std::max(*largest_, buf.size());
    // Once the data is used up this is 0, which marks the end of the body.
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string data_;
  std::size_t off_ = 0;
  std::size_t chunk_;
  // Points at a counter owned by the test, because the body itself is moved into cappedBody and
  // cannot be asked afterwards.
  std::size_t* largest_;
};

struct Read {
  std::string got;
  bool tooLarge = false;
  bool readsAfterFail = false;
};

// Reads until the end or the first error. After an error it reads once more, to learn whether the
// failure persists. The limit of 100 reads stops a body that does not end; the longest case here
// needs about a dozen.
Read drain(BodyReader& b, std::size_t bufSize) {
  Read r;
  std::string buf(bufSize, '\0');
  for (int i = 0; i < 100; ++i) {
    auto n = b.Read(buf);
    if (!n) {
      r.tooLarge = n.error().SameAs(ErrBodyTooLarge);
      auto again = b.Read(buf);
      r.readsAfterFail = again.has_value();
      return r;
    }
    if (*n == 0) return r;
    r.got.append(buf.data(), *n);
  }
  return r;
}

// With a cap of 10, a body declared as too long fails before giving out a byte. Undeclared, the
// same 11 bytes yield 10 and then the error. A body of exactly 10 must end normally, so the reader
// has to look for an eleventh byte before it can tell the two apart.
TEST(CappedBody, DeliversWithinTheCapThenFails) {
  struct Case {
    const char* name = {};
    std::size_t size = {};
    bool declared = {};
    std::size_t chunk = {};
    std::size_t buf = {};
    std::size_t wantBytes = {};
    bool wantTooLarge = {};
  };
  const Case cases[] = {
      {.name = "declared 11",
       .size = 11,
       .declared = true,
       .chunk = 64,
       .buf = 64,
       .wantBytes = 0,
       .wantTooLarge = true},
      {.name = "undeclared 11",
       .size = 11,
       .chunk = 64,
       .buf = 64,
       .wantBytes = 10,
       .wantTooLarge = true},
      {.name = "undeclared 11 in ones",
       .size = 11,
       .chunk = 1,
       .buf = 64,
       .wantBytes = 10,
       .wantTooLarge = true},
      {.name = "undeclared 11 small buffer",
       .size = 11,
       .chunk = 64,
       .buf = 3,
       .wantBytes = 10,
       .wantTooLarge = true},
      {.name = "exactly 10", .size = 10, .chunk = 64, .buf = 64, .wantBytes = 10},
      {.name = "exactly 10 in ones", .size = 10, .chunk = 1, .buf = 1, .wantBytes = 10},
      {.name = "undeclared 1 MiB",
       .size = 1 << 20,
       .chunk = 16384,
       .buf = 4096,
       .wantBytes = 10,
       .wantTooLarge = true},
      {.name = "empty", .size = 0, .chunk = 64, .buf = 64, .wantBytes = 0},
  };
  for (const Case& c : cases) {
    std::size_t largest = 0;
    cappedBody b(std::make_unique<chunkyBody>(std::string(c.size, 'x'), c.chunk, &largest), 10,
                 c.declared);
    const Read r = drain(b, c.buf);
    EXPECT_EQ(r.got.size(), c.wantBytes) << c.name;
    EXPECT_EQ(r.tooLarge, c.wantTooLarge) << c.name;
    EXPECT_FALSE(r.readsAfterFail) << c.name;
    // With a buffer of 4096 and 1 MiB of data, passing the caller's buffer straight through would
    // record 4096 here.
    EXPECT_LE(largest, 11u) << c.name;  // never more than the cap plus one byte
  }
}

TEST(BodyReader, ReadAllKeepsWhatWasRead) {
  std::size_t largest = 0;
  // The inner reads give 4, 4 and then the last 2 bytes allowed, out of 25.
  cappedBody b(std::make_unique<chunkyBody>(std::string(25, 'y'), 4, &largest), 10, false);
  std::string out;
  auto st = b.ReadAll(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrBodyTooLarge));
  // The caller's string keeps the ten bytes delivered before the error, so a truncated body can
  // still be inspected.
  EXPECT_EQ(out, std::string(10, 'y'));
  EXPECT_EQ(StringBody("hello")->ReadAll().value(), "hello");
}

}  // namespace
}  // namespace tallyvet::egress
