// Compiling an automaton whose edges read whole lexer expressions into one
// minimal byte DFA with a single group (group 0), for terminal bodies given
// as automata.
//
// Each input state i becomes byte-NFA state i + 1 behind a fresh start
// state 0; every labelled edge is laid Thompson-style as a copy of its
// expression between the two states (counted repeats are unrolled; lexer
// DFA leaves are copied state for state). The byte NFA is then determinized
// by subsets over the 256 byte values and minimized by partition refinement
// with the start as state 0. Input faults are reported in a fixed order, so
// the first one met is the one returned. The byte NFA and the subset
// construction are bounded by QUENLOR_DETERMINIZE_MAX_STATES.
//
// This is the plain road of the lexer's own labelled-NFA compiler; the
// lexer's expression rewriting (needed for nested subtraction and
// intersection) and its large-graph road belong to the lexer subsystem.
#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "grammar/ast/lowerer.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/switches.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/product/direct_expression_graph.h"

namespace quenlor::grammar::detail {

namespace {

struct ByteNfa {
  std::vector<std::vector<std::pair<base::U8Set, std::uint32_t>>> edges;
  std::vector<std::vector<std::uint32_t>> epsilons;
  std::uint64_t max_states;

  std::uint32_t add_state() {
    if (edges.size() >= max_states) {
      fail_compilation_resource_limit(absl::StrCat("expression-labelled NFA would exceed ", max_states,
                                                   " byte states (raise ", fa::kDeterminizeMaxStatesVariable,
                                                   " to allow more)"), {fa::kDeterminizeMaxStatesVariable});
    }
    edges.emplace_back();
    epsilons.emplace_back();
    return static_cast<std::uint32_t>(edges.size() - 1);
  }
  void epsilon(std::uint32_t from, std::uint32_t to) { epsilons[from].push_back(to); }
  void edge(std::uint32_t from, base::U8Set set, std::uint32_t to) { edges[from].emplace_back(set, to); }

  void append_dfa(const lexer::DFA& dfa, std::uint32_t start, std::uint32_t end) {
    const auto states = dfa.states();
    if (states.empty()) return;
    const std::uint32_t base = static_cast<std::uint32_t>(edges.size());
    for (std::size_t i = 0; i < states.size(); ++i) add_state();
    epsilon(start, base);
    for (std::size_t i = 0; i < states.size(); ++i) {
      for (const lexer::CharTransition& t : states[i].transitions) {
        base::U8Set one;
        one.insert(t.byte);
        edge(base + static_cast<std::uint32_t>(i), one, base + t.target);
      }
      if (!states[i].finalizers.is_empty()) epsilon(base + static_cast<std::uint32_t>(i), end);
    }
  }

  void append(const lexer::Expr& expr, std::uint32_t start, std::uint32_t end, std::size_t& depth) {
    DepthGuard guard(depth);
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, lexer::Expr::Shared>) {
            append(*n.expr, start, end, depth);
          } else if constexpr (std::is_same_v<T, lexer::Expr::U8Seq>) {
            if (n.bytes.empty()) return epsilon(start, end);
            std::uint32_t cur = start;
            for (std::size_t i = 0; i < n.bytes.size(); ++i) {
              const std::uint32_t next = i + 1 == n.bytes.size() ? end : add_state();
              base::U8Set one;
              one.insert(n.bytes[i]);
              edge(cur, one, next);
              cur = next;
            }
          } else if constexpr (std::is_same_v<T, lexer::Expr::U8Class>) {
            edge(start, n.set, end);
          } else if constexpr (std::is_same_v<T, lexer::Expr::Dfa>) {
            append_dfa(*n.dfa, start, end);
          } else if constexpr (std::is_same_v<T, lexer::Expr::Seq>) {
            if (n.items.empty()) return epsilon(start, end);
            std::uint32_t cur = start;
            for (std::size_t i = 0; i < n.items.size(); ++i) {
              const std::uint32_t next = i + 1 == n.items.size() ? end : add_state();
              append(n.items[i], cur, next, depth);
              cur = next;
            }
          } else if constexpr (std::is_same_v<T, lexer::Expr::Choice>) {
            if (n.items.empty()) return epsilon(start, end);
            for (const lexer::Expr& item : n.items) append(item, start, end, depth);
          } else if constexpr (std::is_same_v<T, lexer::Expr::Epsilon>) {
            epsilon(start, end);
          } else if constexpr (std::is_same_v<T, lexer::Expr::Repeat>) {
            if (n.max && *n.max < n.min) return;
            std::uint32_t cur = start;
            if (!n.max) {
              for (std::uint64_t i = 0; i < n.min; ++i) {
                const std::uint32_t next = add_state();
                append(*n.expr, cur, next, depth);
                cur = next;
              }
              if (n.min == 0) {
                cur = add_state();
                epsilon(start, cur);
              }
              epsilon(cur, end);
              const std::uint32_t back = add_state();
              append(*n.expr, cur, back, depth);
              epsilon(back, cur);
              return;
            }
            const std::uint64_t max = *n.max;
            if (max == 0) return epsilon(start, end);
            for (std::uint64_t i = 0; i < max; ++i) {
              if (i >= n.min) epsilon(cur, end);
              const std::uint32_t next = i + 1 == max ? end : add_state();
              append(*n.expr, cur, next, depth);
              cur = next;
            }
          } else if constexpr (std::is_same_v<T, lexer::Expr::Intersect>) {
            fail("internal error: entered unreachable code: nested Expr::Intersect must be lowered before NFA compilation");
          } else {
            static_assert(std::is_same_v<T, lexer::Expr::Exclude>);
            fail("internal error: entered unreachable code: nested Expr::Exclude must be lowered before NFA compilation");
          }
        },
        expr.node());
  }

  std::vector<std::uint32_t> closure(std::vector<std::uint32_t> seeds) const {
    std::vector<bool> seen(edges.size(), false);
    std::vector<std::uint32_t> out;
    while (!seeds.empty()) {
      const std::uint32_t s = seeds.back();
      seeds.pop_back();
      if (seen[s]) continue;
      seen[s] = true;
      out.push_back(s);
      for (std::uint32_t t : epsilons[s]) seeds.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct PlainDfa {
  std::vector<std::map<std::uint8_t, std::uint32_t>> next;
  std::vector<bool> accepting;
};

PlainDfa determinize_bytes(const ByteNfa& nfa, const std::vector<bool>& accepting, std::uint64_t max_states) {
  PlainDfa out;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::deque<std::vector<std::uint32_t>> queue;
  auto id_of = [&](std::vector<std::uint32_t> subset) {
    auto it = ids.find(subset);
    if (it != ids.end()) return it->second;
    if (out.next.size() >= max_states) {
      fail_compilation_resource_limit(absl::StrCat("expression-labelled NFA would exceed ", max_states,
                                                   " DFA states (raise ", fa::kDeterminizeMaxStatesVariable,
                                                   " to allow more)"), {fa::kDeterminizeMaxStatesVariable});
    }
    const auto id = static_cast<std::uint32_t>(out.next.size());
    out.next.emplace_back();
    bool acc = false;
    for (std::uint32_t s : subset) acc = acc || accepting[s];
    out.accepting.push_back(acc);
    ids.emplace(subset, id);
    queue.push_back(std::move(subset));
    return id;
  };
  id_of(nfa.closure({0}));
  for (std::uint32_t d = 0; !queue.empty(); ++d) {
    const std::vector<std::uint32_t> subset = std::move(queue.front());
    queue.pop_front();
    std::vector<std::vector<std::uint32_t>> by_byte(256);
    for (std::uint32_t s : subset) {
      for (const auto& [set, target] : nfa.edges[s]) {
        auto it = set.iter();
        while (auto b = it.next()) by_byte[*b].push_back(target);
      }
    }
    for (int b = 0; b < 256; ++b) {
      if (by_byte[b].empty()) continue;
      const std::uint32_t target = id_of(nfa.closure(std::move(by_byte[b])));
      out.next[d][static_cast<std::uint8_t>(b)] = target;
    }
  }
  return out;
}

// Partition refinement by (accepting, class of each byte's target); classes
// are numbered by first appearance in state order, so state 0 stays 0.
PlainDfa minimize_bytes(const PlainDfa& dfa) {
  const std::size_t n = dfa.next.size();
  std::vector<std::uint32_t> cls(n);
  for (std::size_t i = 0; i < n; ++i) cls[i] = dfa.accepting[i] ? 1 : 0;
  std::size_t count = 0;
  for (;;) {
    std::map<std::pair<std::uint32_t, std::vector<std::pair<std::uint8_t, std::uint32_t>>>, std::uint32_t> keys;
    std::vector<std::uint32_t> next(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::pair<std::uint8_t, std::uint32_t>> sig;
      for (const auto& [b, t] : dfa.next[i]) sig.emplace_back(b, cls[t]);
      auto [it, inserted] = keys.emplace(std::make_pair(cls[i], std::move(sig)), 0);
      if (inserted) it->second = static_cast<std::uint32_t>(keys.size() - 1);
      next[i] = it->second;
    }
    // Renumber by first appearance so that the result is canonical.
    std::vector<std::uint32_t> renumber(keys.size(), UINT32_MAX);
    std::uint32_t fresh_id = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (renumber[next[i]] == UINT32_MAX) renumber[next[i]] = fresh_id++;
      next[i] = renumber[next[i]];
    }
    const bool stable = fresh_id == count;
    cls = std::move(next);
    count = fresh_id;
    if (stable) break;
  }
  PlainDfa out;
  out.next.resize(count);
  out.accepting.resize(count, false);
  for (std::size_t i = 0; i < n; ++i) {
    out.accepting[cls[i]] = dfa.accepting[i];
    for (const auto& [b, t] : dfa.next[i]) out.next[cls[i]][b] = cls[t];
  }
  return out;
}

// Large graphs (128 states and 64 labelled (state, label) pairs or more)
// determinize over their compiled labels directly; none sends the graph on
// to the byte road.
std::optional<Expected<std::shared_ptr<const lexer::DFA>, std::string>> compile_large_graph_directly(
    const fa::NFA& nfa, std::span<const lexer::Expr> label_exprs) {
  std::size_t pairs = 0;
  for (const fa::NFAState& state : nfa.states) pairs += state.transitions.size();
  if (nfa.states.size() < 128 || pairs < 64) return std::nullopt;
  std::vector<lexer::DirectExpressionGraphNode> nodes(nfa.states.size());
  for (std::size_t i = 0; i < nfa.states.size(); ++i) {
    const fa::NFAState& state = nfa.states[i];
    nodes[i].accepting = state.is_accepting;
    nodes[i].epsilons.assign(state.epsilons.begin(), state.epsilons.end());
    for (const auto& [label, targets] : state.transitions) {
      nodes[i].labelled.emplace_back(static_cast<std::uint32_t>(label),
                                     std::vector<std::uint32_t>(targets.begin(), targets.end()));
    }
  }
  lexer::DirectGraphResult result =
      lexer::try_compile_expression_labeled_graph_direct(nodes, nfa.start_states, label_exprs);
  if (auto* message = std::get_if<std::string>(&result)) return Unexpected(std::move(*message));
  auto* dfa = std::get_if<lexer::DFA>(&result);
  if (dfa == nullptr) return std::nullopt;
  base::U8Set alphabet;
  for (std::uint32_t s = 0; s < dfa->num_states(); ++s) {
    for (const lexer::CharTransition& t : dfa->transitions(s)) alphabet.insert(t.byte);
  }
  dfa->set_group_u8set(0, alphabet);
  return std::shared_ptr<const lexer::DFA>(std::make_shared<lexer::DFA>(std::move(*dfa)));
}

}  // namespace

Expected<std::shared_ptr<const lexer::DFA>, std::string> compile_expression_labeled_nfa(
    const fa::NFA& nfa, std::span<const lexer::Expr> label_exprs) {
  if (nfa.start_states.empty()) return Unexpected(std::string("expression-labelled NFA has no start state"));
  if (auto direct = compile_large_graph_directly(nfa, label_exprs)) return std::move(*direct);
  return compile_expression_labeled_nfa_via_byte_nfa(nfa, label_exprs);
}

Expected<std::shared_ptr<const lexer::DFA>, std::string> compile_expression_labeled_nfa_via_byte_nfa(
    const fa::NFA& nfa, std::span<const lexer::Expr> label_exprs) {
  auto error = [](std::string message) { return Unexpected(std::move(message)); };
  if (nfa.start_states.empty()) return error("expression-labelled NFA has no start state");
  const std::size_t n = nfa.states.size();
  const std::uint64_t max_states = fa::Settings::read().determinize_max_states;
  ByteNfa bytes{{}, {}, max_states};
  bytes.add_state();
  for (std::size_t i = 0; i < n; ++i) bytes.add_state();
  for (fa::StateId s : nfa.start_states) {
    if (s >= n) return error(absl::StrCat("NFA start state ", s, " is out of range"));
    bytes.epsilon(0, s + 1);
  }
  std::size_t depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const fa::NFAState& state = nfa.states[i];
    const auto from = static_cast<std::uint32_t>(i + 1);
    for (fa::StateId t : state.epsilons) {
      if (t >= n) return error(absl::StrCat("NFA epsilon target ", t, " is out of range"));
      bytes.epsilon(from, t + 1);
    }
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) return error(absl::StrCat("NFA has invalid negative symbol label ", label));
      if (static_cast<std::size_t>(label) >= label_exprs.size()) {
        return error(absl::StrCat("NFA symbol label ", label, " is out of range for ", label_exprs.size(), " symbols"));
      }
      for (fa::StateId t : targets) {
        if (t >= n) return error(absl::StrCat("NFA target state ", t, " is out of range"));
        bytes.append(label_exprs[static_cast<std::size_t>(label)], from, t + 1, depth);
      }
    }
  }
  std::vector<bool> accepting(bytes.edges.size(), false);
  for (std::size_t i = 0; i < n; ++i) accepting[i + 1] = nfa.states[i].is_accepting;

  const PlainDfa minimal = minimize_bytes(determinize_bytes(bytes, accepting, max_states));
  const std::size_t count = minimal.next.size();
  // Which states can still reach acceptance (group 0's possible futures).
  std::vector<bool> live = minimal.accepting;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (live[i]) continue;
      for (const auto& [b, t] : minimal.next[i]) {
        if (live[t]) {
          live[i] = true;
          changed = true;
          break;
        }
      }
    }
  }
  auto dfa = std::make_shared<lexer::DFA>(static_cast<std::uint32_t>(count));
  dfa->ensure_group_capacity(1);
  base::U8Set alphabet;
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& [b, t] : minimal.next[i]) {
      dfa->add_transition(static_cast<std::uint32_t>(i), b, t);
      alphabet.insert(b);
    }
    base::BitSet finalizers(1), futures(1);
    if (minimal.accepting[i]) finalizers.set(0);
    if (live[i]) futures.set(0);
    dfa->overwrite_state_metadata(static_cast<std::uint32_t>(i), std::move(finalizers), std::move(futures));
  }
  dfa->set_group_u8set(0, alphabet);
  return std::shared_ptr<const lexer::DFA>(std::move(dfa));
}

}  // namespace quenlor::grammar::detail

namespace quenlor::grammar {

Expected<std::shared_ptr<const lexer::DFA>, std::string> compile_expression_labeled_nfa(
    const finite_automata::NFA& nfa, std::span<const lexer::Expr> label_exprs) {
  return detail::compile_expression_labeled_nfa(nfa, label_exprs);
}

}  // namespace quenlor::grammar
