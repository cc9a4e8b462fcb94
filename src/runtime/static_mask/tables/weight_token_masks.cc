#include "runtime/static_mask/tables/weight_token_masks.h"

#include <algorithm>
#include <string>

#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_of(const weight::TokenSet& set) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const weight::U32Range& r : set.ranges()) out.emplace_back(r.start, r.end);
  return out;
}

}  // namespace

WeightTokenSetInventory weight_token_set_inventory(const StaticMaskTables& tables) {
  WeightTokenSetInventory out;
  absl::flat_hash_set<TokenSetKey> finals;
  auto add_final_sets = [&](const weight::Weight& w) {
    for (const weight::TsidMapEntry& e : w.range_entries()) {
      if (e.set && finals.insert(e.set.get()).second) out.final_sets.emplace_back(e.set.get(), e.set);
    }
  };
  if (tables.parser_dwa) {
    for (const weighted_automata::DWAState& state : tables.parser_dwa->states) {
      for (const auto& [label, arc] : state.transitions.view()) {
        for (const weight::TsidMapEntry& e : arc.weight.range_entries()) {
          if (e.set) out.transition_sets.emplace(e.set.get(), e.set);
        }
      }
      if (state.final_weight && !state.final_weight->is_full() && !state.final_weight->is_empty()) {
        add_final_sets(*state.final_weight);
      }
    }
  }
  absl::flat_hash_set<std::uintptr_t> seen;
  auto add_accept = [&](const weight::Weight& w) {
    if (w.is_full() || w.is_empty() || !seen.insert(w.ptr_key()).second) return;
    add_final_sets(w);
  };
  for (const auto& [label, w] : tables.parser_top_accept) add_accept(w);
  for (const auto& [label, parts] : tables.parser_top_accept_parts) {
    for (const weight::Weight& w : parts) add_accept(w);
  }
  for (const auto& [terminal, w] : tables.direct_regular_l1_complete_by_terminal) add_accept(w);
  return out;
}

std::uint64_t direct_sparse_limit(std::uint64_t width) { return std::min<std::uint64_t>(width / 2, 2048); }

std::vector<std::uint64_t> direct_sparse_work_prefix(const TokenMaskCaches& caches,
                                                     std::span<const SparseMaskRow> nested, std::uint64_t width) {
  const auto& offsets = caches.internal_token_buf_offsets;
  const std::size_t flat = caches.internal_token_buf_flat.size();
  const bool consistent = offsets.size() >= 2 && offsets.back() == flat;
  const std::size_t m = consistent ? offsets.size() - 1 : nested.size();
  std::vector<std::uint64_t> prefix(m + 1, 0);
  for (std::size_t i = 0; i < m; ++i) {
    std::uint64_t g = 0;
    if (i + 1 < offsets.size() && offsets[i] <= offsets[i + 1] && offsets[i + 1] <= flat) {
      g = offsets[i + 1] - offsets[i];
    } else if (i < nested.size()) {
      g = nested[i].size();
    }
    prefix[i + 1] = sat_add(prefix[i], g <= width / 4 ? g : width);
  }
  return prefix;
}

std::pair<bool, std::uint64_t> direct_sparse_expanded_work_at_most(const weight::TokenSet& set,
                                                                   std::span<const std::uint64_t> prefix,
                                                                   std::uint64_t limit) {
  const std::uint64_t m = prefix.empty() ? 0 : prefix.size() - 1;
  std::uint64_t work = 0;
  for (const weight::U32Range& r : set.ranges()) {
    const std::uint64_t a = r.start;
    const std::uint64_t e = std::min<std::uint64_t>(std::uint64_t{r.end} + 1, m);
    if (a >= e) continue;
    const std::uint64_t next = sat_add(sat_add(work, e - a), prefix[e] - prefix[a]);
    if (next > limit) return {false, work};
    work = next;
  }
  return {true, work};
}

DirectSparseClassification classify_direct_sparse_final_sets(
    const TokenMaskCaches& caches, std::span<const SparseMaskRow> nested,
    std::span<const std::pair<TokenSetKey, weight::SharedTokenSet>> final_sets, bool enabled) {
  DirectSparseClassification out;
  if (final_sets.empty()) return out;
  const std::uint64_t width = caches.width;
  const bool on = enabled && width >= 1 && width <= 65535;
  const std::uint64_t limit = direct_sparse_limit(width);
  const std::vector<std::uint64_t> prefix = direct_sparse_work_prefix(caches, nested, width);
  for (const auto& [key, set] : final_sets) {
    std::uint64_t members = 0;
    for (const weight::U32Range& r : set->ranges()) members = sat_add(members, std::uint64_t{r.end} - r.start + 1);
    if (on && members <= limit && direct_sparse_expanded_work_at_most(*set, prefix, limit).first) {
      out.direct.insert(key);
    } else {
      out.fallback.emplace_back(key, set);
    }
  }
  return out;
}

DenseRowMap dense_token_masks_excluding_direct_final(const WeightTokenSetInventory& inventory,
                                                     const absl::flat_hash_set<TokenSetKey>& direct,
                                                     std::size_t dense_words) {
  DenseRowMap out;
  if (dense_words == 0) return out;
  auto store = [&](TokenSetKey key, const weight::TokenSet& set) {
    if (out.contains(key)) return;
    Words words(dense_words, 0);
    fill_dense_words_from_ranges(words, ranges_of(set));
    out.emplace(key, std::make_shared<const Words>(std::move(words)));
  };
  for (const auto& [key, set] : inventory.final_sets) {
    if (!direct.contains(key)) store(key, *set);
  }
  // Transition sets in key-independent order: the map's content does not
  // depend on the visiting order.
  for (const auto& [key, set] : inventory.transition_sets) {
    if (token_set_dense_word_spans_at_least(ranges_of(*set), dense_words, 16)) store(key, *set);
  }
  return out;
}

WeightTokenBufMasks weight_token_buf_masks(const TokenMaskCaches& caches,
                                           std::span<const std::pair<TokenSetKey, weight::SharedTokenSet>> fallback,
                                           const DenseRowMap& dense) {
  WeightTokenBufMasks out;
  const std::uint64_t width = caches.width;
  if (width == 0) return out;
  const std::uint64_t half = width / 2;
  for (const auto& [key, set] : fallback) {
    auto it = dense.find(key);
    if (it == dense.end()) continue;
    const std::uint64_t cost = caches.estimate_internal_dense_to_buf_cost(*it->second);
    if (cost == 0) continue;
    std::vector<std::uint32_t> row(width, 0);
    caches.or_internal_dense_to_buf(*it->second, row, /*dst_empty=*/true);
    if (width <= 65535 && cost < half) {
      SparseMaskRow entries = dense_buf_to_sparse_entries(row);
      if (entries.size() < half) {
        out.sparse.emplace(key, std::move(entries));
        continue;
      }
    }
    out.rows.emplace(key, std::move(row));
  }
  return out;
}

}  // namespace quenlor::runtime::static_mask
