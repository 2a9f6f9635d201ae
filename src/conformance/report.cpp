/*
 * Turns a report into JSON, either alone or wrapped with its signature. Both forms go through
 * writeReport, so the report inside a compact signed file has the same bytes the seal covers. An
 * indented file has other bytes, and its report must be encoded compactly again before the
 * signature can be compared.
 */
#include "conformance/report.h"

#include "json/writer.h"

namespace tallyvet::conformance {

namespace {

Result<std::string> checkedAt(const Time& t) {
  std::string s = FormatRFC3339Nano(t);
  // Four year digits and no sign: years 0 to 9999 only.
  if (s.size() < 5 || s[0] == '-' || s[4] != '-') {
    return Fail(Error::New("checked_at: year outside of range [0,9999]"));
  }
  const std::int32_t off = t.Offset();
  // The offset is in seconds: 86399 is accepted, 86400 is a full day and is not.
  if (off <= -24 * 3600 || off >= 24 * 3600) {
    return Fail(Error::New("checked_at: timezone hour outside of range [0,23]"));
  }
  return s;
}

// Key order and the omission rules are part of the sealed bytes, so changing either changes the
// signature of the same report.
Status writeReport(json::Writer& w, const Report& r) {
  // Checked before anything of the report is written.
  auto at = checkedAt(r.CheckedAt);
  if (!at) return Fail(at.error());
  w.beginObject();
  w.key("kit");
  w.string(r.Kit);
  w.key("run_id");
  w.string(r.RunID);
  w.key("checked_at");
  w.string(*at);
  w.key("passed");
  w.boolean(r.Passed);
  w.key("target");
  w.string(r.Target);
  w.key("transport");
  w.string(r.Transport);
  w.key("tenant_id");
  w.string(r.TenantID);
  if (!r.ContractVersion.empty()) {
    w.key("contract_version");
    w.string(r.ContractVersion);
  }
  w.key("fixture");
  w.beginObject();
  w.key("customer_ref");
  w.string(r.Fixture.CustomerRef);
  w.key("transaction_ref");
  w.string(r.Fixture.TransactionRef);
  if (!r.Fixture.SubscriptionRef.empty()) {
    w.key("subscription_ref");
    w.string(r.Fixture.SubscriptionRef);
  }
  w.endObject();
  w.key("checks");
  w.beginArray();
  for (const Check& c : r.Checks) {
    w.beginObject();
    w.key("name");
    w.string(c.Name);
    w.key("result");
    w.string(c.Result);
    if (std::string_view code = LineCode(c); !code.empty()) {
      w.key("code");
      w.string(code);
    }
    if (!c.Detail.empty()) {
      w.key("detail");
      w.string(c.Detail);
    }
    if (!c.RequestID.empty()) {
      w.key("request_id");
      w.string(c.RequestID);
    }
    if (c.HTTPStatus != 0) {
      w.key("http_status");
      w.integer(c.HTTPStatus);
    }
    if (c.LatencyMS != 0) {
      w.key("latency_ms");
      w.integer(c.LatencyMS);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return Ok();
}

Result<std::string> encodeSigned(const SignedReport& s, bool indent) {
  json::Writer w(indent);
  w.beginObject();
  w.key("report");
  if (auto st = writeReport(w, s.Report); !st) return Fail(st.error());
  w.key("signature");
  w.string(s.Signature);
  w.endObject();
  return w.take();
}

}  // namespace

// The view points into c and must not outlive it.
std::string_view LineCode(const Check& c) {
  return c.Result == "failed" ? std::string_view(c.Code) : std::string_view();
}

Result<std::string> EncodeCompact(const Report& r) {
  json::Writer w(false);
  if (auto st = writeReport(w, r); !st) return Fail(st.error());
  return w.take();
}

Result<std::string> EncodeCompact(const SignedReport& s) { return encodeSigned(s, false); }

Result<std::string> EncodeIndented(const SignedReport& s) { return encodeSigned(s, true); }

Result<std::string> EncodeFile(const SignedReport& s) {
  // An error passes through unchanged, without the newline.
  auto b = EncodeIndented(s);
  if (!b) return b;
  b->push_back('\n');
  return b;
}

}  // namespace tallyvet::conformance
