// Determinization of weighted group DFAs into one bundle DWA, and the cached
// unions of group weights it needs.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <deque>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "clock.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_bundle.h"

namespace quenlor::parser_dwa::templates::compile_bundle {

const DFA& BundleGroupDfa::dfa() const {
  switch (rep_.index()) {
    case 0:
      return *std::get<0>(rep_);
    case 1:
      return *std::get<1>(rep_);
    default:
      return std::get<2>(rep_);
  }
}

// ---- Cached subset unions -------------------------------------------------

GroupSet GroupSet::over(std::size_t n) {
  GroupSet s;
  s.bits.assign((n + 63) / 64, 0);
  return s;
}

void GroupSet::insert(std::uint32_t group) {
  bits[group / 64] |= std::uint64_t{1} << (group % 64);
  members.push_back(group);
}

void GroupSet::clear() {
  std::fill(bits.begin(), bits.end(), 0);
  members.clear();
}

namespace {

// Entry m is the union of the weights whose bit is set in m.
std::vector<Weight> subset_table(absl::Span<const Weight> weights) {
  std::vector<Weight> table(std::size_t{1} << weights.size(), Weight::empty());
  for (std::size_t m = 1; m < table.size(); ++m) {
    table[m] = table[m & (m - 1)].union_with(weights[std::countr_zero(m)]);
  }
  return table;
}

}  // namespace

std::vector<std::vector<Weight>> build_subset_block_unions(absl::Span<const Weight> weights, std::size_t n) {
  std::vector<std::vector<Weight>> blocks;
  for (std::size_t base = 0; base < n; base += 8) {
    blocks.push_back(subset_table(weights.subspan(base, std::min<std::size_t>(8, n - base))));
  }
  return blocks;
}

SubsetUnionIndex::SubsetUnionIndex(absl::Span<const Weight> weights, std::size_t n)
    : block_unions(build_subset_block_unions(weights, n)) {
  leaf_base = n < 2 ? 1 : std::bit_ceil(n);
  range_tree.assign(2 * leaf_base, Weight::empty());
  for (std::size_t i = 0; i < n; ++i) range_tree[leaf_base + i] = weights[i];
  for (std::size_t j = leaf_base - 1; j >= 1; --j) range_tree[j] = range_tree[2 * j].union_with(range_tree[2 * j + 1]);
}

std::vector<Weight> SubsetUnionIndex::parts(const GroupSet& set) const {
  std::vector<Weight> blocks;
  for (std::size_t b = 0; b < block_unions.size(); ++b) {
    const std::size_t bit = 8 * b;
    const std::size_t m = (set.bits[bit / 64] >> (bit % 64)) & 0xFF;
    if (m == 0) continue;
    if (m >= block_unions[b].size()) throw InternalInvariantViolation("subset union block index out of range");
    blocks.push_back(block_unions[b][m]);
  }
  std::vector<Weight> ranges;
  auto take = [&](std::size_t i) {
    if (!range_tree[i].is_empty()) ranges.push_back(range_tree[i]);
  };
  for (std::size_t w = 0; w < set.bits.size(); ++w) {
    std::uint64_t word = set.bits[w];
    while (word != 0) {
      const int start = std::countr_zero(word);
      const int len = std::countr_one(word >> start);
      word &= len + start >= 64 ? 0 : ~std::uint64_t{0} << (start + len);
      std::size_t lo = leaf_base + 64 * w + start, hi = leaf_base + 64 * w + start + len;
      if (hi > range_tree.size()) throw InternalInvariantViolation("subset union group index out of range");
      while (hi > lo) {
        if (lo & 1) take(lo++);
        if (hi & 1) take(--hi);
        lo /= 2;
        hi /= 2;
      }
    }
  }
  return ranges.size() < blocks.size() ? ranges : blocks;
}

Weight SubsetUnionIndex::query(const GroupSet& set) const { return Weight::union_all(parts(set)); }

Weight cached_subset_union(SubsetUnionCache& cache, const GroupSet& set, absl::Span<const Weight> weights,
                           std::size_t n, const SubsetUnionIndex* index, const SingleStateEntries* single_state) {
  const std::size_t k = set.members.size();
  for (std::uint32_t g : set.members) {
    if (g >= n) throw InternalInvariantViolation("subset union group index out of range");
  }
  if (k == 1) return weights[set.members[0]];
  if (k == 0) return Weight::empty();
  if (!cache.empty()) {
    if (auto it = cache.find(set.bits); it != cache.end()) return it->second;
  }
  Weight out;
  if (single_state != nullptr) {
    SingleStateEntries entries;
    for (std::uint32_t g : set.members) entries.push_back((*single_state)[g]);
    out = Weight::union_single_tsid_shared_entries(entries);
  } else if (k >= 8 && index != nullptr) {
    out = index->query(set);
  } else {
    std::vector<const Weight*> refs;
    for (std::uint32_t g : set.members) refs.push_back(&weights[g]);
    out = Weight::union_all(refs);
  }
  cache.emplace(set.bits, out);
  return out;
}

// ---- Bundle-group determinization -----------------------------------------

void collect_label_targets(absl::Span<const BundleGroup> groups, const SubsetKey& key, LabelTargets& out) {
  out.clear();
  for (const auto& [g, s] : key) {
    if (g >= groups.size()) throw InternalInvariantViolation("bundle subset key names an unknown group");
    const DFA& dfa = groups[g].dfa.dfa();
    if (s >= dfa.states.size()) throw InternalInvariantViolation("bundle subset key names an unknown DFA state");
    for (const auto& [label, target] : dfa.states[s].transitions) out.push_back({label, g, target});
  }
  std::sort(out.begin(), out.end(), [](const LabelTarget& a, const LabelTarget& b) {
    return a.label != b.label ? a.label < b.label : a.group < b.group;
  });
}

namespace {

using PairKey = std::pair<std::uint32_t, std::uint32_t>;

std::uint32_t group_count(absl::Span<const BundleGroup> groups) {
  if (groups.size() > 0xFFFFFFFFu) {
    throw InternalInvariantViolation(absl::StrFormat("%u exceeds u32::MAX (bundle group id)", groups.size()));
  }
  return static_cast<std::uint32_t>(groups.size());
}

bool accepting(absl::Span<const BundleGroup> groups, std::uint32_t g, std::uint32_t s) {
  return groups[g].dfa.dfa().states[s].is_accepting;
}

// The subset states of one determinization: one-pair keys in their own table.
class SubsetStates {
 public:
  // The state of `key`, and whether it is new.
  std::pair<std::uint32_t, bool> find_or_add(const SubsetKey& key, std::uint32_t next) {
    if (key.size() == 1) {
      auto [it, fresh] = pairs_.try_emplace(key[0], next);
      return {it->second, fresh};
    }
    auto [it, fresh] = lists_.try_emplace(key, next);
    return {it->second, fresh};
  }

 private:
  absl::flat_hash_map<PairKey, std::uint32_t> pairs_;
  absl::flat_hash_map<SubsetKey, std::uint32_t> lists_;
};

SubsetKey start_key(absl::Span<const BundleGroup> groups) {
  SubsetKey key;
  for (std::uint32_t g = 0; g < groups.size(); ++g) key.emplace_back(g, groups[g].dfa.dfa().start_state);
  return key;
}

struct ScannedEdge {
  SubsetKey successor;
  std::int32_t label;
  GroupSet set;
};
struct ScannedState {
  GroupSet final_set;
  std::vector<ScannedEdge> edges;
};

// The final groups and the label runs of one subset key.
void scan_state(absl::Span<const BundleGroup> groups, const SubsetKey& key, LabelTargets& scratch,
                ScannedState& out) {
  const std::size_t n = groups.size();
  out.final_set = GroupSet::over(n);
  for (const auto& [g, s] : key) {
    if (accepting(groups, g, s)) out.final_set.insert(g);
  }
  out.edges.clear();
  collect_label_targets(groups, key, scratch);
  for (std::size_t i = 0; i < scratch.size();) {
    ScannedEdge& edge = out.edges.emplace_back();
    edge.label = scratch[i].label;
    edge.set = GroupSet::over(n);
    for (; i < scratch.size() && scratch[i].label == edge.label; ++i) {
      edge.set.insert(scratch[i].group);
      edge.successor.emplace_back(scratch[i].group, scratch[i].target);
    }
  }
}

// Breadth-first subset construction; `union_of` gives the weight of a group
// set (and is told whether the set is a final set). Serial, so the
// numbering is the order of discovery. With `profile`, steps are timed.
template <typename UnionOf>
DWA subset_construction(absl::Span<const BundleGroup> groups, UnionOf&& union_of,
                        DeterminizeBundleProfile* profile = nullptr) {
  auto now = [&] { return profile ? Clock::now() : Clock::time_point{}; };
  auto add = [&](double DeterminizeBundleProfile::*field, Clock::time_point t) {
    if (profile) profile->*field += ms_since(t);
  };
  DWA dwa;
  SubsetStates table;
  std::deque<std::pair<std::uint32_t, SubsetKey>> queue;
  SubsetKey start = start_key(groups);
  table.find_or_add(start, 0);
  queue.emplace_back(0, std::move(start));
  LabelTargets scratch;
  ScannedState scanned;
  while (!queue.empty()) {
    Clock::time_point t = now();
    auto [q, key] = std::move(queue.front());
    queue.pop_front();
    add(&DeterminizeBundleProfile::det_pop_ms, t);
    if (profile) ++profile->det_states;
    t = now();
    scan_state(groups, key, scratch, scanned);
    add(&DeterminizeBundleProfile::det_collect_labels_ms, t);
    t = now();
    if (Weight w = union_of(scanned.final_set, true); !w.is_empty()) dwa.set_final_weight(q, std::move(w));
    add(&DeterminizeBundleProfile::det_final_ms, t);
    for (ScannedEdge& edge : scanned.edges) {
      if (profile) {
        ++profile->det_labels;
        profile->det_edge_subset_total += edge.set.members.size();
        profile->det_edge_subset_max = std::max<std::uint64_t>(profile->det_edge_subset_max, edge.set.members.size());
      }
      t = now();
      Weight w = union_of(edge.set, false);
      add(&DeterminizeBundleProfile::det_edge_weight_ms, t);
      if (w.is_empty()) continue;
      t = now();
      auto [target, fresh] = table.find_or_add(edge.successor, static_cast<std::uint32_t>(dwa.states.size()));
      if (fresh) {
        dwa.add_state();
        queue.emplace_back(target, std::move(edge.successor));
      }
      add(&DeterminizeBundleProfile::det_lookup_ms, t);
      t = now();
      dwa.add_transition(q, edge.label, target, std::move(w));
      add(&DeterminizeBundleProfile::det_add_transition_ms, t);
      if (profile) ++profile->det_transitions;
    }
  }
  return dwa;
}

std::uint32_t mask_of(const GroupSet& set) { return static_cast<std::uint32_t>(set.bits.empty() ? 0 : set.bits[0]); }

std::vector<Weight> group_weights(absl::Span<const BundleGroup> groups) {
  std::vector<Weight> out;
  out.reserve(groups.size());
  for (const BundleGroup& g : groups) out.push_back(g.weight);
  return out;
}

DWA determinize_default(absl::Span<const BundleGroup> groups, DeterminizeBundleProfile* profile,
                        const Settings& settings) {
  const std::size_t n = groups.size();
  const std::vector<Weight> weights = group_weights(groups);
  std::optional<SingleStateEntries> single_state(std::in_place);
  for (const Weight& w : weights) {
    auto entry = w.single_tsid_shared_entry();
    if (!entry) {
      single_state.reset();
      break;
    }
    single_state->push_back(std::move(*entry));
  }
  std::optional<SubsetUnionIndex> index;
  if (settings.template_bundle_subset_union_index_enabled) index.emplace(weights, n);
  SubsetUnionCache cache;
  DWA dwa = subset_construction(
      groups,
      [&](const GroupSet& set, bool final_set) {
        if (profile && !final_set) {
          const bool hit = cache.contains(set.bits);
          ++(hit ? profile->det_edge_cache_hits : profile->det_edge_cache_misses);
          (hit ? profile->edge_cache_hit_set_sizes : profile->edge_cache_miss_set_sizes) += set.members.size();
        }
        return cached_subset_union(cache, set, weights, n, index ? &*index : nullptr,
                                   single_state ? &*single_state : nullptr);
      },
      profile);
  if (profile) profile->union_cache_entries = cache.size();
  return dwa;
}

// Fixed-size keys for up to 8 groups: slot i is group i's DFA state or
// kAbsent. `emit` receives the states in order of discovery.
constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
using FixedKey = std::array<std::uint32_t, 8>;

struct FixedKeyHash {
  std::size_t operator()(const FixedKey& k) const { return absl::HashOf(k); }
};

template <typename Sink>
void fixed_key_construction(absl::Span<const BundleGroup> groups, const std::vector<Weight>& table, Sink& sink) {
  const std::size_t n = groups.size();
  FixedKey start;
  start.fill(kAbsent);
  for (std::size_t i = 0; i < n; ++i) start[i] = groups[i].dfa.dfa().start_state;
  absl::flat_hash_map<FixedKey, std::uint32_t, FixedKeyHash> states;
  states.emplace(start, 0);
  std::deque<std::pair<std::uint32_t, FixedKey>> queue{{0, start}};
  LabelTargets triples;
  while (!queue.empty()) {
    const auto [q, key] = queue.front();
    queue.pop_front();
    std::uint32_t final_mask = 0;
    triples.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (key[i] == kAbsent) continue;
      const DFA& dfa = groups[i].dfa.dfa();
      if (key[i] >= dfa.states.size()) throw InternalInvariantViolation("bundle subset key names an unknown DFA state");
      if (dfa.states[key[i]].is_accepting) final_mask |= 1u << i;
      for (const auto& [label, target] : dfa.states[key[i]].transitions) triples.push_back({label, i, target});
    }
    std::sort(triples.begin(), triples.end(), [](const LabelTarget& a, const LabelTarget& b) {
      return a.label != b.label ? a.label < b.label : a.group < b.group;
    });
    if (final_mask != 0 && !table[final_mask].is_empty()) sink.set_final(q, table[final_mask]);
    for (std::size_t i = 0; i < triples.size();) {
      const std::int32_t label = triples[i].label;
      FixedKey next;
      next.fill(kAbsent);
      std::uint32_t mask = 0;
      for (; i < triples.size() && triples[i].label == label; ++i) {
        next[triples[i].group] = triples[i].target;
        mask |= 1u << triples[i].group;
      }
      if (table[mask].is_empty()) continue;
      auto [it, fresh] = states.try_emplace(next, sink.next_state());
      if (fresh) {
        sink.add_state();
        queue.emplace_back(it->second, next);
      }
      sink.add_edge(q, label, it->second, table[mask]);
    }
  }
}

struct DwaSink {
  DWA dwa;
  std::uint32_t next_state() const { return static_cast<std::uint32_t>(dwa.states.size()); }
  void add_state() { dwa.add_state(); }
  void set_final(std::uint32_t q, const Weight& w) { dwa.set_final_weight(q, w); }
  void add_edge(std::uint32_t q, std::int32_t label, std::uint32_t t, const Weight& w) {
    dwa.add_transition(q, label, t, w);
  }
};

struct NwaSink {
  std::vector<weighted_automata::NWAState> states = std::vector<weighted_automata::NWAState>(1);
  std::uint32_t next_state() const {
    if (states.size() > 0xFFFFFFFFu) {
      throw InternalInvariantViolation(absl::StrFormat("%u exceeds u32::MAX (bundle NWA state id)", states.size()));
    }
    return static_cast<std::uint32_t>(states.size());
  }
  void add_state() { states.emplace_back(); }
  void set_final(std::uint32_t q, const Weight& w) { states[q].final_weight = w; }
  void add_edge(std::uint32_t q, std::int32_t label, std::uint32_t t, const Weight& w) {
    states[q].transitions[label] = {{t, w}};
  }
};

// Waves of the frontier are scanned on the pool; every table and DWA update
// happens serially in frontier order, so the numbering matches the serial
// construction.
DWA determinize_parallel_small(absl::Span<const BundleGroup> groups, const Settings& settings) {
  const Clock::time_point start_clock = Clock::now();
  const std::vector<Weight> table = subset_table(group_weights(groups));
  DWA dwa;
  SubsetStates states;
  std::vector<std::pair<std::uint32_t, SubsetKey>> frontier;
  frontier.emplace_back(0, start_key(groups));
  states.find_or_add(frontier[0].second, 0);
  std::uint64_t waves = 0, max_frontier = 0;
  std::vector<ScannedState> scanned;
  while (!frontier.empty()) {
    ++waves;
    max_frontier = std::max<std::uint64_t>(max_frontier, frontier.size());
    scanned.resize(frontier.size());
    fork_safe::parallel_for(std::size_t{0}, frontier.size(), [&](std::size_t i) {
      LabelTargets scratch;
      scan_state(groups, frontier[i].second, scratch, scanned[i]);
    });
    std::vector<std::pair<std::uint32_t, SubsetKey>> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t q = frontier[i].first;
      const std::uint32_t final_mask = mask_of(scanned[i].final_set);
      if (final_mask != 0 && !table[final_mask].is_empty()) dwa.set_final_weight(q, table[final_mask]);
      for (ScannedEdge& edge : scanned[i].edges) {
        const Weight& w = table[mask_of(edge.set)];
        if (w.is_empty()) continue;
        auto [target, fresh] = states.find_or_add(edge.successor, static_cast<std::uint32_t>(dwa.states.size()));
        if (fresh) {
          dwa.add_state();
          next.emplace_back(target, std::move(edge.successor));
        }
        dwa.add_transition(q, edge.label, target, w);
      }
    }
    frontier = std::move(next);
  }
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][parallel_bundle_determinize] groups=%zu subset_weights=%zu states=%zu "
                 "transitions=%zu waves=%llu max_frontier=%llu total_ms=%.3f\n",
                 groups.size(), table.size(), dwa.states.size(), dwa.num_transitions(),
                 static_cast<unsigned long long>(waves), static_cast<unsigned long long>(max_frontier),
                 ms_since(start_clock));
  }
  return dwa;
}

}  // namespace

DWA determinize_bundle_groups(absl::Span<const BundleGroup> groups) {
  return determinize_bundle_groups(groups, Settings::read());
}

DWA determinize_bundle_groups(absl::Span<const BundleGroup> groups, const Settings& settings) {
  const std::size_t n = group_count(groups);
  if (n == 0) return DWA();
  if (n <= 8) {
    if (settings.small_bundle_fixed_key) {
      DwaSink sink;
      fixed_key_construction(groups, subset_table(group_weights(groups)), sink);
      return std::move(sink.dwa);
    }
    if (settings.small_bundle_subset_weights) {
      const std::vector<Weight> table = subset_table(group_weights(groups));
      return subset_construction(groups, [&](const GroupSet& set, bool) { return table[mask_of(set)]; });
    }
    if (settings.parallel_bundle_determinize &&
        fork_safe::current_thread_index() <= 0 && fork_safe::max_concurrency() >= 2) {
      return determinize_parallel_small(groups, settings);
    }
  }
  return determinize_default(groups, nullptr, settings);
}

std::pair<DWA, DeterminizeBundleProfile> determinize_bundle_groups_profiled(absl::Span<const BundleGroup> groups) {
  return determinize_bundle_groups_profiled(groups, Settings::read());
}

std::pair<DWA, DeterminizeBundleProfile> determinize_bundle_groups_profiled(absl::Span<const BundleGroup> groups,
                                                                             const Settings& settings) {
  DeterminizeBundleProfile profile;
  if (group_count(groups) == 0) return {DWA(), profile};
  DWA dwa = determinize_default(groups, &profile, settings);
  return {std::move(dwa), profile};
}

std::optional<NWA> determinize_bundle_groups_serial_small_fixed_nwa(absl::Span<const BundleGroup> groups) {
  const std::size_t n = group_count(groups);
  if (n == 0 || n > 8) return std::nullopt;
  NwaSink sink;
  fixed_key_construction(groups, subset_table(group_weights(groups)), sink);
  return NWA(std::move(sink.states), {0});
}

}  // namespace quenlor::parser_dwa::templates::compile_bundle
