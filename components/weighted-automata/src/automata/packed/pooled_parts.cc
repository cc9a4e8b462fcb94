// Pooling of a DWA's rows, weights and token sets.
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/weighted_automata/packed_pooled.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "automata/packed/pool_sizing.h"
#include "automata/switches.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace quenlor::weighted_automata {
namespace {

constexpr std::size_t kParallelRowKeysFrom = 4096;
constexpr std::size_t kParallelMaterializeFrom = 256;
// Row index per state and the representative state of each row.
void row_classes(const DWA& dwa, std::vector<std::uint32_t>& row_of, std::vector<std::uint32_t>& reps) {
  const std::size_t n = dwa.states.size();
  row_of.resize(n);
  if (dwa.shared_transition_rows) {
    absl::flat_hash_map<std::uint64_t, std::uint32_t> ids;
    ids.reserve(std::min(n, kMaxReservedSlots));
    for (std::size_t s = 0; s < n; ++s) {
      const DwaTransitionMap& row = dwa.states[s].transitions;
      if (row.form() == DwaTransitionMap::Form::kOwned) {
        row_of[s] = static_cast<std::uint32_t>(reps.size());
        reps.push_back(static_cast<std::uint32_t>(s));
        continue;
      }
      auto [it, fresh] = ids.try_emplace(row_identity(row), static_cast<std::uint32_t>(reps.size()));
      if (fresh) reps.push_back(static_cast<std::uint32_t>(s));
      row_of[s] = it->second;
    }
    return;
  }
  std::vector<std::uint64_t> keys(n);
  auto key_of = [&](std::size_t s) {
    const DwaTransitionMap& row = dwa.states[s].transitions;
    return row.form() == DwaTransitionMap::Form::kOwned ? dwa_row_hash(row) : row_identity(row);
  };
  if (n >= kParallelRowKeysFrom && pool_is_parallel()) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) keys[s] = key_of(s);
    });
  } else {
    for (std::size_t s = 0; s < n; ++s) keys[s] = key_of(s);
  }
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> classes;
  classes.reserve(std::min(n, kMaxReservedSlots));
  for (std::size_t s = 0; s < n; ++s) {
    auto& list = classes[keys[s]];
    const DwaTransitionMap& row = dwa.states[s].transitions;
    auto same = std::find_if(list.begin(), list.end(),
                             [&](std::uint32_t r) { return dwa.states[reps[r]].transitions == row; });
    if (same != list.end()) {
      row_of[s] = *same;
    } else {
      row_of[s] = static_cast<std::uint32_t>(reps.size());
      list.push_back(row_of[s]);
      reps.push_back(static_cast<std::uint32_t>(s));
    }
  }
}

}  // namespace

std::uintptr_t row_identity(const DwaTransitionMap& row) {
  if (const DwaRowMap* m = row.shared_map()) return reinterpret_cast<std::uintptr_t>(m);
  return reinterpret_cast<std::uintptr_t>(row.packed_row());
}

RawWeightPoolEntry materialize_weight(const Weight& w) {
  RawWeightPoolEntry out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  const auto entries = w.range_entries();
  out.entries.reserve(entries.size());
  for (const weight::TsidMapEntry& e : entries) out.entries.push_back({e.start, e.end, e.set});
  return out;
}

PackedPooledParts packed_pooled_parts(const DWA& dwa) {
  const bool profile = PackedSettings::read().profile_serialization;
  const auto t_total = std::chrono::steady_clock::now();
  PackedPooledParts out;
  for (const DWAState& s : dwa.states) out.transition_count += s.transitions.len();

  auto t = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> row_of, reps;
  row_classes(dwa, row_of, reps);
  const double row_classes_ms = ms_since(t);

  t = std::chrono::steady_clock::now();
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> weight_ids;
  weight_ids.reserve(std::min(out.transition_count + dwa.states.size(), kMaxReservedSlots));
  std::vector<const Weight*> weights;
  auto weight_id = [&](const Weight& w) {
    auto [it, fresh] = weight_ids.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(weights.size()));
    if (fresh) weights.push_back(&w);
    return it->second;
  };
  std::size_t entries_total = 0;
  out.rows.resize(reps.size());
  for (std::size_t r = 0; r < reps.size(); ++r) {
    const DwaTransitionMap& row = dwa.states[reps[r]].transitions;
    std::vector<PooledRowEntry>& dst = out.rows[r];
    dst.reserve(row.len());
    auto it = row.entries();
    while (auto e = it.next()) dst.push_back({e->label, e->target, weight_id(*e->weight)});
    entries_total += dst.size();
  }
  const double transition_rows_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  std::size_t finals = 0;
  out.states.reserve(dwa.states.size());
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    PooledStateRecord rec{row_of[s], false, 0xFFFFFFFFu};
    if (const auto& f = dwa.states[s].final_weight) {
      rec.has_final = true;
      rec.final_weight = weight_id(*f);
      ++finals;
    }
    out.states.push_back(rec);
  }
  const double state_rows_ms = ms_since(t);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][dwa_weight_discovery_split] transition_rows_ms=%.3f state_rows_ms=%.3f "
                 "transition_entries=%zu final_weights=%zu\n",
                 transition_rows_ms, state_rows_ms, entries_total, finals);
  }

  t = std::chrono::steady_clock::now();
  std::vector<RawWeightPoolEntry> raw(weights.size());
  if (weights.size() >= kParallelMaterializeFrom && pool_is_parallel()) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, weights.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) raw[i] = materialize_weight(*weights[i]);
                      });
  } else {
    for (std::size_t i = 0; i < weights.size(); ++i) raw[i] = materialize_weight(*weights[i]);
  }
  const double materialize_ms = ms_since(t);

  t = std::chrono::steady_clock::now();
  absl::flat_hash_map<const weight::TokenSet*, std::uint32_t> set_ids;
  set_ids.reserve(std::min(weights.size() * 2, kMaxReservedSlots));
  out.weights.resize(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    WeightPoolEntry& dst = out.weights[i];
    dst.full = raw[i].full;
    dst.entries.reserve(raw[i].entries.size());
    for (RawWeightPoolEntry::Range& e : raw[i].entries) {
      auto [it, fresh] = set_ids.try_emplace(e.set.get(), static_cast<std::uint32_t>(out.token_sets.size()));
      if (fresh) out.token_sets.push_back(std::move(e.set));
      dst.entries.push_back({e.first_tsid, e.last_tsid, it->second});
    }
  }
  const double intern_ms = ms_since(t);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][dwa_pooled_parts] row_classes_ms=%.3f weight_discovery_ms=%.3f "
                 "weight_materialize_ms=%.3f token_set_intern_ms=%.3f total_ms=%.3f unique_rows=%zu weights=%zu "
                 "token_sets=%zu\n",
                 row_classes_ms, transition_rows_ms + state_rows_ms, materialize_ms, intern_ms, ms_since(t_total),
                 out.rows.size(), out.weights.size(), out.token_sets.size());
  }
  return out;
}

}  // namespace quenlor::weighted_automata
