// The state-equivalence pipeline: the configurable list of passes that
// merge tokenizer states no later stage tells apart, run in order over a
// tokenizer-state map, with one record per entry.
//
// Two callers: the global max-length map (global mode: max-length entries
// only, every entry runs) and the equivalence analysis of one lexer-to-
// parser partition (L2P mode: restricted observation first, then the
// max-length entries, which are skipped when the map is already a
// relevant-byte congruence). The restricted-observation certificate says
// that the current map is a restricted-observation refinement and
// congruent on the vocabulary's bytes; it is the pipeline's only state
// across entries. Pass lists come from QUENLOR_L2P_STATE_EQUIV_PASSES or
// QUENLOR_GLOBAL_STATE_EQUIV_PASSES, then QUENLOR_STATE_EQUIV_PASSES, read at
// each resolution. The pipeline prints nothing; callers print from its
// result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

enum class StateEquivalencePassKind : std::uint8_t { RestrictedObservation = 0, MaxLength = 1 };

// `RestrictedObservation`, `MaxLength`.
std::string_view printed_form(StateEquivalencePassKind kind);
// "[RestrictedObservation, MaxLength]".
std::string printed_pass_list(std::span<const StateEquivalencePassKind> passes);

// The kind named exactly by a trimmed item, else nothing.
std::optional<StateEquivalencePassKind> parse_pass_kind(std::string_view item);
// "unknown state-equivalence pass `{item}`; expected one of:
// restricted_observation, max_length".
std::string unknown_pass_message(std::string_view item);

// The kinds of a pass list's items (as the settings table splits and trims
// them), in order. The first bad item raises InternalInvariantViolation
// "Invalid QUENLOR_STATE_EQUIV_PASSES value: {unknown_pass_message}".
std::vector<StateEquivalencePassKind> parse_passes(std::span<const std::string> items);

// QUENLOR_GLOBAL_STATE_EQUIV_PASSES when set (valid UTF-8, trimmed; empty
// is no pass), else QUENLOR_STATE_EQUIV_PASSES the same way, else
// `defaults`.
std::vector<StateEquivalencePassKind> resolve_global_pipeline_config(std::vector<StateEquivalencePassKind> defaults);
// restricted_observation, then the max-length entries that
// QUENLOR_L2P_STATE_EQUIV_PASSES (default: with max-length when
// `max_length_wanted`) lists.
std::vector<StateEquivalencePassKind> resolve_l2p_pipeline_config(bool max_length_wanted);

struct StateEquivalencePassProfile {
  const char* label = "";  // how the entry ran
  double elapsed_ms = 0;   // 0 for a certified entry
  std::uint64_t classes = 0;
  StateEquivalencePassKind kind = StateEquivalencePassKind::RestrictedObservation;
  bool certificate_reused = false;
};

struct StateEquivalencePipelineResult {
  ManyToOneIdMap state_map;
  std::vector<StateEquivalencePassProfile> pass_profiles;
  double restricted_observation_ms = 0;
  std::uint64_t restricted_observation_classes = 0;
  double max_length_ms = 0;
  std::uint64_t max_length_classes = 0;
  bool max_length_skipped = true;
  bool max_length_certified = false;
  bool restricted_observation_certificate = false;
};

// Runs `passes` in order from `initial` (absent: the identity). Contract
// stops (invariant violations): a certificate without an initial map in L2P
// mode ("a restricted-observation certificate requires an L2P initial state
// map"), a restricted-observation entry in global mode
// ("restricted-observation state equivalence is L2P-only"), and an
// epsilon-free L2P restricted observation without the view ("L2P restricted
// observation requires the shared analysis view").
StateEquivalencePipelineResult run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const ManyToOneIdMap* initial,
    std::optional<TerminalMask> relevant_terminals, bool l2p_mode, std::span<const StateEquivalencePassKind> passes,
    const PrebuiltSparsePowerset* prebuilt_powerset, const TokenizerView* view, const ByteClasses* byte_classes,
    bool certificate);

}  // namespace quenlor::terminal_dwa
