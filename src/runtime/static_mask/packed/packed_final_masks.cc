#include "runtime/static_mask/packed/packed_final_masks.h"

#include <algorithm>

#include <absl/container/btree_set.h>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/switches.h"
#include "quenlor/weight/pooled_codec.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/static_mask/tables/weight_token_masks.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::static_mask {
namespace {

using L = PackedFinalMaskLimits;

std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Acceptance weight ids in ascending order, at most the candidate limit.
absl::btree_set<std::uint32_t> candidate_weights(const PackedNonDwaWeights& packed) {
  absl::btree_set<std::uint32_t> ids;
  auto add = [&](std::uint32_t id) {
    if (ids.size() >= L::kCandidateWeights) return false;
    ids.insert(id);
    return true;
  };
  for (const auto& [key, id] : packed.parser_top_accept) {
    if (!add(id)) return ids;
  }
  for (const auto& [key, list] : packed.parser_top_accept_parts) {
    for (const std::uint32_t id : list) {
      if (!add(id)) return ids;
    }
  }
  for (const auto& [key, id] : packed.direct_regular_l1_complete_by_terminal) {
    if (!add(id)) return ids;
  }
  return ids;
}

}  // namespace

PackedFinalMaskCache build_packed_final_mask_cache(const PackedNonDwaWeights& packed,
                                                   const PackedFinalMaskInputs& in) {
  PackedFinalMaskCache cache;
  if (in.caches == nullptr || in.dense_words == 0 || !in.largest_original_token ||
      *in.largest_original_token >= L::kOriginalTokenCeiling || in.internal_tokens >= L::kInternalTokenCeiling) {
    return cache;
  }
  const weight::PackedRuntimeWeightPool& pool = *packed.pool;
  const std::uint64_t mask_len = std::uint64_t{*in.largest_original_token} / 32 + 1;

  // Weight indices, and the token sets their entries name.
  absl::btree_set<std::uint32_t> set_ids;
  for (const std::uint32_t id : candidate_weights(packed)) {
    if (set_ids.size() >= L::kCandidateSets) break;
    if (id >= pool.weight_count()) continue;
    const weight::PackedRuntimeWeightSpan& span = pool.weight_spans()[id];
    const std::uint64_t remaining = L::kRangeBudget - std::min(L::kRangeBudget, cache.scanned_entries);
    if (span.full || span.entry_count > remaining) continue;
    const std::vector<weight::PackedRuntimePoolEntry> entries = pool.weight(id).entries();
    cache.scanned_entries += entries.size();
    const std::uint64_t cost = L::kItemOverhead + L::kIndexEntryBytes * entries.size();
    if (entries.size() == span.entry_count && cache.bytes + cost <= L::kByteBudget) {
      PackedWeightIndex index{packed.pool, {}};
      index.entries.reserve(entries.size());
      for (const weight::PackedRuntimePoolEntry& e : entries) index.entries.push_back({e.start, e.end, e.tokens.index()});
      cache.indices.emplace(id, std::move(index));
      cache.bytes += cost;
    }
    for (const weight::PackedRuntimePoolEntry& e : entries) {
      if (set_ids.size() >= L::kCandidateSets) break;
      set_ids.insert(e.tokens.index());
    }
  }

  // Token sets.
  const std::vector<std::uint64_t> prefix = direct_sparse_work_prefix(*in.caches, in.nested, mask_len);
  cache.prefix_entries = prefix.size();
  const std::uint64_t m = prefix.empty() ? 0 : prefix.size() - 1;
  const bool sparse_allowed = mask_len < 65'536 && in.sparse_enabled;
  const std::uint64_t sparse_limit = direct_sparse_limit(mask_len);
  const std::uint64_t dense_cost = in.dense_words * 8 + mask_len * 4 + L::kItemOverhead;
  for (const std::uint32_t sid : set_ids) {
    if (cache.bytes >= L::kSetScanStopBytes) break;
    const std::optional<weight::PackedRuntimePoolTokenSetRef> set = pool.token_set(sid);
    if (!set) continue;
    std::size_t pos = 0;
    const auto count = weight::pooled_take_var_u32(set->body(), pos);
    const std::uint64_t remaining = L::kRangeBudget - std::min(L::kRangeBudget, cache.scanned_ranges);
    if (!count || *count > remaining) continue;
    std::uint64_t members = 0, work = 0;
    set->for_each_range([&](std::uint32_t first, std::uint32_t last) {
      ++cache.scanned_ranges;
      const std::uint64_t span = std::uint64_t{last} - first + 1;
      members = sat_add64(members, span);
      // As the owned road counts it: the members below the internal-token
      // count and their expansion work.
      const std::uint64_t a = first;
      const std::uint64_t e = std::min<std::uint64_t>(std::uint64_t{last} + 1, m);
      if (a < e) work = sat_add64(sat_add64(work, e - a), prefix[e] - prefix[a]);
    });
    CachedFinalMask out;
    if (sparse_allowed && members <= sparse_limit && work <= sparse_limit) {
      out.kind = CachedFinalMask::Kind::DirectSparse;
      cache.bytes += L::kItemOverhead;
      cache.sets.emplace(sid, std::move(out));
      continue;
    }
    if (cache.bytes + dense_cost > L::kByteBudget) continue;
    const RuntimeTokenSetRef view(RuntimeTokenSetRef::Pooled{detail::pooled_span(set->body()), sid});
    out.internal.assign(in.dense_words, 0);
    fill_dense_words_from_runtime_token_set(out.internal, view);
    std::vector<std::uint32_t> row(mask_len, 0);
    in.caches->or_internal_dense_to_buf(out.internal, row, /*dst_empty=*/true);
    std::uint64_t bytes = in.dense_words * 8 + L::kItemOverhead;
    SparseMaskRow sparse;
    if (mask_len < 65'536) sparse = dense_buf_to_sparse_entries(row);
    if (mask_len < 65'536 && sparse.size() * 2 < mask_len) {
      out.kind = CachedFinalMask::Kind::Sparse;
      out.sparse = std::move(sparse);
      bytes += 8 * out.sparse.size();
    } else {
      out.kind = CachedFinalMask::Kind::Dense;
      out.dense = std::move(row);
      bytes += 4 * mask_len;
    }
    cache.bytes += bytes;
    cache.sets.emplace(sid, std::move(out));
  }
  return cache;
}

void rebuild_packed_final_mask_cache(const Constraint& c, StaticMaskTables& tables, bool sparse_enabled,
                                     diag::Sink lines) {
  if (!tables.packed_non_dwa_weights) return;
  const TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  const auto& offsets = caches.internal_token_buf_offsets;
  const bool flat = offsets.size() >= 2 && offsets.back() == caches.internal_token_buf_flat.size();
  PackedFinalMaskInputs in;
  in.caches = &caches;
  in.nested = c.static_tables.internal_token_buf_masks;
  in.largest_original_token = body_max_original_token_id(c);
  in.internal_tokens = flat ? caches.internal_token_count() : c.static_tables.internal_token_buf_masks.size();
  in.dense_words = tables.internal_token_dense_words;
  in.sparse_enabled = sparse_enabled;
  auto packed = std::make_shared<PackedNonDwaWeights>(*tables.packed_non_dwa_weights);
  auto cache = std::make_shared<const PackedFinalMaskCache>(build_packed_final_mask_cache(*packed, in));
  if (lines.on()) {
    lines.line("[quenlor/profile][packed_final_masks] sets=%zu indexed_weights=%zu accounted_bytes=%llu ranges=%llu",
               cache->sets.size(), cache->indices.size(), static_cast<unsigned long long>(cache->bytes),
               static_cast<unsigned long long>(cache->scanned_ranges));
  }
  packed->final_masks = std::move(cache);
  tables.packed_non_dwa_weights = std::move(packed);
}

}  // namespace quenlor::runtime::static_mask
