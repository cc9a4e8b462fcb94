// Token-behaviour regions and the pointwise colourings of the acyclic
// minimiser: each class is described, per TSID, by what every domain token
// does (final or not, which labels to which target classes); classes whose
// descriptions agree wherever both care share a group.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>

#include "automata/weighted_u32/minimize_acyclic_detail.h"
#include "quenlor/invariant/elapsed.h"
#include "automata/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"

namespace quenlor::weighted_automata::minimize_acyclic {

using weight::TsidMapEntry;
using weight::U32Range;

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kTsidEnd = std::uint64_t{1} << 32;
constexpr std::uint64_t kMaxPointwiseEntries = std::uint64_t{1} << 22;
}  // namespace

std::uint32_t PointwiseBehaviorInterner::id(const PointwiseBehavior& b) {
  if (auto it = ids.find(b); it != ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(behaviors.size());
  behaviors.push_back(b);
  ids.emplace(b, id);
  return id;
}

void push_behavior_range(RegionRanges& out, std::uint32_t start, std::uint32_t end, std::uint32_t behavior) {
  if (start > end) return;
  if (!out.empty() && out.back().behavior == behavior && out.back().end != 0xFFFFFFFFu && out.back().end + 1 == start) {
    out.back().end = end;
    return;
  }
  out.push_back({start, end, behavior});
}

std::size_t PointwiseRegionInterner::ContentHash::operator()(const Region& r) const {
  weight::FxHasher h;
  h.add(r->size());
  for (const TokenBehaviorRange& x : *r) h.add((std::uint64_t{x.start} << 32) | x.end).add(x.behavior);
  return h.finish();
}

PointwiseRegionInterner PointwiseRegionInterner::with_direct_overlay_slots(std::size_t slots) {
  QUENLOR_INVARIANT(slots == 0 || std::has_single_bit(slots), "overlay slot count must be a power of two");
  PointwiseRegionInterner out;
  out.slots_.resize(slots);
  return out;
}

Region PointwiseRegionInterner::intern(RegionRanges ranges) {
  Region candidate = std::make_shared<const RegionRanges>(std::move(ranges));
  auto [it, inserted] = interned_.emplace(candidate, 0);
  if (!inserted) return it->first;
  if (!slots_.empty()) {
    compact_ids_.emplace(candidate.get(), static_cast<std::uint32_t>(compact_.size()));
    compact_.push_back(candidate);
  }
  return candidate;
}

Region PointwiseRegionInterner::overlay_compatible(const Region& left, const Region& right) {
  if (left == right) return left;
  if (!slots_.empty()) {
    auto ia = compact_ids_.find(left.get()), ib = compact_ids_.find(right.get());
    if (ia != compact_ids_.end() && ib != compact_ids_.end()) {
      const std::uint64_t a = ia->second, b = ib->second;
      const std::uint64_t key = std::max(a, b) | (std::min(a, b) << 32);
      const std::uint64_t h = key * 0x9e3779b97f4a7c15ULL;
      const std::size_t index = static_cast<std::size_t>((std::rotl(h, 23) ^ std::rotr(key, 17)) & (slots_.size() - 1));
      auto& slot = slots_[index];
      if (slot && slot->first == key) {
        ++hits;
        return compact_[slot->second];
      }
      if (slot) ++replacements;
      ++misses;
      Region r = intern(overlay_compatible_token_behavior_ranges(*left, *right));
      auto id = compact_ids_.find(r.get());
      QUENLOR_INVARIANT(id != compact_ids_.end(), "newly interned pointwise region must have a compact ID");
      slot = std::make_pair(key, id->second);
      return r;
    }
  }
  return intern(overlay_compatible_token_behavior_ranges(*left, *right));
}

namespace {

// Merges two ascending lists of disjoint runs: every piece covered by one
// list keeps its value; a piece covered by both takes `both(left, right)`.
// Pieces go through `push(out, start, end, value)`.
template <typename Run, typename Value, typename Both, typename Push>
std::vector<Run> overlay_runs(absl::Span<const Run> left, absl::Span<const Run> right, Value Run::*value, Both&& both,
                              Push&& push) {
  std::vector<Run> out;
  out.reserve(left.size() + right.size());
  std::size_t i = 0, j = 0;
  std::optional<Run> l, r;
  if (i < left.size()) l = left[i];
  if (j < right.size()) r = right[j];
  auto next_left = [&] { l = ++i < left.size() ? std::optional(left[i]) : std::nullopt; };
  auto next_right = [&] { r = ++j < right.size() ? std::optional(right[j]) : std::nullopt; };
  while (l && r) {
    if (l->end < r->start) {
      push(out, l->start, l->end, (*l).*value);
      next_left();
    } else if (r->end < l->start) {
      push(out, r->start, r->end, (*r).*value);
      next_right();
    } else {
      if (l->start < r->start) {
        push(out, l->start, r->start - 1, (*l).*value);
        l->start = r->start;
      }
      if (r->start < l->start) {
        push(out, r->start, l->start - 1, (*r).*value);
        r->start = l->start;
      }
      const std::uint32_t m = std::min(l->end, r->end);
      push(out, l->start, m, both((*l).*value, (*r).*value));
      const std::uint32_t le = l->end, re = r->end;
      if (le <= re) {
        next_left();
      } else {
        l->start = m + 1;
      }
      if (re <= le) {
        next_right();
      } else {
        r->start = m + 1;
      }
    }
  }
  for (; l; next_left()) push(out, l->start, l->end, (*l).*value);
  for (; r; next_right()) push(out, r->start, r->end, (*r).*value);
  return out;
}

}  // namespace

RegionRanges overlay_compatible_token_behavior_ranges(absl::Span<const TokenBehaviorRange> left,
                                                      absl::Span<const TokenBehaviorRange> right) {
  return overlay_runs(
      left, right, &TokenBehaviorRange::behavior, [](std::uint32_t a, std::uint32_t) { return a; },
      [](RegionRanges& out, std::uint32_t s, std::uint32_t e, std::uint32_t b) { push_behavior_range(out, s, e, b); });
}

std::optional<Region> build_token_behavior_region(const SharedTokenSet& domain, const SharedTokenSet* final_set,
                                                  absl::Span<const RegionEdge> edges,
                                                  PointwiseBehaviorInterner& behaviors,
                                                  PointwiseRegionInterner& regions, PointwiseRegionBuildCache& cache) {
  PointwiseRegionBuildCache::Key key;
  key.first = {reinterpret_cast<std::uintptr_t>(domain.get()),
               final_set ? reinterpret_cast<std::uintptr_t>(final_set->get()) : 0};
  for (const RegionEdge& e : edges) key.second.emplace_back(e.label, e.target, reinterpret_cast<std::uintptr_t>(e.set->get()));
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    ++cache.hits;
    return it->second;
  }
  ++cache.misses;
  std::vector<std::uint64_t> bounds;
  auto add = [&](const TokenSet& s) {
    for (const U32Range& r : s.ranges()) {
      bounds.push_back(r.start);
      bounds.push_back(std::uint64_t{r.end} + 1);
    }
  };
  add(*domain);
  if (final_set) add(**final_set);
  for (const RegionEdge& e : edges) add(**e.set);
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (domain->empty() || bounds.size() < 2) {
    cache.entries.emplace(std::move(key), std::nullopt);
    return std::nullopt;
  }
  RegionRanges out;
  PointwiseBehavior b;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::uint64_t lo = bounds[k], hi = bounds[k + 1];
    if (lo >= kTsidEnd) break;
    const auto t = static_cast<std::uint32_t>(lo);
    if (!domain->contains(t)) continue;
    b.is_final = final_set && (*final_set)->contains(t);
    b.edges.clear();
    for (const RegionEdge& e : edges) {
      if ((*e.set)->contains(t)) b.edges.emplace_back(e.label, e.target);
    }
    if (!b.is_final && b.edges.empty()) return std::nullopt;
    push_behavior_range(out, t, static_cast<std::uint32_t>(hi - 1), behaviors.id(b));
  }
  Region r = regions.intern(std::move(out));
  cache.entries.emplace(std::move(key), r);
  return r;
}

void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& list, std::uint32_t start, std::uint32_t end,
                               Region region) {
  if (start > end) return;
  if (!list.empty() && list.back().region == region && list.back().end != 0xFFFFFFFFu && list.back().end + 1 == start) {
    list.back().end = end;
    return;
  }
  list.push_back({std::move(region), start, end});
}

DecodedPointwiseRegion decode_pointwise_region(absl::Span<const TokenBehaviorRange> ranges,
                                               absl::Span<const PointwiseBehavior> behaviors) {
  std::vector<U32Range> finals;
  absl::btree_map<std::int32_t, std::pair<std::uint32_t, std::vector<U32Range>>> labels;
  for (const TokenBehaviorRange& r : ranges) {
    QUENLOR_INVARIANT(r.behavior < behaviors.size(), "pointwise behavior id out of range");
    const PointwiseBehavior& b = behaviors[r.behavior];
    if (b.is_final) finals.push_back({r.start, r.end});
    for (const auto& [label, target] : b.edges) {
      auto [it, fresh] = labels.try_emplace(label, target, std::vector<U32Range>{});
      it->second.second.push_back({r.start, r.end});
    }
  }
  DecodedPointwiseRegion out;
  if (!finals.empty()) out.final_set = weight::shared_rangeset(TokenSet::from_ranges(finals));
  for (auto& [label, entry] : labels) {
    out.transitions.emplace_back(label, entry.first, weight::shared_rangeset(TokenSet::from_ranges(entry.second)));
  }
  return out;
}

std::vector<MergedStateBuilder> pointwise_groups_to_builders_cached(absl::Span<const PointwiseMergeGroup> groups,
                                                                    const PointwiseBehaviorInterner& behaviors,
                                                                    DecodeCache& cache) {
  std::vector<MergedStateBuilder> out;
  out.reserve(groups.size());
  std::vector<std::pair<std::uint32_t, const Region*>> members;
  for (const PointwiseMergeGroup& g : groups) {
    members.clear();
    if (g.dense) {
      for (std::size_t t = 0; t < g.dense_map.size(); ++t) {
        if (g.dense_map[t]) members.emplace_back(static_cast<std::uint32_t>(t), &g.dense_map[t]);
      }
    } else {
      for (const auto& [t, r] : g.sparse_map) members.emplace_back(t, &r);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> finals;
    absl::btree_map<std::int32_t, std::vector<std::pair<std::uint32_t, SharedTokenSet>>> labels;
    for (const auto& [t, region] : members) {
      auto it = cache.find(region->get());
      if (it == cache.end()) it = cache.emplace(region->get(), decode_pointwise_region(**region, behaviors.behaviors)).first;
      const DecodedPointwiseRegion& d = it->second;
      if (d.final_set) finals.emplace_back(t, d.final_set);
      for (const auto& [label, target, set] : d.transitions) labels[label].emplace_back(t, set);
    }
    MergedStateBuilder b;
    Weight f = Weight::from_per_tsid_shared(finals);
    if (!f.is_empty()) b.final_weights.push_back(std::move(f));
    for (auto& [label, list] : labels) {
      Weight w = Weight::from_per_tsid_shared(list);
      if (w.is_empty()) continue;
      auto target = g.targets.find(label);
      QUENLOR_INVARIANT(target != g.targets.end(), "pointwise behavior label must have a merged target");
      b.add_transition(label, target->second, std::move(w));
    }
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// The label's target class in an ascending class-edge list.
const std::uint32_t* target_of(const ClassProfile& p, std::int32_t label) {
  auto it = std::lower_bound(p.class_edges.begin(), p.class_edges.end(), label,
                             [](const auto& e, std::int32_t l) { return e.first < l; });
  return it != p.class_edges.end() && it->first == label ? &it->second : nullptr;
}

struct PairedEdge {
  std::int32_t label;
  std::uint32_t target;
  const Weight* weight;
};

// None when the class has a full weight anywhere or a label without target.
std::optional<std::vector<PairedEdge>> pair_edges(const Weight& domain, const ClassProfile& p) {
  if (domain.is_full() || (p.final_weight && p.final_weight->is_full())) return std::nullopt;
  std::vector<PairedEdge> out;
  for (const auto& [label, w] : p.weight_edges) {
    if (w.is_full()) return std::nullopt;
    const std::uint32_t* t = target_of(p, label);
    if (!t) return std::nullopt;
    out.push_back({label, *t, &w});
  }
  return out;
}

// Calls `run(lo, hi, final set, edges)` for every maximal sub-run of the
// domain entries on which the final weight and every edge weight keep one
// entry; false stops. Weights are walked with forward cursors.
template <typename Run>
bool for_each_sub_run(const Weight& domain, const ClassProfile& p, absl::Span<const PairedEdge> edges, Run&& run) {
  struct Cursor {
    absl::Span<const TsidMapEntry> e;
    std::size_t i = 0;
    const SharedTokenSet* at(std::uint64_t t) {
      while (i < e.size() && e[i].end < t) ++i;
      return i < e.size() && e[i].start <= t ? &e[i].set : nullptr;
    }
    std::uint64_t next(std::uint64_t t) const {
      if (i >= e.size()) return kTsidEnd;
      return e[i].start <= t ? std::uint64_t{e[i].end} + 1 : e[i].start;
    }
  };
  absl::InlinedVector<Cursor, 4> cursors;
  cursors.push_back({p.final_weight ? p.final_weight->range_entries() : absl::Span<const TsidMapEntry>()});
  for (const PairedEdge& e : edges) cursors.push_back({e.weight->range_entries()});
  absl::InlinedVector<RegionEdge, 4> present;
  for (const TsidMapEntry& d : domain.range_entries()) {
    std::uint64_t x = d.start;
    while (x <= d.end) {
      std::uint64_t next = std::uint64_t{d.end} + 1;
      const SharedTokenSet* f = cursors[0].at(x);
      next = std::min(next, cursors[0].next(x));
      present.clear();
      for (std::size_t k = 0; k < edges.size(); ++k) {
        if (const SharedTokenSet* s = cursors[k + 1].at(x)) present.push_back({edges[k].label, edges[k].target, s});
        next = std::min(next, cursors[k + 1].next(x));
      }
      if (!run(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(next - 1), d.set, f, absl::MakeConstSpan(present))) {
        return false;
      }
      x = next;
    }
  }
  return true;
}

// Two regions agree on every token both cover.
bool regions_compatible(const RegionRanges& q, const RegionRanges& r) {
  std::size_t i = 0, j = 0;
  while (i < q.size() && j < r.size()) {
    if (q[i].end < r[j].start) {
      ++i;
    } else if (r[j].end < q[i].start) {
      ++j;
    } else {
      if (q[i].behavior != r[j].behavior) return false;
      const std::uint32_t qe = q[i].end, re = r[j].end;
      if (qe <= re) ++i;
      if (re <= qe) ++j;
    }
  }
  return true;
}

bool targets_agree(const absl::flat_hash_map<std::int32_t, std::uint32_t>& targets, const ClassProfile& p) {
  for (const auto& [label, target] : p.class_edges) {
    auto it = targets.find(label);
    if (it != targets.end() && it->second != target) return false;
  }
  return true;
}

void add_targets(absl::flat_hash_map<std::int32_t, std::uint32_t>& targets, const ClassProfile& p) {
  for (const auto& [label, target] : p.class_edges) targets.try_emplace(label, target);
}

std::vector<std::size_t> class_visit_order(std::size_t n, bool sorted, absl::Span<const ClassProfile> profiles,
                                           const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> order(n);
  for (std::size_t c = 0; c < n; ++c) order[c] = c;
  if (sorted) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::make_tuple(sizes[a], profiles[a].class_edges.size(), a) >
             std::make_tuple(sizes[b], profiles[b].class_edges.size(), b);
    });
  }
  return order;
}

std::vector<std::size_t> colors_of(std::size_t classes, const std::vector<std::vector<std::size_t>>& members,
                                   absl::Span<const std::size_t> class_of) {
  std::vector<std::size_t> group_of(classes, 0);
  for (std::size_t k = 0; k < members.size(); ++k) {
    for (std::size_t c : members[k]) group_of[c] = k;
  }
  std::vector<std::size_t> colors;
  colors.reserve(class_of.size());
  for (std::size_t c : class_of) colors.push_back(group_of[c]);
  return colors;
}

}  // namespace

std::optional<HybridColoring> try_build_and_color_pointwise(const PointwiseInputs& in, std::size_t overlay_slots,
                                                            const Switches& sw) {
  const auto total_start = Clock::now();
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions = PointwiseRegionInterner::with_direct_overlay_slots(overlay_slots);
  PointwiseRegionBuildCache cache;
  const std::size_t n = std::min(in.class_profiles.size(), in.class_domains.size());
  // Profiles hold one entry per TSID: domains spanning more TSIDs than this
  // are left to the overlap-indexed merge rather than expanded.
  std::uint64_t cells = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const auto len = in.class_domains[c].tsid_coverage_len();
    cells += len ? *len : 0;
    if (cells > kMaxPointwiseEntries) return std::nullopt;
  }
  std::vector<std::vector<std::pair<std::uint32_t, Region>>> profiles(n);
  std::uint64_t total_entries = 0, max_tsid_plus_one = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const ClassProfile& p = in.class_profiles[c];
    auto edges = pair_edges(in.class_domains[c], p);
    if (!edges) return std::nullopt;
    auto& entries = profiles[c];
    // Both sweeps give the same runs; the forward cursors serve either.
    const bool ok = for_each_sub_run(in.class_domains[c], p, *edges,
                                     [&](std::uint32_t lo, std::uint32_t hi, const SharedTokenSet& d,
                                         const SharedTokenSet* f, absl::Span<const RegionEdge> present) {
                                       auto r = build_token_behavior_region(d, f, present, behaviors, regions, cache);
                                       if (!r) return false;
                                       for (std::uint64_t t = lo; t <= hi; ++t) entries.emplace_back(static_cast<std::uint32_t>(t), *r);
                                       return true;
                                     });
    if (!ok) return std::nullopt;
    total_entries += entries.size();
    if (!entries.empty()) max_tsid_plus_one = std::max<std::uint64_t>(max_tsid_plus_one, std::uint64_t{entries.back().first} + 1);
  }
  const double profile_build_ms = ms_since(total_start);
  const bool dense = total_entries > 0 && max_tsid_plus_one <= 65536 && max_tsid_plus_one <= total_entries;
  const auto merge_start = Clock::now();
  std::vector<std::size_t> sizes(n);
  for (std::size_t c = 0; c < n; ++c) sizes[c] = profiles[c].size();
  std::vector<PointwiseMergeGroup> groups;
  std::uint64_t attempts = 0, target_rejects = 0, behavior_rejects = 0;
  auto region_at = [&](const PointwiseMergeGroup& g, std::uint32_t t) -> const Region* {
    if (g.dense) return t < g.dense_map.size() && g.dense_map[t] ? &g.dense_map[t] : nullptr;
    auto it = g.sparse_map.find(t);
    return it == g.sparse_map.end() ? nullptr : &it->second;
  };
  auto merge_into = [&](PointwiseMergeGroup& g, const std::vector<std::pair<std::uint32_t, Region>>& entries) {
    for (const auto& [t, r] : entries) {
      if (g.dense) {
        QUENLOR_INVARIANT(t < g.dense_map.size(), "dense pointwise behavior map must cover every profile TSID");
        Region& slot = g.dense_map[t];
        slot = !slot ? r : (slot == r ? slot : regions.overlay_compatible(slot, r));
      } else {
        auto [it, fresh] = g.sparse_map.try_emplace(t, r);
        if (!fresh && it->second != r) it->second = regions.overlay_compatible(it->second, r);
      }
    }
  };
  for (std::size_t c : class_visit_order(n, in.class_order, in.class_profiles, sizes)) {
    const ClassProfile& p = in.class_profiles[c];
    PointwiseMergeGroup* home = nullptr;
    for (PointwiseMergeGroup& g : groups) {
      ++attempts;
      if (!targets_agree(g.targets, p)) {
        ++target_rejects;
        continue;
      }
      bool fits = true;
      if (!profiles[c].empty() && !(!g.dense && g.sparse_map.empty())) {
        for (const auto& [t, r] : profiles[c]) {
          const Region* q = region_at(g, t);
          if (!q || *q == r || (*q)->empty() || r->empty()) continue;
          if (!regions_compatible(**q, *r)) {
            fits = false;
            break;
          }
        }
      }
      if (!fits) {
        ++behavior_rejects;
        continue;
      }
      home = &g;
      break;
    }
    if (!home) {
      groups.emplace_back();
      home = &groups.back();
      home->dense = dense;
      if (dense) home->dense_map.resize(max_tsid_plus_one);
    }
    add_targets(home->targets, p);
    merge_into(*home, profiles[c]);
    home->members.push_back(c);
  }
  const double merge_ms = ms_since(merge_start);
  std::vector<std::vector<std::size_t>> members;
  for (const auto& g : groups) members.push_back(g.members);
  HybridColoring out{colors_of(n, members, in.class_of), std::nullopt};
  route_counters().pointwise++;
  if (in.profiling) {
    std::uint64_t region_ranges = 0;
    for (const auto& g : groups) {
      for (const Region& r : g.dense_map) region_ranges += r ? r->size() : 0;
      for (const auto& [t, r] : g.sparse_map) region_ranges += r->size();
    }
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize_pointwise] candidates=%zu classes=%zu groups=%zu behaviors=%zu "
                 "interned_regions=%zu regions=%llu region_build_cache_entries=%zu region_build_cache_hits=%llu "
                 "region_build_cache_misses=%llu direct_overlay_slots=%zu direct_overlay_hits=%llu "
                 "direct_overlay_misses=%llu direct_overlay_replacements=%llu profile_build_ms=%.3f merge_ms=%.3f "
                 "total_ms=%.3f group_attempts=%llu target_rejects=%llu behavior_rejects=%llu\n",
                 in.candidates, in.class_profiles.size(), groups.size(), behaviors.behaviors.size(),
                 regions.interned_count(), (unsigned long long)region_ranges, cache.entries.size(),
                 (unsigned long long)cache.hits, (unsigned long long)cache.misses, regions.slots(),
                 (unsigned long long)regions.hits, (unsigned long long)regions.misses,
                 (unsigned long long)regions.replacements, profile_build_ms, merge_ms, ms_since(total_start),
                 (unsigned long long)attempts, (unsigned long long)target_rejects, (unsigned long long)behavior_rejects);
  }
  if (sw.direct_pointwise_reconstruct) {
    const auto materialize_start = Clock::now();
    DecodeCache decoded;
    out.builders = pointwise_groups_to_builders_cached(groups, behaviors, decoded);
    route_counters().pointwise_builders++;
    if (sw.profile) {
      std::uint64_t occurrences = 0, finals = 0, transitions = 0;
      for (const auto& g : groups) {
        for (const Region& r : g.dense_map) occurrences += r != nullptr;
        occurrences += g.sparse_map.size();
      }
      for (const auto& b : *out.builders) {
        finals += b.final_weights.size();
        for (const auto& [label, pt] : b.transitions) transitions += pt.weights.size();
      }
      std::fprintf(stderr,
                   "[quenlor/profile][weighted_dwa_minimize_pointwise_materialize] groups=%zu region_occurrences=%llu "
                   "unique_decodes=%zu output_final_weights=%llu output_transition_weights=%llu materialize_ms=%.3f\n",
                   groups.size(), (unsigned long long)occurrences, decoded.size(), (unsigned long long)finals,
                   (unsigned long long)transitions, ms_since(materialize_start));
    }
  }
  return out;
}

void merge_range_profile(std::vector<PointwiseTsidRange>& map, absl::Span<const PointwiseTsidRange> profile,
                         PointwiseRegionInterner& interner) {
  map = overlay_runs(
      absl::Span<const PointwiseTsidRange>(map), profile, &PointwiseTsidRange::region,
      [&](const Region& a, const Region& b) { return a == b ? a : interner.overlay_compatible(a, b); },
      [](std::vector<PointwiseTsidRange>& out, std::uint32_t s, std::uint32_t e, const Region& r) {
        push_pointwise_tsid_range(out, s, e, r);
      });
}

std::optional<HybridColoring> try_build_and_color_pointwise_ranges(const PointwiseInputs& in, const Switches& sw) {
  const auto total_start = Clock::now();
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions = PointwiseRegionInterner::with_direct_overlay_slots(interner_overlay_slots(sw.overlay_slots));
  PointwiseRegionBuildCache cache;
  const std::size_t n = std::min(in.class_profiles.size(), in.class_domains.size());
  std::vector<std::vector<PointwiseTsidRange>> profiles(n);
  std::uint64_t profile_ranges = 0, profile_cells = 0;
  for (std::size_t c = 0; c < n; ++c) {
    auto edges = pair_edges(in.class_domains[c], in.class_profiles[c]);
    if (!edges) return std::nullopt;
    const bool ok = for_each_sub_run(in.class_domains[c], in.class_profiles[c], *edges,
                                     [&](std::uint32_t lo, std::uint32_t hi, const SharedTokenSet& d,
                                         const SharedTokenSet* f, absl::Span<const RegionEdge> present) {
                                       auto r = build_token_behavior_region(d, f, present, behaviors, regions, cache);
                                       if (!r) return false;
                                       push_pointwise_tsid_range(profiles[c], lo, hi, std::move(*r));
                                       return true;
                                     });
    if (!ok) return std::nullopt;
    profile_ranges += profiles[c].size();
    for (const auto& run : profiles[c]) profile_cells += std::uint64_t{run.end} - run.start + 1;
  }
  const double profile_build_ms = ms_since(total_start);
  if (sw.tsid_ranges_auto && 4 * profile_ranges > profile_cells) {
    route_counters().ranges_fallback++;
    if (in.profiling) {
      std::fprintf(stderr,
                   "[quenlor/profile][weighted_dwa_minimize_pointwise_ranges_fallback] candidates=%zu classes=%zu "
                   "profile_ranges=%llu profile_tsid_cells=%llu profile_build_ms=%.3f\n",
                   in.candidates, in.class_profiles.size(), (unsigned long long)profile_ranges,
                   (unsigned long long)profile_cells, profile_build_ms);
    }
    return try_build_and_color_pointwise(in, 0, sw);
  }
  const auto merge_start = Clock::now();
  std::vector<std::size_t> sizes(n);
  for (std::size_t c = 0; c < n; ++c) sizes[c] = profiles[c].size();
  struct Group {
    std::vector<PointwiseTsidRange> map;
    std::vector<std::size_t> members;
    absl::flat_hash_map<std::int32_t, std::uint32_t> targets;
  };
  std::vector<Group> groups;
  std::uint64_t attempts = 0, target_rejects = 0, behavior_rejects = 0;
  for (std::size_t c : class_visit_order(n, in.class_order, in.class_profiles, sizes)) {
    const ClassProfile& p = in.class_profiles[c];
    const auto& runs = profiles[c];
    Group* home = nullptr;
    for (Group& g : groups) {
      ++attempts;
      if (!targets_agree(g.targets, p)) {
        ++target_rejects;
        continue;
      }
      bool fits = true;
      std::size_t i = 0, j = 0;
      while (fits && i < g.map.size() && j < runs.size()) {
        const auto &pr = g.map[i], &qr = runs[j];
        if (pr.end < qr.start) {
          ++i;
        } else if (qr.end < pr.start) {
          ++j;
        } else {
          if (pr.region != qr.region && !pr.region->empty() && !qr.region->empty() &&
              !regions_compatible(*pr.region, *qr.region)) {
            fits = false;
          }
          if (pr.end <= qr.end) ++i;
          if (qr.end <= pr.end) ++j;
        }
      }
      if (!fits) {
        ++behavior_rejects;
        continue;
      }
      home = &g;
      break;
    }
    if (!home) home = &groups.emplace_back();
    add_targets(home->targets, p);
    merge_range_profile(home->map, runs, regions);
    home->members.push_back(c);
  }
  const double merge_ms = ms_since(merge_start);
  std::vector<std::vector<std::size_t>> members;
  std::uint64_t group_ranges = 0, region_ranges = 0;
  for (const auto& g : groups) {
    members.push_back(g.members);
    group_ranges += g.map.size();
    for (const auto& run : g.map) region_ranges += run.region->size();
  }
  route_counters().pointwise_ranges++;
  if (in.profiling) {
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize_pointwise_ranges] candidates=%zu classes=%zu groups=%zu "
                 "behaviors=%zu interned_regions=%zu profile_ranges=%llu profile_tsid_cells=%llu group_tsid_ranges=%llu "
                 "regions=%llu region_build_cache_entries=%zu region_build_cache_hits=%llu "
                 "region_build_cache_misses=%llu direct_overlay_slots=%zu direct_overlay_hits=%llu "
                 "direct_overlay_misses=%llu direct_overlay_replacements=%llu profile_build_ms=%.3f merge_ms=%.3f "
                 "total_ms=%.3f group_attempts=%llu target_rejects=%llu behavior_rejects=%llu\n",
                 in.candidates, in.class_profiles.size(), groups.size(), behaviors.behaviors.size(),
                 regions.interned_count(), (unsigned long long)profile_ranges, (unsigned long long)profile_cells,
                 (unsigned long long)group_ranges, (unsigned long long)region_ranges, cache.entries.size(),
                 (unsigned long long)cache.hits, (unsigned long long)cache.misses, regions.slots(),
                 (unsigned long long)regions.hits, (unsigned long long)regions.misses,
                 (unsigned long long)regions.replacements, profile_build_ms, merge_ms, ms_since(total_start),
                 (unsigned long long)attempts, (unsigned long long)target_rejects, (unsigned long long)behavior_rejects);
  }
  return HybridColoring{colors_of(n, members, in.class_of), std::nullopt};
}

}  // namespace quenlor::weighted_automata::minimize_acyclic
