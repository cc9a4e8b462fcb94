// One lexer expression to a minimal single-group DFA (group 0 = the
// expression matches), and the prefix-shared NFA layout under it.
//
// The direct attempt is the product component's direct builder (literal
// chains, classes, fixed sequences, literal tries, literal choices, DFA
// leaves, bounded repeats over a repeat base), with no subset construction.
// Everything else takes the general road: optimize a clone, lay it from NFA
// state 0 with its leading bytes and classes as a trie, condense epsilon
// cycles, determinize over byte classes and minimize. A choice of literals
// skips the NFA: its subsets are its trie's nodes, numbered as the subset
// construction would number them. The road taken never changes the language,
// only the cost and the state numbering of non-minimal direct results.
#include "quenlor/invariant/table_growth.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "automata/lexer/determinize.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {


using Clock = std::chrono::steady_clock;
struct Timings {
  double nfa_ms = 0, condense_ms = 0, determinize_ms = 0;
};

// A choice of two or more non-empty literals, as the general road lays it
// (state 0 the start, state 1 the shared end, each literal a chain of fresh
// states in its turn) and determinizes it. The subsets are the trie's nodes,
// except that the nodes where a literal ends and none goes on are all the
// one subset {end}. This builds that DFA straight from the trie, numbered and
// labelled as the subset construction does it: byte classes in the order the
// bytes first appear in the NFA's states, a node's new successors in the
// order their bytes first appear among its literals, and expansion last in,
// first out. Its minimization is then the general road's result state for
// state, without the subsets, their hashing or the NFA. None when the NFA is
// deterministic (the construction numbers that one otherwise) or when its
// size comes near a bound, whose error the general road then reports.
std::optional<DFA> literal_choice_dfa(const Expr& optimized, const AutomatonSettings& settings) {
  const auto* choice = strip_shared(optimized).as<Expr::Choice>();
  if (choice == nullptr || choice->items.size() < 2) return std::nullopt;
  std::vector<const std::vector<std::uint8_t>*> literals;
  literals.reserve(choice->items.size());
  std::uint64_t total_bytes = 0;
  base::U8Set first_bytes;
  bool nondeterministic = false;
  for (const Expr& item : choice->items) {
    const auto* seq = strip_shared(item).as<Expr::U8Seq>();
    if (seq == nullptr || seq->bytes.empty()) return std::nullopt;
    literals.push_back(&seq->bytes);
    total_bytes += seq->bytes.size();
    nondeterministic = nondeterministic || first_bytes.contains(seq->bytes[0]);
    first_bytes.insert(seq->bytes[0]);
  }
  if (!nondeterministic) return std::nullopt;
  // Every count the construction bounds (NFA and DFA states, subset words,
  // word unions) stays under this one.
  const std::uint64_t bound = total_bytes + literals.size() + 2;
  if (bound >= settings.nfa_max_states || bound >= settings.determinize_max_states ||
      bound >= settings.determinize_max_subset_words || bound >= settings.determinize_max_work) {
    return std::nullopt;
  }

  // Classes: one per byte in the order of first appearance (the first bytes,
  // then each literal's later bytes), the unseen bytes last.
  constexpr std::uint16_t kUnseen = 0xFFFF;
  std::array<std::uint16_t, 256> class_of;
  class_of.fill(kUnseen);
  ByteClassTable table;
  auto see = [&](std::uint8_t b) {
    if (class_of[b] != kUnseen) return;
    class_of[b] = static_cast<std::uint16_t>(table.size());
    table.push_back({b});
  };
  for (const auto* bytes : literals) see((*bytes)[0]);
  for (const auto* bytes : literals) {
    for (std::size_t i = 1; i < bytes->size(); ++i) see((*bytes)[i]);
  }
  std::vector<std::uint8_t> unseen;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (class_of[b] == kUnseen) unseen.push_back(static_cast<std::uint8_t>(b));
  }
  if (!unseen.empty()) table.push_back(std::move(unseen));

  // The trie, each node's children in the order of their first literal.
  struct Node {
    std::uint32_t first_child = 0, last_child = 0, next_sibling = 0;
    std::uint8_t byte = 0;
    bool accepting = false;
  };
  std::vector<Node> nodes(1);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> child_of;
  memory::make_room(child_of, total_bytes);  // 100,000 literals of 20 bytes need 64 MiB
  for (const auto* bytes : literals) {
    std::uint32_t at = 0;
    for (std::uint8_t b : *bytes) {
      auto [it, inserted] = child_of.try_emplace((std::uint64_t{at} << 8) | b, 0);
      if (inserted) {
        const auto child = static_cast<std::uint32_t>(nodes.size());
        it->second = child;
        nodes.emplace_back();
        nodes[child].byte = b;
        if (nodes[at].first_child == 0) {
          nodes[at].first_child = child;
        } else {
          nodes[nodes[at].last_child].next_sibling = child;
        }
        nodes[at].last_child = child;
      }
      at = it->second;
    }
    nodes[at].accepting = true;
  }

  // Every state reaches the end, so every subset has group 0 in its future.
  auto metadata = [](bool accepting) {
    base::BitSet finalizers(1), futures(1);
    if (accepting) finalizers.set(0);
    futures.set(0);
    return std::pair{std::move(finalizers), std::move(futures)};
  };
  constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  {
    auto [finalizers, futures] = metadata(false);
    dfa.overwrite_state_metadata(0, std::move(finalizers), std::move(futures));
  }
  std::vector<std::uint32_t> node_of{0};
  std::optional<std::uint32_t> end_state;
  std::vector<std::uint32_t> worklist{0};
  auto add = [&](std::uint32_t node, bool accepting) {
    memory::throw_if_memory_exhausted();
    const std::uint32_t id = dfa.add_state();
    auto [finalizers, futures] = metadata(accepting);
    dfa.overwrite_state_metadata(id, std::move(finalizers), std::move(futures));
    node_of.push_back(node);
    worklist.push_back(id);
    return id;
  };
  std::vector<CharTransition> entries;
  while (!worklist.empty()) {
    const std::uint32_t d = worklist.back();
    worklist.pop_back();
    entries.clear();
    if (node_of[d] != kEnd) {
      for (std::uint32_t c = nodes[node_of[d]].first_child; c != 0; c = nodes[c].next_sibling) {
        std::uint32_t target;
        if (nodes[c].accepting && nodes[c].first_child == 0) {
          if (!end_state) end_state = add(kEnd, true);
          target = *end_state;
        } else {
          target = add(c, nodes[c].accepting);
        }
        entries.push_back({static_cast<std::uint8_t>(class_of[nodes[c].byte]), target});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const CharTransition& a, const CharTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions_from_sorted_entries(d, entries);
  }
  DFA minimized = dfa.minimize();
  expand_byte_class_transitions(minimized, table);
  return minimized;
}

DFA general_road(const Expr& expr, Timings* timings, const AutomatonSettings& settings) {
  Clock::time_point t0{};
  if (timings) t0 = Clock::now();
  Expr optimized = Expr(expr).optimize();
  if (std::optional<DFA> dfa = literal_choice_dfa(optimized, settings)) {
    dfa->ensure_group_capacity(1);
    if (timings) timings->determinize_ms = millis(Clock::now() - t0);
    return std::move(*dfa);
  }
  NFA nfa;
  nfa.states = build_states(1);
  std::vector<std::pair<std::uint32_t, Expr>> items;
  items.emplace_back(0, std::move(optimized));
  append_prefix_shared_expressions(nfa, std::move(items), settings);
  Clock::time_point t1{};
  if (timings) t1 = Clock::now();
  nfa.condense_epsilon_sccs();
  Clock::time_point t2{};
  if (timings) t2 = Clock::now();
  DFA dfa = nfa.to_minimized_dfa(settings);
  // An empty language leaves no finalizer behind; group 0 still exists.
  dfa.ensure_group_capacity(1);
  if (timings) {
    const Clock::time_point t3 = Clock::now();
    timings->nfa_ms = millis(t1 - t0);
    timings->condense_ms = millis(t2 - t1);
    timings->determinize_ms = millis(t3 - t2);
  }
  return dfa;
}

// One leading atom of an expression: a single byte or a byte class. A byte
// and a one-byte class are different atoms.
struct PrefixAtom {
  bool is_class;
  base::U8Set set;
  bool operator==(const PrefixAtom&) const = default;
};

struct TrieKey {
  std::uint32_t state;
  PrefixAtom atom;
  bool operator==(const TrieKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TrieKey& k) {
    return H::combine(std::move(h), k.state, k.atom.is_class, k.atom.set);
  }
};

// Appends the leading bytes and classes of the expression and returns what
// is left: a sequence is consumed item by item while each item is used up,
// and the rest is the partly used item's remainder and the later items.
Expr collect_prefix(const Expr& expr, std::vector<PrefixAtom>& atoms) {
  const Expr& node = strip_shared(expr);
  if (const auto* seq = node.as<Expr::U8Seq>()) {
    for (std::uint8_t b : seq->bytes) {
      base::U8Set one;
      one.insert(b);
      atoms.push_back({false, one});
    }
    return Expr::epsilon();
  }
  if (const auto* cls = node.as<Expr::U8Class>()) {
    atoms.push_back({true, cls->set});
    return Expr::epsilon();
  }
  if (const auto* parts = node.as<Expr::Seq>()) {
    for (std::size_t i = 0; i < parts->items.size(); ++i) {
      const Expr& item = strip_shared(parts->items[i]);
      if (item.as<Expr::Seq>() != nullptr) {
        // A nested sequence may be used up only in part.
        Expr rest = collect_prefix(item, atoms);
        if (rest.as<Expr::Epsilon>() != nullptr) continue;
        std::vector<Expr> tail;
        tail.push_back(std::move(rest));
        tail.insert(tail.end(), parts->items.begin() + i + 1, parts->items.end());
        return seq_from_parts(std::move(tail));
      }
      if (item.as<Expr::U8Seq>() != nullptr || item.as<Expr::U8Class>() != nullptr) {
        collect_prefix(item, atoms);
        continue;
      }
      return seq_from_parts(std::vector<Expr>(parts->items.begin() + i, parts->items.end()));
    }
    return Expr::epsilon();
  }
  return node;
}

}  // namespace

void append_prefix_shared_expressions(NFA& nfa, std::vector<std::pair<std::uint32_t, Expr>> items,
                                      const AutomatonSettings& settings) {
  QUENLOR_INVARIANT(!nfa.states.empty(), "prefix-shared layout needs NFA state 0");
  absl::flat_hash_map<TrieKey, std::uint32_t> trie;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> finished;
  struct Remainder {
    std::uint32_t state;
    std::uint32_t id;
    Expr rest;
  };
  std::vector<Remainder> remainders;
  for (auto& [id, expr] : items) {
    std::vector<PrefixAtom> atoms;
    Expr rest = collect_prefix(expr, atoms);
    std::uint32_t s = 0;
    for (const PrefixAtom& atom : atoms) {
      auto [it, inserted] = trie.try_emplace(TrieKey{s, atom}, 0);
      if (inserted) {
        nfa.states.emplace_back();
        const auto t = static_cast<std::uint32_t>(nfa.states.size() - 1);
        nfa.states[s].transitions.push_back({atom.set, t});
        it->second = t;
      }
      s = it->second;
    }
    if (rest.as<Expr::Epsilon>() != nullptr) {
      finished.emplace_back(s, id);
    } else {
      remainders.push_back({s, id, std::move(rest)});
    }
  }
  for (const auto& [s, id] : finished) nfa.states[s].finalizers.insert(id);
  for (Remainder& r : remainders) {
    nfa.states.emplace_back();
    const auto t = static_cast<std::uint32_t>(nfa.states.size() - 1);
    append_compiled_expr(r.rest, nfa, r.state, t, settings);
    nfa.states[t].finalizers.insert(r.id);
  }
}

DFA compile_expr_to_dfa(const Expr& expr) { return compile_expr_to_dfa(expr, AutomatonSettings::read()); }

DFA compile_expr_to_dfa(const Expr& expr, const AutomatonSettings& settings) {
  return general_road(expr, nullptr, settings);
}

DFA compile_single_expr_dfa(const Expr& expr) {
  return compile_single_expr_dfa(expr, Settings::read());
}

DFA compile_single_expr_dfa(const Expr& expr, const Settings& settings) {
  const bool profile = settings.profile_tokenizer_timing;
  Clock::time_point start{};
  if (profile) start = Clock::now();
  if (auto direct = compile_product_component_dfa_direct_with_options_and_cache(expr, false, nullptr, settings)) {
    double direct_ms = 0;
    if (profile) direct_ms = millis(Clock::now() - start);
    DFA dfa = std::move(direct->first);
    dfa.ensure_group_capacity(1);
    dfa.set_group_u8set(0, expr_u8set(expr));
    if (direct->second) dfa.recompute_possible_futures();
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] single_expr_path path=direct states=%zu transitions=%zu "
                 "direct_ms=%.3f",
                 dfa.num_states(), dfa.transition_count(), direct_ms);
    }
    return dfa;
  }
  if (!profile) return general_road(expr, nullptr, settings.automata);
  const double attempt_ms = millis(Clock::now() - start);
  Timings timings;
  DFA dfa = general_road(expr, &timings, settings.automata);
  diag::line("[quenlor/profile][tokenizer] single_expr_path path=nfa_dfa states=%zu transitions=%zu "
             "direct_attempt_ms=%.3f nfa_ms=%.3f condense_ms=%.3f determinize_ms=%.3f",
             dfa.num_states(), dfa.transition_count(), attempt_ms, timings.nfa_ms, timings.condense_ms,
             timings.determinize_ms);
  return dfa;
}

}  // namespace quenlor::lexer
