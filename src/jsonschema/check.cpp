// The fast path: whether a value is valid, without a failure tree.
//
// Every answer goes through here, so the evaluation keeps no state on the heap: the dynamic scope
// is a chain of frames on the stack (and only tracked when some $dynamicRef needs it), locations
// are never built, and annotations are gathered only under unevaluatedItems/unevaluatedProperties.
// What can be known from the schema alone was worked out at compile time (PrepareFastPath): which
// kinds of value a subschema can accept at all, and which groups of checks each kind meets.
// The result must equal the verdict of the tree evaluator (validate.cpp) on every value.
#include <algorithm>
#include <cstring>

#include "jsonschema/internal.h"
#include "jsonschema/jsonschema.h"

namespace tallyvet::jsonschema::detail {

uint16_t KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return kKindNull;
    case json::value_t::boolean: return kKindBoolean;
    case json::value_t::object: return kKindObject;
    case json::value_t::array: return v.empty() ? kKindEmptyArray : kKindArray;
    case json::value_t::string: return kKindString;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return kKindIntegral;
    case json::value_t::number_float: return IsIntegral(v) ? kKindIntegral : kKindFraction;
    default: return kKindOther;
  }
}

namespace {

uint16_t KindsOfTypes(uint8_t types) {
  uint16_t k = 0;
  if (types & kNull) k |= kKindNull;
  if (types & kBoolean) k |= kKindBoolean;
  if (types & kObject) k |= kKindObject;
  if (types & kArray) k |= kKindArray | kKindEmptyArray;
  if (types & kString) k |= kKindString;
  if (types & kNumber) k |= kKindIntegral | kKindFraction;
  if (types & kInteger) k |= kKindIntegral;
  return k;
}

// What the keywords of n alone allow ("type", "const", "enum").
uint16_t OwnKinds(const Node& n) {
  if (n.is_bool) return n.bool_value ? kAnyKind : 0;
  uint16_t k = kAnyKind;
  if (n.types != 0) k &= KindsOfTypes(n.types);
  if (n.has_const) k &= KindOf(n.const_);
  if (n.has_enum) {
    uint16_t e = 0;
    for (const json& v : n.enum_) e |= KindOf(v);
    k &= e;
  }
  return k;
}

uint16_t Narrowed(const Node& n, uint16_t own) {
  uint16_t k = own;
  if (n.ref != nullptr) k &= n.ref->accepts;
  if (n.dynamic_ref != nullptr && n.dynamic_anchor.empty()) k &= n.dynamic_ref->accepts;
  for (const Node* s : n.all_of) k &= s->accepts;
  if (!n.any_of.empty()) {
    uint16_t u = 0;
    for (const Node* s : n.any_of) u |= s->accepts;
    k &= u;
  }
  if (!n.one_of.empty()) {
    uint16_t u = 0;
    for (const Node* s : n.one_of) u |= s->accepts;
    k &= u;
  }
  if (n.if_ != nullptr && n.then_ != nullptr && n.else_ != nullptr) {
    k &= n.then_->accepts | n.else_->accepts;
  }
  return k;
}

bool Rejects(const Node* n, unsigned k) { return ((n->accepts >> k) & 1) == 0; }
// Accepts a value of kind k as it is: nothing to evaluate, no annotations.
bool Passes(const Node* n, unsigned k) { return !Rejects(n, k) && n->work[k] == 0; }
bool PassesOrAbsent(const Node* n, unsigned k) { return n == nullptr || Passes(n, k); }

// Whether the in-place applicators of n hold for every value of kind k without evaluating
// anything (given what is known of the subschemas so far).
bool InPlacePasses(const Node& n, unsigned k) {
  if (n.dynamic_ref != nullptr && (!n.dynamic_anchor.empty() || !Passes(n.dynamic_ref, k))) {
    return false;
  }
  if (n.ref != nullptr && !Passes(n.ref, k)) return false;
  for (const Node* s : n.all_of) {
    if (!Passes(s, k)) return false;
  }
  if (!n.any_of.empty()) {
    // One subschema that passes decides; the others must not be able to add annotations.
    bool one = false;
    for (const Node* s : n.any_of) {
      if (Passes(s, k)) {
        one = true;
      } else if (!Rejects(s, k)) {
        return false;
      }
    }
    if (!one) return false;
  }
  if (!n.one_of.empty()) {
    size_t passing = 0;
    for (const Node* s : n.one_of) {
      if (Passes(s, k)) {
        ++passing;
      } else if (!Rejects(s, k)) {
        return false;
      }
    }
    if (passing != 1) return false;
  }
  if (n.not_ != nullptr && !Rejects(n.not_, k)) return false;
  if (n.if_ != nullptr) {
    if (Passes(n.if_, k)) {
      if (!PassesOrAbsent(n.then_, k)) return false;
    } else if (Rejects(n.if_, k)) {
      if (!PassesOrAbsent(n.else_, k)) return false;
    } else {
      return false;
    }
  }
  if (!n.dependent_schemas.empty() && k == 2) return false;
  return true;
}

bool HasInPlace(const Node& n, unsigned k) {
  return n.ref != nullptr || n.dynamic_ref != nullptr || !n.all_of.empty() || !n.any_of.empty() ||
         !n.one_of.empty() || n.not_ != nullptr || n.if_ != nullptr ||
         (!n.dependent_schemas.empty() && k == 2);
}

uint16_t WorkFor(const Node& n, unsigned k, bool in_place) {
  if (n.is_bool) return 0;
  uint16_t w = 0;
  if (n.has_const || n.has_enum) w |= kWorkValues;
  switch (k) {
    case 2:
      if (n.max_properties >= 0 || n.min_properties >= 0 || !n.dependent_required.empty() ||
          (!n.required.empty() && !n.required_in_properties)) {
        w |= kWorkObjectChecks;
      }
      if (!n.properties.empty() || !n.pattern_properties.empty() ||
          n.additional_properties != nullptr || n.property_names != nullptr ||
          n.unevaluated_properties != nullptr) {
        w |= kWorkMembers;
      }
      break;
    case 3:
    case 8:
      if (n.max_items >= 0 || n.min_items >= 0 || n.unique_items) w |= kWorkArrayChecks;
      if (k == 3 ? n.has_array : n.contains != nullptr) w |= kWorkItems;
      break;
    case 4:
      if (n.max_length >= 0 || n.min_length >= 0 || n.pattern || n.format != Format::kNone ||
          n.content_base64 || n.content_json) {
        w |= kWorkStrings;
      }
      break;
    case 5:
    case 6:
      if (n.multiple_of || n.maximum || n.exclusive_maximum || n.minimum || n.exclusive_minimum) {
        w |= kWorkNumbers;
      }
      break;
    default: break;
  }
  if (in_place) w |= kWorkInPlace;
  if (n.collects && (w & (kWorkInPlace | kWorkMembers | kWorkItems)) != 0) w |= kWorkCollects;
  return w;
}

// The schema an evaluation of n comes down to (see Node::forward).
const Node* Target(const Node* n) { return n->forward != nullptr ? n->forward : n; }

// n as a slot check's schema: null when it accepts every value as it is.
const Node* SlotSchema(const Node* n) {
  const Node* t = Target(n);
  if (t->accepts != kAnyKind) return n;
  for (unsigned k = 0; k < kKinds; ++k) {
    if (t->work[k] != 0) return n;
  }
  return nullptr;
}

// The schema n comes down to when "const" and "enum" alone decide it: it accepts exactly the
// kinds of their values, and checks nothing else on them. Null otherwise.
const Node* ValuesOnly(const Node* n) {
  const Node* t = Target(n);
  if (t->is_bool || (!t->has_const && !t->has_enum)) return nullptr;
  uint16_t kinds = kAnyKind;
  if (t->has_const) kinds &= KindOf(t->const_);
  if (t->has_enum) {
    uint16_t e = 0;
    for (const json& v : t->enum_) e |= KindOf(v);
    kinds &= e;
  }
  if (t->accepts != kinds) return nullptr;
  for (unsigned k = 0; k < kKinds; ++k) {
    if (((kinds >> k) & 1) != 0 && t->work[k] != kWorkValues) return nullptr;
  }
  return t;
}

uint8_t InPlaceOps(const Node& n) {
  uint8_t ops = 0;
  if (n.ref != nullptr) ops |= kOpRef;
  if (n.dynamic_ref != nullptr) ops |= kOpDynamicRef;
  if (!n.all_of.empty()) ops |= kOpAllOf;
  if (!n.any_of.empty()) ops |= kOpAnyOf;
  if (!n.one_of.empty()) ops |= kOpOneOf;
  if (n.not_ != nullptr) ops |= kOpNot;
  if (n.if_ != nullptr) ops |= kOpIf;
  if (!n.dependent_schemas.empty()) ops |= kOpDependentSchemas;
  return ops;
}

// An allOf subschema of `from` whose applicators can be applied in its place: it checks nothing
// itself, gathers no annotations and stays in the same resource.
bool Liftable(const Node& s, const Node& from) {
  if (s.is_bool || s.collects || s.resource != from.resource || s.dynamic_ref != nullptr ||
      OwnKinds(s) != kAnyKind) {
    return false;
  }
  for (unsigned k = 0; k < kKinds; ++k) {
    if (WorkFor(s, k, false) != 0) return false;
  }
  return true;
}

void AddApplies(Node& to, const Node& n, bool lift, int depth) {
  if (n.ref != nullptr) to.applies.push_back({kOpRef, n.ref});
  if (n.dynamic_ref != nullptr) to.applies.push_back({kOpDynamicRef, &n});
  for (const Node* s : n.all_of) {
    // allOf cannot form a cycle (the compiler refuses one); the bound is a safeguard.
    if (lift && depth < 16 && Liftable(*s, n)) {
      AddApplies(to, *s, lift, depth + 1);
    } else {
      to.applies.push_back({kOpAllOf, s});
    }
  }
  if (!n.any_of.empty()) to.applies.push_back({kOpAnyOf, &n});
  if (!n.one_of.empty()) to.applies.push_back({kOpOneOf, &n});
  if (n.not_ != nullptr) to.applies.push_back({kOpNot, n.not_});
  // Without annotations to gather, "if" matters only through "then" or "else".
  if (n.if_ != nullptr && (n.then_ != nullptr || n.else_ != nullptr)) {
    to.applies.push_back({kOpIf, &n});
  }
  if (!n.dependent_schemas.empty()) to.applies.push_back({kOpDependentSchemas, &n});
}

}  // namespace

void PrepareFastPath(Program& p) {
  std::vector<uint16_t> own;
  own.reserve(p.nodes.size());
  for (Node& n : p.nodes) {
    own.push_back(OwnKinds(n));
    n.accepts = own.back();
    n.closed = n.additional_properties != nullptr && n.additional_properties->is_bool &&
               !n.additional_properties->bool_value && n.pattern_properties.empty() &&
               n.property_names == nullptr;
    if (!n.dynamic_anchor.empty()) p.dynamic_scope = true;
    n.in_place_ops = InPlaceOps(n);
  }
  // The greatest solution of accepts = own & what the subschemas accept: start from what each
  // schema allows by itself and narrow until nothing changes (references may form cycles).
  for (bool changed = true; changed;) {
    changed = false;
    size_t i = 0;
    for (Node& n : p.nodes) {
      uint16_t k = Narrowed(n, own[i++]);
      if (k != n.accepts) {
        n.accepts = k;
        changed = true;
      }
    }
  }
  // The work, starting from "every in-place applicator must be evaluated" and dropping it where
  // the subschemas are found to pass as they are; a cycle of references keeps its work.
  for (Node& n : p.nodes) {
    for (unsigned k = 0; k < kKinds; ++k) n.work[k] = WorkFor(n, k, !n.is_bool && HasInPlace(n, k));
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (Node& n : p.nodes) {
      for (unsigned k = 0; k < kKinds; ++k) {
        if ((n.work[k] & kWorkInPlace) == 0 || !InPlacePasses(n, k)) continue;
        n.work[k] = WorkFor(n, k, false);
        changed = true;
      }
    }
  }
  // Forwarding: a schema whose only keyword the fast path checks is one $ref, or an allOf of one
  // subschema. Not where the dynamic scope is tracked: entering a resource through $ref matters.
  if (!p.dynamic_scope) {
    auto only_target = [&](const Node& n) -> const Node* {
      if (n.is_bool || n.dynamic_ref != nullptr || !n.any_of.empty() || !n.one_of.empty() ||
          n.not_ != nullptr || n.if_ != nullptr || !n.dependent_schemas.empty() || n.collects ||
          OwnKinds(n) != kAnyKind) {
        return nullptr;
      }
      for (unsigned k = 0; k < kKinds; ++k) {
        if (WorkFor(n, k, false) != 0) return nullptr;
      }
      if (n.ref != nullptr && n.all_of.empty()) return n.ref;
      if (n.ref == nullptr && n.all_of.size() == 1) return n.all_of[0];
      return nullptr;
    };
    for (Node& n : p.nodes) {
      const Node* t = only_target(n);
      // $ref and allOf cannot form a cycle (the compiler refuses one); the bound is a safeguard.
      for (int hops = 0; t != nullptr && hops < 64; ++hops) {
        n.forward = t;
        t = only_target(*t);
      }
    }
  }
  // Slots: the schemas written in place under an owner (not reached through $ref, which may be
  // shared) that name only properties the owner names, or require only such names.
  for (Node& owner : p.nodes) {
    if (owner.is_bool || owner.properties.empty() || owner.properties.size() > kMaxSlots) continue;
    std::vector<const Node*> stack{&owner};
    while (!stack.empty()) {
      const Node* cur = stack.back();
      stack.pop_back();
      for (const Node* c : cur->all_of) stack.push_back(c);
      for (const Node* c : cur->any_of) stack.push_back(c);
      for (const Node* c : cur->one_of) stack.push_back(c);
      for (const Node* c : {cur->not_, cur->if_, cur->then_, cur->else_}) {
        if (c != nullptr) stack.push_back(c);
      }
      if (cur == &owner) continue;
      Node& d = const_cast<Node&>(*cur);  // every node lives in p.nodes, which is ours to fill
      if (d.is_bool || (d.properties.empty() && d.required.empty()) || d.slot_owner != nullptr ||
          d.closed || !d.pattern_properties.empty() || d.additional_properties != nullptr ||
          d.property_names != nullptr || d.unevaluated_properties != nullptr) {
        continue;
      }
      auto slot = [&](const std::string& name) -> int {
        const NamedNode* o = owner.FindProperty(name);
        return o == nullptr ? -1 : static_cast<int>(o - owner.properties.data());
      };
      std::vector<Node::SlotCheck> checks;
      for (const NamedNode& prop : d.properties) {
        int at = slot(prop.name);
        if (at < 0) break;
        checks.push_back({SlotSchema(prop.node), ValuesOnly(prop.node), static_cast<uint8_t>(at),
                          prop.required});
      }
      if (checks.size() != d.properties.size()) continue;
      // Required names beyond the properties: present in the match, or looked up as before.
      bool required_in_slots = true;
      if (!d.required_in_properties) {
        std::vector<Node::SlotCheck> more;
        for (const std::string& r : d.required) {
          int at = slot(r);
          if (at < 0) {
            required_in_slots = false;
            break;
          }
          if (d.FindProperty(r) == nullptr) {
            more.push_back({nullptr, nullptr, static_cast<uint8_t>(at), true});
          } else {
            // Both a property and required: its check says so.
            checks[static_cast<size_t>(d.FindProperty(r) - d.properties.data())].required = true;
          }
        }
        if (required_in_slots) checks.insert(checks.end(), more.begin(), more.end());
      }
      if (d.properties.empty() && !required_in_slots) continue;
      if (!required_in_slots) {
        for (size_t j = 0; j < d.properties.size(); ++j)
          checks[j].required = d.properties[j].required;
      }
      d.slot_owner = &owner;
      d.slot_checks = std::move(checks);
      d.slot_leaves = d.work[2] & kWorkLeaves;
      // The object checks were the required names alone, and the slot checks cover them.
      if (required_in_slots && d.max_properties < 0 && d.min_properties < 0 &&
          d.dependent_required.empty()) {
        d.slot_leaves &= static_cast<uint16_t>(~kWorkObjectChecks);
      }
      owner.slot_provider = true;
    }
  }
  // The lists of applicators, allOf subschemas without checks of their own taken in (not where
  // the dynamic scope is tracked: each schema's frame enters its resource).
  for (Node& n : p.nodes) {
    if (!n.is_bool) AddApplies(n, n, !p.dynamic_scope, 0);
  }
  for (Node& d : p.nodes) {
    if (d.slot_owner == nullptr || ((d.accepts >> 2) & 1) == 0 || d.slot_leaves != 0 ||
        (d.work[2] & ~(kWorkLeaves | kWorkMembers)) != 0) {
      continue;
    }
    d.slot_test = std::all_of(
        d.slot_checks.begin(), d.slot_checks.end(),
        [](const Node::SlotCheck& c) { return c.node == nullptr || c.values != nullptr; });
  }
}

namespace {

// The order of std::string (bytes compared unsigned, then lengths), without a call: member names
// are short. Words are compared as big-endian numbers; the last word may overlap the one before
// (its first bytes are then equal already).
inline int CompareNames(const std::string& a, const std::string& b) {
  const char* x = a.data();
  const char* y = b.data();
  size_t n = std::min(a.size(), b.size());
  auto words = [&](size_t at, auto zero) -> int {
    decltype(zero) u, w;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&w, y + at, sizeof w);
    if (u == w) return 0;
    if constexpr (sizeof u == 8) {
      return __builtin_bswap64(u) < __builtin_bswap64(w) ? -1 : 1;
    } else {
      return __builtin_bswap32(u) < __builtin_bswap32(w) ? -1 : 1;
    }
  };
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (int c = words(i, uint64_t{0}); c != 0) return c;
    }
    if (i < n) {
      if (int c = words(n - 8, uint64_t{0}); c != 0) return c;
    }
  } else if (n >= 4) {
    if (int c = words(0, uint32_t{0}); c != 0) return c;
    if (int c = words(n - 4, uint32_t{0}); c != 0) return c;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i])
        return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]) ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The members of an object in order. libstdc++ steps a map iterator with an out-of-line call
// (and through the PLT); here the step is the same walk of the tree, inlined, since the members
// are stepped through for every object of every answer.
class MemberWalk {
 public:
  using Iter = json::object_t::const_iterator;
  explicit MemberWalk(const json::object_t& o) : at_(o.begin()), end_(o.end()) {}
  bool Done() const { return at_ == end_; }
  const std::string& Key() const { return at_->first; }
  const json& Value() const { return at_->second; }
  void Next() {
#if defined(__GLIBCXX__)
    at_._M_node = Successor(at_._M_node);
#else
    ++at_;
#endif
  }

 private:
#if defined(__GLIBCXX__)
  // _Rb_tree_increment: the leftmost node of the right subtree, else the first ancestor reached
  // from its left; from the last node that is the header (the end).
  static std::_Rb_tree_node_base::_Const_Base_ptr Successor(
      std::_Rb_tree_node_base::_Const_Base_ptr x) {
    if (x->_M_right != nullptr) {
      x = x->_M_right;
      while (x->_M_left != nullptr) x = x->_M_left;
      return x;
    }
    std::_Rb_tree_node_base::_Const_Base_ptr y = x->_M_parent;
    while (x == y->_M_right) {
      x = y;
      y = y->_M_parent;
    }
    return x->_M_right != y ? y : x;
  }
#endif
  Iter at_;
  const Iter end_;
};

// JsonEqual, with the common cases of "const" and "enum" decided in place.
[[gnu::always_inline]] inline bool Equal(const json& a, const json& b) {
  if (a.type() == b.type()) {
    switch (a.type()) {
      case json::value_t::string:
        return *a.get_ptr<const std::string*>() == *b.get_ptr<const std::string*>();
      case json::value_t::boolean: return *a.get_ptr<const bool*>() == *b.get_ptr<const bool*>();
      case json::value_t::null: return true;
      case json::value_t::number_integer:
        return *a.get_ptr<const json::number_integer_t*>() ==
               *b.get_ptr<const json::number_integer_t*>();
      default: break;
    }
  }
  return JsonEqual(a, b);
}

class Checker {
 public:
  explicit Checker(bool dynamic_scope) : dynamic_scope_(dynamic_scope) {}

  // The evaluation ran out of steps or depth: the value is refused whatever the result says
  // (an exhausted branch under "not" would otherwise count as a success).
  bool Exhausted() const { return exhausted_; }

  // Whether v is valid under n. What the compiled schema decides by the kind of v alone is
  // decided here; checks that evaluate no subschema run without the bookkeeping of a frame.
  [[gnu::always_inline]] bool Eval(const Node* n, const json& v, Annot* a) {
    if (n->forward != nullptr) n = n->forward;
    unsigned k = KindIndex(v);
    if (((n->accepts >> k) & 1) == 0) return false;
    uint16_t w = n->work[k];
    if (w == 0) return true;
    if ((w & ~kWorkLeaves) == 0) return Leaves(n, v, w);
    if ((w & ~(kWorkLeaves | kWorkMembers)) == 0 && slots_ != nullptr && slots_->object == &v &&
        n->slot_owner == slots_->owner && a == nullptr) {
      // The members are at hand, and the owner's frame bounds the recursion.
      return (n->slot_leaves == 0 || Leaves(n, v, n->slot_leaves)) &&
             SlotMembers(n, slots_->values);
    }
    return Frame(n, v, w, a);
  }

 private:
  struct Scope {
    const Resource* resource;
    const Scope* up;
  };

  bool Frame(const Node* n, const json& v, uint16_t w, Annot* a);
  // A frame that enters the dynamic scope or gathers annotations.
  bool Enter(const Node* n, const json& v, uint16_t w, Annot* a);
  [[gnu::always_inline]] inline bool Body(const Node* n, const json& v, uint16_t w, Annot* a);
  bool Leaves(const Node* n, const json& v, uint16_t w);
  [[gnu::always_inline]] bool Values(const Node* n, const json& v) {
    if (n->has_const && !Equal(v, n->const_)) return false;
    if (n->has_enum) {
      for (const json& e : n->enum_) {
        if (Equal(v, e)) return true;
      }
      return false;
    }
    return true;
  }
  bool Numbers(const Node* n, const json& v);
  bool Strings(const Node* n, const std::string& s);
  bool ArrayChecks(const Node* n, const json& v);
  bool ObjectChecks(const Node* n, const json& v);
  bool InPlace(const Node* n, const json& v, Annot* a);
  // The in-place applicators when no annotations are gathered.
  [[gnu::always_inline]] inline bool Applies(const Node* n, const json& v);
  // Matches the members against n's properties (and the other member keywords); with `matched`,
  // records each property's member (null when absent) by the property's index.
  bool Members(const Node* n, const json& v, Annot* a, const json** matched = nullptr);
  // Members of a schema whose owner's match is at hand (see Node::slot_owner); with `matched`,
  // passes them on by n's own property indices, as Members does.
  bool SlotMembers(const Node* n, const json* const* values, const json** matched = nullptr);
  // The verdict of a schema that is a slot test (Node::slot_test) on its owner's match.
  [[gnu::always_inline]] bool SlotTest(const Node* n, const json* const* values) {
    if (n->work[2] == 0) return true;
    for (const Node::SlotCheck& c : n->slot_checks) {
      const json* val = values[c.slot];
      if (val == nullptr) {
        if (c.required) return false;
      } else if (c.values != nullptr && !Values(c.values, *val)) {
        return false;
      }
    }
    return true;
  }
  bool Items(const Node* n, const json& v, Annot* a);
  const Node* DynamicTarget(const Node* n) const;

  // The members the owner of slots matched, while it evaluates its in-place subschemas.
  struct Slots {
    const Node* owner;
    const json* object;
    const json* const* values;
  };
  const Slots* slots_ = nullptr;
  const Scope* scope_ = nullptr;
  int depth_ = 0;
  int64_t steps_left_ = kMaxSteps;
  bool exhausted_ = false;
  const bool dynamic_scope_;
};

// A schema that evaluates subschemas: it counts against the step and depth budgets, and enters
// the dynamic scope.
bool Checker::Frame(const Node* n, const json& v, uint16_t w, Annot* a) {
  if (--steps_left_ < 0 || depth_ >= kMaxDepth) {
    exhausted_ = true;
    steps_left_ = 0;  // every later frame fails at once
    return false;
  }
  if ((w & kWorkCollects) != 0 || dynamic_scope_) return Enter(n, v, w, a);
  ++depth_;
  // A schema that only applies others (to this kind of value) goes to them straight away.
  bool ok = w == kWorkInPlace && a == nullptr ? Applies(n, v) : Body(n, v, w, a);
  --depth_;
  return ok;
}

bool Checker::Enter(const Node* n, const json& v, uint16_t w, Annot* a) {
  ++depth_;
  const Scope* saved = scope_;
  Scope frame{n->resource, scope_};
  if (dynamic_scope_ && (scope_ == nullptr || scope_->resource != n->resource)) scope_ = &frame;
  bool ok;
  if (w & kWorkCollects) {
    // Unevaluated keywords see only what this schema and its in-place subschemas evaluated.
    Annot local;
    ok = Body(n, v, w, &local);
    if (ok && a != nullptr) a->Merge(local);
  } else {
    ok = Body(n, v, w, a);
  }
  scope_ = saved;
  --depth_;
  return ok;
}

bool Checker::Body(const Node* n, const json& v, uint16_t w, Annot* a) {
  if ((w & kWorkLeaves) != 0 && !Leaves(n, v, w)) return false;
  if (n->slot_provider && a == nullptr &&
      (w & (kWorkInPlace | kWorkMembers)) == (kWorkInPlace | kWorkMembers)) {
    // Without annotations the order does not matter: the members first, then the in-place
    // subschemas with the match at hand.
    const json* values[kMaxSlots];
    // A fixed count for the common small owner: stores in place, not a call.
    if (n->properties.size() <= 8) {
      std::fill_n(values, 8, nullptr);
    } else {
      std::fill_n(values, n->properties.size(), nullptr);
    }
    if (!Members(n, v, nullptr, values)) return false;
    const Slots* saved = slots_;
    Slots here{n, &v, values};
    slots_ = &here;
    bool ok = Applies(n, v);
    slots_ = saved;
    return ok;
  }
  if ((w & kWorkInPlace) != 0 && !(a == nullptr ? Applies(n, v) : InPlace(n, v, a))) return false;
  if ((w & kWorkMembers) != 0) return Members(n, v, a);
  if ((w & kWorkItems) != 0) return Items(n, v, a);
  return true;
}

bool Checker::Leaves(const Node* n, const json& v, uint16_t w) {
  if ((w & kWorkValues) != 0 && !Values(n, v)) return false;
  if ((w & kWorkStrings) != 0) return Strings(n, *v.get_ptr<const std::string*>());
  if ((w & kWorkNumbers) != 0) return Numbers(n, v);
  if ((w & kWorkArrayChecks) != 0) return ArrayChecks(n, v);
  if ((w & kWorkObjectChecks) != 0) return ObjectChecks(n, v);
  return true;
}

bool Checker::Numbers(const Node* n, const json& v) {
  if (n->minimum && CompareNumbers(v, *n->minimum) < 0) return false;
  if (n->exclusive_minimum && CompareNumbers(v, *n->exclusive_minimum) <= 0) return false;
  if (n->maximum && CompareNumbers(v, *n->maximum) > 0) return false;
  if (n->exclusive_maximum && CompareNumbers(v, *n->exclusive_maximum) >= 0) return false;
  if (n->multiple_of && !IsMultipleOf(v, *n->multiple_of)) return false;
  return true;
}

bool Checker::Strings(const Node* n, const std::string& s) {
  if (n->min_length >= 0 || n->max_length >= 0) {
    size_t len = CodePoints(s);
    if (n->min_length >= 0 && len < static_cast<uint64_t>(n->min_length)) return false;
    if (n->max_length >= 0 && len > static_cast<uint64_t>(n->max_length)) return false;
  }
  if (n->pattern && !n->pattern->Search(s)) return false;
  if (n->format != Format::kNone && !CheckFormat(n->format, s)) return false;
  if (n->content_base64 || n->content_json) {
    std::string decoded;
    const std::string* text = &s;
    if (n->content_base64) {
      if (!Base64Valid(s, &decoded)) return false;
      text = &decoded;
    }
    if (n->content_json && !json::accept(*text)) return false;
  }
  return true;
}

bool Checker::ArrayChecks(const Node* n, const json& v) {
  int64_t size = static_cast<int64_t>(v.size());
  if (n->min_items >= 0 && size < n->min_items) return false;
  if (n->max_items >= 0 && size > n->max_items) return false;
  size_t a = 0, b = 0;
  if (n->unique_items && size > 1 && FindDuplicate(v, &a, &b)) return false;
  return true;
}

bool Checker::ObjectChecks(const Node* n, const json& v) {
  const json::object_t& o = *v.get_ptr<const json::object_t*>();
  int64_t size = static_cast<int64_t>(o.size());
  if (n->min_properties >= 0 && size < n->min_properties) return false;
  if (n->max_properties >= 0 && size > n->max_properties) return false;
  if (!n->required_in_properties) {
    for (const std::string& r : n->required) {
      if (o.find(r) == o.end()) return false;
    }
  }
  for (const auto& [name, deps] : n->dependent_required) {
    if (o.find(name) == o.end()) continue;
    for (const std::string& d : deps) {
      if (o.find(d) == o.end()) return false;
    }
  }
  return true;
}

const Node* Checker::DynamicTarget(const Node* n) const {
  // The outermost resource of the dynamic scope that declares the anchor wins.
  const Node* target = n->dynamic_ref;
  for (const Scope* s = scope_; s != nullptr; s = s->up) {
    auto it = s->resource->dynamic_anchors.find(n->dynamic_anchor);
    if (it != s->resource->dynamic_anchors.end()) target = it->second;
  }
  return target;
}

bool Checker::InPlace(const Node* n, const json& v, Annot* a) {
  if (a == nullptr) return Applies(n, v);
  const unsigned ops = n->in_place_ops;
  if ((ops & kOpRef) != 0 && !Eval(n->ref, v, a)) return false;
  if ((ops & kOpDynamicRef) != 0) {
    const Node* target = n->dynamic_anchor.empty() ? n->dynamic_ref : DynamicTarget(n);
    if (!Eval(target, v, a)) return false;
  }
  if ((ops & kOpAllOf) != 0) {
    for (const Node* s : n->all_of) {
      if (!Eval(s, v, a)) return false;
    }
  }
  if ((ops & kOpAnyOf) != 0) {
    // Every passing subschema contributes its annotations.
    bool any = false;
    for (const Node* s : n->any_of) {
      Annot t;
      if (Eval(s, v, &t)) {
        any = true;
        a->Merge(t);
      }
    }
    if (!any) return false;
  }
  if ((ops & kOpOneOf) != 0) {
    size_t valid = 0;
    Annot kept;
    for (const Node* s : n->one_of) {
      Annot t;
      if (Eval(s, v, &t)) {
        if (++valid > 1) return false;
        kept = std::move(t);
      }
    }
    if (valid == 0) return false;
    a->Merge(kept);
  }
  if ((ops & kOpNot) != 0 && Eval(n->not_, v, nullptr)) return false;
  if ((ops & kOpIf) != 0) {
    Annot t;
    bool cond = Eval(n->if_, v, &t);
    if (cond) a->Merge(t);
    const Node* branch = cond ? n->then_ : n->else_;
    if (branch != nullptr && !Eval(branch, v, a)) return false;
  }
  if ((ops & kOpDependentSchemas) != 0 && v.is_object()) {
    const json::object_t& o = *v.get_ptr<const json::object_t*>();
    for (const NamedNode& d : n->dependent_schemas) {
      if (o.find(d.name) != o.end() && !Eval(d.node, v, a)) return false;
    }
  }
  return true;
}

bool Checker::Applies(const Node* n, const json& v) {
  for (const Node::Apply& ap : n->applies) {
    const Node* s = ap.node;
    switch (ap.op) {
      case kOpRef:
      case kOpAllOf:
        if (!Eval(s, v, nullptr)) return false;
        break;
      case kOpDynamicRef:
        if (!Eval(s->dynamic_anchor.empty() ? s->dynamic_ref : DynamicTarget(s), v, nullptr)) {
          return false;
        }
        break;
      case kOpAnyOf: {
        bool any = false;
        for (const Node* c : s->any_of) {
          if (Eval(c, v, nullptr)) {
            any = true;
            break;
          }
        }
        if (!any) return false;
        break;
      }
      case kOpOneOf: {
        size_t valid = 0;
        for (const Node* c : s->one_of) {
          if (Eval(c, v, nullptr) && ++valid > 1) return false;
        }
        if (valid == 0) return false;
        break;
      }
      case kOpNot:
        if (Eval(s, v, nullptr)) return false;
        break;
      case kOpIf: {
        const Node* c = s->if_;
        bool cond = c->slot_test && slots_ != nullptr && slots_->object == &v &&
                            c->slot_owner == slots_->owner
                        ? SlotTest(c, slots_->values)
                        : Eval(c, v, nullptr);
        const Node* branch = cond ? s->then_ : s->else_;
        if (branch != nullptr && !Eval(branch, v, nullptr)) return false;
        break;
      }
      case kOpDependentSchemas:
        if (v.is_object()) {
          const json::object_t& o = *v.get_ptr<const json::object_t*>();
          for (const NamedNode& d : s->dependent_schemas) {
            if (o.find(d.name) != o.end() && !Eval(d.node, v, nullptr)) return false;
          }
        }
        break;
    }
  }
  return true;
}

bool Checker::SlotMembers(const Node* n, const json* const* values, const json** matched) {
  if (matched != nullptr) {
    for (size_t j = 0; j < n->properties.size(); ++j) matched[j] = values[n->slot_checks[j].slot];
  }
  for (const Node::SlotCheck& c : n->slot_checks) {
    const json* val = values[c.slot];
    if (val == nullptr) {
      if (c.required) return false;
      continue;
    }
    if (c.values != nullptr) {
      if (!Values(c.values, *val)) return false;
    } else if (c.node != nullptr && !Eval(c.node, *val, nullptr)) {
      return false;
    }
  }
  return true;
}

bool Checker::Members(const Node* n, const json& v, Annot* a, const json** matched_values) {
  if (slots_ != nullptr && slots_->object == &v && n->slot_owner == slots_->owner && a == nullptr) {
    return SlotMembers(n, slots_->values, matched_values);
  }
  const json::object_t& o = *v.get_ptr<const json::object_t*>();
  size_t required_seen = 0;
  if (a == nullptr && n->closed) {
    // Every member must be one of "properties": one merge walk, and the first other name fails.
    auto prop = n->properties.begin();
    const auto prop_end = n->properties.end();
    for (MemberWalk m(o); !m.Done(); m.Next()) {
      const std::string& key = m.Key();
      const json& val = m.Value();
      int c = 1;
      while (prop != prop_end && (c = CompareNames(prop->name, key)) < 0) ++prop;
      if (c != 0) return false;
      required_seen += prop->required;
      if (matched_values != nullptr) matched_values[prop - n->properties.begin()] = &val;
      if (!Eval(prop->node, val, nullptr)) return false;
      ++prop;
    }
  } else if (!n->properties.empty() || !n->pattern_properties.empty() ||
             n->additional_properties != nullptr || n->property_names != nullptr) {
    // Members and "properties" are both sorted by name: one merge walk matches them.
    auto prop = n->properties.begin();
    const auto prop_end = n->properties.end();
    for (MemberWalk m(o); !m.Done(); m.Next()) {
      const std::string& key = m.Key();
      const json& val = m.Value();
      bool matched = false;
      while (prop != prop_end) {
        int c = CompareNames(prop->name, key);
        if (c < 0) {
          ++prop;
          continue;
        }
        if (c == 0) {
          matched = true;
          required_seen += prop->required;
          if (matched_values != nullptr) matched_values[prop - n->properties.begin()] = &val;
          if (!Eval(prop->node, val, nullptr)) return false;
        }
        break;
      }
      for (const PatternNode& pp : n->pattern_properties) {
        if (!pp.re->Search(key)) continue;
        matched = true;
        if (!Eval(pp.node, val, nullptr)) return false;
      }
      if (!matched && n->additional_properties != nullptr) {
        matched = true;
        if (!Eval(n->additional_properties, val, nullptr)) return false;
      }
      if (matched && a != nullptr && !a->all_props) a->props.insert(&val);
      if (n->property_names != nullptr) {
        json name = key;
        if (!Eval(n->property_names, name, nullptr)) return false;
      }
    }
  }
  // The required names were counted among the members (ObjectChecks skipped them).
  if (n->required_in_properties && required_seen != n->required.size()) return false;
  if (n->unevaluated_properties != nullptr) {
    for (const auto& [key, val] : o) {
      if (!a->PropDone(&val) && !Eval(n->unevaluated_properties, val, nullptr)) return false;
    }
    a->all_props = true;
    a->props.clear();
  }
  return true;
}

bool Checker::Items(const Node* n, const json& v, Annot* a) {
  const json::array_t& arr = *v.get_ptr<const json::array_t*>();
  size_t size = arr.size();
  size_t upto = std::min(size, n->prefix_items.size());
  for (size_t i = 0; i < upto; ++i) {
    if (!Eval(n->prefix_items[i], arr[i], nullptr)) return false;
  }
  if (a != nullptr) a->prefix = std::max(a->prefix, upto);
  if (n->items != nullptr) {
    for (size_t i = n->prefix_items.size(); i < size; ++i) {
      if (!Eval(n->items, arr[i], nullptr)) return false;
    }
    if (a != nullptr && size > n->prefix_items.size()) a->all_items = true;
  }
  if (n->contains != nullptr) {
    int64_t min = n->min_contains >= 0 ? n->min_contains : 1;
    int64_t matches = 0;
    bool need_all = a != nullptr || n->max_contains >= 0;
    for (size_t i = 0; i < size; ++i) {
      if (Eval(n->contains, arr[i], nullptr)) {
        ++matches;
        if (a != nullptr) a->MarkItem(i, size);
        if (!need_all && matches >= min) break;
      }
    }
    if (matches < min) return false;
    if (n->max_contains >= 0 && matches > n->max_contains) return false;
  }
  if (n->unevaluated_items != nullptr) {
    for (size_t i = 0; i < size; ++i) {
      if (!a->ItemDone(i) && !Eval(n->unevaluated_items, arr[i], nullptr)) return false;
    }
    a->all_items = true;
  }
  return true;
}

}  // namespace

bool Check(const Program& p, const Node* root, const json& v) {
  Checker c(p.dynamic_scope);
  return c.Eval(root, v, nullptr) && !c.Exhausted();
}

}  // namespace tallyvet::jsonschema::detail

namespace tallyvet::jsonschema {

// Here rather than beside Validate, so the fast path is entered without another call.
bool Schema::IsValid(const nlohmann::json& instance) const {
  if (root_ == nullptr) return false;
  return detail::Check(*program_, root_, instance);
}

}  // namespace tallyvet::jsonschema
