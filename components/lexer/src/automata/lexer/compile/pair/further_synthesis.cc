// Rebuilding a tokenizer with synthesized components: the base tokenizer's
// dispatch components are reused unchanged or replaced, one protected
// terminal at a time, by that terminal's pair, then joined under a fresh
// root in the base tokenizer's component order.
//
// A replaced component's leading states must be exactly its pair's full
// DFA (same numbering), so the pair's map covers them; the component's
// further states (the base tokenizer may have grown it) are appended to the
// synthesized DFA as copies whose targets go through the map. Base states no
// component owns are copied behind the join the same way.
#include "quenlor/lexer/compile/pair/further_synthesis.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/dispatch_components.h"
#include "quenlor/lexer/compile/partition/partitioned.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kUnmappedState = 0xFFFFFFFF;

std::vector<std::uint32_t> identity_component_map(std::size_t n) {
  std::vector<std::uint32_t> map(n);
  for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<std::uint32_t>(i);
  return map;
}

// The same state under the same numbering.
bool same_state(const DFAState& a, const DFAState& b) {
  return a.finalizers == b.finalizers && a.possible_future_group_ids == b.possible_future_group_ids &&
         a.epsilon_targets == b.epsilon_targets && a.transitions == b.transitions;
}

// The component's leading states are the full DFA's, one by one.
bool component_starts_with(const DFA& component, const DFA& full, const DFA& synthesized,
                           std::size_t state_map_size) {
  const std::size_t f = full.num_states();
  if (component.num_groups() != full.num_groups() || component.num_groups() != synthesized.num_groups()) return false;
  if (state_map_size != f || component.num_states() < f) return false;
  for (std::size_t s = 0; s < f; ++s) {
    if (!same_state(component.states()[s], full.states()[s])) return false;
  }
  return true;
}

bool profile_reuse(const Settings& settings) { return settings.profile_tokenizer_timing || settings.profile_compile; }

std::vector<bool> changed_terminals(std::span<const Expr> full, std::span<const Expr> synthesized) {
  std::vector<bool> changed(full.size(), false);
  for (std::size_t i = 0; i < full.size() && i < synthesized.size(); ++i) changed[i] = !(full[i] == synthesized[i]);
  return changed;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> augment_component_from_verified_prefix(const DFA& component, DFA& synthesized,
                                                                                 std::span<const std::uint32_t> map) {
  const std::size_t f = map.size();
  const std::size_t states = component.num_states();
  std::vector<std::uint32_t> out(map.begin(), map.end());
  out.reserve(states);
  for (std::size_t k = f; k < states; ++k) out.push_back(synthesized.add_state());
  for (std::size_t k = f; k < states; ++k) {
    const DFAState& source = component.states()[k];
    if (!source.epsilon_targets.empty()) return std::nullopt;
    std::vector<CharTransition> entries;
    entries.reserve(source.transitions.size());
    for (const CharTransition& t : source.transitions.entries()) {
      if (t.target >= states) return std::nullopt;
      entries.push_back({t.byte, out[t.target]});
    }
    synthesized.set_transitions_from_sorted_entries(out[k], std::move(entries));
    synthesized.overwrite_state_metadata(out[k], source.finalizers, source.possible_future_group_ids);
  }
  return out;
}

std::optional<CompiledTerminalExpressionPair> PrecompiledFurtherSynthesisPairs::take(std::uint64_t terminal) {
  const std::lock_guard lock(mutex_);
  auto it = pairs_.find(terminal);
  if (it == pairs_.end()) return std::nullopt;
  CompiledTerminalExpressionPair pair = std::move(it->second);
  pairs_.erase(it);
  return pair;
}

std::size_t PrecompiledFurtherSynthesisPairs::size() const {
  const std::lock_guard lock(mutex_);
  return pairs_.size();
}

std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> compile_further_synthesized_tokenizer_with_structural_map(
    const Tokenizer& base, std::span<const Expr> full, std::span<const Expr> synthesized,
    std::span<const std::uint32_t> protected_terminals, const TerminalExpressionPairInputs& inputs,
    PrecompiledFurtherSynthesisPairs* precompiled) {
  const Settings settings = Settings::read();
  const bool profile = profile_reuse(settings);
  const auto start = std::chrono::steady_clock::now();
  const auto refuse = [&](const char* stage) -> std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> {
    if (profile) {
      diag::line("[quenlor/profile][partition_local_component_reuse] selected=false stage=%s elapsed_ms=%.3f", stage,
                 ms_since(start));
    }
    return std::nullopt;
  };

  const std::uint32_t n = base.num_terminals();
  if (full.size() != synthesized.size() || full.size() != n) return refuse("input_shape");
  const std::vector<bool> changed = changed_terminals(full, synthesized);
  if (std::find(changed.begin(), changed.end(), true) == changed.end()) return refuse("unchanged");
  std::optional<std::vector<ExtractedDispatchComponent>> extracted = extract_dispatch_components(base);
  if (!extracted) return refuse("extract_dispatch");

  const auto is_protected = [&](std::uint64_t t) {
    return std::find(protected_terminals.begin(), protected_terminals.end(), t) != protected_terminals.end();
  };
  std::vector<Expr> exprs(synthesized.begin(), synthesized.end());
  std::vector<bool> handled(n, false);
  std::vector<LexerComponent> components;
  std::vector<std::vector<std::uint32_t>> component_maps;
  components.reserve(extracted->size());
  component_maps.reserve(extracted->size());
  for (ExtractedDispatchComponent& component : *extracted) {
    std::vector<std::uint64_t> c;
    for (std::uint64_t t : component.terminals) {
      if (t < changed.size() && changed[t]) c.push_back(t);
    }
    if (c.empty()) {
      component_maps.push_back(identity_component_map(component.dfa.num_states()));
      components.push_back({component.terminals, std::move(component.dfa), false});
      continue;
    }
    if (component.terminals.size() != 1 || c.size() != 1 || c[0] != component.terminals[0] || !is_protected(c[0])) {
      return refuse("changed_component_shape");
    }
    const std::uint64_t t = c[0];
    handled[t] = true;
    std::optional<CompiledTerminalExpressionPair> pair;
    if (precompiled != nullptr) pair = precompiled->take(t);
    if (!pair) {
      pair = compile_terminal_expression_pair_with_structural_map_and_proof(full[t], synthesized[t], inputs, true,
                                                                          settings);
    }
    if (!pair) return refuse("protected_pair");
    exprs[t] = pair->synthesized_expr;

    auto [synthesized_dfa, synthesized_drained] = isolate_component_nullable_start(std::move(pair->synthesized_dfa), 1);
    auto [full_dfa, full_drained] = isolate_component_nullable_start(std::move(pair->full_dfa), 1);
    if (!synthesized_drained.empty() || !full_drained.empty()) return refuse("protected_nullable");
    if (!component_starts_with(component.dfa, full_dfa, synthesized_dfa, pair->state_map.size())) {
      if (profile) {
        diag::line("[quenlor/profile][partition_local_component_reuse_detail] terminal=%llu source_states=%zu "
                   "rebuilt_states=%zu synthesized_states=%zu",
                   static_cast<unsigned long long>(t), component.dfa.num_states(), full_dfa.num_states(),
                   synthesized_dfa.num_states());
      }
      return refuse("protected_prefix");
    }
    std::optional<std::vector<std::uint32_t>> map =
        augment_component_from_verified_prefix(component.dfa, synthesized_dfa, pair->state_map);
    if (!map) return refuse("protected_prefix");
    component_maps.push_back(std::move(*map));
    components.push_back({component.terminals, std::move(synthesized_dfa), true});
  }
  for (std::uint32_t t = 0; t < n; ++t) {
    if (changed[t] && !handled[t]) return refuse("unhandled_changed");
  }

  // Base state -> new state, component by component after the root.
  const DFA& base_dfa = base.dfa();
  std::vector<std::uint32_t> state_map(base_dfa.num_states(), kUnmappedState);
  if (!state_map.empty()) state_map[0] = 0;
  std::uint64_t offset = 1;
  for (std::size_t k = 0; k < components.size(); ++k) {
    const std::vector<std::uint32_t>& source = (*extracted)[k].source_states;
    const std::vector<std::uint32_t>& map = component_maps[k];
    if (source.size() != map.size()) return refuse("component_map_length");
    for (std::size_t j = 0; j < source.size(); ++j) {
      QUENLOR_INVARIANT(source[j] < state_map.size(), "index out of bounds: dispatch source state");
      const std::uint64_t target = offset + map[j];
      if (target > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      state_map[source[j]] = static_cast<std::uint32_t>(target);
    }
    offset += components[k].dfa.num_states();
    if (offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  DFA dfa = combine_lexer_components_under_epsilon_root(std::move(components), n, settings.automata);

  // States outside every component keep their place behind the join.
  std::vector<std::uint32_t> unowned;
  for (std::uint32_t s = 0; s < state_map.size(); ++s) {
    if (state_map[s] == kUnmappedState) {
      state_map[s] = dfa.add_state();
      unowned.push_back(s);
    }
  }
  for (std::uint32_t s : unowned) {
    const DFAState& source = base_dfa.states()[s];
    std::vector<CharTransition> entries;
    entries.reserve(source.transitions.size());
    for (const CharTransition& t : source.transitions.entries()) {
      QUENLOR_INVARIANT(t.target < state_map.size(), "index out of bounds: base transition target");
      entries.push_back({t.byte, state_map[t.target]});
    }
    dfa.set_transitions_from_sorted_entries(state_map[s], std::move(entries));
    for (std::uint32_t e : source.epsilon_targets) {
      QUENLOR_INVARIANT(e < state_map.size(), "index out of bounds: base epsilon target");
      dfa.add_epsilon_transition(state_map[s], state_map[e]);
    }
    dfa.overwrite_state_metadata(state_map[s], source.finalizers, source.possible_future_group_ids);
  }

  const std::size_t synthesized_states = dfa.num_states();
  Tokenizer tokenizer =
      Regex{std::move(dfa)}.into_tokenizer(n, std::make_shared<const std::vector<Expr>>(std::move(exprs)));
  if (profile) {
    diag::line("[quenlor/profile][partition_local_component_reuse] selected=true source_states=%zu "
               "synthesized_states=%zu elapsed_ms=%.3f",
               base_dfa.num_states(), synthesized_states, ms_since(start));
  }
  return std::pair<Tokenizer, std::vector<std::uint32_t>>(std::move(tokenizer), std::move(state_map));
}

std::shared_ptr<PrecompiledFurtherSynthesisPairs> precompile_further_synthesis_pairs(
    std::span<const Expr> full, std::span<const Expr> synthesized, std::span<const std::uint32_t> protected_terminals,
    const TerminalExpressionPairInputs& inputs) {
  if (full.size() != synthesized.size()) return nullptr;
  const Settings settings = Settings::read();
  const std::vector<bool> changed = changed_terminals(full, synthesized);
  std::vector<std::uint64_t> terminals;
  for (std::uint64_t i = 0; i < changed.size(); ++i) {
    if (changed[i]) terminals.push_back(i);
  }
  if (terminals.empty() || protected_terminals.empty()) return nullptr;
  for (std::uint64_t t : terminals) {
    if (std::find(protected_terminals.begin(), protected_terminals.end(), t) == protected_terminals.end()) {
      return nullptr;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  TerminalExpressionPairInputs pair_inputs = inputs;
  if (!pair_inputs.map_settings) pair_inputs.map_settings = read_component_state_map_settings(settings);
  std::vector<std::optional<CompiledTerminalExpressionPair>> slots(terminals.size());
  // One refused pair declines them all: the first stops the others.
  std::atomic<bool> refused{false};
  pair_inputs.stop = &refused;
  fork_safe::parallel_for(std::size_t{0}, terminals.size(), [&](std::size_t k) {
    if (refused.load(std::memory_order_relaxed)) return;
    const std::uint64_t t = terminals[k];
    slots[k] = compile_terminal_expression_pair_with_structural_map_and_proof(full[t], synthesized[t], pair_inputs,
                                                                         true, settings);
    if (!slots[k]) refused.store(true, std::memory_order_relaxed);
  });
  if (refused.load()) return nullptr;
  std::map<std::uint64_t, CompiledTerminalExpressionPair> pairs;
  for (std::size_t k = 0; k < terminals.size(); ++k) pairs.emplace(terminals[k], std::move(*slots[k]));
  return std::make_shared<PrecompiledFurtherSynthesisPairs>(std::move(pairs), ms_since(start));
}

}  // namespace quenlor::lexer
