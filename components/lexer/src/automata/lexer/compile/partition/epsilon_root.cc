// Epsilon-root assembly: component DFAs joined into one grouped DFA under a
// fresh root state 0 with one epsilon edge per component, and the start
// isolation of a component whose start accepts the empty string.
//
// The root has no byte transitions and no finalizers; its futures are the
// union of the components' start futures in global terminal ids. Components
// are appended in the order given, so component k starts at 1 plus the state
// counts of the components before it.
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

class RootAssembly {
 public:
  explicit RootAssembly(std::uint64_t num_groups) : root_(1), futures_(num_groups) {
    root_.ensure_group_capacity(static_cast<std::uint32_t>(num_groups));
  }

  // Appends a component whose local group j is terminals[j]; returns its base.
  std::uint32_t append(DFA dfa, std::span<const std::uint64_t> terminals) {
    QUENLOR_INVARIANT(dfa.num_states() > 0, "index out of bounds: a lexer component has no start state");
    for (std::uint64_t j : dfa.states()[0].possible_future_group_ids.iter_ones()) {
      QUENLOR_INVARIANT(j < terminals.size(), "index out of bounds: a lexer component group has no terminal");
      if (terminals[j] < futures_.len()) futures_.set(terminals[j]);
    }
    const std::uint32_t base = root_.append_rebased_component(std::move(dfa), terminals);
    root_.add_epsilon_transition(0, base);
    return base;
  }

  void reserve_states(std::size_t states) { root_.reserve_states(states); }

  DFA finish() && {
    root_.set_possible_future_group_ids(0, std::move(futures_));
    return std::move(root_);
  }

 private:
  DFA root_;
  base::BitSet futures_;
};

}  // namespace

DFA combine_lexer_components_under_epsilon_root(std::vector<LexerComponent> components, std::uint64_t num_groups,
                                                const AutomatonSettings& settings) {
  // The joined DFA is bounded like one direct DFA: components add up.
  std::uint64_t states = 1;
  for (const LexerComponent& component : components) states += component.dfa.num_states();
  check_direct_dfa_states(states, settings);
  RootAssembly assembly(num_groups);
  assembly.reserve_states(states);
  for (LexerComponent& component : components) assembly.append(std::move(component.dfa), component.terminals);
  return std::move(assembly).finish();
}

DFA DeferredPartitionedRegex::finish() && {
  std::vector<LexerComponent> components;
  components.reserve(pairs.size());
  for (LexerComponentPair& pair : pairs) {
    components.push_back({std::move(pair.terminals), std::move(pair.full).finish(), pair.protected_});
  }
  return combine_lexer_components_under_epsilon_root(std::move(components), num_groups, AutomatonSettings::read());
}

Tokenizer DeferredPartitionedRegex::finish_runtime_tokenizer(std::uint32_t num_terminals,
                                                             std::shared_ptr<const std::vector<Expr>> terminal_exprs) && {
  RootAssembly assembly(num_groups);
  std::vector<CompressedTransitionSegment> segments;
  for (LexerComponentPair& pair : pairs) {
    auto [dfa, segment] = std::move(pair.full).finish_runtime();
    const std::uint32_t base = assembly.append(std::move(dfa), pair.terminals);
    if (segment) {
      segment->state_offset = base;
      segments.push_back(std::move(*segment));
    }
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(assembly).finish(), num_terminals,
                                                           std::move(terminal_exprs), std::move(segments));
}

bool DeferredPartitionedRegex::has_deferred_runtime_materialization() const {
  for (const LexerComponentPair& pair : pairs) {
    if (pair.full.has_deferred_runtime_materialization()) return true;
  }
  return false;
}

std::pair<DFA, std::set<std::uint32_t>> isolate_component_nullable_start(DFA dfa, std::uint32_t num_groups) {
  Tokenizer tokenizer = Regex{std::move(dfa)}.into_tokenizer(num_groups, nullptr);
  std::set<std::uint32_t> drained = tokenizer.isolate_start_state_and_drain_nullable_terminals();
  return {std::move(tokenizer).take_dfa(), std::move(drained)};
}

}  // namespace quenlor::lexer
