// The branch-level choices of one partition build: which branches ("p0.l1",
// "p3.l2p", ...) would run on a compact tokenizer of their own, the
// tokenizer-state map that keeps every dispatch component serving an active
// terminal apart and folds the components that serve none into one class,
// the id-map-only artifact of a branch, and whether a vocabulary-partition
// compile builds a partition's multi-terminal branch exactly.
//
// Every switch is read at each call, never cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/vocab_exact_certification.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct PartitionSettings;

// A branch filter: unset selects every branch; set, a branch whose label
// contains one of the non-empty comma-separated pieces (trimmed).
bool branch_filter_selects(const std::optional<std::string>& filter, std::string_view branch);

// QUENLOR_STRUCTURAL_BRANCH_TOKENIZER (with its _FILTER); unset, the
// built-in heuristic over the branch's token count, active-terminal count
// and state count (the current state map's class count, else the
// tokenizer's state count).
bool structural_branch_tokenizer_selected(std::string_view branch, std::uint64_t tokens, std::uint64_t active,
                                          std::uint32_t states, const PartitionSettings& settings);
// QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER (with its _FILTER); off unset.
bool materialize_branch_active_tokenizer_selected(std::string_view branch, const PartitionSettings& settings);

// Whether the partition's multi-terminal branch is built exactly on the
// id-map-only road: QUENLOR_VOCAB_PARTITION_EXACT_L2P as a word or a list of
// labels; unset, `count` against the minimum variable (fallback
// `default_minimum`).
bool vocab_partition_exact_l2p_selected(std::string_view label, std::uint64_t count, std::uint64_t default_minimum,
                                        const PartitionSettings& settings);

// The folding rule on given components (disjoint ascending state lists, the
// start state in none): class 0 is the start state; a component with a state
// for which `active_state(s)` holds gives each of its states a class, in list
// order; the states of all other components share one class (representative:
// the first of them); every state left over gets a class of its own in state
// order.
template <typename ActiveState>
artifact::ManyToOneIdMap fold_inactive_components(std::uint32_t num_states,
                                                  const std::vector<std::vector<std::uint32_t>>& components,
                                                  ActiveState&& active_state);

// The map over the tokenizer's dispatch components; nothing when
// QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP is set or the tokenizer has
// no disjoint dispatch components. Flags index terminal ids (ids past the
// end are inactive); no flags means every terminal is active.
std::optional<artifact::ManyToOneIdMap> inactive_dispatch_component_state_map(
    const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint8_t>> active,
    const PartitionSettings& settings);

// The branch's own map, when QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP
// (with its _FILTER) selects the branch and the map has fewer classes than
// the inherited one; with its build time in milliseconds.
std::optional<std::pair<artifact::ManyToOneIdMap, double>> inactive_component_branch_state_map(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint8_t> active,
    const artifact::ManyToOneIdMap* inherited, std::string_view branch, const PartitionSettings& settings);

// Which components observe which (active) terminals; printed by the branch
// map under QUENLOR_PROFILE_INACTIVE_COMPONENTS.
void profile_dispatch_component_activity(const lexer::Tokenizer& tokenizer, std::span<const std::uint8_t> active,
                                         std::string_view branch);

struct MaterializedActiveTokenizer {
  lexer::Tokenizer tokenizer;                   // its start state is state 0
  CertifiedFullToSynthesizedStateMap state_map;  // per source state its compact state
  double materialize_ms = 0;
};

// A compact tokenizer for a branch from its state map (consumed): with
// epsilon moves the deterministic relevant-powerset view over the map's
// classes, without them the map's quotient with the start state alone in
// class 0; both keep only the active terminals and the bytes the vocabulary
// uses. Nothing when the map does not cover the source states or is not
// smaller, when the construction refuses, or when the result is not
// clearly smaller (`materialized_tokenizer_accepted`).
std::optional<MaterializedActiveTokenizer> materialize_active_tokenizer(const lexer::Tokenizer& source,
                                                                        const vocab::Vocab& vocab,
                                                                        std::span<const std::uint8_t> active,
                                                                        artifact::ManyToOneIdMap map);
// Worth its cost only when it saves at least 1024 states and a tenth of the
// source, with at most 5/4 as many compact states as map classes.
bool materialized_tokenizer_accepted(std::uint64_t source_states, std::uint64_t compact_states,
                                     std::uint64_t map_classes);

// The id maps of a branch that needs no DWA: the given state map (else the
// identity over the tokenizer's states), one internal token per given id in
// order, and the one-state DWA.
dwa_merge::LocalIdMapTerminalDwa singleton_id_map_only_artifact_from_token_ids(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> token_ids,
    const artifact::ManyToOneIdMap* state_map);

template <typename ActiveState>
artifact::ManyToOneIdMap fold_inactive_components(std::uint32_t num_states,
                                                  const std::vector<std::vector<std::uint32_t>>& components,
                                                  ActiveState&& active_state) {
  constexpr std::uint32_t kUnassigned = 0xFFFFFFFFu;
  std::vector<std::uint32_t> forward(num_states, kUnassigned);
  std::vector<std::uint32_t> representatives;
  if (num_states > 0) {
    forward[0] = 0;
    representatives.push_back(0);
  }
  std::vector<std::uint32_t> pool;
  for (const std::vector<std::uint32_t>& component : components) {
    bool active = false;
    for (std::uint32_t s : component) {
      if (active_state(s)) {
        active = true;
        break;
      }
    }
    if (active) {
      for (std::uint32_t s : component) {
        forward[s] = static_cast<std::uint32_t>(representatives.size());
        representatives.push_back(s);
      }
    } else {
      pool.insert(pool.end(), component.begin(), component.end());
    }
  }
  if (!pool.empty()) {
    const auto pooled = static_cast<std::uint32_t>(representatives.size());
    representatives.push_back(pool.front());
    for (std::uint32_t s : pool) forward[s] = pooled;
  }
  for (std::uint32_t s = 0; s < num_states; ++s) {
    if (forward[s] != kUnassigned) continue;
    forward[s] = static_cast<std::uint32_t>(representatives.size());
    representatives.push_back(s);
  }
  const auto classes = static_cast<std::uint32_t>(representatives.size());
  return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(forward), classes,
                                                                                  std::move(representatives));
}

}  // namespace quenlor::terminal_dwa
