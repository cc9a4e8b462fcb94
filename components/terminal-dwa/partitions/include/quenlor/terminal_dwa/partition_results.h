// What the partition builds hand on: one partition's terminal DWAs, each in
// its local id space, and the families over the whole vocabulary that the
// family build returns to the compile.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::terminal_dwa {

using dwa_merge::LocalIdMapTerminalDwa;
using dwa_merge::TerminalDwaPhaseProfile;
using MappedTerminalAutomaton = artifact::MappedArtifact<weighted_automata::TerminalAutomaton>;

// One partition's members: the single-terminal DWA, the multi-terminal
// (L2P) DWA and the single-terminal DWA of the tokens the L2P routing set
// apart; the profile is the critical-path branch's.
struct PartitionTerminalDwas {
  std::optional<LocalIdMapTerminalDwa> l1;
  std::optional<LocalIdMapTerminalDwa> l2p;
  std::optional<LocalIdMapTerminalDwa> split_l1;
  TerminalDwaPhaseProfile profile;
  // The largest token id + 1 of each L1 member's vocabulary: the length its
  // lists-only token map is spelled out to, the table its build would have
  // filled.
  std::size_t l1_token_ids = 0, split_l1_token_ids = 0;
};

// A partition build's answer: the members with the build's time, or
// nothing, and the partition's index.
struct PartitionBuildOutcome {
  std::optional<std::pair<PartitionTerminalDwas, double>> built;
  std::size_t index = 0;
};

struct TerminalDwaFamilies {
  std::optional<MappedTerminalAutomaton> l1;
  std::optional<MappedTerminalAutomaton> l2p;
  // The family build merges the split single-terminal members into `l1` and
  // leaves this empty; the static compile keeps the special-token family here.
  std::optional<MappedTerminalAutomaton> split_l1;
  TerminalDwaPhaseProfile profile;

  // The largest original token id a present family maps (read from each
  // family's token forward table, skipping trailing unmapped entries);
  // nothing when none maps a token.
  std::optional<std::uint32_t> max_original_token_id() const;
  // The present families in the order l1, l2p, split_l1.
  std::vector<MappedTerminalAutomaton> into_vec() &&;
  // The same as DWAs, an NWA family determinized; a cyclic one is an
  // invariant failure saying `cyclic_failure`.
  std::vector<artifact::MappedArtifact<weighted_automata::DWA>> into_dwas(const char* cyclic_failure) &&;
};

}  // namespace quenlor::terminal_dwa
