// The multi-terminal (L2P) build of a partition with terminal
// interchangeability. Discovery rounds over the bytes of the build's tokens
// fold interchangeable L2P terminals into classes; the DWA is built and
// minimised with one representative per class active and the class-level
// follow constraints, then expanded to every member through the certified
// transport maps, the exact follow constraints restored and every weight
// restricted to what can reach it. The tokenizer-state map becomes the
// transport-coordinate quotient. Where nothing merges, or a step declines,
// the ordinary build runs; the result reads the same label words either way.
//
// When the representatives read nothing the result is nothing at once.
//
// Declines: the switch off, a map-only build, fewer than two active L2P
// terminals, a tokenizer with epsilon moves or virtual runtimes, a refused
// discovery context, an expansion past QUENLOR_TI_MAX_EXPANDED_STATES, and
// follow rows that do not respect the classes while the ignore terminal is
// active (its erased labels would hide it from the restoration).
//
// With QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE on, every
// partition that merged is also built without interchangeability (nested
// builds on the thread see the switch off) and a difference stops with
// "terminal interchangeability changed the terminal DWA of partition {}: {}".
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/dwa_merge/types.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"

namespace quenlor::terminal_dwa {

namespace terminal_interchange {
class SharedTiTokenizerOutputCache;
}  // namespace terminal_interchange

// What the last call on this thread did, for tests and benches.
struct L2pInterchangeStats {
  bool ran_discovery = false;
  std::uint32_t classes = 0;           // visible representatives
  std::uint32_t merged_terminals = 0;  // members that are not their class's key
  std::size_t representative_states = 0;
  std::size_t expanded_states = 0;
  const char* declined = "";  // why the ordinary build served, "" when TI did
  // The representatives read nothing, so neither does the partition: no
  // build ran after discovery.
  bool reads_nothing = false;
};

// `cache`: the family's output index, or null for one of the call's own.
// The form without `settings` reads them; a partition build passes its own.
std::optional<dwa_merge::LocalIdMapTerminalDwa> build_l2p_terminal_dwa(
    const l2p_reference::Inputs& inputs, const terminal_interchange::SharedTiTokenizerOutputCache* cache,
    L2pInterchangeStats* stats = nullptr);
std::optional<dwa_merge::LocalIdMapTerminalDwa> build_l2p_terminal_dwa(
    const l2p_reference::Inputs& inputs, const terminal_interchange::SharedTiTokenizerOutputCache* cache,
    const L2pSettings& settings, L2pInterchangeStats* stats = nullptr);

// Raised while a strict reference builds its baseline; above 0 the strict
// reference is off on this thread.
extern thread_local std::uint32_t TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
// The switch, off while the depth above is raised.
bool l2p_terminal_interchangeability_strict_reference_enabled();
bool l2p_terminal_interchangeability_strict_reference_enabled(const L2pSettings& settings);

}  // namespace quenlor::terminal_dwa
