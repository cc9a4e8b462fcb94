// Total coordinates for the possible matches of a lexical union: every union
// state that no class was computed for joins one fresh state class, every
// vocabulary token the analysis never saw one fresh internal token, and both
// lists become id maps.
#pragma once

#include <cstdint>

#include "compiler/possible_matches/possible_matches.h"
#include "quenlor/error.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

using CompletedPossibleMatches = artifact::MappedArtifact<possible_matches::PossibleMatchWeightMap>;

// The input is copied, not changed. Errors (compilation): "PM source
// coordinate is incomplete", "PM class overflow".
Result<CompletedPossibleMatches> complete_possible_match_coordinate(const CompletedPossibleMatches& matches,
                                                                   std::uint32_t state_count,
                                                                   const vocab::Vocab& vocab);

}  // namespace quenlor::compiler
