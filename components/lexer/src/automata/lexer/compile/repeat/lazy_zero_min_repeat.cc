// Zero-minimum repeats explored lazily, and the intersection road that
// explores them against an operand of finite language.
//
// The walk numbers product states in discovery order (start 0, then each
// state's other-operand row in class order) and lazy states in the order
// their composites are first reached, so nothing depends on hashing.
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/parallel_for.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/invariant/table_growth.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

void flatten_seq(const Expr& wrapped, std::vector<Expr>& out) {
  const Expr& expr = strip_shared(wrapped);
  if (const auto* seq = expr.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) flatten_seq(item, out);
  } else {
    out.push_back(wrapped);
  }
}

// One P · X{0,n} · S reading of an expression.
struct RepeatSplit {
  std::vector<std::uint8_t> prefix;
  std::shared_ptr<const DFA> body;
  std::shared_ptr<const DFA> suffix;
  std::uint32_t max = 0;
};

// The first repeat part with a maximum in [min_max, 0xFFFFFFFE] whose body
// and suffix compile to fitting DFAs. A part before the repeat that is not a
// literal, or (when `too_big_refuses`) a maximum above 0xFFFFFFFE, refuses
// the whole expression.
std::optional<RepeatSplit> split_zero_min_repeat(const Expr& expr, std::uint64_t min_max, bool too_big_refuses,
                                                 const AutomatonSettings& settings) {
  const Expr& top = strip_shared(expr);
  if (!top.as<Expr::Seq>()) return std::nullopt;
  std::vector<Expr> parts;
  flatten_seq(top, parts);
  if (parts.size() < 2) return std::nullopt;
  for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
    const auto* repeat = strip_shared(parts[j]).as<Expr::Repeat>();
    if (!repeat || repeat->min != 0 || !repeat->max || *repeat->max < min_max) continue;
    if (*repeat->max > 0xFFFFFFFE) {
      if (too_big_refuses) return std::nullopt;
      continue;
    }
    RepeatSplit split;
    if (j > 0) {
      std::optional<ByteString> prefix = collect_suffix_bytes(std::span<const Expr>(parts.data(), j));
      if (!prefix) return std::nullopt;
      split.prefix.assign(prefix->begin(), prefix->end());
    }
    const std::size_t rest = parts.size() - j - 1;
    const Expr suffix = rest == 1 ? parts[j + 1]
                                  : Expr::seq(std::vector<Expr>(parts.begin() + static_cast<std::ptrdiff_t>(j + 1),
                                                                parts.end()));
    DFA body = compile_expr_to_dfa(*repeat->expr, settings);
    if (body.num_states() == 0 || body.num_states() > kZeroMinRepeatSuffixMaxBodyStates || bit0(body.states()[0].finalizers)) continue;
    // A suffix that accepts the empty word is refused below; known from its
    // shape, it is not compiled (a long bounded suffix costs a DFA of its
    // length, and its whole expression is compiled next anyway).
    if (std::uint32_t budget = 4096; expr_surely_nullable(suffix, budget)) continue;
    DFA suffix_dfa = compile_expr_to_dfa(suffix, settings);
    if (suffix_dfa.num_states() == 0 || bit0(suffix_dfa.states()[0].finalizers)) continue;
    split.body = std::make_shared<const DFA>(std::move(body));
    split.suffix = std::make_shared<const DFA>(std::move(suffix_dfa));
    split.max = static_cast<std::uint32_t>(*repeat->max);
    return split;
  }
  return std::nullopt;
}

bool composite_accepts(const ZeroMinRepeatSuffixState& state, const DFA& suffix) {
  for (std::uint32_t s : state.suffix_states) {
    if (bit0(suffix.states()[s].finalizers)) return true;
  }
  return false;
}

}  // namespace

std::optional<ZeroMinRepeatSuffixComponentTrace> zero_min_repeat_suffix_component_trace(const Expr& expr) {
  return zero_min_repeat_suffix_component_trace(expr, Settings::read());
}

std::optional<ZeroMinRepeatSuffixComponentTrace> zero_min_repeat_suffix_component_trace(const Expr& expr,
                                                                                        const Settings& settings) {
  std::optional<RepeatSplit> split = split_zero_min_repeat(expr, 1, false, settings.automata);
  if (!split) return std::nullopt;
  // A component: its construction stops at the component limit, before a
  // huge repeat has taken its memory. The prefix chain is built in front.
  auto built = build_zero_min_repeat_suffix_dominance_dfa_internal(*split->body, *split->suffix, split->max, true,
                                                                   settings.automata, settings.component_max_states,
                                                                   split->prefix);
  if (!built) return std::nullopt;
  auto& [dfa, states, ids] = *built;
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, expr_u8set(expr));
  ZeroMinRepeatSuffixComponentTrace trace;
  trace.body = std::move(split->body);
  trace.suffix = std::move(split->suffix);
  trace.states = std::move(states);
  trace.dfa = std::make_shared<const DFA>(std::move(dfa));
  trace.ids = std::move(ids);
  trace.prefix_len = static_cast<std::uint32_t>(split->prefix.size());
  trace.max = split->max;
  return trace;
}

std::optional<std::uint64_t> zero_min_repeat_suffix_component_states_bound(const Expr& expr,
                                                                          const Settings& settings) {
  std::optional<RepeatSplit> split = split_zero_min_repeat(expr, 1, false, settings.automata);
  if (!split) return std::nullopt;
  const DFA& body = *split->body;
  const DFA& suffix = *split->suffix;
  const std::uint32_t n = split->max;
  // A composite's shape is which body states hold a count and its suffix
  // states. Shapes are explored with every count forgotten; a completed
  // iteration may or may not restart the body (that depends on its count),
  // so both are followed. This covers every shape the build meets. A shape
  // with one count stands for at most n + 1 composites (counts 0..n), one
  // with none for one; two counts or more give no cheap bound.
  constexpr std::uint64_t kNoBound = UINT64_MAX;
  constexpr std::size_t kMaxShapes = 4096;
  using Shape = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;
  const auto live = [](const DFAState& state) { return bit0(state.finalizers) || bit0(state.possible_future_group_ids); };
  const ZeroMinRepeatSuffixState initial = initial_zero_min_repeat_suffix_state(body, suffix, n);
  Shape first;
  for (std::uint32_t q = 0; q < initial.counts.size(); ++q) {
    if (initial.counts[q] != kAbsentRepeatCount) first.first.push_back(q);
  }
  first.second = initial.suffix_states;
  absl::flat_hash_set<Shape> seen{first};
  std::vector<Shape> queue{first};
  std::uint64_t bound = split->prefix.size();
  const bool body_start_future = bit0(body.states()[0].possible_future_group_ids);
  const bool suffix_start_live = live(suffix.states()[0]);
  // A shape's successor depends only on the body's and the suffix's steps,
  // so one byte of each of their joint classes stands for the class.
  const DFA* operands[] = {&body, &suffix};
  std::vector<std::uint8_t> representatives;
  for (const std::vector<std::uint8_t>& bytes : compute_dfa_byte_equivalence_classes(operands).class_bytes) {
    if (!bytes.empty()) representatives.push_back(bytes[0]);
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Shape shape = queue[i];
    if (shape.first.size() > 1) return kNoBound;
    bound += shape.first.empty() ? 1 : std::uint64_t{n} + 1;
    for (const std::uint8_t byte : representatives) {
      Shape next;
      bool completed = false;
      for (std::uint32_t q : shape.first) {
        const std::optional<std::uint32_t> t = body.step(q, byte);
        if (!t) continue;
        if (bit0(body.states()[*t].finalizers)) completed = true;
        if (bit0(body.states()[*t].possible_future_group_ids)) next.first.push_back(*t);
      }
      for (std::uint32_t s : shape.second) {
        const std::optional<std::uint32_t> t = suffix.step(s, byte);
        if (t && live(suffix.states()[*t])) next.second.push_back(*t);
      }
      if (completed && suffix_start_live) next.second.push_back(0);
      std::vector<Shape> variants;
      variants.push_back(next);
      if (completed && body_start_future) variants.push_back(next), variants.back().first.push_back(0);
      for (Shape& v : variants) {
        for (auto* list : {&v.first, &v.second}) {
          std::sort(list->begin(), list->end());
          list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        if (v.first.empty() && v.second.empty()) continue;
        if (seen.insert(v).second) {
          if (queue.size() >= kMaxShapes) return kNoBound;
          queue.push_back(std::move(v));
        }
      }
    }
  }
  return bound;
}

std::optional<LazyZeroMinRepeatSuffixComponent> LazyZeroMinRepeatSuffixComponent::from_expr(const Expr& expr,
                                                                                          const AutomatonSettings& settings) {
  std::optional<RepeatSplit> split = split_zero_min_repeat(expr, kLazyZeroMinRepeatMinMax, true, settings);
  if (!split) return std::nullopt;
  LazyZeroMinRepeatSuffixComponent component;
  component.alphabet_ = expr_u8set(expr);
  component.max_ = split->max;
  component.body_ = std::move(split->body);
  component.suffix_ = std::move(split->suffix);
  component.prefix_ = std::move(split->prefix);
  component.ids_.insert(component.states_,
                        initial_zero_min_repeat_suffix_state(*component.body_, *component.suffix_, component.max_));
  return component;
}

void LazyZeroMinRepeatSuffixComponent::begin_walk(std::uint32_t class_count) {
  class_count_ = class_count;
  if (!stepper_) stepper_ = std::make_shared<const ZeroMinRepeatSuffixStepper>(*body_, *suffix_, max_);
  table_.assign(std::size_t{lazy_state_count()} * class_count, kUnknown);
}

std::uint32_t LazyZeroMinRepeatSuffixComponent::step(std::uint32_t lazy_state, std::uint8_t cls, std::uint8_t byte) {
  QUENLOR_INVARIANT(cls < class_count_, "lazy repeat class out of range");
  const std::size_t index = std::size_t{lazy_state} * class_count_ + cls;
  QUENLOR_INVARIANT(index < table_.size(), "lazy repeat table shorter than its states");
  if (table_[index] != kUnknown) return table_[index];
  std::uint32_t target = kNoTransition;
  const std::uint32_t p = prefix_len();
  if (lazy_state < p) {
    if (byte == prefix_[lazy_state]) target = lazy_state + 1;
  } else {
    ZeroMinRepeatSuffixState next;
    if (stepper_->step_byte(states_[lazy_state - p], byte, next)) {
      const auto [id, inserted] = ids_.insert(states_, next);
      if (inserted) table_.resize(table_.size() + class_count_, kUnknown);
      target = p + id;
    }
  }
  table_[index] = target;
  return target;
}

bool LazyZeroMinRepeatSuffixComponent::accepts(std::uint32_t lazy_state) const {
  return lazy_state >= prefix_len() && composite_accepts(states_[lazy_state - prefix_len()], *suffix_);
}

ProductComponent LazyZeroMinRepeatSuffixComponent::into_product_component(
    std::span<const std::vector<std::uint8_t>> class_bytes, std::uint32_t class_count) && {
  const std::uint32_t p = prefix_len();
  const std::uint32_t n = lazy_state_count();
  QUENLOR_INVARIANT(table_.empty() || table_.size() >= std::size_t{n} * class_count,
                    "lazy repeat table shorter than its states");
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, alphabet_);
  base::BitSet prefix_futures(1);
  prefix_futures.set(0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s < p) {
      dfa.overwrite_state_metadata(s, base::BitSet(1), prefix_futures);
    } else {
      set_zero_min_repeat_suffix_metadata(dfa, s, states_[s - p], *suffix_);
    }
    if (table_.empty()) continue;
    std::vector<CharTransition> row;
    for (std::uint32_t c = 0; c < class_count; ++c) {
      const std::uint32_t target = table_[std::size_t{s} * class_count + c];
      if (target >= kNoTransition) continue;
      QUENLOR_INVARIANT(c < class_bytes.size(), "lazy repeat class out of range");
      for (std::uint8_t b : class_bytes[c]) row.push_back({b, target});
    }
    std::sort(row.begin(), row.end(), [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions_from_sorted_entries(s, std::move(row));
  }
  auto shared = std::make_shared<const DFA>(std::move(dfa));
  auto trace = std::make_shared<ZeroMinRepeatSuffixComponentTrace>();
  trace->body = std::move(body_);
  trace->suffix = std::move(suffix_);
  trace->states = std::move(states_);
  trace->dfa = shared;
  trace->ids = std::move(ids_);
  trace->prefix_len = p;
  trace->max = max_;
  return ProductComponent(ProductComponent::LazyZeroMinRepeatSuffix{std::move(shared), std::move(trace)});
}

std::optional<std::pair<std::uint32_t, LazyZeroMinRepeatSuffixComponent>> select_lazy_zero_min_repeat_suffix_component(
    const Expr& left, const Expr& right, const AutomatonSettings& settings) {
  const bool large[] = {expression_contains_large_bounded_repeat(left), expression_contains_large_bounded_repeat(right)};
  if (large[0] && large[1]) return std::nullopt;
  const Expr* operands[] = {&left, &right};
  for (std::uint32_t i = 0; i < 2; ++i) {
    if ((large[0] || large[1]) && !large[i]) continue;
    if (auto component = LazyZeroMinRepeatSuffixComponent::from_expr(*operands[i], settings)) {
      return std::pair{i, std::move(*component)};
    }
  }
  return std::nullopt;
}

ProductByteClasses compute_lazy_zero_min_repeat_product_equivalence_classes(
    const LazyZeroMinRepeatSuffixComponent& component, const DFA& other) {
  const DFA* dfas[] = {&component.body(), &component.suffix(), &other};
  const ProductByteClasses base = compute_dfa_byte_equivalence_classes(dfas);
  std::vector<base::U8Set> partition;
  for (const auto& bytes : base.class_bytes) partition.push_back(base::U8Set::from_bytes(bytes));
  for (std::uint8_t b : component.prefix()) {
    partition = refine_u8_partitions(std::move(partition), base::U8Set::from_bytes(std::span<const std::uint8_t>(&b, 1)));
  }
  ProductByteClasses out;
  for (std::size_t i = 0; i < partition.size(); ++i) {
    out.class_bytes.push_back(partition[i].to_vec());
    for (std::uint8_t b : out.class_bytes.back()) out.byte_to_class[b] = static_cast<std::uint8_t>(i);
  }
  return out;
}

namespace {

// One thread of P · X{0,n} · S in the compact road: a literal position, or at
// most one body copy (body state, completed iterations) next to at most one
// suffix state.
struct CompactZeroMinRepeatState {
  enum Kind : std::uint32_t { kSuffixOnly = 0, kBodyCopy = 1, kLiteral = 2 };
  std::uint32_t kind = kSuffixOnly;
  std::uint32_t position = 0;  // literal position or body state
  std::uint32_t count = 0;
  std::uint32_t has_suffix = 0;
  std::uint32_t suffix_state = 0;

  bool operator==(const CompactZeroMinRepeatState&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const CompactZeroMinRepeatState& s) {
    return H::combine(std::move(h), s.kind, s.position, s.count, s.has_suffix, s.suffix_state);
  }
};

bool compact_accepts(const CompactZeroMinRepeatState& state, const DFA& suffix) {
  return state.kind != CompactZeroMinRepeatState::kLiteral && state.has_suffix &&
         bit0(suffix.states()[state.suffix_state].finalizers);
}

// The compact form of one set of body copies and suffix states (both sorted,
// without duplicates); none when more than one of either is alive.
std::optional<CompactZeroMinRepeatState> compact_from_sets(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> copies, std::span<const std::uint32_t> suffixes) {
  if (copies.size() > 1 || suffixes.size() > 1 || (copies.empty() && suffixes.empty())) return std::nullopt;
  CompactZeroMinRepeatState state;
  if (!copies.empty()) {
    state.kind = CompactZeroMinRepeatState::kBodyCopy;
    state.position = copies[0].first;
    state.count = copies[0].second;
  }
  if (!suffixes.empty()) {
    state.has_suffix = 1;
    state.suffix_state = suffixes[0];
  }
  return state;
}

std::optional<CompactZeroMinRepeatState> compact_from_composite(const ZeroMinRepeatSuffixState& composite) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  for (std::uint32_t q = 0; q < composite.counts.size(); ++q) {
    if (composite.counts[q] != kAbsentRepeatCount) copies.emplace_back(q, composite.counts[q]);
  }
  return compact_from_sets(copies, composite.suffix_states);
}

}  // namespace

namespace {

// What both intersection roads walk: the lazy repeat operand (on side `lazy`,
// 0 or 1), the other operand compiled to a DFA, the byte classes of both and
// the other operand's rows over them.
struct LazyIntersectionOperands {
  std::uint32_t lazy = 0;
  LazyZeroMinRepeatSuffixComponent component;
  ProductComponent other;
  std::optional<std::uint32_t> other_dead;
  ProductByteClasses classes;
  std::uint32_t class_count = 0;
  std::vector<ClassRow> other_rows;

  const DFA& other_dfa() const { return *other.dfa_backing(); }
  bool other_accepts(std::uint32_t s) const { return bit0(other_dfa().states()[s].finalizers); }
  // The walk never enters the other operand's dead state or a state that can
  // neither accept nor go on.
  bool other_alive(std::uint32_t s) const {
    const DFAState& state = other_dfa().states()[s];
    return !(other_dead && s == *other_dead) && (bit0(state.finalizers) || bit0(state.possible_future_group_ids));
  }
};

// None when no operand is a lazy repeat, the other one compiles to no DFA or
// one without states (`allow_lazy_other` as for the materialized other
// component), or a byte class has no byte.
std::optional<LazyIntersectionOperands> lazy_intersection_operands(const Expr& left, const Expr& right,
                                                                   bool allow_lazy_other, const Settings& settings) {
  auto selected = select_lazy_zero_min_repeat_suffix_component(left, right, settings.automata);
  if (!selected) return std::nullopt;
  auto& [i, component] = *selected;
  std::optional<ProductComponent> other =
      compile_lazy_intersection_materialized_other_component(i == 0 ? right : left, allow_lazy_other, settings);
  if (!other || !other->dfa_backing()) return std::nullopt;
  const DFA& other_dfa = *other->dfa_backing();
  if (other_dfa.num_states() == 0) return std::nullopt;
  ProductByteClasses classes = compute_lazy_zero_min_repeat_product_equivalence_classes(component, other_dfa);
  const auto class_count = static_cast<std::uint32_t>(product_class_count(classes.byte_to_class));
  std::vector<ClassRow> other_rows = build_product_class_transitions_for_dfa(other_dfa, classes.byte_to_class);
  for (std::uint32_t c = 0; c < class_count; ++c) {
    if (c >= classes.class_bytes.size() || classes.class_bytes[c].empty()) return std::nullopt;
  }
  const std::optional<std::uint32_t> dead = other->dead_state();
  return LazyIntersectionOperands{i,    std::move(component), std::move(*other), dead, std::move(classes),
                                  class_count, std::move(other_rows)};
}

}  // namespace

std::optional<std::pair<DFA, CompressedTransitionSegment>> try_compile_compact_zero_min_repeat_intersection_runtime(
    const Expr& left, const Expr& right, bool profile) {
  return try_compile_compact_zero_min_repeat_intersection_runtime(left, right, profile, Settings::read());
}

std::optional<std::pair<DFA, CompressedTransitionSegment>> try_compile_compact_zero_min_repeat_intersection_runtime(
    const Expr& left, const Expr& right, bool profile, const Settings& settings) {
  const Clock::time_point start = Clock::now();
  std::optional<LazyIntersectionOperands> found = lazy_intersection_operands(left, right, false, settings);
  if (!found) return std::nullopt;
  LazyIntersectionOperands& ops = *found;
  const DFA& body = ops.component.body();
  const DFA& suffix = ops.component.suffix();
  const std::uint32_t p = ops.component.prefix_len();
  const std::uint32_t repeat_max = ops.component.max();
  const std::uint64_t max_states = settings.product_max_states;

  std::optional<CompactZeroMinRepeatState> after_literal = compact_from_composite(ops.component.states()[0]);
  CompactZeroMinRepeatState initial{CompactZeroMinRepeatState::kLiteral, 0, 0, 0, 0};
  if (p == 0) {
    if (!after_literal) return std::nullopt;
    initial = *after_literal;
  }

  // The compact successor on byte b: nothing for no transition, a sentinel
  // for a give-up.
  bool give_up = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  std::vector<std::uint32_t> suffixes;
  auto successor = [&](const CompactZeroMinRepeatState& from, std::uint8_t b) -> std::optional<CompactZeroMinRepeatState> {
    if (from.kind == CompactZeroMinRepeatState::kLiteral) {
      if (b != ops.component.prefix()[from.position]) return std::nullopt;
      if (from.position + 1 < p) return CompactZeroMinRepeatState{CompactZeroMinRepeatState::kLiteral, from.position + 1};
      if (!after_literal) give_up = true;
      return after_literal;
    }
    copies.clear();
    suffixes.clear();
    if (from.kind == CompactZeroMinRepeatState::kBodyCopy) {
      if (std::optional<std::uint32_t> t = body.states()[from.position].transitions.get(b)) {
        const DFAState& target = body.states()[*t];
        if (bit0(target.finalizers)) {
          suffixes.push_back(0);
          if (from.count != kAbsentRepeatCount && from.count + 1 < repeat_max) copies.emplace_back(0, from.count + 1);
        }
        if (bit0(target.possible_future_group_ids)) copies.emplace_back(*t, from.count);
      }
    }
    if (from.has_suffix) {
      if (std::optional<std::uint32_t> t = suffix.states()[from.suffix_state].transitions.get(b)) {
        const DFAState& target = suffix.states()[*t];
        if (bit0(target.finalizers) || bit0(target.possible_future_group_ids)) suffixes.push_back(*t);
      }
    }
    std::sort(copies.begin(), copies.end());
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
    std::sort(suffixes.begin(), suffixes.end());
    suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
    if (copies.empty() && suffixes.empty()) return std::nullopt;
    std::optional<CompactZeroMinRepeatState> next = compact_from_sets(copies, suffixes);
    if (!next) give_up = true;
    return next;
  };

  using Key = std::pair<CompactZeroMinRepeatState, std::uint32_t>;
  std::vector<Key> states{{initial, 0}};
  absl::flat_hash_map<Key, std::uint32_t> ids{{states[0], 0}};
  std::vector<std::uint8_t> finals{
      static_cast<std::uint8_t>(compact_accepts(initial, suffix) && ops.other_accepts(0))};
  std::vector<std::uint32_t> row_offsets{0};
  std::vector<std::uint8_t> entry_classes;
  std::vector<std::uint32_t> entry_targets;
  for (std::uint32_t id = 0; id < states.size(); ++id) {
    const CompactZeroMinRepeatState from = states[id].first;
    for (const ClassEntry& e : ops.other_rows[states[id].second]) {
      if (!ops.other_alive(e.target)) continue;
      std::optional<CompactZeroMinRepeatState> next = successor(from, ops.classes.class_bytes[e.cls][0]);
      if (give_up) return std::nullopt;
      if (!next) continue;
      auto [it, inserted] = ids.try_emplace(Key{*next, e.target}, static_cast<std::uint32_t>(states.size()));
      if (inserted) {
        memory::throw_if_memory_exhausted();
        // Past the product limit this road gives way to the next one.
        if (states.size() >= max_states || states.size() >= UINT32_MAX) return std::nullopt;
        states.emplace_back(*next, e.target);
        finals.push_back(compact_accepts(*next, suffix) && ops.other_accepts(e.target));
      }
      entry_classes.push_back(e.cls);
      entry_targets.push_back(it->second);
    }
    if (entry_classes.size() > UINT32_MAX) return std::nullopt;
    row_offsets.push_back(static_cast<std::uint32_t>(entry_classes.size()));
  }
  const double discovery_ms = ms_since(start);
  const Clock::time_point phase = Clock::now();
  const std::size_t n = states.size();
  std::unique_ptr<bool[]> final_flags(new bool[n]);
  for (std::size_t s = 0; s < n; ++s) final_flags[s] = finals[s] != 0;
  const std::vector<bool> futures = compute_single_group_futures_from_class_graph_csr(
      std::span<const bool>(final_flags.get(), n), row_offsets, entry_targets, 0);
  const double future_ms = ms_since(phase);
  std::unique_ptr<bool[]> future_flags(new bool[n]);
  for (std::size_t s = 0; s < n; ++s) future_flags[s] = futures[s];
  DFA dfa = DFA::new_with_single_group_metadata(std::span<const bool>(final_flags.get(), n),
                                                std::span<const bool>(future_flags.get(), n), expr_u8set(left));

  std::vector<std::uint8_t> byte_to_class(256, 0);
  for (std::size_t c = 0; c < ops.classes.class_bytes.size(); ++c) {
    for (std::uint8_t b : ops.classes.class_bytes[c]) byte_to_class[b] = static_cast<std::uint8_t>(c);
  }
  std::uint64_t expanded = 0;
  for (std::uint8_t c : entry_classes) expanded += ops.classes.class_bytes[c].size();
  CompressedTransitionSegment segment;
  segment.state_offset = 0;
  segment.state_count = static_cast<std::uint32_t>(n);
  segment.byte_to_class = SharedTable<std::uint8_t>(std::move(byte_to_class));
  segment.class_members =
      std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(ops.classes.class_bytes));
  segment.row_offsets = SharedTable<std::uint32_t>(std::move(row_offsets));
  segment.entries = CompressedTransitionEntries::from_parts(std::move(entry_classes), std::move(entry_targets));
  segment.expanded_transition_count = expanded;
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] compact_zero_min_repeat_runtime lazy_component=%u product_states=%zu "
               "classes=%u body_states=%u suffix_states=%u repeat_max=%u discovery_ms=%.3f future_ms=%.3f "
               "total_ms=%.3f",
               ops.lazy, n, ops.class_count, body.num_states(), suffix.num_states(), repeat_max, discovery_ms,
               future_ms, ms_since(start));
  }
  return std::pair{std::move(dfa), std::move(segment)};
}

std::optional<std::pair<DFA, ProductBuildTrace>> try_compile_lazy_zero_min_repeat_intersection(const Expr& left,
                                                                                              const Expr& right,
                                                                                              bool profile) {
  return try_compile_lazy_zero_min_repeat_intersection(left, right, profile, Settings::read());
}

std::optional<std::pair<DFA, ProductBuildTrace>> try_compile_lazy_zero_min_repeat_intersection(const Expr& left,
                                                                                              const Expr& right,
                                                                                              bool profile,
                                                                                              const Settings& settings) {
  const Clock::time_point start = Clock::now();
  std::optional<LazyIntersectionOperands> found = lazy_intersection_operands(left, right, true, settings);
  if (!found) return std::nullopt;
  LazyIntersectionOperands& ops = *found;
  ops.component.begin_walk(ops.class_count);
  const std::uint64_t max_states = settings.product_max_states;

  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, expr_u8set(left));
  auto write_final = [&](std::uint32_t id, bool final) {
    base::BitSet finalizers(1);
    if (final) finalizers.set(0);
    dfa.overwrite_state_metadata(id, std::move(finalizers), base::BitSet(1));
  };
  write_final(0, ops.component.accepts(0) && ops.other_accepts(0));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> states{{0, 0}};  // (lazy, other)
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids{{{0, 0}, 0}};
  std::vector<ClassRow> rows(1);
  for (std::uint32_t id = 0; id < states.size(); ++id) {
    const auto [lazy, other_state] = states[id];
    ClassRow row;
    for (const ClassEntry& e : ops.other_rows[other_state]) {
      if (!ops.other_alive(e.target)) continue;
      const std::uint32_t next = ops.component.step(lazy, e.cls, ops.classes.class_bytes[e.cls][0]);
      if (next == LazyZeroMinRepeatSuffixComponent::kNoTransition) continue;
      auto [it, inserted] = ids.try_emplace(std::pair{next, e.target}, static_cast<std::uint32_t>(states.size()));
      if (inserted) {
        memory::throw_if_memory_exhausted();
        // Past the product limit this road gives way to the next one.
        if (states.size() >= max_states || states.size() >= UINT32_MAX) return std::nullopt;
        states.emplace_back(next, e.target);
        rows.emplace_back();
        write_final(dfa.add_state(), ops.component.accepts(next) && ops.other_accepts(e.target));
      }
      row.push_back({e.cls, it->second});
    }
    rows[id] = std::move(row);
  }
  const double discovery_ms = ms_since(start);
  Clock::time_point phase = Clock::now();
  set_single_group_futures_from_class_graph(dfa, rows);
  const double future_ms = ms_since(phase);
  phase = Clock::now();
  std::vector<DFAState>& dfa_states = dfa.states_mut();
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 64), [&](const auto& range) {
    for (std::size_t s = range.begin(); s != range.end(); ++s) {
      dfa_states[s].transitions = CharTransitions(expand_class_row(rows[s], ops.classes.class_bytes));
    }
  });
  const double expansion_ms = ms_since(phase);
  phase = Clock::now();
  const std::uint32_t body_states = ops.component.body().num_states();
  const std::uint32_t suffix_states = ops.component.suffix().num_states();
  const std::uint32_t repeat_max = ops.component.max();
  ProductComponent lazy_component =
      std::move(ops.component).into_product_component(ops.classes.class_bytes, ops.class_count);
  const double component_ms = ms_since(phase);
  phase = Clock::now();
  const std::uint32_t lazy_states = lazy_component.backing_dfa().num_states();

  ProductStateTuples::BinaryPairs pairs;
  ProductStateLookup::Exact lookup;
  pairs.pairs.reserve(states.size());
  memory::make_room(lookup.map, states.size());
  for (std::uint32_t id = 0; id < states.size(); ++id) {
    const auto [lazy, other_state] = states[id];
    const auto pair = ops.lazy == 0 ? std::pair{lazy, other_state} : std::pair{other_state, lazy};
    pairs.pairs.push_back(pair);
    lookup.map.emplace(ProductTuple{{0, pair.first}, {1, pair.second}}, id);
  }
  std::vector<ProductComponent> components;
  if (ops.lazy == 0) {
    components = {std::move(lazy_component), ops.other};
  } else {
    components = {ops.other, std::move(lazy_component)};
  }
  ProductBuildTrace trace{ProductStateTuples(std::move(pairs)), std::move(components),
                          identity_product_coordinate_layout(2), ProductStateLookup(std::move(lookup)), true};
  const double lookup_ms = ms_since(phase);
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] lazy_zero_min_repeat_intersection lazy_component=%u lazy_states=%u "
               "other_states=%u product_states=%zu classes=%u body_states=%u suffix_states=%u repeat_max=%u "
               "discovery_ms=%.3f future_ms=%.3f expansion_ms=%.3f component_ms=%.3f lookup_ms=%.3f total_ms=%.3f",
               ops.lazy, lazy_states, ops.other_dfa().num_states(), states.size(), ops.class_count, body_states,
               suffix_states, repeat_max, discovery_ms, future_ms, expansion_ms, component_ms, lookup_ms,
               ms_since(start));
  }
  return std::pair{std::move(dfa), std::move(trace)};
}

}  // namespace quenlor::lexer
