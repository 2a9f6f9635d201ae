/*
 * Checks how a report is signed: a key is derived from the secret with HKDF-SHA256, the compact
 * encoding is run through HMAC-SHA256 under that key, and the result is written as "v1=" plus hex.
 * The expected values are rebuilt step by step with the local hmac and hex helpers, so the
 * derivation under test isn't used to confirm itself. Later tests go from the seal to the file and
 * back: the report object is parsed, encoded again and sealed again, and must give the stored
 * signature. Error results for an empty secret and an unencodable time are covered too.
 */
#include "conformance/seal.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/printers.h"
#include "support/report_reader.h"

namespace tallyvet::conformance {
namespace {

using ::tallyvet::testsupport::ErrorText;
using ::tallyvet::testsupport::IsOk;
using ::testing::StartsWith;

// The fixed signature in KnownAnswer was computed with this value, so changing it breaks that
// test.
const std::string kSecret = "hvsbx_0123456789abcdef0123456789abcdef";

// Every line has a non-empty detail, so the test that alters single characters reaches all of
// them, and the first contains <, > and &, which puts escaped text under the seal.
Report sampleReport() {
  Report r;
  r.Kit = "tallyvet/2";
  r.RunID = "01890a5d-ac96-774b-bcce-b302099a8057";
  r.CheckedAt = Time::FromUnix(1797343509, 123400000, 3600);
  r.Passed = true;
  r.Target = "https://sandbox.example.com:8443";
  r.Transport = "mcp";
  r.TenantID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  r.ContractVersion = "1.1";
  r.Fixture = {"cus_1", "txn_1", "sub_1"};
  r.Checks = {
      {"reachability", "passed", "", "reachable over <TLS 1.3> & HTTP/2", "", 200, 31},
      {"describe", "passed", "", "contract 1.1", "01890a5d-ac96-774b-bcce-b302099a8058", 200, 44},
      {"cancel_executes", "skipped", "",
       "not applicable: describe does not declare cancel_subscription", "", 0, 0},
  };
  return r;
}

// Returns the raw digest, which may contain zero bytes, so the string is built with an explicit
// length. The 32-byte buffer fits SHA-256 exactly; a longer digest would need a larger one.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Writes two lower-case digits per byte, high half first: 0xc8 becomes "c8". The loop variable is
// unsigned because a negative char would index outside the table.
std::string hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s;
}

// The label goes into the key derivation, so altering a single byte of it changes every signature.
TEST(Seal, LabelIsFortyOneASCIIBytes) {
  EXPECT_EQ(SealKeyLabel.size(), 41u);
  for (char c : SealKeyLabel) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

TEST(Seal, KeyIsHKDFSHA256WithoutSalt) {
  // RFC 5869 by hand: PRK = HMAC(32 zero bytes, secret); OKM = HMAC(PRK, info || 0x01).
  const std::string prk = hmac(std::string(32, '\0'), kSecret);
  // The key is 32 bytes, exactly one SHA-256 block, so HKDF's expansion stops after its first
  // round and the counter byte 0x01 is the only one needed.
  const std::string okm = hmac(prk, std::string(SealKeyLabel) + '\x01');
  auto key = sealKey(kSecret);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(hex(*key), hex(okm));
}

TEST(Seal, SignatureIsHMACOverTheCompactReport) {
  const Report r = sampleReport();
  auto sig = seal(kSecret, r);
  ASSERT_THAT(sig, IsOk());
  auto key = sealKey(kSecret);
  auto body = EncodeCompact(r);
  ASSERT_TRUE(key && body);
  // The signature covers the compact bytes and not the indented file, so whitespace in the file
  // has no part in it.
  EXPECT_EQ(*sig, "v1=" + hex(hmac(*key, *body)));
  // Three characters for "v1=" plus 64 hex digits for 32 bytes.
  EXPECT_EQ(sig->size(), 67u);
  // The same report and secret always give the same seal.
  EXPECT_EQ(seal(kSecret, r).value(), *sig);
}

TEST(Seal, AnyChangedDetailCharacterChangesTheSeal) {
  const Report r = sampleReport();
  const std::string base = seal(kSecret, r).value();
  for (std::size_t line = 0; line < r.Checks.size(); ++line) {
    for (std::size_t i = 0; i < r.Checks[line].Detail.size(); ++i) {
      Report changed = r;
      // Flipping the lowest bit swaps a character for its neighbour, 'r' for 's', so the text
      // stays ASCII and keeps its length. Each round starts from a new copy, leaving one
      // difference at a time.
      changed.Checks[line].Detail[i] ^= 0x01;
      EXPECT_NE(seal(kSecret, changed).value(), base) << "line " << line << " char " << i;
    }
  }
  // The secret counts as well: one more character gives another key and so another seal.
  EXPECT_NE(seal(kSecret + "x", r).value(), base);
}

// A fixed secret and report and the signature computed for them outside this program (HKDF and
// HMAC by hand over the compact bytes written out by hand). A change of the key label, of the
// derivation or of any byte of the compact encoding changes the signature.
TEST(Seal, KnownAnswer) {
  // Spelled out here instead of using sampleReport, so that edits to the shared sample can't
  // disturb the fixed signature.
  Report r;
  r.Kit = "tallyvet/2";
  r.RunID = "01890a5d-ac96-774b-bcce-b302099a8057";
  r.CheckedAt = Time::FromUnix(1797343509, 123400000, 3600);
  r.Passed = false;
  r.Target = "https://sandbox.example.com:8443";
  r.Transport = "rest";
  r.TenantID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  r.ContractVersion = "1.2";
  r.Fixture = {"cus_1", "txn_1", ""};
  r.Checks = {
      {"reachability", "passed", "", "reachable over <TLS> & HTTP/2", "", 200, 31},
      {"refund_executes", "failed", "timeout", "the call ended: context canceled",
       "01890a5d-ac96-774b-bcce-b302099a8058", 0, 20000},
      {"cancel_executes", "skipped", "", "", "", 0, 0},
  };
  // Comparing the bytes first tells a changed encoding apart from a changed key derivation when
  // the signature below no longer matches.
  EXPECT_EQ(
      EncodeCompact(r).value(),
      R"({"kit":"tallyvet/2","run_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("checked_at":"2026-12-15T15:05:09.1234+01:00","passed":false,)"
      R"("target":"https://sandbox.example.com:8443","transport":"rest",)"
      R"("tenant_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","contract_version":"1.2",)"
      R"("fixture":{"customer_ref":"cus_1","transaction_ref":"txn_1"},"checks":[)"
      R"({"name":"reachability","result":"passed",)"
      R"("detail":"reachable over \u003cTLS\u003e \u0026 HTTP/2","http_status":200,"latency_ms":31},)"
      R"({"name":"refund_executes","result":"failed","code":"timeout",)"
      R"("detail":"the call ended: context canceled",)"
      R"("request_id":"01890a5d-ac96-774b-bcce-b302099a8058","latency_ms":20000},)"
      R"({"name":"cancel_executes","result":"skipped"}]})");
  EXPECT_EQ(seal(kSecret, r).value(),
            "v1=c8f4dd838e0ae3db3b50c38ce536b03a247da4218aee09139547e86d8438066d");
}

TEST(Seal, SealReturnsTheReportUnchanged) {
  const Report r = sampleReport();
  auto s = Seal(kSecret, r);
  ASSERT_TRUE(s);
  // Reports are compared through their compact encoding, which is exactly what the signature
  // depends on.
  EXPECT_EQ(EncodeCompact(s->Report).value(), EncodeCompact(r).value());
  EXPECT_EQ(s->Signature, seal(kSecret, r).value());
}

TEST(Seal, Failures) {
  auto empty = Seal("", sampleReport());
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty, ErrorText("conformance: a seal needs the signing secret"));

  // The secret is valid here, so the error has to come from encoding the time. Only the prefix is
  // matched, leaving the encoder's own wording free to change.
  Report far = sampleReport();
  far.CheckedAt = Time::FromUnix(253402300800);  // year 10000
  auto bad = seal(kSecret, far);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, ErrorText(StartsWith("conformance: encode report: ")));
}

TEST(Seal, VerifiesByReencodingTheFilesReportObject) {
  const Report r = sampleReport();
  auto s = Seal(kSecret, r);
  ASSERT_TRUE(s);
  auto file = EncodeFile(*s);
  ASSERT_TRUE(file);
  // The ordered type keeps members in file order. The top level must hold the report and its
  // signature and nothing else.
  auto doc = nlohmann::ordered_json::parse(*file);
  ASSERT_EQ(doc.size(), 2u);
  const Report back = ReadReport(doc.at("report")).value();
  // Reading back has to restore every encoded detail, including the fraction and the +01:00 offset
  // of the time, or the bytes and therefore the seal would differ.
  EXPECT_EQ(EncodeCompact(back).value(), EncodeCompact(r).value());
  EXPECT_EQ(seal(kSecret, back).value(), doc.at("signature").get<std::string>());

  // A tampered file no longer verifies.
  doc["report"]["checks"][0]["detail"] = "reachable";
  // The stored signature is left as it was while the detail changed, so sealing the altered report
  // must give a different one.
  EXPECT_NE(seal(kSecret, ReadReport(doc.at("report")).value()).value(),
            doc.at("signature").get<std::string>());
}

}  // namespace
}  // namespace tallyvet::conformance
