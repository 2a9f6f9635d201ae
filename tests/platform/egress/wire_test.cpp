// The client against a server written on plain sockets: how many requests reach the wire for one
// Do, and what a declared length the client cannot hold means.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/egress/egress.h"
#include "platform/egress/rawserver.h"
#include "support/printers.h"

namespace tallyvet::egress {
namespace {

using ::tallyvet::testsupport::ErrorIs;
using ::tallyvet::testsupport::IsOk;
using testbed::HTTPAnswer;
using testbed::RawReply;
using testbed::RawRequest;
using testbed::RawServer;

std::shared_ptr<Client> devClient() {
  Options o;
  o.Env = "development";
  o.DevelopmentTargets = true;
  o.Timeout = std::chrono::seconds(10);  // bounds a body that never ends
  auto c = New(std::move(o));
  EXPECT_THAT(c, IsOk());
  return *c;
}

std::string url(const RawServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// A server that answers the first request on each connection, keeps the connection open, and
// closes it after reading the next request, answering nothing. The client sends that next
// request on the kept connection; the HTTP layer would send it again on a new connection, so
// the server would see it twice, under one request id, while the caller made one request. Every
// Do is one request: the second fails as a connection failure, and a new Do (the caller's own
// retry) is a request of its own.
TEST(EgressWire, OneDoIsOneRequestOnTheWire) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  for (const Case& c : {Case{"GET", std::nullopt}, Case{"POST", R"({"amount_minor":1999})"},
                        Case{"DELETE", std::nullopt}}) {
    SCOPED_TRACE(c.method);
    RawServer s([](const RawRequest& r) {
      if (r.onConnection > 1) return RawReply::Hangup();
      return RawReply::Bytes(HTTPAnswer("200 OK", "ok"));
    });
    auto cl = devClient();
    const auto send = [&](const std::string& path) {
      Request req{.Method = c.method, .URL = url(s, path), .Body = c.body};
      req.Header.Set("X-Attempt", path);
      return cl->Do(Context(), req);
    };

    auto first = send("/first");
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(first->Body->ReadAll().value_or("?"), "ok");

    auto second = send("/second");
    ASSERT_FALSE(second.has_value()) << "answered " << second->Status;
    EXPECT_THAT(second, ErrorIs(ErrConnection));

    auto third = send("/third");
    ASSERT_THAT(third, IsOk());
    EXPECT_EQ(third->Body->ReadAll().value_or("?"), "ok");

    // The second request went out once, on the connection the first one used; the third on a
    // connection of its own.
    const std::vector<RawRequest> seen = s.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("x-attempt"), "/first");
    EXPECT_EQ(seen[1].header("x-attempt"), "/second");
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    EXPECT_EQ(seen[1].onConnection, 2);
    EXPECT_EQ(seen[2].header("x-attempt"), "/third");
    EXPECT_NE(seen[2].connection, seen[0].connection);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body.value_or(""));
  }
}

// A declared length that does not fit in 63 bits is over any cap: the first read fails, on a
// GET as on a POST, before the body is read. A length with leading zeros is still the number it
// writes, and a list of equal values is that value. Anything that is no decimal number, or
// values that disagree, leave the answer without a trustworthy end: Do fails.
TEST(EgressWire, DeclaredLengths) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  enum class want { tooLarge, body, framing };
  struct Case {
    std::string name;
    std::string lengthLines;  // the Content-Length header lines of the answer
    want what;
    std::int64_t length = -1;  // Response::ContentLength when Do succeeds
  };
  const std::vector<Case> cases = {
      {"23 digits", "Content-Length: 99999999999999999999999\r\n", want::tooLarge, kMax},
      {"2^64", "Content-Length: 18446744073709551616\r\n", want::tooLarge, kMax},
      {"2^63", "Content-Length: 9223372036854775808\r\n", want::tooLarge, kMax},
      {"2^63-1", "Content-Length: 9223372036854775807\r\n", want::tooLarge, kMax},
      {"19 digits", "Content-Length: 1000000000000000000\r\n", want::tooLarge, 1000000000000000000},
      {"leading zeros", "Content-Length: 00000000000000000000002\r\n", want::body, 2},
      {"equal values in a list", "Content-Length: 2, 2\r\n", want::body, 2},
      {"equal fields", "Content-Length: 2\r\nContent-Length: 2\r\n", want::body, 2},
      {"trailing text", "Content-Length: 2abc\r\n", want::framing},
      {"negative", "Content-Length: -2\r\n", want::framing},
      {"plus sign", "Content-Length: +2\r\n", want::framing},
      {"hexadecimal", "Content-Length: 0x2\r\n", want::framing},
      {"differing values in a list", "Content-Length: 2, 3\r\n", want::framing},
      {"differing fields", "Content-Length: 2\r\nContent-Length: 3\r\n", want::framing},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(c.name + " on a " + method);
      // The connection stays open after "ok": the body's end is what the length says.
      RawServer s([&](const RawRequest&) {
        return RawReply::Bytes("HTTP/1.1 200 OK\r\n" + c.lengthLines + "\r\nok");
      });
      auto cl = devClient();
      Request req{.Method = method, .URL = url(s, "/answer")};
      if (method == "POST") req.Body = "{}";
      auto resp = cl->Do(Context(), req);
      if (c.what == want::framing) {
        ASSERT_FALSE(resp.has_value()) << "answered " << resp->Status;
        EXPECT_THAT(resp, ErrorIs(ErrConnection));
        continue;
      }
      ASSERT_THAT(resp, IsOk());
      EXPECT_EQ(resp->ContentLength, c.length);
      std::string got;
      Status st = resp->Body->ReadAll(got);
      if (c.what == want::body) {
        EXPECT_THAT(st, IsOk());
        EXPECT_EQ(got, "ok");
      } else {
        EXPECT_THAT(st, ErrorIs(ErrBodyTooLarge));
        EXPECT_EQ(got, "");
      }
    }
  }
}

}  // namespace
}  // namespace tallyvet::egress
