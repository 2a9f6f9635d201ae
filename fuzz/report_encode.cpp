// The report encoder and its seal: a report built from the input is encoded, parsed back by
// another JSON parser and compared member for member with what was encoded.
//
// Strings come back as written, except that bytes which are not UTF-8 come back as U+FFFD; the
// output never holds a raw <, >, &, U+2028 or U+2029; optional members appear exactly when they
// are set; checked_at parses to the same instant and offset; the compact and indented forms hold
// the same document; and the seal of the report read back is the seal that was written.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"
#include "conformance/report.h"
#include "conformance/seal.h"
#include "fuzz.h"
#include "json/scanner.h"

namespace {

using namespace tallyvet;
using namespace tallyvet::conformance;
using Doc = nlohmann::json;

// The text as the encoder must write it: every byte that does not begin a well-formed UTF-8
// sequence replaced by U+FFFD.
std::string repaired(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t from = i;
    if (NextCodePoint(s, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(from, i - from));
    }
  }
  return out;
}

std::string str(const Doc& doc, const char* key) {
  auto it = doc.find(key);
  FUZZ_CHECK(it != doc.end() && it->is_string(), doc.dump());
  return it->get<std::string>();
}

// An optional string member: present exactly when the expected value is not empty.
std::string optional(const Doc& doc, const char* key, const std::string& expected) {
  auto it = doc.find(key);
  FUZZ_CHECK((it != doc.end()) == !expected.empty(), std::string(key) + " in " + doc.dump());
  if (it == doc.end()) return "";
  FUZZ_CHECK(it->is_string(), doc.dump());
  return it->get<std::string>();
}

Check repairedCheck(const Check& c) {
  Check r = c;
  r.Name = repaired(c.Name);
  r.Result = repaired(c.Result);
  r.Code = repaired(c.Code);
  r.Detail = repaired(c.Detail);
  r.RequestID = repaired(c.RequestID);
  return r;
}

// The report read back from its parsed form, compared with what was encoded (strings repaired).
Report readBack(const Doc& doc, const Report& want) {
  FUZZ_CHECK(doc.is_object(), doc.dump());
  Report r;
  r.Kit = str(doc, "kit");
  r.RunID = str(doc, "run_id");
  Result<Time> at = ParseRFC3339(str(doc, "checked_at"));
  FUZZ_CHECK(at.has_value(), str(doc, "checked_at"));
  FUZZ_CHECK(at->Equal(want.CheckedAt) && at->Offset() == want.CheckedAt.Offset(),
             str(doc, "checked_at"));
  r.CheckedAt = *at;
  FUZZ_CHECK(doc.at("passed").is_boolean(), doc.dump());
  r.Passed = doc.at("passed").get<bool>();
  r.Target = str(doc, "target");
  r.Transport = str(doc, "transport");
  r.TenantID = str(doc, "tenant_id");
  r.ContractVersion = optional(doc, "contract_version", want.ContractVersion);
  const Doc& fx = doc.at("fixture");
  r.Fixture.CustomerRef = str(fx, "customer_ref");
  r.Fixture.TransactionRef = str(fx, "transaction_ref");
  r.Fixture.SubscriptionRef = optional(fx, "subscription_ref", want.Fixture.SubscriptionRef);
  const Doc& checks = doc.at("checks");
  FUZZ_CHECK(checks.is_array() && checks.size() == want.Checks.size(), doc.dump());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Doc& c = checks[i];
    const Check& w = want.Checks[i];
    Check got;
    got.Name = str(c, "name");
    got.Result = str(c, "result");
    got.Code = optional(c, "code", std::string(LineCode(w)));
    if (w.Result != "failed") got.Code = repaired(w.Code);  // not written: nothing to compare
    got.Detail = optional(c, "detail", w.Detail);
    got.RequestID = optional(c, "request_id", w.RequestID);
    auto st = c.find("http_status");
    FUZZ_CHECK((st != c.end()) == (w.HTTPStatus != 0), c.dump());
    if (st != c.end()) got.HTTPStatus = st->get<int>();
    auto lat = c.find("latency_ms");
    FUZZ_CHECK((lat != c.end()) == (w.LatencyMS != 0), c.dump());
    if (lat != c.end()) got.LatencyMS = lat->get<std::int64_t>();
    FUZZ_CHECK(got == repairedCheck(w), c.dump());
    r.Checks.push_back(std::move(got));
  }
  FUZZ_CHECK(r.Kit == repaired(want.Kit) && r.RunID == repaired(want.RunID) &&
                 r.Passed == want.Passed && r.Target == repaired(want.Target) &&
                 r.Transport == repaired(want.Transport) && r.TenantID == repaired(want.TenantID) &&
                 r.ContractVersion == repaired(want.ContractVersion),
             doc.dump());
  FUZZ_CHECK(r.Fixture.CustomerRef == repaired(want.Fixture.CustomerRef) &&
                 r.Fixture.TransactionRef == repaired(want.Fixture.TransactionRef) &&
                 r.Fixture.SubscriptionRef == repaired(want.Fixture.SubscriptionRef),
             doc.dump());
  return r;
}

void safeBytes(std::string_view out) {
  FUZZ_CHECK(ValidUTF8(out), out);
  FUZZ_CHECK(out.find_first_of("<>&") == std::string_view::npos, out);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string_view::npos &&
                 out.find("\xE2\x80\xA9") == std::string_view::npos,
             out);
  FUZZ_CHECK(json::Validate(out).has_value(), out);
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  fuzz::Input in(data, size);
  Report r;
  // An instant of years 1 to 9999 UTC at a whole-minute offset below a day, as clocks give.
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  const std::int64_t span = kLast - Time::kZeroSec + 1;
  const std::int64_t sec = Time::kZeroSec + static_cast<std::int64_t>(in.integer(5) % span);
  const auto nsec = static_cast<std::int32_t>(in.integer(4) % 1000000000);
  const auto offset =
      static_cast<std::int32_t>(static_cast<std::int64_t>(in.integer(2) % 2879) - 1439) * 60;
  r.CheckedAt = Time::FromUnix(sec, nsec, offset);
  const std::uint8_t flags = in.byte();
  r.Passed = (flags & 1) != 0;
  const std::size_t checks = (flags >> 1) % 14;
  std::string secret(in.piece('\x1f'));
  r.Kit = in.piece('\x1f');
  r.RunID = in.piece('\x1f');
  r.Target = in.piece('\x1f');
  r.Transport = in.piece('\x1f');
  r.TenantID = in.piece('\x1f');
  r.ContractVersion = in.piece('\x1f');
  r.Fixture.CustomerRef = in.piece('\x1f');
  r.Fixture.TransactionRef = in.piece('\x1f');
  r.Fixture.SubscriptionRef = in.piece('\x1f');
  for (std::size_t i = 0; i < checks; ++i) {
    Check c;
    const std::uint8_t kind = in.byte();
    c.Result = kind % 4 == 0   ? std::string("passed")
               : kind % 4 == 1 ? "failed"
               : kind % 4 == 2 ? "skipped"
                               : std::string(in.piece('\x1f'));
    c.HTTPStatus = static_cast<int>(static_cast<std::int16_t>(in.integer(2)));
    c.LatencyMS = static_cast<std::int64_t>(in.integer(8));
    c.Name = in.piece('\x1f');
    c.Code = in.piece('\x1f');
    c.Detail = in.piece('\x1f');
    c.RequestID = in.piece('\x1f');
    r.Checks.push_back(std::move(c));
  }

  Result<std::string> compact = EncodeCompact(r);
  if (!compact) {
    // Only an instant whose local year has no four digits cannot be written.
    const std::string s = FormatRFC3339Nano(r.CheckedAt);
    FUZZ_CHECK(s.size() < 5 || s[0] == '-' || s[4] != '-', compact.error().Text());
    return 0;
  }
  safeBytes(*compact);
  Doc doc = Doc::parse(*compact, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded(), *compact);
  Report back = readBack(doc, r);
  // Compact means no white space outside strings: the encoding of the parsed document is as long.
  FUZZ_CHECK(doc.dump().size() <= compact->size(), *compact);

  if (secret.empty()) secret = "x";
  Result<SignedReport> sealed = Seal(secret, r);
  FUZZ_CHECK(sealed.has_value(), sealed ? "" : sealed.error().Text());
  FUZZ_CHECK(sealed->Signature.size() == 67 && sealed->Signature.starts_with("v1="),
             sealed->Signature);
  Result<std::string> file = EncodeFile(*sealed);
  Result<std::string> indented = EncodeIndented(*sealed);
  Result<std::string> whole = EncodeCompact(*sealed);
  FUZZ_CHECK(file && indented && whole && *file == *indented + "\n", "file form");
  safeBytes(*file);
  Doc fileDoc = Doc::parse(*file, nullptr, false);
  Doc wholeDoc = Doc::parse(*whole, nullptr, false);
  FUZZ_CHECK(!fileDoc.is_discarded() && fileDoc == wholeDoc, *file);
  FUZZ_CHECK(fileDoc.at("report") == doc, *file);
  FUZZ_CHECK(fileDoc.at("signature") == sealed->Signature, *file);
  // What was read back seals to the same signature when no byte had to be repaired.
  Result<std::string> compactBack = EncodeCompact(back);
  FUZZ_CHECK(compactBack.has_value(), "encode what was read back");
  if (*compactBack == *compact) {
    Result<std::string> sig = seal(secret, back);
    FUZZ_CHECK(sig && *sig == sealed->Signature, "seal of the report read back");
  }
  return 0;
}
