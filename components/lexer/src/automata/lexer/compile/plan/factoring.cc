// Expression factoring.
//
// The tree is rebuilt bottom-up with an explicit stack of frames; a node is
// rewritten once its children are factored. Choices go through the choice
// rules (first byte, first part, last part, repeated exclusion, repeated
// first or last part among some alternatives), intersections through the
// repeat rules. Grouping uses hash maps for lookups only: every list is
// built in alternative order, so no hash order reaches a result.
#include "quenlor/lexer/compile/plan/factoring.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kLargeLiteralChoice = 64;
constexpr std::uint64_t kLargeRepeatMax = kVirtualRepeatMaxThreshold;  // 4096
constexpr std::uint64_t kMaxUnrolledRepeatStates = 100000;
constexpr std::uint64_t kMaxUnrolledRepeatTransitions = 1000000;

Expr literal(std::vector<std::uint8_t> bytes) { return Expr(Expr::U8Seq{std::move(bytes)}); }
Expr empty_language() { return Expr::u8class(base::U8Set()); }

const Expr::U8Seq* as_literal(const Expr& expr) { return strip_shared(expr).as<Expr::U8Seq>(); }

bool is_large_literal_choice(const std::vector<Expr>& alternatives) {
  return alternatives.size() >= kLargeLiteralChoice &&
         std::all_of(alternatives.begin(), alternatives.end(), [](const Expr& e) { return as_literal(e) != nullptr; });
}

// First (last) part: through `Shared`, the first (last) item of a sequence or
// the expression itself; `Epsilon` and an empty sequence have none.
const Expr* head_part(const Expr& expr) {
  const Expr& e = strip_shared(expr);
  if (const auto* seq = e.as<Expr::Seq>()) return seq->items.empty() ? nullptr : &seq->items.front();
  if (e.as<Expr::Epsilon>() != nullptr) return nullptr;
  return &e;
}
const Expr* tail_part(const Expr& expr) {
  const Expr& e = strip_shared(expr);
  if (const auto* seq = e.as<Expr::Seq>()) return seq->items.empty() ? nullptr : &seq->items.back();
  if (e.as<Expr::Epsilon>() != nullptr) return nullptr;
  return &e;
}

// Grouping of parts by value without copying them into the keys. The hash
// looks one level deep and at the first bytes of literals only: parts are
// often whole factored sub-choices, and equality decides anyway.
std::size_t shallow_hash(const Expr& e, int depth) {
  std::size_t h = absl::HashOf(e.index());
  if (const auto* seq = e.as<Expr::U8Seq>()) {
    std::uint64_t head = 0;  // the first eight bytes
    for (std::size_t i = 0; i < seq->bytes.size() && i < 8; ++i) head |= std::uint64_t{seq->bytes[i]} << (8 * i);
    return absl::HashOf(h, seq->bytes.size(), head);
  }
  if (const auto* cls = e.as<Expr::U8Class>()) {
    return absl::HashOf(h, cls->set.word(0), cls->set.word(1), cls->set.word(2), cls->set.word(3));
  }
  const std::vector<Expr>* items = nullptr;
  if (const auto* seq = e.as<Expr::Seq>()) items = &seq->items;
  if (const auto* choice = e.as<Expr::Choice>()) items = &choice->items;
  if (items != nullptr) {
    h = absl::HashOf(h, items->size());
    if (depth > 0) {
      for (const Expr& item : *items) h = absl::HashOf(h, shallow_hash(item, depth - 1));
    }
    return h;
  }
  if (const auto* repeat = e.as<Expr::Repeat>()) {
    h = absl::HashOf(h, repeat->min, repeat->max);
    return depth > 0 ? absl::HashOf(h, shallow_hash(*repeat->expr, depth - 1)) : h;
  }
  if (const auto* shared = e.as<Expr::Shared>()) return depth > 0 ? shallow_hash(*shared->expr, depth - 1) : h;
  return h;
}
struct PartHash {
  std::size_t operator()(const Expr* e) const { return shallow_hash(*e, 1); }
};
struct PartEq {
  bool operator()(const Expr* a, const Expr* b) const { return *a == *b; }
};
constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);

// choice_without_first_part (last part) of an alternative the caller gives
// up: a sequence it owns has its items moved out; a shared one is copied.
Expr take_without_part(Expr& alt, bool first) {
  auto* seq = alt.as_mut<Expr::Seq>();
  if (seq == nullptr) return first ? choice_without_first_part(alt) : choice_without_last_part(alt);
  QUENLOR_INVARIANT(!seq->items.empty(), "index out of bounds: the len is 0 but the index is 0");
  std::vector<Expr> rest = std::move(seq->items);
  if (first) {
    rest.erase(rest.begin());
  } else {
    rest.pop_back();
  }
  return seq_from_parts(std::move(rest));
}

class ChoiceFactorer {
 public:
  Expr factor(std::vector<Expr> alts, std::size_t nesting) {
    PartGroups heads;
    PartGroups tails;
    for (;;) {
      const std::size_t n = alts.size();
      if (is_large_literal_choice(alts)) return Expr::choice(std::move(alts));
      if (n == 1) return std::move(alts.front());
      if (n == 0) return Expr::choice({});
      if (nesting >= kMaxChoiceFactorNesting) return Expr::choice(std::move(alts));

      if (auto out = common_first_byte(alts, nesting)) return std::move(*out);
      if (auto out = common_part(alts, nesting, /*first=*/true)) return std::move(*out);
      if (auto out = common_part(alts, nesting, /*first=*/false)) return std::move(*out);
      if (auto out = repeated_exclusion(alts)) return std::move(*out);
      if (subset_part(alts, nesting, /*first=*/true, heads)) {
        tails.valid = false;
        continue;
      }
      if (subset_part(alts, nesting, /*first=*/false, tails)) {
        heads.valid = false;
        continue;
      }
      return Expr::choice(std::move(alts));
    }
  }

 private:
  // The alternatives grouped by first (last) part, in order of first member.
  // A merge by these parts keeps the grouping valid: the merged alternative
  // stands where the group's first member stood and its part is the group's
  // own, so the group shrinks to it and every other alternative keeps its
  // group. A merge by the other end changes the parts, and the grouping is
  // rebuilt.
  struct PartGroups {
    bool valid = false;
    std::vector<std::size_t> member_group;  // per alternative; kNoGroup without a part
    std::vector<std::size_t> group_size;
  };

  std::optional<Expr> common_first_byte(const std::vector<Expr>& alts, std::size_t nesting) {
    const auto* first = as_literal(alts.front());
    if (first == nullptr || first->bytes.empty()) return std::nullopt;
    const std::uint8_t b = first->bytes.front();
    for (const Expr& alt : alts) {
      const auto* lit = as_literal(alt);
      if (lit == nullptr || lit->bytes.empty() || lit->bytes.front() != b) return std::nullopt;
    }
    std::vector<Expr> rests;
    rests.reserve(alts.size());
    for (const Expr& alt : alts) {
      const auto* lit = as_literal(alt);
      QUENLOR_INVARIANT(lit != nullptr, "internal error: entered unreachable code: literal choice was validated above");
      if (lit->bytes.size() == 1) {
        rests.push_back(Expr::epsilon());
      } else {
        rests.push_back(literal({lit->bytes.begin() + 1, lit->bytes.end()}));
      }
    }
    std::vector<Expr> parts;
    parts.push_back(literal({b}));
    parts.push_back(factor(std::move(rests), nesting + 1));
    return seq_from_parts(std::move(parts));
  }

  std::optional<Expr> common_part(std::vector<Expr>& alts, std::size_t nesting, bool first) {
    const Expr* part = first ? head_part(alts.front()) : tail_part(alts.front());
    if (part == nullptr) return std::nullopt;
    for (const Expr& alt : alts) {
      const Expr* other = first ? head_part(alt) : tail_part(alt);
      if (other == nullptr || !(*other == *part)) return std::nullopt;
    }
    Expr shared_part = *part;
    std::vector<Expr> rests;
    rests.reserve(alts.size());
    for (Expr& alt : alts) rests.push_back(take_without_part(alt, first));
    Expr rest = factor(std::move(rests), nesting + 1);
    if (first) {
      std::vector<Expr> items;
      items.push_back(std::move(shared_part));
      items.push_back(std::move(rest));
      return Expr::seq(std::move(items));
    }
    std::vector<Expr> parts;
    parts.push_back(std::move(rest));
    parts.push_back(std::move(shared_part));
    return seq_from_parts(std::move(parts));
  }

  // Exclusions with equal excluded operands merge into one exclusion of the
  // choice of their minuends, placed where the group's first member stood.
  std::optional<Expr> repeated_exclusion(std::vector<Expr>& alts) {
    const auto is_exclusion = [](const Expr& alt) { return strip_shared(alt).as<Expr::Exclude>() != nullptr; };
    if (std::count_if(alts.begin(), alts.end(), is_exclusion) < 2) return std::nullopt;
    absl::flat_hash_map<Expr, std::size_t> group_of;  // excluded operand -> group index
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::optional<std::size_t>> member_group(alts.size());
    for (std::size_t i = 0; i < alts.size(); ++i) {
      const auto* excl = strip_shared(alts[i]).as<Expr::Exclude>();
      if (excl == nullptr) continue;
      const auto [it, inserted] = group_of.try_emplace(strip_shared(*excl->exclude), groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(i);
      member_group[i] = it->second;
    }
    if (std::none_of(groups.begin(), groups.end(), [](const auto& g) { return g.size() >= 2; })) return std::nullopt;
    std::vector<Expr> out;
    for (std::size_t i = 0; i < alts.size(); ++i) {
      if (!member_group[i] || groups[*member_group[i]].size() < 2) {
        out.push_back(std::move(alts[i]));
        continue;
      }
      const auto& group = groups[*member_group[i]];
      if (group.front() != i) continue;
      std::vector<Expr> minuends;
      for (std::size_t m : group) {
        const auto* excl = strip_shared(alts[m]).as<Expr::Exclude>();
        QUENLOR_INVARIANT(excl != nullptr,
                          "internal error: entered unreachable code: repeated exclusion group contains a "
                          "non-exclusion arm");
        minuends.push_back(*excl->expr);
      }
      Expr excluded = *strip_shared(alts[i]).as<Expr::Exclude>()->exclude;
      out.push_back(Expr::exclude(Expr::choice(std::move(minuends)), std::move(excluded)));
    }
    if (out.size() == 1) return std::move(out.front());
    return Expr::choice(std::move(out));
  }

  // Merges the first group of alternatives (at least two, not all) that share
  // a first (last) part; false when there is none. The choice loop calls this
  // once per merged group, so the grouping is kept between calls and the
  // members' remaining items are moved, not copied.
  bool subset_part(std::vector<Expr>& alts, std::size_t nesting, bool first, PartGroups& groups) {
    const std::size_t n = alts.size();
    std::vector<std::size_t>& member_group = groups.member_group;
    std::vector<std::size_t>& group_size = groups.group_size;
    if (!groups.valid) {
      absl::flat_hash_map<const Expr*, std::size_t, PartHash, PartEq> group_of;
      group_size.clear();
      member_group.assign(n, kNoGroup);
      for (std::size_t i = 0; i < n; ++i) {
        const Expr* part = first ? head_part(alts[i]) : tail_part(alts[i]);
        if (part == nullptr) continue;
        const auto [it, inserted] = group_of.try_emplace(part, group_size.size());
        if (inserted) group_size.push_back(0);
        ++group_size[it->second];
        member_group[i] = it->second;
      }
      groups.valid = true;
    }
    QUENLOR_INVARIANT(member_group.size() == n, "part grouping out of step with the alternatives");
    std::size_t chosen = kNoGroup;
    for (std::size_t i = 0; i < n && chosen == kNoGroup; ++i) {
      if (member_group[i] == kNoGroup) continue;
      const std::size_t size = group_size[member_group[i]];
      if (size >= 2 && size < n) chosen = member_group[i];
    }
    if (chosen == kNoGroup) return false;

    std::size_t at = n;
    std::optional<Expr> shared_part;
    std::vector<Expr> rests;
    rests.reserve(group_size[chosen]);
    for (std::size_t m = 0; m < n; ++m) {
      if (member_group[m] != chosen) continue;
      if (at == n) {
        at = m;
        shared_part = *(first ? head_part(alts[m]) : tail_part(alts[m]));
      }
      rests.push_back(take_without_part(alts[m], first));
    }
    Expr rest = factor(std::move(rests), nesting + 1);
    std::vector<Expr> items;
    if (first) {
      items.push_back(std::move(*shared_part));
      items.push_back(std::move(rest));
    } else {
      items.push_back(std::move(rest));
      items.push_back(std::move(*shared_part));
    }
    Expr merged = Expr::seq(std::move(items));

    std::vector<Expr> out;
    out.reserve(n - group_size[chosen] + 1);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == at) {
        out.push_back(std::move(merged));
        member_group[kept++] = chosen;
      } else if (member_group[i] != chosen) {
        out.push_back(std::move(alts[i]));
        member_group[kept++] = member_group[i];
      }
    }
    member_group.resize(kept);
    group_size[chosen] = 1;
    alts = std::move(out);
    return true;
  }
};

// The repeat-base DFA of a body, when one can be built. A body holding a
// group op is not compiled here (it would need a plan of its own).
std::shared_ptr<const DFA> repeat_base(const Expr& body) {
  if (expression_contains_large_bounded_repeat(body) || expr_contains_group_op(body)) return nullptr;
  return cached_direct_bounded_repeat_base_dfa_unconditionally(body, nullptr);
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<std::uint64_t> checked_sum(std::initializer_list<std::uint64_t> terms) {
  std::uint64_t out = 0;
  for (std::uint64_t t : terms) {
    if (__builtin_add_overflow(out, t, &out)) return std::nullopt;
  }
  return out;
}

// P B{min,max} S ∩ P B{min',max'} S' over one body whose repeat base no
// suffix can continue: the counts must agree, so one repeat over the
// intersected range (or nothing) remains.
std::optional<Expr> same_body_delimited_intersection(const Expr& left, const Expr& right) {
  const auto l = delimited_literal_repeat_shape(left);
  if (!l) return std::nullopt;
  const auto r = delimited_literal_repeat_shape(right);
  if (!r) return std::nullopt;
  if (l->max < kLargeRepeatMax && r->max < kLargeRepeatMax) return std::nullopt;
  if (l->prefix != r->prefix) return std::nullopt;
  if (!(strip_shared(*l->body) == strip_shared(*r->body))) return std::nullopt;
  const std::shared_ptr<const DFA> base = repeat_base(*l->body);
  if (!base) return std::nullopt;
  const std::vector<bool> productive = productive_dfa_states(*base);
  const auto continues_body = [&](const std::vector<std::uint8_t>& suffix) {
    if (base->num_states() == 0) return false;
    const auto target = base->step(0, suffix.front());
    return target && productive[*target];
  };
  if (continues_body(l->suffix) || continues_body(r->suffix)) return std::nullopt;

  const std::uint64_t lo = std::max(l->min, r->min);
  const std::uint64_t hi = std::min(l->max, r->max);
  if (hi < lo || l->suffix != r->suffix) return empty_language();
  bool allowed = false;
  if (hi >= kLargeRepeatMax) {
    allowed = lo == 0;
  } else if (hi == 0) {
    allowed = true;
  } else {
    const std::uint64_t affix = l->prefix.size() + l->suffix.size();
    const auto layers = checked_sum({hi, 1});
    const auto states = layers ? checked_mul(*layers, base->num_states()) : std::nullopt;
    const auto state_total = states ? checked_sum({*states, affix}) : std::nullopt;
    const auto body_transitions = checked_mul(hi, base->transition_count());
    const auto transition_total = body_transitions ? checked_sum({*body_transitions, hi, 1, affix}) : std::nullopt;
    allowed = state_total && transition_total && *state_total <= kMaxUnrolledRepeatStates &&
              *transition_total <= kMaxUnrolledRepeatTransitions;
  }
  if (!allowed) return std::nullopt;
  std::vector<Expr> parts;
  if (!l->prefix.empty()) parts.push_back(literal(l->prefix));
  if (hi > 0) parts.push_back(Expr::repeat(*l->body, lo, hi));
  parts.push_back(literal(l->suffix));
  return seq_from_parts(std::move(parts));
}

std::optional<Expr> unit_byte_repeat_intersection(const Expr::Repeat& l, const Expr::Repeat& r) {
  const auto a = exact_unit_byte_language(*l.expr);
  if (!a) return std::nullopt;
  const auto b = exact_unit_byte_language(*r.expr);
  if (!b) return std::nullopt;
  const std::uint64_t lo = std::max(l.min, r.min);
  const std::uint64_t hi = std::min(*l.max, *r.max);
  if (hi < lo) return empty_language();
  const base::U8Set common = a->intersection(*b);
  if (!common.is_empty()) return Expr::repeat(Expr::u8class(common), lo, hi);
  return lo == 0 ? Expr::epsilon() : empty_language();
}

std::optional<Expr> large_same_body_repeat_intersection(const Expr::Repeat& l, const Expr::Repeat& r) {
  if (l.min == 0 && r.min == 0) return std::nullopt;
  if (*l.max < kLargeRepeatMax && *r.max < kLargeRepeatMax) return std::nullopt;
  if (!(strip_shared(*l.expr) == strip_shared(*r.expr))) return std::nullopt;
  if (!repeat_base(*l.expr)) return std::nullopt;
  const std::uint64_t lo = std::max(l.min, r.min);
  const std::uint64_t hi = std::min(*l.max, *r.max);
  if (hi < lo) return empty_language();
  return Expr::repeat(*l.expr, lo, hi);
}

Expr factor_intersection(Expr left, Expr right) {
  if (auto out = same_body_delimited_intersection(left, right)) return std::move(*out);
  const auto* l = strip_shared(left).as<Expr::Repeat>();
  const auto* r = strip_shared(right).as<Expr::Repeat>();
  if (l != nullptr && r != nullptr && l->max && r->max) {
    if (auto out = unit_byte_repeat_intersection(*l, *r)) return std::move(*out);
    if (auto out = large_same_body_repeat_intersection(*l, *r)) return std::move(*out);
  }
  return Expr::intersect(std::move(left), std::move(right));
}

// One node under rewrite: its children in order, and those factored so far.
struct Frame {
  const Expr* expr;
  std::vector<const Expr*> children;
  std::vector<Expr> built;
  std::optional<Expr> done;  // leaves and nodes answered without descending
};

bool is_leaf(const Expr& expr) {
  return expr.as<Expr::U8Seq>() != nullptr || expr.as<Expr::U8Class>() != nullptr ||
         expr.as<Expr::Dfa>() != nullptr || expr.as<Expr::Epsilon>() != nullptr;
}

Frame open_frame(const Expr& expr, const SharedFactorMap* map) {
  Frame frame{&expr, {}, {}, std::nullopt};
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, Expr::Choice>) {
          if (is_large_literal_choice(node.items)) {
            frame.done = expr;
            return;
          }
          for (const Expr& item : node.items) frame.children.push_back(&item);
        } else if constexpr (std::is_same_v<N, Expr::Seq>) {
          for (const Expr& item : node.items) frame.children.push_back(&item);
        } else if constexpr (std::is_same_v<N, Expr::Intersect>) {
          frame.children = {&*node.expr, &*node.intersect};
        } else if constexpr (std::is_same_v<N, Expr::Exclude>) {
          frame.children = {&*node.expr, &*node.exclude};
        } else if constexpr (std::is_same_v<N, Expr::Repeat>) {
          frame.children = {&*node.expr};
        } else if constexpr (std::is_same_v<N, Expr::Shared>) {
          if (map != nullptr && !map->empty()) {
            if (const auto it = map->find(node.expr.get()); it != map->end()) {
              frame.done = Expr(Expr::Shared{it->second});
              return;
            }
          }
          frame.children = {node.expr.get()};
        } else {
          frame.done = expr;  // U8Seq, U8Class, Dfa, Epsilon
        }
      },
      expr.node());
  frame.built.reserve(frame.children.size());
  return frame;
}

Expr close_frame(Frame& frame) {
  if (frame.done) return std::move(*frame.done);
  auto& built = frame.built;
  const Expr& expr = *frame.expr;
  if (expr.as<Expr::Choice>() != nullptr) return ChoiceFactorer().factor(std::move(built), 0);
  if (expr.as<Expr::Seq>() != nullptr) {
    std::vector<Expr> items;
    items.reserve(built.size());
    for (Expr& item : built) {
      if (item.as<Expr::Epsilon>() != nullptr) continue;
      if (auto* seq = item.as_mut<Expr::Seq>()) {
        items.insert(items.end(), std::make_move_iterator(seq->items.begin()),
                     std::make_move_iterator(seq->items.end()));
        continue;
      }
      items.push_back(std::move(item));
    }
    return seq_from_parts(std::move(items));
  }
  if (expr.as<Expr::Intersect>() != nullptr) return factor_intersection(std::move(built[0]), std::move(built[1]));
  if (expr.as<Expr::Exclude>() != nullptr) return Expr::exclude(std::move(built[0]), std::move(built[1]));
  if (const auto* repeat = expr.as<Expr::Repeat>()) return Expr::repeat(std::move(built[0]), repeat->min, repeat->max);
  QUENLOR_INVARIANT(expr.as<Expr::Shared>() != nullptr && built.size() == 1,
                    "internal error: entered unreachable code: factoring frame without a rule");
  return std::move(built[0]);
}

Expr factor_impl(const Expr& root, const SharedFactorMap* map) {
  std::vector<Frame> stack;
  stack.push_back(open_frame(root, map));
  for (;;) {
    Frame& top = stack.back();
    if (!top.done && top.built.size() < top.children.size()) {
      const Expr* child = top.children[top.built.size()];
      if (is_leaf(*child)) {
        top.built.push_back(*child);  // what a frame of its own would give
      } else {
        stack.push_back(open_frame(*child, map));
      }
      continue;
    }
    Expr result = close_frame(top);
    stack.pop_back();
    if (stack.empty()) return result;
    stack.back().built.push_back(std::move(result));
  }
}

}  // namespace

Expr factor_regex_expr(const Expr& expr) { return factor_impl(expr, nullptr); }

Expr factor_regex_expr_with_shared_cache(const Expr& expr, const SharedFactorMap& map) {
  return factor_impl(expr, &map);
}

Expr factor_choice_of_factored(std::vector<Expr> alternatives) {
  return ChoiceFactorer().factor(std::move(alternatives), 0);
}

}  // namespace quenlor::lexer
