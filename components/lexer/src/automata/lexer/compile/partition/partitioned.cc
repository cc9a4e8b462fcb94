// The partitioned compile: each partition of terminals compiles on the pool
// into one component DFA, and the components are joined under an epsilon
// root in ascending partition id.
//
// A single partition compiles as one plain plan, with no rewrite, no shared
// cache and no root; so does, in effect, a single remaining component, which
// is returned with its groups moved to global terminal ids. Results never
// depend on scheduling: components come back in partition order, and each is
// a function of its own terminals only.
#include "automata/lexer/compile/assertions.h"
#include "automata/lexer/compile/partition/partition_map.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/base/held_failures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/adaptive.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {

constexpr char kPartitionIdsMessage[] = "one lexer partition id is required per terminal";
constexpr char kClassesMessage[] = "one residual isolation class entry is required per terminal";
constexpr char kLabelsMessage[] = "one profile label is required per terminal";

DFA compile_single_plan(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                        const Settings& settings) {
  return compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(exprs, labels, settings), false,
                                            false, settings)
      .dfa;
}

// The component's states unchanged, its local groups moved to the global
// terminal ids of an n-group DFA.
DFA translate_single_component(LexerComponent component, std::uint64_t n) {
  DFA out(0);
  out.ensure_group_capacity(static_cast<std::uint32_t>(n));
  out.append_rebased_component(std::move(component.dfa), component.terminals);
  return out;
}

}  // namespace

PartitionMap build_partition_map(std::span<const std::uint32_t> partition_ids) {
  PartitionMap partitions;
  for (std::size_t t = 0; t < partition_ids.size(); ++t) partitions[partition_ids[t]].push_back(t);
  return partitions;
}

void check_residual_isolation(const PartitionMap& partitions, const ResidualIsolationClasses& classes) {
  for (const auto& [id, terminals] : partitions) {
    std::optional<std::uint32_t> first_class;
    bool any_unprotected = false;
    for (std::uint64_t t : terminals) {
      QUENLOR_INVARIANT(t < classes.size(), "terminal index out of bounds");
      if (!classes[t]) {
        any_unprotected = true;
        continue;
      }
      if (first_class) {
        check_equal(*classes[t], *first_class, "one lexer partition cannot contain distinct protected residual classes");
      } else {
        first_class = classes[t];
      }
    }
    QUENLOR_INVARIANT(!(first_class && any_unprotected),
                      "one lexer partition cannot mix protected and unprotected residual coordinates");
  }
}

void check_literal_chain_states(std::span<const Expr> exprs, const AutomatonSettings& settings) {
  std::uint64_t literal_states = 0;
  for (const Expr& expr : exprs) {
    if (const auto* seq = strip_shared(expr).as<Expr::U8Seq>()) literal_states += seq->bytes.size() + 1;
  }
  check_direct_dfa_states(literal_states, settings);
}

bool adaptive_lexer_enabled() {
  return adaptive_lexer_enabled(Settings::read());
}

bool adaptive_lexer_enabled(const Settings& settings) {
  const Settings& switches = settings;
  if (switches.adaptive_lexer_error) fail_internal_invariant(*switches.adaptive_lexer_error);
  return switches.adaptive_lexer;
}

LexerComponent compile_partition_components(std::uint32_t partition_id, std::span<const std::uint64_t> terminals,
                                            std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                                            const ResidualIsolationClasses* classes) {
  return compile_partition_components(partition_id, terminals, exprs, labels, shared, classes, Settings::read());
}

LexerComponent compile_partition_components(std::uint32_t /*partition_id*/, std::span<const std::uint64_t> terminals,
                                            std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                                            const ResidualIsolationClasses* classes, const Settings& settings,
                                            const ProductStateFloor* floor,
                                            ProductComponentCache* shared_components) {
  DFA dfa = compile_terminal_ids_with_shared_duplicate_cache(exprs, labels, terminals, shared, settings, floor, nullptr,
                                                             shared_components);
  const bool is_protected = classes != nullptr && !terminals.empty() && (*classes)[terminals[0]].has_value();
  return LexerComponent{{terminals.begin(), terminals.end()}, std::move(dfa), is_protected};
}

DFA compile_terminal_partitions(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                                std::span<const std::uint32_t> partition_ids,
                                const ResidualIsolationClasses* classes, bool adaptive) {
  return compile_terminal_partitions(exprs, labels, partition_ids, classes, adaptive, Settings::read());
}

DFA compile_terminal_partitions(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                                std::span<const std::uint32_t> partition_ids,
                                const ResidualIsolationClasses* classes, bool adaptive, const Settings& settings,
                                const ProductStateFloor* floor) {
  const std::size_t n = exprs.size();
  check_literal_chain_states(exprs, settings.automata);
  check_equal(n, partition_ids.size(), kPartitionIdsMessage);
  if (classes) check_equal(n, classes->size(), kClassesMessage);
  if (labels) check_equal(n, labels->size(), kLabelsMessage);
  if (n == 0) return compile_single_plan({}, std::nullopt, settings);

  PartitionMap partitions = build_partition_map(partition_ids);
  // Checked before the single-partition shortcut too: one partition mixing
  // classes is as wrong as any other.
  if (classes) check_residual_isolation(partitions, *classes);
  if (partitions.size() == 1) return compile_single_plan(exprs, labels, settings);

  std::optional<std::vector<Expr>> rewritten = materialize_repeated_subexpression_dfas(exprs, settings);
  if (rewritten) {
    check_equal(rewritten->size(), n, "rewritten expressions must keep one entry per terminal");
    exprs = *rewritten;
  }
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared = shared_duplicate_nested_group_op_cache(exprs, partitions,
                                                                                                     settings);
  if (shared) prewarm_shared_duplicate_nested_group_ops(shared, settings);

  const std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> ordered(partitions.begin(),
                                                                                 partitions.end());
  std::vector<std::optional<LexerComponent>> slots(ordered.size());
  // Every product is laid out whole under the root unless the adaptive
  // union rebuilds the components.
  const ProductStateFloor* product_floor = adaptive ? nullptr : floor;
  // Partitions often hold the same costly operand; it is built once.
  ProductComponentCache shared_components;
  base::parallel_for_holding_failures(ordered.size(), [&](std::size_t i) {
    slots[i] = compile_partition_components(ordered[i].first, ordered[i].second, exprs, labels, shared, classes,
                                            settings, product_floor, &shared_components);
  });
  std::vector<LexerComponent> components;
  components.reserve(slots.size());
  for (auto& slot : slots) components.push_back(std::move(*slot));

  if (adaptive) {
    components = adaptively_determinize_components(std::move(components), settings.adaptive_max_states, settings);
  }
  if (components.size() == 1) return translate_single_component(std::move(components[0]), n);
  return combine_lexer_components_under_epsilon_root(std::move(components), n, settings.automata);
}

namespace {

Regex partitioned(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                  std::span<const std::uint32_t> partition_ids, const ResidualIsolationClasses* classes,
                  std::optional<bool> adaptive, const ProductStateFloor* floor = nullptr) {
  return build_regex_partitioned_with_settings(exprs, labels, partition_ids, classes, adaptive, Settings::read(),
                                               floor);
}

}  // namespace

Regex build_regex_partitioned_with_settings(std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            std::span<const std::uint32_t> partition_ids,
                                            const ResidualIsolationClasses* classes, std::optional<bool> adaptive,
                                            const Settings& settings, const ProductStateFloor* floor) {
  const bool on = adaptive ? *adaptive : adaptive_lexer_enabled(settings);
  return Regex{compile_terminal_partitions(exprs, labels, partition_ids, classes, on, settings, floor)};
}

Regex build_regex_partitioned(std::span<const Expr> exprs, std::span<const std::uint32_t> partition_ids) {
  return partitioned(exprs, std::nullopt, partition_ids, nullptr, std::nullopt);
}

Regex build_regex_partitioned_with_adaptive(std::span<const Expr> exprs, std::span<const std::uint32_t> partition_ids,
                                            bool adaptive) {
  return partitioned(exprs, std::nullopt, partition_ids, nullptr, adaptive);
}

Regex build_regex_partitioned_with_profile_labels(std::span<const Expr> exprs, std::span<const std::string> labels,
                                                  std::span<const std::uint32_t> partition_ids) {
  return partitioned(exprs, labels, partition_ids, nullptr, std::nullopt);
}

Regex build_regex_partitioned_with_residual_isolation(std::span<const Expr> exprs,
                                                      std::span<const std::uint32_t> partition_ids,
                                                      const ResidualIsolationClasses& classes) {
  return partitioned(exprs, std::nullopt, partition_ids, &classes, std::nullopt);
}

Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(std::span<const Expr> exprs,
                                                                         std::span<const std::string> labels,
                                                                         std::span<const std::uint32_t> partition_ids,
                                                                         const ResidualIsolationClasses& classes,
                                                                         const ProductStateFloor* floor) {
  return partitioned(exprs, labels, partition_ids, &classes, std::nullopt, floor);
}

std::pair<base::BitSet, base::BitSet> lexer_component_product_metadata(std::span<const LexerComponent> components,
                                                           std::span<const std::uint64_t> group_offsets,
                                                           std::uint64_t n, const ProductTuple& tuple) {
  base::BitSet finalizers(n), futures(n);
  for (const auto& [c, s] : tuple) {
    QUENLOR_INVARIANT(c < components.size() && c < group_offsets.size(), "lexer component out of range");
    QUENLOR_INVARIANT(s < components[c].dfa.num_states(), "lexer component state out of range");
    const DFAState& state = components[c].dfa.states()[s];
    for (std::uint64_t b : state.finalizers.iter_ones()) {
      if (group_offsets[c] + b < n) finalizers.set(group_offsets[c] + b);
    }
    for (std::uint64_t b : state.possible_future_group_ids.iter_ones()) {
      if (group_offsets[c] + b < n) futures.set(group_offsets[c] + b);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

}  // namespace quenlor::lexer
