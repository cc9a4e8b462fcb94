// The global tokenizer-state map handed to the family build: states that
// behave alike for every token up to the longest token length may share a
// class. Small tokenizers (at most 50,000 states) skip the max-length pass
// unless a pass list or QUENLOR_USE_GLOBAL_MAX_LENGTH asks for it; larger
// ones run it while the estimated signature table (states x (1 + S), S the
// number of bytes the vocabulary's tokens use, from its cached
// MaxLengthStatistic) stays within its limit.
//
// The pass runs in the state-equivalence pipeline's global mode; an initial
// map's classes are judged through their representatives and kept whole. A
// tokenizer with virtual runtimes keeps the identity.
//
// Variables: QUENLOR_USE_GLOBAL_MAX_LENGTH and
// QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT (read once per
// process); QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH (presence),
// QUENLOR_GLOBAL_STATE_EQUIV_PASSES and QUENLOR_STATE_EQUIV_PASSES (pass
// lists, state_equivalence/pipeline.h) and the compile-profile switches,
// read at each call; the room's value is the caller's in the second form.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

inline constexpr std::uint32_t kSmallGlobalEquivMaxStates = 50000;

struct PartitionSettings;  // quenlor/terminal_dwa/partitions/switches.h

artifact::ManyToOneIdMap build_global_max_length_state_map_with_initial(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::optional<artifact::ManyToOneIdMap>& initial);
artifact::ManyToOneIdMap build_global_max_length_state_map_with_initial(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::optional<artifact::ManyToOneIdMap>& initial,
    const PartitionSettings& settings);

}  // namespace quenlor::terminal_dwa
