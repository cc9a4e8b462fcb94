// Dense internal-token rows prepared by the static rebuild once the dense
// word count is known:
// - the packed parser DWA's wide transition token sets, by token-set id, so
//   a narrowing by such a set is one AND per word;
// - the seed tables: per (lexer state or TSID, terminal) the tokens the
//   terminal's possible-match weight allows there, and the universe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/error.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

// The threshold of stored word spans a set needs for a row: max(16, 4 W),
// saturating.
std::uint64_t packed_dense_min_word_spans(std::uint64_t words_per_row);

// Rows of (token-set id, dense words) assembled into the cache; the checks
// name the first pair that breaks the table. `max_rows` is the row count
// the u32 row map can name.
Expected<PackedDwaDenseWeightMaskCache, std::string> assemble_packed_dwa_dense_masks(
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> pairs, std::size_t token_set_count,
    std::uint64_t words_per_row, std::uint64_t max_rows = std::uint64_t{1} << 32);

// The cache of the packed DWA's transition sets whose stored word-span count
// reaches the threshold; the empty cache for W = 0. Stops with the broken-
// invariant message when the assembly fails. `lines` takes the cache's
// "[packed_dwa_dense_weight_masks]" line.
PackedDwaDenseWeightMaskCache compute_packed_dwa_dense_token_masks(const weighted_automata::PackedRuntimeDwa& dwa,
                                                                   std::uint64_t words_per_row, diag::Sink lines);

// Rebuilds `seed_universe_dense` (`words` words over internal tokens
// 0 .. internal_tokens - 1) and `seed_terminal_dense` from the possible-
// match weights, and empties the run-time fallback cache.
void build_seed_terminal_dense_masks(StaticMaskTables& tables, std::size_t internal_tokens, std::size_t words);

}  // namespace quenlor::runtime::static_mask
