// The future-template prune-potential diagnostic of the parser NWA build:
// how many template PUSH edges into accepting template states push a parser
// state in which no terminal that can follow the edge has an action, and how
// far their weights would shrink if cut to the target's final weight. It
// only counts; the build is unchanged.
#pragma once

#include <cstdint>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa {

struct FuturePruneCounts {
  std::uint64_t contexts = 0, skipped_epsilon = 0, current_terminal_refs = 0, future_terminals = 0,
                allowed_tops = 0, accepting_negative_edges = 0, future_invalid_edges = 0,
                fully_prunable_weighted_edges = 0, restricted_weighted_edges = 0, unchanged_weighted_edges = 0,
                original_outer_ranges = 0, restricted_outer_ranges = 0;
};

FuturePruneCounts count_future_template_prune_potential(const StateSummaries& summaries,
                                                        const templates::Templates& templates,
                                                        const glr::GLRTable& table);

// The counts as one "[quenlor/profile][future_template_prune_potential]"
// line on stderr.
void print_future_template_prune_potential(const FuturePruneCounts& counts, const glr::GLRTable& table);

}  // namespace quenlor::parser_dwa
