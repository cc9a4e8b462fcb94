// Grammar transforms: the fixed rewrites that bring a flat `GrammarDef` into
// the shape the GLR table builds take, and the chains that run them.
//
// The dynamic chain makes empty-matching terminals explicit, normalizes the
// rules (empty productions inlined, duplicates removed), inlines nonterminals
// used once, bounds every right-hand side's length and renumbers the
// terminals so that only used, distinct ones remain. Every step is a pure,
// deterministic function of the grammar: rule order and fresh ids are part
// of the result. Steps take the grammar by reference and rewrite it in
// place; the chain takes it by value. Broken internal rules raise
// InternalInvariantViolation with fixed messages; no step has an error value.
// Nothing here recurses on grammar input: every walk keeps its own stack.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "compiler/switches.h"
#include "quenlor/grammar/grammar_def.h"

namespace quenlor::compiler::transforms {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

// ---- Nullable terminals and reachability.

// Ascending ids of the terminals whose definition matches the empty string.
std::vector<std::uint32_t> nullable_terminals_for_grammar(const GrammarDef& grammar);
// Every use of a nullable terminal t becomes a fresh nonterminal N_t with the
// rules N_t -> () and N_t -> t, appended after the existing rules. Fresh ids
// are consecutive above the largest of `start` and every id in the rules.
void expand_nullable_terminals(GrammarDef& grammar, std::uint32_t start, std::span<const std::uint32_t> nullable);
// The rules whose lhs `start` reaches, in rule order; the others are dropped
// from the vector taken, and nothing is copied.
std::vector<Rule> prune_unreachable_rules(std::vector<Rule> rules, std::uint32_t start);

// ---- Single-use inlining.

struct InlineCandidate {
  std::uint32_t rule = 0;  // position of the candidate's only rule
  std::vector<Symbol> rhs;
  bool operator==(const InlineCandidate&) const = default;
};
// Ordered by nonterminal id.
using InlineCandidates = std::map<std::uint32_t, InlineCandidate>;

// Removes every candidate on a cycle of candidate references, by strongly
// connected components; `inline_candidate_scc_disabled` selects the
// reachability method, and `inline_candidate_scc_validated` runs both and
// raises "SCC pruning changed exact inline candidates" when they differ.
void remove_cyclic_inline_candidates(InlineCandidates& candidates, const TransformSettings& settings);
void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates);
void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates);

// Use counts and rule positions of the current rule list, keyed by
// nonterminal id; rebuilt whenever the rules change.
struct SingleUseInlineIndexes {
  struct Entry {
    std::optional<std::uint32_t> rule_of_lhs;   // last rule with this lhs
    bool has_several_rules = false;
    std::uint64_t use_count = 0;                // occurrences in all rhs
    std::optional<std::uint32_t> only_user_rule;  // rule of the first use; cleared by a second
  };
  // One entry per nonterminal id, from 0 to the largest that occurs (one
  // entry when there are no rules): the passes rebuild these after every
  // change, so they are flat.
  std::vector<Entry> entries;
  // (first nonterminal of a rhs, that rule's lhs) for every rhs that starts
  // with a nonterminal, with the number of rules that give it; only ever
  // probed, never iterated.
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> left_corner_pairs;

  static SingleUseInlineIndexes build(std::span<const Rule> rules);
  const Entry* find(std::uint32_t id) const;
};

// Pre-bound pass: inlines every eligible nonterminal (a unit rule, or used
// exactly once) in iterations until none is left. `protected_nonterminals`
// are spared only when `inline_protected_nonterminals` is off; the start
// never is inlined.
void inline_single_use_nonterminals(GrammarDef& grammar, const std::set<std::uint32_t>& protected_nonterminals,
                                    std::uint32_t start, const TransformSettings& settings);
// Post-bound pass: inlines one single-use nonterminal at a time, only where
// the enlarged rule keeps at most `max_len` symbols; true when it inlined.
bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar,
                                               const std::set<std::uint32_t>& protected_nonterminals,
                                               std::uint64_t max_len, std::uint32_t start,
                                               const TransformSettings& settings);

// ---- Length bound and terminal compaction.

// 16 optional parts in one rule, the largest such shape that compiles, bound
// to about 400,000 rules; real schemas stay far below.
inline constexpr const char* kBoundMaxRulesVar = "QUENLOR_GRAMMAR_BOUND_MAX_RULES";
inline constexpr std::uint64_t kBoundMaxRulesDefault = std::uint64_t{1} << 20;

// Splits every rule longer than `max_len` (when max_len >= 2) into a chain of
// fresh prefix nonterminals, a left-recursive one through a fresh tail
// first; names the fresh nonterminals. True when a rule was split. Raises
// CompilationResourceLimit naming QUENLOR_GRAMMAR_BOUND_MAX_RULES as soon as
// it has written more than `max_rules` rules: a few short rules that
// normalize to long ones split into millions, which every later pass holds.
bool bound_runtime_reduction_length(GrammarDef& grammar, std::uint64_t max_len,
                                    std::uint64_t max_rules = kBoundMaxRulesDefault);
// Drops unreferenced terminals, merges identical ones (same definition,
// ignore role, lexer partition and residual class) and renumbers them densely
// in order of first use, rewriting every reference. False (and no change)
// when nothing needed to change.
bool compact_unused_terminals(GrammarDef& grammar);

// ---- Chain values and the chains.

// Every named nonterminal plus `start`.
std::set<std::uint32_t> collect_protected_nonterminals(const GrammarDef& grammar);

// The dynamic GLR chain: nullable-terminal expansion, normalization (the
// dynamic GLR normalization when `dynamic_normalization`, else the table
// builders' general normalization), pre-bound inlining, the length bound,
// post-bound inlining and terminal compaction. With `settings.profile` it
// prints the normalization stage's "[quenlor-profile] grammar_transform"
// line.
GrammarDef prepare_dynamic_glr_transforms_impl(GrammarDef grammar, bool dynamic_normalization,
                                               const TransformSettings& settings);

// The early-overlap road's two halves. The shared terminal domain:
// nullable-terminal expansion, unreachable rules pruned, terminal compaction;
// tokenizer and parser both start from it. The parser half: the dynamic GLR
// chain from its normalization on (no profile line), with whether its
// terminal compaction renumbered the terminals.
GrammarDef prepare_dynamic_shared_terminal_domain(GrammarDef grammar);
std::pair<GrammarDef, bool> prepare_dynamic_parser_after_terminal_domain_impl(GrammarDef grammar,
                                                                              bool dynamic_normalization,
                                                                              const TransformSettings& settings);

// The static chain, run once on the grammar a static compile owns:
// nullable-terminal expansion, normalization, pre-bound inlining, merging of
// identical nonterminals until the rule count settles (skipped under
// `skip_identical_nt_merge`), the length bound, post-bound inlining,
// a second merge only when the bound or the inlining changed the rules,
// right-recursion elimination (renormalized when it leaves indirect left
// recursion) and terminal compaction. With `settings.profile`, every stage
// prints one "[quenlor-profile] grammar_transform" line.
GrammarDef prepare_grammar_transforms_only(GrammarDef grammar, const TransformSettings& settings);

}  // namespace quenlor::compiler::transforms
