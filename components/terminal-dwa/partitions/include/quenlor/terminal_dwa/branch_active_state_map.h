// A branch's own tokenizer-state quotient. A branch (a partition's
// single-terminal "p3.l1" or multi-terminal "p3.l2p" build) observes only
// its active terminals, so states that differ only in the others can share
// a class; for a large branch that shrinks the state space its builder
// walks. The quotient is built by one of three algorithms and handed back
// only when it saves enough states.
//
// Switches, read at each call:
// - QUENLOR_BRANCH_ACTIVE_STATE_MAP: on unless set to "", "0" or "false"
//   (trimmed, any case).
// - QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER: comma-separated label
//   substrings; set, it replaces the default selection.
// - QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE: "structural", "stable" (unset) or
//   "kbounded", exactly; any other value stops the compile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

enum class BranchActiveStateMapMode : std::uint8_t { Structural, Stable, KBounded };

// The default selection's answer for one branch: whether it is selected and
// whether the map must then fit the projected single-terminal fast path.
struct BranchActiveSelection {
  bool selected = false;
  bool requires_fast_projected = false;
};

// Without a filter and not forced: labels ending in ".l1" with at least 128
// active terminals, in one of three size profiles over the source classes
// X, the branch tokens Y and their product.
BranchActiveSelection default_branch_active_selection(std::string_view branch, std::uint64_t active,
                                                      std::uint64_t tokens, std::uint64_t source_reps,
                                                      std::uint64_t longest_token);

// Kept when it removes at least 512 source classes and, where the profile
// asks for it, enters the fast path.
bool branch_active_map_kept(std::uint64_t source_reps, std::uint64_t reps, bool requires_fast_projected,
                            std::uint64_t fast_projected_max_tsids);

// The branch's quotient over the raw states with its build time in ms, or
// nothing (switch off, empty vocabulary, fewer than two source classes,
// not selected, the structural mode with a source map, or too small a
// saving). `forced` selects the branch when no filter is set.
struct PartitionSettings;
std::optional<std::pair<artifact::ManyToOneIdMap, double>> build_branch_active_state_map(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::span<const std::uint8_t> active,
    const artifact::ManyToOneIdMap* source, std::string_view branch, bool forced, const PartitionSettings& settings);

}  // namespace quenlor::terminal_dwa
