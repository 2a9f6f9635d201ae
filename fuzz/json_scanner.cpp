// The JSON scanner and the limits guard over arbitrary bytes.
//
// The scanner's tokens must lie inside the input in order, strings must unescape, the token walk,
// Validate and a second parser must agree on what is a document, the guard may only refuse a
// valid document for one of its limits, and every raw value cut out of a document must itself be
// a document.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contracts/jsonguard/jsonguard.h"
#include "fuzz.h"
#include "json/scanner.h"

namespace {

using namespace tallyvet;

bool isGuardError(const Error& e) {
  return Is(e, jsonguard::ErrNotJSON) || Is(e, jsonguard::ErrTooDeep) ||
         Is(e, jsonguard::ErrNumberTooLong) || Is(e, jsonguard::ErrExponentTooLarge) ||
         Is(e, jsonguard::ErrTooManyItems) || Is(e, jsonguard::ErrTooManyMembers);
}

// Walks every token; returns whether the walk reached the end of one document.
bool walk(std::string_view in) {
  json::Scanner s(in);
  json::Token t;
  std::size_t after = 0;  // the end of the previous token
  bool ended = false;
  while (s.Next(t)) {
    FUZZ_CHECK(!ended, "a token after kEnd");
    if (t.kind == json::Kind::kEnd) {
      ended = true;
      continue;
    }
    FUZZ_CHECK(t.offset >= after && t.end() <= in.size(), in);
    after = t.end();
    std::string_view text = s.Text(t);
    FUZZ_CHECK(!text.empty(), in);
    switch (t.kind) {
      case json::Kind::kKey:
      case json::Kind::kString: {
        FUZZ_CHECK(text.size() >= 2 && text.front() == '"' && text.back() == '"', text);
        Result<std::string> u = json::Unescape(text);
        FUZZ_CHECK(u.has_value(), text);
        if (!t.escaped) FUZZ_CHECK(*u == text.substr(1, text.size() - 2), text);
        // Where the second parser reads the string too (it refuses lone surrogates), both must
        // read the same text.
        nlohmann::json other = nlohmann::json::parse(text, nullptr, false);
        if (!other.is_discarded()) FUZZ_CHECK(other.get<std::string>() == *u, text);
        break;
      }
      case json::Kind::kNumber:
        FUZZ_CHECK(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'), text);
        break;
      case json::Kind::kEndObject:
        FUZZ_CHECK(text.front() == '{' && text.back() == '}' && t.start < t.offset, text);
        break;
      case json::Kind::kEndArray:
        FUZZ_CHECK(text.front() == '[' && text.back() == ']' && t.start < t.offset, text);
        break;
      default: break;
    }
  }
  FUZZ_CHECK(ended != s.Failed(), in);
  FUZZ_CHECK(s.Failed() != s.ErrorText().empty(), s.ErrorText());
  return ended;
}

}  // namespace

TALLYVET_FUZZ_TARGET {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const bool valid = walk(in);
  FUZZ_CHECK(valid == json::Validate(in).has_value(), in);

  // A document another strict parser reads is a document here too (that parser skips a
  // byte-order mark, which is not JSON, and reads a NUL byte as the end of its input).
  if (!in.starts_with("\xEF\xBB\xBF") && in.find('\0') == std::string_view::npos &&
      nlohmann::json::accept(in)) {
    FUZZ_CHECK(valid, in);
  }

  // The guard refuses everything that is not a document, and a document only for a limit.
  Status g = jsonguard::Check(in);
  if (g) FUZZ_CHECK(valid, in);
  if (!g) {
    FUZZ_CHECK(isGuardError(g.error()), g.error().Text());
    FUZZ_CHECK(
        !Is(g.error(), jsonguard::ErrTooManyItems) && !Is(g.error(), jsonguard::ErrTooManyMembers),
        g.error().Text());
    // The guard reads as a stream: on a broken document it may meet a limit before the fault.
    if (Is(g.error(), jsonguard::ErrNotJSON)) FUZZ_CHECK(!valid, in);
    if (valid) FUZZ_CHECK(!Is(g.error(), jsonguard::ErrNotJSON), in);
  }
  // Item and member limits only make it stricter.
  jsonguard::Limits limits;
  limits.MaxArrayItems = 4;
  limits.MaxObjectMembers = 4;
  limits.Items["/a"] = 2;
  limits.Items["/*"] = 1;
  limits.Members[""] = 3;
  limits.Members["/a~1b"] = 1;
  Status lg = jsonguard::CheckLimits(in, limits);
  if (lg) FUZZ_CHECK(g.has_value(), in);
  if (!lg) FUZZ_CHECK(isGuardError(lg.error()), lg.error().Text());
  if (!g) FUZZ_CHECK(!lg, in);

  // Raw values cut out of a document are documents.
  if (valid) {
    json::Scanner s(in);
    json::Token first;
    FUZZ_CHECK(s.Next(first), in);
    std::optional<std::string_view> whole = s.SkipValue(first);
    FUZZ_CHECK(whole.has_value(), in);
    FUZZ_CHECK(json::Validate(*whole).has_value(), *whole);
    std::string_view trimmed = in;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' ||
                                trimmed.front() == '\r' || trimmed.front() == '\t')) {
      trimmed.remove_prefix(1);
    }
    FUZZ_CHECK(trimmed.starts_with(*whole), *whole);
  }
  for (std::string_view name : {"a", "", "error", "a/b"}) {
    Result<std::optional<std::string_view>> m = json::RawMember(in, name);
    if (m && *m) FUZZ_CHECK(json::Validate(**m).has_value(), **m);
    if (m) FUZZ_CHECK(valid, in);
  }
  return 0;
}
