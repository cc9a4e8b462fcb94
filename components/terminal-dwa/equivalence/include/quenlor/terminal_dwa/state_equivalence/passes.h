// The state-equivalence passes. Each takes the current tokenizer-state map
// (absent: every raw state alone) and returns a new map over the same raw
// states. A pass judges each class of the current map through its
// representative and keeps its members together, so it merges whole
// classes; only the restricted-observation pass with congruence also
// separates members whose own observations differ.
//
// restricted_observation: states whose restricted observations (matched and
//   still-possible terminals that matter) agree along every string of
//   vocabulary bytes; a view variant over blocks and a raw variant by
//   Hopcroft refinement over sparse edges between active-language states.
// max_length: states no string of active bytes tells apart by their labels
//   (matched and possible terminals under a relevant-terminal mask, and
//   whether any transition leaves them; a missing transition equals only
//   itself): to the fixpoint (stable) or for strings of at most the
//   longest token (k-bounded). Tokenizers with epsilon moves go to nfa.
// nfa: the same over epsilon-closed configurations (each raw state judged
//   by its closure), exactly or for at most k bytes; also over a prebuilt
//   sparse powerset by worklist refinement or at most k iterations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa {

// ---- Restricted observation.

struct RawRelevantEdges {
  std::vector<std::uint32_t> offsets;  // states + 1
  std::vector<std::uint8_t> labels;
  std::vector<std::uint32_t> targets;
};

struct VisibleObservations {
  std::optional<std::vector<std::uint32_t>> labels;  // per raw state
  std::vector<std::uint32_t> representatives;        // first state of each label
};

struct RawRestrictedObservationResult {
  ManyToOneIdMap state_map;
  std::vector<std::uint32_t> observation_labels;
  std::vector<std::uint32_t> label_representatives;
  double observation_ms = 0;
  double refine_ms = 0;
  std::uint64_t signature_rounds = 0;
};

namespace restricted_observation {
// Over the view's states; stops with "restricted-observation partition
// refinement did not stabilize" (an invariant violation) past its round
// limit, which a correct refinement never reaches.
ManyToOneIdMap compute_state_map(const TokenizerView& view, const BytePresence& byte_present,
                                 const ManyToOneIdMap* current_map, const ByteClasses* byte_classes, bool congruence);
}  // namespace restricted_observation

// Nothing for a tokenizer without states, a table without 256 entries per
// state, or signature rounds (QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE) that
// do not stabilise.
std::optional<RawRestrictedObservationResult> compute_state_map_raw(const lexer::Tokenizer& tokenizer,
                                                                    std::span<const std::uint32_t> transitions,
                                                                    std::span<const std::uint8_t> active_groups,
                                                                    const BytePresence& relevant_bytes,
                                                                    const VisibleObservations& visible);

// The coarsest refinement of `labels` (dense from 0) under which equal
// classes step to equal classes on every byte (a missing edge counts).
std::vector<std::uint32_t> hopcroft_refine_sparse(std::span<const std::uint32_t> labels,
                                                  const RawRelevantEdges& edges);
// The same over caller-built edges, checked first; nothing when they are
// inconsistent.
std::optional<std::vector<std::uint32_t>> hopcroft_refine_sparse_edges(std::span<const std::uint32_t> labels,
                                                                       std::vector<std::uint32_t> offsets,
                                                                       std::vector<std::uint8_t> edge_bytes,
                                                                       std::vector<std::uint32_t> edge_targets);
// Class c = the states with id c, represented by the smallest.
ManyToOneIdMap map_from_raw_classes(std::span<const std::uint32_t> classes);
bool same_sparse_signature(std::uint32_t a, std::uint32_t b, std::span<const std::uint32_t> classes,
                           const RawRelevantEdges& edges);
bool same_candidate_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// ---- Sparse-powerset refinement.

// A sparse powerset as the relevant-powerset view holds it, borrowed.
struct PrebuiltSparsePowerset {
  std::span<const std::uint32_t> raw_to_config;
  std::span<const Configuration> configurations;
  std::span<const std::uint32_t> output_class_by_config;
  std::span<const std::uint32_t> edge_offsets;
  std::span<const RelevantPowersetEdge> edges;
};

// Equal (matched, future) pairs get equal ids, numbered by first appearance.
std::vector<std::uint32_t> powerset_output_class_ids(std::span<const FlatDfaState> states);

namespace nfa {

// Candidates of `seed` start in the output class of their representative's
// configuration and split until every class is stable (iterate false), or
// for at most k iterations (iterate true). `mask` (per raw state) keeps the
// members that count in a configuration.
ManyToOneIdMap compute_state_map_from_prebuilt_sparse_powerset(const lexer::Tokenizer& tokenizer,
                                                               const ManyToOneIdMap* seed, bool iterate,
                                                               std::size_t k,
                                                               std::optional<std::span<const std::uint8_t>> mask,
                                                               const PrebuiltSparsePowerset& powerset);

// The final block of each candidate. `by_configuration` refines one node
// per (configuration, initial class) of the candidates, the same partition
// (a candidate signs through its configuration only); false refines every
// candidate (QUENLOR_DISABLE_NFA_WORKLIST_BY_CONFIGURATION, the reference).
std::vector<std::uint32_t> refine_prebuilt_sparse_powerset_worklist(
    std::span<const std::uint32_t> initial_classes, std::span<const std::uint32_t> candidate_configs,
    std::span<const Configuration> configurations, std::span<const std::uint64_t> block_of,
    std::optional<std::span<const std::uint8_t>> mask, std::span<const std::uint32_t> edge_offsets,
    std::span<const RelevantPowersetEdge> edges, bool by_configuration);

// Raw states judged by their epsilon closures: exactly (kbounded false) or
// along at most k relevant bytes. Exact mode meets at most
// QUENLOR_NFA_STATE_MAP_MAX_CONFIGURATIONS configurations; past it the pass
// keeps the map it was given (finer, always sound).
ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const MaxLengthStatistic& statistic,
                                 std::optional<TerminalMask> active_terminals, const ManyToOneIdMap* initial,
                                 bool kbounded, std::size_t k);

}  // namespace nfa

// ---- Max length.

namespace max_length {

// Byte classes over the tokenizer's columns: equal columns share a class.
ByteClasses compute_byte_classes(const lexer::Tokenizer& tokenizer);

ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const MaxLengthStatistic& statistic,
                                 const ManyToOneIdMap* initial, std::optional<TerminalMask> relevant_terminals,
                                 bool kbounded, const TokenizerView* prebuilt_view, const ByteClasses* byte_classes);

}  // namespace max_length

}  // namespace quenlor::terminal_dwa
