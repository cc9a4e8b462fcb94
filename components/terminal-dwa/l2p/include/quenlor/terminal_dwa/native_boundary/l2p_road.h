// The native roads of the multi-terminal DWA step. The label trie (a DWA
// whose edges carry the pairs of the words through them and whose nodes
// carry the pairs of the words ending there), with an accepting sink row,
// seeds an event sink that finishes with every terminal outside the start
// component, so that every non-empty path crosses and the trie's language
// is kept. When that declines, the boundary algebra compiles the trie.
// None when both decline (or are switched off); the caller then minimises
// the trie on the ordinary road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::native_boundary {

struct L2pRoad {
  weighted_automata::DWA dwa;
  const char* road;  // "native" or "algebra"
};

std::optional<L2pRoad> minimize_label_trie(const weighted_automata::DWA& trie, std::uint32_t tsid_count,
                                           std::uint32_t terminal_count, std::optional<std::uint32_t> ignore,
                                           const NativeSwitches& switches);

// Stops the build (internal invariant failure) when `native` and the
// ordinary minimisation of `trie` under the same id maps weigh some label
// word differently.
void check_against_ordinary(const dwa_merge::LocalIdMapTerminalDwa& native, weighted_automata::DWA trie,
                            const std::string& label);

}  // namespace quenlor::terminal_dwa::native_boundary
