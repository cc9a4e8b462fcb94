// Internal tokens and possible-match weights from the class maps: ranks
// with equal answers for every state class share one internal token, and
// each terminal gets the weight of (state class, internal tokens) pairs
// whose tokens can complete it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "compiler/possible_matches/interval_maps.h"
#include "compiler/switches.h"
#include "quenlor/weight/weight.h"
#include "runtime/artifact/token_aliases.h"

namespace quenlor::compiler::possible_matches {

struct PossibleMatchVocabMap {
  // Per original id its internal token, 0xFFFFFFFF for ids in no group.
  std::vector<std::uint32_t> original_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_to_originals;
  bool operator==(const PossibleMatchVocabMap&) const = default;
};

using PossibleMatchWeights = std::map<std::uint32_t, weight::Weight>;

struct PossibleMatchBuild {
  PossibleMatchVocabMap vocab;
  PossibleMatchWeights weights;
};

// Per rank, its original ids.
using TokenGroups = runtime::artifact::AliasLists;

// The default builder (a sweep over interval-map groups; internal tokens
// numbered by first rank). The settings' `use_legacy_pmv` selects the label
// sweep instead; `validate_group_pmv` checks one against the other.
// `token_ranks`, when it has `vocab_size` entries, is `token_groups`
// inverted (id -> rank, 0xFFFFFFFF for none) and spares a walk of the groups.
PossibleMatchBuild build_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<IntervalMap>& class_maps, const std::vector<std::uint32_t>& state_classes,
    const TokenGroups& token_groups, std::uint64_t vocab_size, const PossibleMatchesSettings& settings,
    std::span<const std::uint32_t> token_ranks = {});

// The reference builder: a sweep over (state class, terminal) labels.
PossibleMatchBuild build_legacy_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<IntervalMap>& class_maps, const std::vector<std::uint32_t>& state_classes,
    const TokenGroups& token_groups, std::uint64_t vocab_size);

std::vector<std::uint32_t> used_state_class_ids(const std::vector<std::uint32_t>& state_classes);

// Raises InternalInvariantViolation naming the first difference.
void validate_group_pmv_outputs(const PossibleMatchBuild& actual, const PossibleMatchBuild& expected);

}  // namespace quenlor::compiler::possible_matches
