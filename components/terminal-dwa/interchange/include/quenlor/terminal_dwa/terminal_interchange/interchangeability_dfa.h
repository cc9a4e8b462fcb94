// The interchangeability DFA of one discovery round: the restricted
// topology with every state's output projected onto the round's active
// terminals and interned to a small id (0 the empty pair). Two terminals x
// and y are interchangeable when exchanging them in every output is
// realised by a map of states that preserves byte transitions and keeps the
// start state's class; such a map is an interchange map, stated on raw
// tokenizer states as a TransportScannerStateMap.
//
// On this record sit the certificates' foundations: the swapped output ids
// of a pair, the canonical identity rounds (Moore refinement over sparse
// one-step signatures) with their stable round, quotient and identity map,
// the support quotient (the coarsest transition-stable refinement of round
// 1), the exact paired refinement of the DFA with its swapped copy, the
// terminal supports and cones.
//
// Lifecycle: built per round on the driver thread, which also fills the
// lazily built parts (rounds, quotients, identity map, support cells) before
// sharing the record read-only with the certification workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_context.h"
#include "quenlor/terminal_dwa/terminal_interchange/output_bits.h"
#include "quenlor/terminal_dwa/terminal_interchange/restricted_topology.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// A map of states realising the swap of two terminals; certificates give it
// in the shapes of the transport maps so that it can be stored and composed.
using InterchangeMap = TransportScannerStateMap;

struct OutputPairHash {
  std::size_t operator()(const OutputPair& pair) const;
};
using OutputInterner = std::unordered_map<OutputPair, std::uint32_t, OutputPairHash>;

// Per transposition (a, b): output id -> id of the swapped output. Swapped
// outputs the DFA does not know get fresh ids L, L + 1, ... (L the number of
// outputs) in order of first appearance; equal ones share an id.
class SparseSwappedOutputIds {
 public:
  SparseSwappedOutputIds(const std::vector<OutputPair>& outputs, const OutputInterner& interner, std::uint32_t a,
                         std::uint32_t b)
      : outputs_(&outputs), interner_(&interner), a_(a), b_(b) {}
  std::uint32_t id(std::uint32_t output);
  std::size_t fresh_count() const { return fresh_.size(); }

 private:
  const std::vector<OutputPair>* outputs_;
  const OutputInterner* interner_;
  std::uint32_t a_;
  std::uint32_t b_;
  std::vector<std::pair<OutputPair, std::uint32_t>> fresh_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> answered_;
};

// One kept transition of a sparse signature.
struct CanonicalComponent {
  std::uint32_t cls = 0;
  std::uint32_t output = 0;
  std::uint8_t byte = 0;
  friend bool operator==(const CanonicalComponent&, const CanonicalComponent&) = default;
};
using CanonicalSignature = std::vector<CanonicalComponent>;
std::uint64_t canonical_signature_hash(std::span<const CanonicalComponent> signature);
struct CanonicalSignatureHash {
  std::size_t operator()(const CanonicalSignature& s) const {
    return static_cast<std::size_t>(canonical_signature_hash(s));
  }
};

struct CanonicalRound {
  std::vector<std::uint32_t> class_of_state;  // D + 1
  std::vector<std::uint32_t> representatives;
  // Signature hash -> classes with it, in insertion order.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> signature_table;
};

struct CanonicalQuotient {
  SharedU32Array class_of_state;
  SharedU32Array representatives;
  std::vector<std::vector<std::uint32_t>> class_predecessors;
  std::vector<std::vector<std::uint32_t>> class_history;         // [round][stable class]
  std::vector<std::vector<std::uint32_t>> history_class_counts;  // [round][round class]
  std::vector<std::uint32_t> stable_forward;                     // round r-1 class -> round r class
  std::vector<std::uint32_t> stable_backward;                    // round r class -> round r-1 class
};

// The support-identity partition of the states 0..D with its class graph
// and its raw-state projection; shared, immutable.
struct SupportQuotient {
  SharedU32Array class_of_state;
  SharedU32Array representatives;
  std::vector<std::vector<std::uint32_t>> class_predecessors;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> class_labelled_predecessors;
  ScannerProjection projection;
  // Per class whether some raw state lies in it; on a quotient topology a
  // class may hold only states no raw state maps to.
  std::vector<std::uint8_t> class_has_raw_state;
  std::size_t class_count() const { return representatives->size(); }
  std::uint32_t class_of(std::uint64_t state) const {
    QUENLOR_INVARIANT(state < class_of_state->size(), "TI state " + std::to_string(state) + " has no support class");
    return (*class_of_state)[state];
  }
  std::uint32_t representative_of(std::uint64_t cls) const {
    QUENLOR_INVARIANT(cls < class_count(), "TI support class " + std::to_string(cls) + " out of range");
    return (*representatives)[cls];
  }
};

// (class, sides) sorted by class; sides 1 = seen in a matched component,
// 2 = in a future component, 3 = both.
using TerminalSupport = std::vector<std::pair<std::uint32_t, std::uint8_t>>;
using TerminalCone = std::vector<std::uint64_t>;

struct InterchangeabilityDfaProfile {
  std::uint64_t support_quotient_build_ns = 0;
  std::uint64_t support_setup_ns = 0;
  // The support transposition's sequential entry (timers only when
  // QUENLOR_PROFILE_L2P_TIMING is set).
  std::uint64_t support_transposition_certified = 0;
  std::uint64_t support_transposition_no_template = 0;
  std::uint64_t support_transposition_root_rejected = 0;
  std::uint64_t support_transposition_incoming_rejected = 0;
  std::uint64_t support_transposition_signature_rejected = 0;
  std::uint64_t support_template_ns = 0;
  std::uint64_t support_cone_ns = 0;
  std::uint64_t support_verify_ns = 0;
};

// A permutation of support classes by its non-fixed points (class, image),
// sorted by class, each class once.
using DeviationList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Unordered terminal pair as one key: smaller id in the high half.
inline std::uint64_t ti_pair_key(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t lo = a < b ? a : b;
  const std::uint32_t hi = a < b ? b : a;
  return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

// The verdict of one (representative, member) certification.
enum class MemberOutcome : std::uint8_t { OutputMismatch = 0, ExactRejected = 1, Identity = 2, Map = 3, NoMap = 4 };
struct MemberResult {
  MemberOutcome outcome = MemberOutcome::OutputMismatch;
  std::optional<InterchangeMap> map;  // Identity and Map
  std::uint64_t pair = 0;             // ti_pair_key
  bool output_check_passed_now = false;
  // 0 the first-round check ran now and failed, 1 ran now and passed, 2 did
  // not run now.
  std::uint8_t exact_status = 2;
  bool pair_was_known = false;
};

// Per output pair, relative to an active set: per component the active
// count and the count and order-independent hash of the inactive terminals.
struct GenericOutputPairStats {
  std::uint64_t matched_inactive_hash = 0;
  std::uint32_t matched_active = 0;
  std::uint32_t matched_inactive = 0;
  std::uint64_t future_inactive_hash = 0;
  std::uint32_t future_active = 0;
  std::uint32_t future_inactive = 0;
  friend bool operator==(const GenericOutputPairStats&, const GenericOutputPairStats&) = default;
};
class InterchangeabilityDfa {
 public:
  // The DFA of the terminals whose flag is set, reusing the context's seeds
  // when they were built for a superset of them; it keeps the context's
  // settings, or the ones given.
  static InterchangeabilityDfa from_context(const std::vector<std::uint8_t>& active, const TiDiscoveryContext& context);
  static InterchangeabilityDfa from_raw_discovery_data(const std::vector<std::uint8_t>& active,
                                                       SharedRestrictedTopology topology,
                                                       SharedTiRawDiscoveryData raw,
                                                       const std::optional<SupportSeed>& support_seed,
                                                       const std::optional<OutputProjectionSeed>& projection_seed,
                                                       const InterchangeSettings& settings);

  // The pair keeping, per component, the flagged terminals below the
  // flags' length, in order.
  static OutputPair project_output_pair(const std::vector<std::uint8_t>& active, const OutputPair& pair);

  // --- Output-level predicates.
  bool output_pair_matches_swap(std::uint32_t a, std::uint32_t b, std::uint32_t x, std::uint32_t y) const;
  bool swap_preserves_all_frozen_outputs(std::uint32_t x, std::uint32_t y) const;
  void representative_affected_sources(std::uint32_t t, std::vector<std::uint32_t>& out) const;
  bool normalized_group_output_code(const OutputPair& pair, std::uint32_t rep, const std::vector<std::uint8_t>& group,
                                    std::uint32_t group_size, std::vector<std::uint64_t>& out) const;
  static bool normalized_group_track_equal(const OutputBits& a, const OutputBits& b, std::uint32_t rep_a,
                                           std::uint32_t rep_b, const std::vector<std::uint8_t>& group,
                                           std::uint32_t group_size);
  SparseSwappedOutputIds swapped_ids(std::uint32_t a, std::uint32_t b) const {
    return SparseSwappedOutputIds(*outputs_, *output_ids_, a, b);
  }

  // --- Canonical identity.
  std::uint64_t canonical_identity_signature_hash(std::uint32_t state, std::span<const std::uint32_t> classes) const;
  bool canonical_identity_signatures_equal(std::uint32_t p, std::uint32_t q,
                                           std::span<const std::uint32_t> classes) const;
  CanonicalSignature canonical_swapped_signature_sparse(std::uint32_t state, std::span<const std::uint32_t> classes,
                                                        SparseSwappedOutputIds& swapped) const;
  std::optional<std::uint32_t> canonical_round_identity_class_for_signature(
      const CanonicalRound& round, std::span<const std::uint32_t> previous, const CanonicalSignature& signature) const;
  void ensure_canonical_identity_round(std::size_t k);
  std::uint32_t ensure_canonical_identity_stable_round();
  TransportScannerStateMap canonical_identity_map_via_moore_history();
  TransportScannerStateMap canonical_identity_map();
  void ensure_support_quotient();
  // The support-identity partition: (class per state, representative per
  // class), seeded from the support seed when there is one.
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> support_identity_stable_partition();

  // --- The exact paired refinement.
  // Per ordinary state the topology state whose swapped copy behaves like
  // it, or nothing when no interchange map exists.
  std::optional<std::vector<std::uint32_t>> canonical_paired_hopcroft_targets(std::uint32_t x, std::uint32_t y);
  // The targets stated on raw states when the topology keeps raw links.
  std::optional<InterchangeMap> canonical_paired_hopcroft_interchange_map(std::uint32_t x, std::uint32_t y);

  // --- Terminal supports and cones.
  void ensure_terminal_quotient_output_support(std::uint32_t t);
  // The terminals of `terminals`, in order, whose sequential support is
  // not built yet.
  std::vector<std::uint32_t> terminals_missing_quotient_output_support(std::span<const std::uint32_t> terminals) const;
  const std::optional<std::vector<std::optional<TerminalSupport>>>& terminal_quotient_output_supports() const {
    return terminal_quotient_output_supports_;
  }
  // Sizes the parallel support cells, one per terminal, all empty.
  void prebuild_certification_state();
  const TerminalSupport& terminal_support_parallel(std::uint32_t t) const;
  TerminalCone support_quotient_terminal_cone(const SupportQuotient& quotient, std::uint32_t t) const;

  // --- The support transposition certificate: a permutation of support
  // classes, fixed outside the joint cone of a and b, that is an
  // automorphism of the quotient automaton up to the swap.
  // The involution pairing the two supports' classes side by side, or
  // nothing when the buckets disagree or a class would take two images.
  static std::optional<DeviationList> support_transposition_deviations_from_supports(const TerminalSupport& a,
                                                                                     const TerminalSupport& b);
  // Whether every class of `classes` keeps its transitions and its
  // successors' swapped outputs under `deviations`.
  bool support_deviations_are_valid(const SupportQuotient& quotient, std::uint32_t a, std::uint32_t b,
                                    std::span<const std::uint32_t> classes, const DeviationList& deviations) const;
  // The bounded search over a joint cone of at most 12 classes.
  std::optional<DeviationList> support_transposition_search_deviations_with_supports(
      std::uint32_t a, std::uint32_t b, const TerminalSupport& support_a, const TerminalSupport& support_b) const;
  // Sequential entry: fills the support cache and counts its outcomes.
  std::optional<InterchangeMap> support_transposition_interchange_map(std::uint32_t a, std::uint32_t b);
  std::optional<InterchangeMap> support_transposition_interchange_map_from_deviations(std::uint32_t a,
                                                                                      std::uint32_t b,
                                                                                      const DeviationList& deviations);
  // Read-only entry of the certification workers; counts nothing.
  std::optional<InterchangeMap> support_transposition_interchange_map_scratch(std::uint32_t a, std::uint32_t b) const;
  std::optional<InterchangeMap> support_transposition_interchange_map_from_deviations_scratch(
      std::uint32_t a, std::uint32_t b, const DeviationList& deviations) const;

  // --- Petal batches (petal_batch.cc): one certificate for a whole group.
  // The classes in every member's cone form the core, the rest of a cone is
  // the member's petal. With disjoint petals, a core that sees all members
  // or none, no petal leading into another and one canonical form for all
  // petals, exchanging two members is the class permutation mapping one
  // petal onto the other position by position.
  // A flag per terminal of the DFA, set on the members of `group`.
  std::vector<std::uint8_t> group_flags(std::span<const std::uint32_t> group) const;
  // Per member (group order) its petal classes in canonical order, or
  // nothing when a condition fails.
  std::optional<std::vector<std::vector<std::uint32_t>>> support_petal_batch_certificate(
      const SupportQuotient& quotient, std::span<const std::uint32_t> group) const;
  // Arrays one batch stage reuses across its certificates, so that a
  // certificate costs its cones, not the class and terminal counts: the
  // petal owner per support class and the member flag per terminal. Every
  // certificate leaves them as it found them (all kNoPetalOwner, all 0).
  struct PetalScratch {
    std::vector<std::uint32_t> owner;
    std::vector<std::uint8_t> members;
  };
  static constexpr std::uint32_t kNoPetalOwner = 0xFFFFFFFFu;
  // The same on cones already computed, one per member; `scratch`, when
  // given, lends its arrays.
  std::optional<std::vector<std::vector<std::uint32_t>>> support_petal_batch_certificate_with_cones(
      const SupportQuotient& quotient, std::span<const std::uint32_t> group, std::span<const TerminalCone> cones,
      PetalScratch* scratch = nullptr) const;
  // One member's petal as (canonical form, classes in canonical order), or
  // nothing when a row leaves into another petal, an output cannot be
  // normalised for the member or the refinement leaves two classes alike.
  // `owner` gives each support class's petal (kNoPetalOwner outside all).
  std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint32_t>>> support_petal_canonical_form(
      const SupportQuotient& quotient, std::span<const std::uint32_t> petal, std::uint32_t member,
      const std::vector<std::uint8_t>& group, std::uint32_t group_size,
      std::span<const std::uint32_t> owner) const;
  // One map per member after the first, from the first member's coordinates
  // to that member's; nothing when the root class would move, a class would
  // take two images or an image class holds no raw state.
  std::optional<std::vector<InterchangeMap>> support_petal_batch_maps(
      const SupportQuotient& quotient, const std::vector<std::vector<std::uint32_t>>& orders) const;
  // The cone's shape with t anonymous and the other group members counted,
  // not named: the cone size, then the cone classes' colours after two
  // refinement rounds, ascending. Equal forms group members, they prove
  // nothing: the petal certificate orders each petal itself.
  // `stats`, when given, holds per output id the group's statistics.
  struct ConeGenericForm {
    std::vector<std::uint64_t> form;
  };
  ConeGenericForm support_terminal_cone_generic_form(const SupportQuotient& quotient, const TerminalCone& cone,
                                                     std::uint32_t t, const std::vector<std::uint8_t>& group,
                                                     const std::vector<GenericOutputPairStats>* stats) const;

  // --- Member certification.
  // QUENLOR_TI_EXACT_PAIR_FALLBACK, read at every call; unset: on for at
  // most 1024 topology states (the dead state included).
  bool exact_pair_fallback_enabled() const;
  // The number of ordinary states (the dead state excluded) of each
  // round-1 class; builds round 1 first.
  void ensure_first_round_class_sizes();
  // Decides one pair on the prepared record (rounds 0 and 1, the round-1
  // sizes, the support quotient, the identity map and the parallel support
  // cells); writes only `scratch`.
  MemberResult certify_member(CertScratch& scratch, std::uint32_t rep, std::span<const std::uint32_t> rep_sources,
                              std::uint32_t member, const std::unordered_map<std::uint64_t, bool>& exact_pair_verdicts,
                              const std::unordered_set<std::uint64_t>& output_checked_pairs) const;
  // The first-round necessary condition of a swap over the marked sources.
  bool first_round_check(CertScratch& scratch, std::span<const std::uint32_t> rep_sources, std::uint32_t rep,
                         std::uint32_t member) const;
  // The prebuilt identity map (a clone); stops when it was not built.
  InterchangeMap prebuilt_identity_map() const;

  // --- Read access.
  const SharedRestrictedTopology& topology() const { return topology_; }
  const std::vector<OutputPair>& outputs() const { return *outputs_; }
  const SharedOutputPairs& shared_outputs() const { return outputs_; }
  const OutputInterner& output_ids() const { return *output_ids_; }
  const SharedU32Array& output_of_state() const { return output_of_state_; }
  const std::vector<std::uint32_t>& live_output_ids() const { return live_output_ids_; }
  const std::vector<OutputPair>& live_outputs() const { return live_outputs_; }
  const std::vector<std::uint8_t>& output_is_live() const { return output_is_live_; }
  const std::vector<std::vector<std::uint32_t>>& terminal_live_outputs() const { return terminal_live_outputs_; }
  const std::vector<std::array<std::uint32_t, 3>>& terminal_output_counts() const { return terminal_output_counts_; }
  const U32Lists& terminal_states_first() const { return *terminal_states_first_; }
  const U32Lists& terminal_states_second() const { return *terminal_states_second_; }
  const PredecessorLists& predecessors() const { return *predecessors_; }
  const std::vector<CanonicalRound>& rounds() const { return rounds_; }
  std::optional<std::uint32_t> stable_round() const { return stable_round_; }
  const std::optional<CanonicalQuotient>& canonical_quotient() const { return canonical_quotient_; }
  const std::optional<SupportSeed>& support_seed() const { return support_seed_; }
  const SharedSupportQuotient& support_quotient() const { return support_quotient_; }
  std::optional<std::vector<std::uint32_t>>& first_round_class_sizes() { return first_round_class_sizes_; }
  const InterchangeabilityDfaProfile& profile() const { return profile_; }
  std::uint32_t dead_state() const { return topology_->dead_state; }
  const InterchangeSettings& settings() const { return settings_; }

 private:
  InterchangeabilityDfa() = default;
  CanonicalRound build_round(std::size_t k);
  // None when a deviation's image class holds no raw state: the projection
  // would send raw states to an unrelated stand-in.
  std::optional<InterchangeMap> map_from_deviations(const DeviationList& deviations) const;
  static std::optional<InterchangeMap> map_from_deviations(const SupportQuotient& quotient,
                                                           const DeviationList& deviations);
  // Supports of a, then b, then the closure under class predecessors.
  std::vector<std::uint32_t> joint_cone(const TerminalSupport& a, const TerminalSupport& b,
                                        std::size_t limit) const;
  const TerminalSupport& scratch_support(std::uint32_t t) const;
  CanonicalRound build_round_incrementally(std::size_t k);
  CanonicalSignature sparse_signature(std::uint32_t state, std::span<const std::uint32_t> classes) const;
  TerminalSupport compute_terminal_support(std::uint32_t t, const std::vector<std::uint32_t>& class_of_state) const;

  SharedRestrictedTopology topology_;
  SharedOutputPairs outputs_;
  std::shared_ptr<const OutputInterner> output_ids_;
  SharedU32Array output_of_state_;
  std::vector<std::uint32_t> live_output_ids_;
  std::vector<OutputPair> live_outputs_;
  std::vector<std::uint8_t> output_is_live_;
  std::vector<std::vector<std::uint32_t>> terminal_live_outputs_;
  std::vector<std::array<std::uint32_t, 3>> terminal_output_counts_;
  SharedU32Lists terminal_states_first_;
  SharedU32Lists terminal_states_second_;
  SharedPredecessorLists predecessors_;
  SharedFlags has_incoming_;

  std::vector<CanonicalRound> rounds_;
  std::optional<std::uint32_t> stable_round_;
  std::optional<std::vector<std::uint32_t>> first_round_class_sizes_;
  std::optional<CanonicalQuotient> canonical_quotient_;
  std::optional<TransportScannerStateMap> canonical_identity_;
  std::optional<SupportSeed> support_seed_;
  SharedSupportQuotient support_quotient_;
  std::vector<std::uint64_t> state_hashes_;

  std::optional<std::vector<std::optional<TerminalSupport>>> terminal_quotient_output_supports_;
  std::optional<std::vector<fork_safe::OnceValue<TerminalSupport>>> parallel_terminal_supports_;
  InterchangeabilityDfaProfile profile_;
  InterchangeSettings settings_;
};

GenericOutputPairStats generic_output_pair_stats(const std::vector<std::uint8_t>& active, const OutputPair& pair);

}  // namespace quenlor::terminal_dwa::terminal_interchange
