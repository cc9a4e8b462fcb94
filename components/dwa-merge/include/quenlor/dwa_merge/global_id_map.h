// One global id space for the inputs of a merge.
//
// The global map refines every input map: two raw tokenizer states share a
// global TSID only when every input puts them in one local TSID, and two
// model tokens share a global token only when every input puts them in one
// local token (or leaves both unmapped). A local id therefore stands for one
// or more whole global ids. Builders read each input's `vocab_tokens` only;
// callers spell out deferred singleton lists first.
//
// The generic builder numbers classes by their per-input signature (an
// unmapped entry sorting last); the fast builder keeps first-occurrence
// order unless an order is asked for, and returns the per-input lists the
// weight remapping consumes. A broken input (a state vector shorter than the
// raw state count, a token above the largest token id, on the fast builder a
// raw state some input leaves unmapped) is an InternalInvariantViolation
// naming the input.
//
// Switches (read at every call of the fast builder):
//   QUENLOR_TWO_SOURCE_TOKEN_MERGE, QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE:
//     off only for a trimmed "0" or "false" (any case); pick the token layout.
//   QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER: a comma list permuting the
//     input positions; global TSIDs sort by those inputs' local TSIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/artifact/equiv_types.h"

namespace quenlor::dwa_merge {

using artifact::InternalIdMap;
using artifact::kUnmapped;
using artifact::ManyToOneIdMap;

// Per local id, the ascending global ids it stands for.
using TsidLists = std::vector<std::vector<std::uint32_t>>;
using TokenTable = std::vector<std::vector<std::uint32_t>>;
// Per local token, its one global token or kUnmapped.
using DirectTokenMap = std::vector<std::uint32_t>;
using IdMapRefs = std::vector<const InternalIdMap*>;

struct UnifiedGlobalIdMap {
  InternalIdMap map;
  // Present exactly when no token is mapped by two inputs.
  std::optional<std::vector<DirectTokenMap>> direct_token_maps;
};

UnifiedGlobalIdMap build_unified_global_id_map(const IdMapRefs& inputs, std::size_t num_raw_tsids,
                                               std::uint32_t max_original_token_id);

struct FastGlobalTokenMaps {
  // Direct maps on the proven-disjoint layout, token tables otherwise.
  std::variant<std::vector<DirectTokenMap>, std::vector<TokenTable>> maps;
};

struct FastUnifiedGlobalIdMap {
  InternalIdMap map;
  std::vector<TsidLists> tsid_lists;
  FastGlobalTokenMaps tokens;
};

FastUnifiedGlobalIdMap build_unified_global_id_map_fast(const IdMapRefs& inputs, std::size_t num_raw_tsids,
                                                        std::uint32_t max_original_token_id,
                                                        std::optional<std::size_t> source, bool proven_disjoint);

struct TokenLayout {
  ManyToOneIdMap vocab_tokens;
  std::vector<TokenTable> tables;
};

// The first layout the fast builder tries, chosen by two switches.
enum class TokenLayoutKind { kPackedTwoSource, kTwoSource, kSparse };

// None when a token has a third source or a position or local id does not
// fit the slots (packed: positions below 255, local ids below 0xFFFFFF).
std::optional<TokenLayout> build_unified_global_token_id_map_at_most_two_wide(const IdMapRefs& inputs,
                                                                              std::uint32_t max_original_token_id,
                                                                              bool packed);
TokenLayout build_unified_global_token_id_map_sparse_generic(const IdMapRefs& inputs,
                                                             std::uint32_t max_original_token_id);

// Whether no token is mapped by two inputs; a mapped token above the
// largest token id is an invariant violation.
bool token_domains_disjoint(const IdMapRefs& inputs, std::uint32_t max_original_token_id);

TsidLists build_local_to_global_tsid_map(const InternalIdMap& local, const InternalIdMap& global);
TokenTable build_local_to_global_token_map(const InternalIdMap& local,
                                           const std::vector<std::uint32_t>& global_forward);
// kUnmapped becomes the empty list, g the list [g].
TokenTable build_direct_local_to_global_token_map(const DirectTokenMap& direct);

// The order `text` names (QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER) when
// it permutes 0 .. n - 1: comma-separated numbers, each Unicode-trimmed.
std::optional<std::vector<std::size_t>> experimental_tsid_order(const std::optional<std::string>& text, std::size_t n);

}  // namespace quenlor::dwa_merge
