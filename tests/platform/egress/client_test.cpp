// The client against loopback servers: what reaches the wire and what never does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/egress/egress.h"
#include "platform/egress/rawserver.h"
#include "platform/egress/testsupport.h"
#include "support/printers.h"

namespace tallyvet::egress {
namespace {

using ::tallyvet::testsupport::ErrorIs;
using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;
using ::testing::HasSubstr;

using std::chrono::milliseconds;
using std::chrono::seconds;

// A Resolver that answers from a fixed table, so a test decides which addresses a name has. Keys
// must be lower case, because the lookup lowers the host first. The tables here also write names
// with a final dot ("svc.test."), since the client asks for that form even when the URL says
// svc.test.
class mapResolver : public Resolver {
 public:
  explicit mapResolver(std::map<std::string, std::vector<std::string>> m) : m_(std::move(m)) {}
  // The family argument is ignored, so a name gives the same list whatever family is asked for.
  // Nothing is changed after construction, which lets several requests look names up without a
  // lock.
  Result<std::vector<netaddr::Addr>> LookupIP(const Context&, Family,
                                              const std::string& host) const override {
    std::string lower = host;  // names are case-insensitive
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto it = m_.find(lower);
    // The wrapped sentinel is what lets a test match the failure with ErrorIs. An empty table
    // therefore makes every name fail to resolve.
    if (it == m_.end()) return Fail(Wrap(ErrNameResolution, "lookup " + host + ": no such host"));
    std::vector<netaddr::Addr> out;
    // The parse result is dereferenced without a check, so table entries must be valid address
    // literals. Their order is kept, and the tests with several addresses depend on it.
    for (const auto& a : it->second) out.push_back(*netaddr::ParseAddr(a));
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// A gate a handler waits on until the test opens it (or 20 s pass).
class Gate {
 public:
  // The flag is set under the same mutex that Wait holds while it looks, so an opening between a
  // waiter's check and its sleep is not lost. The gate does not close again: later calls to Wait
  // return at once.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate covers both a gate opened before the wait began and a spurious wake-up. The
    // time limit lets a handler thread finish even if a test returns early without opening the
    // gate.
    cv_.wait_for(l, seconds(20), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Shared keys and helpers for the tests below. The key pairs are made once for the whole suite,
// and each test builds its own servers and clients from them.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testbed::KeyPair(testbed::MakeCA("egress test CA"));
    leaf_ = new testbed::KeyPair(
        testbed::MakeLeaf(*ca_, "svc.test", {"svc.test", "localhost"}, {"127.0.0.1"}));
    clientCA_ = new testbed::KeyPair(testbed::MakeCA("egress test client CA"));
    clientLeaf_ = new testbed::KeyPair(testbed::MakeLeaf(*clientCA_, "kit", {"kit.test"}, {}));
  }

  // Development mode, trusting the test CA.
  static Options devOptions() {
    // Returned by value, so a test can shorten a timeout or lower the cap on its copy without
    // affecting another test.
    Options o;
    o.DevelopmentTargets = true;
    o.Env = "development";
    o.Testing.RootCAsPEM = ca_->certPEM;
    return o;
  }

  // For options that are expected to be accepted, since the result is dereferenced. Tests about
  // options that must be refused call New themselves and look at its error.
  static std::shared_ptr<Client> client(Options o) {
    auto c = New(std::move(o));
    EXPECT_THAT(c, IsOk());
    return *c;
  }

  // Routes are added before the server starts. The binary content type matters: the test server
  // compresses text types when the client accepts gzip, and the body would then no longer have a
  // plain declared length of 5.
  static void registerDefaults(httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "application/octet-stream");
    });
  }

  static std::string http(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  static std::string https(const std::string& host, int port, const std::string& path) {
    return "https://" + host + ":" + std::to_string(port) + path;
  }

  // Set in SetUpTestSuite and only read by the tests, which hand them to servers and options by
  // reference, by pointer or as PEM text.
  static inline testbed::KeyPair* ca_;
  static inline testbed::KeyPair* leaf_;
  static inline testbed::KeyPair* clientCA_;
  static inline testbed::KeyPair* clientLeaf_;
};

// One whole exchange: sends the request and reads the body to its end. If Do fails, its error is
// returned and *out keeps its old value. If only the body fails, *out still receives the response,
// so status and headers can be examined.
Result<std::string> get(const Client& c, const std::string& url, Response* out = nullptr) {
  auto resp = c.Do(Context(), Request{.URL = url});
  if (!resp) return Fail(resp.error());
  auto body = resp->Body->ReadAll();
  // The move has to come after ReadAll, because the body is reached through resp. The caller gets
  // a response whose body has already been read.
  if (out != nullptr) *out = std::move(*resp);
  return body;
}

TEST_F(ClientTest, RefusedBeforeAnyConnectionOutsideDevelopment) {
  testbed::Listener l;
  const std::string port = std::to_string(l.port());
  // A loopback listener stands in for 443 for the address rules, so that a request that got
  // past the guard would reach it.
  Options hooked;
  // Makes the listener's port the accepted one, so the hooked cases get past the port rule and are
  // stopped by the address rule instead.
  hooked.Testing.Port = port;
  hooked.Testing.Resolver = std::make_shared<mapResolver>(
      std::map<std::string, std::vector<std::string>>{{"loopback.test.", {"127.0.0.1"}}});
  struct Case {
    Options opts;
    std::string url;
    const Error* is;
    std::string text;
  };
  // Three rules are tried: port, scheme and address. The second case breaks both the scheme and
  // the port rule and expects the scheme message, which fixes the order of the checks. The hooked
  // cases reach the address rule by a literal, by a resolved name and by an IPv4-mapped IPv6
  // literal, whose message keeps the mapped spelling.
  const Case cases[] = {
      {Options{}, "https://127.0.0.1:" + port + "/", &ErrTargetRefused,
       "egress: target refused: port " + port + " (443 only)"},
      {Options{}, "http://127.0.0.1:" + port + "/", &ErrTargetRefused,
       "egress: target refused: scheme \"http\" (https only)"},
      {Options{}, "https://127.0.0.1/", &ErrNotPublic, "not a public address: 127.0.0.1"},
      {hooked, "https://127.0.0.1:" + port + "/", &ErrNotPublic, "not a public address: 127.0.0.1"},
      {hooked, "https://loopback.test:" + port + "/", &ErrNotPublic,
       "not a public address: 127.0.0.1"},
      {hooked, "https://[::ffff:127.0.0.1]:" + port + "/", &ErrNotPublic,
       "not a public address: ::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto cl = client(c.opts);
    auto resp = cl->Do(Context(), Request{.URL = c.url});
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_THAT(resp, ErrorIs(*c.is));
    EXPECT_THAT(resp, ErrorText(HasSubstr(c.text)));
  }
  // Asked once after the loop, so it covers every case: a single connection from any of them would
  // fail the test.
  EXPECT_FALSE(l.Contacted());
}

// Uses the real resolver instead of a table, so the address may be IPv4 or IPv6 loopback depending
// on the machine. For that reason only the sentinel is compared, not the address in the text.
TEST_F(ClientTest, LocalhostThroughTheSystemResolverIsNotPublic) {
  auto cl = client(Options{});
  auto resp = cl->Do(Context(), Request{.URL = "https://localhost/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrNotPublic));
}

TEST_F(ClientTest, DevelopmentModeReachesHTTPAndHTTPSOnAnyPort) {
  testbed::Server plain;
  registerDefaults(plain.http());
  plain.Start();
  testbed::Server secure(*leaf_);
  registerDefaults(secure.http());
  secure.Start();

  // One client serves both requests, which shows that development mode allows http and https side
  // by side, on ports other than 443.
  auto cl = client(devOptions());
  Response resp;
  auto body = get(*cl, http(plain.port(), "/hello"), &resp);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.ContentLength, 5);

  body = get(*cl, https("127.0.0.1", secure.port(), "/hello"), &resp);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(resp.Protocol, "HTTP/1.1");  // the test server offers no HTTP/2 in ALPN
}

TEST_F(ClientTest, PublicPathPinsCheckedAddressesAndVerifiesTheServerName) {
  testbed::Server secure(*leaf_);
  registerDefaults(secure.http());
  secure.Start();
  // 127.0.0.1 plays a public address; 127.0.0.2 too, but nothing listens there; 10.0.0.1 stays
  // private and must never be dialled.
  Options o;
  o.Testing.RootCAsPEM = ca_->certPEM;
  o.Testing.Port = std::to_string(secure.port());
  // Replaces the rule for what counts as public, which lets a loopback server be reached without
  // development mode. The other checks of that mode stay in force.
  o.Testing.Public = [](const netaddr::Addr& a) {
    return a.String() == "127.0.0.1" || a.String() == "127.0.0.2";
  };
  o.Testing.Resolver =
      std::make_shared<mapResolver>(std::map<std::string, std::vector<std::string>>{
          {"svc.test.", {"10.0.0.1", "127.0.0.2", "127.0.0.1"}}, {"other.test.", {"127.0.0.1"}}});
  auto cl = client(o);

  // Both spellings must find the table key "svc.test." and also match the certificate's svc.test.
  for (const char* host : {"svc.test", "SVC.test."}) {  // letter case and a final dot
    auto body = get(*cl, https(host, secure.port(), "/hello"));
    ASSERT_THAT(body, IsOk()) << host;
    EXPECT_EQ(*body, "hello");
  }

  // The certificate does not name other.test: the TLS layer checks the URL's name.
  auto resp = cl->Do(Context(), Request{.URL = https("other.test", secure.port(), "/hello")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrTLS));

  // Nothing passes: the refusal, before any connection.
  o.Testing.Public = [](const netaddr::Addr&) { return false; };
  auto refused =
      client(o)->Do(Context(), Request{.URL = https("svc.test", secure.port(), "/hello")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrNotPublic));
  EXPECT_THAT(refused, ErrorText(HasSubstr("not a public address: 10.0.0.1")));
}

TEST_F(ClientTest, TheSocketIsCheckedAgainRightBeforeItConnects) {
  // The address rule answers differently the second time it is asked, as a name whose answer
  // changes between the lookup and the connection would: the socket-level check refuses.
  testbed::Listener l;
  Options o;
  o.Testing.Port = std::to_string(l.port());
  o.Testing.Resolver = std::make_shared<mapResolver>(
      std::map<std::string, std::vector<std::string>>{{"flip.test.", {"127.0.0.1"}}});
  // Held by shared_ptr because the lambda is copied along with the options: all copies must count
  // on the same number, and the test reads it at the end.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // fetch_add returns the value before the addition. The first question sees 0 and is told the
  // address is public; the second sees 1 and is told it is not.
  o.Testing.Public = [asked](const netaddr::Addr&) { return asked->fetch_add(1) == 0; };
  auto resp = client(o)->Do(Context(), Request{.URL = https("flip.test", l.port(), "/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrNotPublic));
  // The "dial:" part shows where the refusal came from: the connect step, after the earlier
  // address check had already let the request through.
  EXPECT_NE(
      resp.error().Text().find("dial: egress: target refused: not a public address: 127.0.0.1"),
      std::string::npos)
      << resp.error().Text();
  // Exactly two questions for the one address: one after the lookup and one at the socket. A lower
  // count would mean that a check was gone.
  EXPECT_EQ(asked->load(), 2);
  EXPECT_FALSE(l.Contacted());
}

TEST_F(ClientTest, RedirectIsReturnedNotFollowed) {
  testbed::Server s;
  // Atomic because the handler runs on a server thread while the test reads the count from its
  // own.
  std::atomic<int> targetHits{0};
  s.http().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
  });
  s.http().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++targetHits;
    res.set_content("moved", "text/plain");
  });
  s.Start();
  auto cl = client(devOptions());
  Response resp;
  auto body = get(*cl, http(s.port(), "/from"), &resp);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(resp.Status, 302);
  // The relative value is handed over as the server sent it, not resolved against the URL, and the
  // lower-case name still finds it.
  EXPECT_EQ(resp.Header.Get("location"), "/to");
  EXPECT_EQ(targetHits.load(), 0);
}

TEST_F(ClientTest, BodyCap) {
  testbed::Server s;
  s.http().Get("/declared11", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(11, 'a'), "application/octet-stream");
  });
  s.http().Get("/exact10", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10, 'b'), "application/octet-stream");
  });
  s.http().Get("/undeclared11", [](const httplib::Request&, httplib::Response& res) {
    // A chunked answer declares no length, so the client can discover the excess only while
    // reading. The writes of 6 and 5 bytes put the cap of 10 inside the second one: 6 bytes fit,
    // then 4 of the 5.
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       sink.write("cccccc", 6);
                                       sink.write("ccccc", 5);
                                       sink.done();
                                       return true;
                                     });
  });
  s.Start();
  Options o = devOptions();
  o.MaxResponseBytes = 10;
  auto cl = client(o);

  struct Case {
    const char* path;
    std::size_t bytes;
    bool tooLarge;
  };
  // The expected byte counts show when the cap acts. A declared 11 is over 10 and fails before any
  // byte is delivered. An undeclared 11 delivers 10 and then fails. A body of exactly 10 passes,
  // so the cap itself is still allowed.
  for (const Case& c : {Case{"/declared11", 0, true}, Case{"/undeclared11", 10, true},
                        Case{"/exact10", 10, false}}) {
    auto resp = cl->Do(Context(), Request{.URL = http(s.port(), c.path)});
    ASSERT_THAT(resp, IsOk());
    std::string got;
    char buf[64];
    Status end = Ok();
    // Read has three outcomes: an error, 0 for the end of the body, or a count of bytes placed in
    // buf. Bytes from earlier reads are kept when an error follows, which is what the size check
    // below relies on.
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n) {
        end = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.size(), c.bytes) << c.path;
    EXPECT_EQ(!end.has_value() && end.error().SameAs(ErrBodyTooLarge), c.tooLarge) << c.path;
    if (c.tooLarge) {
      EXPECT_FALSE(resp->Body->Read(buf).has_value()) << c.path;  // and it stays failed
    }
  }
}

TEST_F(ClientTest, ConfiguredHeadersAreCanonicalAndNeverOverrideTheCaller) {
  testbed::Server s;
  std::mutex mu;
  std::vector<std::multimap<std::string, std::string>> seen;
  s.http().Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    std::multimap<std::string, std::string> exact;
    // The HTTP library's header map ignores letter case, so it would find X-Edge-Token under any
    // spelling. Copying into a plain multimap makes the later count calls sensitive to case, and
    // so proves the canonical form on the wire.
    for (const auto& [k, v] : req.headers) exact.emplace(k, v);  // names as they came
    seen.push_back(exact);
    res.set_content("ok", "text/plain");
  });
  s.Start();
  Options o = devOptions();
  // Written in lower case on purpose: the server is expected to see X-Edge-Token.
  o.Header.Add("x-edge-token", "configured");
  auto cl = client(o);

  ASSERT_TRUE(get(*cl, http(s.port(), "/h")).has_value());
  Request own{.URL = http(s.port(), "/h")};
  // Here the caller uses a third spelling of the configured name. The client must recognise it as
  // the same header and send just the caller's value, not both.
  own.Header.Set("X-EDGE-TOKEN", "caller");
  auto resp = cl->Do(Context(), own);
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(resp->Body->ReadAll().has_value());
  EXPECT_FALSE(own.Header.Values("X-Edge-Token").size() != 1);  // the caller's request is unchanged

  // The handler fills the list from server threads under this mutex, so the test takes it too
  // before reading.
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].count("X-Edge-Token"), 1u);
  EXPECT_EQ(seen[0].find("X-Edge-Token")->second, "configured");
  ASSERT_EQ(seen[1].count("X-Edge-Token"), 1u);
  EXPECT_EQ(seen[1].find("X-Edge-Token")->second, "caller");
  // None of the HTTP layer's own defaults the caller did not ask for.
  EXPECT_EQ(seen[0].count("Accept"), 0u);
  EXPECT_EQ(seen[0].count("User-Agent"), 0u);
}

TEST_F(ClientTest, RequestHeadersAndBodyAreSentAsGiven) {
  testbed::Server s;
  // No lock is needed for these: the handler writes them before its answer goes out, and the test
  // reads them only once Do has returned that answer.
  std::string gotBody, gotType, gotMethod, gotPath, gotHost;
  s.http().Post("/a/../b", [&](const httplib::Request& req, httplib::Response& res) {
    gotBody = req.body;
    gotType = req.get_header_value("Content-Type");
    gotPath = req.path;
    gotHost = req.get_header_value("Host");
    res.status = 201;
  });
  s.http().Delete("/x", [&](const httplib::Request& req, httplib::Response& res) {
    gotMethod = req.method;
    res.status = 204;
  });
  s.Start();
  auto cl = client(devOptions());
  Request post{.Method = "POST", .URL = http(s.port(), "/a/../b"), .Body = "{\"a\":1}"};
  post.Header.Set("Content-Type", "application/json");
  post.Header.Set("Host", "merchant.example");
  auto resp = cl->Do(Context(), post);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(gotBody, "{\"a\":1}");
  EXPECT_EQ(gotType, "application/json");
  EXPECT_EQ(gotPath, "/a/../b");  // no dot-segment removal: the signed path is the sent path
  EXPECT_EQ(gotHost, "merchant.example");

  resp = cl->Do(Context(), Request{.Method = "DELETE", .URL = http(s.port(), "/x")});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, 204);
  EXPECT_EQ(gotMethod, "DELETE");

  // These headers govern the connection itself, not the request, so Do fails when a caller sets
  // one instead of sending it on or dropping it silently.
  for (const char* bad : {"Transfer-Encoding", "Connection", "Te"}) {
    Request r{.URL = http(s.port(), "/x")};
    r.Header.Set(bad, "x");
    EXPECT_FALSE(cl->Do(Context(), r).has_value()) << bad;
  }
  Request injected{.URL = http(s.port(), "/x")};
  // Sent as it stands, the line break would end X-A and start a second header, X-B. The request is
  // refused instead, and the error names the header without repeating its value.
  injected.Header.Set("X-A", "1\r\nX-B: 2");
  auto bad = cl->Do(Context(), injected);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad, ErrorText("egress: invalid value for header X-A"));
}

TEST_F(ClientTest, MutualTLSWhenTheServerRequiresIt) {
  // The second argument makes the server ask for a client certificate from this authority, which
  // is not the one that signed the server's own certificate.
  testbed::Server s(*leaf_, clientCA_);
  registerDefaults(s.http());
  s.Start();
  const std::string url = https("localhost", s.port(), "/hello");

  // Without a certificate the server refuses. Under TLS 1.3 the refusal comes after the
  // client's side of the handshake, and the server's reset may overtake its alert: either
  // failure is a transport failure, never a refusal of the target.
  auto without = client(devOptions())->Do(Context(), Request{.URL = url});
  // Only a starting value, since both branches below replace it. It collects the failure from
  // whichever place it appeared in, Do or the body.
  Error failure = ErrConnection;
  // Under TLS 1.3 the client may already consider the handshake finished, so Do can succeed. The
  // refusal must then show up when the body is read.
  if (without.has_value()) {
    auto body = without->Body->ReadAll();
    ASSERT_FALSE(body.has_value());
    failure = body.error();
  } else {
    failure = without.error();
  }
  EXPECT_TRUE(Is(failure, ErrTLS) || Is(failure, ErrConnection)) << failure.Text();
  EXPECT_FALSE(Is(failure, ErrTargetRefused));

  Options o = devOptions();
  // Added on top of the trusted test CA: the client still checks the server with RootCAsPEM and
  // now also proves its own identity with this pair.
  o.ClientCertificate = ClientCertificate{clientLeaf_->certPEM, clientLeaf_->keyPEM};
  auto body = get(*client(o), url);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, "hello");
}

TEST_F(ClientTest, MissingClientCertificateUnderTLS12IsATLSFailure) {
  testbed::Server s(*leaf_, clientCA_);
  // TLS 1.2 has the server check the client's certificate before the handshake completes. Do
  // itself must therefore fail, and the test can insist on ErrTLS where the previous one has to
  // accept two kinds of error. The limit is set before Start so that it holds for the first
  // connection.
  SSL_CTX_set_max_proto_version(s.ssl_context(), TLS1_2_VERSION);  // refusal inside the handshake
  registerDefaults(s.http());
  s.Start();
  auto resp =
      client(devOptions())->Do(Context(), Request{.URL = https("localhost", s.port(), "/hello")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrTLS));
}

TEST_F(ClientTest, TransportFailuresAreClassified) {
  // An authority the client does not trust (the system roots only).
  testbed::Server s(*leaf_);
  registerDefaults(s.http());
  s.Start();
  // The same as devOptions but without RootCAsPEM, so the test CA is unknown and trust is the only
  // thing that can fail.
  Options untrusting;
  untrusting.DevelopmentTargets = true;
  untrusting.Env = "development";
  auto resp =
      client(untrusting)->Do(Context(), Request{.URL = https("127.0.0.1", s.port(), "/hello")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrTLS));
  EXPECT_FALSE(Is(resp.error(), ErrConnection));

  // Nothing listening.
  int closedPort;
  {
    // The listener is bound just long enough to learn a free port. Leaving the block closes it, so
    // a connection to that port is refused.
    testbed::Listener l;
    closedPort = l.port();
  }
  resp = client(devOptions())->Do(Context(), Request{.URL = http(closedPort, "/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrConnection));
  EXPECT_FALSE(Is(resp.error(), ErrTargetRefused));

  // A name that does not resolve.
  Options o;
  // Outside development mode with no names in the table. The URL below satisfies the scheme and
  // port rules, so the lookup is the first step that can fail.
  o.Testing.Resolver =
      std::make_shared<mapResolver>(std::map<std::string, std::vector<std::string>>{});
  resp = client(o)->Do(Context(), Request{.URL = "https://missing.test/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrNameResolution));

  // Answer headers over the bound.
  testbed::Server big;
  big.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // 80 headers of 1000 bytes make 80,000 bytes of values before their names are counted. Going
    // over the header bound counts as a connection failure, although the server did send an
    // answer.
    for (int i = 0; i < 80; ++i)
      res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  });
  big.Start();
  resp = client(devOptions())->Do(Context(), Request{.URL = http(big.port(), "/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrConnection));
}

// Every failure before an answer names the URL's host and port and says what happened there,
// in the words a merchant can act on; the error's text and sentinel stay as they were.
TEST_F(ClientTest, TransportFailuresSayWhatHappened) {
  int closedPort;
  {
    testbed::Listener l;
    closedPort = l.port();
  }
  // A CA certificate used directly as the server's own. It carries the name localhost, so the
  // self-signature is the fault reported and not a wrong name.
  const testbed::KeyPair own = testbed::MakeCA("localhost");  // signed by itself
  testbed::Server selfSigned(own);
  registerDefaults(selfSigned.http());
  selfSigned.Start();
  testbed::Server trusted(*leaf_);
  registerDefaults(trusted.http());
  trusted.Start();
  // Issued by the trusted CA but valid for svc.test alone. Asked for as localhost, it has a name
  // mismatch and no other fault.
  const testbed::KeyPair otherName = testbed::MakeLeaf(*ca_, "svc.test", {"svc.test"}, {});
  testbed::Server misnamed(otherName);
  registerDefaults(misnamed.http());
  misnamed.Start();
  // Trusted issuer and right name, so that the expiry date alone explains the failure.
  const testbed::KeyPair expiredLeaf = testbed::MakeExpiredLeaf(*ca_, "localhost", {"localhost"});
  testbed::Server expired(expiredLeaf);
  registerDefaults(expired.http());
  expired.Start();
  testbed::Server tls11(*leaf_);
  // OpenSSL 3 does not negotiate TLS 1.0 or 1.1 at higher security levels. Level 0 makes this
  // server truly able to speak them, so that the failure is the client's refusal of the version
  // and not a server that could offer nothing.
  SSL_CTX_set_security_level(tls11.ssl_context(), 0);
  SSL_CTX_set_min_proto_version(tls11.ssl_context(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(tls11.ssl_context(), TLS1_1_VERSION);
  registerDefaults(tls11.http());
  tls11.Start();
  testbed::Server plain;
  registerDefaults(plain.http());
  plain.Start();
  testbed::RawServer hangup([](const testbed::RawRequest&) { return testbed::RawReply::Hangup(); });
  // Declared before the server whose handler waits on it, so that it is destroyed after that
  // server.
  Gate never;
  testbed::Server silent;
  silent.http().Get("/wait",
                    [&never](const httplib::Request&, httplib::Response&) { never.Wait(); });
  silent.Start();
  testbed::Listener stalled;

  Options untrusting;
  untrusting.DevelopmentTargets = true;
  untrusting.Env = "development";
  Options resolving;
  resolving.Testing.Resolver =
      std::make_shared<mapResolver>(std::map<std::string, std::vector<std::string>>{});
  // Two limits are tested apart. This one shortens the time for the whole request and ends as
  // ErrDeadlineExceeded. The next shortens only the TLS handshake and ends as ErrConnection.
  Options quick = devOptions();
  quick.Timeout = milliseconds(300);
  Options handshake = devOptions();
  handshake.Testing.TLSHandshakeTimeout = milliseconds(300);

  // One failure and the three parts of its reason. Port holds the port in effect, so a URL without
  // one expects "443". The name labels a failing case in the output.
  struct Case {
    std::string name;
    Options opts;
    std::string url;
    const Error* is;
    std::string host;
    std::string port;
    std::string what;
  };
  const std::string p = std::to_string(closedPort);
  const Case cases[] = {
      {.name = "nothing listens",
       .opts = devOptions(),
       .url = http(closedPort, "/"),
       .is = &ErrConnection,
       .host = "127.0.0.1",
       .port = p,
       .what = "the connection was refused (nothing listens on that port)"},
      {.name = "closed without an answer",
       .opts = devOptions(),
       .url = http(hangup.port(), "/"),
       .is = &ErrConnection,
       .host = "127.0.0.1",
       .port = std::to_string(hangup.port()),
       .what = "the connection was closed without an answer"},
      {.name = "a self-signed certificate",
       .opts = devOptions(),
       .url = https("localhost", selfSigned.port(), "/hello"),
       .is = &ErrTLS,
       .host = "localhost",
       .port = std::to_string(selfSigned.port()),
       .what = "the certificate is self-signed"},
      {.name = "an issuer the client does not trust",
       .opts = untrusting,
       .url = https("localhost", trusted.port(), "/hello"),
       .is = &ErrTLS,
       .host = "localhost",
       .port = std::to_string(trusted.port()),
       .what = "the certificate's issuer is unknown (not a trusted CA)"},
      {.name = "a certificate for another name",
       .opts = devOptions(),
       .url = https("localhost", misnamed.port(), "/hello"),
       .is = &ErrTLS,
       .host = "localhost",
       .port = std::to_string(misnamed.port()),
       .what = "the certificate is for another host name"},
      {.name = "an expired certificate",
       .opts = devOptions(),
       .url = https("localhost", expired.port(), "/hello"),
       .is = &ErrTLS,
       .host = "localhost",
       .port = std::to_string(expired.port()),
       .what = "the certificate has expired"},
      {.name = "TLS 1.1 at most",
       .opts = devOptions(),
       .url = https("localhost", tls11.port(), "/hello"),
       .is = &ErrTLS,
       .host = "localhost",
       .port = std::to_string(tls11.port()),
       .what = "the server offers no TLS version the kit accepts (TLS 1.2 or later)"},
      {.name = "https to a plain http server",
       .opts = devOptions(),
       .url = https("127.0.0.1", plain.port(), "/hello"),
       .is = &ErrTLS,
       .host = "127.0.0.1",
       .port = std::to_string(plain.port()),
       .what = "the server did not answer in TLS (is it an http:// server?)"},
      {.name = "a name that does not resolve",
       .opts = resolving,
       .url = "https://missing.test/",
       .is = &ErrNameResolution,
       .host = "missing.test",
       .port = "443",
       .what = "the host name does not resolve"},
      {.name = "no answer in time",
       .opts = quick,
       .url = http(silent.port(), "/wait"),
       .is = &ErrDeadlineExceeded,
       .host = "127.0.0.1",
       .port = std::to_string(silent.port()),
       .what = "the request was sent and no answer came in time"},
      {.name = "a stalled handshake",
       .opts = handshake,
       .url = https("127.0.0.1", stalled.port(), "/"),
       .is = &ErrConnection,
       .host = "127.0.0.1",
       .port = std::to_string(stalled.port()),
       .what = "the TLS handshake did not complete within 300ms"},
  };
  // Each case gets a client of its own because the options differ. The sentinel and the reason are
  // checked separately: the sentinel is for code that branches on the kind of failure, the reason
  // is for people.
  for (const Case& c : cases) {
    auto resp = client(c.opts)->Do(Context(), Request{.URL = c.url});
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_THAT(resp, ErrorIs(*c.is)) << c.name;
    const FailureReason* r = ReasonOf(resp.error());
    // Has to stop the test, since the lines after it read through the pointer.
    ASSERT_NE(r, nullptr) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(r->Host, c.host) << c.name;
    EXPECT_EQ(r->Port, c.port) << c.name;
    EXPECT_EQ(r->What, c.what) << c.name << ": " << resp.error().Text();
  }
  // Lets the /wait handler return now instead of holding its server thread until the gate's 20 s
  // limit.
  never.Open();

  // A request its caller cancelled carries no reason: nothing went wrong at the server.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before Do is called, so the outcome does not depend on timing, although the server
  // at the URL is up and would answer.
  cancel();
  auto resp = client(devOptions())->Do(ctx, Request{.URL = http(plain.port(), "/hello")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(ReasonOf(resp.error()), nullptr) << resp.error().Text();
  // An IPv6 host is put in brackets, which keeps its own colons apart from the one before the
  // port.
  EXPECT_EQ(FailureReason({"::1", "8443", "the connection was reset"}).Text(),
            "[::1]:8443: the connection was reset");
}

// A development sandbox with a CA of its own: the CA file (or folder) given in the options is
// trusted in place of the system's; outside development mode no such option is accepted, and
// the conventional variables in the environment are not read by the HTTP layer on its own.
TEST_F(ClientTest, ADevelopmentCAFileOrFolderIsTrustedInDevelopmentModeOnly) {
  testbed::Server secure(*leaf_);
  registerDefaults(secure.http());
  secure.Start();
  // The process id keeps test runs that share a temporary folder from colliding.
  const std::string dir = ::testing::TempDir() + "egress-ca-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string caFile = dir + "/ca.pem";
  {
    FILE* f = fopen(caFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(ca_->certPEM.c_str(), f);
    fclose(f);
  }
  // The folder form: the certificate under its subject hash, as OpenSSL looks it up.
  char hashName[32];
  // Eight hex digits padded with zeros, then ".0" for the first certificate with that hash: a hash
  // of 0x1a2b gives "00001a2b.0". OpenSSL finds certificates in a folder by this name alone, so
  // ca.pem by itself would not be seen there.
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca_->cert.get()));
  ASSERT_EQ(symlink(caFile.c_str(), (dir + "/" + hashName).c_str()), 0);

  // Deliberately without RootCAsPEM, so that trust in the test CA can come only from the file or
  // folder added to a copy of these options.
  Options dev;
  dev.DevelopmentTargets = true;
  dev.Env = "development";
  const std::string url = https("localhost", secure.port(), "/hello");
  Options withFile = dev;
  withFile.CAFile = caFile;
  EXPECT_THAT(get(*client(withFile), url), IsOk());
  Options withDir = dev;
  withDir.CADir = dir;
  EXPECT_THAT(get(*client(withDir), url), IsOk());
  // Without either, the system's store alone: the same server is refused.
  EXPECT_THAT(get(*client(dev), url), ErrorIs(ErrTLS));

  // The conventional variables set in the process change nothing by themselves, in either mode.
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  // The two results are stored first and compared only after the variables are gone, so the
  // environment is restored before any check is made.
  auto devAlone = get(*client(dev), url);
  // Port, address and name are all arranged to pass, which leaves the unknown issuer as the only
  // reason for the request outside development mode to fail.
  Options publicHooked;
  publicHooked.Testing.Port = std::to_string(secure.port());
  publicHooked.Testing.Public = [](const netaddr::Addr& a) { return a.String() == "127.0.0.1"; };
  publicHooked.Testing.Resolver = std::make_shared<mapResolver>(
      std::map<std::string, std::vector<std::string>>{{"svc.test.", {"127.0.0.1"}}});
  auto publicAlone = get(*client(publicHooked), https("svc.test", secure.port(), "/hello"));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_THAT(devAlone, ErrorIs(ErrTLS));
  EXPECT_THAT(publicAlone, ErrorIs(ErrTLS));

  struct Refused {
    std::string name;
    Options opts;
    std::string text;
  };
  Options publicWithFile;
  publicWithFile.CAFile = caFile;
  Options missingFile = dev;
  missingFile.CAFile = dir + "/missing.pem";
  Options fileAsDir = dev;
  fileAsDir.CADir = caFile;
  const Refused refused[] = {
      {"outside development mode", publicWithFile,
       "egress: a CA file or folder of its own is for development targets only"},
      {"a file that is not there", missingFile,
       "egress: the CA file \"" + dir + "/missing.pem\" is not a readable file"},
      {"a folder that is a file", fileAsDir,
       "egress: the CA folder \"" + caFile + "\" is not a folder"},
  };
  // The refusal comes from New, before there is a client to send with. The text is compared whole,
  // so a change to the wording or to the quoted path shows up here.
  for (const Refused& r : refused) {
    EXPECT_THAT(New(r.opts), ErrorText(r.text)) << r.name;
  }
  std::filesystem::remove_all(dir);
}

// A server that takes the connection and never answers the ClientHello: the TLS handshake limit
// ends the request as a failed connection, well before the client's own time limit (and before
// the connect timeout, which counts from the start and would end it only after 20 s).
TEST_F(ClientTest, AStalledTLSHandshakeEndsAtTheHandshakeLimit) {
  testbed::Listener silent;  // the kernel completes the connection; nothing ever answers on it
  Options o = devOptions();
  // Set far above the handshake limit, so that only the 300 ms limit can explain an early end.
  o.Timeout = seconds(60);
  o.Testing.TLSHandshakeTimeout = milliseconds(300);
  const auto start = SteadyClock::now();
  auto resp = client(o)->Do(Context(), Request{.URL = https("127.0.0.1", silent.port(), "/")});
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrConnection));
  EXPECT_FALSE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
  EXPECT_THAT(resp, ErrorText(HasSubstr("TLS handshake")));
  EXPECT_TRUE(silent.Contacted());
  // Leaves a slow machine ample room above 300 ms, yet stays well under the 20 s connect timeout
  // and the 60 s request limit. Passing therefore means that neither of those ended the request.
  EXPECT_LT(took, seconds(5));

  // A handshake that completes is not held to the limit afterwards: an answer slower than the
  // limit still arrives.
  Gate release;
  testbed::Server slow(*leaf_);
  slow.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    release.Wait();
    res.set_content("late", "application/octet-stream");
  });
  slow.Start();
  // Opens the gate after one second, more than three times the handshake limit that this client
  // still has. Were the limit to run on after the handshake, the request would be cut off before
  // its answer.
  std::thread opener([&release] {
    std::this_thread::sleep_for(milliseconds(1000));
    release.Open();
  });
  auto late = get(*client(o), https("localhost", slow.port(), "/slow"));
  // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  opener.join();
  ASSERT_THAT(late, IsOk());
  EXPECT_EQ(*late, "late");
}

TEST_F(ClientTest, ProxyEnvironmentIsIgnored) {
  testbed::Listener proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings are set because HTTP libraries differ in which they read.
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                        "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};
  for (const char* v : vars) setenv(v, proxyURL.c_str(), 1);
  testbed::Server plain;
  registerDefaults(plain.http());
  plain.Start();
  testbed::Server secure(*leaf_);
  registerDefaults(secure.http());
  secure.Start();

  auto cl = client(devOptions());
  auto a = get(*cl, http(plain.port(), "/hello"));
  auto b = get(*cl, https("localhost", secure.port(), "/hello"));
  // Cleared before the assertions, so that a failure which leaves the test early cannot pass the
  // proxy settings on to later tests in the same process.
  for (const char* v : vars) unsetenv(v);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // The listener is open, so a client that honoured any of the variables would have reached it.
  // Good answers alone would not show that the proxy was left out.
  EXPECT_FALSE(proxy.Contacted());
}

TEST_F(ClientTest, CancelledContextEndsASlowTransfer) {
  Gate release;
  testbed::Server s;
  s.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    release.Wait();
    res.set_content("late", "text/plain");
  });
  Gate bodyRelease;
  s.http().Get("/slowbody", [&](const httplib::Request&, httplib::Response& res) {
    // Not a text type: the test server would gzip text and hold the chunk back.
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       sink.write("first", 5);
                                       bodyRelease.Wait();
                                       sink.done();
                                       return true;
                                     });
  });
  s.Start();
  auto cl = client(devOptions());

  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture gives the thread its own copy of the cancel function, which here is the name
  // of a structured binding.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  const auto start = SteadyClock::now();
  auto resp = cl->Do(ctx, Request{.URL = http(s.port(), "/slow")});
  const auto took = SteadyClock::now() - start;
  // Joined before the assertion below can return from the test, as a joinable thread must not be
  // destroyed.
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp, ErrorIs(ErrCanceled));
  EXPECT_LT(took, seconds(10));  // the server would hold it for 20 s

  // Cancelled while the body is being read.
  auto [ctx2, cancel2] = WithCancel(Context());
  // Do returns once the headers are in, while the server is still holding the rest of the body.
  // That is what makes it possible to cancel in the middle of a transfer.
  auto resp2 = cl->Do(ctx2, Request{.URL = http(s.port(), "/slowbody")});
  ASSERT_THAT(resp2, IsOk());
  char buf[64];
  // The buffer has room for 64 bytes but the call returns with 5: a read does not wait to fill the
  // buffer.
  auto n = resp2->Body->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "first");  // delivered as it arrived
  std::thread canceller2([cancel2 = cancel2] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel2();
  });
  // Nothing more arrives because the handler is waiting at its gate, so this read blocks until the
  // cancel about 200 ms later has to wake it.
  auto n2 = resp2->Body->Read(buf);
  canceller2.join();
  ASSERT_FALSE(n2.has_value());
  EXPECT_THAT(n2, ErrorIs(ErrCanceled));

  // The client's own time limit is a deadline.
  Options o = devOptions();
  o.Timeout = milliseconds(300);
  auto timed = client(o)->Do(Context(), Request{.URL = http(s.port(), "/slow")});
  ASSERT_FALSE(timed.has_value());
  EXPECT_THAT(timed, ErrorIs(ErrDeadlineExceeded));
  // The time limit must not look like a broken connection, so that callers can tell the two apart.
  EXPECT_FALSE(Is(timed.error(), ErrConnection));
  // Frees the handlers still waiting, so that their threads do not stay until the 20 s limit.
  release.Open();
  bodyRelease.Open();
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  for (bool tls : {false, true}) {
    std::unique_ptr<testbed::Server> s =
        tls ? std::make_unique<testbed::Server>(*leaf_) : std::make_unique<testbed::Server>();
    std::mutex mu;
    std::vector<int> ports;
    s->http().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu);
      // The client's port as the server sees it. Two requests with the same port came over one
      // connection, since a new connection would get a port of its own.
      ports.push_back(req.remote_port);
      res.set_content("x", "text/plain");
    });
    s->Start();
    auto cl = client(devOptions());
    const std::string url = tls ? https("localhost", s->port(), "/p") : http(s->port(), "/p");
    // get reads the body to its end, which matters here: an HTTP/1.1 connection can carry the next
    // request only after the previous answer has been consumed.
    ASSERT_TRUE(get(*cl, url).has_value());
    ASSERT_TRUE(get(*cl, url).has_value());
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], ports[1]) << (tls ? "https" : "http");
  }
}

TEST_F(ClientTest, ConcurrentRequestsOnOneClient) {
  testbed::Server s;
  registerDefaults(s.http());
  s.Start();
  auto cl = client(devOptions());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four threads with five requests each share one client, which gives the 20 expected below. The
  // threads only count successes, and the check is made once after they have all been joined.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto b = get(*cl, http(s.port(), "/hello"));
        if (b && *b == "hello") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(ClientTest, GzipIsDecodedOnlyWhenTheClientAskedForIt) {
  testbed::Server s;
  const std::string text(4000, 'z');
  s.http().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");  // compressed by the server when gzip is accepted
  });
  s.Start();
  auto cl = client(devOptions());
  Response resp;
  auto body = get(*cl, http(s.port(), "/text"), &resp);
  ASSERT_THAT(body, IsOk());
  // The header still says gzip although the body is handed over decoded. Callers must not decode
  // it a second time.
  EXPECT_EQ(resp.Header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(*body, text);
  // The declared length is that of the compressed bytes and would be wrong for the 4000 decoded
  // ones, so the length is reported as unknown.
  EXPECT_EQ(resp.ContentLength, -1);

  Request identity{.URL = http(s.port(), "/text")};
  // The caller's own Accept-Encoding replaces the client's gzip, so the server sends the text
  // plainly and no Content-Encoding appears.
  identity.Header.Set("Accept-Encoding", "identity");
  auto r = cl->Do(Context(), identity);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body->ReadAll().value(), text);
  EXPECT_FALSE(r->Header.Has("Content-Encoding"));
}

// "hello gzip", gzip-compressed (30 bytes).
const std::string kGzipHello(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x00\x00"
    "\x19\x6a\xd2\xdf\x0a\x00\x00\x00",
    30);

// The client asks for gzip and decodes gzip only. An answer in any other content encoding (a
// misconfigured "utf-8", a deflate or br it never asked for) comes through as it was sent, with
// its declared length, instead of failing the call.
TEST_F(ClientTest, OnlyGzipIsDecoded) {
  testbed::Server s;
  std::string acceptEncoding;
  s.http().Get("/enc", [&](const httplib::Request& req, httplib::Response& res) {
    acceptEncoding = req.get_header_value("Accept-Encoding");
    const std::string encoding = req.get_header_value("X-Answer-Encoding");
    // Selects the labels for which the body really is gzip. Any other label, "gzip, identity"
    // among them, comes with plain text, so an attempt to decode it would fail the case.
    const bool gzip = encoding == "gzip" || encoding == "GZip" || encoding == "x-gzip";
    res.set_content(gzip ? kGzipHello : std::string("as sent"), "application/octet-stream");
    res.set_header("Content-Encoding", encoding);
  });
  s.Start();
  auto cl = client(devOptions());
  struct Case {
    std::string encoding;
    std::string body;
    std::int64_t length;  // Response::ContentLength
  };
  // Decoding depends on the whole label: gzip in any letter case and its alias x-gzip are decoded,
  // while a list such as "gzip, identity" is not. Decoded bodies report length -1; the others keep
  // 7, the size of "as sent".
  for (const Case& c : {Case{"gzip", "hello gzip", -1}, Case{"GZip", "hello gzip", -1},
                        Case{"x-gzip", "hello gzip", -1}, Case{"utf-8", "as sent", 7},
                        Case{"deflate", "as sent", 7}, Case{"br", "as sent", 7},
                        Case{"identity", "as sent", 7}, Case{"gzip, identity", "as sent", 7}}) {
    SCOPED_TRACE(c.encoding);
    Request req{.URL = http(s.port(), "/enc")};
    req.Header.Set("X-Answer-Encoding", c.encoding);
    auto resp = cl->Do(Context(), req);
    ASSERT_THAT(resp, IsOk());
    auto body = resp->Body->ReadAll();
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ(resp->ContentLength, c.length);
    // The client asks for gzip alone in every case, even though the answers carry other labels.
    EXPECT_EQ(acceptEncoding, "gzip");
  }
}

// A declared length over the cap fails the first read, whatever the encoding says; a gzip body
// is capped after decoding; a gzip body that does not decode is a connection failure.
TEST_F(ClientTest, CapAndContentEncodings) {
  testbed::Server s;
  // One route for all encodings: the last part of the path becomes the Content-Encoding label, so
  // "/declared/utf-8" is answered as utf-8.
  s.http().Get(R"(/declared/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string encoding = req.matches[1];
    res.set_content(encoding == "gzip" ? kGzipHello : std::string(40, 'd'),
                    "application/octet-stream");
    res.set_header("Content-Encoding", encoding);
  });
  s.http().Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, 'z'), "text/plain");  // gzipped by the server to ~60 bytes
  });
  s.http().Get("/corrupt", [](const httplib::Request&, httplib::Response& res) {
    // A valid beginning followed by rubbish. The 12 + 16 = 28 bytes stay under the cap of 100 used
    // for this request, so the failure comes from decoding and not from size.
    res.set_content(kGzipHello.substr(0, 12) + "not deflate data", "application/octet-stream");
    res.set_header("Content-Encoding", "gzip");
  });
  s.Start();
  Options small = devOptions();
  // Lies between the two sizes of the gzip body: 30 bytes as sent, 10 once decoded. The gzip case
  // must fail on its declared 30 although its text would fit. The other two declare 40.
  small.MaxResponseBytes = 25;
  auto cl = client(small);
  char buf[64];
  for (const char* encoding : {"identity", "utf-8", "gzip"}) {
    SCOPED_TRACE(encoding);
    auto resp =
        cl->Do(Context(), Request{.URL = http(s.port(), std::string("/declared/") + encoding)});
    ASSERT_THAT(resp, IsOk());
    auto n = resp->Body->Read(buf);
    ASSERT_FALSE(n.has_value()) << *n << " bytes";
    EXPECT_TRUE(n.error().SameAs(ErrBodyTooLarge)) << n.error().Text();
  }
  Options larger = devOptions();
  // Above the roughly 60 compressed bytes of /bomb and far below its 20,000 decoded ones, so the
  // declared length passes and only the count after decoding can stop it.
  larger.MaxResponseBytes = 100;
  cl = client(larger);
  {
    auto resp = cl->Do(Context(), Request{.URL = http(s.port(), "/bomb")});
    ASSERT_THAT(resp, IsOk());
    ASSERT_EQ(resp->Header.Get("Content-Encoding"), "gzip");
    std::string got;
    // This form of ReadAll leaves in got what was read before the error, so the test can see that
    // exactly 100 decoded bytes came through.
    Status st = resp->Body->ReadAll(got);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(ErrBodyTooLarge)) << st.error().Text();
    EXPECT_EQ(got, std::string(100, 'z'));
  }
  {
    auto resp = cl->Do(Context(), Request{.URL = http(s.port(), "/corrupt")});
    ASSERT_THAT(resp, IsOk());
    auto body = resp->Body->ReadAll();
    ASSERT_FALSE(body.has_value());
    EXPECT_THAT(body, ErrorIs(ErrConnection));
  }
}

// With SSLKEYLOGFILE in the environment, the TLS layer would write the session keys of every
// connection to that file. The client never lets it: no file appears. In a fresh process, since
// the variable is read when the HTTP layer starts.
TEST_F(ClientTest, TLSSessionKeysAreNeverLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it takes the parent's path.
  std::string dir;
  // The variable carries the folder from parent to child. Without it the child would make a folder
  // of its own, and the parent would look for the key file in a place where nothing could have
  // been written.
  if (const char* inherited = std::getenv("EGRESS_TEST_KEYLOG_DIR")) {
    dir = inherited;
  } else {
    // A writable array, because mkdtemp replaces the X characters in place.
    char made[] = "/tmp/egress-keylog-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    dir = made;
    ::setenv("EGRESS_TEST_KEYLOG_DIR", dir.c_str(), 1);
  }
  const std::string keylog = dir + "/keys.log";
  // The child exits with 0 only if the HTTPS request returned "hello". This keeps the test from
  // passing for the wrong reason: without a completed handshake there would be no keys to write in
  // any case.
  EXPECT_EXIT(
      {
        ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
        testbed::Server srv(*leaf_);
        registerDefaults(srv.http());
        srv.Start();
        auto c = New(devOptions());
        auto body = c ? get(**c, https("localhost", srv.port(), "/hello"))
                      : Result<std::string>(Fail(c.error()));
        std::exit(body && *body == "hello" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("EGRESS_TEST_KEYLOG_DIR");
  // Filled by stat only if the file exists; its size then goes into the failure message.
  struct stat st {};
  EXPECT_NE(::stat(keylog.c_str(), &st), 0) << keylog << " was written, size " << st.st_size;
  ::unlink(keylog.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ClientTest, LargeBodiesStreamThroughAndTheDefaultCapHolds) {
  testbed::Server s;
  // 3 MiB is 3,145,728 bytes, exactly 48 chunks of 65,536, so the last chunk ends precisely at
  // this size.
  const std::size_t kBig = 3 << 20;
  s.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&, sent = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
          // Each chunk is filled with one letter taken from its index: chunk 0 is 'a', chunk 25 is
          // 'z' and chunk 26 is 'a' again. A chunk that was lost, repeated or out of order would
          // change the letters the client sees.
          std::string chunk(65536, static_cast<char>('a' + (sent >> 16) % 26));
          sink.write(chunk.data(), chunk.size());
          sent += chunk.size();
          if (sent >= kBig) sink.done();
          return true;
        });
  });
  s.Start();
  Options roomy = devOptions();
  roomy.MaxResponseBytes = 4 << 20;
  auto resp = client(roomy)->Do(Context(), Request{.URL = http(s.port(), "/big")});
  ASSERT_THAT(resp, IsOk());
  std::string all;
  // 1000 does not divide 65,536, so reads do not line up with the server's chunks and the joins
  // between them are exercised too.
  char buf[1000];
  for (;;) {
    auto n = resp->Body->Read(buf);
    ASSERT_THAT(n, IsOk());
    if (*n == 0) break;
    all.append(buf, *n);
  }
  ASSERT_EQ(all.size(), kBig);
  // Looks at the first byte of each chunk and applies the server's own formula to its offset.
  for (std::size_t i = 0; i < kBig; i += 65536) {
    ASSERT_EQ(all[i], static_cast<char>('a' + (i >> 16) % 26)) << i;
  }

  // The default cap: 1 MiB delivered, then the error.
  auto capped = client(devOptions())->Do(Context(), Request{.URL = http(s.port(), "/big")});
  ASSERT_TRUE(capped.has_value());
  std::string part;
  auto st = capped->Body->ReadAll(part);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(ErrBodyTooLarge));
  // 1,048,576 bytes, or 16 whole chunks: what fitted under the cap is delivered in full before the
  // error. The server declares no length, so the excess cannot be known earlier.
  EXPECT_EQ(part.size(), 1u << 20);
}

TEST_F(ClientTest, ResponseHeadersKeepEveryValue) {
  testbed::Server s;
  s.http().Get("/c", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "a=1");
    // The library's set_header adds a value and does not replace the one before it, so two
    // Set-Cookie lines go out.
    res.set_header("Set-Cookie", "b=2");
    res.set_content("", "text/plain");
  });
  s.Start();
  Response resp;
  ASSERT_TRUE(get(*client(devOptions()), http(s.port(), "/c"), &resp).has_value());
  // Three spellings of the name are used in these checks, and the values must come back in the
  // order in which the server sent them. Joining them into one value would give a size of 1.
  ASSERT_EQ(resp.Header.Values("set-cookie").size(), 2u);
  EXPECT_EQ(resp.Header.Values("SET-COOKIE")[0], "a=1");
  EXPECT_EQ(resp.Header.Values("Set-Cookie")[1], "b=2");
}

}  // namespace
}  // namespace tallyvet::egress
