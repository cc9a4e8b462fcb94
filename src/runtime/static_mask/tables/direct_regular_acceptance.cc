#include "runtime/static_mask/tables/direct_regular_acceptance.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {
namespace {

using weight::Weight;

// Collects weights in source order without repeats and interns the lists:
// lists of the same weights (by identity) share one shared slice.
class WeightLists {
 public:
  SharedWeightList intern(std::vector<Weight> weights) {
    std::vector<std::uintptr_t> key;
    key.reserve(weights.size());
    for (const Weight& w : weights) key.push_back(w.ptr_key());
    auto [it, fresh] = lists_.try_emplace(std::move(key));
    if (fresh) it->second = std::make_shared<const std::vector<Weight>>(std::move(weights));
    return it->second;
  }

 private:
  absl::flat_hash_map<std::vector<std::uintptr_t>, SharedWeightList> lists_;
};

// The acceptance weights of the states of `states` (each state's top-accept
// weight and parts, as the walks read them) and the completions of the
// terminals of `terminals`, first occurrences kept in that order.
std::vector<Weight> collect_weights(const StaticMaskTables& t, std::span<const std::uint32_t> states,
                                    const base::BitSet& terminals) {
  std::vector<Weight> out;
  absl::flat_hash_set<std::uintptr_t> seen;
  const auto add = [&](const Weight& w) {
    if (seen.insert(w.ptr_key()).second) out.push_back(w);
  };
  for (const std::uint32_t s : states) {
    if (const Weight* w = t.top_accept(s)) add(*w);
    for (const Weight& w : t.top_accept_parts(s)) add(w);
  }
  for (const auto& [terminal, w] : t.direct_regular_l1_complete_by_terminal) {
    if (terminal < terminals.len() && terminals.contains(terminal)) add(w);
  }
  return out;
}

base::BitSet advance_union(const glr::GLRTable& table, std::span<const std::uint32_t> states) {
  base::BitSet out(std::uint64_t{table.num_terminals} + 1);
  for (const std::uint32_t s : states) {
    if (s < table.advance.size()) out.union_with(table.advance[s]);
  }
  out.truncate(std::uint64_t{table.num_terminals} + 1);
  return out;
}

// Every value is a state of the automaton (t + 1), so the frontier's advance
// table holds every terminal it shifts and a terminal missing there is a
// dead step.
bool within_automaton(std::span<const std::uint32_t> frontier, const grammar::DirectRegularAutomaton& a) {
  return std::all_of(frontier.begin(), frontier.end(),
                     [&](std::uint32_t v) { return v != 0 && v <= a.states.size(); });
}

}  // namespace

DirectRegularWideFrontierLookup DirectRegularWideFrontierLookup::of(
    std::span<const DirectRegularWideFrontierAcceptance> entries) {
  DirectRegularWideFrontierLookup out;
  if (entries.empty()) return out;
  out.min_width = entries[0].state_count;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.min_width = std::min(out.min_width, entries[i].state_count);
    const glr::ParserGss& graph = entries[i].empty_acc_frontier;
    if (!graph.top()->is_interface()) continue;
    out.by_node.try_emplace(reinterpret_cast<std::uintptr_t>(graph.top()->interface().lower.get()),
                            static_cast<std::uint32_t>(i));
  }
  return out;
}

bool DenseAcceptanceRows::or_accepted_into(std::uint32_t tsid, std::span<const std::uint64_t> words,
                                           std::span<std::uint64_t> dense) const {
  if (tsid >= row_kinds->size()) return false;
  const std::uint8_t kind = (*row_kinds)[tsid];
  if (kind == kNone) return false;
  std::span<const std::uint64_t> row;
  if (kind == kAll) {
    row = *full_dense;
  } else {
    const std::uint64_t begin = std::uint64_t{tsid} * words_per_row;
    if (begin + words_per_row > rows->size()) return true;
    row = std::span<const std::uint64_t>(*rows).subspan(begin, words_per_row);
  }
  const std::size_t n = std::min({row.size(), words.size(), dense.size()});
  for (std::size_t i = 0; i < n; ++i) dense[i] |= row[i] & words[i];
  return true;
}

std::size_t acceptance_row_count(const StaticMaskTables& t) {
  std::size_t r = std::max<std::size_t>(1, t.internal_tsid_to_states.size());
  for (const std::uint32_t j : t.state_to_internal_tsid) r = std::max<std::size_t>(r, std::size_t{j} + 1);
  for (const std::uint32_t j : t.state_internal_tsids) r = std::max<std::size_t>(r, std::size_t{j} + 1);
  return r;
}

DirectRegularAcceptanceLists compute_direct_regular_acceptance(const Constraint& c, const StaticMaskTables& t) {
  DirectRegularAcceptanceLists out;
  if (c.template_parser || !c.direct_regular_automaton || t.packed_non_dwa_weights) return out;
  const glr::GLRTable& table = c.retained_table();
  if (table.num_rules != 0) return out;
  WeightLists lists;
  // A frontier only the compact table announces (no action leads to it)
  // serves the sparse runtime, which reads no action rows.
  if (uses_sparse_direct_regular_runtime(c)) {
    std::map<std::vector<std::uint32_t>, std::size_t> seen;
    for (const glr::DirectRegularWideFrontierDescriptor& d : table.direct_regular_wide_frontiers) {
      std::vector<std::uint32_t> frontier = d.target_states;
      std::sort(frontier.begin(), frontier.end());
      frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
      if (frontier.size() < kAcceptanceMinWidth || !within_automaton(frontier, *c.direct_regular_automaton) ||
          !seen.try_emplace(frontier, out.wide.size()).second) {
        continue;
      }
      DirectRegularWideFrontierAcceptance entry;
      entry.actionable_terminals = advance_union(table, frontier);
      entry.acceptance_parts = lists.intern(collect_weights(t, frontier, entry.actionable_terminals));
      entry.state_count = frontier.size();
      entry.frontier_states = std::make_shared<const std::vector<std::uint32_t>>(std::move(frontier));
      entry.advance_by_terminal = direct_regular_frontier_advances(c, entry.frontier_states);
      entry.empty_acc_frontier =
          direct_regular_dynamic_hot_frontier_summary(c, entry.frontier_states, entry.advance_by_terminal)
              .empty_acc_frontier;
      out.wide.push_back(std::move(entry));
    }
  }
  // The states that complete the most terminals, when that is 64 or more.
  const auto& completions = t.direct_regular_l1_complete_by_terminal;
  if (completions.empty()) return out;
  base::BitSet completable(std::uint64_t{table.num_terminals} + 1);
  for (const auto& [terminal, w] : completions) {
    if (terminal < completable.len()) completable.set(terminal);
  }
  std::vector<std::size_t> counts(table.advance.size(), 0);
  std::size_t most = 0;
  for (std::size_t s = 0; s < table.advance.size(); ++s) {
    counts[s] = table.advance[s].intersection(completable).count_ones();
    most = std::max(most, counts[s]);
  }
  if (most < kAcceptanceMinWidth) return out;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] != most) continue;
    const auto state = static_cast<std::uint32_t>(s);
    const base::BitSet terminals = table.advance[s].intersection(completable);
    out.parser_states.push_back({state, lists.intern(collect_weights(t, std::span(&state, 1), terminals)), {}});
  }
  return out;
}

SharedAcceptanceRows materialize_acceptance_parts_dense(std::span<const Weight> parts, std::uint64_t w64,
                                                        std::size_t r, const SharedWords& universe,
                                                        const DenseRowMap& cache) {
  if (w64 != 0 && r > std::numeric_limits<std::size_t>::max() / w64) {
    fail_internal_invariant("acceptance dense matrix size must fit usize");
  }
  Words rows(r * w64, 0);
  std::vector<std::uint8_t> kinds(r, DenseAcceptanceRows::kNone);
  for (const Weight& w : parts) {
    if (w.is_full()) {
      std::fill(kinds.begin(), kinds.end(), DenseAcceptanceRows::kAll);
      continue;
    }
    for (const weight::TsidMapEntry& e : w.range_entries()) {
      SharedWords words;
      if (const auto it = cache.find(e.set.get()); it != cache.end()) {
        words = it->second;
      } else {
        words = dense_words_from_runtime_token_set(RuntimeTokenSetRef::SharedSet{e.set.get()}, w64);
      }
      const std::size_t n = std::min<std::size_t>(words->size(), w64);
      for (std::uint64_t j = e.start; j <= e.end && j < r; ++j) {
        if (kinds[j] == DenseAcceptanceRows::kAll) continue;
        std::uint64_t* row = rows.data() + j * w64;
        for (std::size_t i = 0; i < n; ++i) row[i] |= (*words)[i];
        kinds[j] = DenseAcceptanceRows::kRow;
      }
    }
  }
  auto out = std::make_shared<DenseAcceptanceRows>();
  out->words_per_row = w64;
  out->rows = std::make_shared<const Words>(std::move(rows));
  out->row_kinds = std::make_shared<const std::vector<std::uint8_t>>(std::move(kinds));
  out->full_dense = universe;
  return out;
}

std::vector<SharedAcceptanceRows> materialize_direct_regular_acceptance_rows(
    const std::vector<SharedWeightList>& lists, std::uint64_t w64, std::size_t r, const SharedWords& universe,
    const DenseRowMap& cache) {
  std::vector<SharedAcceptanceRows> out;
  out.reserve(lists.size());
  absl::flat_hash_map<const std::vector<Weight>*, SharedAcceptanceRows> shared;
  for (const SharedWeightList& list : lists) {
    if (w64 == 0) {
      out.push_back(std::make_shared<const DenseAcceptanceRows>());
      continue;
    }
    SharedAcceptanceRows& rows = shared[list.get()];
    if (!rows) rows = materialize_acceptance_parts_dense(*list, w64, r, universe, cache);
    out.push_back(rows);
  }
  return out;
}

void install_direct_regular_acceptance(const Constraint& c, StaticMaskTables& t, DirectRegularAcceptanceTimes* times) {
  using Clock = std::chrono::steady_clock;
  const auto now = [&] { return times ? Clock::now() : Clock::time_point{}; };
  auto start = now();
  DirectRegularAcceptanceLists lists = compute_direct_regular_acceptance(c, t);
  if (times) times->lists_ms = ms_since(start);
  const std::uint64_t w64 = t.internal_token_dense_words;
  const std::size_t r = acceptance_row_count(t);
  std::vector<SharedWeightList> wide_parts, parser_parts;
  for (const auto& e : lists.wide) wide_parts.push_back(e.acceptance_parts);
  for (const auto& e : lists.parser_states) parser_parts.push_back(e.acceptance_parts);
  start = now();
  const auto wide_rows =
      materialize_direct_regular_acceptance_rows(wide_parts, w64, r, t.seed_universe_dense, t.weight_token_dense_masks);
  if (times) times->wide_dense_ms = ms_since(start);
  start = now();
  const auto parser_rows = materialize_direct_regular_acceptance_rows(parser_parts, w64, r, t.seed_universe_dense,
                                                                      t.weight_token_dense_masks);
  if (times) times->parser_dense_ms = ms_since(start);
  for (std::size_t i = 0; i < lists.wide.size(); ++i) lists.wide[i].dense_by_tsid = wide_rows[i];
  for (std::size_t i = 0; i < lists.parser_states.size(); ++i) lists.parser_states[i].dense_by_tsid = parser_rows[i];
  t.direct_regular_wide_frontier_lookup = DirectRegularWideFrontierLookup::of(lists.wide);
  t.direct_regular_wide_frontier_acceptance = std::move(lists.wide);
  t.direct_regular_parser_state_acceptance = std::move(lists.parser_states);
}

}  // namespace quenlor::runtime::static_mask
