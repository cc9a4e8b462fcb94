// Rows in three forms with copy-on-write, the DWA container and its
// whole-automaton operations: row sharing, statistics, conversion to an NWA
// and word evaluation.
#include "quenlor/weighted_automata/dwa.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "graph.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"

namespace quenlor::weighted_automata {
namespace {

constexpr std::size_t kParallelHashFrom = 4096;
constexpr std::size_t kMaxReservedGroups = 32768;

}  // namespace

PackedDwaTransitionRow::Components PackedDwaTransitionRow::components() const {
  QUENLOR_INVARIANT(pool != nullptr && pool->weights != nullptr, "packed DWA row without a pool");
  QUENLOR_INVARIANT(label_id < pool->labels.size() && target_id < pool->targets.size() &&
                        weight_id < pool->weight_ids.size(),
                    "packed DWA row component index out of range");
  Components c{pool->labels[label_id], pool->targets[target_id], pool->weight_ids[weight_id], pool->weights.get()};
  QUENLOR_INVARIANT(c.labels.size() == c.targets.size() && c.labels.size() == c.weight_ids.size(),
                    "packed DWA row components differ in length");
  return c;
}

std::size_t PackedDwaTransitionRow::len() const {
  QUENLOR_INVARIANT(pool != nullptr && label_id < pool->labels.size(), "packed DWA row component index out of range");
  return pool->labels[label_id].size();
}

const DwaRowMap& PackedDwaTransitionRow::map() const {
  return materialized.get_or_init([&] {
    QUENLOR_INVARIANT(pool != nullptr && pool->weights != nullptr, "packed DWA row without a pool");
    QUENLOR_INVARIANT(label_id < pool->labels.size() && target_id < pool->targets.size() &&
                          weight_id < pool->weight_ids.size(),
                      "packed DWA row component index out of range");
    const auto& labels = pool->labels[label_id];
    const auto& targets = pool->targets[target_id];
    const auto& ids = pool->weight_ids[weight_id];
    const std::vector<Weight>& weights = *pool->weights;
    // The components are walked together up to the shortest; a repeated
    // label keeps its later entry.
    DwaRowMap map;
    const std::size_t n = std::min({labels.size(), targets.size(), ids.size()});
    for (std::size_t i = 0; i < n; ++i) {
      QUENLOR_INVARIANT(ids[i] < weights.size(), "packed DWA row weight index out of range");
      map.insert_or_assign(labels[i], DwaArc{targets[i], weights[ids[i]]});
    }
    return map;
  });
}

std::optional<DwaEntry> DwaTransitionEntries::next() {
  if (packed_) {
    if (index_ >= packed_->labels.size()) return std::nullopt;
    const std::size_t i = index_++;
    QUENLOR_INVARIANT(packed_->weight_ids[i] < packed_->weights->size(), "packed DWA row weight index out of range");
    QUENLOR_INVARIANT(i == 0 || packed_->labels[i - 1] < packed_->labels[i],
                      "packed DWA row labels are not strictly increasing");
    return DwaEntry{packed_->labels[i], packed_->targets[i], &(*packed_->weights)[packed_->weight_ids[i]]};
  }
  if (it_ == end_) return std::nullopt;
  const auto& [label, arc] = *it_++;
  return DwaEntry{label, arc.target, &arc.weight};
}

const DwaRowMap& DwaTransitionMap::view() const {
  switch (row_.index()) {
    case 0:
      return std::get<0>(row_);
    case 1:
      return *std::get<1>(row_);
    default:
      return std::get<2>(row_)->map();
  }
}

DwaRowMap& DwaTransitionMap::write() {
  if (row_.index() == 1) {
    std::shared_ptr<DwaRowMap> shared = std::move(std::get<1>(row_));
    row_.emplace<0>();
    if (shared.use_count() == 1) {
      // Sole holder: nobody else can observe the map, so it is taken over.
      std::get<0>(row_) = std::move(*shared);
    } else {
      std::get<0>(row_) = *shared;
    }
  } else if (row_.index() == 2) {
    std::shared_ptr<const PackedDwaTransitionRow> packed = std::move(std::get<2>(row_));
    row_.emplace<0>(packed->map());
  }
  return std::get<0>(row_);
}

std::size_t DwaTransitionMap::len() const {
  switch (row_.index()) {
    case 0:
      return std::get<0>(row_).size();
    case 1:
      return std::get<1>(row_)->size();
    default:
      return std::get<2>(row_)->len();
  }
}

DwaTransitionEntries DwaTransitionMap::entries() const {
  DwaTransitionEntries out;
  if (row_.index() == 2) {
    out.packed_ = std::get<2>(row_)->components();
  } else {
    const DwaRowMap& map = view();
    out.it_ = map.begin();
    out.end_ = map.end();
  }
  return out;
}

bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b) {
  if (a.row_.index() == 2 && b.row_.index() == 2 && std::get<2>(a.row_) == std::get<2>(b.row_)) return true;
  return a.view() == b.view();
}

bool operator==(const DWAState& a, const DWAState& b) {
  return a.transitions == b.transitions && a.final_weight == b.final_weight;
}

std::uint64_t dwa_row_hash(const DwaTransitionMap& row) {
  const DwaRowMap& map = row.view();
  weight::FxHasher h;
  h.add(map.size());
  for (const auto& [label, arc] : map) {
    h.add(static_cast<std::uint32_t>(label)).add(arc.target).add(arc.weight.ptr_key());
  }
  return h.finish();
}

DWA::DWA() { states.emplace_back(); }

std::uint32_t DWA::add_state() {
  states.emplace_back();
  return static_cast<std::uint32_t>(states.size() - 1);
}

void DWA::add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target, Weight weight) {
  invalidate_graph_caches();
  if (source >= states.size()) return;
  states[source].transitions.write().insert_or_assign(label, DwaArc{target, std::move(weight)});
}

void DWA::set_final_weight(std::uint32_t state, Weight weight) {
  if (state < states.size()) states[state].final_weight = std::move(weight);
}

void DWA::invalidate_graph_caches() {
  transition_count_cache_.reset();
  acyclic_cache_.reset();
}

std::size_t DWA::num_transitions() const {
  return transition_count_cache_.get_or_init([&] {
    std::size_t n = 0;
    for (const DWAState& s : states) n += s.transitions.len();
    return n;
  });
}

bool DWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([&] { return compute_is_acyclic(); });
}

bool DWA::compute_is_acyclic() const {
  return kahn_acyclic(states.size(), [&](std::uint32_t state, auto&& visit) {
    for (const auto& [label, arc] : states[state].transitions.view()) visit(arc.target);
  });
}

DWA DWA::share_exact_transition_rows_owned() && {
  const std::size_t n = states.size();
  if (shared_transition_rows || n <= 1) return std::move(*this);
  std::vector<std::uint64_t> hashes(n);
  if (n >= kParallelHashFrom && fork_safe::max_concurrency() >= 2) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) hashes[i] = dwa_row_hash(states[i].transitions);
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) hashes[i] = dwa_row_hash(states[i].transitions);
  }
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::shared_ptr<DwaRowMap>, 1>> groups;
  groups.reserve(std::min(n, kMaxReservedGroups));
  for (std::size_t i = 0; i < n; ++i) {
    DwaTransitionMap& row = states[i].transitions;
    if (row.form() != DwaTransitionMap::Form::kOwned) continue;
    DwaRowMap own = std::move(row.write());
    auto& list = groups[hashes[i]];
    auto same = std::find_if(list.begin(), list.end(), [&](const auto& m) { return *m == own; });
    if (same != list.end()) {
      row = DwaTransitionMap(*same);
    } else {
      list.push_back(std::make_shared<DwaRowMap>(std::move(own)));
      row = DwaTransitionMap(list.back());
    }
  }
  shared_transition_rows = true;
  return std::move(*this);
}

void InternedRangeCounter::add(const Weight& w) {
  if (!weights_.insert(w.ptr_key()).second) return;
  const auto entries = w.range_entries();
  total_ += entries.size();
  for (const weight::TsidMapEntry& e : entries) {
    if (sets_.insert(e.set.get()).second) total_ += e.set->range_count();
  }
}

DwaStats DWA::stats() const {
  DwaStats out;
  InternedRangeCounter ranges;
  absl::flat_hash_set<std::uint32_t> targets;
  for (const DWAState& s : states) {
    targets.clear();
    if (s.final_weight) ranges.add(*s.final_weight);
    for (const auto& [label, arc] : s.transitions.view()) {
      targets.insert(arc.target);
      ranges.add(arc.weight);
    }
    out.distinct_targets += targets.size();
  }
  out.interned_ranges = ranges.total();
  out.transitions = num_transitions();
  out.states = states.size();
  return out;
}

NWA DWA::to_nwa() const {
  std::vector<NWAState> out;
  out.reserve(states.size());
  for (const DWAState& s : states) {
    NWAState& copy = out.emplace_back();
    copy.final_weight = s.final_weight;
    for (const auto& [label, arc] : s.transitions.view()) copy.transitions[label].push_back({arc.target, arc.weight});
  }
  return NWA(std::move(out), {start_state});
}

Weight DWA::eval_word(absl::Span<const std::int32_t> word) const {
  Weight acc = Weight::all();
  std::uint32_t s = start_state;
  for (std::int32_t label : word) {
    if (s >= states.size()) return Weight::empty();
    const DwaRowMap& row = states[s].transitions.view();
    auto it = row.find(label);
    if (it == row.end()) return Weight::empty();
    acc = acc.intersection(it->second.weight);
    s = it->second.target;
  }
  if (s >= states.size() || !states[s].final_weight) return Weight::empty();
  return acc.intersection(*states[s].final_weight);
}

}  // namespace quenlor::weighted_automata
