// Test fixture for the vocabulary walk: small grammars, their tokenizers in
// both shapes, a stand-in parser, and the brute-force reference.
//
// A grammar here is a list of terminals, each a sequence of byte classes
// (optionally repeated one or more times), plus a deterministic automaton
// over terminal ids that stands in for the parser: its states are the
// "stacks", a terminal advances when the state has an edge for it, and a
// state admits the terminals it has edges for. From the terminals the
// fixture builds an epsilon-root tokenizer (state 0 with an epsilon edge to
// each terminal's own DFA, for the configuration walk) and its subset DFA
// (for the flat walk).
//
// The reference decides a token with the lexing rules stated directly on
// strings: it carries (pending lexeme, parser state, pending guards), ends a
// terminal wherever the lexeme is in the terminal's language and the parser
// takes it, kills a path when a guarded terminal later matches a longer
// lexeme, and calls a path live at the end when it stands at a terminal
// boundary or can still complete a terminal its parser state admits.
// The reference reads only `dfas`, `ignore`, `terminal_count()` and
// `parser.child`, so the GLR tests drive it with the real parser.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/dynamic_mask/parser_cache.h"

namespace quenlor::runtime::testing {

struct ClassItem {
  std::string bytes;  // the class
  bool plus = false;  // one or more
};

struct TerminalSpec {
  std::vector<ClassItem> items;
};

// A terminal's own DFA: subset construction over its item NFA.
struct TerminalDfa {
  std::vector<std::map<std::uint8_t, std::uint32_t>> next;
  std::vector<bool> accept;
  std::vector<bool> live;  // an accepting state is reachable (itself included)
  std::vector<bool> grows;  // an accepting state is reachable by one byte or more

  static TerminalDfa build(const TerminalSpec& spec) {
    const std::size_t n = spec.items.size();
    // NFA states 0..n: item i leads from state i to i + 1; `plus` loops on
    // i + 1.
    const auto nfa_step = [&](const std::set<std::uint32_t>& from, std::uint8_t byte) {
      std::set<std::uint32_t> to;
      for (std::uint32_t s : from) {
        if (s < n && spec.items[s].bytes.find(static_cast<char>(byte)) != std::string::npos) to.insert(s + 1);
        if (s >= 1 && spec.items[s - 1].plus &&
            spec.items[s - 1].bytes.find(static_cast<char>(byte)) != std::string::npos) {
          to.insert(s);
        }
      }
      return to;
    };
    TerminalDfa dfa;
    std::map<std::set<std::uint32_t>, std::uint32_t> ids;
    std::vector<std::set<std::uint32_t>> sets{{0}};
    ids[{0}] = 0;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      dfa.next.emplace_back();
      dfa.accept.push_back(sets[i].count(static_cast<std::uint32_t>(n)) != 0);
      for (int b = 0; b < 256; ++b) {
        std::set<std::uint32_t> to = nfa_step(sets[i], static_cast<std::uint8_t>(b));
        if (to.empty()) continue;
        auto [it, fresh] = ids.emplace(to, static_cast<std::uint32_t>(sets.size()));
        if (fresh) sets.push_back(to);
        dfa.next[i][static_cast<std::uint8_t>(b)] = it->second;
      }
    }
    const std::size_t m = sets.size();
    dfa.live = dfa.accept;
    dfa.grows.assign(m, false);
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t s = 0; s < m; ++s) {
        for (const auto& [b, t] : dfa.next[s]) {
          if (dfa.live[t] && !dfa.grows[s]) {
            dfa.grows[s] = true;
            changed = true;
          }
          if (dfa.live[t] && !dfa.live[s]) {
            dfa.live[s] = true;
            changed = true;
          }
        }
      }
    }
    return dfa;
  }

  // From a one-expression lexer DFA (group 0 accepts), as the lexer
  // compiles it.
  static TerminalDfa from_lexer_dfa(const lexer::DFA& source) {
    TerminalDfa dfa;
    const std::size_t m = source.num_states();
    dfa.next.resize(m);
    dfa.accept.assign(m, false);
    for (std::uint32_t s = 0; s < m; ++s) {
      for (const lexer::CharTransition& t : source.transitions(s)) dfa.next[s][t.byte] = t.target;
      const base::BitSet& fin = source.states()[s].finalizers;
      dfa.accept[s] = fin.len() > 0 && fin.contains(0);
    }
    dfa.finish_liveness();
    return dfa;
  }

  void finish_liveness() {
    const std::size_t m = next.size();
    live = accept;
    grows.assign(m, false);
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t s = 0; s < m; ++s) {
        for (const auto& [b, t] : next[s]) {
          if (live[t] && !grows[s]) {
            grows[s] = true;
            changed = true;
          }
          if (live[t] && !live[s]) {
            live[s] = true;
            changed = true;
          }
        }
      }
    }
  }

  std::optional<std::uint32_t> run(std::string_view w) const {
    std::uint32_t s = 0;
    for (char c : w) {
      auto it = next[s].find(static_cast<std::uint8_t>(c));
      if (it == next[s].end()) return std::nullopt;
      s = it->second;
    }
    return s;
  }
  bool matches(std::string_view w) const {
    auto s = run(w);
    return s && accept[*s];
  }
  bool viable(std::string_view w) const {
    auto s = run(w);
    return s && live[*s];
  }
  bool can_grow(std::string_view w) const {
    auto s = run(w);
    return s && grows[*s];
  }
};

// The stand-in parser: a deterministic automaton over terminal ids.
struct StandInParser {
  std::vector<std::map<std::uint32_t, std::uint32_t>> next;
  std::optional<std::uint32_t> child(std::uint32_t state, std::uint32_t terminal) const {
    auto it = next[state].find(terminal);
    if (it == next[state].end()) return std::nullopt;
    return it->second;
  }
};

struct WalkGrammar {
  std::vector<TerminalSpec> terminals;
  std::vector<TerminalDfa> dfas;
  StandInParser parser;
  std::optional<std::uint32_t> ignore;

  std::uint32_t terminal_count() const { return static_cast<std::uint32_t>(terminals.size()); }

  static WalkGrammar make(std::vector<TerminalSpec> terminals, StandInParser parser,
                          std::optional<std::uint32_t> ignore = std::nullopt) {
    WalkGrammar g;
    g.terminals = std::move(terminals);
    for (const TerminalSpec& t : g.terminals) g.dfas.push_back(TerminalDfa::build(t));
    g.parser = std::move(parser);
    g.ignore = ignore;
    return g;
  }

  // State 0 with an epsilon edge to each terminal's DFA start.
  lexer::Tokenizer epsilon_root_tokenizer() const {
    const std::uint32_t nt = terminal_count();
    lexer::DFA dfa;
    dfa.ensure_group_capacity(nt);
    const std::uint32_t root = dfa.add_state();
    dfa.overwrite_state_metadata(root, base::BitSet(nt), base::BitSet(nt));
    for (std::uint32_t t = 0; t < nt; ++t) {
      const TerminalDfa& d = dfas[t];
      std::vector<std::uint32_t> ids;
      for (std::size_t s = 0; s < d.next.size(); ++s) ids.push_back(dfa.add_state());
      for (std::size_t s = 0; s < d.next.size(); ++s) {
        for (const auto& [b, to] : d.next[s]) dfa.add_transition(ids[s], b, ids[to]);
        base::BitSet fin(nt), fut(nt);
        if (d.accept[s]) fin.set(t);
        if (d.grows[s]) fut.set(t);
        dfa.overwrite_state_metadata(ids[s], fin, fut);
      }
      dfa.add_epsilon_transition(root, ids[0]);
    }
    return lexer::Tokenizer::from_parts(std::move(dfa), nt, nullptr);
  }

  // The subset DFA over all terminals; state 0 is the start.
  lexer::Tokenizer flat_tokenizer() const {
    const std::uint32_t nt = terminal_count();
    using Key = std::vector<std::int64_t>;  // per terminal its state, -1 dead
    std::map<Key, std::uint32_t> ids;
    std::vector<Key> keys{Key(nt, 0)};
    ids[keys[0]] = 0;
    lexer::DFA dfa;
    dfa.ensure_group_capacity(nt);
    std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> edges;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      edges.emplace_back();
      for (int b = 0; b < 256; ++b) {
        Key to(nt, -1);
        bool any = false;
        for (std::uint32_t t = 0; t < nt; ++t) {
          if (keys[i][t] < 0) continue;
          auto it = dfas[t].next[keys[i][t]].find(static_cast<std::uint8_t>(b));
          if (it != dfas[t].next[keys[i][t]].end()) {
            to[t] = it->second;
            any = true;
          }
        }
        if (!any) continue;
        auto [it, fresh] = ids.emplace(to, static_cast<std::uint32_t>(keys.size()));
        if (fresh) keys.push_back(to);
        edges[i].emplace_back(static_cast<std::uint8_t>(b), it->second);
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) dfa.add_state();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (const auto& [b, to] : edges[i]) dfa.add_transition(static_cast<std::uint32_t>(i), b, to);
      base::BitSet fin(nt), fut(nt);
      for (std::uint32_t t = 0; t < nt; ++t) {
        if (keys[i][t] < 0) continue;
        if (dfas[t].accept[keys[i][t]]) fin.set(t);
        if (dfas[t].grows[keys[i][t]]) fut.set(t);
      }
      dfa.overwrite_state_metadata(static_cast<std::uint32_t>(i), fin, fut);
    }
    return lexer::Tokenizer::from_parts(std::move(dfa), nt, nullptr);
  }
};

// The stand-in constraint the walk reads; stacks are parser states.
struct StandInConstraint {
  using Stack = std::uint32_t;
  const WalkGrammar* grammar = nullptr;

  std::optional<std::uint32_t> ignore_terminal() const { return grammar->ignore; }
  std::optional<Stack> parser_child(const Stack& s, std::uint32_t t) const { return grammar->parser.child(s, t); }
  base::BitSet parser_admission(const Stack& s) const {
    base::BitSet set(grammar->terminal_count());
    for (const auto& [t, to] : grammar->parser.next[s]) {
      if (t < set.len()) set.set(t);  // terminals beyond the lexer's are special-token paths
    }
    return set;
  }
  bool parser_admits_any(const Stack& s, const base::BitSet& terminals) const {
    return !terminals.is_disjoint(parser_admission(s));
  }
  bool same_stack(const Stack& a, const Stack& b) const { return a == b; }
  std::uint64_t generation() const { return 0; }
};

// One path of the reference lexer.
struct RefConfig {
  std::string pending;
  std::uint32_t parser = 0;
  std::vector<std::pair<std::uint32_t, std::string>> guards;  // (terminal, lexeme + bytes since)
  bool operator<(const RefConfig& o) const {
    return std::tie(pending, parser, guards) < std::tie(o.pending, o.parser, o.guards);
  }
};

template <typename G>
std::set<RefConfig> ref_step(const G& g, const std::set<RefConfig>& configs, char c) {
  std::set<RefConfig> out;
  for (const RefConfig& cfg : configs) {
    std::vector<std::pair<std::uint32_t, std::string>> guards;
    bool killed = false;
    for (const auto& [t, u] : cfg.guards) {
      const std::string u2 = u + c;
      if (g.dfas[t].matches(u2)) {
        killed = true;
        break;
      }
      if (g.dfas[t].can_grow(u2)) guards.emplace_back(t, u2);
    }
    if (killed) continue;
    std::sort(guards.begin(), guards.end());
    guards.erase(std::unique(guards.begin(), guards.end()), guards.end());
    const std::string w = cfg.pending + c;
    bool viable = false;
    for (std::uint32_t t = 0; t < g.terminal_count(); ++t) viable = viable || g.dfas[t].viable(w);
    if (!viable) continue;
    for (std::uint32_t t = 0; t < g.terminal_count(); ++t) {
      if (!g.dfas[t].matches(w)) continue;
      std::optional<std::uint32_t> p = g.ignore == t ? std::optional<std::uint32_t>(cfg.parser) : g.parser.child(cfg.parser, t);
      if (!p) continue;
      std::vector<std::pair<std::uint32_t, std::string>> fork = guards;
      if (g.dfas[t].can_grow(w)) fork.emplace_back(t, w);
      std::sort(fork.begin(), fork.end());
      fork.erase(std::unique(fork.begin(), fork.end()), fork.end());
      out.insert(RefConfig{"", *p, fork});
    }
    out.insert(RefConfig{w, cfg.parser, guards});
  }
  return out;
}

template <typename G>
bool ref_live(const G& g, const RefConfig& cfg) {
  if (cfg.pending.empty()) return true;
  for (std::uint32_t t = 0; t < g.terminal_count(); ++t) {
    if (!g.dfas[t].can_grow(cfg.pending)) continue;
    if (g.ignore == t || g.parser.child(cfg.parser, t)) return true;
  }
  return false;
}

template <typename G>
bool ref_allows(const G& g, const std::set<RefConfig>& roots, std::string_view bytes) {
  std::set<RefConfig> cur = roots;
  for (char c : bytes) cur = ref_step(g, cur, c);
  for (const RefConfig& cfg : cur) {
    if (ref_live(g, cfg)) return true;
  }
  return false;
}

// The lexer state a word reaches in a configuration table from its reset
// state: the `lexer_of` a walk's roots are built with. The table must
// outlive it.
template <typename Table>
auto reset_lexer_of(Table& table) {
  const std::uint32_t reset = table.root_state(0).value();
  return [&table, reset](std::string_view w) {
    std::uint32_t s = reset;
    for (const char ch : w) s = table.cell(s, static_cast<std::uint8_t>(ch)).target;
    return s;
  };
}

// The longest-match example that both walks answer, start: A B with
// A: /a+/ and B: /[ab]c/ (the stand-in's grammar and the GLR one): its
// tokens (ids 7 and up stay unused), and the tokens allowed after each
// committed text. "aac" dies by the guard A leaves after its first "a";
// after "a", "ac" dies by the guard the committed "a" left at the root.
struct LongestMatchCase {
  std::string committed;
  std::set<std::uint32_t> expected;
};
inline constexpr std::uint32_t kLongestMatchExtraIds = 7;

inline std::vector<std::pair<std::uint32_t, std::string>> longest_match_tokens() {
  return {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ac"}, {4, "bc"}, {5, "ab"}, {6, "aac"}};
}

inline const std::vector<LongestMatchCase>& longest_match_cases() {
  static const std::vector<LongestMatchCase> cases{{"", {0, 5}}, {"a", {0, 1, 4, 5}}, {"abc", {}}};
  return cases;
}

}  // namespace quenlor::runtime::testing
