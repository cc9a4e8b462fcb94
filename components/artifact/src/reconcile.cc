#include "quenlor/artifact/reconcile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "quenlor/artifact/settings.h"

namespace quenlor::artifact {
namespace {

using weight::SharedTokenSet;
using weight::TokenSet;
using weight::U32Range;

// The entries below take the settings their public entry read.
RemapReport remap_with_maps(const WeightListMut& weights, const LocalToCommonMap& tsids,
                            const LocalToCommonMap& tokens, std::uint32_t num_common_tsids, const Settings& settings);
InternalIdMap forced_common(const WeightListMut& left, const InternalIdMap& left_map, const WeightListMut& right,
                            const InternalIdMap& right_map, const Settings& settings);

std::uint32_t class_at(const ManyToOneIdMap& m, std::size_t i) {
  return i < m.original_to_internal.size() ? m.original_to_internal[i] : kUnmapped;
}

// Reference form for any input count: distinct keys in key order.
ManyToOneIdMap common_by_keys(const std::vector<const ManyToOneIdMap*>& inputs, std::size_t n, bool preserve) {
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::uint32_t> key(inputs.size());
  auto key_of = [&](std::size_t i) {
    bool all_unmapped = true;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      key[j] = class_at(*inputs[j], i);
      all_unmapped = all_unmapped && key[j] == kUnmapped;
    }
    return !(preserve && all_unmapped);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (key_of(i)) ids.emplace(key, 0);
  }
  std::uint32_t next = 0;
  for (auto& [k, id] : ids) id = next++;
  std::vector<std::uint32_t> forward(n, kUnmapped);
  for (std::size_t i = 0; i < n; ++i) {
    if (key_of(i)) forward[i] = ids.at(key);
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), next);
}

// The reference form for two inputs: a key (left class, right class) packs
// into one word whose numeric order is the key order, so the distinct keys
// are sorted words, not a tree of vectors.
ManyToOneIdMap common_pair_by_keys(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t n,
                                   bool preserve) {
  constexpr std::uint64_t kBothUnmapped = (std::uint64_t{kUnmapped} << 32) | kUnmapped;
  std::vector<std::uint64_t> keys(n);
  std::vector<std::uint64_t> distinct;
  distinct.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = (std::uint64_t{class_at(left, i)} << 32) | class_at(right, i);
    if (!(preserve && keys[i] == kBothUnmapped)) distinct.push_back(keys[i]);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::uint32_t> forward(n, kUnmapped);
  for (std::size_t i = 0; i < n; ++i) {
    if (preserve && keys[i] == kBothUnmapped) continue;
    forward[i] = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), keys[i]) -
                                            distinct.begin());
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward),
                                                                     static_cast<std::uint32_t>(distinct.size()));
}

// Preserving two-input form without hashing: per left class, its members
// bucketed by right class (buckets in ascending right class), then its
// right-unmapped members; then per right class its left-unmapped members.
ManyToOneIdMap common_pair_direct_sparse(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t n) {
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kUnmapped);
  std::vector<std::vector<std::uint32_t>> buckets(right.num_classes());
  auto emit = [&](std::vector<std::uint32_t> list) {
    if (list.empty()) return;
    const auto id = static_cast<std::uint32_t>(out.internal_to_originals.size());
    const auto place = [&](std::uint32_t m) {
      if (m >= n) fail_internal_invariant("common pair map member lies beyond the original count");
      out.original_to_internal[m] = id;
    };
    // A strictly ascending list (the usual case) is placed in the pass that
    // checks its order; any other is sorted, made distinct and placed again.
    bool ascending = true;
    for (std::size_t i = 0; i < list.size() && ascending; ++i) {
      ascending = i == 0 || list[i - 1] < list[i];
      if (ascending) place(list[i]);
    }
    if (!ascending) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      for (std::uint32_t m : list) place(m);
    }
    out.representative_original_ids.push_back(list.front());
    out.internal_to_originals.push_back(std::move(list));
  };
  // A class the other side does not split (the usual case: a few classes
  // hold most of the vocabulary) is emitted as one copy, as its single
  // bucket would have been, without bucketing its members one by one.
  auto right_of = [&](std::uint32_t o) {
    const std::uint32_t r = class_at(right, o);
    return r >= buckets.size() ? kUnmapped : r;
  };
  // Per right class, how many left members it holds. The member lists
  // and the per-original tables of a map agree, so when the left lists
  // repeat no member, a right class none of whose members is counted is
  // wholly left-unmapped, and one all of whose members are counted has no
  // left-unmapped member: the last pass need not read the left table for
  // either (most of the vocabulary lies in such classes).
  std::vector<std::uint32_t> covered(right.num_classes(), 0);
  bool counted = !left.original_to_internal.empty() && !right.original_to_internal.empty();
  std::vector<std::uint32_t> touched;
  for (const auto& members : left.internal_to_originals) {
    if (members.empty()) continue;
    const std::uint32_t first = right_of(members.front());
    bool whole = true;
    for (std::size_t i = 0; i < members.size() && whole; ++i) {
      whole = right_of(members[i]) == first;
      counted = counted && (i == 0 || members[i - 1] < members[i]);
    }
    if (whole) {
      if (first != kUnmapped) covered[first] += static_cast<std::uint32_t>(members.size());
      emit(members);
      continue;
    }
    std::vector<std::uint32_t> right_unmapped;
    touched.clear();
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::uint32_t o = members[i];
      counted = counted && (i == 0 || members[i - 1] < o);
      const std::uint32_t r = right_of(o);
      if (r == kUnmapped) {
        right_unmapped.push_back(o);
        continue;
      }
      ++covered[r];
      if (buckets[r].empty()) touched.push_back(r);
      buckets[r].push_back(o);
    }
    std::sort(touched.begin(), touched.end());
    for (std::uint32_t r : touched) emit(std::exchange(buckets[r], {}));
    emit(std::move(right_unmapped));
  }
  auto left_unmapped_at = [&](std::uint32_t o) {
    const std::uint32_t l = class_at(left, o);
    return l == kUnmapped || l >= left.num_classes();
  };
  for (std::size_t r = 0; r < right.num_classes(); ++r) {
    const std::vector<std::uint32_t>& members = right.internal_to_originals[r];
    if (counted && covered[r] == members.size()) continue;
    if (counted && covered[r] == 0) {
      emit(members);
      continue;
    }
    const auto count = static_cast<std::size_t>(std::count_if(members.begin(), members.end(), left_unmapped_at));
    if (count == members.size()) {
      emit(members);
      continue;
    }
    std::vector<std::uint32_t> left_unmapped;
    left_unmapped.reserve(count);
    std::copy_if(members.begin(), members.end(), std::back_inserter(left_unmapped), left_unmapped_at);
    emit(std::move(left_unmapped));
  }
  return out;
}

template <typename T>
std::string debug_text(const T& value) {
  std::ostringstream os;
  os << "[";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) os << ", ";
    if constexpr (std::is_same_v<typename T::value_type, std::uint32_t>) {
      os << value[i];
    } else {
      os << "[";
      for (std::size_t j = 0; j < value[i].size(); ++j) os << (j ? ", " : "") << value[i][j];
      os << "]";
    }
  }
  os << "]";
  return os.str();
}

template <typename T>
void check_same(const T& direct, const T& reference, const char* message) {
  if (direct == reference) return;
  fail_internal_invariant(std::string(message) + ": " + debug_text(direct) + " vs " + debug_text(reference));
}

ManyToOneIdMap common_pair(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t n, bool preserve,
                           const Settings& settings) {
  if (!preserve || !settings.direct_sparse_common_pair_map) return common_pair_by_keys(left, right, n, preserve);
  ManyToOneIdMap direct = common_pair_direct_sparse(left, right, n);
  if (settings.validate_direct_sparse_common_pair_map) {
    const ManyToOneIdMap reference = common_by_keys({&left, &right}, n, true);
    check_same(direct.original_to_internal, reference.original_to_internal,
               "direct sparse common pair original map differs from reference");
    check_same(direct.internal_to_originals, reference.internal_to_originals,
               "direct sparse common pair classes differ from reference");
    check_same(direct.representative_original_ids, reference.representative_original_ids,
               "direct sparse common pair representatives differ from reference");
  }
  return direct;
}

ManyToOneIdMap common_many_to_one(const std::vector<const ManyToOneIdMap*>& inputs, std::size_t num_originals,
                                  bool preserve_unmapped, const Settings& settings) {
  if (inputs.size() == 2) return common_pair(*inputs[0], *inputs[1], num_originals, preserve_unmapped, settings);
  return common_by_keys(inputs, num_originals, preserve_unmapped);
}

InternalIdMap common_internal(const std::vector<const InternalIdMap*>& inputs, bool preserve_unmapped_tokenizer,
                              const Settings& settings) {
  std::vector<const ManyToOneIdMap*> states, tokens;
  std::size_t n_states = 0, n_tokens = 0;
  for (const InternalIdMap* m : inputs) {
    states.push_back(&m->tokenizer_states);
    tokens.push_back(&m->vocab_tokens);
    n_states = std::max(n_states, m->tokenizer_states.original_to_internal.size());
    n_tokens = std::max(n_tokens, m->vocab_tokens.original_to_internal.size());
  }
  InternalIdMap out;
  auto build_states = [&] {
    out.tokenizer_states = common_many_to_one(states, n_states, preserve_unmapped_tokenizer, settings);
  };
  auto build_tokens = [&] { out.vocab_tokens = common_many_to_one(tokens, n_tokens, true, settings); };
  if (settings.parallel_common_id_dimensions) {
    fork_safe::parallel_invoke(build_states, build_tokens);
  } else {
    build_states();
    build_tokens();
  }
  return out;
}

// The map itself, or a copy with its deferred token list spelled out.
const InternalIdMap& spelled(const InternalIdMap& map, std::optional<InternalIdMap>& storage) {
  if (!map.deferred_vocab_singleton_original_ids) return map;
  storage = map;
  storage->materialize_deferred_vocab_singletons();
  return *storage;
}

struct SideMaps {
  LocalToCommonMap tsids;
  LocalToCommonMap tokens;
};

SideMaps side_maps(const InternalIdMap& local, const InternalIdMap& common) {
  return {build_local_to_common_tsid_map(local, common.tokenizer_states.original_to_internal),
          build_local_to_common_token_map_from_common_classes(local, common.vocab_tokens.internal_to_originals)};
}

void remap_side(const WeightListMut& weights, const SideMaps& maps, const InternalIdMap& common,
                const Settings& settings) {
  remap_with_maps(weights, maps.tsids, maps.tokens, static_cast<std::uint32_t>(common.num_tsids()), settings);
}

void into_existing_common(const WeightListMut& weights, const InternalIdMap& local, const InternalIdMap& common,
                          const Settings& settings) {
  if (weights.empty()) return;
  std::optional<InternalIdMap> a, b;
  const InternalIdMap& l = spelled(local, a);
  const InternalIdMap& c = spelled(common, b);
  remap_side(weights, side_maps(l, c), c, settings);
}

// From this many distinct weights, token sets or local ranges, the loops
// over them run in parallel.
constexpr std::size_t kParallelDistinctWeights = 128;
// Token sets are remapped range by range once they hold this many tokens
// in all, at more than four tokens per range.
constexpr std::uint64_t kRangeModeMinTokens = 8192;

// Results land by index, so no order depends on scheduling.
template <typename F>
void parallel_or_serial(std::size_t n, bool parallel, F&& f) {
  if (parallel) {
    fork_safe::parallel_for(std::size_t{0}, n, f);
  } else {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
}

// List i is exactly [i], over `count` common ids.
bool is_identity_map(const LocalToCommonMap& map, std::size_t count) {
  if (map.size() != count) return false;
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i].size() != 1 || map[i][0] != i) return false;
  return true;
}

// total/multi/widest: list lengths summed, local ids with several common
// ids, the longest list.
std::string fanout(const LocalToCommonMap& map) {
  std::size_t total = 0, multi = 0, widest = 0;
  for (const auto& list : map) {
    total += list.size();
    multi += list.size() > 1;
    widest = std::max(widest, list.size());
  }
  return std::to_string(total) + "/" + std::to_string(multi) + "/" + std::to_string(widest);
}

// Image of one token set; empty when no token has a common id.
TokenSet image_of(const TokenSet& set, const LocalToCommonMap& tokens) {
  std::vector<std::uint32_t> values;
  for (const U32Range& r : set.ranges()) {
    for (std::uint64_t t = r.start; t <= r.end && t < tokens.size(); ++t) {
      values.insert(values.end(), tokens[t].begin(), tokens[t].end());
    }
  }
  return TokenSet::from_values(values);
}

}  // namespace

ManyToOneIdMap build_common_many_to_one_id_map(const std::vector<const ManyToOneIdMap*>& inputs,
                                               std::size_t num_originals, bool preserve_unmapped) {
  return common_many_to_one(inputs, num_originals, preserve_unmapped, Settings::read());
}

InternalIdMap build_common_internal_id_map_impl(const std::vector<const InternalIdMap*>& inputs,
                                                bool preserve_unmapped_tokenizer) {
  return common_internal(inputs, preserve_unmapped_tokenizer, Settings::read());
}

InternalIdMap build_common_internal_id_map_preserving_unmapped_tokenizer(
    const std::vector<const InternalIdMap*>& inputs) {
  return build_common_internal_id_map_impl(inputs, true);
}

InternalIdMap common_internal_id_map(const std::vector<const InternalIdMap*>& inputs) {
  return build_common_internal_id_map_impl(inputs, false);
}

InternalIdMap common_internal_id_map(const std::vector<const InternalIdMap*>& inputs, const Settings& settings) {
  return common_internal(inputs, false, settings);
}

bool many_to_one_id_map_refines(const ManyToOneIdMap& fine, const std::vector<std::uint32_t>& coarse,
                                bool allow_unmapped) {
  if (fine.original_to_internal.size() < coarse.size()) return false;
  std::vector<std::uint32_t> slot(fine.num_classes());
  std::vector<bool> open(fine.num_classes(), true);
  for (std::size_t j = 0; j < fine.original_to_internal.size(); ++j) {
    const std::uint32_t f = fine.original_to_internal[j];
    const std::uint32_t c = j < coarse.size() ? coarse[j] : kUnmapped;
    if (allow_unmapped && f == kUnmapped && c == kUnmapped) continue;
    if (f >= fine.num_classes()) return false;
    if (open[f]) {
      open[f] = false;
      slot[f] = c;
    } else if (slot[f] != c) {
      return false;
    }
  }
  return true;
}

bool internal_id_map_refines(const InternalIdMap& fine, const InternalIdMap& coarse) {
  return many_to_one_id_map_refines(fine.tokenizer_states, coarse.tokenizer_states.original_to_internal, false) &&
         many_to_one_id_map_refines(fine.vocab_tokens, coarse.vocab_tokens.original_to_internal, true);
}

LocalToCommonMap build_local_to_common_tsid_map(const InternalIdMap& local,
                                                const std::vector<std::uint32_t>& common_forward) {
  const ManyToOneIdMap& states = local.tokenizer_states;
  LocalToCommonMap out(states.num_classes());
  for (std::size_t i = 0; i < states.original_to_internal.size() && i < common_forward.size(); ++i) {
    const std::uint32_t l = states.original_to_internal[i];
    if (l == kUnmapped || common_forward[i] == kUnmapped) continue;
    if (l >= out.size()) fail_internal_invariant("local TSID lies beyond the local class count");
    out[l].push_back(common_forward[i]);
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

LocalToCommonMap build_local_to_common_token_map_from_common_classes(
    const InternalIdMap& local, const std::vector<std::vector<std::uint32_t>>& common_members) {
  LocalToCommonMap out(local.num_internal_tokens());
  const auto& forward = local.vocab_tokens.original_to_internal;
  for (std::size_t c = 0; c < common_members.size(); ++c) {
    if (common_members[c].empty()) continue;
    const std::uint32_t m = common_members[c].front();
    if (m >= forward.size()) continue;
    const std::uint32_t l = forward[m];
    if (l != kUnmapped && l < out.size()) out[l].push_back(static_cast<std::uint32_t>(c));
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

Weight remap_weight_general(const Weight& w, const LocalToCommonMap& tsids, const LocalToCommonMap& tokens,
                            std::uint32_t num_common_tsids) {
  if (w.is_empty()) return w;
  if (w.is_full()) {
    std::vector<std::uint32_t> all_tokens, all_tsids;
    for (const auto& list : tokens) all_tokens.insert(all_tokens.end(), list.begin(), list.end());
    for (const auto& list : tsids)
      for (std::uint32_t t : list)
        if (t < num_common_tsids) all_tsids.push_back(t);
    TokenSet image = TokenSet::from_values(all_tokens);
    if (image.empty() || all_tsids.empty()) return Weight::empty();
    std::sort(all_tsids.begin(), all_tsids.end());
    all_tsids.erase(std::unique(all_tsids.begin(), all_tsids.end()), all_tsids.end());
    std::vector<std::pair<std::uint32_t, TokenSet>> points;
    for (std::uint32_t t : all_tsids) points.emplace_back(t, image);
    return Weight::from_per_tsid_token_sets(std::move(points));
  }
  std::vector<SharedTokenSet> slots(num_common_tsids);
  absl::flat_hash_map<const TokenSet*, SharedTokenSet> memo;
  bool any = false;
  for (const auto& entry : weight::compact_entries(w)) {
    auto [it, fresh] = memo.try_emplace(entry.set.get());
    if (fresh) it->second = weight::shared_rangeset(image_of(*entry.set, tokens));
    const SharedTokenSet& image = it->second;
    if (image->empty()) continue;
    for (std::uint64_t t = entry.start; t <= entry.end && t < tsids.size(); ++t) {
      for (std::uint32_t u : tsids[t]) {
        if (u >= num_common_tsids) continue;
        any = true;
        if (!slots[u]) {
          slots[u] = image;
        } else {
          std::vector<U32Range> ranges(slots[u]->ranges().begin(), slots[u]->ranges().end());
          ranges.insert(ranges.end(), image->ranges().begin(), image->ranges().end());
          slots[u] = weight::shared_rangeset(TokenSet::from_ranges(ranges));
        }
      }
    }
  }
  if (!any) return Weight::empty();
  weight::CompactRangeBuilder builder;
  for (std::uint32_t u = 0; u < num_common_tsids; ++u) {
    if (slots[u]) builder.push(u, u, slots[u]);
  }
  return std::move(builder).finish();
}

RemapReport remap_weights_with_maps(const WeightListMut& weights, const LocalToCommonMap& tsids,
                                    const LocalToCommonMap& tokens, std::uint32_t num_common_tsids) {
  return remap_with_maps(weights, tsids, tokens, num_common_tsids, Settings::read());
}

namespace {

RemapReport remap_with_maps(const WeightListMut& weights, const LocalToCommonMap& tsids,
                            const LocalToCommonMap& tokens, std::uint32_t num_common_tsids, const Settings& settings) {
  RemapReport report;
  const bool profile = settings.reconcile_profile;
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t num_common_tokens = 0;
  for (const auto& list : tokens)
    if (!list.empty()) num_common_tokens = std::max(num_common_tokens, list.back() + 1);
  const auto tsid_inj = InjectiveLocalMap::from_local_to_common(tsids, num_common_tsids);
  const auto tsid_runs = DisjointRunLocalMap::from_local_to_common(tsids, num_common_tsids);
  const auto token_inj = InjectiveLocalMap::from_local_to_common(tokens, num_common_tokens);
  const auto token_runs = DisjointRunLocalMap::from_local_to_common(tokens, num_common_tokens);
  const bool tsid_identity = is_identity_map(tsids, num_common_tsids);
  if (tsid_identity && is_identity_map(tokens, num_common_tokens)) {
    report.skipped = true;
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][token_run_reconcile] weights=%zu identity_tsids=true identity_tokens=true "
                   "action=skip total_ms=%.3f\n",
                   weights.size(), ms_since(start));
    }
    return report;
  }

  // Keyed by identity; each source is held until the pass ends, so no
  // remembered address can be freed and reused by another weight meanwhile.
  absl::flat_hash_map<std::uintptr_t, std::size_t> index;
  std::vector<Weight> sources;
  std::vector<std::size_t> slot(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const Weight& w = *weights[i];
    auto [it, fresh] = index.try_emplace(w.ptr_key(), sources.size());
    if (fresh) sources.push_back(w);
    slot[i] = it->second;
  }
  report.unique_weights = sources.size();
  const bool pool = fork_safe::max_concurrency() >= 2;
  const auto precompute_start = std::chrono::steady_clock::now();

  std::optional<TokenSetRemap> precomputed;
  if (tsid_runs && token_runs) {
    std::vector<SharedTokenSet> sets;
    absl::flat_hash_set<const TokenSet*> seen;
    std::uint64_t n = 0, r = 0;
    for (const Weight& w : sources) {
      if (w.is_full()) continue;
      for (const auto& e : w.range_entries()) {
        if (!seen.insert(e.set.get()).second) continue;
        sets.push_back(e.set);
        n += e.set->count();
        r += e.set->range_count();
      }
    }
    std::vector<SharedTokenSet> images(sets.size());
    report.range_mode = sets.size() >= kParallelDistinctWeights && n >= kRangeModeMinTokens && n > 4 * r;
    if (report.range_mode) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
      absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>, LocalRangeHash> seen_ranges;
      for (const auto& set : sets)
        for (const auto& x : set->ranges())
          if (seen_ranges.insert({x.start, x.end}).second) ranges.emplace_back(x.start, x.end);
      std::vector<SharedTokenSet> range_images(ranges.size());
      auto one_range = [&](std::size_t i) {
        range_images[i] = weight::shared_rangeset(
            remap_local_token_range_with_disjoint_runs(ranges[i].first, ranges[i].second, *token_runs));
      };
      parallel_or_serial(ranges.size(), pool && ranges.size() >= kParallelDistinctWeights, one_range);
      LocalRangeRemap table;
      for (std::size_t i = 0; i < ranges.size(); ++i) table.emplace(ranges[i], std::move(range_images[i]));
      parallel_or_serial(sets.size(), pool, [&](std::size_t i) {
        images[i] = weight::shared_rangeset(remap_token_set_with_precomputed_local_ranges(*sets[i], table));
      });
    } else {
      parallel_or_serial(sets.size(), pool && sets.size() >= kParallelDistinctWeights, [&](std::size_t i) {
        images[i] = weight::shared_rangeset(remap_token_set_with_disjoint_runs_uncached(*sets[i], *token_runs));
      });
    }
    precomputed.emplace();
    for (std::size_t i = 0; i < sets.size(); ++i) precomputed->emplace(sets[i].get(), std::move(images[i]));
    report.precomputed = true;
  }

  auto remap_all = [&](const TokenSetRemap* table) {
    const TokenKernels kernels{token_inj ? &*token_inj : nullptr, token_runs ? &*token_runs : nullptr, table,
                               &tokens};
    std::vector<Weight> results(sources.size());
    auto remap_one = [&](std::size_t i) {
      const Weight& w = sources[i];
      if (tsid_identity) {
        results[i] = remap_weight_with_identity_tsids(w, kernels);
      } else if (tsid_inj && token_inj && !w.is_full()) {
        results[i] = remap_weight_with_injective_maps(w, *tsid_inj, *token_inj, table);
      } else if (!w.is_full() && tsid_runs) {
        auto r = remap_weight_with_disjoint_tsid_runs(w, *tsid_runs, kernels);
        results[i] = r ? std::move(*r) : remap_weight_general(w, tsids, tokens, num_common_tsids);
      } else {
        results[i] = remap_weight_general(w, tsids, tokens, num_common_tsids);
      }
    };
    const bool parallel = pool && (sources.size() >= kParallelDistinctWeights ||
                                   (table && sources.size() >= static_cast<std::size_t>(
                                                                   fork_safe::max_concurrency())));
    parallel_or_serial(sources.size(), parallel, remap_one);
    return results;
  };
  const double precompute_ms = ms_since(precompute_start);
  std::size_t set_refs = 0, unique_sets = 0, local_tokens = 0, local_ranges = 0;
  if (profile) {
    absl::flat_hash_set<const TokenSet*> seen;
    for (const Weight& w : sources) {
      for (const auto& e : w.range_entries()) {
        ++set_refs;
        if (!seen.insert(e.set.get()).second) continue;
        ++unique_sets;
        local_tokens += e.set->count();
        local_ranges += e.set->range_count();
      }
    }
  }
  const TokenSetRemap* table = precomputed ? &*precomputed : nullptr;
  const auto remap_start = std::chrono::steady_clock::now();
  std::vector<Weight> results = remap_all(table);
  const double remap_ms = ms_since(remap_start);
  if (table && settings.validate_global_token_remap_cache) {
    const std::vector<Weight> reference = remap_all(nullptr);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!(results[i] == reference[i])) {
        fail_internal_invariant("global token remap cache changed unique weight " + std::to_string(i));
      }
    }
    std::fprintf(stderr, "[quenlor/validate][global_token_remap_cache] unique_weights=%zu token_sets=%zu exact=true\n",
                 results.size(), table->size());
  }
  for (std::size_t i = 0; i < weights.size(); ++i) *weights[i] = results[slot[i]];
  if (profile) {
    auto yes = [](bool b) { return b ? "true" : "false"; };
    std::fprintf(stderr,
                 "[quenlor/profile][token_run_reconcile] weights=%zu unique_weights=%zu token_set_refs=%zu "
                 "unique_token_sets=%zu unique_local_tokens=%zu unique_local_ranges=%zu identity_tsids=%s "
                 "tsid_map=%s tsid_run_map=%s token_map=%s token_run_map=%s precomputed_token_sets=%zu "
                 "precompute_ms=%.3f unique_remap_ms=%.3f total_ms=%.3f\n",
                 weights.size(), sources.size(), set_refs, unique_sets, local_tokens, local_ranges,
                 yes(tsid_identity), yes(tsid_inj.has_value()), yes(tsid_runs.has_value()), yes(token_inj.has_value()),
                 yes(token_runs.has_value()), table ? table->size() : 0, precompute_ms, remap_ms, ms_since(start));
  }
  return report;
}

InternalIdMap forced_common(const WeightListMut& left, const InternalIdMap& left_map, const WeightListMut& right,
                            const InternalIdMap& right_map, const Settings& settings) {
  const bool profile = settings.reconcile_profile;
  const auto start = std::chrono::steady_clock::now();
  std::optional<InternalIdMap> a, b;
  const InternalIdMap& l = spelled(left_map, a);
  const InternalIdMap& r = spelled(right_map, b);
  InternalIdMap common = common_internal({&l, &r}, false, settings);
  const double build_ms = ms_since(start);
  const auto maps_start = std::chrono::steady_clock::now();
  const SideMaps lm = side_maps(l, common);
  const SideMaps rm = side_maps(r, common);
  const double maps_ms = ms_since(maps_start);
  double left_ms = 0, right_ms = 0;
  auto timed = [](double& ms, auto&& work) {
    const auto t = std::chrono::steady_clock::now();
    work();
    ms = ms_since(t);
  };
  auto left_half = [&] { timed(left_ms, [&] { remap_side(left, lm, common, settings); }); };
  auto right_half = [&] { timed(right_ms, [&] { remap_side(right, rm, common, settings); }); };
  if (settings.parallel_forced_common_remap) {
    fork_safe::parallel_invoke(left_half, right_half);
  } else {
    left_half();
    right_half();
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][forced_common_reconcile] left_weights=%zu right_weights=%zu left_tsids=%zu "
                 "right_tsids=%zu common_tsids=%zu left_tokens=%zu right_tokens=%zu common_tokens=%zu "
                 "build_ms=%.3f maps_ms=%.3f left_remap_ms=%.3f right_remap_ms=%.3f total_ms=%.3f "
                 "left_tsid_fanout=%s right_tsid_fanout=%s left_token_fanout=%s right_token_fanout=%s\n",
                 left.size(), right.size(), l.num_tsids(), r.num_tsids(), common.num_tsids(),
                 l.num_internal_tokens(), r.num_internal_tokens(), common.num_internal_tokens(), build_ms, maps_ms,
                 left_ms, right_ms, ms_since(start), fanout(lm.tsids).c_str(), fanout(rm.tsids).c_str(),
                 fanout(lm.tokens).c_str(), fanout(rm.tokens).c_str());
  }
  return common;
}

}  // namespace

void remap_weights_into_existing_common(const WeightListMut& weights, const InternalIdMap& local,
                                        const InternalIdMap& common) {
  into_existing_common(weights, local, common, Settings::read());
}

void remap_weights_into_existing_common(const WeightListMut& weights, const InternalIdMap& local,
                                        const InternalIdMap& common, const Settings& settings) {
  into_existing_common(weights, local, common, settings);
}

void reconcile_weight_id_maps(const WeightListMut& left, InternalIdMap& left_map, const WeightListMut& right,
                              InternalIdMap& right_map) {
  reconcile_weight_id_maps(left, left_map, right, right_map, Settings::read());
}

void reconcile_weight_id_maps(const WeightListMut& left, InternalIdMap& left_map, const WeightListMut& right,
                              InternalIdMap& right_map, const Settings& settings) {
  if (right.empty()) {
    right_map = left_map;
    return;
  }
  if (left.empty()) {
    left_map = right_map;
    return;
  }
  left_map.materialize_deferred_vocab_singletons();
  right_map.materialize_deferred_vocab_singletons();
  if (internal_id_map_refines(left_map, right_map)) {
    into_existing_common(right, right_map, left_map, settings);
    right_map = left_map;
    return;
  }
  if (internal_id_map_refines(right_map, left_map)) {
    into_existing_common(left, left_map, right_map, settings);
    left_map = right_map;
    return;
  }
  InternalIdMap common = forced_common(left, left_map, right, right_map, settings);
  left_map = common;
  right_map = std::move(common);
}

InternalIdMap reconcile_weight_id_maps_into_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                   const WeightListMut& right, const InternalIdMap& right_map) {
  return reconcile_weight_id_maps_into_common(left, left_map, right, right_map, Settings::read());
}

InternalIdMap reconcile_weight_id_maps_into_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                   const WeightListMut& right, const InternalIdMap& right_map,
                                                   const Settings& settings) {
  if (right.empty()) return left_map;
  if (left.empty()) return right_map;
  std::optional<InternalIdMap> a, b;
  const InternalIdMap& l = spelled(left_map, a);
  const InternalIdMap& r = spelled(right_map, b);
  if (internal_id_map_refines(l, r)) {
    into_existing_common(right, r, l, settings);
    return l;
  }
  if (internal_id_map_refines(r, l)) {
    into_existing_common(left, l, r, settings);
    return r;
  }
  return forced_common(left, l, right, r, settings);
}

InternalIdMap reconcile_weight_id_maps_into_forced_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                          const WeightListMut& right,
                                                          const InternalIdMap& right_map) {
  return forced_common(left, left_map, right, right_map, Settings::read());
}

InternalIdMap reconcile_weight_id_maps_into_forced_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                          const WeightListMut& right, const InternalIdMap& right_map,
                                                          const Settings& settings) {
  return forced_common(left, left_map, right, right_map, settings);
}

void fail_empty_reconcile(const char* operation) {
  fail_internal_invariant(std::string(operation) + " called with empty inputs");
}

MappedArtifact<std::vector<DWA>> reconcile_vec_preserving_unmapped_tokenizer(
    std::vector<MappedArtifact<DWA>> inputs) {
  if (inputs.empty()) fail_empty_reconcile("MappedArtifact::reconcile_vec_preserving_unmapped_tokenizer");
  for (auto& in : inputs) in.id_map.materialize_deferred_vocab_singletons();
  std::vector<const InternalIdMap*> maps;
  for (const auto& in : inputs) maps.push_back(&in.id_map);
  const Settings settings = Settings::read();
  MappedArtifact<std::vector<DWA>> out;
  out.id_map = common_internal(maps, true, settings);
  for (auto& in : inputs) {
    if (!same_id_space(in.id_map, out.id_map)) {
      into_existing_common(weight_refs_mut(in.artifact), in.id_map, out.id_map, settings);
    }
    out.artifact.push_back(std::move(in.artifact));
  }
  return out;
}

}  // namespace quenlor::artifact
