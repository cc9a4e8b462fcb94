// Lowering of choices, sequences, repeats and separated sequences into
// rules of anonymous nonterminals.
//
// Every alternative of a choice goes straight to the choice's nonterminal,
// except an unbounded repetition beside other alternatives, whose left
// recursion must not repeat them; each element of a sequence gets a symbol
// of its own. Counted repeats are trees of auxiliary nonterminals: exact
// counts E(s, n) split by the tree shape (balanced halves by default, or
// chains), maxima M(s, k) decompose into powers of two, and ranges
// R(s, lo, hi) combine the two or list lengths directly (chains, bounded
// per level by the bucket sizes). All three are cached per symbol for the
// whole lowering, and every repetition recurses on the left. Separated
// sequences split their item list by the configured shape on an explicit
// stack, since the default shape splits off one item at a time and item
// lists can be long.
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <bit>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "grammar/ast/lowerer.h"
#include "grammar/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/repeat_counts.h"

namespace quenlor::grammar::detail {

namespace {

constexpr std::size_t kSharedLiteralChoiceMin = 16;

// A non-empty literal, bare or directly inside one group.
bool is_shallow_literal(const GrammarExpr& x) {
  const GrammarExpr* e = &x;
  if (const auto* g = e->as<GrammarExpr::Group>()) e = &*g->expr;
  const auto* lit = e->as<GrammarExpr::Literal>();
  return lit != nullptr && !lit->bytes.empty();
}

bool is_cacheable(const GrammarExpr& x) {
  return x.is<GrammarExpr::Group>() || x.is<GrammarExpr::Sequence>() || x.is<GrammarExpr::Choice>() ||
         x.is<GrammarExpr::Subtract>() || x.is<GrammarExpr::Intersect>() || x.is<GrammarExpr::Repeat>() ||
         x.is<GrammarExpr::SeparatedSequence>();
}

}  // namespace

const std::string* plain_literal_bytes(const GrammarExpr& x) {
  const auto* lit = x.skip_groups().as<GrammarExpr::Literal>();
  return lit != nullptr && !lit->bytes.empty() ? &lit->bytes : nullptr;
}

bool emission_may_recurse(const GrammarExpr& x) {
  const GrammarExpr* e = &x;
  for (;;) {
    if (const auto* g = e->as<GrammarExpr::Group>()) {
      e = &*g->expr;
    } else if (const auto* r = e->as<GrammarExpr::Repeat>()) {
      // Emitted as its nested repeats fold.
      Quantifier q = r->quantifier;
      const GrammarExpr& child = fold_nested_repeats(*r->expr, q);
      if (!q.is<Quantifier::Optional>()) {
        const auto* range = q.as<Quantifier::Range>();
        return range == nullptr || !range->max;
      }
      e = &child;
    } else if (const auto* c = e->as<GrammarExpr::Choice>()) {
      // A choice of several alternatives gives its recursive ones their own
      // nonterminals; a single alternative is emitted as it stands.
      if (c->items.size() != 1) return false;
      e = &c->items.front();
    } else {
      // A subtraction may be rewritten into a repetition.
      return e->is<GrammarExpr::Subtract>();
    }
  }
}

namespace {

using lexer::RepeatCounts;

RepeatCounts counts_of(const Quantifier& q) {
  if (q.is<Quantifier::Optional>()) return {0, 1};
  if (q.is<Quantifier::ZeroOrMore>()) return {0, std::nullopt};
  if (q.is<Quantifier::OneOrMore>()) return {1, std::nullopt};
  const auto& range = *q.as<Quantifier::Range>();
  return {range.min, range.max};
}

Quantifier quantifier_of(const RepeatCounts& c) {
  if (c.min == 0 && !c.max) return Quantifier::zero_or_more();
  if (c.min == 1 && !c.max) return Quantifier::one_or_more();
  if (c.min == 0 && c.max == 1) return Quantifier::optional();
  return Quantifier::range(c.min, c.max);
}

}  // namespace

const GrammarExpr& fold_nested_repeats(const GrammarExpr& child, Quantifier& q, bool* or_none) {
  const GrammarExpr* e = &child;
  RepeatCounts counts = counts_of(q);
  bool none = false;  // copies: none, or `counts`
  bool folded = false;
  for (;;) {
    const auto* inner = e->skip_groups().as<GrammarExpr::Repeat>();
    if (inner == nullptr) break;
    // Saturated counts are exact for every text a run can commit, and keep
    // nests too deep for 64-bit products folding.
    constexpr auto kSaturate = lexer::RepeatCountOverflow::Saturate;
    const RepeatCounts inner_counts = counts_of(inner->quantifier);
    std::optional<RepeatCounts> together = lexer::nested_repeat_counts(inner_counts, counts, kSaturate);
    // None of the outer copies, or one to d of them, each none or an
    // interval of inner ones: none, or the interval of one to d.
    if (!together && or_none != nullptr && counts.min == 0 && counts.max != 0) {
      together = lexer::nested_repeat_counts(inner_counts, {1, counts.max}, kSaturate);
      none = together.has_value();
    }
    if (!together) break;
    counts = *together;
    if (none && counts.min <= 1) {
      counts.min = 0;
      none = false;
    }
    folded = true;
    e = &*inner->expr;
  }
  if (folded) q = quantifier_of(counts);
  if (or_none != nullptr) *or_none = none;
  return *e;
}

RepeatTreeShape repeat_shape(const Settings& settings) {
  const std::optional<std::string>& raw = settings.repeat_tree_shape;
  if (!raw || *raw == "balanced") return RepeatTreeShape::Balanced;
  if (*raw == "left") return RepeatTreeShape::Left;
  if (*raw == "countdown" || *raw == "deterministic") return RepeatTreeShape::Countdown;
  if (*raw == "leftbalanced" || *raw == "left_balanced") return RepeatTreeShape::LeftBalanced;
  return RepeatTreeShape::Right;
}

SeparatedSequenceShape comma_sep_shape(const Settings& settings) {
  const std::optional<std::string>& value = settings.ordered_object_shape;
  if (!value) return SeparatedSequenceShape::Left;
  if (value == "balanced") return SeparatedSequenceShape::Balanced;
  if (value == "right" || value == "factored") return SeparatedSequenceShape::Right;
  if (value == "leftbalanced" || value == "left-balanced" || value == "left_balanced") {
    return SeparatedSequenceShape::LeftBalanced;
  }
  return SeparatedSequenceShape::Left;
}

std::optional<Symbol> Lowerer::lower_star_choice(const GrammarExpr& child) {
  const auto* top = child.skip_groups().as<GrammarExpr::Choice>();
  if (top == nullptr) return std::nullopt;
  // An explicit stack: choices of repeats of choices nest as deep as the text.
  std::vector<const GrammarExpr*> pending;
  for (auto it = top->items.rbegin(); it != top->items.rend(); ++it) pending.push_back(&*it);
  std::vector<const GrammarExpr*> alternatives;
  bool absorbed = false;
  while (!pending.empty()) {
    const GrammarExpr* alt = pending.back();
    pending.pop_back();
    Quantifier q = Quantifier::zero_or_more();
    const GrammarExpr& inner = fold_nested_repeats(*alt, q).skip_groups();
    if (const auto* c = inner.as<GrammarExpr::Choice>(); c != nullptr && !c->items.empty()) {
      absorbed = true;
      for (auto it = c->items.rbegin(); it != c->items.rend(); ++it) pending.push_back(&*it);
      continue;
    }
    absorbed = absorbed || &inner != &alt->skip_groups();
    // An empty alternative adds nothing to a star but a cycle of empty steps.
    if (!inner.is<GrammarExpr::Epsilon>()) alternatives.push_back(&inner);
  }
  if (!absorbed) return std::nullopt;
  absl::flat_hash_map<std::uint64_t, std::vector<const GrammarExpr*>> seen;
  const std::uint32_t n = fresh();
  for (const GrammarExpr* alt : alternatives) {
    std::vector<const GrammarExpr*>& same_hash = seen[alt->fast_hash()];
    if (std::any_of(same_hash.begin(), same_hash.end(), [&](const GrammarExpr* e) { return *e == *alt; })) continue;
    same_hash.push_back(alt);
    if (emission_may_recurse(*alt)) {
      emit(n, {lower_expr(*alt)});
    } else {
      emit_expr(n, *alt);
    }
  }
  return Symbol::nonterminal(n);
}

Symbol Lowerer::lower_expr(const GrammarExpr& x) {
  const bool cached = large_grammar && is_cacheable(x);
  std::uint64_t hash = 0;
  if (cached) {
    hash = x.fast_hash();
    if (auto it = expr_cache.find(hash); it != expr_cache.end()) {
      for (const auto& [expr, symbol] : it->second) {
        if (expr == x) return symbol;
      }
    }
  }
  const std::uint32_t n = fresh();
  emit_expr(n, x);
  if (cached) expr_cache[hash].emplace_back(x, Symbol::nonterminal(n));
  return Symbol::nonterminal(n);
}

void Lowerer::emit_expr(std::uint32_t lhs, const GrammarExpr& x) {
  DepthGuard guard(depth);
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          emit_expr(lhs, *node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          std::vector<Symbol> rhs;
          rhs.reserve(node.items.size());
          for (const GrammarExpr& item : node.items) rhs.push_back(lower_expr(item));
          emit(lhs, std::move(rhs));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          std::vector<std::string> literals;
          for (const GrammarExpr& alt : node.items) {
            if (const std::string* bytes = plain_literal_bytes(alt)) literals.push_back(*bytes);
          }
          const bool shared = literals.size() >= kSharedLiteralChoiceMin || folds_literal_choice(literals.size());
          if (shared) try_emit_shared_literal_choice_subset(lhs, std::move(literals));
          const bool several = shared || node.items.size() > 1;
          for (const GrammarExpr& alt : node.items) {
            if (shared && is_shallow_literal(alt)) continue;
            if (several && emission_may_recurse(alt)) {
              emit(lhs, {lower_expr(alt)});
            } else {
              emit_expr(lhs, alt);
            }
          }
        } else if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
          emit(lhs, {});
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          emit_repeat(lhs, node, RepeatParts::kExpr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          auto [s, nullable] = lower_separated_sequence_inner(node.items, *node.separator, comma_sep_shape(settings));
          emit(lhs, {s});
          if (node.allow_empty && nullable) emit(lhs, {});
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          emit_expr_nfa(lhs, *node.automaton);
        } else {
          if (std::optional<GrammarExpr> rewritten = exact_nonterminal_subtraction_expr(x)) {
            emit_expr(lhs, *rewritten);
            return;
          }
          emit(lhs, {lower_expr_terminalish(x)});
        }
      },
      x.node());
}

void Lowerer::emit_repeat(std::uint32_t lhs, const GrammarExpr::Repeat& node, RepeatParts parts) {
  auto symbol = [&](const GrammarExpr& e) {
    return parts == RepeatParts::kExpr ? lower_expr(e) : lower_expr_terminalish(e);
  };
  auto emit_alternative = [&](const GrammarExpr& e) {
    if (parts == RepeatParts::kExpr) {
      emit_expr(lhs, e);
    } else {
      emit(lhs, {lower_expr_terminalish(e)});
    }
  };
  Quantifier q = node.quantifier;
  bool none = false;
  const GrammarExpr& child = fold_nested_repeats(*node.expr, q, &none);
  if (none) {
    emit(lhs, {});
    emit_alternative(GrammarExpr::repeat(child, q));
  } else if (q.is<Quantifier::Optional>()) {
    emit(lhs, {});
    emit_alternative(child);
  } else if (q.is<Quantifier::ZeroOrMore>()) {
    const std::optional<Symbol> choice = lower_star_choice(child);
    const Symbol s = choice ? *choice : symbol(child);
    emit(lhs, {});
    emit(lhs, repeat_rhs(lhs, s));
  } else if (q.is<Quantifier::OneOrMore>()) {
    const Symbol s = symbol(child);
    emit(lhs, {s});
    emit(lhs, repeat_rhs(lhs, s));
  } else {
    const auto& range = *q.as<Quantifier::Range>();
    emit_repeat_range(lhs, child, range.min, range.max);
  }
}

void Lowerer::try_emit_shared_literal_choice_subset(std::uint32_t lhs, std::vector<std::string> literals) {
  std::uint32_t w;
  if (auto it = shared_literal_choices.find(literals); it != shared_literal_choices.end()) {
    w = it->second;
  } else {
    w = fresh();
    if (folds_literal_choice(literals.size())) {
      for (std::uint32_t t : folded_literal_choice_terminals(literals)) emit(w, {Symbol::terminal(t)});
    } else {
      for (const std::string& bytes : literals) emit(w, {Symbol::terminal(literal_terminal_id(bytes))});
    }
    shared_literal_choices.emplace(std::move(literals), w);
  }
  emit(lhs, {Symbol::nonterminal(w)});
}

bool Lowerer::folds_literal_choice(std::size_t literal_count) const {
  return settings.literal_choice_fold_min != 0 && literal_count >= settings.literal_choice_fold_min;
}

std::vector<std::uint32_t> Lowerer::folded_literal_choice_terminals(const std::vector<std::string>& literals) {
  // In sorted order every literal's proper prefixes in the set come before it
  // and stay on the stack until a literal without them arrives, so the stack
  // depth at a literal is the number of its proper prefixes in the set.
  std::vector<const std::string*> sorted;
  sorted.reserve(literals.size());
  for (const std::string& bytes : literals) sorted.push_back(&bytes);
  std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const std::string* a, const std::string* b) { return *a == *b; }),
               sorted.end());
  absl::flat_hash_map<std::string_view, std::size_t> class_of;
  class_of.reserve(sorted.size());
  std::vector<std::string_view> open;
  std::size_t classes = 0;
  for (const std::string* bytes : sorted) {
    while (!open.empty() && !std::string_view(*bytes).starts_with(open.back())) open.pop_back();
    class_of.emplace(*bytes, open.size());
    classes = std::max(classes, open.size() + 1);
    open.push_back(*bytes);
  }
  // Each class keeps the literals in the choice's order, first occurrence.
  std::vector<std::vector<const std::string*>> members(classes);
  for (const std::string& bytes : literals) {
    auto it = class_of.find(bytes);
    if (it == class_of.end()) continue;
    members[it->second].push_back(&bytes);
    class_of.erase(it);
  }
  std::vector<std::uint32_t> out;
  out.reserve(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    if (members[c].size() == 1) {
      out.push_back(literal_terminal_id(*members[c].front()));
      continue;
    }
    std::vector<lexer::Expr> alternatives;
    alternatives.reserve(members[c].size());
    for (const std::string* bytes : members[c]) alternatives.push_back(lexer::Expr::u8seq(*bytes));
    out.push_back(register_terminal_expr(absl::StrCat("__literal_choice_", anonymous_nonterminal_count, "_", c),
                                         lexer::Expr::choice(std::move(alternatives))));
  }
  return out;
}

std::vector<Symbol> Lowerer::repeat_rhs(std::uint32_t lhs, Symbol item) const {
  return {Symbol::nonterminal(lhs), item};
}

void Lowerer::emit_repeat_range(std::uint32_t lhs, const GrammarExpr& x, std::uint64_t min,
                                std::optional<std::uint64_t> max) {
  if (max && *max < min) {
    // Front ends refuse such ranges; one built by hand is a grammar error
    // rather than an empty language, so that the mistake is visible.
    fail(absl::StrCat("repeat range {", min, ",", *max, "} has a maximum below its minimum"));
  }
  const Symbol s = lower_expr_terminalish(x);
  const RepeatTreeShape shape = repeat_shape(settings);
  if (max) {
    emit(lhs, {Symbol::nonterminal(repeat_range_nonterminal(s, min, *max, shape))});
    return;
  }
  const std::uint32_t k = fresh();
  emit(k, {});
  emit(k, repeat_rhs(k, s));
  if (min == 0) {
    emit(lhs, {Symbol::nonterminal(k)});
  } else {
    emit(lhs, {Symbol::nonterminal(repeat_exact_nonterminal(s, min, shape)), Symbol::nonterminal(k)});
  }
}

std::uint32_t Lowerer::repeat_exact_nonterminal(Symbol s, std::uint64_t n, RepeatTreeShape shape) {
  if (auto it = repeat_exact_cache.find({s, n}); it != repeat_exact_cache.end()) return it->second;
  auto base = [&](std::uint64_t count) -> std::uint32_t {
    const std::uint32_t r = fresh();
    repeat_exact_cache.emplace(std::make_pair(s, count), r);
    if (count == 0) {
      emit(r, {});
    } else {
      emit(r, {s});
    }
    return r;
  };
  if (n <= 1) return base(n);

  if (shape == RepeatTreeShape::Left || shape == RepeatTreeShape::Right) {
    // Chains: E(n) = E(n-1) E(1) (left) or E(1) E(n-1) (right). Walked on an
    // explicit stack: the ids are taken top-down and the rules emitted
    // bottom-up, exactly as the recursive definition does.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // (r, E(1) for right chains)
    std::uint64_t m = n;
    std::uint32_t below = 0;
    for (;;) {
      if (auto it = repeat_exact_cache.find({s, m}); it != repeat_exact_cache.end()) {
        below = it->second;
        break;
      }
      if (m <= 1) {
        below = base(m);
        break;
      }
      const std::uint32_t r = fresh();
      repeat_exact_cache.emplace(std::make_pair(s, m), r);
      std::uint32_t one = 0;
      if (shape == RepeatTreeShape::Right) one = repeat_exact_nonterminal(s, 1, shape);
      pending.emplace_back(r, one);
      --m;
    }
    while (!pending.empty()) {
      auto [r, one] = pending.back();
      pending.pop_back();
      if (shape == RepeatTreeShape::Left) {
        one = repeat_exact_nonterminal(s, 1, shape);
        emit(r, {Symbol::nonterminal(below), Symbol::nonterminal(one)});
      } else {
        emit(r, {Symbol::nonterminal(one), Symbol::nonterminal(below)});
      }
      below = r;
    }
    return below;
  }

  // Balanced halves: recursion depth is log2(n).
  const std::uint32_t r = fresh();
  repeat_exact_cache.emplace(std::make_pair(s, n), r);
  const std::uint64_t a = n / 2;
  const std::uint64_t b = n - a;
  const std::uint32_t ea = repeat_exact_nonterminal(s, a, shape);
  const std::uint32_t eb = repeat_exact_nonterminal(s, b, shape);
  emit(r, {Symbol::nonterminal(ea), Symbol::nonterminal(eb)});
  return r;
}

std::uint32_t Lowerer::repeat_max_nonterminal(Symbol s, std::uint64_t k) {
  if (auto it = repeat_max_cache.find({s, k}); it != repeat_max_cache.end()) return it->second;
  const std::uint32_t r = fresh();
  repeat_max_cache.emplace(std::make_pair(s, k), r);
  if (k == 0) {
    emit(r, {});
    return r;
  }
  const bool all_ones = k != std::numeric_limits<std::uint64_t>::max() && std::has_single_bit(k + 1);
  const std::uint64_t h = all_ones ? (k + 1) / 2 : std::bit_floor(k);
  const std::uint32_t below = repeat_max_nonterminal(s, h - 1);
  const std::uint32_t exact = repeat_exact_nonterminal(s, h, RepeatTreeShape::Balanced);
  emit(r, {Symbol::nonterminal(below)});
  if (all_ones) {
    if (k == 1) {
      emit(r, {Symbol::nonterminal(exact)});
    } else {
      emit(r, {Symbol::nonterminal(exact), Symbol::nonterminal(below)});
    }
  } else if (k == h) {
    emit(r, {Symbol::nonterminal(exact)});
  } else {
    const std::uint32_t rest = repeat_max_nonterminal(s, k - h);
    emit(r, {Symbol::nonterminal(exact), Symbol::nonterminal(rest)});
  }
  return r;
}

std::uint32_t Lowerer::repeat_range_nonterminal(Symbol s, std::uint64_t lo, std::uint64_t hi, RepeatTreeShape shape) {
  QUENLOR_INVARIANT(lo <= hi, "repeat range with lo above hi");
  if (lo == hi) return repeat_exact_nonterminal(s, lo, shape);
  if (auto it = repeat_range_cache.find({s, lo, hi}); it != repeat_range_cache.end()) return it->second;
  // Chain shapes recurse once per bucket or per length.
  DepthGuard guard(depth);
  switch (shape) {
    case RepeatTreeShape::Balanced:
    case RepeatTreeShape::LeftBalanced: {
      const std::uint32_t f = repeat_max_nonterminal(s, hi - lo);
      if (lo == 0) return f;
      const std::uint32_t e = repeat_exact_nonterminal(s, lo, shape);
      const std::uint32_t r = fresh();
      emit(r, {Symbol::nonterminal(e), Symbol::nonterminal(f)});
      return r;
    }
    case RepeatTreeShape::Countdown: {
      const std::uint32_t r = fresh();
      repeat_range_cache.emplace(std::make_tuple(s, lo, hi), r);
      std::uint64_t next_lo = 0;
      if (lo == 0) {
        emit(r, {});
      } else {
        next_lo = lo - 1;
      }
      const std::uint32_t g = repeat_range_nonterminal(s, next_lo, hi - 1, shape);
      emit(r, {s, Symbol::nonterminal(g)});
      return r;
    }
    case RepeatTreeShape::Left:
    case RepeatTreeShape::Right:
      break;
  }
  const std::uint32_t r = fresh();
  repeat_range_cache.emplace(std::make_tuple(s, lo, hi), r);
  const std::uint64_t span = hi - lo;  // lengths - 1
  if (shape == RepeatTreeShape::Left) {
    const std::uint64_t back = settings.left_repeat_range_back_bucket;
    if (span >= back) {
      const std::uint64_t start = hi < back - 1 ? 0 : hi - back + 1;
      if (lo < start) emit(r, {Symbol::nonterminal(repeat_range_nonterminal(s, lo, start - 1, shape))});
      for (std::uint64_t i = std::max(start, lo);; ++i) {
        emit(r, {Symbol::nonterminal(repeat_exact_nonterminal(s, i, shape))});
        if (i == hi) break;
      }
      return r;
    }
  } else {
    const std::uint64_t front = settings.right_repeat_range_front_bucket;
    if (span >= front) {
      const std::uint64_t stop = lo + (front - 1);  // span >= front, so no overflow and stop < hi
      for (std::uint64_t i = lo;; ++i) {
        emit(r, {Symbol::nonterminal(repeat_exact_nonterminal(s, i, shape))});
        if (i == stop) break;
      }
      emit(r, {Symbol::nonterminal(repeat_range_nonterminal(s, stop + 1, hi, shape))});
      return r;
    }
  }
  const std::uint64_t c = shape == RepeatTreeShape::Left ? hi - 1 : lo;
  const std::uint32_t a = repeat_range_nonterminal(s, lo, c, shape);
  const std::uint32_t b = repeat_range_nonterminal(s, c + 1, hi, shape);
  emit(r, {Symbol::nonterminal(a)});
  emit(r, {Symbol::nonterminal(b)});
  return r;
}

std::pair<Symbol, bool> Lowerer::lower_separated_sequence_inner(std::span<const SeparatedItem> items,
                                                                const GrammarExpr& separator,
                                                                SeparatedSequenceShape shape) {
  if (items.empty()) fail("GrammarExpr::SeparatedSequence has no items");

  auto leaf = [&](const SeparatedItem& item) -> std::pair<Symbol, bool> {
    std::optional<Symbol> s;
    bool nullable;
    const GrammarExpr& e = item.expr;
    if (!item.quantifier) {
      s = lower_nonnullable_expr_symbol(e);
      nullable = is_nullable(e);
    } else if (item.quantifier->is<Quantifier::Optional>()) {
      s = lower_nonnullable_expr_symbol(e);
      nullable = true;
    } else if (item.quantifier->is<Quantifier::ZeroOrMore>()) {
      s = lower_sepseq_repetition_item_nonempty_symbol(e, separator, 1, std::nullopt);
      nullable = true;
    } else if (item.quantifier->is<Quantifier::OneOrMore>()) {
      s = lower_sepseq_repetition_item_nonempty_symbol(e, separator, 1, std::nullopt);
      nullable = is_nullable(e);
    } else {
      const auto& range = *item.quantifier->as<Quantifier::Range>();
      s = lower_sepseq_repetition_item_nonempty_symbol(e, separator, std::max<std::uint64_t>(range.min, 1), range.max);
      nullable = range.min == 0 || is_nullable(e);
    }
    if (!s) s = lower_expr(GrammarExpr::epsilon());
    return {*s, nullable};
  };

  auto split = [&](std::size_t a, std::size_t b) -> std::size_t {
    const std::size_t count = b - a;
    switch (shape) {
      case SeparatedSequenceShape::Balanced: return count / 2;
      case SeparatedSequenceShape::Left: return count - 1;
      case SeparatedSequenceShape::Right: return 1;
      case SeparatedSequenceShape::LeftBalanced:
        for (std::size_t i = a; i < b; ++i) {
          if (items[i].quantifier && items[i].quantifier->admits_zero()) return i > a ? i - a : count / 2;
        }
        return count - 1;
    }
    return count / 2;
  };

  // Post-order over the split tree on an explicit stack; the separator is
  // lowered before both halves, and the node's nonterminal after them.
  struct Frame {
    std::size_t a, b, mid = 0;
    int stage = 0;
    Symbol sep{}, left{};
    bool left_nullable = false;
  };
  std::vector<Frame> stack{{0, items.size()}};
  std::pair<Symbol, bool> last{};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.b - f.a == 1) {
      last = leaf(items[f.a]);
      stack.pop_back();
      continue;
    }
    if (f.stage == 0) {
      f.mid = f.a + split(f.a, f.b);
      f.sep = lower_expr_terminalish(separator);
      f.stage = 1;
      const Frame child{f.a, f.mid};
      stack.push_back(child);
    } else if (f.stage == 1) {
      f.left = last.first;
      f.left_nullable = last.second;
      f.stage = 2;
      const Frame child{f.mid, f.b};
      stack.push_back(child);
    } else {
      const auto [right, right_nullable] = last;
      const std::uint32_t n = fresh();
      emit(n, {f.left, f.sep, right});
      if (right_nullable) emit(n, {f.left});
      if (f.left_nullable) emit(n, {right});
      last = {Symbol::nonterminal(n), f.left_nullable && right_nullable};
      stack.pop_back();
    }
  }
  return last;
}

std::optional<Symbol> Lowerer::lower_sepseq_repetition_item_nonempty_symbol(const GrammarExpr& e,
                                                                            const GrammarExpr& separator,
                                                                            std::uint64_t min,
                                                                            std::optional<std::uint64_t> max) {
  const std::optional<Symbol> x = lower_nonnullable_expr_symbol(e);
  if (!x) return std::nullopt;
  const Symbol sep = lower_expr_terminalish(separator);
  const std::uint32_t p = fresh();
  emit(p, {sep, *x});
  const RepeatTreeShape shape = repeat_shape(settings);
  if (max && *max < min) return std::nullopt;
  Symbol cur = *x;
  if (min >= 2) {
    const std::uint32_t q = fresh();
    const std::uint32_t rest = repeat_exact_nonterminal(Symbol::nonterminal(p), min - 1, shape);
    emit(q, {*x, Symbol::nonterminal(rest)});
    cur = Symbol::nonterminal(q);
  }
  if (max) {
    if (*max == min) return cur;
    const std::uint32_t t = repeat_range_nonterminal(Symbol::nonterminal(p), 0, *max - min, shape);
    const std::uint32_t r = fresh();
    emit(r, {cur, Symbol::nonterminal(t)});
    return Symbol::nonterminal(r);
  }
  const std::uint32_t k = fresh();
  emit(k, {});
  emit(k, repeat_rhs(k, Symbol::nonterminal(p)));
  const std::uint32_t r = fresh();
  emit(r, {cur, Symbol::nonterminal(k)});
  return Symbol::nonterminal(r);
}

}  // namespace quenlor::grammar::detail
