// Moving weights, NWAs and DWAs from an input's local ids to the global ids.
//
// A local TSID becomes every global TSID of its TSID list, a local token
// every global token of its token remap. Caches are keyed by the identity
// of interned source values and hold no reference to them: a pass (one NWA
// or DWA remap, or a caller's run of weight remaps over one automaton that
// stays alive) only looks up values alive from its start, so one key names
// one value throughout. Local ids beyond the lists or the table, and global
// TSIDs at or beyond the global count, are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/dwa_merge/global_id_map.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::dwa_merge {

using weight::SharedTokenSet;
using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;

struct IdentityHash {
  std::size_t operator()(std::uintptr_t key) const { return (key >> 4) * 0x9e3779b97f4a7c15ull; }
};
using TokenSetCache = absl::flat_hash_map<std::uintptr_t, SharedTokenSet, IdentityHash>;
using WeightCache = absl::flat_hash_map<std::uintptr_t, Weight, IdentityHash>;

using TsidRun = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
using TsidRuns = std::vector<absl::InlinedVector<TsidRun, 1>>;
using TsidBlocks = std::vector<TsidRun>;

// Local token t is global token t + offset; the input's block has len tokens.
struct TokenOffset {
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
};

struct TokenRemap {
  using Offset = TokenOffset;
  std::variant<Offset, TokenTable> form;

  // "global token offset overflow" when an offset passes u32.
  SharedTokenSet map_tokens(std::uintptr_t key, const TokenSet& tokens, TokenSetCache& cache) const;
  TokenSet all_global_tokens() const;
  const Offset* offset() const { return std::get_if<Offset>(&form); }
};

// The offset form when the direct map sends 0, 1, 2, ... to g, g + 1, ...
std::optional<TokenRemap::Offset> consecutive_offset(const DirectTokenMap& direct);

TsidRuns build_local_to_global_tsid_runs(const TsidLists& lists);

Weight remap_weight_with_token_remap(const Weight& w, const TsidLists& tsids, const TokenRemap& tokens,
                                     std::uint32_t global_tsids, TokenSetCache& token_cache);
Weight remap_weight_cached(const Weight& w, const TsidLists& tsids, const TokenRemap& tokens,
                           std::uint32_t global_tsids, WeightCache& weight_cache, TokenSetCache& token_cache);
Weight remap_weight_cached_with_tsid_runs(const Weight& w, const TsidLists& tsids, const TsidRuns& runs,
                                          const TokenRemap& tokens, std::uint32_t global_tsids,
                                          WeightCache& weight_cache, TokenSetCache& token_cache);
// Blocks: one global block per local TSID, consecutive and ascending. An
// entry reaching past the blocks is dropped whole.
Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w, const TsidBlocks& blocks,
                                                       const TokenRemap& tokens, WeightCache& weight_cache,
                                                       TokenSetCache& token_cache);

// `slot` becomes `w`, or none when `w` is empty.
inline void set_or_clear(std::optional<Weight>& slot, Weight w) {
  if (w.is_empty()) {
    slot.reset();
  } else {
    slot = std::move(w);
  }
}

// Every final and transition weight replaced by `remap(weight)`; final
// weights and transitions left empty are removed.
template <typename F>
void remap_dwa_weights_in_place(DWA& dwa, F&& remap) {
  dwa.invalidate_graph_caches();
  for (auto& state : dwa.states) {
    if (state.final_weight) set_or_clear(state.final_weight, remap(*state.final_weight));
    if (state.transitions.len() == 0) continue;
    auto& row = state.transitions.write();
    for (auto it = row.begin(); it != row.end();) {
      it->second.weight = remap(it->second.weight);
      it = it->second.weight.is_empty() ? row.erase(it) : std::next(it);
    }
  }
  dwa.invalidate_graph_caches();
}

// In place; edges, final weights and labels left empty are removed. With
// `profile`, the DWA remap prints its profile line.
void remap_nwa_with_maps(NWA& nwa, const TsidLists& tsids, const TokenRemap& tokens, std::uint32_t global_tsids);
void remap_dwa_with_token_remap(DWA& dwa, const TsidLists& tsids, const TokenRemap& tokens, std::uint32_t global_tsids,
                                bool profile);

// The reference merge: every input remapped as an NWA, united, determinized.
DWA generic_global_union_determinization(const std::vector<LocalIdMapTerminalDwa>& inputs,
                                         const InternalIdMap& global,
                                         const std::vector<DirectTokenMap>* direct_token_maps);

}  // namespace quenlor::dwa_merge
