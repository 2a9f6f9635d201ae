#include "conformance/report.h"

#include <cstddef>

#include "base/hex.h"
#include "base/text.h"

namespace tallyvet::conformance {

namespace {

// Builds the document token by token, compact or indented by two spaces per level.
class writer {
 public:
  explicit writer(bool indent) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view k) {
    element();
    AppendJSONString(out_, k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
  }
  void string(std::string_view v) {
    value();
    AppendJSONString(out_, v);
  }
  void integer(std::int64_t v) {
    value();
    out_ += std::to_string(v);
  }
  void boolean(bool v) {
    value();
    out_ += v ? "true" : "false";
  }

  std::string take() { return std::move(out_); }

 private:
  void open(char c) {
    value();
    out_ += c;
    firsts_.push_back(true);
  }
  void close(char c) {
    const bool empty = firsts_.back();
    firsts_.pop_back();
    if (!empty) newline();
    out_ += c;
  }
  // Before a member or an array element: the separator and the line break.
  void element() {
    if (!firsts_.back()) out_ += ',';
    firsts_.back() = false;
    newline();
  }
  // Before any value: a member's value follows its key; anything else is an array element or
  // the top-level value.
  void value() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!firsts_.empty()) element();
  }
  void newline() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * firsts_.size(), ' ');
  }

  bool indent_;
  bool afterKey_ = false;
  std::vector<bool> firsts_;
  std::string out_;
};

Result<std::string> checkedAt(const Time& t) {
  std::string s = FormatRFC3339Nano(t);
  // Four year digits and no sign: years 0 to 9999 only.
  if (s.size() < 5 || s[0] == '-' || s[4] != '-') {
    return Fail(Error::New("checked_at: year outside of range [0,9999]"));
  }
  const std::int32_t off = t.Offset();
  if (off <= -24 * 3600 || off >= 24 * 3600) {
    return Fail(Error::New("checked_at: timezone hour outside of range [0,23]"));
  }
  return s;
}

Status writeReport(writer& w, const Report& r) {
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
  writer w(indent);
  w.beginObject();
  w.key("report");
  if (auto st = writeReport(w, s.Report); !st) return Fail(st.error());
  w.key("signature");
  w.string(s.Signature);
  w.endObject();
  return w.take();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          AppendHexLower(out, b);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            AppendHexLower(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    const std::int32_t code = NextCodePoint(s, next);
    const std::size_t n = next - i;
    if (code < 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (code == 0x2028) {
      out += "\\u2028";
    } else if (code == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string_view LineCode(const Check& c) {
  return c.Result == "failed" ? std::string_view(c.Code) : std::string_view();
}

Result<std::string> EncodeCompact(const Report& r) {
  writer w(false);
  if (auto st = writeReport(w, r); !st) return Fail(st.error());
  return w.take();
}

Result<std::string> EncodeCompact(const SignedReport& s) { return encodeSigned(s, false); }

Result<std::string> EncodeIndented(const SignedReport& s) { return encodeSigned(s, true); }

Result<std::string> EncodeFile(const SignedReport& s) {
  auto b = EncodeIndented(s);
  if (!b) return b;
  b->push_back('\n');
  return b;
}

}  // namespace tallyvet::conformance
