// Compiling one characterization into its template DFA, and one
// compilation per distinct characterization of a grammar.
//
// The NFA has a start state (the stack before the terminal), one state per
// nonterminal the characterization continues through, and one accept
// state. Escapes are pop paths into a push chain ending at the accept
// state; reductions are pop paths into their nonterminal's state. Push
// chains are memoised by push list and by (target, symbol), so escapes
// ending with the same pushes share edges.
#include "quenlor/parser_dwa/templates/compile_dfa.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/str_format.h>
#include <absl/types/span.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "templates/clock.h"

namespace quenlor::parser_dwa::templates {

namespace {

using finite_automata::StateId;

std::uint64_t dfa_transitions(const DFA& dfa) {
  std::uint64_t n = 0;
  for (const auto& s : dfa.states) n += s.transitions.size();
  return n;
}

class TemplateNfaBuilder {
 public:
  explicit TemplateNfaBuilder(const TerminalCharacterization& c) : c_(c) {}

  NFA build() {
    // Nonterminal i of `all_nts` is state i + 1.
    QUENLOR_INVARIANT(std::adjacent_find(c_.all_nts.begin(), c_.all_nts.end(), std::greater_equal<>()) ==
                          c_.all_nts.end(),
                      "template characterization nonterminals must be ascending and distinct");
    for (std::size_t i = 0; i < c_.all_nts.size(); ++i) nfa_.add_state();
    accept_ = nfa_.add_state();
    nfa_.states[accept_].is_accepting = true;
    for (const InitialEscape& e : c_.escapes) add_escape(0, e.pop, e.pushes);
    // Records whose nonterminal has no state are skipped.
    for (const InitialReduce& r : c_.reduces) {
      if (auto to = state_of(r.nonterminal)) add_reduce(0, r.pop, r.nonterminal, *to);
    }
    for (const NtEscape& e : c_.nt_escapes) {
      if (auto from = state_of(e.source_nonterminal)) add_escape(*from, e.pop, e.pushes);
    }
    for (const NtRereduce& r : c_.nt_rereduces) {
      auto from = state_of(r.source_nonterminal), to = state_of(r.target_nonterminal);
      if (from && to) add_reduce(*from, r.pop, r.target_nonterminal, *to);
    }
    return std::move(nfa_);
  }

 private:
  std::optional<StateId> state_of(std::uint32_t nonterminal) const {
    const auto& nts = c_.all_nts;
    auto it = std::lower_bound(nts.begin(), nts.end(), nonterminal);
    if (it == nts.end() || *it != nonterminal) return std::nullopt;
    return static_cast<StateId>(it - nts.begin() + 1);
  }

  void add_pop_path(StateId from, const PopPattern& pop, StateId to) {
    if (pop.empty()) {
      nfa_.add_epsilon(from, to);
      return;
    }
    StateId current = from;
    for (std::size_t i = 0; i < pop.size(); ++i) {
      const StateId target = i + 1 == pop.size() ? to : nfa_.add_state();
      if (pop[i].kind == StackMatcher::kAny) {
        nfa_.add_transition(current, kAnyStateLabel, target);
      } else {
        for (std::uint32_t s : pop[i].states) nfa_.add_transition(current, static_cast<std::int32_t>(s), target);
      }
      current = target;
    }
  }

  void add_escape(StateId source, const PopPattern& pop, const std::vector<std::uint32_t>& pushes) {
    // The chains form a trie towards the accept state, so a chain's start
    // stands for its push list; a repeated escape finds its chain built.
    const StateId chain = push_chain(pushes);
    if (!escapes_.insert({source, chain, &pop}).second) return;
    add_pop_path(source, pop, chain);
  }

  StateId push_chain(const std::vector<std::uint32_t>& pushes) {
    if (auto it = chain_start_.find(absl::MakeConstSpan(pushes)); it != chain_start_.end()) return it->second;
    StateId current = accept_;
    for (auto symbol = pushes.rbegin(); symbol != pushes.rend(); ++symbol) {
      auto [it, fresh] = push_edge_.try_emplace({current, *symbol}, 0);
      if (fresh) {
        it->second = nfa_.add_state();
        nfa_.add_transition(it->second, push_label(*symbol), current);
      }
      current = it->second;
    }
    chain_start_.emplace(absl::MakeConstSpan(pushes), current);
    return current;
  }

  void add_reduce(StateId source, const PopPattern& pop, std::uint32_t nonterminal, StateId target) {
    const bool chain_form = !pop.empty() && pop.front().kind == StackMatcher::kState &&
                            std::all_of(pop.begin() + 1, pop.end(),
                                        [](const StackMatcher& m) { return m.kind == StackMatcher::kAny; });
    if (!chain_form) {
      add_pop_path(source, pop, target);
      return;
    }
    const std::int32_t first = static_cast<std::int32_t>(pop.front().states.front());
    if (pop.size() == 1) {
      nfa_.add_transition(source, first, target);
      return;
    }
    // Entry i of the pool leads to the nonterminal's state over i + 1 any-symbol pops.
    std::vector<StateId>& pool = pop_chains_[nonterminal];
    while (pool.size() < pop.size() - 1) {
      const StateId previous = pool.empty() ? target : pool.back();
      const StateId h = nfa_.add_state();
      nfa_.add_transition(h, kAnyStateLabel, previous);
      pool.push_back(h);
    }
    nfa_.add_transition(source, first, pool[pop.size() - 2]);
  }

  // An escape already added: its source, its push chain's start and its
  // pop by content, which stays in the characterization (it outlives the
  // builder).
  struct Escape {
    StateId source;
    StateId chain;
    const PopPattern* pop;
  };
  struct EscapeHash {
    std::size_t operator()(const Escape& e) const {
      std::size_t h = absl::HashOf(e.source, e.chain, e.pop->size());
      for (const StackMatcher& m : *e.pop) h = stack_matcher_hash(h, m);
      return h;
    }
  };
  struct EscapeEq {
    bool operator()(const Escape& a, const Escape& b) const {
      return a.source == b.source && a.chain == b.chain && *a.pop == *b.pop;
    }
  };

  // Lookups only: states are numbered in the records' order, never the
  // tables'.
  const TerminalCharacterization& c_;
  NFA nfa_;
  StateId accept_ = 0;
  absl::flat_hash_map<absl::Span<const std::uint32_t>, StateId> chain_start_;
  absl::flat_hash_map<std::pair<StateId, std::uint32_t>, StateId> push_edge_;
  absl::flat_hash_set<Escape, EscapeHash, EscapeEq> escapes_;
  absl::flat_hash_map<std::uint32_t, std::vector<StateId>> pop_chains_;
};

}  // namespace

NFA build_template_nfa(const TerminalCharacterization& characterization) {
  return TemplateNfaBuilder(characterization).build();
}

std::pair<DFA, TemplateCompilationSample> compile_template_dfa_with_profile(
    const TerminalCharacterization& characterization, bool skip_minimize, std::uint64_t max_transitions) {
  return compile_template_dfa_with_profile(characterization, skip_minimize, max_transitions, Settings::read());
}

std::pair<DFA, TemplateCompilationSample> compile_template_dfa_with_profile(
    const TerminalCharacterization& characterization, bool skip_minimize, std::uint64_t max_transitions,
    const Settings& settings) {
  TemplateCompilationSample sample;
  auto start = Clock::now();
  const NFA nfa = build_template_nfa(characterization);
  sample.build_nfa_ms = ms_since(start);
  sample.nfa_states = nfa.states.size();
  for (const auto& s : nfa.states) {
    sample.nfa_transitions += s.epsilons.size();
    for (const auto& [_, targets] : s.transitions) sample.nfa_transitions += targets.size();
  }

  start = Clock::now();
  DFA dfa = finite_automata::determinize(
      nfa, {max_transitions, "parser template determinization", kParserTemplateMaxTransitionsVariable},
      settings.automata);
  if (settings.template_validation_enabled) {
    if (auto witness = find_nfa_dfa_language_mismatch(nfa, dfa)) {
      fail_internal_invariant("template determinization changed the NFA language; witness: " +
                              label_word_text(*witness));
    }
  }
  sample.determinize_ms = ms_since(start);
  sample.premin_dfa_states = dfa.states.size();
  sample.premin_dfa_transitions = dfa_transitions(dfa);

  start = Clock::now();
  DFA result = skip_minimize ? dfa : finite_automata::minimize_acyclic(dfa);
  if (settings.template_validation_enabled) {
    if (auto witness = find_dfa_language_mismatch(dfa, result)) {
      fail_internal_invariant("template minimization changed the DFA language; witness: " +
                              label_word_text(*witness));
    }
  }
  sample.minimize_ms = skip_minimize ? 0 : ms_since(start);
  sample.dfa_states = result.states.size();
  sample.dfa_transitions = dfa_transitions(result);
  return {std::move(result), sample};
}

NWA dfa_to_nwa_skeleton(const DFA& dfa) {
  std::vector<weighted_automata::NWAState> states(dfa.states.size());
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    for (const auto& [label, target] : dfa.states[i].transitions) {
      states[i].transitions[label].push_back({target, weight::Weight::empty()});
    }
    if (dfa.states[i].is_accepting) states[i].final_weight = weight::Weight::empty();
  }
  return NWA(std::move(states), {dfa.start_state});
}

CharacterizationGroups compile_characterization_groups(const std::map<std::uint32_t, TerminalCharacterization>& map,
                                                       bool with_skeletons) {
  return compile_characterization_groups(map, with_skeletons, Settings::read());
}

CharacterizationGroups compile_characterization_groups(const std::map<std::uint32_t, TerminalCharacterization>& map,
                                                       bool with_skeletons, const Settings& settings) {
  const bool skip_minimize = settings.template_minimize_skipped;
  const std::uint64_t max_transitions = settings.parser_template_max_transitions;
  std::map<const TerminalCharacterization*, std::vector<std::uint32_t>,
           bool (*)(const TerminalCharacterization*, const TerminalCharacterization*)>
      by_characterization([](const TerminalCharacterization* a, const TerminalCharacterization* b) { return *a < *b; });
  for (const auto& [t, c] : map) by_characterization[&c].push_back(t);

  CharacterizationGroups out;
  for (auto& [c, terminals] : by_characterization) out.groups.emplace_back(c, std::move(terminals));
  out.compiled.resize(out.groups.size());
  auto compile = [&](std::size_t i) {
    auto [dfa, sample] =
        compile_template_dfa_with_profile(*out.groups[i].first, skip_minimize, max_transitions, settings);
    CompiledGroup& g = out.compiled[i];
    g.terminals = out.groups[i].second;
    if (with_skeletons) g.skeleton = dfa_to_nwa_skeleton(dfa);
    g.dfa = std::move(dfa);
    g.sample = sample;
  };
  if (settings.macro_parallelism_disabled) {
    for (std::size_t i = 0; i < out.groups.size(); ++i) compile(i);
  } else {
    fork_safe::parallel_for(std::size_t{0}, out.groups.size(), compile);
  }
  std::vector<double> times;
  for (const CompiledGroup& g : out.compiled) {
    times.push_back(g.sample.build_nfa_ms + g.sample.determinize_ms + g.sample.minimize_ms);
    out.profile.max_characterization_multiplicity =
        std::max<std::uint64_t>(out.profile.max_characterization_multiplicity, g.terminals.size());
  }
  report_macro_item_timings(settings, "template_compile_characterizations", times);
  out.profile.unique_characterizations = out.groups.size();
  out.profile.template_quotient_hits = map.size() - out.groups.size();
  out.profile.template_minimize_skipped = skip_minimize;
  return out;
}

}  // namespace quenlor::parser_dwa::templates
