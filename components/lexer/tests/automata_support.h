// Test helpers for the lexer automata: small DFA builders, brute-force
// references (an expression matcher, NFA simulation, futures by search,
// state distinguishability by table filling), random expressions and the
// expression-to-minimal-DFA road as the compile pipeline runs it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/base/topological_peel.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer::testing {

// The state `machine` reaches from `state` on the bytes of `s`; none where a
// byte has no move. Any automaton whose `step(state, byte)` gives an
// optional state.
template <typename Machine>
std::optional<std::uint32_t> step_bytes(Machine& machine, std::uint32_t state, std::string_view s) {
  for (char c : s) {
    const std::optional<std::uint32_t> next = machine.step(state, static_cast<std::uint8_t>(c));
    if (!next) return std::nullopt;
    state = *next;
  }
  return state;
}

// Short expression builders.
inline Expr lit(std::string_view s) { return Expr::u8seq(s); }
inline Expr cls(std::string_view bytes) { return Expr::u8class(base::U8Set::from_bytes(bytes)); }
inline Expr range(char lo, char hi) {
  return Expr::u8class(base::U8Set::from_range(static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)));
}
inline Expr seq(std::vector<Expr> items) { return Expr::seq(std::move(items)); }
inline Expr choice(std::vector<Expr> items) { return Expr::choice(std::move(items)); }
inline Expr rep(Expr body, std::uint64_t min, std::optional<std::uint64_t> max) {
  return Expr::repeat(std::move(body), min, max);
}
inline Expr star(Expr e) { return Expr::repeat(std::move(e), 0, std::nullopt); }
inline Expr plus(Expr e) { return Expr::repeat(std::move(e), 1, std::nullopt); }
inline base::U8Set byte(char c) { return base::U8Set::from_bytes(std::string(1, c)); }

inline std::shared_ptr<const DFA> shared_dfa(DFA dfa) { return std::make_shared<const DFA>(std::move(dfa)); }

// A state budget no test reaches.
inline constexpr std::size_t kNoLimit = std::size_t{1} << 40;

inline base::BitSet groups(std::uint64_t len, std::initializer_list<std::uint32_t> members) {
  return base::BitSet::from_sparse_u32(len, std::vector<std::uint32_t>(members));
}

inline std::vector<std::uint32_t> members(const base::BitSet& set) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t id : set.iter_ones()) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

struct Edge {
  std::uint32_t from;
  char byte;
  std::uint32_t to;
};

// n states over g groups; `accepts` maps a state to its finalizer groups.
inline DFA make_dfa(std::uint32_t n, std::uint32_t g, const std::vector<Edge>& edges,
                    const std::map<std::uint32_t, std::vector<std::uint32_t>>& accepts = {},
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& epsilons = {}) {
  DFA dfa(n);
  dfa.ensure_group_capacity(g);
  for (const Edge& e : edges) dfa.add_transition(e.from, static_cast<std::uint8_t>(e.byte), e.to);
  for (const auto& [state, gs] : accepts) {
    dfa.overwrite_state_metadata(state, base::BitSet::from_sparse_u32(g, gs), base::BitSet(g));
  }
  for (const auto& [a, b] : epsilons) dfa.add_epsilon_transition(a, b);
  return dfa;
}

inline std::vector<std::string> all_strings(std::string_view alphabet, std::size_t max_len) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, len = 0; len < max_len; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// Groups accepted after the input: epsilon closures around every byte.
inline std::vector<std::uint32_t> dfa_groups(const DFA& dfa, std::string_view input) {
  if (dfa.num_states() == 0) return {};
  std::uint32_t start = 0;
  StateList current = dfa.epsilon_closure(std::span<const std::uint32_t>(&start, 1));
  for (char c : input) {
    std::vector<std::uint32_t> from(current.begin(), current.end());
    current = dfa.step_all(from, static_cast<std::uint8_t>(c));
  }
  std::set<std::uint32_t> out;
  for (std::uint32_t s : current) {
    for (std::uint32_t g : members(dfa.states()[s].finalizers)) out.insert(g);
  }
  return {out.begin(), out.end()};
}

inline bool accepts(const DFA& dfa, std::string_view s) { return !dfa_groups(dfa, s).empty(); }

// The states from which some accepting state is reachable, by fixpoint.
inline std::vector<bool> reference_live(const DFA& dfa) {
  std::vector<bool> live(dfa.num_states(), false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      bool now = live[s] || dfa.states()[s].finalizers.count_ones() != 0;
      for (const CharTransition& t : dfa.states()[s].transitions) now = now || live[t.target];
      if (now && !live[s]) live[s] = changed = true;
    }
  }
  return live;
}

inline std::set<std::uint32_t> nfa_closure(const NFA& nfa, std::set<std::uint32_t> states) {
  std::vector<std::uint32_t> stack(states.begin(), states.end());
  while (!stack.empty()) {
    std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t t : nfa.states[s].epsilon_targets) {
      if (states.insert(t).second) stack.push_back(t);
    }
  }
  return states;
}

inline std::vector<std::uint32_t> nfa_groups(const NFA& nfa, std::string_view input) {
  std::set<std::uint32_t> current = nfa_closure(nfa, {nfa.start_state});
  for (char c : input) {
    std::set<std::uint32_t> next;
    for (std::uint32_t s : current) {
      for (const NFATransition& t : nfa.states[s].transitions) {
        if (t.label.contains(static_cast<std::uint8_t>(c))) next.insert(t.target);
      }
    }
    current = nfa_closure(nfa, std::move(next));
  }
  std::set<std::uint32_t> out;
  for (std::uint32_t s : current) out.insert(nfa.states[s].finalizers.begin(), nfa.states[s].finalizers.end());
  return {out.begin(), out.end()};
}

// End positions of the expression's matches starting at `from`, every
// variant included (a set operation filters the ends of its left side by
// whether its right side matches the same span); an empty choice matches
// nothing.
inline std::set<std::size_t> expr_ends(const Expr& expr, std::string_view s, std::size_t from) {
  if (const auto* inter = expr.as<Expr::Intersect>()) {
    std::set<std::size_t> out;
    for (std::size_t end : expr_ends(*inter->expr, s, from)) {
      if (expr_ends(*inter->intersect, s.substr(0, end), from).contains(end)) out.insert(end);
    }
    return out;
  }
  if (const auto* excl = expr.as<Expr::Exclude>()) {
    std::set<std::size_t> out;
    for (std::size_t end : expr_ends(*excl->expr, s, from)) {
      if (!expr_ends(*excl->exclude, s.substr(0, end), from).contains(end)) out.insert(end);
    }
    return out;
  }
  if (const auto* seq = expr.as<Expr::U8Seq>()) {
    std::string_view bytes(reinterpret_cast<const char*>(seq->bytes.data()), seq->bytes.size());
    if (s.substr(from).starts_with(bytes)) return {from + bytes.size()};
    return {};
  }
  if (const auto* cls = expr.as<Expr::U8Class>()) {
    if (from < s.size() && cls->set.contains(static_cast<std::uint8_t>(s[from]))) return {from + 1};
    return {};
  }
  if (const auto* dfa = expr.as<Expr::Dfa>()) {
    std::set<std::size_t> out;
    for (std::size_t end = from; end <= s.size(); ++end) {
      if (!dfa_groups(*dfa->dfa, s.substr(from, end - from)).empty()) out.insert(end);
    }
    return out;
  }
  if (const auto* seq = expr.as<Expr::Seq>()) {
    std::set<std::size_t> current{from};
    for (const Expr& item : seq->items) {
      std::set<std::size_t> next;
      for (std::size_t p : current) {
        auto ends = expr_ends(item, s, p);
        next.insert(ends.begin(), ends.end());
      }
      current = std::move(next);
    }
    return current;
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    std::set<std::size_t> out;
    for (const Expr& item : choice->items) {
      auto ends = expr_ends(item, s, from);
      out.insert(ends.begin(), ends.end());
    }
    return out;
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    // Beyond min + length + 1 rounds no new end position can appear.
    const std::uint64_t cap = repeat->min + s.size() + 2;
    const std::uint64_t rounds = repeat->max ? std::min(*repeat->max, cap) : cap;
    if (repeat->max && *repeat->max < repeat->min) return {};
    std::set<std::size_t> current{from}, out;
    for (std::uint64_t count = 0;; ++count) {
      if (count >= repeat->min) out.insert(current.begin(), current.end());
      if (count == rounds || current.empty()) break;
      std::set<std::size_t> next;
      for (std::size_t p : current) {
        auto ends = expr_ends(*repeat->expr, s, p);
        next.insert(ends.begin(), ends.end());
      }
      current = std::move(next);
    }
    return out;
  }
  if (const auto* shared = expr.as<Expr::Shared>()) return expr_ends(*shared->expr, s, from);
  return {from};  // Epsilon
}

inline bool expr_matches(const Expr& expr, std::string_view s) { return expr_ends(expr, s, 0).contains(s.size()); }

// NFA with start 0 and one accepting state per expression (group = index).
inline NFA build_nfa(const std::vector<Expr>& exprs) {
  NFA nfa;
  nfa.states = build_states(1);
  for (std::size_t g = 0; g < exprs.size(); ++g) {
    nfa.states.emplace_back();
    const auto end = static_cast<std::uint32_t>(nfa.states.size() - 1);
    nfa.states[end].finalizers.insert(static_cast<std::uint32_t>(g));
    append_compiled_expr(Expr(exprs[g]).optimize(), nfa, 0, end);
  }
  return nfa;
}

inline DFA compile_exprs(const std::vector<Expr>& exprs) {
  NFA nfa = build_nfa(exprs);
  nfa.condense_epsilon_sccs();
  return nfa.to_minimized_dfa();
}

inline DFA compile_expr(const Expr& expr) { return compile_exprs({expr}); }

// Pairs of states no byte string tells apart (missing transitions lead to an
// implicit dead state, distinct from every real state). Table filling, for
// epsilon-free DFAs.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> indistinguishable_pairs(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  std::vector<std::vector<bool>> apart(n, std::vector<bool>(n, false));
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) apart[p][q] = !(dfa.states()[p].finalizers == dfa.states()[q].finalizers);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        if (apart[p][q]) continue;
        for (int b = 0; b < 256 && !apart[p][q]; ++b) {
          auto tp = dfa.step(static_cast<std::uint32_t>(p), static_cast<std::uint8_t>(b));
          auto tq = dfa.step(static_cast<std::uint32_t>(q), static_cast<std::uint8_t>(b));
          if (tp.has_value() != tq.has_value() || (tp && apart[*tp][*tq])) {
            apart[p][q] = apart[q][p] = true;
            changed = true;
          }
        }
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      if (!apart[p][q]) out.emplace_back(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q));
    }
  }
  return out;
}

// Whether the byte transitions have a cycle (self-loops included).
inline bool has_byte_cycle(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  return base::topological_peel_count(n, [&](std::size_t s, auto visit) {
           for (const CharTransition& t : dfa.states()[s].transitions) visit(t.target);
         }) != n;
}

// Futures by definition: finalizers of every state reachable by >= 1 byte.
inline std::vector<std::vector<std::uint32_t>> reference_futures(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  std::vector<std::vector<std::uint32_t>> out(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    std::set<std::uint32_t> seen, groups_found;
    std::vector<std::uint32_t> stack;
    auto push_after_byte = [&](std::uint32_t from) {
      for (std::uint32_t c : dfa.epsilon_closure(std::span<const std::uint32_t>(&from, 1))) {
        for (const CharTransition& t : dfa.states()[c].transitions) {
          for (std::uint32_t v : dfa.epsilon_closure(std::span<const std::uint32_t>(&t.target, 1))) {
            if (seen.insert(v).second) stack.push_back(v);
          }
        }
      }
    };
    push_after_byte(s);
    while (!stack.empty()) {
      std::uint32_t v = stack.back();
      stack.pop_back();
      for (std::uint32_t g : members(dfa.states()[v].finalizers)) groups_found.insert(g);
      push_after_byte(v);
    }
    out[s].assign(groups_found.begin(), groups_found.end());
  }
  return out;
}

// A random NFA over the bytes a and b: up to 2n byte edges with one- or
// two-byte labels, epsilon edges (cycles and self-loops likely), a few
// accepting states over groups 0-2 and a random start.
inline NFA random_nfa(std::mt19937& rng, int n) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  NFA nfa;
  nfa.states = build_states(static_cast<std::size_t>(n));
  nfa.start_state = static_cast<std::uint32_t>(pick(0, n - 1));
  for (int e = pick(0, 2 * n); e > 0; --e) {
    const char* labels[] = {"a", "b", "ab"};
    nfa.states[pick(0, n - 1)].transitions.push_back(
        {base::U8Set::from_bytes(labels[pick(0, 2)]), static_cast<std::uint32_t>(pick(0, n - 1))});
  }
  for (int e = pick(1, 2 * n); e > 0; --e) {
    nfa.states[pick(0, n - 1)].epsilon_targets.push_back(static_cast<std::uint32_t>(pick(0, n - 1)));
  }
  for (int s = 0; s < n; ++s) {
    if (pick(0, 3) == 0) nfa.states[s].finalizers.insert(static_cast<std::uint32_t>(pick(0, 2)));
  }
  return nfa;
}

// Random expressions over the bytes a, b, c, without intersections or
// exclusions; DFA leaves are compiled sub-expressions.
class RandomExpr {
 public:
  explicit RandomExpr(std::uint32_t seed) : rng_(seed) {}

  // `n` expressions of depth `depth`, as terminals of one tokenizer.
  std::vector<Expr> terminals(std::size_t n, int depth) {
    std::vector<Expr> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back((*this)(depth));
    return out;
  }

  Expr operator()(int depth) {
    const int kind = depth <= 0 ? pick(0, 2) : pick(0, 8);
    switch (kind) {
      case 0: {
        std::string s;
        for (int i = pick(0, 3); i > 0; --i) s.push_back(static_cast<char>('a' + pick(0, 2)));
        return Expr::u8seq(s);
      }
      case 1: {
        base::U8Set set;
        while (set.is_empty()) {
          for (char c : std::string("abc")) {
            if (pick(0, 1)) set.insert(static_cast<std::uint8_t>(c));
          }
        }
        return Expr::u8class(set);
      }
      case 2:
        return Expr::epsilon();
      case 3:
      case 4: {
        std::vector<Expr> items;
        for (int i = pick(2, 3); i > 0; --i) items.push_back((*this)(depth - 1));
        return Expr::seq(std::move(items));
      }
      case 5: {
        std::vector<Expr> items;
        for (int i = pick(2, 3); i > 0; --i) items.push_back((*this)(depth - 1));
        return Expr::choice(std::move(items));
      }
      case 6: {
        const std::uint64_t min = static_cast<std::uint64_t>(pick(0, 2));
        std::optional<std::uint64_t> max;
        if (pick(0, 1)) max = min + static_cast<std::uint64_t>(pick(0, 2)) - (pick(0, 5) == 0 ? 1 : 0);
        if (max && *max > 100) max = 0;  // wrapped below zero: min above max
        return Expr::repeat((*this)(depth - 1), min, max);
      }
      case 7:
        return Expr::shared((*this)(depth - 1));
      default:
        return Expr::dfa(std::make_shared<const DFA>(compile_expr((*this)(depth - 1))));
    }
  }

 // `e` under the set operation `op` names: 0 intersects it and 1 excludes
  // from it a fresh depth-2 expression, 2 puts a nested exclusion after a
  // depth-1 one instead; any other `op` keeps it.
  Expr with_set_operation(Expr e, std::uint32_t op) {
    switch (op) {
      case 0:
        return Expr::intersect(std::move(e), (*this)(2));
      case 1:
        return Expr::exclude(std::move(e), (*this)(2));
      case 2: {
        Expr head = (*this)(1);
        Expr excluded = (*this)(2);
        return Expr::seq({std::move(head), Expr::exclude(std::move(excluded), (*this)(1))});
      }
      default:
        return e;
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
};

// Tokenizers as the compile pipeline assembles them: state 0 with an epsilon
// edge to the compiled component of every terminal.
inline Tokenizer assemble(const std::vector<Expr>& terminals) {
  const auto n = static_cast<std::uint32_t>(terminals.size());
  DFA dfa(1);
  dfa.ensure_group_capacity(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint64_t table[1] = {t};
    const std::uint32_t root = dfa.append_rebased_component(compile_single_expr_dfa(terminals[t]), table);
    dfa.add_epsilon_transition(0, root);
  }
  return Tokenizer::from_parts(std::move(dfa), n, std::make_shared<const std::vector<Expr>>(terminals));
}

// The same over regex patterns.
inline Tokenizer regexes(std::initializer_list<const char*> patterns) {
  std::vector<Expr> terminals;
  for (const char* pattern : patterns) terminals.push_back(parse_regex(pattern, false));
  return assemble(terminals);
}

}  // namespace quenlor::lexer::testing
