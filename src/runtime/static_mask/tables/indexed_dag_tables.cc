#include "runtime/static_mask/tables/indexed_dag_tables.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "runtime/static_mask/tables/static_tables.h"

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::runtime::static_mask {
namespace {

template <typename F>
void for_each_index(std::size_t n, F&& f) {
  if (fork_safe::max_concurrency() <= 1 || n < 2) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  fork_safe::parallel_for(std::size_t{0}, n, [&](std::size_t i) { f(i); });
}

// A weight's masks: one dense vector per token set, shared by the runs that
// hold the set.
IndexedDagDenseTransitionMasks masks_of(const weight::Weight& w, std::size_t words) {
  IndexedDagDenseTransitionMasks out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  absl::flat_hash_map<const weight::TokenSet*, IndexedDagDenseMask> by_set;
  for (const weight::TsidMapEntry& e : w.range_entries()) {
    auto [it, fresh] = by_set.try_emplace(e.set.get());
    if (fresh) {
      it->second = IndexedDagDenseMask::of_words(
          dense_words_from_runtime_token_set(RuntimeTokenSetRef::SharedSet{e.set.get()}, words));
    }
    if (it->second.kind == IndexedDagDenseMask::Kind::Empty) continue;
    out.runs.push_back({e.start, e.end, it->second});
  }
  return out;
}

}  // namespace

IndexedDagDenseMask IndexedDagDenseMask::of_words(SharedWords words) {
  if (!words) return empty();
  const Words& w = *words;
  std::size_t first = 0;
  while (first < w.size() && w[first] == 0) ++first;
  if (first == w.size()) return empty();
  std::size_t last = w.size() - 1;
  while (w[last] == 0) --last;
  return {Kind::Dense, std::move(words), static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last + 1)};
}

IndexedDagDenseMask IndexedDagDenseTransitionMasks::for_tsid(std::uint32_t tsid) const {
  if (full) return IndexedDagDenseMask::full();
  auto it = std::upper_bound(runs.begin(), runs.end(), tsid, [](std::uint32_t t, const Run& r) { return t < r.first; });
  if (it == runs.begin()) return IndexedDagDenseMask::empty();
  --it;
  return tsid <= it->last ? it->mask : IndexedDagDenseMask::empty();
}

const IndexedDagDenseTransition* IndexedDagDenseTransitionRow::find(std::int32_t label) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), label,
                             [](const auto& e, std::int32_t l) { return e.first < l; });
  return it != entries.end() && it->first == label ? &it->second : nullptr;
}

std::size_t internal_tsid_count(const StaticMaskTables& t) {
  if (!t.internal_tsid_to_states.empty()) return t.internal_tsid_to_states.size();
  std::size_t n = 0;
  for (const std::uint32_t tsid : t.state_to_internal_tsid) {
    if (tsid != 0xFFFFFFFFu) n = std::max<std::size_t>(n, std::size_t{tsid} + 1);
  }
  for (const std::uint32_t tsid : t.state_internal_tsids) n = std::max<std::size_t>(n, std::size_t{tsid} + 1);
  return n;
}

std::shared_ptr<const IndexedDagDenseTables> compute_indexed_dag_dense_tables(const StaticMaskTables& t,
                                                                              std::size_t* transitions) {
  if (t.packed_parser_dwa || !t.parser_dwa) return nullptr;
  const weighted_automata::DWA& dwa = *t.parser_dwa;
  const std::size_t words = t.internal_token_dense_words;
  // Distinct weights in order of first use, each converted once.
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> weight_index;
  std::vector<const weight::Weight*> weights;
  auto note = [&](const weight::Weight& w) {
    if (weight_index.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(weights.size())).second) {
      weights.push_back(&w);
    }
  };
  std::size_t visited = 0;
  for (const auto& state : dwa.states) {
    for (const auto& [label, arc] : state.transitions.view()) {
      note(arc.weight);
      ++visited;
    }
    if (state.final_weight) note(*state.final_weight);
  }
  if (t.parser_start_final_override) note(*t.parser_start_final_override);
  std::vector<SharedTransitionMasks> converted(weights.size());
  for_each_index(weights.size(), [&](std::size_t i) {
    converted[i] = std::make_shared<const IndexedDagDenseTransitionMasks>(masks_of(*weights[i], words));
  });
  auto masks = [&](const weight::Weight& w) { return converted[weight_index.at(w.ptr_key())]; };
  auto out = std::make_shared<IndexedDagDenseTables>();
  out->transitions.resize(dwa.states.size());
  out->finals.resize(dwa.states.size());
  for_each_index(dwa.states.size(), [&](std::size_t s) {
    const auto& state = dwa.states[s];
    auto& row = out->transitions[s].entries;
    for (const auto& [label, arc] : state.transitions.view()) {
      row.push_back({label, IndexedDagDenseTransition{arc.target, masks(arc.weight)}});
    }
    if (state.final_weight) out->finals[s] = masks(*state.final_weight);
  });
  // The walks read the start state's final through its override, at every
  // visit of the start state.
  if (const auto& o = t.parser_start_final_override; o && dwa.start_state < out->finals.size()) {
    out->finals[dwa.start_state] = o->is_empty() ? nullptr : masks(*o);
  }
  if (transitions != nullptr) *transitions = visited;
  return out;
}

}  // namespace quenlor::runtime::static_mask
