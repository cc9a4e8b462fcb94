// Rule bodies given as expression automata.
//
// Four emissions, chosen by the automaton's flags and cached DFA: the flat
// grammar's direct-regular automaton (both flags), the NFA as rules without
// determinizing (`emit_without_determinization` alone), the cached minimal
// acyclic DFA as rules, and otherwise the determinized and minimized DFA as
// rules. The rule emissions are left-linear: each automaton state q gets a
// nonterminal N[q] deriving the symbol strings that lead from the start to
// q: N[start] -> ε, an edge p -x-> q gives N[q] -> N[p] x, and the rule's
// own nonterminal derives N[f] for every accepting f. State nonterminals are
// consecutive ids taken without advancing the anonymous count. A label's
// symbols are lowered once per emission and reused on every edge.
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <numeric>

#include "grammar/ast/lowerer.h"
#include "grammar/switches.h"
#include "quenlor/base/reaching.h"
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::grammar::detail {

namespace {

constexpr std::size_t kSpliceLabelMinStates = 512;
constexpr std::size_t kEmitProfileMinTransitions = 64;

// Removes every move on a terminal that matches nothing (`dead_terminals`,
// by id), then every move into a state from which no accepting state is
// reachable: the parser reads masks off the automaton, and such a move
// offers a terminal no sentence continues with (the rule emissions leave
// those states to the lowering's unproductive-rule pass). States keep their
// numbers; an automaton without such moves is left as it was.
void drop_dead_direct_regular_moves(DirectRegularAutomaton& a, const std::vector<bool>& dead_terminals) {
  for (DirectRegularState& state : a.states) {
    std::erase_if(state.transitions, [&](const auto& move) {
      return move.first < dead_terminals.size() && dead_terminals[move.first];
    });
  }
  std::vector<bool> accepting(a.states.size());
  for (std::size_t s = 0; s < a.states.size(); ++s) accepting[s] = a.states[s].is_accepting;
  const std::vector<bool> live =
      base::nodes_reaching(a.states.size(), std::move(accepting), [&](std::size_t s, auto&& visit) {
        for (std::uint32_t t : a.states[s].epsilons) visit(t);
        for (const auto& [terminal, targets] : a.states[s].transitions) {
          for (std::uint32_t t : targets) visit(t);
        }
      });
  const auto dead = [&](std::uint32_t t) { return !live[t]; };
  for (DirectRegularState& state : a.states) {
    std::erase_if(state.epsilons, dead);
    for (auto it = state.transitions.begin(); it != state.transitions.end();) {
      std::erase_if(it->second, dead);
      it = it->second.empty() ? state.transitions.erase(it) : std::next(it);
    }
  }
}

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
  if (automaton.emit_without_determinization) {
    if (automaton.direct_regular) {
      emit_expr_nfa_direct_regular(automaton);
    } else {
      emit_expr_nfa_rules(lhs, automaton);
    }
    return;
  }
  if (automaton.from_minimized_dfa && automaton.minimized_dfa && automaton.minimized_dfa->compute_is_acyclic()) {
    emit_cached_dfa_leftlinear(lhs, automaton, *automaton.minimized_dfa);
    return;
  }
  emit_expr_dfa_leftlinear(lhs, automaton, automaton.determinize_and_minimize(settings.determinize()));
}

const std::vector<Symbol>& Lowerer::label_symbols(LabelSymbolCache& cache, const ExprNFA& automaton,
                                                  fa::Label label, bool splice) {
  if (label < 0 || static_cast<std::size_t>(label) >= automaton.symbols.size()) {
    fail(absl::StrCat("ExprNFA transition label ", label, " is not a valid symbol index"));
  }
  std::optional<std::vector<Symbol>>& symbols = cache.entries[static_cast<std::size_t>(label)];
  if (symbols) {
    ++cache.hits;
  } else {
    const GrammarExpr& x = automaton.symbols[static_cast<std::size_t>(label)];
    symbols = splice ? lower_expr_nfa_transition_symbols(x) : std::vector<Symbol>{lower_expr_terminalish(x)};
  }
  return *symbols;
}

void Lowerer::emit_edge_rule(std::uint32_t to, std::uint32_t from, const std::vector<Symbol>& symbols) {
  std::vector<Symbol> rhs{Symbol::nonterminal(from)};
  rhs.insert(rhs.end(), symbols.begin(), symbols.end());
  emit(to, std::move(rhs));
}

void Lowerer::profile_dfa_emission(std::size_t states, std::size_t transitions, const ExprNFA& automaton,
                                   const LabelSymbolCache& cache, std::size_t rules_before) {
  if (!settings.profile_compile_present || transitions < kEmitProfileMinTransitions) return;
  diag::line("[quenlor/profile][expr_nfa_emit] dfa_states=%zu transitions=%zu symbols=%zu reusable_cache_hits=%zu "
             "emitted_rules=%zu",
             states, transitions, automaton.symbols.size(), cache.hits, rules.size() - rules_before);
}

void Lowerer::emit_cached_dfa_leftlinear(std::uint32_t b, const ExprNFA& automaton, const fa::DFA& dfa) {
  const fa::AcyclicDfaReindex order = fa::reindex_minimized_acyclic_order(dfa);
  emit_dfa_leftlinear(b, automaton, dfa, order);
}

void Lowerer::emit_expr_nfa_rules(std::uint32_t b, const ExprNFA& automaton) {
  const bool profile = settings.profile_compile_present;
  const std::size_t rules_before = rules.size();
  const fa::NFA& nfa = automaton.nfa;
  const std::size_t n = nfa.states.size();
  if (n == 0 || nfa.start_states.empty()) fail("ExprNFA direct emission requires at least one start state");
  const std::vector<std::uint32_t> N = expr_nfa_state_nonterminals(n, nfa.start_states.front());
  for (fa::StateId s : nfa.start_states) {
    if (s >= n) fail(absl::StrCat("ExprNFA start state ", s, " is out of range for ", n, " states"));
    emit(N[s], {});
  }
  LabelSymbolCache cache{std::vector<std::optional<std::vector<Symbol>>>(automaton.symbols.size())};
  std::size_t labeled_edges = 0, epsilon_edges = 0;
  for (std::size_t j = 0; j < n; ++j) {
    for (fa::StateId t : nfa.states[j].epsilons) {
      if (t >= n) fail(absl::StrCat("ExprNFA epsilon transition from state ", j, " targets out-of-range state ", t));
      emit(N[t], {Symbol::nonterminal(N[j])});
      ++epsilon_edges;
    }
    for (const auto& [label, targets] : nfa.states[j].transitions) {
      if (label < 0) fail(absl::StrCat("ExprNFA transition label ", label, " is negative"));
      const std::vector<Symbol>& symbols = label_symbols(cache, automaton, label, /*splice=*/true);
      for (fa::StateId w : targets) {
        if (w >= n) fail(absl::StrCat("ExprNFA transition from state ", j, " targets out-of-range state ", w));
        emit_edge_rule(N[w], N[j], symbols);
        ++labeled_edges;
      }
    }
  }
  for (std::size_t f = 0; f < n; ++f) {
    if (nfa.states[f].is_accepting) emit(b, {Symbol::nonterminal(N[f])});
  }
  if (profile) {
    diag::line("[quenlor/profile][expr_nfa_direct_emit] states=%zu labeled_edges=%zu epsilon_edges=%zu symbols=%zu "
               "emitted_rules=%zu",
               n, labeled_edges, epsilon_edges, automaton.symbols.size(), rules.size() - rules_before);
  }
}

void Lowerer::emit_expr_nfa_direct_regular(const ExprNFA& automaton) {
  const fa::NFA& nfa = automaton.nfa;
  DirectRegularAutomaton a;
  a.states.resize(nfa.states.size());
  a.start_states.assign(nfa.start_states.begin(), nfa.start_states.end());
  for (std::size_t j = 0; j < nfa.states.size(); ++j) {
    const fa::NFAState& state = nfa.states[j];
    a.states[j].is_accepting = state.is_accepting;
    a.states[j].epsilons.insert(a.states[j].epsilons.end(), state.epsilons.begin(), state.epsilons.end());
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) fail(absl::StrCat("ExprNFA transition label ", label, " is negative"));
      if (static_cast<std::size_t>(label) >= automaton.symbols.size()) {
        fail(absl::StrCat("ExprNFA transition label ", label, " is not a valid symbol index"));
      }
      for (fa::StateId w : targets) {
        emit_direct_regular_expr(a, automaton.symbols[static_cast<std::size_t>(label)], static_cast<std::uint32_t>(j),
                                 w);
      }
    }
  }
  auto sort_unique = [](std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  for (DirectRegularState& state : a.states) {
    sort_unique(state.epsilons);
    for (auto& [terminal, targets] : state.transitions) sort_unique(targets);
  }
  drop_dead_direct_regular_moves(a, terminals_matching_nothing());
  if (direct_regular_automaton) fail("multiple direct regular parser automata in one grammar");
  direct_regular_automaton = std::move(a);
}

std::uint32_t Lowerer::direct_regular_add_state(DirectRegularAutomaton& a) {
  // Counted repeats multiply states; the rule budget bounds them too.
  if (a.states.size() >= std::min<std::uint64_t>(max_rules, std::numeric_limits<std::uint32_t>::max())) {
    fail_compilation_resource_limit(absl::StrCat("direct regular automaton would have more than ", max_rules,
                                                 " states (raise ", kMaxRulesVariable, " to allow more)"),
                                    {kMaxRulesVariable});
  }
  a.states.emplace_back();
  return static_cast<std::uint32_t>(a.states.size() - 1);
}

void Lowerer::emit_direct_regular_expr(DirectRegularAutomaton& a, const GrammarExpr& expr, std::uint32_t from,
                                       std::uint32_t to) {
  DepthGuard guard(depth);
  const GrammarExpr& x = expr.skip_groups();
  auto epsilon = [&](std::uint32_t u, std::uint32_t v) { a.states[u].epsilons.push_back(v); };
  auto edge = [&](std::uint32_t u, std::uint32_t t, std::uint32_t v) { a.states[u].transitions[t].push_back(v); };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Epsilon>) {
          epsilon(from, to);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence>) {
          if (node.items.empty()) {
            epsilon(from, to);
            return;
          }
          std::uint32_t current = from;
          for (std::size_t i = 0; i + 1 < node.items.size(); ++i) {
            const std::uint32_t next = direct_regular_add_state(a);
            emit_direct_regular_expr(a, node.items[i], current, next);
            current = next;
          }
          emit_direct_regular_expr(a, node.items.back(), current, to);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (const GrammarExpr& item : node.items) emit_direct_regular_expr(a, item, from, to);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          const GrammarExpr& child = *node.expr;
          const Quantifier& q = node.quantifier;
          if (q.is<Quantifier::Optional>()) {
            epsilon(from, to);
            emit_direct_regular_expr(a, child, from, to);
          } else if (q.is<Quantifier::ZeroOrMore>()) {
            epsilon(from, to);
            const std::uint32_t r = direct_regular_add_state(a);
            emit_direct_regular_expr(a, child, from, r);
            epsilon(r, from);
          } else if (q.is<Quantifier::OneOrMore>()) {
            const std::uint32_t r = direct_regular_add_state(a);
            emit_direct_regular_expr(a, child, from, r);
            epsilon(r, from);
            epsilon(r, to);
          } else {
            const auto& range = *q.as<Quantifier::Range>();
            const std::uint64_t m = range.min;
            if (range.max && *range.max == 0 && m == 0) {
              epsilon(from, to);
              return;
            }
            std::uint32_t c = from;
            for (std::uint64_t i = 0; i < m; ++i) {
              const bool last_reaches_to = i + 1 == m && range.max && *range.max == m;
              const std::uint32_t end = last_reaches_to ? to : direct_regular_add_state(a);
              emit_direct_regular_expr(a, child, c, end);
              c = end;
            }
            if (!range.max) {
              epsilon(c, to);
              const std::uint32_t g = direct_regular_add_state(a);
              emit_direct_regular_expr(a, child, c, g);
              epsilon(g, c);
            } else if (m < *range.max) {
              for (std::uint64_t i = m; i < *range.max; ++i) {
                epsilon(c, to);
                const std::uint32_t end = i + 1 == *range.max ? to : direct_regular_add_state(a);
                emit_direct_regular_expr(a, child, c, end);
                c = end;
              }
            }
          }
        } else if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          auto terminal = rule_is_terminal.find(node.name);
          if (terminal == rule_is_terminal.end() || !terminal->second) {
            fail("direct regular edge references nonterminal rule " + node.name);
          }
          std::uint32_t t;
          if (auto known = terminal_ids_by_name.find(node.name); known != terminal_ids_by_name.end()) {
            t = known->second;
          } else {
            auto body = rule_exprs.find(node.name);
            if (body == rule_exprs.end()) fail("direct regular edge references unknown terminal rule " + node.name);
            t = register_terminal_expr(node.name, resolve_terminal_expr(&node.name, *body->second));
          }
          edge(from, t, to);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence> ||
                             std::is_same_v<T, GrammarExpr::ExprNFA>) {
          fail("unsupported nested expression in direct regular edge");
        } else {
          const Symbol s = lower_expr_terminalish(x);
          if (s.is_nonterminal()) fail(absl::StrCat("direct regular edge unexpectedly lowered to nonterminal ", s.id));
          edge(from, s.id, to);
        }
      },
      x.node());
}

void Lowerer::emit_expr_dfa_leftlinear(std::uint32_t b, const ExprNFA& automaton, const fa::DFA& dfa) {
  const std::size_t n = dfa.states.size();
  // The DFA's own numbering, as a renumbering that keeps every state.
  fa::AcyclicDfaReindex own;
  own.order.resize(n);
  std::iota(own.order.begin(), own.order.end(), fa::StateId{0});
  own.old_to_new = own.order;
  own.start = dfa.start_state;
  for (std::size_t j = 0; j < n; ++j) {
    for (const auto& [label, w] : dfa.states[j].transitions) {
      if (w >= n) fail(absl::StrCat("ExprNFA transition from state ", j, " targets out-of-range state ", w));
    }
  }
  emit_dfa_leftlinear(b, automaton, dfa, own);
}

void Lowerer::emit_dfa_leftlinear(std::uint32_t b, const ExprNFA& automaton, const fa::DFA& dfa,
                                  const fa::AcyclicDfaReindex& order) {
  const std::size_t rules_before = rules.size();
  const std::size_t n = order.order.size();
  const std::vector<std::uint32_t> N = expr_nfa_state_nonterminals(n, order.start);
  emit(N[order.start], {});
  const bool splice = n >= kSpliceLabelMinStates;
  LabelSymbolCache cache{std::vector<std::optional<std::vector<Symbol>>>(automaton.symbols.size())};
  std::size_t transitions = 0;
  for (std::size_t p = 0; p < n; ++p) {
    for (const auto& [label, t] : dfa.states[order.order[p]].transitions) {
      // Edges into states the renumbering dropped lead nowhere useful.
      if (t >= dfa.states.size() || order.old_to_new[t] == fa::AcyclicDfaReindex::kUnreachable) continue;
      emit_edge_rule(N[order.old_to_new[t]], N[p], label_symbols(cache, automaton, label, splice));
      ++transitions;
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    if (dfa.states[order.order[p]].is_accepting) emit(b, {Symbol::nonterminal(N[p])});
  }
  profile_dfa_emission(n, transitions, automaton, cache, rules_before);
}

}  // namespace quenlor::grammar::detail
