/*
 * Checks the pieces that identify and sign a merchant request: the signature, the host form it
 * covers, the idempotency key with its tenant prefix, and the correlation taken from the context.
 * Signatures and some host forms are compared with a JSON file of vectors, the rest with tables in
 * the tests. WireKey and ActionKey are tested as a pair, one adding the tenant prefix and the
 * other taking it off. Many refusals are compared by their full text, so rewording an error breaks
 * these tests. The tests share constants only and can run in any order.
 */
#include "merchant/internal/signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "psp/psp.h"
#include "support/printers.h"

namespace tallyvet::merchant {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;

using namespace internal;

// Its 36 characters and the colon after them leave 218 of the 255 allowed for the caller's part of
// a wire key.
const char* kTenant = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";

// The path starts at the source directory set at build time, so the working directory does not
// matter. An unreadable file makes the parser throw, which fails the calling test.
nlohmann::json vectors() {
  std::ifstream in(TALLYVET_SOURCE_DIR "/tests/testdata/signing-vectors.json");
  return nlohmann::json::parse(in);
}

// The same vectors the reference sandbox verifies with.
TEST(Sign, SharedVectors) {
  auto v = vectors();
  std::string secret = v["secret"];
  // Without this, an empty or absent list would let the loop below pass with nothing compared.
  ASSERT_FALSE(v["cases"].empty());
  for (const auto& c : v["cases"]) {
    EXPECT_EQ(Sign(secret, c["timestamp"].get<std::string>(), c["method"].get<std::string>(),
                   c["host"].get<std::string>(), c["path"].get<std::string>(),
                   c["key"].get<std::string>(), c["body"].get<std::string>()),
              c["signature"].get<std::string>())
        << c["name"];
  }
  // Here the listed signature must not come out of the listed parts.
  for (const auto& c : v["refused"]) {
    EXPECT_NE(Sign(secret, c["timestamp"].get<std::string>(), c["method"].get<std::string>(),
                   c["host"].get<std::string>(), c["path"].get<std::string>(),
                   c["key"].get<std::string>(), c["body"].get<std::string>()),
              c["signature"].get<std::string>())
        << c["name"];
  }
  // The scheme is an input because it decides which port is the default and is left out.
  for (const auto& c : v["signed_host"]) {
    EXPECT_EQ(SignedHost(c["scheme"].get<std::string>(), c["host"].get<std::string>()),
              c["signed"].get<std::string>())
        << c["host"];
  }
}

// One base signature is compared with others that differ from it in a single input: the key, one
// digit of the body, or the secret.
TEST(Sign, EveryPartAndEveryBodyByteCounts) {
  std::string base = Sign("hvsbx_s", "1", "POST", "h", "/p", "k", "{\"a\":1}");
  // Three characters of prefix and 64 of signature make 67.
  EXPECT_EQ(base.size(), 67u);
  EXPECT_EQ(base.rfind("v1=", 0), 0u);
  EXPECT_NE(base, Sign("hvsbx_s", "1", "POST", "h", "/p", "k2", "{\"a\":1}"));
  EXPECT_NE(base, Sign("hvsbx_s", "1", "POST", "h", "/p", "k", "{\"a\":2}"));
  EXPECT_NE(base, Sign(kProbeWrongKey, "1", "POST", "h", "/p", "k", "{\"a\":1}"));
  // Moving a line feed between parts changes the message.
  EXPECT_NE(Sign("s", "1", "GET", "h", "/p", "", ""), Sign("s", "1", "GET", "h", "/p\n", "", ""));
  EXPECT_EQ(kProbeWrongKey.size(), 47u);
}

// Hosts come out in lower case, without the default port of their scheme and with IPv6 addresses
// in brackets. Port 443 goes under https but stays under http. In "example.com:x1" the part after
// the colon is no port number, so the whole text is bracketed as one host.
TEST(SignedHost, Forms) {
  struct Case {
    const char* scheme;
    const char* in;
    const char* want;
  } cases[] = {
      {"https", "Sandbox.EXAMPLE:443", "sandbox.example"},
      {"https", "Sandbox.EXAMPLE:8443", "sandbox.example:8443"},
      {"https", "[2001:DB8::1]:443", "[2001:db8::1]"},
      {"https", "2001:db8::1", "[2001:db8::1]"},
      {"http", "localhost:80", "localhost"},
      {"http", "localhost:443", "localhost:443"},
      {"https", "example.com", "example.com"},
      {"https", "example.com:", "example.com"},
      {"https", "example.com:x1", "[example.com:x1]"},
      {"http", "[::1]:8787", "[::1]:8787"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignedHost(c.scheme, c.in), c.want) << c.in;
}

TEST(WireKey, TenantAndLength) {
  // 36 for the tenant, 1 for the colon and 218 here make exactly 255, the longest key accepted.
  std::string k218(218, 'a');
  auto ok = WireKey(kTenant, k218);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->size(), 255u);
  // One character more gives 256, the number that the error text reports.
  auto long_key = WireKey(kTenant, k218 + "a");
  ASSERT_FALSE(long_key.has_value());
  EXPECT_TRUE(Is(long_key.error(), psp::ErrInvalidRequest));
  EXPECT_EQ(long_key.error().Text(),
            "psp: invalid request: idempotency key does not fit the merchant-provider contract "
            "([A-Za-z0-9:_-], at most 255 characters with the tenant prefix; 256 given)");
  for (const char* bad : {"a.b", "a b", "ä"}) {
    EXPECT_FALSE(WireKey(kTenant, bad).has_value()) << bad;
  }
  // An empty key has a message of its own instead of the one about characters and length.
  auto empty = WireKey(kTenant, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty, ErrorText("psp: invalid request: idempotency key is required"));
}

// Other spellings of a UUID are refused instead of being normalised: upper case, braces, the urn
// prefix and the form without hyphens. The nil UUID is refused although it is well formed.
TEST(CanonicalTenant, OnlyLowerCaseCanonicalNonNil) {
  EXPECT_TRUE(canonicalTenant(kTenant).has_value());
  const char* bad[] = {
      "0190A5B2-7C3D-7E4F-8A9B-0C1D2E3F4A5B",   "00000000-0000-0000-0000-000000000000",
      "{0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b}", "urn:uuid:0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b",
      "0190a5b27c3d7e4f8a9b0c1d2e3f4a5b",       ""};
  for (const char* t : bad) {
    auto st = canonicalTenant(t);
    ASSERT_FALSE(st.has_value()) << t;
    EXPECT_THAT(st, ErrorText("psp: invalid request: tenant id must be a canonical UUID"));
    // The key "k" is valid by itself, so it is the tenant that makes WireKey fail.
    EXPECT_FALSE(WireKey(t, "k").has_value());
  }
}

TEST(ActionKey, InverseOfWireKeyForOwnTenantOnly) {
  auto wire = WireKey(kTenant, "conformance:run:refund").value();
  EXPECT_EQ(ActionKey(kTenant, wire), std::make_pair(std::string("conformance:run:refund"), true));
  // This tenant differs from the key's own in the last digit only, and the key is still not
  // attributed to it.
  EXPECT_FALSE(ActionKey("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c", wire).second);
  // The prefix alone is not enough: something must follow the colon, the separator must be a
  // colon, and the rest must keep to the key's characters.
  EXPECT_FALSE(ActionKey(kTenant, std::string(kTenant) + ":").second);
  EXPECT_FALSE(ActionKey(kTenant, std::string(kTenant) + "x" + "abc").second);
  EXPECT_FALSE(ActionKey(kTenant, std::string(kTenant) + ":a.b").second);
}

// An empty channel reads as "system", and an id in braces comes back without them. A ticket with a
// blank is dropped while the call is still accepted; an unknown kind, channel or id refuses the
// call.
TEST(Correlation, ReadCorrelationRules) {
  const std::string id = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
  auto call = [](const char* channel, const char* kind, std::string id, std::string ticket) {
    return psp::Call{psp::Channel(channel), psp::CorrelationKind(kind), std::move(id),
                     std::move(ticket)};
  };
  struct Case {
    psp::Call call;
    const char* err;  // nullptr: accepted
    const char* channel;
    const char* ticket;
  } cases[] = {
      {call("", "check", id, ""), nullptr, "system", ""},
      {call("chat", "case", "{" + id + "}", "T-1.2:x"), nullptr, "chat", "T-1.2:x"},
      {call("staff", "check", id, "has blank"), nullptr, "staff", ""},
      {call("", "Check", id, ""), "psp: invalid request: unknown correlation kind \"Check\"", "",
       ""},
      {call("", "check", "00000000-0000-0000-0000-000000000000", ""),
       "psp: invalid request: the correlation id must be a UUID", "", ""},
      {call("", "check", "nope", ""), "psp: invalid request: the correlation id must be a UUID", "",
       ""},
      {call("sms", "check", id, ""), "psp: invalid request: unknown channel \"sms\"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = readCorrelation(psp::WithCall(Context(), c.call));
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.call.Kind;
      EXPECT_THAT(r, ErrorText(c.err));
      EXPECT_TRUE(Is(r.error(), psp::ErrInvalidRequest));
      // A refused case holds no correlation, so the reads below must be skipped.
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->id.String(), id);
    EXPECT_EQ(r->channel, c.channel);
    EXPECT_EQ(r->ticket, c.ticket);
  }
  auto none = readCorrelation(Context());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(
      none,
      ErrorText(
          "psp: invalid request: a merchant provider call needs its correlation (psp.WithCall)"));
}

// The id is taken from the action, while channel and ticket follow the call in the context, or
// default to "system" when there is none.
TEST(Correlation, ActionCorrelationIsTheAction) {
  const std::string action = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
  auto bare = actionCorrelation(Context(), action);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->kind, "action");
  EXPECT_EQ(bare->id.String(), action);
  EXPECT_EQ(bare->channel, "system");
  // The call's id ends in 5c and the action's in 5b, so taking the wrong one would show below.
  Context ctx = psp::WithCall(Context(), {psp::kChannelTicket, psp::kCorrelationCase,
                                          "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c", "TCK-9"});
  auto with_call = actionCorrelation(ctx, action);
  ASSERT_TRUE(with_call.has_value());
  EXPECT_EQ(with_call->id.String(), action);
  EXPECT_EQ(with_call->channel, "ticket");
  EXPECT_EQ(with_call->ticket, "TCK-9");
  auto bad = actionCorrelation(Context(), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad,
              ErrorText("psp: invalid request: a merchant provider mutation needs its action id"));
}

}  // namespace
}  // namespace tallyvet::merchant
