// The sparse direct-regular runtime's step and admission over the frontiers
// it keeps tabled: the constraint's hot frontiers and the wide frontiers of
// its static tables, then the terminal support's walk, then the frontier
// cache (the walks and caches are constraint/direct_regular/direct_regular_runtime.cc's).
#include "runtime/commit/direct_regular_advance.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/constraint/direct_regular/direct_regular_steps.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime {
namespace {

using namespace direct_regular;

const artifact::DirectRegularTerminalSupport* support_of(const Constraint& constraint) {
  const auto& support = constraint.dynamic_tables.dynamic_mask_vocab.direct_regular_terminal_support();
  return support && !support->empty() ? support.get() : nullptr;
}

const DirectRegularTargets* find_targets(const DirectRegularAdvanceTable& table, std::uint32_t terminal) {
  const auto it = std::lower_bound(table.begin(), table.end(), terminal,
                                   [](const auto& entry, std::uint32_t t) { return entry.first < t; });
  if (it == table.end() || it->first != terminal) return nullptr;
  return &it->second;
}

// A step from a frontier whose advances are tabled (a hot or a wide one).
// The table holds every terminal the frontier shifts, so a terminal missing
// there is a dead step. Else the frontier's own graph when the advance keeps
// it, the graph `landing` finds for the targets, or one-value stacks.
template <typename Landing>
ParserGss tabled_frontier_advance(const DirectRegularAdvanceTable& table, const DirectRegularTargets& own,
                                  const ParserGss& own_graph, std::uint32_t terminal, const DisallowAlternatives& acc,
                                  Landing&& landing) {
  const DirectRegularTargets* targets = find_targets(table, terminal);
  if (targets == nullptr) return ParserGss();
  const ParserGss* graph = same_frontier(*targets, own) ? &own_graph : landing(**targets);
  if (graph != nullptr) {
    if (std::optional<ParserGss> out = graph->with_uniform_accumulator(acc)) return std::move(*out);
  }
  return one_value_stacks(**targets, acc);
}

// The graph of the hot frontier whose states are `targets`, if any.
const ParserGss* hot_frontier_graph(const Constraint& constraint, std::span<const std::uint32_t> targets) {
  for (const artifact::DirectRegularDynamicHotFrontier& hot : constraint.dynamic_tables.direct_regular_dynamic_hot_frontiers) {
    if (std::equal(hot.frontier_states->begin(), hot.frontier_states->end(), targets.begin(), targets.end())) {
      return &hot.empty_acc_frontier;
    }
  }
  return nullptr;
}

const std::vector<static_mask::DirectRegularWideFrontierAcceptance>* wide_entries(const Constraint& constraint) {
  if (constraint.template_parser || !constraint.static_tables.static_mask_tables) return nullptr;
  const auto& list = constraint.static_tables.static_mask_tables->direct_regular_wide_frontier_acceptance;
  return list.empty() ? nullptr : &list;
}

// The graph of the wide frontier whose states are `targets`, if any.
const ParserGss* wide_frontier_graph(const Constraint& constraint, std::span<const std::uint32_t> targets) {
  const auto* list = wide_entries(constraint);
  if (list == nullptr) return nullptr;
  for (const auto& entry : *list) {
    if (std::equal(entry.frontier_states->begin(), entry.frontier_states->end(), targets.begin(), targets.end())) {
      return &entry.empty_acc_frontier;
    }
  }
  return nullptr;
}

// Counts the top keys without sorting them; at least the distinct values.
std::size_t top_key_count(const ParserGss& stacks) {
  std::size_t n = 0;
  stacks.for_each_top_value([&](std::uint32_t) { ++n; });
  return n;
}

}  // namespace

const artifact::DirectRegularDynamicHotFrontier* direct_regular_dynamic_hot_frontier_for_gss(
    const Constraint& constraint, const ParserGss& stacks) {
  const auto& hots = constraint.dynamic_tables.direct_regular_dynamic_hot_frontiers;
  if (constraint.template_parser || hots.empty() || stacks.max_depth() != 1) return nullptr;
  const TopValues tops = top_values(stacks);
  if (tops.size() == 1) {
    for (const auto& hot : hots) {
      if (hot.frontier_states->size() == 1 && hot.frontier_states->front() == tops[0]) return &hot;
    }
    return nullptr;
  }
  if (const std::optional<std::uintptr_t> key = frontier_key(stacks)) {
    for (const auto& hot : hots) {
      if (hot.frontier_states->size() == tops.size() && frontier_key(hot.empty_acc_frontier) == key) return &hot;
    }
  }
  for (const auto& hot : hots) {
    if (std::equal(hot.frontier_states->begin(), hot.frontier_states->end(), tops.begin(), tops.end())) return &hot;
  }
  return nullptr;
}

std::optional<ParserGss> direct_regular_cached_advance(const Constraint& constraint, const ParserGss& stacks,
                                                       std::uint32_t terminal) {
  if (constraint.template_parser || !uses_sparse_direct_regular_runtime(constraint)) return std::nullopt;
  if (stacks.max_depth() != 1) return std::nullopt;
  const std::optional<DisallowAlternatives> acc = stacks.uniform_accumulator();
  if (!acc) return std::nullopt;
  if (const auto* hot = direct_regular_dynamic_hot_frontier_for_gss(constraint, stacks)) {
    return tabled_frontier_advance(*hot->advance_by_terminal, hot->frontier_states, hot->empty_acc_frontier, terminal,
                                   *acc, [&](const auto& targets) { return hot_frontier_graph(constraint, targets); });
  }
  if (const std::optional<std::size_t> i = direct_regular_wide_frontier_index_for_gss(constraint, stacks)) {
    const auto& entry = (*wide_entries(constraint))[*i];
    return tabled_frontier_advance(*entry.advance_by_terminal, entry.frontier_states, entry.empty_acc_frontier,
                                   terminal, *acc,
                                   [&](const auto& targets) { return wide_frontier_graph(constraint, targets); });
  }
  if (const artifact::DirectRegularTerminalSupport* support = support_of(constraint)) {
    const TopValues tops = top_values(stacks);
    std::optional<std::vector<std::uint32_t>> targets =
        targets_of(*constraint.direct_regular_automaton, support, tops, terminal);
    if (!targets) return std::nullopt;
    if (targets->empty()) return ParserGss();
    // A shift that keeps the frontier keeps its graph.
    if (targets->size() > 1 && std::equal(targets->begin(), targets->end(), tops.begin(), tops.end())) return stacks;
    if (targets->size() > 1) {
      if (const ParserGss* wide = wide_frontier_graph(constraint, *targets)) {
        if (std::optional<ParserGss> out = wide->with_uniform_accumulator(*acc)) return out;
      }
    }
    return one_value_stacks(*targets, *acc);
  }
  const std::optional<DirectRegularDynamicFrontierCacheEntry> entry =
      direct_regular_dynamic_frontier(constraint, stacks);
  if (!entry) return std::nullopt;
  const DirectRegularTargets* targets = find_targets(*entry->advance_by_terminal, terminal);
  if (targets == nullptr) return ParserGss();
  return one_value_stacks(**targets, *acc);
}

std::optional<std::size_t> direct_regular_wide_frontier_index_for_gss(const Constraint& constraint,
                                                                      const ParserGss& stacks) {
  const auto* list = wide_entries(constraint);
  if (list == nullptr) return std::nullopt;
  const std::optional<std::uintptr_t> key = frontier_key(stacks);
  if (!key) return std::nullopt;
  const static_mask::DirectRegularWideFrontierLookup& lookup =
      constraint.static_tables.static_mask_tables->direct_regular_wide_frontier_lookup;
  if (const auto it = lookup.by_node.find(*key);
      it != lookup.by_node.end() && it->second < list->size() &&
      frontier_key((*list)[it->second].empty_acc_frontier) == key) {
    return it->second;
  }
  // Only depth-1 graphs as wide as an entry are found by content or cached,
  // so narrower ones (most steps) take no lock and scan nothing.
  if (stacks.max_depth() != 1 || top_key_count(stacks) < lookup.min_width) return std::nullopt;
  artifact::DirectRegularRuntimeCaches* caches = chosen_caches(constraint);
  if (caches != nullptr) {
    // A hit names an entry of the tables it was found in; after an install
    // the index may be another frontier's, so it stands only on its frontier.
    if (const std::optional<artifact::DirectRegularWideIndex> hit = caches->find_wide_index(*key)) {
      if (hit->index < list->size() && (*list)[hit->index].frontier_states.get() == hit->frontier_states.get()) {
        return hit->index;
      }
    }
  }
  const TopValues tops = top_values(stacks);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& entry = (*list)[i];
    if (entry.state_count != tops.size() ||
        !std::equal(entry.frontier_states->begin(), entry.frontier_states->end(), tops.begin(), tops.end())) {
      continue;
    }
    if (caches != nullptr) caches->insert_wide_index(*key, stacks, {i, entry.frontier_states});
    return i;
  }
  return std::nullopt;
}

ParserGss advance_sparse_direct_regular_stacks(const Constraint& constraint, const ParserGss& stacks,
                                               std::uint32_t terminal) {
  if (std::optional<ParserGss> cached = direct_regular_cached_advance(constraint, stacks, terminal)) {
    return std::move(*cached);
  }
  // Mixed accumulators: each top value's stacks keep their own.
  const grammar::DirectRegularAutomaton& a = *constraint.direct_regular_automaton;
  const artifact::DirectRegularTerminalSupport* support = support_of(constraint);
  ParserGss out;
  stacks.for_each_decomposed([&](std::uint32_t value, const ParserGss& under) {
    const std::uint32_t one[1] = {value};
    const std::optional<std::vector<std::uint32_t>> targets = targets_of(a, support, one, terminal);
    QUENLOR_INVARIANT(targets.has_value(),
                      "direct-regular stack value " + std::to_string(value) + " is past the automaton");
    for (const std::uint32_t t : *targets) {
      ParserGss next = under.push(t);
      out = out.is_empty() ? std::move(next) : out.merge(next);
    }
  });
  return out;
}

std::optional<base::BitSet> direct_regular_admissible_terminals(const Constraint& constraint,
                                                                 const ParserGss& stacks) {
  if (!uses_sparse_direct_regular_runtime(constraint) || stacks.max_depth() != 1) return std::nullopt;
  if (const auto* hot = direct_regular_dynamic_hot_frontier_for_gss(constraint, stacks)) {
    return hot->actionable_terminals;
  }
  const std::uint32_t num_terminals = constraint.retained_table().num_terminals;
  if (const std::optional<std::size_t> i = direct_regular_wide_frontier_index_for_gss(constraint, stacks)) {
    // The entry's rows also carry the end of input's bit.
    base::BitSet out = (*wide_entries(constraint))[*i].actionable_terminals;
    out.truncate(num_terminals);
    return out;
  }
  if (const artifact::DirectRegularTerminalSupport* support = support_of(constraint);
      support != nullptr && support->num_terminals == num_terminals) {
    std::vector<std::uint64_t> words((std::size_t{num_terminals} + 63) / 64, 0);
    const grammar::DirectRegularAutomaton& a = *constraint.direct_regular_automaton;
    for (const std::uint32_t v : top_values(stacks)) {
      if (v == 0) {
        for (const std::uint32_t s : a.start_states) support->add_state_to(s, words);
      } else {
        support->add_state_to(v - 1, words);
      }
    }
    return base::BitSet::from_dense_words(num_terminals, words);
  }
  std::optional<DirectRegularDynamicFrontierCacheEntry> entry = direct_regular_dynamic_frontier(constraint, stacks);
  if (!entry) return std::nullopt;
  return std::move(entry->actionable_terminals);
}

}  // namespace quenlor::runtime
