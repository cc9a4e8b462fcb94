// AnalyzedGrammar: the flat grammar prepared for parse-table construction.
//
// Rule 0 is an augmented start rule `S' -> start` (S' a fresh nonterminal, the
// last id), followed by the grammar's rules, so grammar rule k is rule k + 1
// here. Alongside: each nonterminal's rule indices, the nullable set and the
// FIRST and FOLLOW sets over terminals (bit num_terminals = end of input),
// display names, and the terminals table optimisation must leave alone.
// Built once per compile lane; read-only afterwards. None of the analyses
// fails on grammar input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/base/bitset.h"

namespace quenlor::glr {

inline constexpr std::size_t kFlattenMaxSymbols = 4096;

struct AnalyzedGrammar {
  std::vector<grammar::Rule> rules;
  std::vector<std::string> terminal_names;
  // Terminals defined as special tokens (plus any the static lane adds).
  base::BitSet except_terminals;
  std::vector<std::string> nonterminal_names;
  std::map<std::uint32_t, std::uint32_t> residual_isolation_classes;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  std::set<std::uint32_t> nullable;
  std::vector<base::BitSet> first;
  std::vector<base::BitSet> follow;
  std::vector<std::vector<std::uint32_t>> rules_by_lhs;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_nonterminals = 0;
  bool requires_global_terminal_observation = false;

  static AnalyzedGrammar from_grammar_def(const grammar::GrammarDef& grammar);
  // Rules already composed elsewhere: no augmented rule is added; the number
  // of nonterminals is the number of names.
  static AnalyzedGrammar from_composed_rules(std::vector<grammar::Rule> rules, std::uint32_t num_terminals,
                                             std::vector<std::string> terminal_names,
                                             std::vector<std::string> nonterminal_names, std::uint32_t start);

  // Rule indices of `nt`; empty for ids without an entry.
  std::span<const std::uint32_t> rules_of(std::uint32_t nt) const {
    if (nt >= rules_by_lhs.size()) return {};
    return rules_by_lhs[nt];
  }
  bool is_nullable(std::uint32_t nt) const { return nullable.count(nt) != 0; }

  // The nonterminals reachable from num_nonterminals - 1 (the augmented start).
  std::set<std::uint32_t> reachable_nonterminals() const;
  // The same as flags by id: reached[nt] != 0; ids past the end are not reached.
  std::vector<char> reachable_flags() const;

  // Shape checks; each gives nothing when the grammar passes, else a message.
  std::optional<std::string> check_no_nullable_nonterminals() const;
  std::optional<std::string> check_no_reachable_zero_length_productions() const;
  // The checks every dynamic compile lane runs, messages joined by "\n".
  std::optional<std::string> check_dynamic_table_build_normal_form() const;
  // No right recursion and no indirect left recursion among reachable
  // nonterminals (direct left recursion passes); messages joined by "\n".
  std::optional<std::string> check_recursion_boundedness() const;
  // The static lane's checks: the dynamic ones, then recursion boundedness.
  std::optional<std::string> check_table_build_normal_form() const;

  // Every field: equal analyses build equal tables.
  friend bool operator==(const AnalyzedGrammar&, const AnalyzedGrammar&) = default;
};

// First cycle of at least `min_len` nodes closed by a depth-first search that
// starts at the smallest unvisited key and follows successors in ascending
// order; shorter cycles are skipped. Nodes that are not keys have no
// successors. Iterative, so deep graphs cannot overflow the stack.
std::optional<std::vector<std::uint32_t>> find_cycle(const std::map<std::uint32_t, std::set<std::uint32_t>>& graph,
                                                     std::size_t min_len);

std::set<std::uint32_t> compute_nullable(std::span<const grammar::Rule> rules, std::uint32_t num_nonterminals);
std::vector<base::BitSet> compute_first(std::span<const grammar::Rule> rules, std::uint32_t num_nonterminals,
                                         std::uint32_t num_terminals, const std::set<std::uint32_t>& nullable);
std::vector<base::BitSet> compute_follow(std::span<const grammar::Rule> rules, std::uint32_t num_nonterminals,
                                          std::uint32_t num_terminals, std::uint32_t start,
                                          const std::vector<base::BitSet>& first,
                                          const std::set<std::uint32_t>& nullable);

// Memo of `flatten_rhs_symbols`, kept by the caller across calls; an empty
// optional records "too long".
using FlattenMemo = absl::flat_hash_map<std::uint32_t, std::optional<std::vector<grammar::Symbol>>>;

// Expands expandable nonterminals (each defined by one right side, never
// reaching itself) inside `rhs`, bounded at 4096 symbols; past the bound the
// input comes back unchanged.
std::vector<grammar::Symbol> flatten_rhs_symbols(std::span<const grammar::Symbol> rhs,
                                                 const std::map<std::uint32_t, std::vector<grammar::Symbol>>& definitions,
                                                 const std::set<std::uint32_t>& expandable, FlattenMemo& memo);

}  // namespace quenlor::glr
