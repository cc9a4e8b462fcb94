// Bounded repeats followed by a literal or a regular suffix.
//
// Literal suffix over a repeat base: body matches end exactly where an
// accepting base state would be entered, so layer J (J copies done) runs one
// base copy, and the start of every layer from `min` on may instead read the
// first suffix byte into the suffix chain. Transitions into dead base states
// are dropped, accepting base states are never kept (their entry jumps to the
// next layer's start), and the first suffix byte must not continue a body.
//
// Regex suffix: with min 0 the zero-min dominance automaton serves (at most
// 256 body states). Otherwise the product walks triples (body state, suffix
// state, copies done), B and T standing for "no body run" and "no suffix
// run". A copy ends
// on a byte the accepting body state cannot read; that byte starts the next
// copy and, from `min` copies on, a suffix run. Only one suffix run is kept:
// a byte that would need two different ones gives up.
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include <absl/container/flat_hash_map.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRegexSuffixProductLimit = 500000;

const Expr& strip_one_shared(const Expr& expr) {
  if (const auto* shared = expr.as<Expr::Shared>()) return *shared->expr;
  return expr;
}

const Expr::Repeat* bounded_repeat(const Expr& expr) {
  const auto* repeat = expr.as<Expr::Repeat>();
  return repeat != nullptr && repeat->max ? repeat : nullptr;
}

// U8Seq, Epsilon, through Shared at any depth; anything else fails.
bool append_literal_bytes(std::span<const Expr> items, std::vector<std::uint8_t>& out) {
  for (const Expr& wrapped : items) {
    const Expr& item = strip_shared(wrapped);
    if (const auto* seq = item.as<Expr::U8Seq>()) {
      out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
    } else if (!item.as<Expr::Epsilon>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<DelimitedLiteralRepeatShape> delimited_literal_repeat_shape(const Expr& wrapped) {
  const auto* seq = strip_shared(wrapped).as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < seq->items.size(); ++i) {
    if (bounded_repeat(strip_shared(seq->items[i])) == nullptr) continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at) return std::nullopt;
  DelimitedLiteralRepeatShape shape;
  const std::span<const Expr> items(seq->items);
  if (!append_literal_bytes(items.first(*at), shape.prefix)) return std::nullopt;
  if (!append_literal_bytes(items.subspan(*at + 1), shape.suffix) || shape.suffix.empty()) return std::nullopt;
  const Expr::Repeat* repeat = bounded_repeat(strip_shared(seq->items[*at]));
  shape.body = &*repeat->expr;
  shape.min = repeat->min;
  shape.max = *repeat->max;
  return shape;
}

std::optional<DirectBoundedSuffixShape> direct_bounded_suffix_shape(const Expr& wrapped) {
  const auto* seq = strip_one_shared(wrapped).as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  std::vector<const Expr*> flat;
  for (const Expr& item : seq->items) {
    if (const auto* inner = strip_one_shared(item).as<Expr::Seq>()) {
      for (const Expr& sub : inner->items) flat.push_back(&sub);
    } else {
      flat.push_back(&item);
    }
  }
  std::size_t at = 0;
  while (at < flat.size() && bounded_repeat(strip_one_shared(*flat[at])) == nullptr) ++at;
  if (at == flat.size()) return std::nullopt;
  DirectBoundedSuffixShape shape;
  const std::span<const Expr* const> all(flat);
  if (at > 0) {
    auto prefix = collect_suffix_bytes(all.first(at));
    if (!prefix) return std::nullopt;
    shape.prefix = std::move(*prefix);
  }
  auto suffix = collect_suffix_bytes(all.subspan(at + 1));
  if (!suffix) return std::nullopt;
  shape.suffix = std::move(*suffix);
  const Expr::Repeat* repeat = bounded_repeat(strip_one_shared(*flat[at]));
  shape.body = &*repeat->expr;
  shape.min = repeat->min;
  shape.max = *repeat->max;
  return shape;
}

std::optional<std::uint64_t> direct_bounded_suffix_state_count_estimate(const Expr& expr,
                                                                        const AutomatonSettings& settings) {
  auto shape = direct_bounded_suffix_shape(expr);
  if (!shape) return std::nullopt;
  std::optional<DFA> base = compile_direct_bounded_repeat_base_dfa_unconditionally(*shape->body, settings);
  if (!base) return std::nullopt;
  const std::uint64_t states = repeat_base_with_unentered_start(*base).num_states();
  std::uint64_t total;
  if (shape->max == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  if (__builtin_mul_overflow(shape->max + 1, states, &total) ||
      __builtin_add_overflow(total, shape->prefix.size(), &total) ||
      __builtin_add_overflow(total, shape->suffix.size(), &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<std::uint64_t> max_direct_bounded_suffix_state_count_estimate(const Expr& root) {
  const AutomatonSettings settings = AutomatonSettings::read();
  std::optional<std::uint64_t> best;
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& expr = *stack.back();
    stack.pop_back();
    if (auto estimate = direct_bounded_suffix_state_count_estimate(expr, settings)) {
      if (!best || *estimate > *best) best = estimate;
    }
    expr.push_children(stack);
  }
  return best;
}

namespace {

// The layered literal-suffix DFA and whether its futures are the ones
// `recompute_possible_futures` gives. Asked for (`exact_futures`), they are
// whenever a copy can start from the body's start, as then every layer start
// is live: the layer states no copy enters (accepting body states) get none.
// Otherwise they keep the builder's estimate. A `prefix` goes in front as a
// chain of states 0..|prefix|-1, built in place rather than by moving every
// row behind it; its futures are left to the caller.
std::optional<std::pair<DFA, bool>> layered_literal_suffix_dfa(std::span<const Expr> items,
                                                              const RepeatBaseCache* cache,
                                                              const AutomatonSettings& settings,
                                                              std::uint64_t component_max_states, bool exact_futures,
                                                              std::span<const std::uint8_t> prefix = {}) {
  if (items.size() < 2) return std::nullopt;
  const Expr::Repeat* repeat = bounded_repeat(strip_one_shared(items[0]));
  if (repeat == nullptr) return std::nullopt;
  const auto suffix = collect_suffix_bytes(items.subspan(1));
  if (!suffix) return std::nullopt;
  const std::shared_ptr<const DFA> cached =
      cached_direct_bounded_repeat_base_dfa_unconditionally(*repeat->expr, cache, settings);
  if (!cached) return std::nullopt;
  // Layer starts double as copy boundaries, so no transition may re-enter them.
  const DFA base = repeat_base_with_unentered_start(*cached);
  const std::uint64_t min = repeat->min;
  const std::uint64_t max = *repeat->max;
  const std::uint64_t c = base.num_states();
  const std::uint64_t s = suffix->size();
  std::uint64_t layered;
  std::uint64_t total;
  if (max == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(max + 1, c, &layered) ||
      __builtin_add_overflow(layered, s, &total) || total > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const std::vector<bool> productive = productive_dfa_states(base);
  if (auto first = base.step(0, (*suffix)[0]); first && productive[*first]) return std::nullopt;
  if (component_max_states != 0 && total > component_max_states) fail_lexer_component_states(component_max_states);
  check_direct_dfa_states(total, settings);
  // The limit the prefix's own prepending checks.
  const auto p = static_cast<std::uint32_t>(prefix.size());
  if (p != 0) check_direct_dfa_states(std::uint64_t{p} + total, settings);

  DFA out(static_cast<std::uint32_t>(p + total));
  out.ensure_group_capacity(1);
  write_literal_prefix_chain(out, prefix, 1);
  std::vector<DFAState>& states = out.states_mut();
  const std::uint8_t exit_byte = (*suffix)[0];
  const auto suffix_start = static_cast<std::uint32_t>(p + layered);
  // Every suffix state is live and the last layer start exits, so when a
  // copy can start from the body's start every layer start is live.
  const bool exact = exact_futures && !accepts(base.states()[0]) && productive[0];
  // A body state's row is the same in every layer up to the layer's first
  // state: its productive transitions as (byte, target less that state),
  // where a target that accepts is the next layer's start (offset c).
  struct LayerRow {
    std::vector<CharTransition> steps;
    std::size_t before_exit = 0;  // steps on bytes below the exit byte
    bool accepting = false, productive = false;
  };
  std::vector<LayerRow> layer_rows(c);
  for (std::uint64_t i = 0; i < c; ++i) {
    LayerRow& r = layer_rows[i];
    r.accepting = accepts(base.states()[i]);
    r.productive = productive[i];
    for (const CharTransition& t : base.states()[i].transitions) {
      if (!productive[t.target]) continue;
      r.steps.push_back({t.byte, accepts(base.states()[t.target]) ? static_cast<std::uint32_t>(c) : t.target});
      if (t.byte < exit_byte) ++r.before_exit;
    }
  }
  for (std::uint64_t j = 0; j <= max; ++j) {
    const std::uint64_t first = p + j * c;
    for (std::uint64_t i = 0; i < c; ++i) {
      const LayerRow& r = layer_rows[i];
      DFAState& state = states[first + i];
      const bool exit = i == 0 && j >= min;
      state.finalizers = group0(false);
      const bool copy_future = j < max && r.productive && (!exact || !r.accepting);
      state.possible_future_group_ids = group0(exit || copy_future);
      // The steps (none in the last layer or from an accepting state), with
      // the exit to the suffix in byte order among them.
      const std::span<const CharTransition> steps =
          j < max && !r.accepting ? std::span<const CharTransition>(r.steps) : std::span<const CharTransition>();
      const std::size_t split = exit ? std::min(r.before_exit, steps.size()) : steps.size();
      std::vector<CharTransition> row;
      row.reserve(steps.size() + (exit ? 1 : 0));
      const auto push_steps = [&](std::span<const CharTransition> part) {
        for (const CharTransition& t : part) row.push_back({t.byte, static_cast<std::uint32_t>(first + t.target)});
      };
      push_steps(steps.first(split));
      if (exit) row.push_back({exit_byte, suffix_start});
      push_steps(steps.subspan(split));
      state.transitions = CharTransitions(std::move(row));
    }
  }
  for (std::uint64_t k = 0; k < s; ++k) {
    DFAState& state = states[p + layered + k];
    const bool last = k + 1 == s;
    state.finalizers = group0(last);
    state.possible_future_group_ids = group0(!last);
    if (!last) {
      state.transitions = CharTransitions({{(*suffix)[k + 1], static_cast<std::uint32_t>(p + layered + k + 1)}});
    }
  }
  return std::pair{std::move(out), exact};
}

}  // namespace

std::optional<std::pair<DFA, bool>> build_bounded_repeat_with_suffix_dfa_with_cache(
    std::span<const Expr> items, const RepeatBaseCache* cache, const AutomatonSettings& settings,
    std::uint64_t component_max_states) {
  auto built = layered_literal_suffix_dfa(items, cache, settings, component_max_states, false);
  if (!built) return std::nullopt;
  return std::pair{std::move(built->first), false};
}

namespace {

struct SuffixCopies {
  std::uint32_t body;
  std::uint32_t suffix;
  std::uint32_t copies;
  bool operator==(const SuffixCopies&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const SuffixCopies& t) {
    return H::combine(std::move(h), t.body, t.suffix, t.copies);
  }
};

// The product of (body state, suffix state, completed copies) triples, read
// through the byte classes of body and suffix; none where a copy could end
// in two ways.
std::optional<DFA> build_copies_product(const DFA& body, const DFA& suffix, std::uint64_t min, std::uint64_t max,
                                        const AutomatonSettings& settings) {
  const auto b_none = static_cast<std::uint32_t>(body.num_states());
  const auto t_none = static_cast<std::uint32_t>(suffix.num_states());
  auto body_step = [&](std::uint32_t b, std::uint8_t v) -> std::uint32_t {
    if (b >= b_none) return b_none;
    return body.step(b, v).value_or(b_none);
  };
  auto suffix_step = [&](std::uint32_t x, std::uint8_t v) -> std::uint32_t {
    if (x >= t_none) return t_none;
    return suffix.step(x, v).value_or(t_none);
  };
  // Every byte of a class steps the body and the suffix alike, so each state
  // steps one representative per class. Walking the classes by their least
  // byte interns new triples in the order a byte-by-byte walk would.
  const std::array<const DFA*, 2> operands{&body, &suffix};
  const ProductByteClasses classes = compute_dfa_byte_equivalence_classes(operands);
  std::vector<std::uint8_t> class_order(classes.class_bytes.size());
  for (std::size_t c = 0; c < class_order.size(); ++c) class_order[c] = static_cast<std::uint8_t>(c);
  std::sort(class_order.begin(), class_order.end(), [&](std::uint8_t x, std::uint8_t y) {
    return classes.class_bytes[x].front() < classes.class_bytes[y].front();
  });
  DFA product;
  product.ensure_group_capacity(1);
  absl::flat_hash_map<SuffixCopies, std::uint32_t> ids;
  std::deque<std::pair<std::uint32_t, SuffixCopies>> queue;
  auto intern = [&](const SuffixCopies& t) {
    auto [it, inserted] = ids.try_emplace(t, static_cast<std::uint32_t>(product.num_states()));
    if (inserted) {
      const std::uint32_t id = product.add_state();
      const bool final = t.suffix < t_none && accepts(suffix.states()[t.suffix]) && t.copies >= min;
      product.overwrite_state_metadata(id, group0(final), group0(t.suffix < t_none || t.body < b_none));
      queue.emplace_back(id, t);
    }
    return it->second;
  };
  intern(SuffixCopies{0, min > 0 ? t_none : 0, 0});
  std::vector<ClassEntry> class_row;
  while (!queue.empty()) {
    const auto [id, t] = queue.front();
    queue.pop_front();
    const bool a = t.body < b_none && accepts(body.states()[t.body]);
    const std::uint64_t next_copies = std::uint64_t{t.copies} + 1;
    class_row.clear();
    for (const std::uint8_t cls : class_order) {
      const std::uint8_t v = classes.class_bytes[cls].front();
      const std::uint32_t m = body_step(t.body, v);
      SuffixCopies next;
      if (m < b_none && a && next_copies >= min && next_copies <= max && suffix.step(0, v)) return std::nullopt;
      if (m == b_none && a) {
        const std::uint32_t m2 = next_copies < max ? body_step(0, v) : b_none;
        const std::uint32_t x1 = suffix_step(t.suffix, v);
        const std::uint32_t x2 = next_copies >= min ? suffix_step(0, v) : t_none;
        if (x1 < t_none && x2 < t_none && x1 != x2) return std::nullopt;
        next = SuffixCopies{m2, x1 < t_none ? x1 : x2, static_cast<std::uint32_t>(next_copies)};
      } else {
        next = SuffixCopies{m, suffix_step(t.suffix, v), t.copies};
      }
      if (next.body == b_none && next.suffix == t_none) continue;
      class_row.push_back({cls, intern(next)});
    }
    product.set_transitions_from_sorted_entries(id, expand_class_row(class_row, classes.class_bytes));
    check_direct_dfa_states(product.num_states(), settings);
  }
  return product;
}

}  // namespace

std::optional<std::pair<DFA, bool>> build_bounded_repeat_with_regex_suffix_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states) {
  return build_bounded_repeat_with_regex_suffix_with_options_and_cache(items, options, cache, component_max_states,
                                                                       Settings::read());
}

std::optional<std::pair<DFA, bool>> build_bounded_repeat_with_regex_suffix_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states,
    const Settings& settings) {
  const Clock::time_point start = Clock::now();
  if (items.size() < 2) return std::nullopt;
  std::vector<const Expr*> spliced;
  if (const auto* lead = strip_one_shared(items[0]).as<Expr::Seq>()) {
    for (const Expr& item : lead->items) spliced.push_back(&item);
  } else {
    spliced.push_back(&items[0]);
  }
  for (const Expr& item : items.subspan(1)) spliced.push_back(&item);
  if (spliced.size() < 2) return std::nullopt;
  const Expr::Repeat* repeat = bounded_repeat(strip_one_shared(*spliced[0]));
  if (repeat == nullptr || *repeat->max < 1) return std::nullopt;
  const std::uint64_t min = repeat->min;
  const std::uint64_t max = *repeat->max;

  const Clock::time_point body_start = Clock::now();
  DFA body;
  const Expr& body_expr = strip_shared(*repeat->expr);
  if (cache != nullptr && !cache->empty()) {
    if (auto it = cache->find(body_expr); it != cache->end()) body = *it->second;
  }
  if (body.num_states() == 0) body = compile_expr_to_dfa(body_expr, settings.automata);
  const double body_ms = ms_since(body_start);
  // A nullable body or suffix declines below; know it before the suffix
  // is determinized.
  if (body.num_states() == 0 || accepts(body.states()[0])) return std::nullopt;
  std::uint32_t nullable_budget = 4096;
  if (!settings.suffix_nullable_check_disabled && std::all_of(spliced.begin() + 1, spliced.end(), [&](const Expr* e) {
        return expr_surely_nullable(*e, nullable_budget);
      })) {
    return std::nullopt;
  }
  const Clock::time_point suffix_start_time = Clock::now();
  DFA suffix;
  if (spliced.size() == 2) {
    suffix = compile_expr_to_dfa(*spliced[1], settings.automata);
  } else {
    std::vector<Expr> rest;
    for (std::size_t i = 1; i < spliced.size(); ++i) rest.push_back(*spliced[i]);
    suffix = compile_expr_to_dfa(Expr::seq(std::move(rest)), settings.automata);
  }
  const double suffix_ms = ms_since(suffix_start_time);
  if (suffix.num_states() == 0 || accepts(suffix.states()[0])) return std::nullopt;
  // With no minimum the least completed count per body state decides
  // everything, whatever the body: the dominance construction needs no
  // product, no prefix-free body and no size bound.
  if (min == 0 && body.num_states() <= kZeroMinRepeatSuffixMaxBodyStates && max <= kZeroMinRepeatSuffixMaxCount) {
    if (auto dominance = build_zero_min_repeat_suffix_dominance_dfa_internal(
            body, suffix, static_cast<std::uint32_t>(max), options, settings.automata, component_max_states)) {
      DFA& dfa = std::get<0>(*dominance);
      if (settings.profile_tokenizer_timing) {
        diag::line("[quenlor/profile][tokenizer] bounded_repeat_regex_suffix_dominance body_states=%zu "
                   "suffix_states=%zu max=%llu final_states=%zu final_transitions=%zu body_ms=%.3f suffix_ms=%.3f "
                   "total_ms=%.3f",
                   body.num_states(), suffix.num_states(), static_cast<unsigned long long>(max), dfa.num_states(),
                   dfa.transition_count(), body_ms, suffix_ms, ms_since(start));
      }
      return std::pair{std::move(dfa), false};
    }
  }
  // A copy ends only where the accepting body state cannot read on; that is
  // the body's own reading only when its language is prefix-free.
  if (!dfa_is_nonnullable_and_prefix_free(body)) return std::nullopt;

  const auto b_none = static_cast<std::uint32_t>(body.num_states());
  const auto t_none = static_cast<std::uint32_t>(suffix.num_states());
  std::uint64_t size;
  if (__builtin_add_overflow(max, 1, &size) ||
      __builtin_mul_overflow(size, std::uint64_t{b_none} + 1, &size) ||
      __builtin_mul_overflow(size, std::uint64_t{t_none} + 1, &size) || size > kRegexSuffixProductLimit) {
    return std::nullopt;
  }

  const Clock::time_point construct_start = Clock::now();
  std::optional<DFA> built = build_copies_product(body, suffix, min, max, settings.automata);
  if (!built) return std::nullopt;
  DFA& product = *built;
  const std::size_t pre_states = product.num_states();
  const std::size_t pre_transitions = product.transition_count();
  const double construct_ms = ms_since(construct_start);
  const Clock::time_point minimize_start = Clock::now();
  DFA minimized = product.minimize();
  const double minimize_ms = ms_since(minimize_start);
  if (settings.profile_tokenizer_timing) {
    diag::line("[quenlor/profile][tokenizer] bounded_repeat_regex_suffix body_states=%u suffix_states=%u max=%llu "
               "pre_minimize_states=%zu pre_minimize_transitions=%zu final_states=%zu final_transitions=%zu "
               "body_ms=%.3f suffix_ms=%.3f construct_ms=%.3f minimize_ms=%.3f total_ms=%.3f",
               b_none, t_none, static_cast<unsigned long long>(max), pre_states, pre_transitions,
               minimized.num_states(), minimized.transition_count(), body_ms, suffix_ms, construct_ms, minimize_ms,
               ms_since(start));
  }
  return std::pair{std::move(minimized), false};
}

namespace {

// A DFA that goes behind a literal prefix, whether its futures are already
// the ones `recompute_possible_futures` gives, and whether it holds the
// prefix already.
struct Rest {
  std::optional<std::pair<DFA, bool>> built;
  bool exact_futures = false;
  bool prefixed = false;
};

// The literal-suffix builder (with `prefix` in front), else the
// regex-suffix builder, on the parts.
Rest build_rest(std::span<const Expr* const> parts, bool options, const RepeatBaseCache* cache,
                std::uint64_t component_max_states, const Settings& settings,
                std::span<const std::uint8_t> prefix = {}) {
  std::vector<Expr> items;
  items.reserve(parts.size());
  for (const Expr* part : parts) items.push_back(*part);
  if (auto layered =
          layered_literal_suffix_dfa(items, cache, settings.automata, component_max_states, true, prefix)) {
    return {std::pair{std::move(layered->first), false}, layered->second, !prefix.empty()};
  }
  return {build_bounded_repeat_with_regex_suffix_with_options_and_cache(items, options, cache, component_max_states,
                                                                        settings),
          false, false};
}

// Accepting state 0, or a bypass from it, changes the language of the whole
// DFA only as intended when no transition comes back to state 0.
bool start_is_entered(const DFA& dfa) {
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      if (t.target == 0) return true;
    }
  }
  return false;
}

// With `exact_futures` (the DFA's futures are exact, one group, no epsilon
// move) only the prefix states' futures are new: each reaches the old start
// by bytes alone, so its future is whether the old start is live. Otherwise
// every future is recomputed.
// `in_place`: the DFA holds the prefix chain already.
std::optional<std::pair<DFA, bool>> prepended(std::span<const std::uint8_t> prefix,
                                              std::optional<std::pair<DFA, bool>> built,
                                              const AutomatonSettings& settings, bool exact_futures = false,
                                              bool in_place = false) {
  if (!built) return std::nullopt;
  if (!in_place) built->first = prepend_literal_prefix_to_dfa(prefix, std::move(built->first), settings);
  DFA& dfa = built->first;
  if (!exact_futures || dfa.num_groups() != 1) {
    dfa.recompute_possible_futures();
    return built;
  }
  const DFAState& start = dfa.states()[prefix.size()];
  const bool live = bit0(start.finalizers) || bit0(start.possible_future_group_ids);
  for (std::uint32_t i = 0; i < prefix.size(); ++i) dfa.overwrite_state_metadata(i, group0(false), group0(live));
  return built;
}

}  // namespace

std::optional<std::pair<DFA, bool>> build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states) {
  return build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(items, options, cache,
                                                                              component_max_states, Settings::read());
}

std::optional<std::pair<DFA, bool>> build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states,
    const Settings& settings) {
  std::vector<const Expr*> parts;
  for (const Expr& item : items) {
    if (const auto* inner = strip_one_shared(item).as<Expr::Seq>()) {
      for (const Expr& sub : inner->items) parts.push_back(&sub);
    } else {
      parts.push_back(&item);
    }
  }
  const std::size_t n = parts.size();
  if (n < 2) return std::nullopt;
  const std::span<const Expr* const> all(parts);

  // prefix, body{min,max}: the layered repeat behind the prefix chain.
  if (const Expr::Repeat* repeat = bounded_repeat(strip_shared(*parts.back()))) {
    const std::optional<ByteString> prefix = collect_suffix_bytes(all.first(n - 1));
    if (!prefix) return std::nullopt;
    const std::shared_ptr<const DFA> base =
        cached_direct_bounded_repeat_base_dfa_unconditionally(*repeat->expr, cache, settings.automata);
    if (!base) return std::nullopt;
    std::optional<DFA> layered =
        build_bounded_repeat_dfa_from_base(*base, repeat->min, *repeat->max, settings.automata, component_max_states);
    if (!layered) return std::nullopt;
    return prepended(*prefix, std::pair{std::move(*layered), false}, settings.automata);
  }

  // prefix, repeat, rest...: a repeat-then-suffix DFA behind the prefix.
  for (std::size_t r = 1; r + 1 < n; ++r) {
    if (strip_shared(*parts[r]).as<Expr::Repeat>() == nullptr) continue;
    const std::optional<ByteString> prefix = collect_suffix_bytes(all.first(r));
    if (!prefix) return std::nullopt;
    Rest rest = build_rest(all.subspan(r), options, cache, component_max_states, settings, *prefix);
    return prepended(*prefix, std::move(rest.built), settings.automata, rest.exact_futures, rest.prefixed);
  }

  // prefix, (tail)?, suffix: the tail then the suffix, and a chain reading
  // the suffix straight from the start for the absent tail.
  for (std::size_t p = 1; p + 1 < n; ++p) {
    const std::optional<std::vector<Expr>> tail = optional_tail_parts(*parts[p]);
    if (!tail || tail->size() < 2) continue;
    const std::optional<ByteString> prefix = collect_suffix_bytes(all.first(p));
    if (!prefix) continue;
    const std::optional<ByteString> suffix = collect_suffix_bytes(all.subspan(p + 1));
    if (!suffix) continue;
    std::vector<const Expr*> rest;
    for (const Expr& part : *tail) rest.push_back(&part);
    rest.insert(rest.end(), parts.begin() + static_cast<std::ptrdiff_t>(p + 1), parts.end());
    std::optional<std::pair<DFA, bool>> built =
        build_rest(rest, options, cache, component_max_states, settings).built;
    if (!built) continue;
    DFA& dfa = built->first;
    if (dfa.step(0, suffix->front()) || start_is_entered(dfa)) continue;
    dfa.ensure_group_capacity(1);
    check_direct_dfa_states(std::uint64_t{dfa.num_states()} + suffix->size(), settings.automata);
    std::uint32_t at = 0;
    for (std::size_t k = 0; k < suffix->size(); ++k) {
      const std::uint32_t next = dfa.add_state();
      dfa.add_transition(at, (*suffix)[k], next);
      const bool last = k + 1 == suffix->size();
      dfa.overwrite_state_metadata(next, group0(last), group0(!last));
      at = next;
    }
    return prepended(*prefix, std::move(built), settings.automata);
  }

  // prefix, (tail)?: the state right after the prefix accepts.
  if (n == 2) {
    const std::optional<ByteString> prefix = collect_suffix_bytes(all.first(1));
    if (!prefix) return std::nullopt;
    const std::optional<std::vector<Expr>> tail = optional_tail_parts(*parts[1]);
    if (!tail || tail->size() < 2) return std::nullopt;
    std::vector<const Expr*> rest;
    for (const Expr& part : *tail) rest.push_back(&part);
    std::optional<std::pair<DFA, bool>> built =
        build_rest(rest, options, cache, component_max_states, settings).built;
    if (!built || start_is_entered(built->first)) return std::nullopt;
    mark_state_accepting(built->first, 0);
    return prepended(*prefix, std::move(built), settings.automata);
  }
  return std::nullopt;
}

}  // namespace quenlor::lexer
