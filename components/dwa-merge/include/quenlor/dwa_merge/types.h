// A per-partition terminal DWA as its builder hands it on: the automaton,
// the local id space its weights speak, and how long each phase took.
#pragma once

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::dwa_merge {

// Milliseconds per phase; the merges set only the phases they run.
struct TerminalDwaPhaseProfile {
  double id_map_ms = 0;
  double terminal_dwa_ms = 0;
  double compact_ms = 0;
  double partition_ms = 0;
  double merge_ms = 0;
  double minimize_ms = 0;
  double other_ms = 0;
  bool operator==(const TerminalDwaPhaseProfile&) const = default;
};

struct LocalIdMapTerminalDwa {
  artifact::InternalIdMap id_map;
  weighted_automata::DWA dwa;
  TerminalDwaPhaseProfile profile;

  static LocalIdMapTerminalDwa from_mapped(artifact::MappedArtifact<weighted_automata::DWA> mapped) {
    return {std::move(mapped.id_map), std::move(mapped.artifact), {}};
  }
  artifact::MappedArtifact<weighted_automata::DWA> into_mapped() && { return {std::move(dwa), std::move(id_map)}; }
};

}  // namespace quenlor::dwa_merge
