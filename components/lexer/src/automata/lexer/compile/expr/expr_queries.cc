// Structural queries over lexer expressions: one recursive walk each, looking
// through `Shared` nodes, stopping at the first item that settles a boolean
// answer. Recursion follows the expression's nesting, which the producers of
// expressions bound.
#include "quenlor/lexer/compile/expr/expr_queries.h"

#include <algorithm>
#include <utility>

#include "automata/lexer/expr_children.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

const Expr& strip_shared(const Expr& expr) {
  const Expr* node = &expr;
  while (const auto* shared = node->as<Expr::Shared>()) node = shared->expr.get();
  return *node;
}

base::U8Set expr_u8set(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  struct Visitor {
    base::U8Set operator()(const Expr::U8Seq& e) const { return base::U8Set::from_bytes(std::span<const std::uint8_t>(e.bytes)); }
    base::U8Set operator()(const Expr::U8Class& e) const { return e.set; }
    base::U8Set operator()(const Expr::Dfa& e) const {
      base::U8Set set;
      for (const DFAState& state : e.dfa->states()) {
        for (const CharTransition& t : state.transitions) set.insert(t.byte);
      }
      return set;
    }
    base::U8Set operator()(const Expr::Intersect& e) const {
      return expr_u8set(*e.expr).intersection(expr_u8set(*e.intersect));
    }
    base::U8Set operator()(const Expr::Seq& e) const { return union_of(e.items); }
    base::U8Set operator()(const Expr::Choice& e) const { return union_of(e.items); }
    base::U8Set operator()(const Expr::Exclude& e) const { return expr_u8set(*e.expr); }
    base::U8Set operator()(const Expr::Repeat& e) const { return expr_u8set(*e.expr); }
    base::U8Set operator()(const Expr::Shared&) const { return {}; }  // stripped above
    base::U8Set operator()(const Expr::Epsilon&) const { return {}; }
    static base::U8Set union_of(const std::vector<Expr>& items) {
      base::U8Set set;
      for (const Expr& item : items) set.union_with(expr_u8set(item));
      return set;
    }
  };
  return std::visit(Visitor{}, node.node());
}

bool expr_accepts_empty(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  struct Visitor {
    bool operator()(const Expr::U8Seq& e) const { return e.bytes.empty(); }
    bool operator()(const Expr::U8Class&) const { return false; }
    bool operator()(const Expr::Dfa& e) const {
      QUENLOR_INVARIANT(e.dfa->num_states() > 0, "index out of bounds: DFA leaf without states");
      return !e.dfa->states()[0].finalizers.is_empty();
    }
    bool operator()(const Expr::Intersect& e) const {
      return expr_accepts_empty(*e.expr) && expr_accepts_empty(*e.intersect);
    }
    bool operator()(const Expr::Seq& e) const {
      for (const Expr& item : e.items) {
        if (!expr_accepts_empty(item)) return false;
      }
      return true;
    }
    bool operator()(const Expr::Choice& e) const {
      for (const Expr& item : e.items) {
        if (expr_accepts_empty(item)) return true;
      }
      return false;
    }
    bool operator()(const Expr::Exclude& e) const {
      return expr_accepts_empty(*e.expr) && !expr_accepts_empty(*e.exclude);
    }
    bool operator()(const Expr::Repeat& e) const { return e.min == 0; }
    bool operator()(const Expr::Shared&) const { return false; }
    bool operator()(const Expr::Epsilon&) const { return true; }
  };
  return std::visit(Visitor{}, node.node());
}

bool expr_is_epsilon_only(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  if (const auto* seq = node.as<Expr::U8Seq>()) return seq->bytes.empty();
  if (const auto* parts = node.as<Expr::Seq>()) {
    for (const Expr& item : parts->items) {
      if (!expr_is_epsilon_only(item)) return false;
    }
    return true;
  }
  return node.as<Expr::Epsilon>() != nullptr;
}

namespace {

bool is_group_op(const Expr& expr) {
  return expr.as<Expr::Intersect>() != nullptr || expr.as<Expr::Exclude>() != nullptr;
}

}  // namespace

bool expr_is_shared(const Expr& expr) {
  if (expr.as<Expr::Shared>() != nullptr) return true;
  bool found = false;
  for_each_expr_child(expr, SharedChildren::Skip, [&](const Expr& child) { found = found || expr_is_shared(child); });
  return found;
}

bool expr_contains_group_op(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  if (is_group_op(node)) return true;
  bool found = false;
  for_each_expr_child(node, SharedChildren::Skip, [&](const Expr& child) { found = found || expr_contains_group_op(child); });
  return found;
}

std::uint64_t group_op_node_count(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  std::uint64_t n = is_group_op(node) ? 1 : 0;
  for_each_expr_child(node, SharedChildren::Skip, [&](const Expr& child) { n += group_op_node_count(child); });
  return n;
}

std::uint64_t expr_structural_size(const Expr& expr) {
  if (const auto* shared = expr.as<Expr::Shared>()) return 1 + expr_structural_size(*shared->expr);
  std::uint64_t n = 1;
  for_each_expr_child(expr, SharedChildren::Skip, [&](const Expr& child) { n += expr_structural_size(child); });
  return n;
}

std::optional<base::U8Set> exact_unit_byte_language(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  if (const auto* seq = node.as<Expr::U8Seq>()) {
    if (seq->bytes.size() != 1) return std::nullopt;
    base::U8Set set;
    set.insert(seq->bytes[0]);
    return set;
  }
  if (const auto* cls = node.as<Expr::U8Class>()) return cls->set;
  if (const auto* both = node.as<Expr::Intersect>()) {
    std::optional<base::U8Set> left = exact_unit_byte_language(*both->expr);
    if (!left) return std::nullopt;
    std::optional<base::U8Set> right = exact_unit_byte_language(*both->intersect);
    if (!right) return std::nullopt;
    return left->intersection(*right);
  }
  if (const auto* choice = node.as<Expr::Choice>()) {
    base::U8Set set;
    for (const Expr& item : choice->items) {
      std::optional<base::U8Set> part = exact_unit_byte_language(item);
      if (!part) return std::nullopt;
      set.union_with(*part);
    }
    return set;
  }
  return std::nullopt;
}

Expr seq_from_parts(std::vector<Expr> parts) {
  if (parts.empty()) return Expr::epsilon();
  if (parts.size() == 1) return std::move(parts[0]);
  return Expr::seq(std::move(parts));
}

namespace {

Expr seq_without_part(const Expr& expr, bool first) {
  const Expr& node = strip_shared(expr);
  const auto* seq = node.as<Expr::Seq>();
  if (seq == nullptr) return Expr::epsilon();
  QUENLOR_INVARIANT(!seq->items.empty(), "index out of bounds: the len is 0 but the index is 0");
  std::vector<Expr> rest(seq->items.begin() + (first ? 1 : 0), seq->items.end() - (first ? 0 : 1));
  return seq_from_parts(std::move(rest));
}

}  // namespace

Expr choice_without_first_part(const Expr& expr) { return seq_without_part(expr, true); }
Expr choice_without_last_part(const Expr& expr) { return seq_without_part(expr, false); }

std::optional<std::vector<Expr>> optional_tail_parts(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  const auto* choice = node.as<Expr::Choice>();
  if (choice == nullptr || choice->items.size() != 2) return std::nullopt;
  const Expr* other;
  if (expr_is_epsilon_only(choice->items[0])) {
    other = &choice->items[1];
  } else if (expr_is_epsilon_only(choice->items[1])) {
    other = &choice->items[0];
  } else {
    return std::nullopt;
  }
  if (const auto* seq = other->as<Expr::Seq>()) return seq->items;
  if (const auto* shared = other->as<Expr::Shared>()) {
    if (std::optional<std::vector<Expr>> inner = optional_tail_parts(*shared->expr)) return inner;
    return std::vector<Expr>{*shared->expr};
  }
  return std::vector<Expr>{*other};
}

namespace {

bool surely_nullable(const Expr& expr, std::uint32_t& budget, int depth) {
  if (depth == 0 || budget == 0) return false;
  --budget;
  if (expr.as<Expr::Epsilon>()) return true;
  if (const auto* seq = expr.as<Expr::U8Seq>()) return seq->bytes.empty();
  if (const auto* shared = expr.as<Expr::Shared>()) return surely_nullable(*shared->expr, budget, depth - 1);
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    return repeat->min == 0 || surely_nullable(*repeat->expr, budget, depth - 1);
  }
  if (const auto* seq = expr.as<Expr::Seq>()) {
    return std::all_of(seq->items.begin(), seq->items.end(),
                       [&](const Expr& e) { return surely_nullable(e, budget, depth - 1); });
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    return std::any_of(choice->items.begin(), choice->items.end(),
                       [&](const Expr& e) { return surely_nullable(e, budget, depth - 1); });
  }
  return false;
}

}  // namespace

bool expr_surely_nullable(const Expr& expr, std::uint32_t& budget) { return surely_nullable(expr, budget, 64); }

}  // namespace quenlor::lexer
