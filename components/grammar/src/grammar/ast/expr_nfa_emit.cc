// Rule bodies given as expression automata, emitted as left-linear rules.
//
// The automaton is determinized and minimized, and each DFA state q gets a
// nonterminal N[q] deriving the symbol strings that lead from the start to
// q: N[start] -> ε, an edge p -x-> q gives N[q] -> N[p] x, and the rule's
// own nonterminal derives N[f] for every accepting f. State nonterminals are
// consecutive ids taken without advancing the anonymous count. A label's
// symbols are lowered once per emission and reused on every edge.
//
// The automaton's `emit_without_determinization` and `direct_regular` flags
// (and a cached minimal DFA) select other emissions elsewhere; until those
// exist, every automaton takes this road, which derives the same language.
#include <absl/strings/str_cat.h>


#include "grammar/ast/lowerer.h"
#include "grammar/switches.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::grammar::detail {

namespace {

constexpr std::size_t kSpliceLabelMinStates = 512;
constexpr std::size_t kEmitProfileMinTransitions = 64;

}  // namespace

std::vector<std::uint32_t> Lowerer::expr_nfa_state_nonterminals(std::size_t n, std::uint64_t start) {
  if (start >= n) fail(absl::StrCat("ExprNFA start state ", start, " is out of range for ", n, " states"));
  if (n > std::numeric_limits<std::uint32_t>::max() - next_nonterminal) {
    fail_compilation_resource_limit("grammar lowering ran out of 32-bit nonterminal ids");
  }
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = next_nonterminal + static_cast<std::uint32_t>(i);
  next_nonterminal += static_cast<std::uint32_t>(n);
  return ids;
}

std::vector<Symbol> Lowerer::lower_expr_nfa_transition_symbols(const GrammarExpr& expr) {
  const GrammarExpr& x = expr.skip_groups();
  if (const auto* seq = x.as<GrammarExpr::Sequence>()) {
    std::vector<Symbol> out;
    for (const GrammarExpr& item : seq->items) {
      DepthGuard guard(depth);
      std::vector<Symbol> part = lower_expr_nfa_transition_symbols(item);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  return {lower_expr_terminalish(x)};
}

void Lowerer::emit_expr_nfa(std::uint32_t lhs, const ExprNFA& automaton) {
  emit_expr_dfa_leftlinear(lhs, automaton, automaton.determinize_and_minimize());
}

void Lowerer::emit_expr_dfa_leftlinear(std::uint32_t b, const ExprNFA& automaton, const fa::DFA& dfa) {
  const bool profile = detail::profile_compile_present();
  const std::size_t rules_before = rules.size();
  const std::size_t n = dfa.states.size();
  const std::vector<std::uint32_t> N = expr_nfa_state_nonterminals(n, dfa.start_state);
  emit(N[dfa.start_state], {});
  const bool splice = n >= kSpliceLabelMinStates;
  std::vector<std::optional<std::vector<Symbol>>> label_symbols(automaton.symbols.size());
  std::size_t transitions = 0, cache_hits = 0;
  for (std::size_t j = 0; j < n; ++j) {
    for (const auto& [label, w] : dfa.states[j].transitions) {
      if (w >= n) fail(absl::StrCat("ExprNFA transition from state ", j, " targets out-of-range state ", w));
      if (label < 0 || static_cast<std::size_t>(label) >= automaton.symbols.size()) {
        fail(absl::StrCat("ExprNFA transition label ", label, " is not a valid symbol index"));
      }
      std::optional<std::vector<Symbol>>& symbols = label_symbols[static_cast<std::size_t>(label)];
      if (symbols) {
        ++cache_hits;
      } else {
        const GrammarExpr& x = automaton.symbols[static_cast<std::size_t>(label)];
        symbols = splice ? lower_expr_nfa_transition_symbols(x) : std::vector<Symbol>{lower_expr_terminalish(x)};
      }
      std::vector<Symbol> rhs{Symbol::nonterminal(N[j])};
      rhs.insert(rhs.end(), symbols->begin(), symbols->end());
      emit(N[w], std::move(rhs));
      ++transitions;
    }
  }
  for (std::size_t f = 0; f < n; ++f) {
    if (dfa.states[f].is_accepting) emit(b, {Symbol::nonterminal(N[f])});
  }
  if (profile && transitions >= kEmitProfileMinTransitions) {
    diag::line("[quenlor/profile][expr_nfa_emit] dfa_states=%zu transitions=%zu symbols=%zu reusable_cache_hits=%zu "
               "emitted_rules=%zu",
               n, transitions, automaton.symbols.size(), cache_hits, rules.size() - rules_before);
  }
}

}  // namespace quenlor::grammar::detail
