#include "contracts/jsonguard/jsonguard.h"

#include <array>
#include <unordered_set>

#include "json/scanner.h"

namespace tallyvet::jsonguard {

const Error ErrNotJSON = Error::New("jsonguard: not a JSON document");
const Error ErrTooDeep = Error::New("jsonguard: the document nests deeper than 64 levels");
const Error ErrNumberTooLong = Error::New("jsonguard: a number literal is longer than 32 characters");
const Error ErrExponentTooLarge = Error::New("jsonguard: a number literal's exponent is beyond ±400");
const Error ErrTooManyItems = Error::New("jsonguard: an array holds more items than the caller allows");
const Error ErrTooManyMembers =
    Error::New("jsonguard: an object holds more members than the caller allows");

namespace {

constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxNumberLength = 32;
constexpr int kMaxExponent = 400;

struct Frame {
  bool object = false;
  bool tracked = false;
  int64_t n = 0;
  int64_t limit = 0;
  std::string loc;
  std::string key;  // the escaped name of the last member read, when tracked
};

std::unordered_set<std::string> Locations(const Limits& limits) {
  std::unordered_set<std::string> out{""};
  auto add = [&](const std::string& key) {
    out.insert(key);
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '/') out.insert(key.substr(0, i));
    }
  };
  for (const auto& [k, v] : limits.Items) add(k);
  for (const auto& [k, v] : limits.Members) add(k);
  return out;
}

const Error* CheckNumber(std::string_view lit) {
  if (lit.size() > kMaxNumberLength) return &ErrNumberTooLong;
  size_t e = lit.find_first_of("eE");
  if (e == std::string_view::npos) return nullptr;
  size_t i = e + 1;
  if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) ++i;
  while (i < lit.size() && lit[i] == '0') ++i;
  std::string_view digits = lit.substr(i);
  if (digits.size() > 3) return &ErrExponentTooLarge;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (v > kMaxExponent) return &ErrExponentTooLarge;
  return nullptr;
}

void EscapeInto(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

Status CheckLimits(std::string_view data, const Limits& limits) {
  const bool tracking = !limits.Items.empty() || !limits.Members.empty();
  std::unordered_set<std::string> tracked;
  if (tracking) tracked = Locations(limits);

  std::array<Frame, kMaxDepth> frames;
  size_t depth = 0;
  bool seen_top = false;
  json::Scanner scanner(data);
  json::Token t;
  while (scanner.Next(t)) {
    if (t.kind == json::Kind::kEnd) break;
    if (t.kind == json::Kind::kEndObject || t.kind == json::Kind::kEndArray) {
      --depth;
      continue;
    }
    Frame* parent = depth > 0 ? &frames[depth - 1] : nullptr;
    if (t.kind == json::Kind::kKey) {
      // The scanner only yields keys inside objects.
      ++parent->n;
      if (parent->limit > 0 && parent->n > parent->limit) return Fail(ErrTooManyMembers);
      if (parent->tracked) {
        parent->key.clear();
        std::string_view raw = scanner.Text(t);
        if (t.escaped) {
          auto name = json::Unescape(raw);
          if (!name) return Fail(ErrNotJSON);
          EscapeInto(parent->key, *name);
        } else {
          EscapeInto(parent->key, raw.substr(1, raw.size() - 2));
        }
      }
      continue;
    }
    if (parent == nullptr) {
      if (seen_top) return Fail(ErrNotJSON);
      seen_top = true;
    } else if (!parent->object) {
      ++parent->n;
      if (parent->limit > 0 && parent->n > parent->limit) return Fail(ErrTooManyItems);
    }
    if (t.kind == json::Kind::kNumber) {
      if (const Error* e = CheckNumber(scanner.Text(t))) return Fail(*e);
      continue;
    }
    if (t.kind != json::Kind::kBeginObject && t.kind != json::Kind::kBeginArray) continue;
    if (depth == kMaxDepth) return Fail(ErrTooDeep);
    Frame& f = frames[depth++];
    f.object = t.kind == json::Kind::kBeginObject;
    f.n = 0;
    f.limit = f.object ? limits.MaxObjectMembers : limits.MaxArrayItems;
    f.tracked = false;
    if (!tracking) continue;
    if (parent == nullptr) {
      f.tracked = true;
      f.loc.clear();
    } else if (parent->tracked) {
      f.loc = parent->loc;
      f.loc.push_back('/');
      if (parent->object) {
        f.loc.append(parent->key);
      } else {
        f.loc.push_back('*');
      }
      f.tracked = tracked.contains(f.loc);
    }
    if (f.tracked) {
      const auto& specific = f.object ? limits.Members : limits.Items;
      if (auto it = specific.find(f.loc); it != specific.end() && it->second > 0) f.limit = it->second;
    }
  }
  if (scanner.Failed() || !seen_top || depth != 0) return Fail(ErrNotJSON);
  return Ok();
}

Status Check(std::string_view data) { return CheckLimits(data, Limits{}); }

}  // namespace tallyvet::jsonguard
