// Bounded repeats body{min,max}: the NFA decomposition by powers of two and
// the layered DFA over a repeat base.
//
// Decomposition: exact(n) is a chain of power-of-two blocks taken from the
// set bits of n, largest first; power(2k) = power(k)·power(k); upto(n) is a
// fresh state with epsilon edges to upto(g-1) and power(g)·upto(n-g), g the
// largest power of two not above n. Every (count, target) fragment is built
// once and memoized, so body{0,n} costs O(n) body copies, and fragments such
// as upto(g/2-1) are shared by both halves.
//
// Layered DFA: when the body's DFA is non-nullable and prefix-free, a body
// match ends exactly where an accepting base state is entered, so reading the
// repeat is deterministic: layer o (0..max) runs base copy o+1, and entering
// an accepting base state jumps to the start of layer o+1. Layer starts from
// `min` on accept; the last layer's start accepts and reads nothing.
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"

#include <bit>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {

RepeatCompiler::RepeatCompiler(const Expr& body, NFA& nfa, const AutomatonSettings& settings)
    : body_(body), nfa_(nfa), settings_(settings), max_states_(settings.nfa_max_states) {}

std::uint32_t RepeatCompiler::new_state() {
  if (nfa_.states.size() >= max_states_) fail_lexer_nfa_state_limit(max_states_);
  nfa_.states.emplace_back();
  return static_cast<std::uint32_t>(nfa_.states.size() - 1);
}

std::uint32_t RepeatCompiler::compile_exact(std::uint64_t n, std::uint32_t target) {
  // Iterative over the set bits, smallest block nearest the target, so the
  // result is power(c1)·power(c2)·…·target with c1 the largest.
  std::uint32_t current = target;
  std::uint64_t rest = n;
  std::vector<std::uint64_t> blocks;
  while (rest != 0) {
    const std::uint64_t c = std::bit_floor(rest);
    blocks.push_back(c);
    rest -= c;
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) current = compile_power(*it, current);
  return current;
}

std::uint32_t RepeatCompiler::compile_power(std::uint64_t n, std::uint32_t target) {
  if (auto it = power_memo_.find(Key{n, target}); it != power_memo_.end()) return it->second;
  std::uint32_t entry;
  if (n == 1) {
    entry = new_state();
    append_compiled_expr(body_, nfa_, entry, target, settings_);
  } else {
    // Depth is log2(n) <= 64.
    entry = compile_power(n >> 1, compile_power(n >> 1, target));
  }
  power_memo_.emplace(Key{n, target}, entry);
  return entry;
}

std::uint32_t RepeatCompiler::compile_upto(std::uint64_t n, std::uint32_t target) {
  if (n == 0) return target;
  if (auto it = upto_memo_.find(Key{n, target}); it != upto_memo_.end()) return it->second;
  const std::uint32_t entry = new_state();
  const std::uint64_t g = std::bit_floor(n);
  // Recursion depth is bounded by the number of bits of n.
  const std::uint32_t fewer = compile_upto(g - 1, target);
  nfa_.states[entry].epsilon_targets.push_back(fewer);
  const std::uint32_t more = compile_power(g, compile_upto(n - g, target));
  nfa_.states[entry].epsilon_targets.push_back(more);
  upto_memo_.emplace(Key{n, target}, entry);
  return entry;
}

bool dfa_is_nonnullable_and_prefix_free(const DFA& base) {
  QUENLOR_INVARIANT(base.num_states() > 0, "index out of bounds: repeat base without states");
  if (!base.states()[0].finalizers.is_empty()) return false;
  const std::vector<bool> productive = productive_dfa_states(base);
  for (const DFAState& state : base.states()) {
    if (state.finalizers.is_empty()) continue;
    for (const CharTransition& t : state.transitions) {
      if (t.target < productive.size() && productive[t.target]) return false;
    }
  }
  return true;
}

namespace {

bool start_is_reentered(const DFA& dfa) {
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      if (t.target == 0) return true;
    }
  }
  return false;
}

// The base with a start state that no transition enters: state 0 keeps its
// row, and a copy of it (the last state) takes every transition into 0.
DFA with_fresh_start(const DFA& base) {
  DFA out = base;
  const std::uint32_t copy = out.clone_state(0);
  for (DFAState& state : out.states_mut()) {
    for (CharTransition& t : state.transitions.entries_mut()) {
      if (t.target == 0) t.target = copy;
    }
  }
  return out;
}

}  // namespace

DFA repeat_base_with_unentered_start(const DFA& base) {
  return start_is_reentered(base) ? with_fresh_start(base) : base;
}

std::optional<DFA> build_bounded_repeat_dfa_from_base(const DFA& input, std::uint64_t min, std::uint64_t max,
                                                      const AutomatonSettings& settings,
                                                      std::uint64_t component_max_states) {
  // Layer starts accept, so a base whose start is re-entered inside one copy
  // (a*b) would accept mid-copy; such a base gets a fresh start first.
  std::optional<DFA> normalized;
  if (start_is_reentered(input)) normalized = with_fresh_start(input);
  const DFA& base = normalized ? *normalized : input;
  const std::uint64_t h = base.num_states();
  if (max < min || max == UINT64_MAX) return std::nullopt;
  std::uint64_t total;
  if (__builtin_mul_overflow(max + 1, h, &total) || total >= (std::uint64_t{1} << 32)) return std::nullopt;
  if (component_max_states != 0 && total > component_max_states) fail_lexer_component_states(component_max_states);
  const std::uint64_t limit = settings.determinize_max_states;
  if (total > limit) {
    fail_compilation_resource_limit("bounded repeat DFA would have " + std::to_string(total) +
                                    " states, more than " + std::to_string(limit) + " (raise " +
                                    kLexerDeterminizeMaxStatesVariable + ")", {kLexerDeterminizeMaxStatesVariable});
  }

  const std::vector<bool> productive = productive_dfa_states(base);
  DFA out(static_cast<std::uint32_t>(total));
  out.ensure_group_capacity(1);
  std::vector<DFAState>& states = out.states_mut();
  for (std::uint64_t o = 0; o < max; ++o) {
    for (std::uint64_t i = 0; i < h; ++i) {
      DFAState& state = states[o * h + i];
      if (i == 0 && o >= min) state.finalizers.set(0);
      if (productive[i]) state.possible_future_group_ids.set(0);
      const DFAState& source = base.states()[i];
      if (!source.finalizers.is_empty()) continue;
      std::vector<CharTransition> row;
      row.reserve(source.transitions.size());
      for (const CharTransition& t : source.transitions) {
        const bool accepts = t.target < h && !base.states()[t.target].finalizers.is_empty();
        const std::uint64_t target = accepts ? (o + 1) * h : o * h + t.target;
        row.push_back({t.byte, static_cast<std::uint32_t>(target)});
      }
      state.transitions = CharTransitions(std::move(row));
    }
  }
  states[max * h].finalizers.set(0);
  return out;
}

std::optional<DFA> compile_direct_bounded_repeat_base_dfa_unconditionally(const Expr& expr,
                                                                          const AutomatonSettings& settings) {
  DFA dfa = compile_expr_to_dfa(expr, settings);
  if (dfa.num_states() == 0 || !dfa_is_nonnullable_and_prefix_free(dfa)) return std::nullopt;
  return dfa;
}

std::shared_ptr<const DFA> cached_direct_bounded_repeat_base_dfa_unconditionally(const Expr& expr,
                                                                                 const RepeatBaseCache* cache) {
  return cached_direct_bounded_repeat_base_dfa_unconditionally(expr, cache, AutomatonSettings::read());
}

std::shared_ptr<const DFA> cached_direct_bounded_repeat_base_dfa_unconditionally(const Expr& expr,
                                                                                 const RepeatBaseCache* cache,
                                                                                 const AutomatonSettings& settings) {
  const Expr& body = strip_shared(expr);
  if (cache != nullptr && !cache->empty()) {
    if (auto it = cache->find(body); it != cache->end()) return it->second;
  }
  std::optional<DFA> dfa = compile_direct_bounded_repeat_base_dfa_unconditionally(body, settings);
  if (!dfa) return nullptr;
  return std::make_shared<const DFA>(std::move(*dfa));
}

void count_bounded_repeat_base_uses(const Expr& root, RepeatBaseUseCounts& counts) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& expr = strip_shared(*stack.back());
    stack.pop_back();
    if (const auto* repeat = expr.as<Expr::Repeat>(); repeat != nullptr && repeat->max) {
      ++counts[strip_shared(*repeat->expr)];
    }
    expr.push_children(stack);
  }
}

std::optional<RepeatBaseCache> build_repeat_base_dfa_cache(std::span<const Expr* const> operands, bool serial,
                                                           const AutomatonSettings& settings) {
  RepeatBaseUseCounts counts;
  for (const Expr* operand : operands) count_bounded_repeat_base_uses(*operand, counts);
  // Bodies in a fixed order (first occurrence), so nothing depends on the
  // map's iteration order.
  std::vector<const Expr*> bodies;
  {
    RepeatBaseUseCounts seen;
    std::vector<const Expr*> stack;
    for (const Expr* operand : operands) {
      stack.push_back(operand);
      while (!stack.empty()) {
        const Expr& expr = strip_shared(*stack.back());
        stack.pop_back();
        if (const auto* repeat = expr.as<Expr::Repeat>(); repeat != nullptr && repeat->max) {
          const Expr& body = strip_shared(*repeat->expr);
          if (counts.at(body) > 1 && seen[body]++ == 0) bodies.push_back(&body);
        }
        expr.push_children(stack);
      }
    }
  }
  std::vector<std::shared_ptr<const DFA>> dfas(bodies.size());
  auto compile_range = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (auto dfa = compile_direct_bounded_repeat_base_dfa_unconditionally(*bodies[i], settings)) {
        dfas[i] = std::make_shared<const DFA>(std::move(*dfa));
      }
    }
  };
  const tbb::blocked_range<std::size_t> all(0, bodies.size(), 1);
  if (serial) {
    compile_range(all);
  } else {
    fork_safe::parallel_for(all, compile_range);
  }
  RepeatBaseCache cache;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (dfas[i]) cache.emplace(*bodies[i], std::move(dfas[i]));
  }
  if (cache.empty()) return std::nullopt;
  return cache;
}

}  // namespace quenlor::lexer
