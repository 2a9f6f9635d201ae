// Evaluation of a compiled schema against an instance, building the failure tree.
//
// The verdict comes from the fast path (check.cpp); this evaluator runs only once a value is known
// to be invalid. With a failure list it collects every failing keyword into the tree; without one
// (the subschemas of "not", "if" and "contains") it stops at the first failure. Annotations (which
// properties and items were evaluated) are gathered only where an unevaluatedItems/
// unevaluatedProperties keyword needs them.
#include <algorithm>
#include <cmath>

#include "jsonschema/internal.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/uri.h"

namespace tallyvet::jsonschema {

// Explains why a value fails a schema, as a tree of Failure nodes that Walk visits parent first.
// Schema::Validate starts an Evaluator, whose Eval applies the step and depth limits and hands
// over to Body. Body runs Assertions, then InPlace, then Object or Array, and the last three call
// Eval again for subschemas. That order matters: Object and Array read the annotations InPlace has
// merged when they handle the unevaluated keywords. Paths are linked segments on the call stack
// and become text only when a failure is recorded.
void Walk(const Failure& root, const std::function<void(const Failure&)>& visit) {
  visit(root);
  for (const Failure& c : root.causes) Walk(c, visit);
}

namespace detail {

namespace {

// Values that JsonEqual treats as equal must get the same hash, or FindDuplicate never compares
// them. Different values may share a hash, since JsonEqual has the last word.
size_t HashJson(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return std::hash<std::string>()(v.get_ref<const std::string&>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    // The three number kinds are hashed as double, so 1 and 1.0 land together. Large integers that
    // round to the same double merely collide.
    case json::value_t::number_float: return std::hash<double>()(v.get<double>());
    case json::value_t::boolean: return v.get<bool>() ? 1 : 2;
    case json::value_t::array: {
      size_t h = 3 + v.size();
      for (const json& e : v) h = h * 31 + HashJson(e);
      return h;
    }
    case json::value_t::object: {
      size_t h = 5 + v.size();
      // nlohmann::json iterates members in key order, so the order in which they were written does
      // not affect the hash.
      for (auto it = v.begin(); it != v.end(); ++it) {
        h = h * 31 + std::hash<std::string>()(it.key());
        h = h * 31 + HashJson(it.value());
      }
      return h;
    }
    default: return 0;
  }
}

}  // namespace

// Sorts the items by hash so that only those with the same hash need a full comparison, instead of
// every pair. The pair found is the first in hash order, not necessarily the earliest in the
// array. Without a duplicate, the outputs stay untouched.
bool FindDuplicate(const json& v, size_t* first, size_t* second) {
  std::vector<std::pair<size_t, size_t>> hashed;
  hashed.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) hashed.emplace_back(HashJson(v[i]), i);
  std::sort(hashed.begin(), hashed.end());
  for (size_t i = 0; i < hashed.size(); ++i) {
    // Equal hashes stand next to each other after the sort, so the run ends at the first different
    // one. For [7, "a", 7] the two sevens meet here and the result is 0 and 2.
    for (size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
      if (JsonEqual(v[hashed[i].second], v[hashed[j].second])) {
        *first = std::min(hashed[i].second, hashed[j].second);
        *second = std::max(hashed[i].second, hashed[j].second);
        return true;
      }
    }
  }
  return false;
}

// Accepts the standard alphabet with full padding and no line breaks; the empty string is valid
// and decodes to nothing. On failure, out may keep its old content or hold a partial result, so it
// counts only after true.
bool Base64Valid(std::string_view s, std::string* out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + static_cast<size_t>(j)];
      // Padding is taken only as the third or fourth character of the last group. Anywhere else
      // '=' goes on to val, which refuses it.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Refuses a character after padding within the group, as in "QQ=A".
      if (pad > 0) return false;
      v[j] = val(c);
      if (v[j] < 0) return false;
    }
    // Four 6-bit values make 24 bits, and each padding sign drops one byte from the end. "TWE="
    // has the values 19, 22, 4 and 0 with one pad, which gives the two bytes 77 and 97, "Ma".
    uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<char>(w >> 16));
    if (pad < 2) out->push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(w & 0xFF));
  }
  return true;
}

namespace {

// A path segment on the evaluation stack: a member name or an array index.
struct Seg {
  // Points into the frame of a caller, so a segment must not be kept after the call that made it
  // returns.
  const Seg* up;
  // Only a view: the name must outlive the segment. It is ignored when is_index is set.
  std::string_view name;
  size_t index = 0;
  bool is_index = false;
};

// Segments link from the innermost outwards, so they are collected first and then written in
// reverse. A null segment gives "", the pointer to the root.
std::string ToPointer(const Seg* s) {
  // One level of Eval adds at most two segments to a path, such as "allOf" and its index, so this
  // size leaves room to spare. The bound in the loop protects the array; a longer chain would lose
  // its outermost segments.
  const Seg* chain[kMaxDepth * 4];
  size_t n = 0;
  for (; s != nullptr && n < std::size(chain); s = s->up) chain[n++] = s;
  std::string out;
  while (n > 0) {
    const Seg* c = chain[--n];
    if (c->is_index) {
      out.push_back('/');
      out.append(std::to_string(c->index));
    } else {
      AppendPointerToken(out, c->name);
    }
  }
  return out;
}

using Errs = std::vector<Failure>;

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    // A float that IsIntegral accepts is called an integer, in step with TypeBits, so the message
    // agrees with the check.
    case json::value_t::number_float: return IsIntegral(v) ? "integer" : "number";
    default: return "unknown";
  }
}

// An integer carries both number bits and so satisfies "integer" as well as "number". Zero, for an
// unexpected kind, matches no type.
uint8_t TypeBits(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return kNull;
    case json::value_t::boolean: return kBoolean;
    case json::value_t::object: return kObject;
    case json::value_t::array: return kArray;
    case json::value_t::string: return kString;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return kNumber | kInteger;
    case json::value_t::number_float: return IsIntegral(v) ? (kNumber | kInteger) : kNumber;
    default: return 0;
  }
}

// For messages only: quotes inside the text are not escaped, so the result is not a JSON string.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(Quote(names[i]));
  }
  return out;
}

// Values in messages; invalid UTF-8 in a programmatically built value must not throw.
std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string Num(const json& v) { return Dump(v); }

// Holds the state of one validation. A null errs means that only the verdict is wanted, a null
// Annot that nobody needs to know what was evaluated. kp is the path of keywords followed so far,
// ip the place in the instance.
class Evaluator {
 public:
  explicit Evaluator(int64_t max_steps) : steps_left_(max_steps) { scope_.reserve(16); }

  // The evaluation ran out of steps or depth: the value is refused whatever the result says
  // (an exhausted branch under "not" would otherwise count as a success).
  bool Exhausted() const { return exhausted_; }

  bool Eval(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* an, Errs* errs);

 private:
  bool Body(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a, Errs* errs);
  bool InPlace(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a, Errs* errs);
  bool Assertions(const Node* n, const json& v, const Seg* kp, const Seg* ip, Errs* errs);
  bool Object(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a, Errs* errs);
  bool Array(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a, Errs* errs);

  // keyword_path is the route taken, including each $ref on the way, while schema_location is
  // where the schema stands in its own resource. A "type" failure behind a reference can thus have
  // the path /properties/a/$ref/type and a location without the $ref.
  Failure Make(const Node* n, std::string_view kw, const Seg* kp, const Seg* ip,
               std::string message, Errs causes = {}) const {
    Failure f;
    f.keyword = std::string(kw);
    f.keyword_path = ToPointer(kp);
    AppendPointerToken(f.keyword_path, kw);
    f.schema_location = n->resource->base + "#" + n->ptr;
    AppendPointerToken(f.schema_location, kw);
    f.instance_location = ToPointer(ip);
    f.message = std::move(message);
    f.causes = std::move(causes);
    return f;
  }

  int depth_ = 0;
  // One budget for the whole validation, not for each branch; it is never refilled.
  int64_t steps_left_;
  bool exhausted_ = false;
  // The resources entered on the way to the current schema, outermost first. $dynamicRef searches
  // it from the front.
  std::vector<const Resource*> scope_;
};

bool Evaluator::Eval(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* an,
                     Errs* errs) {
  // Boolean schemas are answered before the limits, so they cost neither a step nor a level.
  if (n->is_bool) {
    if (n->bool_value) return true;
    if (errs != nullptr) {
      Failure f;
      f.keyword = "false";
      f.keyword_path = ToPointer(kp);
      f.schema_location = n->resource->base + "#" + n->ptr;
      f.instance_location = ToPointer(ip);
      f.message = "no value is allowed here";
      errs->push_back(std::move(f));
    }
    return false;
  }
  // Once a limit is hit, further schemas fail at once without adding a message, so the evaluation
  // unwinds quickly.
  if (exhausted_) return false;
  // With a budget of 2, the counter goes to 1 and then 0, and the third schema makes it negative
  // and fails.
  if (--steps_left_ < 0) {
    exhausted_ = true;
    if (errs != nullptr) {
      Failure f;
      f.keyword_path = ToPointer(kp);
      f.schema_location = n->resource->base + "#" + n->ptr;
      f.instance_location = ToPointer(ip);
      f.message = "the validation takes more steps than a value may cost";
      errs->push_back(std::move(f));
    }
    return false;
  }
  if (depth_ >= kMaxDepth) {
    exhausted_ = true;  // like the step budget, this ends the whole validation
    if (errs != nullptr) {
      Failure f;
      f.keyword_path = ToPointer(kp);
      f.schema_location = n->resource->base + "#" + n->ptr;
      f.instance_location = ToPointer(ip);
      f.message = "the schema recurses deeper than " + std::to_string(kMaxDepth) + " levels";
      errs->push_back(std::move(f));
    }
    return false;
  }
  ++depth_;
  // Only a change of resource is pushed, so a chain of schemas in one resource adds a single
  // entry. The pop below must mirror the push, or later $dynamicRef lookups would see a resource
  // already left.
  bool pushed = scope_.empty() || scope_.back() != n->resource;
  if (pushed) scope_.push_back(n->resource);
  bool ok;
  if (n->collects) {
    // Unevaluated keywords see only what this schema and its in-place subschemas evaluated.
    Annot local;
    ok = Body(n, v, kp, ip, &local, errs);
    // A schema that failed passes no annotations on to its caller.
    if (ok && an != nullptr) an->Merge(local);
  } else {
    // Marks go straight into the caller's Annot, even if Body fails later. A caller that can still
    // succeed after a failed branch must therefore pass a temporary, as anyOf, oneOf and "if" do.
    ok = Body(n, v, kp, ip, an, errs);
  }
  if (pushed) scope_.pop_back();
  --depth_;
  return ok;
}

bool Evaluator::Body(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a,
                     Errs* errs) {
  bool ok = true;
  // Runs first because it evaluates no subschemas: without a failure list, a value of the wrong
  // type is refused before any steps are spent on them.
  if (n->has_assertions && !Assertions(n, v, kp, ip, errs)) {
    if (errs == nullptr) return false;
    ok = false;
  }
  if (n->has_in_place && !InPlace(n, v, kp, ip, a, errs)) {
    if (errs == nullptr) return false;
    ok = false;
  }
  if (v.is_object()) {
    // The call stands before "&& ok" so that it still runs when an earlier group failed; the other
    // way round, its failures would be missing from the tree.
    if (n->has_object) ok = Object(n, v, kp, ip, a, errs) && ok;
  } else if (v.is_array()) {
    if (n->has_array) ok = Array(n, v, kp, ip, a, errs) && ok;
  }
  return ok;
}

bool Evaluator::InPlace(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a,
                        Errs* errs) {
  bool ok = true;
  // Collects the failures of one keyword at a time. Each keyword must leave it empty, or its
  // leftovers would appear as causes under the next one.
  Errs sub;
  Errs* se = errs != nullptr ? &sub : nullptr;
  // Uses errs unchecked, so each use comes after the return for a null errs.
  auto failed = [&](std::string_view kw, std::string msg) {
    ok = false;
    errs->push_back(Make(n, kw, kp, ip, std::move(msg), std::move(sub)));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
    // keyword uses it.
    sub.clear();
  };
  if (n->ref != nullptr) {
    Seg k{kp, "$ref"};
    if (!Eval(n->ref, v, &k, ip, a, se)) {
      if (errs == nullptr) return false;
      failed("$ref", "the value does not match the referenced schema " + n->ref->resource->base +
                         "#" + n->ref->ptr);
    }
  }
  if (n->dynamic_ref != nullptr) {
    const Node* target = n->dynamic_ref;
    // Without an anchor name the reference acts like a plain $ref to the target already resolved.
    if (!n->dynamic_anchor.empty()) {
      // The outermost resource that defines the anchor wins, so a schema that extends another can
      // redirect the recursion inside it. With an extending resource outside a base one and the
      // anchor in both, the extending one's node is taken.
      for (const Resource* r : scope_) {
        auto it = r->dynamic_anchors.find(n->dynamic_anchor);
        if (it != r->dynamic_anchors.end()) {
          target = it->second;
          break;
        }
      }
    }
    Seg k{kp, "$dynamicRef"};
    if (!Eval(target, v, &k, ip, a, se)) {
      if (errs == nullptr) return false;
      failed("$dynamicRef", "the value does not match the referenced schema " +
                                target->resource->base + "#" + target->ptr);
    }
  }
  if (!n->all_of.empty()) {
    Seg k{kp, "allOf"};
    std::vector<size_t> bad;
    for (size_t i = 0; i < n->all_of.size(); ++i) {
      Seg ki{&k, {}, i, true};
      if (!Eval(n->all_of[i], v, &ki, ip, a, se)) {
        if (errs == nullptr) return false;
        // The loop goes on after a failure when a tree is built, so the message can name each
        // failing index, such as "0, 2".
        bad.push_back(i);
      }
    }
    if (!bad.empty()) {
      std::string idx;
      for (size_t i : bad) idx += (idx.empty() ? "" : ", ") + std::to_string(i);
      failed("allOf", "the value does not match all of the subschemas (failing: " + idx + ")");
    }
  }
  if (!n->any_of.empty()) {
    Seg k{kp, "anyOf"};
    bool any = false;
    for (size_t i = 0; i < n->any_of.size(); ++i) {
      Seg ki{&k, {}, i, true};
      // With annotations wanted, each branch has to run, because each one that matches adds what
      // it evaluated. Without them the first match settles the result.
      if (a != nullptr) {
        Annot t;
        // After a match, the failures of further branches no longer matter and are not collected.
        if (Eval(n->any_of[i], v, &ki, ip, &t, any ? nullptr : se)) {
          any = true;
          a->Merge(t);
        }
      } else if (Eval(n->any_of[i], v, &ki, ip, nullptr, se)) {
        any = true;
        break;
      }
    }
    if (!any) {
      if (errs == nullptr) return false;
      failed("anyOf", "the value does not match any of the subschemas");
    } else {
      // Drops the failures of branches tried before the match, as the keyword as a whole has
      // passed.
      sub.clear();
    }
  }
  if (!n->one_of.empty()) {
    Seg k{kp, "oneOf"};
    size_t valid = 0, first = 0, second = 0;
    // Annotations of the first match wait here, because a second match would make the keyword
    // fail.
    Annot kept;
    for (size_t i = 0; i < n->one_of.size(); ++i) {
      Seg ki{&k, {}, i, true};
      Annot t;
      if (Eval(n->one_of[i], v, &ki, ip, a != nullptr ? &t : nullptr, valid == 0 ? se : nullptr)) {
        if (++valid == 1) {
          first = i;
          if (a != nullptr) kept = std::move(t);
        } else {
          // A second match already decides the outcome, so the remaining branches are not run and
          // the message names just these two.
          second = i;
          if (errs == nullptr) return false;
          break;
        }
      }
    }
    if (valid == 1) {
      sub.clear();
      if (a != nullptr) a->Merge(kept);
    } else if (valid == 0) {
      if (errs == nullptr) return false;
      failed("oneOf", "the value does not match any of the subschemas");
    } else {
      // The failures collected before the first match did not cause this one, which comes from too
      // many matches. A null errs cannot get here, as the loop has already returned.
      sub.clear();
      failed("oneOf", "the value matches more than one subschema (" + std::to_string(first) +
                          " and " + std::to_string(second) + ")");
    }
  }
  if (n->not_ != nullptr) {
    Seg k{kp, "not"};
    // No failures are collected because the keyword fails only when the subschema passes, which
    // leaves nothing to explain. Annotations from inside "not" are not taken over either.
    if (Eval(n->not_, v, &k, ip, nullptr, nullptr)) {
      if (errs == nullptr) return false;
      failed("not", "the value matches a schema it must not match");
    }
  }
  if (n->if_ != nullptr) {
    Seg k{kp, "if"};
    Annot t;
    // A false condition is no failure; it only chooses the branch. What "if" evaluated counts only
    // when it matched.
    bool cond = Eval(n->if_, v, &k, ip, a != nullptr ? &t : nullptr, nullptr);
    if (cond && a != nullptr) a->Merge(t);
    const Node* branch = cond ? n->then_ : n->else_;
    const char* kw = cond ? "then" : "else";
    // A missing branch passes: with a true condition and no "then", nothing more is checked.
    if (branch != nullptr) {
      Seg kb{kp, kw};
      if (!Eval(branch, v, &kb, ip, a, se)) {
        if (errs == nullptr) return false;
        failed(kw, std::string("the value does not match the \"") + kw +
                       "\" schema that applies because of \"if\"");
      }
    }
  }
  if (!n->dependent_schemas.empty() && v.is_object()) {
    // Draft 7 uses one keyword for both kinds of dependency, so the reported name and path depend
    // on the draft.
    const char* kw = n->draft07 ? "dependencies" : "dependentSchemas";
    Seg k{kp, kw};
    for (const NamedNode& d : n->dependent_schemas) {
      // The schema applies to the whole object, not to the named member, and only if that member
      // is present.
      if (!v.contains(d.name)) continue;
      Seg kd{&k, d.name};
      if (!Eval(d.node, v, &kd, ip, a, se)) {
        if (errs == nullptr) return false;
        failed(kw,
               "the object does not match the schema that applies because it has " + Quote(d.name));
      }
    }
  }
  return ok;
}

bool Evaluator::Assertions(const Node* n, const json& v, const Seg* kp, const Seg* ip, Errs* errs) {
  bool ok = true;
  auto failed = [&](std::string_view kw, std::string msg) {
    ok = false;
    errs->push_back(Make(n, kw, kp, ip, std::move(msg)));
  };
  // A mask of 0 sets no limit; otherwise one common bit is enough. 3 passes a schema asking for
  // "number" because its integer bits include that one.
  if (n->types != 0 && (n->types & TypeBits(v)) == 0) {
    if (errs == nullptr) return false;
    std::string expected;
    for (size_t i = 0; i < n->type_names.size(); ++i) {
      // Puts "or" before the last name only: two names read "string or null", three read "array,
      // string or null".
      if (i > 0) expected.append(i + 1 == n->type_names.size() ? " or " : ", ");
      expected.append(n->type_names[i]);
    }
    Failure f = Make(n, "type", kp, ip,
                     "expected " + (expected.empty() ? std::string("no value") : expected) +
                         ", but found " + TypeName(v));
    f.expected_types = n->type_names;
    f.actual_type = TypeName(v);
    errs->push_back(std::move(f));
    ok = false;
  }
  if (n->has_const && !JsonEqual(v, n->const_)) {
    if (errs == nullptr) return false;
    failed("const", "the value must be " + Dump(n->const_));
  }
  if (n->has_enum) {
    bool found = false;
    for (const json& e : n->enum_) {
      if (JsonEqual(v, e)) {
        found = true;
        break;
      }
    }
    if (!found) {
      if (errs == nullptr) return false;
      std::string list;
      // Lists ten values at most, which keeps the message short for a long enum.
      for (size_t i = 0; i < n->enum_.size() && i < 10; ++i) {
        list += (i > 0 ? ", " : "") + Dump(n->enum_[i]);
      }
      if (n->enum_.size() > 10) list += ", …";
      failed("enum", "the value must be one of " + list);
    }
  }
  // Each group below looks only at values of its own kind, so a minimum never refuses a string.
  if (v.is_number()) {
    if (n->minimum && CompareNumbers(v, *n->minimum) < 0) {
      if (errs == nullptr) return false;
      failed("minimum", Num(v) + " is less than the minimum " + Num(*n->minimum));
    }
    if (n->exclusive_minimum && CompareNumbers(v, *n->exclusive_minimum) <= 0) {
      if (errs == nullptr) return false;
      failed("exclusiveMinimum", Num(v) + " is not greater than " + Num(*n->exclusive_minimum));
    }
    if (n->maximum && CompareNumbers(v, *n->maximum) > 0) {
      if (errs == nullptr) return false;
      failed("maximum", Num(v) + " is greater than the maximum " + Num(*n->maximum));
    }
    if (n->exclusive_maximum && CompareNumbers(v, *n->exclusive_maximum) >= 0) {
      if (errs == nullptr) return false;
      failed("exclusiveMaximum", Num(v) + " is not less than " + Num(*n->exclusive_maximum));
    }
    if (n->multiple_of && !IsMultipleOf(v, *n->multiple_of)) {
      if (errs == nullptr) return false;
      failed("multipleOf", Num(v) + " is not a multiple of " + Num(*n->multiple_of));
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A negative limit means the keyword is absent. This must be tested before the cast, where -1
    // would become the largest 64-bit number. The text is counted only if there is a limit, and
    // once for both.
    if (n->min_length >= 0 || n->max_length >= 0) {
      size_t len = CodePoints(s);
      if (n->min_length >= 0 && len < static_cast<uint64_t>(n->min_length)) {
        if (errs == nullptr) return false;
        failed("minLength", "the text has " + std::to_string(len) + " characters, fewer than " +
                                std::to_string(n->min_length));
      }
      if (n->max_length >= 0 && len > static_cast<uint64_t>(n->max_length)) {
        if (errs == nullptr) return false;
        failed("maxLength", "the text has " + std::to_string(len) + " characters, more than " +
                                std::to_string(n->max_length));
      }
    }
    if (n->pattern && !n->pattern->Search(s)) {
      if (errs == nullptr) return false;
      failed("pattern", "the text does not match the pattern " + Quote(n->pattern_source));
    }
    if (n->format != Format::kNone && !CheckFormat(n->format, s)) {
      if (errs == nullptr) return false;
      failed("format", "the text is not a valid " + n->format_name);
    }
    if (n->content_base64 || n->content_json) {
      std::string decoded;
      const std::string* text = &s;
      bool good = true;
      if (n->content_base64) {
        good = Base64Valid(s, &decoded);
        // When both content keywords are present, the decoded bytes are tested as JSON, not the
        // base64 text.
        text = &decoded;
        if (!good) {
          if (errs == nullptr) return false;
          failed("contentEncoding", "the text is not valid base64");
        }
      }
      // Text that failed to decode is not parsed, so one mistake does not give two failures.
      if (good && n->content_json && !json::accept(*text)) {
        if (errs == nullptr) return false;
        failed("contentMediaType", "the text is not a JSON document");
      }
    }
  } else if (v.is_array()) {
    int64_t size = static_cast<int64_t>(v.size());
    if (n->min_items >= 0 && size < n->min_items) {
      if (errs == nullptr) return false;
      failed("minItems", "the array has " + std::to_string(size) + " items, fewer than " +
                             std::to_string(n->min_items));
    }
    if (n->max_items >= 0 && size > n->max_items) {
      if (errs == nullptr) return false;
      failed("maxItems", "the array has " + std::to_string(size) + " items, more than " +
                             std::to_string(n->max_items));
    }
    if (n->unique_items && v.size() > 1) {
      size_t da = 0, db = 0;
      if (FindDuplicate(v, &da, &db)) {
        if (errs == nullptr) return false;
        failed("uniqueItems",
               "the items at " + std::to_string(da) + " and " + std::to_string(db) + " are equal");
      }
    }
  } else if (v.is_object()) {
    int64_t size = static_cast<int64_t>(v.size());
    if (n->min_properties >= 0 && size < n->min_properties) {
      if (errs == nullptr) return false;
      failed("minProperties", "the object has " + std::to_string(size) +
                                  " properties, fewer than " + std::to_string(n->min_properties));
    }
    if (n->max_properties >= 0 && size > n->max_properties) {
      if (errs == nullptr) return false;
      failed("maxProperties", "the object has " + std::to_string(size) + " properties, more than " +
                                  std::to_string(n->max_properties));
    }
    // With only a verdict wanted, Object can count the required names while it walks the members.
    // A failure list needs the names themselves, so they are looked up here.
    if (!n->required.empty() && !(errs == nullptr && n->required_in_properties)) {
      std::vector<std::string> missing;
      for (const std::string& r : n->required) {
        if (!v.contains(r)) {
          if (errs == nullptr) return false;
          missing.push_back(r);
        }
      }
      if (!missing.empty()) {
        Failure f =
            Make(n, "required", kp, ip,
                 std::string(missing.size() == 1 ? "missing property " : "missing properties ") +
                     JoinQuoted(missing));
        // Moved only after the message above was built from the same list.
        f.properties = std::move(missing);
        errs->push_back(std::move(f));
        ok = false;
      }
    }
    // Gives one failure for each present name that lacks companions, listing all that are missing.
    for (const auto& [name, deps] : n->dependent_required) {
      if (!v.contains(name)) continue;
      std::vector<std::string> missing;
      for (const std::string& d : deps) {
        if (!v.contains(d)) {
          if (errs == nullptr) return false;
          missing.push_back(d);
        }
      }
      if (!missing.empty()) {
        Failure f = Make(n, n->draft07 ? "dependencies" : "dependentRequired", kp, ip,
                         "the object has " + Quote(name) + " but lacks " + JoinQuoted(missing));
        f.properties = std::move(missing);
        errs->push_back(std::move(f));
        ok = false;
      }
    }
  }
  return ok;
}

// Walks the members once and tries the keywords on each, collecting failures in a separate list
// for each keyword. They are grouped only after the walk, so the tree reads by keyword although
// the work went by member.
bool Evaluator::Object(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a,
                       Errs* errs) {
  bool ok = true;
  Errs* se = nullptr;
  struct Collected {
    Errs props_errs, pattern_errs, additional_errs, names_errs;
    std::vector<std::string> refused;
  };
  std::optional<Collected> col;  // only when failures are collected
  if (errs != nullptr) col.emplace();
  size_t required_seen = 0;
  // Instance members and "properties" are both sorted by name: one merge walk matches them.
  auto prop = n->properties.begin();
  const auto prop_end = n->properties.end();
  if (!n->properties.empty() || !n->pattern_properties.empty() ||
      n->additional_properties != nullptr || n->property_names != nullptr) {
    Seg kprops{kp, "properties"};
    Seg kpat{kp, "patternProperties"};
    Seg kadd{kp, "additionalProperties"};
    Seg knames{kp, "propertyNames"};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const json& val = it.value();
      Seg im{ip, key};
      bool matched = false;
      while (prop != prop_end && prop->name < key) ++prop;
      // The schema side only moves forward, which needs the same sort order on both sides. With
      // properties a and c and members b and c, the step at b passes a and stops at c, which the
      // next member then matches.
      if (prop != prop_end && prop->name == key) {
        const NamedNode* p = &*prop;
        {
          matched = true;
          required_seen += p->required;
          Seg kn{&kprops, p->name};
          se = errs != nullptr ? &col->props_errs : nullptr;
          if (!Eval(p->node, val, &kn, &im, nullptr, se)) {
            if (errs == nullptr) return false;
            ok = false;
          }
        }
      }
      // Patterns are tried even on a member already found in "properties", and more than one may
      // apply.
      for (const PatternNode& pp : n->pattern_properties) {
        if (!pp.re->Search(key)) continue;
        matched = true;
        Seg kn{&kpat, pp.source};
        se = errs != nullptr ? &col->pattern_errs : nullptr;
        if (!Eval(pp.node, val, &kn, &im, nullptr, se)) {
          if (errs == nullptr) return false;
          ok = false;
        }
      }
      // Reached only by members that neither a name nor a pattern claimed. Setting matched makes
      // them count as evaluated as well.
      if (!matched && n->additional_properties != nullptr) {
        matched = true;
        se = errs != nullptr ? &col->additional_errs : nullptr;
        if (!Eval(n->additional_properties, val, &kadd, &im, nullptr, se)) {
          if (errs == nullptr) return false;
          ok = false;
          col->refused.push_back(key);
        }
      }
      // Members are recorded by the address of their value, so the instance must not change during
      // the evaluation. One that failed its schema is marked too, which keeps
      // unevaluatedProperties from reporting it again.
      if (matched && a != nullptr && !a->all_props) a->props.insert(&val);
      if (n->property_names != nullptr) {
        // Eval takes a JSON value, so the name is wrapped as a string. The instance path still
        // points to the member.
        json name = key;
        se = errs != nullptr ? &col->names_errs : nullptr;
        if (!Eval(n->property_names, name, &knames, &im, nullptr, se)) {
          if (errs == nullptr) return false;
          ok = false;
        }
      }
    }
    if (errs != nullptr) {
      if (!col->props_errs.empty()) {
        errs->push_back(Make(n, "properties", kp, ip, "some properties do not match their schemas",
                             std::move(col->props_errs)));
      }
      if (!col->pattern_errs.empty()) {
        errs->push_back(Make(n, "patternProperties", kp, ip,
                             "some properties do not match the schemas of their name patterns",
                             std::move(col->pattern_errs)));
      }
      if (!col->additional_errs.empty()) {
        const auto& refused = col->refused;
        Failure f =
            Make(n, "additionalProperties", kp, ip,
                 (refused.size() == 1 ? "the property " : "the properties ") + JoinQuoted(refused) +
                     (refused.size() == 1 ? " is" : " are") + " not allowed",
                 std::move(col->additional_errs));
        f.properties = refused;
        errs->push_back(std::move(f));
      }
      if (!col->names_errs.empty()) {
        errs->push_back(Make(n, "propertyNames", kp, ip, "some property names are not allowed",
                             std::move(col->names_errs)));
      }
    }
  }
  // Fast path: the required names were counted among the members (Assertions skipped them).
  if (errs == nullptr && n->required_in_properties && required_seen != n->required.size()) {
    return false;
  }
  if (n->unevaluated_properties != nullptr) {
    Seg k{kp, "unevaluatedProperties"};
    Errs ue;
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const json& val = it.value();
      // Uses a without a null check, so a node with this keyword must have collects set, which
      // makes Eval supply its own Annot.
      if (a->PropDone(&val)) continue;
      Seg im{ip, it.key()};
      if (!Eval(n->unevaluated_properties, val, &k, &im, nullptr,
                errs != nullptr ? &ue : nullptr)) {
        if (errs == nullptr) return false;
        ok = false;
        names.push_back(it.key());
      }
    }
    // The keyword has now looked at what was left, so an enclosing unevaluatedProperties finds
    // nothing more to do. The flag makes the individual marks unnecessary.
    a->all_props = true;
    a->props.clear();
    // Names are gathered only when there is a failure list, so errs is not null in this block.
    if (!names.empty()) {
      Failure f =
          Make(n, "unevaluatedProperties", kp, ip,
               (names.size() == 1 ? "the property " : "the properties ") + JoinQuoted(names) +
                   (names.size() == 1 ? " is" : " are") + " not allowed here",
               std::move(ue));
      f.properties = std::move(names);
      errs->push_back(std::move(f));
    }
  }
  return ok;
}

bool Evaluator::Array(const Node* n, const json& v, const Seg* kp, const Seg* ip, Annot* a,
                      Errs* errs) {
  bool ok = true;
  size_t size = v.size();
  Errs sub;
  Errs* se = errs != nullptr ? &sub : nullptr;
  if (!n->prefix_items.empty()) {
    const char* kw = n->draft07 ? "items" : "prefixItems";
    Seg k{kp, kw};
    // Positions beyond the end of a shorter array are not checked; a minimum length is the job of
    // minItems.
    size_t upto = std::min(size, n->prefix_items.size());
    for (size_t i = 0; i < upto; ++i) {
      Seg ki{&k, {}, i, true};
      Seg ii{ip, {}, i, true};
      if (!Eval(n->prefix_items[i], v[i], &ki, &ii, nullptr, se)) {
        if (errs == nullptr) return false;
        ok = false;
      }
    }
    // Keeps the larger count, since a subschema applied in place may have covered more: 3 from an
    // allOf branch stays 3 when this list covers 2.
    if (a != nullptr) a->prefix = std::max(a->prefix, upto);
    if (!sub.empty()) {
      errs->push_back(Make(n, kw, kp, ip, "some items do not match their schemas", std::move(sub)));
      sub.clear();
    }
  }
  if (n->items != nullptr) {
    // In draft 7 the list of schemas by position is "items" itself, and the schema for the rest is
    // then "additionalItems".
    const char* kw = n->draft07 && !n->prefix_items.empty() ? "additionalItems" : "items";
    Seg k{kp, kw};
    // Starts after the positions that have their own schema, or at 0 if there are none.
    for (size_t i = n->prefix_items.size(); i < size; ++i) {
      Seg ii{ip, {}, i, true};
      if (!Eval(n->items, v[i], &k, &ii, nullptr, se)) {
        if (errs == nullptr) return false;
        ok = false;
      }
    }
    // If no item lies beyond the prefix, the prefix count already says it all.
    if (a != nullptr && size > n->prefix_items.size()) a->all_items = true;
    if (!sub.empty()) {
      errs->push_back(
          Make(n, kw, kp, ip, "some items do not match the items schema", std::move(sub)));
      sub.clear();
    }
  }
  if (n->contains != nullptr) {
    Seg k{kp, "contains"};
    // Without minContains one match is needed; an explicit 0 lets an array without matches pass.
    int64_t min = n->min_contains >= 0 ? n->min_contains : 1;
    int64_t matches = 0;
    // Counting may stop at the minimum unless maxContains needs the full number or the annotations
    // need each matching item. With a minimum of 1 and the first match at index 1, index 2 is not
    // looked at.
    bool need_all = a != nullptr || n->max_contains >= 0;
    for (size_t i = 0; i < size; ++i) {
      Seg ii{ip, {}, i, true};
      // An item that does not match is no failure by itself, so nothing is collected for it.
      if (Eval(n->contains, v[i], &k, &ii, nullptr, nullptr)) {
        ++matches;
        if (a != nullptr) a->MarkItem(i, size);
        if (!need_all && matches >= min) break;
      }
    }
    if (matches < min) {
      if (errs == nullptr) return false;
      ok = false;
      const char* kw = n->min_contains >= 0 ? "minContains" : "contains";
      errs->push_back(Make(n, kw, kp, ip,
                           n->min_contains >= 0
                               ? "the array holds " + std::to_string(matches) +
                                     " matching items, fewer than " + std::to_string(min)
                               : std::string("the array holds no item that matches")));
    }
    if (n->max_contains >= 0 && matches > n->max_contains) {
      if (errs == nullptr) return false;
      ok = false;
      errs->push_back(Make(n, "maxContains", kp, ip,
                           "the array holds " + std::to_string(matches) +
                               " matching items, more than " + std::to_string(n->max_contains)));
    }
  }
  if (n->unevaluated_items != nullptr) {
    Seg k{kp, "unevaluatedItems"};
    for (size_t i = 0; i < size; ++i) {
      // Skips items covered by the prefix, items or contains marks, including those merged from
      // subschemas applied in place. As with the properties, a must not be null.
      if (a->ItemDone(i)) continue;
      Seg ii{ip, {}, i, true};
      if (!Eval(n->unevaluated_items, v[i], &k, &ii, nullptr, se)) {
        if (errs == nullptr) return false;
        ok = false;
      }
    }
    // Tells an enclosing unevaluatedItems that no items are left for it.
    a->all_items = true;
    if (!sub.empty()) {
      errs->push_back(
          Make(n, "unevaluatedItems", kp, ip, "some items are not allowed here", std::move(sub)));
    }
  }
  return ok;
}

}  // namespace
}  // namespace detail

// Returns nothing for a valid value, otherwise a root failure with at least one cause, except that
// a schema with no root gives a single failure without causes.
std::optional<Failure> Schema::Validate(const nlohmann::json& instance) const {
  if (root_ == nullptr) {
    Failure f;
    f.message = "no schema was compiled";
    return f;
  }
  if (IsValid(instance)) return std::nullopt;
  detail::Evaluator ev(detail::kMaxStepsWithTree);
  std::vector<Failure> errs;
  // The null paths stand for the root of both schema and instance. No annotations are requested,
  // since there is no enclosing schema to use them.
  bool ok = ev.Eval(root_, instance, nullptr, nullptr, nullptr, &errs);
  // The value was already refused, so a failure must come back even if this run records none. That
  // can happen when a limit is hit under "not", where no list is passed and the exhausted branch
  // counts as not matching.
  if (ok || errs.empty()) {
    Failure f;
    f.schema_location = location_;
    f.message = "the validation takes more steps or nests deeper than a value may";
    errs.push_back(std::move(f));
  }
  // The root failure carries no keyword of its own; it only gathers the failures of the top schema
  // under one node.
  Failure root;
  root.schema_location = location_;
  root.message = "the value does not match the schema";
  root.causes = std::move(errs);
  return root;
}

}  // namespace tallyvet::jsonschema
