// Partitioned expression pairs: every partition becomes one component pair
// (compiled once when nothing in it changed, else its single changed
// terminal's expression pair), the synthesized sides are joined under an
// epsilon root and the component maps are composed into one map over the
// full join that `finish_full` builds later.
//
// Partitions are prepared in parallel; results keep partition order, and the
// first partition that yields nothing stops the rest (those already running
// at their next stage, or inside a dense product), as soon as it refuses. Both joins take the
// pairs in one sorted order, so state o + s of the synthesized join stands
// for the component state s of the pair at offset o on either side.
#include "quenlor/lexer/compile/pair/partitioned_expression_pair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <numeric>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "automata/lexer/compile/partition/partition_map.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/base/held_failures.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/adaptive.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"

namespace quenlor::lexer {
namespace {

// The labels of the first four listed terminals that have one.
std::string label_list(std::optional<std::span<const std::string>> labels, std::span<const std::uint64_t> terminals) {
  std::string out = "[";
  if (labels) {
    std::size_t shown = 0;
    for (std::uint64_t t : terminals) {
      if (shown == 4) break;
      if (t >= labels->size()) continue;
      out += (shown > 0 ? ", " : "") + debug_quote((*labels)[t]);
      ++shown;
    }
  }
  return out + "]";
}

// Whether the full side may accept the empty word, so its start must be
// isolated like the synthesized one's.
bool full_side_may_be_nullable(const DeferredDfa& full) {
  return std::visit(
      [](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, DeferredDfa::DenseIntersection>) {
          return !node.product.finals.empty() && node.product.finals[0] != 0;
        } else {
          return (node.dfa.num_states() > 0 && !node.dfa.states()[0].finalizers.is_empty()) ||
                 node.dfa.has_epsilon_transitions();
        }
      },
      full.node());
}

struct PartitionResult {
  LexerComponentPair pair;
  std::optional<std::pair<std::uint64_t, Expr>> synthesized_expr;
};

std::optional<PartitionResult> ordinary_partition(std::span<const std::uint64_t> members,
                                                  std::span<const Expr> shared_exprs,
                                                  std::optional<std::span<const std::string>> labels,
                                                  const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache,
                                                  const ResidualIsolationClasses* classes,
                                                  const std::atomic<bool>& refused, bool profile,
                                                  const Settings& settings) {
  // A refusal elsewhere ends this partition's product where it is.
  DFA compiled =
      compile_terminal_ids_with_shared_duplicate_cache(shared_exprs, labels, members, cache, settings, nullptr, &refused);
  if (refused.load(std::memory_order_relaxed)) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t before = compiled.num_states();
  DFA minimized = compiled.minimize();
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] paired_ordinary_minimize terminals=%zu terminal_ids=%s labels=%s "
               "states_before=%zu states_after=%zu elapsed_ms=%.3f",
               members.size(), debug_number_list(members).c_str(), label_list(labels, members).c_str(), before,
               minimized.num_states(), ms_since(start));
  }
  const bool is_protected = classes != nullptr && !members.empty() && (*classes)[members[0]].has_value();
  std::vector<std::uint32_t> map(minimized.num_states());
  std::iota(map.begin(), map.end(), 0u);
  LexerComponentPair pair{{members.begin(), members.end()}, minimized, std::move(map),
                          DeferredDfa::finished(std::move(minimized)), is_protected};
  return PartitionResult{std::move(pair), std::nullopt};
}

std::optional<PartitionResult> synthesized_partition(std::uint64_t t, const Expr& full, const Expr& synthesized,
                                                     const TerminalExpressionPairInputs& inputs, bool allow_quotient,
                                                     std::optional<PreparedTerminalExpressionPair> prepared,
                                                     const Settings& settings) {
  if (!prepared) {
    prepared = prepare_terminal_expression_pair_with_structural_map_inner(full, synthesized, inputs, true,
                                                                          allow_quotient, settings);
  }
  if (!prepared) {
    if (settings.profile_tokenizer_timing) {
      diag::line("[quenlor/profile][tokenizer] structural_partition_pair_rejected reason=local_pair_failed "
                 "terminal=%llu full_expr=%s synthesized_expr=%s",
                 static_cast<unsigned long long>(t), expr_profile_summary(full).c_str(),
                 expr_profile_summary(synthesized).c_str());
    }
    return std::nullopt;
  }
  auto [synthesized_dfa, synthesized_drained] = isolate_component_nullable_start(std::move(prepared->synthesized_dfa), 1);
  DeferredDfa full_side = std::move(prepared->full);
  std::set<std::uint32_t> full_drained;
  if (full_side_may_be_nullable(full_side)) {
    auto [isolated, drained] = isolate_component_nullable_start(std::move(full_side).finish(), 1);
    full_side = DeferredDfa::finished(std::move(isolated));
    full_drained = std::move(drained);
  }
  if (!synthesized_drained.empty() || !full_drained.empty()) {
    // The siblings stop before this pair's automata are freed.
    inputs.declare_refusal();
    if (settings.profile_tokenizer_timing) {
      diag::line("[quenlor/profile][tokenizer] structural_partition_pair_rejected reason=nullable_protected_terminal "
                 "terminal=%llu synthesized_nullable=%s full_nullable=%s",
                 static_cast<unsigned long long>(t), debug_number_list(synthesized_drained).c_str(),
                 debug_number_list(full_drained).c_str());
    }
    return std::nullopt;
  }
  LexerComponentPair pair{{t}, std::move(synthesized_dfa), std::move(prepared->state_map), std::move(full_side), true};
  return PartitionResult{std::move(pair), std::pair<std::uint64_t, Expr>(t, std::move(prepared->synthesized_expr))};
}

// The synthesized sides joined under a fresh root, in pair order.
DFA join_synthesized_sides(std::span<const LexerComponentPair> pairs, std::uint64_t n) {
  DFA out(1);
  out.ensure_group_capacity(static_cast<std::uint32_t>(n));
  base::BitSet root_futures(n);
  for (const LexerComponentPair& pair : pairs) {
    QUENLOR_INVARIANT(pair.synthesized.num_states() > 0, "index out of bounds: a paired component has no start state");
    for (std::uint64_t g : pair.synthesized.states()[0].possible_future_group_ids.iter_ones()) {
      QUENLOR_INVARIANT(g < pair.terminals.size(), "index out of bounds: a paired component group has no terminal");
      if (pair.terminals[g] < n) root_futures.set(pair.terminals[g]);
    }
    const std::uint32_t base = out.append_rebased_component_ref(pair.synthesized, pair.terminals);
    out.add_epsilon_transition(0, base);
  }
  out.set_possible_future_group_ids(0, std::move(root_futures));
  return out;
}

// The component maps, each shifted to its pair's synthesized offset, after
// the root's own entry. None when a map does not fit its pair or a count
// overflows.
std::optional<std::vector<std::uint32_t>> compose_partitioned_component_state_maps(
    std::span<const LexerComponentPair> pairs) {
  std::uint64_t full_states = 1;
  for (const LexerComponentPair& pair : pairs) {
    const std::uint64_t f = deferred_dfa_state_count(pair.full);
    if (full_states > std::numeric_limits<std::uint64_t>::max() - f) return std::nullopt;
    full_states += f;
  }
  std::vector<std::uint32_t> map{0};
  map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(full_states, std::uint64_t{1} << 32)));
  std::uint64_t offset = 1;
  for (const LexerComponentPair& pair : pairs) {
    const std::uint64_t s = pair.synthesized.num_states();
    if (pair.state_map.size() != deferred_dfa_state_count(pair.full)) return std::nullopt;
    for (std::uint32_t e : pair.state_map) {
      if (e >= s || offset + e > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      map.push_back(static_cast<std::uint32_t>(offset + e));
    }
    offset += s;
    if (offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (map.size() != full_states) return std::nullopt;
  return map;
}

void sort_pairs(std::vector<LexerComponentPair>& pairs) {
  const auto first = [](const LexerComponentPair& p) {
    return p.terminals.empty() ? std::numeric_limits<std::uint64_t>::max() : p.terminals.front();
  };
  const auto less = [&](const LexerComponentPair& a, const LexerComponentPair& b) { return first(a) < first(b); };
  // Terminal lists are disjoint, so the order is total whichever sort runs.
  if (pairs.size() < 21) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(pairs[j], pairs[j - 1]); --j) std::swap(pairs[j], pairs[j - 1]);
    }
  } else {
    std::sort(pairs.begin(), pairs.end(), less);
  }
}

}  // namespace

std::uint64_t deferred_dfa_state_count(const DeferredDfa& dfa) {
  return std::visit(
      [](const auto& node) -> std::uint64_t {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, DeferredDfa::DenseIntersection>) {
          return node.product.finals.size();
        } else {
          return node.dfa.num_states();
        }
      },
      dfa.node());
}

std::uint64_t PreparedPartitionedExpressionPair::full_num_states() const {
  std::uint64_t total = 1;
  for (const LexerComponentPair& pair : pairs) total += deferred_dfa_state_count(pair.full);
  return total;
}

PreparedPartitionedExpressionPair::Finished PreparedPartitionedExpressionPair::finish_full() && {
  DFA full = DeferredPartitionedRegex{std::move(pairs), num_terminals}.finish();
  return Finished{std::move(synthesized), std::move(full), std::move(state_map)};
}

std::optional<PreparedPartitionedExpressionPair> prepare_partitioned_expression_pair_with_proof(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs,
    bool allow_quotient) {
  const Settings settings = Settings::read();
  const bool profile = settings.profile_tokenizer_timing;
  const std::size_t n = terminals.full.size();
  if (n == 0 || terminals.synthesized.size() != n || terminals.partition_ids.size() != n ||
      terminals.synthesis_entries.size() != n || (terminals.labels && terminals.labels->size() != n) ||
      (terminals.residual_classes != nullptr && terminals.residual_classes->size() != n)) {
    return std::nullopt;
  }
  std::vector<bool> changed(n, false);
  bool any_changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    changed[i] = terminals.synthesis_entries[i].has_value() && !(terminals.full[i] == terminals.synthesized[i]);
    any_changed = any_changed || changed[i];
  }
  if (!any_changed) return std::nullopt;

  const PartitionMap partitions = build_partition_map(terminals.partition_ids);
  if (terminals.residual_classes != nullptr) check_residual_isolation(partitions, *terminals.residual_classes);

  // Changed terminals are blanked, so the sharing analyses of the ordinary
  // compiles see only what the ordinary partitions compile.
  std::vector<Expr> shared_exprs(terminals.synthesized.begin(), terminals.synthesized.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (changed[i]) shared_exprs[i] = Expr::epsilon();
  }
  if (std::optional<std::vector<Expr>> rewritten = materialize_repeated_subexpression_dfas(shared_exprs, settings)) {
    QUENLOR_INVARIANT(rewritten->size() == n, "rewritten expressions must keep one entry per terminal");
    shared_exprs = std::move(*rewritten);
  }
  PartitionMap ordinary;
  for (const auto& [id, members] : partitions) {
    if (std::none_of(members.begin(), members.end(), [&](std::uint64_t t) { return changed[t]; })) {
      ordinary.emplace(id, members);
    }
  }
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> cache;
  if (!ordinary.empty()) cache = shared_duplicate_nested_group_op_cache(shared_exprs, ordinary, settings);
  if (cache) prewarm_shared_duplicate_nested_group_ops(cache, settings);

  // The switches of the component maps, read once for every partition.
  // One partition without a result declines the whole pair, so the first
  // one to fail stops the rest, started or not.
  std::atomic<bool> refused{false};
  TerminalExpressionPairInputs pair_inputs = inputs;
  if (!pair_inputs.map_settings) pair_inputs.map_settings = read_component_state_map_settings(settings);
  pair_inputs.stop = &refused;

  const std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> ordered(partitions.begin(),
                                                                                 partitions.end());
  std::vector<std::optional<PartitionResult>> slots(ordered.size());
  // Partitions with a changed terminal start first: only they can decline
  // the pair, and a decline stops the others before they start.
  std::vector<std::size_t> order(ordered.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_partition(order.begin(), order.end(),
                        [&](std::size_t k) { return !ordinary.contains(ordered[k].first); });
  base::parallel_for_holding_failures(ordered.size(), [&](std::size_t k) {
    if (refused.load(std::memory_order_relaxed)) return;
    const std::vector<std::uint64_t>& members = ordered[k].second;
    std::vector<std::uint64_t> c;
    for (std::uint64_t t : members) {
      if (changed[t]) c.push_back(t);
    }
    if (c.empty()) {
      slots[k] = ordinary_partition(members, shared_exprs, terminals.labels, cache, terminals.residual_classes,
                                    refused, profile, settings);
    } else if (c.size() == 1 && members.size() == 1) {
      const std::uint64_t t = c[0];
      std::optional<PreparedTerminalExpressionPair> prepared;
      if (t < terminals.prepared.size()) prepared = std::exchange(terminals.prepared[t], std::nullopt);
      slots[k] = synthesized_partition(t, terminals.full[t], terminals.synthesized[t], pair_inputs, allow_quotient,
                                       std::move(prepared), settings);
    } else if (settings.profile_tokenizer_timing) {
      diag::line("[quenlor/profile][tokenizer] structural_partition_pair_rejected reason=non_singleton_partition "
                 "terminals=%s changed=%s",
                 debug_number_list(members).c_str(), debug_number_list(c).c_str());
    }
    if (!slots[k]) refused.store(true, std::memory_order_relaxed);
  }, order);
  if (refused.load()) return std::nullopt;

  std::vector<Expr> synthesized_exprs(terminals.synthesized.begin(), terminals.synthesized.end());
  std::vector<LexerComponent> ordinary_components;
  std::vector<LexerComponentPair> pairs;
  for (std::optional<PartitionResult>& slot : slots) {
    LexerComponentPair& pair = slot->pair;
    if (slot->synthesized_expr) {
      synthesized_exprs[slot->synthesized_expr->first] = std::move(slot->synthesized_expr->second);
      pairs.push_back(std::move(pair));
      continue;
    }
    auto* finished = std::get_if<DeferredDfa::Finished>(&pair.full.node());
    if (finished == nullptr) {
      fail_internal_invariant("internal error: entered unreachable code: ordinary lexer components are never deferred");
    }
    ordinary_components.push_back({std::move(pair.terminals), std::move(pair.full).finish(), pair.protected_});
  }
  slots.clear();
  if (terminals.adaptive && ordinary_components.size() >= 2) {
    ordinary_components =
        adaptively_determinize_components(std::move(ordinary_components), settings.adaptive_max_states, settings);
  }
  std::vector<LexerComponentPair> all;
  all.reserve(ordinary_components.size() + pairs.size());
  for (LexerComponent& component : ordinary_components) {
    const auto groups = static_cast<std::uint32_t>(component.terminals.size());
    DFA isolated = isolate_component_nullable_start(std::move(component.dfa), groups).first;
    std::vector<std::uint32_t> map(isolated.num_states());
    std::iota(map.begin(), map.end(), 0u);
    all.push_back({std::move(component.terminals), isolated, std::move(map), DeferredDfa::finished(std::move(isolated)),
                   component.protected_});
  }
  for (LexerComponentPair& pair : pairs) all.push_back(std::move(pair));
  sort_pairs(all);

  DFA synthesized = join_synthesized_sides(all, n);
  std::optional<std::vector<std::uint32_t>> state_map = compose_partitioned_component_state_maps(all);
  if (!state_map) return std::nullopt;
  return PreparedPartitionedExpressionPair{std::move(synthesized), std::move(all), n, std::move(*state_map),
                                           std::move(synthesized_exprs)};
}

std::optional<PreparedPartitionedExpressionPair> prepare_partitioned_expression_pair_with_structural_map(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs) {
  return prepare_partitioned_expression_pair_with_proof(terminals, inputs, false);
}

std::optional<PreparedPartitionedExpressionPair> prepare_partitioned_expression_pair_with_vocabulary_token_quotient(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs) {
  return prepare_partitioned_expression_pair_with_proof(terminals, inputs, true);
}

std::optional<PreparedPartitionedExpressionPair::Finished> compile_partitioned_expression_pair_with_structural_map(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs) {
  std::optional<PreparedPartitionedExpressionPair> prepared =
      prepare_partitioned_expression_pair_with_structural_map(terminals, inputs);
  if (!prepared) return std::nullopt;
  return std::move(*prepared).finish_full();
}

}  // namespace quenlor::lexer
