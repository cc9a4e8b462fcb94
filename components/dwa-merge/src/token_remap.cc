#include "quenlor/dwa_merge/token_remap.h"

#include <algorithm>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::dwa_merge {
namespace {

using weight::CompactRangeBuilder;
using weight::U32Range;

std::uint32_t add_offset(std::uint32_t v, std::uint32_t offset) {
  if (v > 0xFFFFFFFFu - offset) fail_internal_invariant("global token offset overflow");
  return v + offset;
}

Weight remap_full(const TokenRemap& tokens, std::uint32_t global_tsids) {
  TokenSet all = tokens.all_global_tokens();
  if (global_tsids == 0 || all.empty()) return Weight::empty();
  return Weight::from_uniform(0, global_tsids - 1, std::move(all));
}

SharedTokenSet map_entry_set(const SharedTokenSet& set, const TokenRemap& tokens, TokenSetCache& cache) {
  return tokens.map_tokens(reinterpret_cast<std::uintptr_t>(set.get()), *set, cache);
}

}  // namespace

SharedTokenSet TokenRemap::map_tokens(std::uintptr_t key, const TokenSet& tokens, TokenSetCache& cache) const {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  TokenSet out;
  if (const auto* off = offset()) {
    absl::InlinedVector<U32Range, 4> ranges;
    for (const U32Range& r : tokens.ranges())
      ranges.push_back({add_offset(r.start, off->offset), add_offset(r.end, off->offset)});
    out = TokenSet::from_ranges(ranges);
  } else {
    const auto& table = std::get<TokenTable>(form);
    std::vector<std::uint32_t> values;
    for (const U32Range& r : tokens.ranges()) {
      for (std::uint64_t t = r.start; t <= r.end && t < table.size(); ++t)
        values.insert(values.end(), table[t].begin(), table[t].end());
    }
    out = TokenSet::from_values(values);
  }
  SharedTokenSet shared = weight::shared_rangeset(std::move(out));
  cache.emplace(key, shared);
  return shared;
}

TokenSet TokenRemap::all_global_tokens() const {
  if (const auto* off = offset()) {
    if (off->len == 0) return {};
    return TokenSet::from_ranges({{off->offset, add_offset(off->len - 1, off->offset)}});
  }
  std::vector<std::uint32_t> values;
  for (const auto& row : std::get<TokenTable>(form)) values.insert(values.end(), row.begin(), row.end());
  return TokenSet::from_values(values);
}

std::optional<TokenRemap::Offset> consecutive_offset(const DirectTokenMap& direct) {
  if (direct.empty() || direct[0] == kUnmapped) return std::nullopt;
  for (std::size_t i = 1; i < direct.size(); ++i)
    if (direct[i - 1] == kUnmapped - 1 || direct[i] != direct[i - 1] + 1) return std::nullopt;
  return TokenRemap::Offset{direct[0], static_cast<std::uint32_t>(direct.size())};
}

TsidRuns build_local_to_global_tsid_runs(const TsidLists& lists) {
  TsidRuns runs(lists.size());
  for (std::size_t j = 0; j < lists.size(); ++j) {
    for (std::uint32_t g : lists[j]) {
      auto& r = runs[j];
      if (!r.empty() && g == (r.back().second == 0xFFFFFFFFu ? r.back().second : r.back().second + 1)) {
        r.back().second = g;
      } else {
        r.push_back({g, g});
      }
    }
  }
  return runs;
}

Weight remap_weight_with_token_remap(const Weight& w, const TsidLists& tsids, const TokenRemap& tokens,
                                     std::uint32_t global_tsids, TokenSetCache& token_cache) {
  if (w.is_empty()) return w;
  if (w.is_full()) return remap_full(tokens, global_tsids);
  std::vector<std::pair<std::uint32_t, SharedTokenSet>> pairs;
  for (const auto& e : w.range_entries()) {
    SharedTokenSet m = map_entry_set(e.set, tokens, token_cache);
    for (std::uint64_t j = e.start; j <= e.end && j < tsids.size(); ++j)
      for (std::uint32_t g : tsids[j])
        if (g < global_tsids) pairs.emplace_back(g, m);
  }
  if (pairs.empty()) return Weight::empty();
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Fold equal TSIDs; the builder then joins touching TSIDs with equal sets.
  CompactRangeBuilder builder;
  std::size_t i = 0;
  while (i < pairs.size()) {
    SharedTokenSet set = pairs[i].second;
    std::size_t j = i + 1;
    for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) {
      if (!weight::same_shared_token_set(set, pairs[j].second)) set = weight::shared_token_union(set, pairs[j].second);
    }
    if (!set->empty()) builder.push(pairs[i].first, pairs[i].first, std::move(set));
    i = j;
  }
  return std::move(builder).finish();
}

Weight remap_weight_cached(const Weight& w, const TsidLists& tsids, const TokenRemap& tokens,
                           std::uint32_t global_tsids, WeightCache& weight_cache, TokenSetCache& token_cache) {
  if (auto it = weight_cache.find(w.ptr_key()); it != weight_cache.end()) return it->second;
  Weight out = remap_weight_with_token_remap(w, tsids, tokens, global_tsids, token_cache);
  weight_cache.emplace(w.ptr_key(), out);
  return out;
}

Weight remap_weight_cached_with_tsid_runs(const Weight& w, const TsidLists& tsids, const TsidRuns& runs,
                                          const TokenRemap& tokens, std::uint32_t global_tsids,
                                          WeightCache& weight_cache, TokenSetCache& token_cache) {
  if (auto it = weight_cache.find(w.ptr_key()); it != weight_cache.end()) return it->second;
  if (w.is_empty()) return w;
  Weight out;
  if (w.is_full()) {
    out = remap_full(tokens, global_tsids);
  } else {
    struct Piece {
      TsidRun run;
      SharedTokenSet set;
    };
    absl::InlinedVector<Piece, 16> pieces;
    for (const auto& e : w.range_entries()) {
      SharedTokenSet m = map_entry_set(e.set, tokens, token_cache);
      if (m->empty()) continue;
      for (std::uint64_t j = e.start; j <= e.end && j < runs.size(); ++j)
        for (const TsidRun& r : runs[j]) pieces.push_back({r, m});
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.run.first < b.run.first; });
    bool overlap = false;
    for (std::size_t i = 1; i < pieces.size() && !overlap; ++i)
      overlap = pieces[i].run.first <= pieces[i - 1].run.second;
    if (overlap) {
      out = remap_weight_with_token_remap(w, tsids, tokens, global_tsids, token_cache);
    } else {
      CompactRangeBuilder builder;
      for (auto& p : pieces) {
        // Runs past the global count are cut there, as the general path does.
        if (p.run.first >= global_tsids) continue;
        builder.push(p.run.first, std::min(p.run.second, global_tsids - 1), std::move(p.set));
      }
      out = std::move(builder).finish();
    }
  }
  weight_cache.emplace(w.ptr_key(), out);
  return out;
}

Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w, const TsidBlocks& blocks,
                                                       const TokenRemap& tokens, WeightCache& weight_cache,
                                                       TokenSetCache& token_cache) {
  if (auto it = weight_cache.find(w.ptr_key()); it != weight_cache.end()) return it->second;
  Weight out;
  if (blocks.empty() || w.is_empty()) {
    out = Weight::empty();
  } else if (w.is_full()) {
    TokenSet all = tokens.all_global_tokens();
    out = all.empty() ? Weight::empty()
                      : Weight::from_uniform(blocks.front().first, blocks.back().second, std::move(all));
  } else {
    CompactRangeBuilder builder;
    for (const auto& e : w.range_entries()) {
      if (e.start >= blocks.size() || e.end >= blocks.size()) continue;
      SharedTokenSet m = map_entry_set(e.set, tokens, token_cache);
      if (!m->empty()) builder.push(blocks[e.start].first, blocks[e.end].second, std::move(m));
    }
    out = std::move(builder).finish();
  }
  weight_cache.emplace(w.ptr_key(), out);
  return out;
}

void remap_nwa_with_maps(NWA& nwa, const TsidLists& tsids, const TokenRemap& tokens, std::uint32_t global_tsids) {
  WeightCache weights;
  TokenSetCache sets;
  auto remap = [&](const Weight& w) { return remap_weight_cached(w, tsids, tokens, global_tsids, weights, sets); };
  auto remap_edges = [&](weighted_automata::NwaEdges& edges) {
    for (auto& e : edges) e.weight = remap(e.weight);
    weighted_automata::erase_edges_if(edges, [](const auto& e) { return e.weight.is_empty(); });
  };
  for (auto& state : nwa.states_mut()) {
    if (state.final_weight) set_or_clear(state.final_weight, remap(*state.final_weight));
    for (auto it = state.transitions.begin(); it != state.transitions.end();) {
      remap_edges(it->second);
      it = it->second.empty() ? state.transitions.erase(it) : std::next(it);
    }
    remap_edges(state.epsilons);
  }
}

void remap_dwa_with_token_remap(DWA& dwa, const TsidLists& tsids, const TokenRemap& tokens, std::uint32_t global_tsids,
                                bool profile) {
  const TsidRuns runs = build_local_to_global_tsid_runs(tsids);
  const std::size_t states = dwa.states.size();
  const std::size_t transitions = profile ? dwa.num_transitions() : 0;
  WeightCache weights;
  TokenSetCache sets;
  std::size_t seen = 0;
  remap_dwa_weights_in_place(dwa, [&](const Weight& w) {
    ++seen;
    return remap_weight_cached_with_tsid_runs(w, tsids, runs, tokens, global_tsids, weights, sets);
  });
  if (profile) {
    diag::line(
        "[quenlor/profile][terminal_weight_remap] states=%zu transitions=%zu weights_seen=%zu unique_weights=%zu "
        "weight_cache_hits=%zu unique_token_sets=%zu",
        states, transitions, seen, weights.size(), seen > weights.size() ? seen - weights.size() : 0, sets.size());
  }
}

DWA generic_global_union_determinization(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                         const InternalIdMap& global,
                                         const std::vector<DirectTokenMap>* direct_token_maps) {
  NWA united;
  std::vector<std::uint32_t> starts;
  const auto global_tsids = static_cast<std::uint32_t>(global.num_tsids());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    NWA nwa = inputs[i].dwa.to_nwa();
    const TsidLists tsids = build_local_to_global_tsid_map(inputs[i].id_map, global);
    TokenRemap remap;
    if (direct_token_maps && i < direct_token_maps->size()) {
      remap.form = build_direct_local_to_global_token_map((*direct_token_maps)[i]);
    } else {
      remap.form = build_local_to_global_token_map(inputs[i].id_map, global.vocab_tokens.original_to_internal);
    }
    remap_nwa_with_maps(nwa, tsids, remap, global_tsids);
    starts = united.union_in_place(nwa, starts);
  }
  united.set_start_states(std::move(starts));
  auto det = weighted_automata::determinize(united);
  if (!det) {
    fail_internal_invariant("global terminal NWA reference determinization failed: " + det.error().message());
  }
  return std::move(det).value();
}

}  // namespace quenlor::dwa_merge
