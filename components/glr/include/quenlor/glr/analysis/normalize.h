// Rule-list rewrites that bring a flat grammar into the shape the table
// builders take on the dynamic road: repeated rules removed, empty
// productions inlined away, unreachable rules dropped. Each is a pure,
// deterministic function of its input (rule order and fresh nonterminal ids
// are part of the result).
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr {

struct Settings;  // the component's build settings (quenlor/glr/settings.h)

// Removes, in place, every rule that repeats an earlier rule of the same
// left side, comparing right sides after expanding single-production
// nonterminals; survivors keep their order and contents.
void dedup_rules(std::vector<grammar::Rule>& rules);
// The keep decision `dedup_rules` makes for each rule, in order.
std::vector<char> dedup_keep_decisions(const std::vector<grammar::Rule>& rules);
// The same decisions over rules held elsewhere, read in place.
std::vector<char> dedup_keep_decisions(std::span<const grammar::Rule* const> rules);

// An equivalent rule list without empty productions: every nonterminal keeps
// exactly its nonempty strings. Only rules with lhs below `bound` count for
// the nullable analysis of the first phase. Raises CompilationResourceLimit
// for a rule with more nullable positions than
// QUENLOR_NULL_INLINING_MAX_POSITIONS allows (the power set of its positions
// is expanded), and when the expansion would emit more rule variants than
// QUENLOR_NULL_INLINING_MAX_VARIANTS allows.
std::vector<grammar::Rule> inline_null_productions(std::span<const grammar::Rule> rules, std::uint32_t bound);

inline constexpr const char* kNullInliningMaxVariantsVar = "QUENLOR_NULL_INLINING_MAX_VARIANTS";
inline constexpr std::uint64_t kNullInliningMaxVariantsDefault = std::uint64_t{1} << 24;
inline constexpr const char* kNullInliningMaxPositionsVar = "QUENLOR_NULL_INLINING_MAX_POSITIONS";
inline constexpr std::uint64_t kNullInliningMaxPositionsDefault = 20;

// Maximal runs (first, last) of two or more adjacent nullable nonterminals.
std::vector<std::pair<std::size_t, std::size_t>> find_nullable_runs(std::span<const grammar::Symbol> rhs,
                                                                    const std::set<std::uint32_t>& nullable);
// Nonterminals (lhs below `bound`) deriving at least one nonempty string.
std::set<std::uint32_t> compute_nonempty_productive(std::span<const grammar::Rule> rules, std::uint32_t bound);

// Merges every set of nonterminals that derive each other through unit rules
// (A -> B with B a nonterminal) into one of them: the start when it is among
// them, else the smallest id; other ids vanish from the list. Then drops the
// reflexive unit rules (A -> A). The language of every remaining
// nonterminal, and of the start, is unchanged; afterwards the unit rules
// form no cycle. Rule order is kept.
void collapse_unit_cycles(std::vector<grammar::Rule>& rules, std::uint32_t start);

// Merges nonterminals whose sets of right sides agree (after expanding
// single productions, up to nonterminals merged themselves) into one
// representative: the start for its own class, else the smallest id. Every
// merge is verified exactly; when nothing merges the result is a copy of the
// input, otherwise rules are mapped, X -> X dropped and repeats removed.
// The flattened right sides (and the expansions they are made of) are held
// at once: past `max_flattened_symbols` of them it raises
// CompilationResourceLimit naming QUENLOR_GRAMMAR_MERGE_MAX_FLATTENED_SYMBOLS.
std::vector<grammar::Rule> merge_identical_nonterminals(std::span<const grammar::Rule> rules, std::uint32_t start);
std::vector<grammar::Rule> merge_identical_nonterminals(std::span<const grammar::Rule> rules, std::uint32_t start,
                                                        std::uint64_t max_flattened_symbols);

// Long bound prefix chains flatten to the square of their length; 16
// optional parts in one rule, the largest shape users write that merges,
// hold about 6 million.
inline constexpr const char* kMergeMaxFlattenedSymbolsVar = "QUENLOR_GRAMMAR_MERGE_MAX_FLATTENED_SYMBOLS";
inline constexpr std::uint64_t kMergeMaxFlattenedSymbolsDefault = std::uint64_t{1} << 24;

// Null-production inlining, then `collapse_unit_cycles`, then the rules
// reachable from `start`, then `dedup_rules`; the list is replaced in place.
// With `settings`, the inlining refuses before writing more rules than the
// normalizers' growth bound (QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH) or rule
// limit allow; without them it reads its own and has no growth bound.
void normalize_dynamic_glr_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start);
void normalize_dynamic_glr_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const Settings& settings);
void remove_unreachable_rules(std::vector<grammar::Rule>& rules, std::uint32_t start);

}  // namespace quenlor::glr
