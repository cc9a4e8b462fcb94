// Partitioned lexers: every terminal belongs to a partition, each partition
// compiles on its own (in parallel) into a component DFA, and the components
// are joined under a fresh root state 0 with one epsilon edge per component.
//
// In a joined DFA, component k's state s is state base_k + s, where base_k is
// 1 plus the state counts of the components before it; its local group j is
// terminal `terminals[j]`. Partitions are joined in ascending partition id.
// Terminals with a protected residual isolation class keep to partitions of
// their own class.
//
// Ownership: components, pairs and DeferredPartitionedRegex values are plain
// values owned by the caller; the joins consume them. Stops unwind as
// InternalInvariantViolation with the messages named below.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

class Tokenizer;

// Per terminal: none (unprotected) or its protected residual class.
using ResidualIsolationClasses = std::vector<std::optional<std::uint32_t>>;

struct LexerComponent {
  // Local group j is terminals[j]; ascending, except in an adaptive union
  // (the merged components' lists in component order).
  std::vector<std::uint64_t> terminals;
  DFA dfa;
  bool protected_ = false;  // never merged with other components
};

// The component of a structural tokenizer pair.
struct LexerComponentPair {
  std::vector<std::uint64_t> terminals;
  DFA synthesized;
  std::vector<std::uint32_t> state_map;  // per full state, its synthesized state
  DeferredDfa full;
  bool protected_ = false;
};

// ---- Partitioned compile. Terminal i is group i; equal partition ids form
// one partition. Length checks stop with "one lexer partition id is required
// per terminal", "one residual isolation class entry is required per
// terminal" and "one profile label is required per terminal"; a partition
// that mixes classes stops with "one lexer partition cannot contain distinct
// protected residual classes" or "one lexer partition cannot mix protected
// and unprotected residual coordinates".

Regex build_regex_partitioned(std::span<const Expr> exprs, std::span<const std::uint32_t> partition_ids);
Regex build_regex_partitioned_with_adaptive(std::span<const Expr> exprs, std::span<const std::uint32_t> partition_ids,
                                            bool adaptive);
Regex build_regex_partitioned_with_profile_labels(std::span<const Expr> exprs, std::span<const std::string> labels,
                                                  std::span<const std::uint32_t> partition_ids);
Regex build_regex_partitioned_with_residual_isolation(std::span<const Expr> exprs,
                                                      std::span<const std::uint32_t> partition_ids,
                                                      const ResidualIsolationClasses& classes);
// `floor`, when given, bounds each partition's product walk (product.h) when
// two or more partitions are joined without adaptive determinization.
Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(std::span<const Expr> exprs,
                                                                         std::span<const std::string> labels,
                                                                         std::span<const std::uint32_t> partition_ids,
                                                                         const ResidualIsolationClasses& classes,
                                                                         const ProductStateFloor* floor = nullptr);
// The compile the forms above run, under the caller's settings (they read
// them): `labels` and `classes` when given, the adaptive union as `adaptive`
// says or, when none, as the settings say.
Regex build_regex_partitioned_with_settings(std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            std::span<const std::uint32_t> partition_ids,
                                            const ResidualIsolationClasses* classes, std::optional<bool> adaptive,
                                            const Settings& settings, const ProductStateFloor* floor = nullptr);

// The joined DFA. A single partition compiles as one plain plan; a single
// remaining component is returned without a root state.
DFA compile_terminal_partitions(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                                std::span<const std::uint32_t> partition_ids,
                                const ResidualIsolationClasses* classes, bool adaptive);
DFA compile_terminal_partitions(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                                std::span<const std::uint32_t> partition_ids,
                                const ResidualIsolationClasses* classes, bool adaptive, const Settings& settings,
                                const ProductStateFloor* floor = nullptr);

// A literal terminal becomes a chain of one state per byte, built directly
// and kept to the end; every partitioned road bounds them together like one
// direct DFA (QUENLOR_LEXER_DETERMINIZE_MAX_STATES), before any is built.
void check_literal_chain_states(std::span<const Expr> exprs, const AutomatonSettings& settings);

// One partition's component (the parallel step of the compile above).
LexerComponent compile_partition_components(std::uint32_t partition_id, std::span<const std::uint64_t> terminals,
                                            std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                                            const ResidualIsolationClasses* classes);
LexerComponent compile_partition_components(std::uint32_t partition_id, std::span<const std::uint64_t> terminals,
                                            std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                                            const ResidualIsolationClasses* classes, const Settings& settings,
                                            const ProductStateFloor* floor = nullptr,
                                            ProductComponentCache* shared_components = nullptr);

// Whether a partitioned compile that does not say otherwise merges its
// unprotected components adaptively: QUENLOR_LEXER_ADAPTIVE (1/0, true/false,
// yes/no, on/off), else the presence of QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH.
// Read once per process; a value outside the list stops with "invalid
// QUENLOR_LEXER_ADAPTIVE=\"{value}\"; expected one of 1/0, true/false,
// yes/no, or on/off" at every call.
bool adaptive_lexer_enabled();
bool adaptive_lexer_enabled(const Settings& settings);

// ---- Epsilon-root assembly.

DFA combine_lexer_components_under_epsilon_root(std::vector<LexerComponent> components, std::uint64_t num_groups,
                                                const AutomatonSettings& settings);

// A partitioned lexer whose components are structural pairs.
struct DeferredPartitionedRegex {
  std::vector<LexerComponentPair> pairs;  // join order
  std::uint64_t num_groups = 0;

  // The full sides joined under an epsilon root. Reads the automaton
  // settings for the joined DFA's state bound: a prepared pair is finished
  // by its holder, after the build that prepared it has returned.
  DFA finish() &&;
  // The full sides joined into a runtime tokenizer.
  Tokenizer finish_runtime_tokenizer(std::uint32_t num_terminals,
                                     std::shared_ptr<const std::vector<Expr>> terminal_exprs) &&;
  bool has_deferred_runtime_materialization() const;
};

// Isolates the start state of a component DFA and drains from it the groups
// that accept the empty string; returns the DFA and those groups.
std::pair<DFA, std::set<std::uint32_t>> isolate_component_nullable_start(DFA dfa, std::uint32_t num_groups);

// ---- Terminal subsets.

// One grouped DFA over the listed terminals, local group j = terminal
// terminal_ids[j], with the nested group ops of the compile-wide shared cache
// (which must be prewarmed) taken from it, and its product components from
// `shared_components` when given.
DFA compile_terminal_ids_with_shared_duplicate_cache(std::span<const Expr> exprs,
                                                     std::optional<std::span<const std::string>> labels,
                                                     std::span<const std::uint64_t> terminal_ids,
                                                     const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared);
DFA compile_terminal_ids_with_shared_duplicate_cache(std::span<const Expr> exprs,
                                                     std::optional<std::span<const std::string>> labels,
                                                     std::span<const std::uint64_t> terminal_ids,
                                                     const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                                                     const Settings& settings,
                                                     const ProductStateFloor* floor = nullptr,
                                                     const std::atomic<bool>* stop = nullptr,
                                                     ProductComponentCache* shared_components = nullptr);

namespace deterministic_prefix {

// One step of a deterministic prefix: a byte or a byte class.
struct DeterministicPrefixAtom {
  std::variant<std::uint8_t, base::U8Set> atom;
  bool operator==(const DeterministicPrefixAtom&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const DeterministicPrefixAtom& a) {
    return H::combine(std::move(h), a.atom);
  }
};

// Appends the leading run of single bytes and byte classes of the
// expression; returns what remains after it.
Expr collect(const Expr& expr, std::vector<DeterministicPrefixAtom>& atoms);

}  // namespace deterministic_prefix

// ---- Exact partitioned runtime tokenizer: every partition compiled from its
// expressions and joined under an epsilon root, components whose start
// accepts the empty string isolated first. Stops as the partitioned compile
// does, and with "deferred exact runtime tokenizer must accept its state
// trace" when a deferred product refuses its trace.
Tokenizer build_exact_partitioned_runtime_tokenizer(std::span<const Expr> exprs,
                                                    std::optional<std::span<const std::string>> labels,
                                                    std::span<const std::uint32_t> partition_ids,
                                                    const ResidualIsolationClasses& classes);

// (finalizers, futures), n bits each, of a product of multi-group lexer
// components: component c's local group b is product group offsets[c] + b.
std::pair<base::BitSet, base::BitSet> lexer_component_product_metadata(std::span<const LexerComponent> components,
                                                           std::span<const std::uint64_t> group_offsets,
                                                           std::uint64_t n, const ProductTuple& tuple);

}  // namespace quenlor::lexer
