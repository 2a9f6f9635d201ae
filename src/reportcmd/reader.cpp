/*
 * Turns the bytes of a report file into a ReportFile, or an error that says why not.
 * ReadReportFile runs its checks from the cheapest to the deepest, and later steps lean on earlier
 * ones: the guard runs before the recursive node reader, and builder dereferences members because
 * the schema has required them. The node tree keeps strings as raw token text, since an ordinary
 * JSON parse would merge the escape and the character forms of U+FFFD. ForEachAlternate builds the
 * tree again from the kept bytes and decodes it with other masks.
 */
#include "reportcmd/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "contracts/jsonguard/jsonguard.h"
#include "contracts/schemas/report.h"
#include "json/scanner.h"
#include "jsonschema/jsonschema.h"

namespace tallyvet::reportcmd {

const Error ErrNotAReport = Error::New("not a tallyvet report");

namespace {

Error refuse(std::string_view why) { return Wrap(ErrNotAReport, why); }

// One value of the document, as the scanner read it: strings and numbers keep their token text.
struct node {
  // For a container this is the kind of its opening token, kBeginObject or kBeginArray.
  json::Kind kind = json::Kind::kNull;
  // A view, not a copy: the bytes given to readDocument must outlive the tree.
  std::string_view text;          // a scalar's token text
  // keys[i] belongs to values[i], so the two grow together; an array leaves keys empty.
  std::vector<std::string> keys;  // an object's member names, in file order
  std::vector<node> values;       // an object's member values, or an array's items

  // Gives nullptr for an absent name, and for an array or a scalar, which have no keys. The
  // pointer leads into values and is good only while this node stays in place.
  const node* member(std::string_view name) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == name) return &values[i];
    }
    return nullptr;
  }
};

// Declared early because objects and arrays read their values through it. The recursion goes as
// deep as the document nests, which is why ReadReportFile runs jsonguard::Check first.
Result<node> readValue(json::Scanner& s, const json::Token& first);

// Called with the opening brace already read; the loop takes tokens up to and including the one
// that is not a key.
Result<node> readObject(json::Scanner& s) {
  node n;
  n.kind = json::Kind::kBeginObject;
  std::set<std::string> seen;
  json::Token t;
  while (s.Next(t) && t.kind == json::Kind::kKey) {
    auto key = json::Unescape(s.Text(t));
    if (!key) return Fail(key.error());
    if (!seen.insert(*key).second) {
      return Fail(Error::New("the key \"" + *key + "\" appears twice in one object"));
    }
    json::Token v;
    if (!s.Next(v)) break;
    auto value = readValue(s, v);
    if (!value) return value;
    n.keys.push_back(std::move(*key));
    n.values.push_back(std::move(*value));
  }
  // Next also returns false on a syntax error, so without this test an object that breaks off
  // would pass as a complete one.
  if (s.Failed()) return Fail(Error::New(s.ErrorText()));
  return n;
}

Result<node> readArray(json::Scanner& s) {
  node n;
  n.kind = json::Kind::kBeginArray;
  json::Token t;
  while (s.Next(t) && t.kind != json::Kind::kEndArray) {
    auto value = readValue(s, t);
    if (!value) return value;
    n.values.push_back(std::move(*value));
  }
  if (s.Failed()) return Fail(Error::New(s.ErrorText()));
  return n;
}

Result<node> readValue(json::Scanner& s, const json::Token& first) {
  switch (first.kind) {
    case json::Kind::kBeginObject: return readObject(s);
    case json::Kind::kBeginArray: return readArray(s);
    default: {
      node n;
      n.kind = first.kind;
      n.text = s.Text(first);
      return n;
    }
  }
}

// Accepts exactly one value: the token after it must be kEnd.
Result<node> readDocument(std::string_view bytes) {
  json::Scanner s(bytes);
  json::Token t;
  if (!s.Next(t)) return Fail(Error::New(s.ErrorText()));
  auto doc = readValue(s, t);
  if (!doc) return doc;
  if (!s.Next(t) || t.kind != json::Kind::kEnd) {
    return Fail(Error::New(s.Failed() ? s.ErrorText() : "data after the end of the document"));
  }
  return doc;
}

// 0xFF occurs nowhere in valid UTF-8, so it cannot be confused with text from the file, which has
// passed ValidUTF8 by then.
constexpr char kInvalidByte = '\xFF';
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The length test comes first so that the six characters can be indexed. The hex digits match in
// either case.
bool isReplacementEscape(std::string_view q, std::size_t i) {
  if (i + 6 > q.size() || q[i] != '\\' || q[i + 1] != 'u') return false;
  return LowerASCII(q.substr(i + 2, 4)) == "fffd";
}

// The value of a string token (with its quotes), each \ufffd escape read as an invalid byte.
// The U+FFFD characters written as themselves are numbered across the document by *seen; the
// ones whose bit is set in mask are read as an invalid byte too. The scanner has checked the
// escapes, so each backslash starts a complete escape.
Result<std::string> decodeString(std::string_view quoted, std::uint32_t mask, int* seen) {
  std::string out;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::size_t from = 0, i = 0;
  const auto flush = [&](std::size_t to) -> Status {
    auto part = json::Unescape("\"" + std::string(body.substr(from, to - from)) + "\"");
    if (!part) return Fail(part.error());
    for (std::size_t at = part->find(kReplacementChar); at != std::string::npos;
         at = part->find(kReplacementChar, at + 1)) {
      // Numbers count from 0. With mask 2 (binary 10) and two such characters in the document, the
      // first has k = 0 and stays, the second has k = 1 and becomes 0xFF. The bound of 32 keeps
      // the shift within the mask's width.
      const int k = (*seen)++;
      if (k < 32 && (mask >> k & 1) != 0)
        part->replace(at, kReplacementChar.size(), 1, kInvalidByte);
    }
    out += *part;
    return Ok();
  };
  while (i < body.size()) {
    if (body[i] != '\\') {
      ++i;
      continue;
    }
    if (isReplacementEscape(body, i)) {
      if (auto st = flush(i); !st) return Fail(st.error());
      out += kInvalidByte;
      i += 6;
      from = i;
      continue;
    }
    i += body[i + 1] == 'u' ? 6 : 2;
  }
  if (auto st = flush(body.size()); !st) return Fail(st.error());
  return out;
}

// The schema has checked every member's presence, type and limits; these read what it passed.
struct builder {
  std::uint32_t mask = 0;  // which U+FFFD characters stand for an invalid byte
  // Runs on across all str calls, so the order in which strings are read decides which bit of mask
  // each character gets. Every reading needs a fresh builder and the same order.
  int seen = 0;            // U+FFFD characters written as themselves, so far

  Result<std::string> str(const node* n) {
    if (n == nullptr) return std::string();
    return decodeString(n->text, mask, &seen);
  }

  // Read as a double and then cut to an integer: 2e2 gives 200. An absent member gives 0.
  static std::int64_t integer(const node* n) {
    if (n == nullptr) return 0;
    // An integer the schema accepted may still be written as 2e2 or 200.0.
    double d = 0;
    std::from_chars(n->text.data(), n->text.data() + n->text.size(), d);
    return static_cast<std::int64_t>(d);
  }

  Result<conformance::Report> report(const node& r) {
    conformance::Report out;
    // checked_at is held here as text until ParseRFC3339 turns it into CheckedAt.
    std::string at;
    for (auto [field, name] : {std::pair{&out.Kit, "kit"},
                               {&out.RunID, "run_id"},
                               {&at, "checked_at"},
                               {&out.Target, "target"},
                               {&out.Transport, "transport"},
                               {&out.TenantID, "tenant_id"},
                               {&out.ContractVersion, "contract_version"}}) {
      auto v = str(r.member(name));
      if (!v) return Fail(v.error());
      *field = std::move(*v);
    }
    auto checkedAt = ParseRFC3339(at);
    if (!checkedAt) return Fail(Prefix("checked_at", checkedAt.error()));
    out.CheckedAt = *checkedAt;
    // These members are dereferenced without a null test; that holds only for a document the
    // schema has passed. Members that may be absent go through str or integer, which take a null.
    out.Passed = r.member("passed")->kind == json::Kind::kTrue;
    const node& f = *r.member("fixture");
    for (auto [field, name] : {std::pair{&out.Fixture.CustomerRef, "customer_ref"},
                               {&out.Fixture.TransactionRef, "transaction_ref"},
                               {&out.Fixture.SubscriptionRef, "subscription_ref"}}) {
      auto v = str(f.member(name));
      if (!v) return Fail(v.error());
      *field = std::move(*v);
    }
    for (const node& c : r.member("checks")->values) {
      conformance::Check line;
      for (auto [field, name] : {std::pair{&line.Name, "name"},
                                 {&line.Result, "result"},
                                 {&line.Code, "code"},
                                 {&line.Detail, "detail"},
                                 {&line.RequestID, "request_id"}}) {
        auto v = str(c.member(name));
        if (!v) return Fail(v.error());
        *field = std::move(*v);
      }
      line.HTTPStatus = static_cast<int>(integer(c.member("http_status")));
      line.LatencyMS = integer(c.member("latency_ms"));
      out.Checks.push_back(std::move(line));
    }
    return out;
  }
};

// Compiled once, on first use. The static shared_ptr keeps the schema alive behind the raw
// pointer; a failure to compile gives nullptr, which the caller must test.
const jsonschema::Schema* reportSchema() {
  static const std::shared_ptr<const jsonschema::Schema> schema = [] {
    jsonschema::Compiler c;
    const std::string id(schemas::kReportSchemaID);
    std::shared_ptr<const jsonschema::Schema> s;
    if (!c.AddResource(id, schemas::ReportSchema())) return s;
    if (auto compiled = c.Compile(id)) s = *compiled;
    return s;
  }();
  return schema.get();
}

// The schema's verdict in a few words: the first failing assertions, deepest first.
std::string schemaReason(const jsonschema::Failure& f) {
  // Only failures without causes are reported, since the ones above them just sum these up. At
  // most three are spelled out: five leaves give three messages and "; and 2 more".
  std::vector<const jsonschema::Failure*> leaves;
  jsonschema::Walk(f, [&](const jsonschema::Failure& n) {
    if (n.causes.empty()) leaves.push_back(&n);
  });
  std::string why;
  for (std::size_t i = 0; i < leaves.size() && i < 3; ++i) {
    if (!why.empty()) why += "; ";
    const std::string& where = leaves[i]->instance_location;
    why += (where.empty() ? std::string("at the top") : "at " + where) + ": " + leaves[i]->message;
  }
  if (leaves.size() > 3) why += "; and " + std::to_string(leaves.size() - 3) + " more";
  return why;
}

}  // namespace

Result<ReportFile> ReadReportFile(std::string_view bytes) {
  // Tested first, so that no later pass works on more than 64 KiB.
  if (bytes.size() > kMaxReportBytes) {
    return Fail(refuse("the file is larger than 64 KiB, the most a report can be"));
  }
  if (TrimASCIISpace(bytes).empty()) return Fail(refuse("the file is empty"));
  if (!ValidUTF8(bytes)) return Fail(refuse("the file is not UTF-8 text"));
  if (auto st = jsonguard::Check(bytes); !st) {
    // The scan is repeated to get the scanner's message, which carries an offset. If the scanner
    // finds no error, the guard refused for a reason of its own and its text is used. The test for
    // a cut file reads the wording of these messages: for 120 bytes it looks for a start of
    // "offset 120:", so a change to that wording affects it.
    json::Scanner s(bytes);
    json::Token t;
    while (s.Next(t)) {}
    const std::string why = s.Failed() ? s.ErrorText() : st.error().Text();
    // Input that ends inside a string, or where more tokens must follow, was cut short.
    const bool cut = why.starts_with("offset " + std::to_string(bytes.size()) + ":") ||
                     why.ends_with("unterminated string");
    return Fail(refuse(cut ? "the JSON ends early (a truncated file?): " + why
                           : "not a JSON document: " + why));
  }
  auto doc = readDocument(bytes);
  if (!doc) return Fail(refuse("not a JSON document: " + doc.error().Text()));
  // Tested ahead of the schema so that some other JSON file gets this plain reason instead of a
  // list of schema failures.
  if (doc->kind != json::Kind::kBeginObject || doc->member("report") == nullptr ||
      doc->member("signature") == nullptr) {
    return Fail(refuse("a report file is a JSON object with the members report and signature"));
  }

  const jsonschema::Schema* schema = reportSchema();
  // Not wrapped in ErrNotAReport, because the cause lies in the program and not in the file.
  if (schema == nullptr) return Fail(Error::New("the embedded report schema does not compile"));
  // The validator takes an nlohmann value, hence this second parse. The last argument turns
  // exceptions off, and a failed parse shows up as a discarded value.
  const auto instance = nlohmann::json::parse(bytes, nullptr, false);
  if (instance.is_discarded()) return Fail(refuse("not a JSON document"));
  if (auto failure = schema->Validate(instance)) {
    return Fail(refuse("it does not match the report schema " +
                       std::string(schemas::kReportSchemaID) + " (" + schemaReason(*failure) +
                       ")"));
  }

  const node& report = *doc->member("report");
  builder faithful;
  auto r = faithful.report(report);
  if (!r) return Fail(refuse(r.error().Text()));
  if (r->Kit != conformance::KitID) {
    return Fail(refuse("it was written by " + r->Kit + ", and this command reads the reports of " +
                       std::string(conformance::KitID)));
  }
  ReportFile out;
  // Taken before the signature is decoded, so the count covers the report's strings alone, the
  // ones ForEachAlternate reads again.
  out.replacementChars = faithful.seen;
  auto sig = faithful.str(doc->member("signature"));
  if (!sig) return Fail(refuse(sig.error().Text()));
  out.sealed = {std::move(*r), std::move(*sig)};
  // Encoding the report again and comparing byte for byte tells whether the layout is the kit's;
  // if the encoding fails, kitLayout is false.
  auto own = conformance::EncodeFile(out.sealed);
  out.kitLayout = own && *own == bytes;
  out.bytes = std::string(bytes);
  return out;
}

void ForEachAlternate(const ReportFile& file,
                      const std::function<bool(const conformance::Report&)>& visit) {
  if (file.replacementChars == 0) return;
  auto doc = readDocument(file.bytes);
  if (!doc) return;
  const node& report = *doc->member("report");
  // A reading that cannot be built counts as not accepted, and the search goes on.
  const auto read = [&](std::uint32_t mask) {
    builder b;
    b.mask = mask;
    auto r = b.report(report);
    return r && visit(*r);
  };
  if (file.replacementChars > kMaxReplacementChars) {
    // Sets every bit, a single reading; trying all choices would double the work with each further
    // character.
    read(~std::uint32_t{0});
    return;
  }
  // Mask 0 is left out because it is the reading already in file.sealed. Two characters give masks
  // 1, 2 and 3; the limit of ten gives 1023.
  const std::uint32_t all = (std::uint32_t{1} << file.replacementChars) - 1;
  for (std::uint32_t mask = 1; mask <= all; ++mask) {
    if (read(mask)) return;
  }
}

Result<std::string> ReadFilePrefix(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(path + ": " + std::strerror(errno)));
  // One byte of room beyond limit is what lets a caller see that the file is larger.
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    // A signal may interrupt the call before it reads anything; it is then simply repeated. A
    // short read is no error either: the loop runs until the buffer is full or read returns 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int code = errno;
      close(fd);
      return Fail(Error::New(path + ": " + std::strerror(code)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  return bytes;
}

Result<ReportFile> LoadReportFile(const std::string& path) {
  // One byte more than a report may have tells a file that is too large.
  Result<std::string> bytes = ReadFilePrefix(path, kMaxReportBytes);
  if (!bytes) return Fail(bytes.error());
  auto file = ReadReportFile(*bytes);
  if (!file) return Fail(Prefix(path, file.error()));
  return file;
}

}  // namespace tallyvet::reportcmd
