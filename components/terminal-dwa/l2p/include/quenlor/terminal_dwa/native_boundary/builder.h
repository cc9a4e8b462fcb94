// The native terminal-NWA builder's two steps that the identity road runs:
// the root seeds of an NWA over fixed maps, and the event walk that turns
// the readings of a vocabulary (one token per internal token id) from the
// seeded states into sink events.
//
// The walk reads the label trie of the exact multi-terminal build
// (l2p_reference.h): per TSID, each trie node whose words continue becomes
// a sink row, entered by its label with the tokens whose words go on past
// it; the tokens whose words end at a node enter the accepting row 0 by the
// same label. A path of the sink then holds exactly the tokens whose
// reading has its label word, so the sink's language is the build's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/terminal_dwa/native_boundary/sink.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::terminal_dwa::nwa_builder {

// Adds to `nwa` one root state per TSID of the states whose flag in
// `initial_mask` is set (ascending TSIDs), each entered from `start` by an
// epsilon edge whose weight is every internal token of that TSID. Returns
// the root table: per raw state its root (u32::MAX for none).
std::vector<std::uint32_t> seed_root_nodes_filtered(std::uint32_t raw_states, weighted_automata::NWA& nwa,
                                                    std::uint32_t start, const artifact::InternalIdMap& id_map,
                                                    std::span<const std::uint8_t> initial_mask);

}  // namespace quenlor::terminal_dwa::nwa_builder

namespace quenlor::terminal_dwa::native_builder {

// Walks the readings of `inputs` (fixed maps; `fixed_reads` the seeded
// states) into `sink`, from the root row `root_rows[i]` of the i-th read.
// False when it gives up: nothing reads, an internal token is above the
// sink's token range, or the sink overflowed.
bool build_impl(const l2p_reference::Inputs& inputs, std::span<const std::uint32_t> root_rows,
                native_boundary::NativeSink& sink);

}  // namespace quenlor::terminal_dwa::native_builder
