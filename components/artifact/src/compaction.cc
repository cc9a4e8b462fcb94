#include "quenlor/artifact/compaction.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "absl/container/flat_hash_set.h"
#include "adjacency_layout.h"
#include "quenlor/base/mix.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/artifact/settings.h"

namespace quenlor::artifact {

// The token merge; with `fused`, beyond 64 sets, the sweep also records
// every source set's image under the group map.
std::pair<std::vector<std::uint32_t>, std::uint32_t> token_merge(const std::vector<Weight>& weights, std::size_t k,
                                                                 TokenSetCache* fused, const Settings& settings);

namespace {

using weight::U32Range;

std::vector<std::uint32_t> identity(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

bool is_identity(const std::vector<std::uint32_t>& map) {
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i] != i) return false;
  return true;
}

bool skipped(const Weight& w) { return w.is_full() || w.is_empty(); }

// Milliseconds since the previous call (the first: since `start`).
class Lap {
 public:
  explicit Lap(std::chrono::steady_clock::time_point start) : last_(start) {}
  double operator()() {
    const double ms = ms_since(last_);
    last_ = std::chrono::steady_clock::now();
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};


// Index of the first run whose last id reaches `lo`.
std::size_t first_run_reaching(const std::vector<PermRun>& runs, std::uint32_t lo) {
  return static_cast<std::size_t>(
      std::partition_point(runs.begin(), runs.end(), [&](const PermRun& r) { return r.last < lo; }) - runs.begin());
}

// Ascending distinct values folded into inclusive ranges.
std::vector<U32Range> fold(std::vector<std::uint32_t> values) {
  // Run values mostly arrive ascending already.
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  std::vector<U32Range> out;
  for (std::uint32_t v : values) {
    if (!out.empty() && v <= out.back().end) continue;
    if (!out.empty() && out.back().end + 1 == v) {
      out.back().end = v;
    } else {
      out.push_back({v, v});
    }
  }
  return out;
}

std::vector<std::uint32_t> values_through_runs(const TokenSet& set, const std::vector<PermRun>& runs) {
  std::vector<std::uint32_t> values;
  for (const U32Range& r : set.ranges()) {
    for (std::size_t i = first_run_reaching(runs, r.start); i < runs.size() && runs[i].first <= r.end; ++i) {
      values.push_back(runs[i].value);
    }
  }
  return values;
}

// The sets of the weights by identity, first seen first.
std::vector<SharedTokenSet> distinct_sets(const std::vector<Weight>& weights) {
  std::vector<SharedTokenSet> out;
  absl::flat_hash_set<const TokenSet*> seen;
  for (const Weight& w : weights) {
    if (skipped(w)) continue;
    for (const auto& e : w.range_entries())
      if (seen.insert(e.set.get()).second) out.push_back(e.set);
  }
  return out;
}

std::vector<std::uint64_t> content_key(const TokenSet& set) {
  std::vector<std::uint64_t> key;
  key.reserve(set.range_count());
  for (const U32Range& r : set.ranges()) key.push_back((std::uint64_t{r.start} << 32) | r.end);
  return key;
}

// What the layouts feed per group: a four-value MinHash and a count, or
// the full ascending item list.
struct GroupTouches {
  explicit GroupTouches(std::uint32_t g, bool exact) : exact(exact) {
    if (exact) {
      profiles.resize(g);
    } else {
      sketches.assign(g, {~0ull, ~0ull, ~0ull, ~0ull});
      counts.assign(g, 0);
    }
  }
  void touch(std::uint32_t item, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t g = exact ? profiles.size() : sketches.size();
    if (g == 0) return;
    std::array<std::uint64_t, 4> h{};
    if (!exact) {
      static constexpr std::uint64_t kXor[4] = {0, 0x9e3779b97f4a7c15ull, 0x3c6ef372fe94f82aull,
                                                0xdaa66d2c7ddf743full};
      for (int k = 0; k < 4; ++k) h[k] = base::splitmix_finalize(std::uint64_t{item} ^ kXor[k]);
    }
    for (std::uint64_t x = std::min(lo, g); x <= std::min(hi, g - 1); ++x) {
      if (exact) {
        profiles[x].push_back(item);
      } else {
        for (int k = 0; k < 4; ++k) sketches[x][k] = std::min(sketches[x][k], h[k]);
        ++counts[x];
      }
    }
  }
  std::vector<std::uint32_t> order() const {
    const std::size_t g = exact ? profiles.size() : sketches.size();
    std::vector<std::uint32_t> order = identity(g);
    if (exact) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return profiles[a] < profiles[b]; });
    } else {
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (sketches[a] != sketches[b]) return sketches[a] < sketches[b];
        return counts[a] > counts[b];
      });
    }
    return order;
  }

  bool exact;
  std::vector<std::vector<std::uint32_t>> profiles;
  std::vector<std::array<std::uint64_t, 4>> sketches;
  std::vector<std::uint64_t> counts;
};

std::size_t shared_items(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t n = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++n, ++i, ++j;
    }
  }
  return n;
}

// Windowed 2-opt: reverse order[i+1..=j] when neighbours then share more
// items; stops after a pass without reversal.
void local_profile_two_opt(std::vector<std::uint32_t>& order, const std::vector<std::vector<std::uint32_t>>& members,
                           const Settings& settings) {
  const std::size_t g = order.size();
  if (g <= 3) return;
  const std::uint64_t w = settings.local_profile_two_opt_window;
  const std::uint64_t passes = settings.local_profile_two_opt_passes;
  const bool profile = settings.compaction_profile;
  const auto start = std::chrono::steady_clock::now();
  auto score = [&](std::uint32_t a, std::uint32_t b) { return static_cast<std::int64_t>(shared_items(members[a], members[b])); };
  std::uint64_t reversals = 0;
  std::int64_t total_gain = 0;
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i + 3 <= g; ++i) {
      const std::uint32_t a = order[i], b = order[i + 1];
      const std::int64_t ab = score(a, b);
      std::int64_t best = 0;
      std::size_t best_j = 0;
      for (std::size_t j = i + 2; j <= std::min<std::uint64_t>(g - 2, i + w); ++j) {
        const std::uint32_t c = order[j], d = order[j + 1];
        const std::int64_t gain = score(a, c) + score(b, d) - (ab + score(c, d));
        if (gain > best) best = gain, best_j = j;
      }
      if (best > 0) {
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i + 1), order.begin() + static_cast<std::ptrdiff_t>(best_j + 1));
        ++reversals;
        total_gain += best;
        changed = true;
      }
    }
    if (!changed) break;
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][local_profile_2opt] groups=%zu window=%llu passes=%llu reversals=%llu "
                 "score_gain=%lld total_ms=%.3f\n",
                 g, static_cast<unsigned long long>(w), static_cast<unsigned long long>(passes),
                 static_cast<unsigned long long>(reversals), static_cast<long long>(total_gain), ms_since(start));
  }
}

std::vector<std::uint32_t> order_token_groups(const std::vector<Weight>& weights, std::vector<std::uint32_t> groups,
                                              std::uint32_t g, bool exact, const Settings& settings) {
  if (g < 2) return groups;
  const std::vector<PermRun> runs = permutation_runs(groups);
  GroupTouches touches(g, exact);
  // Membership lists for the optional 2-opt pass over the sketch order.
  std::optional<GroupTouches> members;
  if (!exact && settings.local_profile_two_opt) members.emplace(g, true);
  absl::flat_hash_set<const TokenSet*> seen_sets;
  absl::flat_hash_set<std::vector<std::uint64_t>> seen_keys;
  std::uint32_t items = 0;
  for (const Weight& w : weights) {
    if (skipped(w)) continue;
    for (const auto& e : w.range_entries()) {
      if (!seen_sets.insert(e.set.get()).second) continue;
      const std::vector<U32Range> key = fold(values_through_runs(*e.set, runs));
      if (key.empty()) continue;
      std::vector<std::uint64_t> k;
      for (const U32Range& r : key) k.push_back((std::uint64_t{r.start} << 32) | r.end);
      if (!seen_keys.insert(std::move(k)).second) continue;
      for (const U32Range& r : key) {
        touches.touch(items, r.start, r.end);
        if (members) members->touch(items, r.start, r.end);
      }
      ++items;
    }
  }
  if (items == 0) return groups;
  std::vector<std::uint32_t> order = touches.order();
  if (members) local_profile_two_opt(order, members->profiles, settings);
  return compose_group_layout(std::move(groups), order);
}

std::vector<Weight> apply_permutations_to_weight_set(const std::vector<Weight>& weights,
                                                     const std::vector<std::uint32_t>& tsid_map,
                                                     const std::vector<std::uint32_t>& token_map,
                                                     const TokenSetCache& cache, WeightCache* rewritten) {
  const PermutationContext ctx(tsid_map, token_map);
  const TokenSetCache none;
  std::vector<Weight> out;
  absl::flat_hash_set<std::uintptr_t> seen;
  for (const Weight& w : weights) {
    Weight r = permute_weight_with_caches(w, ctx, none, cache);
    if (rewritten) rewritten->insert(w, r);
    if (seen.insert(r.ptr_key()).second) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::uint32_t> order_tsid_groups(const std::vector<Weight>& weights, std::vector<std::uint32_t> groups,
                                             std::uint32_t g, std::uint32_t num_tokens, bool exact) {
  if (g < 2) return groups;
  const std::vector<Weight> grouped =
      apply_permutations_to_weight_set(weights, groups, identity(num_tokens), TokenSetCache(), nullptr);
  if (exact && grouped.empty()) return groups;
  GroupTouches touches(g, exact);
  std::uint32_t items = 0;
  for (const Weight& w : grouped) {
    if (skipped(w)) continue;
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> table;
    for (const auto& e : w.range_entries()) {
      auto [it, fresh] = table.try_emplace(content_key(*e.set), items);
      if (fresh) ++items;
      touches.touch(it->second, e.start, e.end);
    }
  }
  return compose_group_layout(std::move(groups), touches.order());
}

// ---- Globally exact layouts.

// What one expensive build asks of the exact layouts: the solver settings
// and, for a dimension over the group bound, the default layout it keeps.
struct GloballyExactRequest {
  layout::SearchSettings search;
  std::uint64_t max_groups = 0;
  bool default_exact_profile = false;
  // The settings of the build, for the default layout.
  const Settings* settings = nullptr;
};

GloballyExactRequest globally_exact_request(bool default_exact_profile, const Settings& settings) {
  GloballyExactRequest r;
  r.search.dp_limit = settings.globally_exact_max_component_groups;
  r.search.almost_optimal = settings.almost_optimal_compaction;
  r.search.passes = settings.almost_optimal_compaction_passes;
  r.search.seed = settings.almost_optimal_compaction_seed;
  r.search.max_bnb_nodes = settings.globally_exact_max_bnb_nodes;
  r.max_groups = settings.globally_exact_max_groups;
  r.default_exact_profile = default_exact_profile;
  r.settings = &settings;
  return r;
}

// Adds one shared item to every pair of the (ascending, distinct) groups.
void add_shared_item(layout::Matrix& w, std::size_t g, const std::vector<std::uint32_t>& groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      ++w[std::size_t{groups[i]} * g + groups[j]];
      ++w[std::size_t{groups[j]} * g + groups[i]];
    }
  }
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A dimension too large for its g × g matrix keeps the default layout.
bool over_group_bound(const GloballyExactRequest& r, std::uint32_t g, const char* label) {
  if (g <= r.max_groups) return false;
  std::fprintf(stderr,
               "[quenlor/profile][globally_exact_compaction] dimension=%s groups=%u max_groups=%llu "
               "using=default_layout (raise QUENLOR_GLOBALLY_EXACT_MAX_GROUPS for an exact layout)\n",
               label, g, static_cast<unsigned long long>(r.max_groups));
  return true;
}

std::vector<std::uint32_t> order_token_groups_globally_exact(const std::vector<Weight>& weights,
                                                             std::vector<std::uint32_t> groups, std::uint32_t g,
                                                             const GloballyExactRequest& r) {
  if (g < 2) return groups;
  if (over_group_bound(r, g, "token")) {
    return order_token_groups(weights, std::move(groups), g, r.default_exact_profile, *r.settings);
  }
  const std::vector<PermRun> runs = permutation_runs(groups);
  absl::flat_hash_set<const TokenSet*> seen_sets;
  absl::flat_hash_set<std::vector<std::uint64_t>> seen_keys;
  std::vector<std::vector<U32Range>> sets;
  for (const Weight& w : weights) {
    if (skipped(w)) continue;
    for (const auto& e : w.range_entries()) {
      if (!seen_sets.insert(e.set.get()).second) continue;
      std::vector<U32Range> key = fold(values_through_runs(*e.set, runs));
      if (key.empty() || !seen_keys.insert(content_key(TokenSet::from_ranges(key))).second) continue;
      sets.push_back(std::move(key));
    }
  }
  if (sets.empty()) return groups;
  layout::Matrix pair(std::size_t{g} * g, 0);
  std::vector<std::uint32_t> members;
  for (const std::vector<U32Range>& set : sets) {
    members.clear();
    for (const U32Range& range : set) {
      for (std::uint64_t x = range.start; x <= std::min<std::uint64_t>(range.end, g - 1); ++x) {
        members.push_back(static_cast<std::uint32_t>(x));
      }
    }
    sort_unique(members);
    add_shared_item(pair, g, members);
  }
  return compose_group_layout(std::move(groups), layout::exact_layout_from_pair_weights(pair, g, "token", r.search));
}

std::vector<std::uint32_t> order_tsid_groups_globally_exact(const std::vector<Weight>& weights,
                                                            std::vector<std::uint32_t> groups, std::uint32_t g,
                                                            std::uint32_t num_tokens, const GloballyExactRequest& r) {
  if (g < 2) return groups;
  if (over_group_bound(r, g, "TSID")) {
    return order_tsid_groups(weights, std::move(groups), g, num_tokens, r.default_exact_profile);
  }
  const std::vector<Weight> grouped =
      apply_permutations_to_weight_set(weights, groups, identity(num_tokens), TokenSetCache(), nullptr);
  if (grouped.empty()) return groups;
  layout::Matrix pair(std::size_t{g} * g, 0);
  for (const Weight& w : grouped) {
    if (skipped(w)) continue;
    // Per token-set content, the groups that carry it in this weight.
    std::map<std::vector<std::uint64_t>, std::vector<std::uint32_t>> carriers;
    for (const auto& e : w.range_entries()) {
      std::vector<std::uint32_t>& list = carriers[content_key(*e.set)];
      for (std::uint64_t x = std::min<std::uint64_t>(e.start, g); x <= std::min<std::uint64_t>(e.end, g - 1); ++x) {
        list.push_back(static_cast<std::uint32_t>(x));
      }
    }
    for (auto& [content, list] : carriers) {
      sort_unique(list);
      add_shared_item(pair, g, list);
    }
  }
  return compose_group_layout(std::move(groups), layout::exact_layout_from_pair_weights(pair, g, "TSID", r.search));
}

// Rewritten through the token map; nothing for an identity map.
TokenSetCache build_missing_global_permuted_token_cache(const std::vector<Weight>& weights,
                                                        const PermutationContext& ctx,
                                                        const TokenSetCache& precomputed, bool profile) {
  TokenSetCache cache;
  if (ctx.token_identity) return cache;
  std::vector<SharedTokenSet> missing;
  for (const SharedTokenSet& set : distinct_sets(weights))
    if (!precomputed.find(set)) missing.push_back(set);
  std::size_t source_ranges = 0, overlap_runs = 0, output_ranges = 0;
  if (profile) {
    const auto& runs = ctx.token_runs;
    for (const auto& set : missing) {
      source_ranges += set->range_count();
      for (const U32Range& r : set->ranges())
        for (std::size_t i = first_run_reaching(runs, r.start); i < runs.size() && runs[i].first <= r.end; ++i)
          ++overlap_runs;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<SharedTokenSet> images(missing.size());
  auto one = [&](std::size_t i) {
    images[i] = weight::shared_rangeset(permute_rangeset_with_runs(*missing[i], ctx.token_runs));
  };
  if (fork_safe::max_concurrency() >= 2) {
    fork_safe::parallel_for(std::size_t{0}, missing.size(), one);
  } else {
    for (std::size_t i = 0; i < missing.size(); ++i) one(i);
  }
  const double remap_ms = ms_since(start);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    output_ranges += images[i]->range_count();
    cache.insert(missing[i], std::move(images[i]));
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][mapped_compaction_token_remap] token_sets=%zu source_ranges=%zu perm_runs=%zu "
                 "overlap_runs=%zu output_ranges=%zu remap_ms=%.3f\n",
                 missing.size(), source_ranges, ctx.token_runs.size(), overlap_runs, output_ranges, remap_ms);
  }
  return cache;
}

std::vector<Weight> distinct_weights(const WeightList& refs) {
  std::vector<Weight> out;
  absl::flat_hash_set<std::uintptr_t> seen;
  for (const Weight* w : refs)
    if (seen.insert(w->ptr_key()).second) out.push_back(*w);
  return out;
}

std::vector<std::vector<std::uint32_t>> tsid_profiles(const std::vector<Weight>& weights, std::size_t t,
                                                      const TokenSetCache& cache, bool token_identity) {
  std::vector<std::vector<std::uint32_t>> profiles(t);
  std::uint32_t items = 0;
  for (const Weight& w : weights) {
    if (skipped(w)) continue;
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> table;
    for (const auto& e : w.range_entries()) {
      const TokenSet* set = e.set.get();
      if (!token_identity) {
        const SharedTokenSet* r = cache.find(e.set);
        if (!r) fail_internal_invariant("token plan must remap every source token set");
        set = r->get();
      }
      auto [it, fresh] = table.try_emplace(content_key(*set), items);
      if (fresh) ++items;
      for (std::uint64_t s = e.start; s <= e.end && s < t; ++s) profiles[s].push_back(it->second);
    }
  }
  return profiles;
}

// The globally exact path: both dimensions laid out by the exact layouts,
// the TSIDs over the weights already rewritten through the token map.
CompactPlan build_globally_exact_compaction(const std::vector<Weight>& weights, std::size_t t, std::size_t k,
                                            const GloballyExactRequest& request) {
  const Settings& settings = *request.settings;
  auto pre = std::make_shared<PrecomputedTokenCompaction>();
  auto [token_groups, gk] = token_merge(weights, k, nullptr, settings);
  std::vector<std::uint32_t> token_map = order_token_groups_globally_exact(weights, std::move(token_groups), gk, request);
  const PermutationContext ctx(identity(t), token_map);
  pre->token_sets = build_missing_global_permuted_token_cache(weights, ctx, TokenSetCache(), settings.compaction_profile);
  const std::vector<Weight> rewritten =
      apply_permutations_to_weight_set(weights, identity(t), token_map, pre->token_sets, &pre->weights);
  auto [tsid_groups, gt] = build_profile_merge_permutation(tsid_profiles(rewritten, t, TokenSetCache(), true));
  std::vector<std::uint32_t> tsid_map =
      order_tsid_groups_globally_exact(rewritten, std::move(tsid_groups), gt, gk, request);
  return {std::move(tsid_map), std::move(token_map), std::move(pre), gt, gk};
}

CompactPlan build_dimension_compaction(const std::vector<Weight>& weights, std::size_t refs, std::size_t t,
                                       std::size_t k, CompactOptions o, const Settings& settings) {
  if (o.expensive_layout && (settings.globally_exact_compaction || settings.almost_optimal_compaction)) {
    const bool default_exact = refs > 4 * weights.size() || settings.force_exact_profile_layout;
    return build_globally_exact_compaction(weights, t, k, globally_exact_request(default_exact, settings));
  }
  const bool profile = settings.compaction_profile;
  const auto start = std::chrono::steady_clock::now();
  Lap lap(start);
  const bool fused = o.keep_unmerged_tsid_order && o.skip_tsid_merge && !o.reorder_groups;
  auto pre = std::make_shared<PrecomputedTokenCompaction>();
  auto [token_groups, gk] = token_merge(weights, k, fused ? &pre->token_sets : nullptr, settings);
  const double merge_ms = lap();
  std::vector<std::uint32_t> token_map;
  bool exact_layout = false;
  if (o.reorder_groups) {
    exact_layout = o.expensive_layout &&
                   (refs > 4 * weights.size() || settings.force_exact_profile_layout);
    token_map = order_token_groups(weights, std::move(token_groups), gk, exact_layout, settings);
  } else {
    token_map = std::move(token_groups);
  }
  const double order_ms = lap();
  const PermutationContext ctx(identity(t), token_map);
  if (pre->token_sets.empty()) {
    pre->token_sets = build_missing_global_permuted_token_cache(weights, ctx, TokenSetCache(), profile);
  }
  const double remap_ms = lap();

  std::vector<std::uint32_t> tsid_groups;
  std::uint32_t gt = static_cast<std::uint32_t>(t);
  if (o.skip_tsid_merge) {
    tsid_groups = identity(t);
  } else {
    std::tie(tsid_groups, gt) =
        build_profile_merge_permutation(tsid_profiles(weights, t, pre->token_sets, ctx.token_identity));
  }
  const double tsid_merge_ms = lap();
  std::vector<std::uint32_t> tsid_map;
  const bool materialized = o.reorder_groups && gt != t;
  if (materialized) {
    const std::vector<Weight> rewritten =
        apply_permutations_to_weight_set(weights, identity(t), token_map, pre->token_sets, &pre->weights);
    tsid_map = order_tsid_groups(rewritten, std::move(tsid_groups), gt, gk, exact_layout);
  } else if (gt == t && o.keep_unmerged_tsid_order) {
    tsid_map = identity(t);
  } else {
    tsid_map = std::move(tsid_groups);
  }
  const double tsid_order_ms = lap();
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][mapped_compaction_default_detail] unique_weights=%zu num_tsids=%zu num_tokens=%zu "
                 "merged_tokens=%u merged_tsids=%u fused_token_compaction=%s token_merge_ms=%.3f token_order_ms=%.3f "
                 "token_remap_ms=%.3f tsid_merge_ms=%.3f tsid_order_ms=%.3f materialized_token_weights=%s "
                 "total_ms=%.3f\n",
                 weights.size(), t, k, gk, gt, fused ? "true" : "false", merge_ms, order_ms, remap_ms, tsid_merge_ms,
                 tsid_order_ms, materialized ? "true" : "false", ms_since(start));
  }
  return {std::move(tsid_map), std::move(token_map), std::move(pre), gt, gk};
}

// Threads of the compaction pool or of any other arena are workers when
// they do not hold an arena's first slot.
bool on_pool_worker() { return fork_safe::current_thread_index() > 0; }

tbb::task_arena* compaction_pool() {
  static std::once_flag once;
  static std::unique_ptr<tbb::task_arena> pool;
  std::call_once(once, [] {
    if (const auto n = compaction_thread_count()) {
      try {
        pool = std::make_unique<tbb::task_arena>(static_cast<int>(*n));
        pool->initialize();
      } catch (const std::exception&) {
        pool.reset();
      }
    }
  });
  return pool.get();
}

template <typename F>
auto run_with_compaction_thread_pool(F&& work) {
  tbb::task_arena* pool = on_pool_worker() || fork_safe::in_forked_child() ? nullptr : compaction_pool();
  if (!pool) return work();
  return pool->execute(std::forward<F>(work));
}

}  // namespace

std::vector<PermRun> permutation_runs(const std::vector<std::uint32_t>& map) {
  std::vector<PermRun> runs;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (!runs.empty() && runs.back().value == map[i]) {
      runs.back().last = static_cast<std::uint32_t>(i);
    } else {
      runs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), map[i]});
    }
  }
  return runs;
}

std::vector<std::uint32_t> compose_group_layout(std::vector<std::uint32_t> groups,
                                                const std::vector<std::uint32_t>& order) {
  const std::size_t g = order.size();
  std::vector<std::uint32_t> inverse(g, kUnmapped);
  for (std::size_t i = 0; i < g; ++i) {
    if (order[i] >= g) fail_internal_invariant("group layout order names a group beyond the group count");
    inverse[order[i]] = static_cast<std::uint32_t>(i);
  }
  for (std::uint32_t& x : groups) {
    if (x >= g) fail_internal_invariant("group map names a group beyond the group count");
    x = inverse[x];
  }
  return groups;
}

TokenSet permute_rangeset_with_runs(const TokenSet& set, const std::vector<PermRun>& runs) {
  const std::vector<U32Range> ranges = fold(values_through_runs(set, runs));
  return TokenSet::from_ranges(ranges);
}

const SharedTokenSet* TokenSetCache::find(const SharedTokenSet& source) const {
  const auto it = map_.find(source.get());
  if (it == map_.end() || it->second.source.expired()) return nullptr;
  return &it->second.result;
}

void TokenSetCache::insert(const SharedTokenSet& source, SharedTokenSet result) {
  map_.insert_or_assign(source.get(), Entry{source, std::move(result)});
}

const Weight* WeightCache::find(const Weight& source) const {
  const auto it = map_.find(source.ptr_key());
  if (it == map_.end() || it->second.source.expired()) return nullptr;
  return &it->second.result;
}

void WeightCache::insert(const Weight& source, Weight result) {
  map_.insert_or_assign(source.ptr_key(), Entry{source.shared_map(), std::move(result)});
}

PermutationContext::PermutationContext(const std::vector<std::uint32_t>& tsid_map,
                                       const std::vector<std::uint32_t>& token_map)
    : tsid_runs(permutation_runs(tsid_map)),
      token_runs(permutation_runs(token_map)),
      tsid_identity(is_identity(tsid_map)),
      token_identity(is_identity(token_map)) {
  if (!tsid_map.empty()) tsid_target_count = std::size_t{*std::max_element(tsid_map.begin(), tsid_map.end())} + 1;
  if (tsid_map.size() != tsid_target_count) {
    tsid_bijection = false;
  } else {
    std::vector<bool> seen(tsid_target_count);
    for (std::uint32_t v : tsid_map) {
      if (seen[v]) {
        tsid_bijection = false;
        break;
      }
      seen[v] = true;
    }
  }
}

SharedTokenSet lookup_permuted_token_set(const SharedTokenSet& set, const std::vector<PermRun>& runs,
                                         const TokenSetCache& precomputed, const TokenSetCache& fallback) {
  if (const SharedTokenSet* r = precomputed.find(set)) return *r;
  if (const SharedTokenSet* r = fallback.find(set)) return *r;
  return weight::shared_rangeset(permute_rangeset_with_runs(*set, runs));
}

Weight permute_weight_with_caches(const Weight& w, const PermutationContext& ctx, const TokenSetCache& precomputed,
                                  const TokenSetCache& fallback) {
  if (w.is_empty()) return Weight::empty();
  if (w.is_full()) return Weight::all();
  if (ctx.tsid_identity && ctx.token_identity) return w;
  auto image = [&](const SharedTokenSet& set) {
    return ctx.token_identity ? set : lookup_permuted_token_set(set, ctx.token_runs, precomputed, fallback);
  };
  if (ctx.tsid_identity) return w.remap_token_sets_preserving_tsid_ranges(image);
  std::vector<std::pair<std::uint32_t, SharedTokenSet>> points;
  for (const auto& e : w.range_entries()) {
    const SharedTokenSet set = image(e.set);
    const auto& runs = ctx.tsid_runs;
    for (std::size_t i = first_run_reaching(runs, e.start); i < runs.size() && runs[i].first <= e.end; ++i) {
      points.emplace_back(runs[i].value, set);
    }
  }
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ctx.tsid_bijection) {
    std::vector<weight::WeightRangeEntry> runs;
    for (auto& [t, set] : points) runs.push_back({std::move(set), t, t});
    return Weight::from_tsid_runs_shared(std::move(runs));
  }
  return Weight::union_sorted_point_entries(points);
}

std::pair<std::vector<std::uint32_t>, std::uint32_t> build_exact_token_merge_permutation(
    const std::vector<Weight>& weights, std::size_t k) {
  return token_merge(weights, k, nullptr, Settings::read());
}

std::pair<std::vector<std::uint32_t>, std::uint32_t> token_merge(const std::vector<Weight>& weights, std::size_t k,
                                                                 TokenSetCache* fused, const Settings& settings) {
  if (k == 0) return {{}, 0};
  const std::vector<SharedTokenSet> sets = distinct_sets(weights);
  std::vector<std::uint32_t> groups(k, 0);
  if (sets.empty()) return {std::move(groups), 1};
  if (sets.size() > 64 && !settings.exact_token_merge_sweep) {
    // Dense profile rows, one per token.
    const std::size_t words = (sets.size() + 63) / 64;
    std::vector<std::uint64_t> rows(k * words, 0);
    for (std::uint32_t i = 0; i < sets.size(); ++i) {
      for (const U32Range& r : sets[i]->ranges()) {
        for (std::size_t t = r.start; t <= std::min<std::size_t>(r.end, k - 1); ++t) {
          rows[t * words + i / 64] |= std::uint64_t{1} << (i % 64);
        }
      }
    }
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> table;
    for (std::size_t t = 0; t < k; ++t) {
      std::vector<std::uint64_t> row(rows.begin() + t * words, rows.begin() + (t + 1) * words);
      groups[t] = table.try_emplace(std::move(row), static_cast<std::uint32_t>(table.size())).first->second;
    }
    return {std::move(groups), static_cast<std::uint32_t>(table.size())};
  }
  struct Event {
    std::size_t pos;
    bool add;
    std::uint32_t set;
  };
  std::vector<Event> events;
  for (std::uint32_t i = 0; i < sets.size(); ++i) {
    for (const U32Range& r : sets[i]->ranges()) {
      const std::size_t s = std::min<std::size_t>(r.start, k), e = std::min<std::size_t>(r.end, k - 1);
      if (s > e) continue;
      events.push_back({s, true, i});
      if (e + 1 < k) events.push_back({e + 1, false, i});
    }
  }
  // Removes before adds at one position; the order within either does not matter.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.pos != b.pos ? a.pos < b.pos : (a.add != b.add ? !a.add : a.set < b.set);
  });
  std::vector<std::uint64_t> active((sets.size() + 63) / 64, 0);
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> table;
  auto assign = [&](std::size_t from, std::size_t to) {
    const auto [it, fresh] = table.try_emplace(active, static_cast<std::uint32_t>(table.size()));
    std::fill(groups.begin() + from, groups.begin() + to, it->second);
  };
  std::size_t p = 0;
  for (const Event& ev : events) {
    if (p < ev.pos) {
      assign(p, ev.pos);
      p = ev.pos;
    }
    const std::uint64_t bit = std::uint64_t{1} << (ev.set % 64);
    if (ev.add) {
      active[ev.set / 64] |= bit;
    } else {
      active[ev.set / 64] &= ~bit;
    }
  }
  if (p < k) assign(p, k);
  if (fused && sets.size() > 64) {
    // Every set as the groups whose profile holds it.
    std::vector<std::vector<std::uint32_t>> lists(sets.size());
    for (const auto& [mask, g] : table) {
      for (std::size_t w = 0; w < mask.size(); ++w)
        for (std::uint64_t bits = mask[w]; bits; bits &= bits - 1)
          lists[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))].push_back(g);
    }
    for (std::size_t i = 0; i < sets.size(); ++i) {
      fused->insert(sets[i], weight::shared_rangeset(TokenSet::from_ranges(fold(std::move(lists[i])))));
    }
  }
  return {std::move(groups), static_cast<std::uint32_t>(table.size())};
}

std::pair<std::vector<std::uint32_t>, std::uint32_t> build_profile_merge_permutation(
    const std::vector<std::vector<std::uint32_t>>& profiles) {
  if (profiles.empty()) return {{}, 0};
  std::vector<std::uint32_t> order = identity(profiles.size());
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return profiles[a] < profiles[b]; });
  std::vector<std::uint32_t> groups(profiles.size());
  std::uint32_t g = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && profiles[order[i]] != profiles[order[i - 1]]) ++g;
    groups[order[i]] = g;
  }
  return {std::move(groups), g + 1};
}

std::vector<std::uint32_t> order_token_groups_sketch(const std::vector<Weight>& weights,
                                                     std::vector<std::uint32_t> groups, std::uint32_t g) {
  return order_token_groups(weights, std::move(groups), g, false, Settings::read());
}
std::vector<std::uint32_t> order_token_groups_exact_profile(const std::vector<Weight>& weights,
                                                            std::vector<std::uint32_t> groups, std::uint32_t g) {
  return order_token_groups(weights, std::move(groups), g, true, Settings::read());
}
std::vector<std::uint32_t> order_tsid_groups_sketch(const std::vector<Weight>& weights,
                                                    std::vector<std::uint32_t> groups, std::uint32_t g,
                                                    std::uint32_t num_tokens) {
  return order_tsid_groups(weights, std::move(groups), g, num_tokens, false);
}
std::vector<std::uint32_t> order_tsid_groups_exact_profile(const std::vector<Weight>& weights,
                                                           std::vector<std::uint32_t> groups, std::uint32_t g,
                                                           std::uint32_t num_tokens) {
  return order_tsid_groups(weights, std::move(groups), g, num_tokens, true);
}

std::vector<std::uint32_t> order_token_groups_globally_exact(const std::vector<Weight>& weights,
                                                             std::vector<std::uint32_t> groups, std::uint32_t g) {
  const Settings settings = Settings::read();
  return order_token_groups_globally_exact(weights, std::move(groups), g, globally_exact_request(false, settings));
}
std::vector<std::uint32_t> order_tsid_groups_globally_exact(const std::vector<Weight>& weights,
                                                            std::vector<std::uint32_t> groups, std::uint32_t g,
                                                            std::uint32_t num_tokens) {
  const Settings settings = Settings::read();
  return order_tsid_groups_globally_exact(weights, std::move(groups), g, num_tokens,
                                          globally_exact_request(false, settings));
}

CompactPlan plan_compaction_for_weight_refs(const WeightList& refs, const InternalIdMap& map, CompactOptions o) {
  return plan_compaction_for_weight_refs(refs, map, o, Settings::read());
}

CompactPlan plan_compaction_for_weight_refs(const WeightList& refs, const InternalIdMap& map, CompactOptions o,
                                            const Settings& settings) {
  const bool profile = settings.compaction_profile;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t t = map.num_tsids(), k = map.num_internal_tokens();
  const std::vector<Weight> weights = distinct_weights(refs);
  const double unique_ms = ms_since(start);
  const auto build_start = std::chrono::steady_clock::now();
  CompactPlan plan = o.expensive_layout
                         ? run_with_compaction_thread_pool(
                               [&] { return build_dimension_compaction(weights, refs.size(), t, k, o, settings); })
                         : build_dimension_compaction(weights, refs.size(), t, k, o, settings);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][mapped_compaction_plan] weights=%zu unique_weights=%zu tsids_before=%zu "
                 "tsids_after=%zu tokens_before=%zu tokens_after=%zu expensive_layout=%s unique_ms=%.3f "
                 "build_ms=%.3f total_ms=%.3f\n",
                 refs.size(), weights.size(), t, plan.tsid_count, k, plan.token_count,
                 o.expensive_layout ? "true" : "false", unique_ms, ms_since(build_start), ms_since(start));
  }
  return plan;
}

void apply_perm_to_id_map(ManyToOneIdMap& map, const std::vector<std::uint32_t>& perm, std::size_t n) {
  std::vector<std::vector<std::uint32_t>> old_members = std::move(map.internal_to_originals);
  std::vector<std::uint32_t> old_reps = std::move(map.representative_original_ids);
  bool singleton = old_members.size() == old_reps.size();
  for (const auto& m : old_members) singleton = singleton && m.size() <= 1;
  // Mapped and unmapped originals interleave: the step is chosen without a
  // branch (an out-of-range class reads slot 0 and keeps its value).
  if (!perm.empty()) {
    const std::uint32_t* to = perm.data();
    const std::size_t size = perm.size();
    for (std::uint32_t& c : map.original_to_internal) {
      const bool moves = c != kUnmapped && c < size;
      const std::uint32_t moved = to[moves ? c : 0];
      c = moves ? moved : c;
    }
  }
  map.internal_to_originals.assign(n, {});
  map.representative_original_ids.assign(n, kUnmapped);
  for (std::size_t i = 0; i < old_members.size() && i < perm.size(); ++i) {
    const std::uint32_t to = perm[i];
    if (to >= n) continue;
    if (singleton && old_members[i].empty()) continue;
    auto& dst = map.internal_to_originals[to];
    // The first class to land takes its list whole; later ones append.
    if (dst.empty()) {
      dst = std::move(old_members[i]);
    } else {
      dst.insert(dst.end(), old_members[i].begin(), old_members[i].end());
    }
    if (i >= old_reps.size()) fail_internal_invariant("id map class has no representative slot");
    if (map.representative_original_ids[to] == kUnmapped) map.representative_original_ids[to] = old_reps[i];
  }
}

std::pair<std::size_t, std::size_t> count_unique_storage_for_weight_refs(const WeightList& refs) {
  absl::flat_hash_set<std::uintptr_t> weights;
  absl::flat_hash_set<const TokenSet*> sets;
  std::size_t entries = 0, ranges = 0;
  for (const Weight* w : refs) {
    if (weights.insert(w->ptr_key()).second) entries += w->range_entries().size();
    for (const auto& e : w->range_entries())
      if (sets.insert(e.set.get()).second) ranges += e.set->range_count();
  }
  return {entries, ranges};
}

namespace {

// The id-map half of a plan's application; `tsid_same` / `token_same`: the
// plan leaves that dimension as it is.
void apply_plan_to_id_map(InternalIdMap& map, const CompactPlan& plan, bool tsid_same, bool token_same) {
  if (!tsid_same) apply_perm_to_id_map(map.tokenizer_states, plan.tsid_map, plan.tsid_count);
  if (!token_same) {
    if (const SharedIdList list = std::move(map.deferred_vocab_singleton_original_ids)) {
      map.deferred_vocab_singleton_original_ids.reset();
      const std::size_t n = plan.token_count;
      ManyToOneIdMap tokens;
      if (!list->empty()) {
        tokens.original_to_internal.assign(std::size_t{*std::max_element(list->begin(), list->end())} + 1, kUnmapped);
      }
      tokens.internal_to_originals.assign(n, {});
      tokens.representative_original_ids.assign(n, kUnmapped);
      for (std::size_t i = 0; i < list->size() && i < plan.token_map.size(); ++i) {
        const std::uint32_t to = plan.token_map[i];
        if (to >= n) continue;
        const std::uint32_t o = (*list)[i];
        tokens.original_to_internal[o] = to;
        tokens.internal_to_originals[to].push_back(o);
        if (tokens.representative_original_ids[to] == kUnmapped) tokens.representative_original_ids[to] = o;
      }
      map.vocab_tokens = std::move(tokens);
    } else {
      apply_perm_to_id_map(map.vocab_tokens, plan.token_map, plan.token_count);
    }
  }
}

}  // namespace

CompactReport apply_compaction_plan_to_weight_refs(const WeightListMut& refs, InternalIdMap& map, bool with_stats,
                                                   const CompactPlan& plan) {
  return apply_compaction_plan_to_weight_refs(refs, map, with_stats, plan, Settings::read());
}

CompactReport apply_compaction_plan_to_weight_refs(const WeightListMut& refs, InternalIdMap& map, bool with_stats,
                                                   const CompactPlan& plan, const Settings& settings) {
  const bool profile = settings.compaction_profile;
  const auto start = std::chrono::steady_clock::now();
  Lap lap(start);
  const std::size_t t = map.num_tsids(), k = map.num_internal_tokens();
  const auto shared = [&] { return WeightList(refs.begin(), refs.end()); };
  const bool stats = with_stats && refs.size() <= 4096;
  CompactStats s{t, plan.tsid_count, k, plan.token_count, 0, 0};
  if (stats) s.ranges_before = count_unique_storage_for_weight_refs(shared()).second;
  const double storage_before_ms = lap();
  std::size_t unique = 0;
  double unique_ms = 0;
  const bool tsid_same = t == plan.tsid_count && is_identity(plan.tsid_map);
  const bool token_same = k == plan.token_count && is_identity(plan.token_map);
  if (!tsid_same || !token_same) {
    const std::vector<Weight> distinct = distinct_weights(shared());
    unique = distinct.size();
    unique_ms = lap();
    const PermutationContext ctx(plan.tsid_map, plan.token_map);
    const PrecomputedTokenCompaction empty_pre;
    const PrecomputedTokenCompaction& pre = plan.precomputed ? *plan.precomputed : empty_pre;
    const bool direct = ctx.tsid_identity;
    std::optional<PermutationContext> tsid_only;
    if (!ctx.tsid_identity && !ctx.token_identity) tsid_only.emplace(plan.tsid_map, identity(plan.token_map.size()));
    bool need_fallback = false;
    if (!ctx.token_identity) {
      for (const Weight& w : distinct) {
        if (!((direct || tsid_only) && pre.weights.find(w))) {
          need_fallback = true;
          break;
        }
      }
    }
    const TokenSetCache fallback =
        need_fallback ? build_missing_global_permuted_token_cache(distinct, ctx, pre.token_sets, profile)
                      : TokenSetCache();
    const TokenSetCache none;
    absl::flat_hash_map<std::uintptr_t, Weight> rewritten;
    for (const Weight& w : distinct) {
      const Weight* cached = pre.weights.find(w);
      Weight r = direct && cached     ? *cached
                 : tsid_only && cached ? permute_weight_with_caches(*cached, *tsid_only, none, none)
                                       : permute_weight_with_caches(w, ctx, pre.token_sets, fallback);
      rewritten.emplace(w.ptr_key(), std::move(r));
    }
    for (Weight* ref : refs) {
      const auto it = rewritten.find(ref->ptr_key());
      if (it != rewritten.end()) *ref = it->second;
    }
  }
  const double apply_weights_ms = lap();
  apply_plan_to_id_map(map, plan, tsid_same, token_same);
  const double apply_id_map_ms = lap();
  CompactReport report{std::nullopt, plan.tsid_map, plan.token_map};
  if (stats) {
    s.ranges_after = count_unique_storage_for_weight_refs(shared()).second;
    report.stats = s;
  }
  const double storage_after_ms = lap();
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][mapped_compaction_apply] weights=%zu unique_weights=%zu tsids_before=%zu "
                 "tsids_after=%zu tokens_before=%zu tokens_after=%zu storage_before_ms=%.3f unique_ms=%.3f "
                 "apply_weights_ms=%.3f apply_id_map_ms=%.3f storage_after_ms=%.3f total_ms=%.3f\n",
                 refs.size(), unique, t, plan.tsid_count, k, plan.token_count, storage_before_ms, unique_ms,
                 apply_weights_ms, apply_id_map_ms, storage_after_ms, ms_since(start));
  }
  return report;
}

InternalIdMap compacted_id_map_for_weight_refs(const WeightList& weights, const InternalIdMap& map,
                                               CompactOptions options, const Settings& settings) {
  const CompactPlan plan = plan_compaction_for_weight_refs(weights, map, options, settings);
  InternalIdMap out = map;
  const bool tsid_same = out.num_tsids() == plan.tsid_count && is_identity(plan.tsid_map);
  const bool token_same = out.num_internal_tokens() == plan.token_count && is_identity(plan.token_map);
  apply_plan_to_id_map(out, plan, tsid_same, token_same);
  return out;
}

}  // namespace quenlor::artifact
