// The union product of lexer components: one DFA that runs every component
// at once, so that a partitioned lexer's start is deterministic.
//
// States are tuples of (component, state) in component order, a component
// that reached its dead state left out; they are numbered breadth-first from
// the all-components start, and within a state in the order its byte classes
// were first touched, so numbering depends on the components alone. With a
// depth bound a tuple is also keyed by its depth, and tuples at the bound
// stop there: they accept nothing and enter copies of the components by
// epsilon edges, which keeps the determinized part small. The byte
// transitions are counted while states are expanded, so an oversized union
// gives up early; giving up is an answer (none), not an error.
#include <chrono>
#include <deque>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/compile/product/adaptive.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

// Tuple plus depth; the depth stays 0 without a bound.
using UnionKey = std::pair<ProductTuple, std::uint64_t>;

struct QueueEntry {
  std::uint32_t id;
  ProductTuple tuple;
  std::uint64_t depth;
};

}  // namespace

std::optional<DFA> try_product_union_components(std::span<const LexerComponent> components, std::uint64_t max_states,
                                                std::uint64_t max_transitions, std::optional<std::uint64_t> max_depth) {
  return try_product_union_components(components, max_states, max_transitions, max_depth, Settings::read());
}

std::optional<DFA> try_product_union_components(std::span<const LexerComponent> components, std::uint64_t max_states,
                                                std::uint64_t max_transitions, std::optional<std::uint64_t> max_depth,
                                                const Settings& settings) {
  std::uint64_t state_budget = max_states;
  std::uint64_t transition_budget = max_transitions;
  if (max_depth && !components.empty()) {
    std::uint64_t copy_states = 0, copy_transitions = 0;
    for (const LexerComponent& c : components) {
      copy_states = saturating_add(copy_states, c.dfa.num_states());
      copy_transitions = saturating_add(copy_transitions, c.dfa.transition_count());
    }
    if (copy_states >= max_states || copy_transitions > max_transitions) return std::nullopt;
    state_budget = max_states - copy_states;
    transition_budget = max_transitions - copy_transitions;
  }

  const bool profile = settings.profile_tokenizer_detail || settings.profile_tokenizer_timing;
  const Clock::time_point setup_start = Clock::now();

  std::vector<std::uint64_t> offsets;
  offsets.reserve(components.size());
  std::uint64_t total_groups = 0;
  for (const LexerComponent& c : components) {
    offsets.push_back(total_groups);
    total_groups += c.dfa.num_groups();
  }
  QUENLOR_INVARIANT(total_groups < (std::uint64_t{1} << 32), "too many union product groups");
  std::vector<std::optional<std::uint32_t>> dead;
  dead.reserve(components.size());
  for (const LexerComponent& c : components) dead.push_back(explicit_dead_sink_state(c.dfa));

  const Clock::time_point class_start = Clock::now();
  std::vector<const DFA*> dfas;
  dfas.reserve(components.size());
  for (const LexerComponent& c : components) dfas.push_back(&c.dfa);
  const ProductByteClasses classes = compute_dfa_byte_equivalence_classes(dfas);
  const std::size_t class_count = classes.class_bytes.size();
  const Clock::time_point class_end = Clock::now();

  std::vector<std::vector<ClassRow>> component_rows(components.size());
  fork_safe::parallel_for(std::size_t{0}, components.size(), [&](std::size_t i) {
    component_rows[i] = build_product_class_transitions_for_dfa(components[i].dfa, classes.byte_to_class);
  });
  const Clock::time_point setup_end = Clock::now();

  DFA dfa(1);
  dfa.ensure_group_capacity(static_cast<std::uint32_t>(total_groups));
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto sets = components[i].dfa.group_id_to_u8set();
    for (std::size_t g = 0; g < sets.size(); ++g) dfa.set_group_u8set(static_cast<std::uint32_t>(offsets[i] + g), sets[g]);
  }
  auto write_metadata = [&](std::uint32_t id, const ProductTuple& tuple) {
    auto [finalizers, futures] = lexer_component_product_metadata(components, offsets, total_groups, tuple);
    dfa.overwrite_state_metadata(id, std::move(finalizers), std::move(futures));
  };

  ProductTuple start;
  for (std::uint32_t i = 0; i < components.size(); ++i) start.emplace_back(i, 0);
  write_metadata(0, start);
  absl::flat_hash_map<UnionKey, std::uint32_t> ids;
  ids.emplace(UnionKey{start, 0}, 0);
  std::vector<ClassRow> rows(1);
  std::deque<QueueEntry> queue;
  queue.push_back({0, std::move(start), 0});
  std::vector<std::pair<std::uint32_t, ProductTuple>> frontier;

  std::vector<ProductTuple> successors(class_count);
  std::vector<bool> touched(class_count, false);
  std::vector<std::uint8_t> touched_list;
  std::uint64_t transitions = 0;
  while (!queue.empty()) {
    QueueEntry entry = std::move(queue.front());
    queue.pop_front();
    if (max_depth && entry.depth >= *max_depth) {
      frontier.emplace_back(entry.id, std::move(entry.tuple));
      continue;
    }
    for (const auto& [i, q] : entry.tuple) {
      QUENLOR_INVARIANT(i < component_rows.size() && q < component_rows[i].size(), "union component state out of range");
      for (const ClassEntry& e : component_rows[i][q]) {
        if (!touched[e.cls]) {
          touched[e.cls] = true;
          touched_list.push_back(e.cls);
        }
        if (dead[i] && e.target == *dead[i]) continue;
        successors[e.cls].emplace_back(i, e.target);
      }
    }
    const std::uint64_t next_depth = max_depth ? entry.depth + 1 : 0;
    ClassRow row;
    row.reserve(touched_list.size());
    for (std::uint8_t cls : touched_list) {
      transitions = saturating_add(transitions, classes.class_bytes[cls].size());
      if (transitions > transition_budget) return std::nullopt;
      UnionKey key{std::move(successors[cls]), next_depth};
      successors[cls].clear();
      touched[cls] = false;
      std::uint32_t target;
      if (auto it = ids.find(key); it != ids.end()) {
        target = it->second;
      } else {
        if (dfa.num_states() >= state_budget) return std::nullopt;
        memory::throw_if_memory_exhausted();
        target = dfa.add_state();
        write_metadata(target, key.first);
        rows.emplace_back();
        queue.push_back({target, key.first, next_depth});
        ids.emplace(std::move(key), target);
      }
      row.push_back({cls, target});
    }
    touched_list.clear();
    rows[entry.id] = std::move(row);
  }
  const Clock::time_point expand_start = Clock::now();

  std::vector<DFAState>& states = dfa.states_mut();
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s != r.end(); ++s) {
      states[s].transitions = CharTransitions(expand_class_row(rows[s], classes.class_bytes));
    }
  });

  if (max_depth) {
    std::vector<std::uint32_t> bases;
    bases.reserve(components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
      std::vector<std::uint64_t> groups(components[i].dfa.num_groups());
      for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = offsets[i] + g;
      bases.push_back(dfa.append_rebased_component_ref(components[i].dfa, groups));
    }
    for (const auto& [s, tuple] : frontier) {
      // Acceptance past the bound comes from the copies only.
      base::BitSet futures = dfa.states()[s].possible_future_group_ids;
      dfa.overwrite_state_metadata(s, base::BitSet(total_groups), std::move(futures));
      for (const auto& [i, q] : tuple) dfa.add_epsilon_transition(s, bases[i] + q);
    }
  }
  const Clock::time_point end = Clock::now();

  if (profile) {
    const std::string depth = max_depth ? "Some(" + std::to_string(*max_depth) + ")" : "None";
    diag::line(
        "[quenlor/profile][tokenizer] adaptive_product states=%zu classes=%zu max_depth=%s setup_ms=%.3f "
        "class_ms=%.3f class_transitions_ms=%.3f state_expand_ms=%.3f byte_expand_ms=%.3f",
        dfa.num_states(), class_count, depth.c_str(), ms_between(setup_start, setup_end),
        ms_between(class_start, class_end), ms_between(class_end, setup_end), ms_between(setup_end, expand_start),
        ms_between(expand_start, end));
  }
  return dfa;
}

}  // namespace quenlor::lexer
