/*
 * Pulls tokens from a json::Scanner and judges them one by one against a fixed stack of open
 * containers, so no document tree is built. The Guard constructor turns limits by location into a
 * tree of pointer tokens, and Check walks down that tree in step with the containers it opens.
 * Numbers are judged by their text and are not converted to a numeric value. The first breach ends
 * the walk with its sentinel error. CheckLimits prepares a Guard for a single call, while a kept
 * Guard shares its finished tree between calls.
 */
#include "contracts/jsonguard/jsonguard.h"

#include <array>
#include <map>
#include <string>

#include "json/pointer.h"
#include "json/scanner.h"

namespace tallyvet::jsonguard {

const Error ErrNotJSON = Error::New("jsonguard: not a JSON document");
const Error ErrTooDeep = Error::New("jsonguard: the document nests deeper than 64 levels");
const Error ErrNumberTooLong =
    Error::New("jsonguard: a number literal is longer than 32 characters");
const Error ErrExponentTooLarge =
    Error::New("jsonguard: a number literal's exponent is beyond ±400");
const Error ErrTooManyItems =
    Error::New("jsonguard: an array holds more items than the caller allows");
const Error ErrTooManyMembers =
    Error::New("jsonguard: an object holds more members than the caller allows");

// A location with limits of its own, and the locations below it that have some.
struct Tracked {
  // Zero or less means this location has no limit of its own, so the general limit applies.
  int64_t items = 0;
  int64_t members = 0;
  std::map<std::string, Tracked, std::less<>> kids;
};

namespace {

constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxNumberLength = 32;
constexpr int kMaxExponent = 400;

// The tracked locations as a tree of escaped pointer tokens ("*" for array elements), with the
// specific limits of each location. Containers find their node from their parent's node without
// building location texts.

Tracked* Insert(Tracked& root, std::string_view loc) {
  if (loc.empty()) return &root;
  if (loc[0] != '/') return nullptr;  // not a location any container can have
  Tracked* t = &root;
  size_t i = 1;
  while (true) {
    size_t slash = loc.find('/', i);
    std::string_view token = loc.substr(i, slash == std::string_view::npos ? loc.npos : slash - i);
    auto it = t->kids.find(token);
    if (it == t->kids.end()) it = t->kids.emplace(std::string(token), Tracked{}).first;
    // Map nodes stay where they are as others are added, so the pointer remains valid while the
    // tree grows.
    t = &it->second;
    if (slash == std::string_view::npos) return t;
    i = slash + 1;
  }
}

// One open container. The key is a view into the document and is kept only when the container is
// tracked, for finding the node of the value that follows.
struct Frame {
  bool object = false;
  int64_t n = 0;
  int64_t limit = 0;
  const Tracked* tracked = nullptr;  // null: the location does not matter
  std::string_view key;              // the raw text of the last member name (with quotes)
  bool key_escaped = false;
};

// Expects a literal the scanner has accepted, so digits follow the exponent mark. The sign is
// skipped, which makes the bound the same both ways: "1e400" and "1e-400" pass, "1e-401" does not.
const Error* CheckNumber(std::string_view lit) {
  if (lit.size() > kMaxNumberLength) return &ErrNumberTooLong;
  size_t e = lit.find_first_of("eE");
  if (e == std::string_view::npos) return nullptr;
  size_t i = e + 1;
  if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) ++i;
  while (i < lit.size() && lit[i] == '0') ++i;
  std::string_view digits = lit.substr(i);
  // Leading zeros are gone by now, so "1e0005" counts as 5. Stopping at three digits also keeps
  // the sum below from overflowing.
  if (digits.size() > 3) return &ErrExponentTooLarge;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (v > kMaxExponent) return &ErrExponentTooLarge;
  return nullptr;
}

}  // namespace

// Item and member limits for the same location land on one node. Without any, root_ stays null and
// Check skips the location lookups.
Guard::Guard(const Limits& limits)
    : maxArrayItems_(limits.MaxArrayItems), maxObjectMembers_(limits.MaxObjectMembers) {
  if (limits.Items.empty() && limits.Members.empty()) return;
  auto root = std::make_shared<Tracked>();
  for (const auto& [loc, n] : limits.Items) {
    if (Tracked* t = Insert(*root, loc)) t->items = n;
  }
  for (const auto& [loc, n] : limits.Members) {
    if (Tracked* t = Insert(*root, loc)) t->members = n;
  }
  root_ = std::move(root);
}

Status CheckLimits(std::string_view data, const Limits& limits) {
  return Guard(limits).Check(data);
}

Status Guard::Check(std::string_view data) const {
  const bool tracking = root_ != nullptr;

  std::array<Frame, kMaxDepth> frames;
  size_t depth = 0;
  bool seen_top = false;
  std::string token;  // scratch for member names that need unescaping or escaping
  json::Scanner scanner(data);
  json::Token t;
  while (scanner.Next(t)) {
    if (t.kind == json::Kind::kEnd) break;
    if (t.kind == json::Kind::kEndObject || t.kind == json::Kind::kEndArray) {
      // The scanner yields only closing brackets that match an open one, so depth cannot drop
      // below zero here.
      --depth;
      continue;
    }
    Frame* parent = depth > 0 ? &frames[depth - 1] : nullptr;
    if (t.kind == json::Kind::kKey) {
      // The scanner only yields keys inside objects.
      ++parent->n;
      // With a limit of 2 the third name fails at once. Repeated names count separately.
      if (parent->limit > 0 && parent->n > parent->limit) return Fail(ErrTooManyMembers);
      if (parent->tracked != nullptr) {
        parent->key = scanner.Text(t);
        parent->key_escaped = t.escaped;
      }
      continue;
    }
    if (parent == nullptr) {
      if (seen_top) return Fail(ErrNotJSON);
      seen_top = true;
    } else if (!parent->object) {
      // Object members were counted at their key, so only array elements are counted here, scalars
      // included.
      ++parent->n;
      if (parent->limit > 0 && parent->n > parent->limit) return Fail(ErrTooManyItems);
    }
    if (t.kind == json::Kind::kNumber) {
      if (const Error* e = CheckNumber(scanner.Text(t))) return Fail(*e);
      continue;
    }
    if (t.kind != json::Kind::kBeginObject && t.kind != json::Kind::kBeginArray) continue;
    // Must come before the push: 64 open containers fill the array, and the 65th would index past
    // it.
    if (depth == kMaxDepth) return Fail(ErrTooDeep);
    Frame& f = frames[depth++];
    f.object = t.kind == json::Kind::kBeginObject;
    f.n = 0;
    f.limit = f.object ? maxObjectMembers_ : maxArrayItems_;
    // Frames are reused by later siblings, so an old node must not carry over.
    f.tracked = nullptr;
    if (!tracking) continue;
    if (parent == nullptr) {
      f.tracked = root_.get();
    } else if (parent->tracked != nullptr && !parent->tracked->kids.empty()) {
      std::string_view name = "*";
      if (parent->object) {
        name = parent->key.substr(1, parent->key.size() - 2);
        // A plain name is looked up without copying. Otherwise JSON escapes are decoded first and
        // pointer escapes added after: "a\/b" becomes a/b, then a~1b, the form used in the tree.
        if (parent->key_escaped || name.find_first_of("~/") != std::string_view::npos) {
          std::string decoded;
          if (parent->key_escaped) {
            auto d = json::Unescape(parent->key);
            if (!d) return Fail(ErrNotJSON);
            decoded = std::move(*d);
          } else {
            decoded = name;
          }
          token.clear();
          ::tallyvet::json::AppendEscapedPointerToken(token, decoded);
          name = token;
        }
      }
      auto it = parent->tracked->kids.find(name);
      // When no node matches, tracked stays null and the containers below skip the lookup too.
      if (it != parent->tracked->kids.end()) f.tracked = &it->second;
    }
    if (f.tracked != nullptr) {
      // A specific limit replaces the general one, even when it is higher.
      int64_t specific = f.object ? f.tracked->members : f.tracked->items;
      if (specific > 0) f.limit = specific;
    }
  }
  if (scanner.Failed() || !seen_top || depth != 0) return Fail(ErrNotJSON);
  return Ok();
}

Status Check(std::string_view data) { return CheckLimits(data, Limits{}); }

}  // namespace tallyvet::jsonguard
