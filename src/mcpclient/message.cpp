// JSON-RPC messages read over raw bytes, and the media type of an answer.
#include <algorithm>
#include <charconv>

#include "base/quote.h"
#include "base/text.h"
#include "json/scanner.h"
#include "mcpclient/internal.h"

namespace tallyvet::mcpclient::internal {

namespace {

using json::Kind;

// Falls back to "malformed" because callers also get here when the scanner reported no error of
// its own but the tokens ended short of kEnd.
std::string decodeFailure(const json::Scanner& s) {
  return "does not decode (" + (s.Failed() ? s.ErrorText() : std::string("malformed")) + ")";
}

}  // namespace

// Reads only the top level: SkipValue steps over each value whole, so keys of nested objects don't
// show up as members. {"id":1,"result":{"id":2}} gives id with 1 and result with {"id":2}. Members
// keep the order of the text, and an empty object gives an empty vector.
std::expected<std::vector<Member>, std::string> ObjectMembers(std::string_view raw) {
  json::Scanner s(raw);
  json::Token t;
  if (!s.Next(t)) return std::unexpected(decodeFailure(s));
  if (t.kind != Kind::kBeginObject) return std::unexpected(std::string("is not an object"));
  std::vector<Member> out;
  while (s.Next(t)) {
    if (t.kind == Kind::kEnd) break;
    if (t.kind != Kind::kKey) continue;  // the closing brace
    std::string name;
    if (t.escaped) {
      auto k = json::Unescape(s.Text(t));
      if (!k) return std::unexpected(decodeFailure(s));
      name = std::move(*k);
    } else {
      // The token text includes its quotes: "id" has length 4, and the two characters from offset
      // 1 are the name.
      name = std::string(s.Text(t).substr(1, t.length - 2));
    }
    json::Token v;
    // Breaking here leaves t on the key, not on kEnd, so the test after the loop turns a key
    // without a complete value into a failure.
    if (!s.Next(v)) break;
    auto value = s.SkipValue(v);
    if (!value) break;
    out.push_back({std::move(name), *value});
  }
  if (!s.Failed() && t.kind == Kind::kEnd) {
    // Repeated names, found by sorting: a server may send a great many members.
    std::vector<std::string_view> names;
    names.reserve(out.size());
    for (const Member& m : out) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) return std::unexpected("repeats the key " + Quote(*twice));
    return out;
  }
  return std::unexpected(decodeFailure(s));
}

// Nested arrays are consumed by SkipValue, so the kEndArray met in the loop is the outer one;
// reading goes on to kEnd before the elements are returned. [1,[2,3]] gives 1 and [2,3].
std::expected<std::vector<std::string_view>, std::string> ArrayElements(std::string_view raw) {
  json::Scanner s(raw);
  json::Token t;
  if (!s.Next(t)) return std::unexpected(decodeFailure(s));
  if (t.kind != Kind::kBeginArray) return std::unexpected(std::string("is not an array"));
  std::vector<std::string_view> out;
  while (s.Next(t)) {
    if (t.kind == Kind::kEnd) return out;
    if (t.kind == Kind::kEndArray) continue;
    auto value = s.SkipValue(t);
    if (!value) break;
    out.push_back(*value);
  }
  return std::unexpected(decodeFailure(s));
}

// The result points into the vector and is valid only while that vector is alive and unchanged.
const Member* Find(const std::vector<Member>& members, std::string_view name) {
  for (const Member& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Takes the quoted raw form, so nullopt (another JSON type, or a bad escape) stays distinct from
// an empty string value.
std::optional<std::string> StringValue(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto v = json::Unescape(raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A method decides the kind first: with an id it is a request, without one a notification, and
// result or error members are then not looked at. Anything else must be a response. The id stays
// raw JSON, which lets SameID compare the digits as they were written.
std::expected<Message, std::string> DecodeMessage(std::string_view raw) {
  auto members = ObjectMembers(raw);
  if (!members) return std::unexpected("the message " + members.error());
  const Member* version = Find(*members, "jsonrpc");
  auto v = version != nullptr ? StringValue(version->raw) : std::nullopt;
  if (!v || *v != "2.0") return std::unexpected(std::string("the message is not JSON-RPC 2.0"));
  Message m;
  const Member* id = Find(*members, "id");
  if (const Member* method = Find(*members, "method")) {
    auto name = StringValue(method->raw);
    if (!name) return std::unexpected(std::string("the message's method is not a string"));
    m.method = std::move(*name);
    m.kind = id != nullptr ? Message::Kind::kRequest : Message::Kind::kNotification;
    if (id != nullptr) m.id = id->raw;
    return m;
  }
  if (id == nullptr) {
    return std::unexpected(std::string("a message with neither a method nor an id"));
  }
  // The first byte is enough to tell the JSON type, since ObjectMembers has already scanned the
  // value. null is let through because JSON-RPC uses it in errors about a request whose id could
  // not be read.
  char first = id->raw.front();
  if (first != '"' && first != '-' && (first < '0' || first > '9') && id->raw != "null") {
    return std::unexpected(
        std::string("a response whose id is neither a string, a number nor null"));
  }
  m.kind = Message::Kind::kResponse;
  m.id = id->raw;
  // Presence is what counts: "result":null sets result to the text null and is a valid response.
  if (const Member* r = Find(*members, "result")) m.result = r->raw;
  if (const Member* e = Find(*members, "error")) m.error = e->raw;
  if (m.result && m.error) {
    return std::unexpected(std::string("a response with both a result and an error"));
  }
  if (!m.result && !m.error) {
    return std::unexpected(std::string("a response with neither a result nor an error"));
  }
  return m;
}

// from_chars must consume the whole text, which rejects "1.0" where it stops at the dot; a number
// too large for int64 fails through ec. "0" passes the leading zero test because that applies only
// to longer texts.
bool SameID(std::string_view raw, std::int64_t id) {
  if (raw.empty() || raw.front() < '0' || raw.front() > '9') return false;
  std::int64_t got = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), got);
  // Plain digits only: "1.0", "1e0", "-0" or "01" are not the id that was sent.
  return ec == std::errc() && end == raw.data() + raw.size() && got == id &&
         !(raw.size() > 1 && raw.front() == '0');
}

// Parameters are cut before trimming, so a space ahead of the semicolon goes too:
// "Text/Event-Stream ; charset=utf-8" becomes "text/event-stream".
std::string MediaType(std::string_view contentType) {
  std::size_t semi = contentType.find(';');
  if (semi != std::string_view::npos) contentType = contentType.substr(0, semi);
  return LowerASCII(TrimASCIISpace(contentType));
}

}  // namespace tallyvet::mcpclient::internal
