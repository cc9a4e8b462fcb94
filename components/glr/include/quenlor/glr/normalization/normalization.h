// The ordered grammar normalizer: rewrites a flat rule list until the table
// builders of the static and template-program roads can take it (no empty
// productions, no reflexive unit rules, no right recursion, no indirect or
// hidden left recursion, no duplicate or unreachable rules).
//
// Each iteration keeps its rules in an append-only arena (`Edit`) and
// describes the current list as arena indices, so stages append and reorder
// instead of copying. Rule order and fresh nonterminal ids depend only on the
// input: the result must equal, rule for rule, that of the independent
// reference normalizer, which the validation switches run beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr {

struct Settings;  // the component's build settings (quenlor/glr/settings.h)

// Resource limits of both normalizers, raised as CompilationResourceLimit.
// Without them a right-end cycle that each inlining re-creates can keep the
// fixed point from converging, and left-corner expansion can grow the list
// exponentially. The ordered normalizer counts every rule its arena holds
// (listed or not), which bounds its memory; it may therefore stop where the
// reference still runs, never the other way round.
// Rules that right-end inlining keeps lengthening make the symbol count, not
// the rule count, what exhausts memory; the symbols are bounded on their own.
// 16Mi symbols hold 128 MiB, and the iteration that passes them holds about
// as much again in rules, order and deduplication: a normalization growing
// several-fold per iteration refuses in well under a gibibyte. The suites
// compile within 4Mi.
inline constexpr std::uint64_t kNormalizeMaxSymbolsDefault = std::uint64_t{16} << 20;
// A cycle of nullable and right-recursive rules can grow a few rules into
// hundreds of thousands that no table builder takes, and null-production
// inlining writes 2^k variants of a rule with k optional parts; both
// normalizers (the ordered one and the dynamic road's) refuse as soon as
// their rules would pass kNormalizeMaxGrowthDefault times their input,
// counting an input of fewer than kNormalizeGrowthFloorInput rules as that
// many. Inlining counts its variants before it writes any. Real schemas grow
// under 3 times (to 84,645 rules at most, from 41,927); the suites and
// benches to 20,730 rules at most, and 246 times at most (5 rules to 1,232),
// well within the floor's 131,072.
inline constexpr const char* kNormalizeMaxGrowthVar = "QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH";
inline constexpr std::uint64_t kNormalizeMaxGrowthDefault = 64;
inline constexpr std::uint64_t kNormalizeGrowthFloorInput = 2048;
struct NormalizeLimits {
  std::uint64_t max_iterations = 0;
  std::uint64_t max_rules = 0;
  std::uint64_t max_symbols = kNormalizeMaxSymbolsDefault;
  // The ordered normalizer's growth bound for one input (grown_limits);
  // none otherwise.
  std::uint64_t max_grown_rules = UINT64_MAX;
  std::uint64_t input_rules = 0;
  std::uint64_t max_growth = 0;
};
// `limits` with the growth bound of an input of `input_rules` rules.
NormalizeLimits grown_limits(const NormalizeLimits& limits, std::uint64_t input_rules, std::uint64_t max_growth);
inline constexpr const char* kNormalizeMaxIterationsVar = "QUENLOR_GRAMMAR_NORMALIZE_MAX_ITERATIONS";
inline constexpr std::uint64_t kNormalizeMaxIterationsDefault = 100;
inline constexpr const char* kNormalizeMaxRulesVar = "QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES";
inline constexpr std::uint64_t kNormalizeMaxRulesDefault = 1'000'000;
inline constexpr const char* kNormalizeMaxSymbolsVar = "QUENLOR_GRAMMAR_NORMALIZE_MAX_SYMBOLS";
// Read once per process.
NormalizeLimits normalize_limits();
// Fail when `iteration` (counted from 1) or `rules` exceeds its limit (the
// growth bound included).
void check_normalize_iteration(std::uint64_t iteration, const NormalizeLimits& limits);
void check_normalize_rules(std::size_t rules, const NormalizeLimits& limits);
// The same for `rules` a stage is about to hold, checked before it writes
// them: the growth bound first, since it is what a small grammar's power set
// meets, and the rule limit after it.
void check_normalize_planned_rules(std::uint64_t rules, const NormalizeLimits& limits);
// Fail when the right-hand sides held hold more than the symbol limit.
void check_normalize_symbols(std::uint64_t symbols, const NormalizeLimits& limits);
// Left-corner expansion can walk exponentially many paths that add no rule;
// the paths one pass walks share the rule limit.
void check_normalize_expansion(std::uint64_t paths, const NormalizeLimits& limits);

namespace normalization {

using grammar::Rule;
using grammar::Symbol;

// A read-only window over an arena: the rules at `order`, or all of them.
// With `rule_max_nt` (one entry per arena rule: its largest nonterminal id),
// `max_nt` reads those instead of every symbol.
class View {
 public:
  explicit View(std::span<const Rule> rules, const std::vector<std::uint32_t>* order = nullptr,
                const std::vector<std::uint32_t>* rule_max_nt = nullptr)
      : rules_(rules), order_(order), rule_max_nt_(rule_max_nt) {}
  std::size_t size() const { return order_ ? order_->size() : rules_.size(); }
  std::uint32_t index(std::size_t i) const { return order_ ? (*order_)[i] : static_cast<std::uint32_t>(i); }
  const Rule& operator[](std::size_t i) const { return rules_[index(i)]; }
  // Largest nonterminal id among the viewed lhs and rhs symbols; 0 if empty.
  std::uint32_t max_nt() const;

 private:
  std::span<const Rule> rules_;
  const std::vector<std::uint32_t>* order_;
  const std::vector<std::uint32_t>* rule_max_nt_;
};

// Largest nonterminal id of one rule, its lhs included.
std::uint32_t rule_max_nt(const Rule& rule);

// One iteration's working list: arena rules never change while it lives.
struct Edit {
  std::vector<Rule> rules;
  std::vector<std::uint32_t> order;
  std::size_t base_len = 0;
  std::uint64_t symbols = 0;  // right-hand-side symbols the arena holds
  // Per arena rule, `rule_max_nt`: the stages ask for the listed maximum
  // after each step, and reading every symbol each time cost a pass over
  // the whole grammar.
  std::vector<std::uint32_t> max_nt_of;

  explicit Edit(std::vector<Rule> input);
  std::uint32_t push(Rule rule);
  View view() const { return View(rules, &order, &max_nt_of); }
  // Drops A -> A from the order.
  void retain_non_reflexive_units();
  // The listed rules in order; the arena itself when the order is a prefix
  // identity.
  std::vector<Rule> publish() &&;
};

struct Nullable {
  std::vector<char> nullable;  // by nonterminal id; empty without empty rules
  std::size_t nullable_count = 0;

  static Nullable compute(const View& view);
  bool contains(std::uint32_t nt) const { return nt < nullable.size() && nullable[nt]; }
};

// Edges from a rule's lhs to the nonterminals at its right (or left)
// boundary, looking past nullable nonterminals.
struct BoundaryGraph {
  std::vector<std::vector<std::uint32_t>> successors;
  bool normalized = false;

  static BoundaryGraph build(const View& view, const Nullable& nullable, bool right);
  // A cycle through two or more distinct nonterminals (Kahn's count).
  bool has_indirect_cycle() const;
  // The first such cycle of an ascending depth-first search: element 0 is
  // the node the cycle returns to, element 1 its successor.
  std::optional<std::vector<std::uint32_t>> first_indirect_cycle();
};

using FreshIdSource = std::function<std::uint32_t()>;

// Replaces head's rules ending in `next` by one rule per rule of `next`,
// checking the rule and symbol limits before every rule it adds.
void inline_right_end(Edit& edit, std::uint32_t head, std::uint32_t next, const Nullable& nullable,
                      const NormalizeLimits& limits);
void resolve_direct_right_recursion(Edit& edit, const FreshIdSource& fresh);
// Inlines indirect right-end cycles (at most 200 inlinings), then rewrites
// direct right recursion; true when the inlining budget was used up.
bool right_recursion_stage(Edit& edit, const FreshIdSource& fresh, const NormalizeLimits& limits);
// The whole step on a list; true unless the inlining budget was used up.
bool eliminate_right_recursion(std::vector<Rule>& rules, const FreshIdSource& fresh);
bool has_indirect_left_recursion(std::span<const Rule> rules);
// Left recursion through two or more nonterminals becomes direct: when it
// hides behind a nullable prefix, the null productions are inlined first;
// then every such component is expanded along its left-corner paths, or
// reordered when a path leads back onto itself. Every nonempty sentence
// stays. True when the list changed.
bool eliminate_hidden_left_recursion(Edit& edit, const NormalizeLimits& limits, const Settings& settings);
// The rules of one left-recursive component without empty rules,
// rewritten so that no member leads through its first symbol to an earlier
// member: members in ascending id take the place of earlier members at their
// left edge, and the repeats of a directly left-recursive member substituted
// so get a fresh, directly left-recursive tail nonterminal (numbered from
// `next_fresh` on). `rules` are the members' rules in list order; the result
// lists the members' rules in ascending member order, then the tails'.
std::vector<Rule> order_component_left_corners(std::span<const Rule> rules, std::span<const std::uint32_t> members,
                                               std::uint32_t& next_fresh, const NormalizeLimits& limits);
void dedup_edit(Edit& edit);

void normalize_impl(std::vector<Rule>& rules, std::uint32_t start, const NormalizeLimits& limits,
                    const Settings& settings);

}  // namespace normalization

// Normalizes in place. Under QUENLOR_VALIDATE_COMPILER_TEMPLATES or
// QUENLOR_VALIDATE_COMPILER_NORMALIZATION the reference normalizer runs on a
// copy and any difference raises InternalInvariantViolation.
void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start);
void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const NormalizeLimits& limits);
// The same under the caller's settings.
void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const NormalizeLimits& limits,
                       const Settings& settings);

namespace normalization_reference {
// The independent implementation of the same normal form, for validation.
void normalize_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const NormalizeLimits& limits,
                       const Settings& settings);
}  // namespace normalization_reference

// "ordered normalization differs from the d751 compiler reference" and both
// lists, ordered first, in debug notation.
std::string normalization_difference_message(std::span<const grammar::Rule> ordered,
                                             std::span<const grammar::Rule> reference);

}  // namespace quenlor::glr
