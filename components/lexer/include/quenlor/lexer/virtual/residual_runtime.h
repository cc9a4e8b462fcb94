// VirtualResidualRuntime: the tokenizer states of one terminal, created on
// demand from the Brzozowski residuals of its expression.
//
// A terminal whose expression is too large to unroll (a bounded repeat with
// a huge maximum, say) is served by one runtime instead of DFA states. The
// runtime owns one root state (a DFA state the installer appended) and every
// state it creates later: each residual reached by a nonempty byte path gets
// one id from the tokenizer's shared allocator, the first time a step reaches
// it, and keeps it for the runtime's life. Equal residuals share an id, so
// two paths to the same remaining language land in the same state. The root
// stands for the empty path only: it never accepts, and a path that comes
// back to the whole expression gets a state of its own that accepts when the
// expression does.
//
// Answers. A step is the residual's derivative (none for the empty
// language); a state accepts when its residual is nullable; its future set is
// {terminal} unless the residual provably has no nonempty continuation (a
// "cannot tell" from the structural test counts as live); the exact liveness
// query runs a budgeted search instead. The tokenizer forwards every query
// about a state this runtime owns (virtual_state_space.h).
//
// Bounded-code terminals. When the expression has the bounded-code shape the
// runtime also holds the bounded-code oracle (unless
// QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE, trimmed, is exactly "0", "no",
// "off" or "false"). Three modes:
//  - residual (default): states are residuals; each residual carries the
//    oracle coordinate every path to it agrees on (or none once two paths
//    disagree), and an agreed coordinate certifies liveness by the oracle
//    instead of a search;
//  - coordinate-preserving: states are (residual, coordinate) pairs, so every
//    state keeps its exact coordinate (losing one is a broken rule);
//  - direct-coordinate: states are oracle coordinates alone and the arena is
//    never stepped.
//
// Sharing and threads. One runtime is shared by every copy of its tokenizer
// and every state of its constraint; it only grows. All mutable data (the
// arena and the state maps) sits behind one store mutex held for the whole of
// a query; registering a new id in the owner table happens under it (store
// mutex, then owner mutex). Ids of new states depend on the order in which
// threads ask; only their meaning is reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/base/bitset.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/virtual/master_slice_artifact.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"
#include "quenlor/lexer/virtual/residual_arena.h"
#include "quenlor/lexer/settings_fwd.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "quenlor/lexer/vocab_partition.h"

namespace quenlor::lexer {

// How a runtime treats a bounded-code oracle; callers set at most one flag.
struct ResidualRuntimeOptions {
  bool preserve_oracle_coordinate = false;
  // Direct-coordinate mode when an oracle exists and preservation is off.
  bool allow_direct_coordinates = false;
  // Used as is instead of building one.
  std::optional<BoundedCodeIntersectionOracle> oracle;
};

// The class stepper of a direct-coordinate runtime.
struct DirectCoordinateStepper {
  std::array<std::uint8_t, 256> byte_to_class{};
  FiniteMaskClassTransitions class_transitions;
};

// An oracle coordinate of the residual runtime `runtime_index`, held by the
// caller and stepped without asking for a state id.
struct VirtualResidualDirectCoordinate {
  BoundedCodeOracleCoordinate coordinate;
  std::uint32_t runtime_index = 0;
  bool operator==(const VirtualResidualDirectCoordinate&) const = default;
};

// A residual component whose oracle (coordinate numbering as compiled) was
// built ahead of its tokenizer, for Tokenizer::install_prepared_virtual_residual_components.
struct PreparedVirtualResidualComponent {
  Expr expr;
  BoundedCodeIntersectionOracle oracle;
  std::uint32_t terminal = 0;
};
// Builds every component's oracle on the data-parallel pool; none when one
// of them has none (no partial list).
std::optional<std::vector<PreparedVirtualResidualComponent>> prepare_virtual_residual_components(
    std::vector<std::pair<Expr, std::uint32_t>> components);

// Whether new residual runtimes build a bounded-code oracle: the runtime's
// question; a construction takes it from the residual settings.
bool residual_liveness_oracle_enabled();

class VirtualResidualRuntime {
 public:
  // The runtime of `expr` for `terminal`, registered as runtime
  // `runtime_index` with `root_state` as its root. Null unless the terminal
  // is below `terminal_count`, the root is below `physical_state_count` and
  // the owner table gives the root to `runtime_index`, and when the
  // expression cannot be compiled into residuals (a DFA without states).
  static std::shared_ptr<VirtualResidualRuntime> create(const Expr& expr, std::uint32_t runtime_index,
                                                        std::uint32_t terminal, std::uint32_t terminal_count,
                                                        std::uint32_t physical_state_count, std::uint32_t root_state,
                                                        std::shared_ptr<VirtualStateAllocator> allocator,
                                                        std::shared_ptr<VirtualRuntimeStateOwners> owners,
                                                        ResidualRuntimeOptions options = {});

  // The same runtime in coordinate-preserving mode with the oracle of
  // stored oracle bytes (decode_bounded_code_oracle) instead of one built
  // from the expression; null when create would refuse, the bytes give no
  // restorable oracle, or the oracle is not the expression's
  // (stored_bounded_code_oracle_matches, in the canonical numbering or the
  // compiled one; `rebuild_check` compares every relation with a rebuilt
  // oracle). Such a runtime answers every query as the one whose oracle was
  // stored.
  static std::shared_ptr<VirtualResidualRuntime> new_preserving_oracle_coordinate_from_oracle_bytes(
      const Expr& expr, std::span<const std::uint8_t> oracle_bytes, std::uint32_t runtime_index,
      std::uint32_t terminal, std::uint32_t terminal_count, std::uint32_t physical_state_count,
      std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> owners, bool rebuild_check = false);
  // A runtime on a stored oracle in the mode `options` asks for (its own
  // oracle field is ignored): coordinate-preserving, direct-coordinate, or
  // residual mode when neither flag is set. Checked as above; the compiled
  // numbering is tried first unless coordinates are preserved.
  static std::shared_ptr<VirtualResidualRuntime> from_oracle_bytes(
      const Expr& expr, std::span<const std::uint8_t> oracle_bytes, std::uint32_t runtime_index,
      std::uint32_t terminal, std::uint32_t terminal_count, std::uint32_t physical_state_count,
      std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> owners, ResidualRuntimeOptions options, bool rebuild_check);
  // The same with a decoded oracle (a master slice's, say), checked the same
  // way; an oracle without relations (empty power tables) is checked on its
  // automata and then seeded from them.
  static std::shared_ptr<VirtualResidualRuntime> from_stored_oracle(
      const Expr& expr, BoundedCodeIntersectionOracle oracle, std::uint32_t runtime_index, std::uint32_t terminal,
      std::uint32_t terminal_count, std::uint32_t physical_state_count, std::uint32_t root_state,
      std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners,
      ResidualRuntimeOptions options, bool rebuild_check);

  // "BCO2" and the oracle's stored form, under the store lock. Raises
  // InternalInvariantViolation without an oracle.
  std::vector<std::uint8_t> serialized_bounded_code_oracle() const;

  std::uint32_t runtime_index() const { return runtime_index_; }
  std::uint32_t terminal() const { return terminal_; }
  std::uint32_t physical_state_count() const { return physical_state_count_; }
  std::uint32_t root_state() const { return root_state_; }
  // Whether the whole expression can still accept after at least one byte
  // (a structural "cannot tell" counts as yes); fixed at construction.
  bool root_has_future() const { return root_has_future_; }
  bool preserve_oracle_coordinate() const { return preserve_oracle_coordinate_; }
  bool coordinate_runtime() const { return coordinate_runtime_; }
  const std::optional<DirectCoordinateStepper>& direct_coordinate_stepper() const { return stepper_; }
  const std::shared_ptr<VirtualStateAllocator>& state_allocator() const { return allocator_; }
  const std::shared_ptr<VirtualRuntimeStateOwners>& state_owners() const { return owners_; }

  // The owner table's answer; needs no store lock.
  std::optional<std::uint32_t> owner_index(std::uint32_t state) const { return owners_->owner_index(state); }
  bool handles_state(std::uint32_t state) const { return owner_index(state) == runtime_index_; }

  // ---- Queries about a state of this runtime (each locks the store).

  // The target state, created on first use; none when the derivative is
  // empty or the state is not this runtime's. Raises the allocator's stops
  // (CompilationResourceLimit past QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES).
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  // Every (byte, target) over the residual's first bytes, ascending; none
  // for a state this runtime does not own.
  std::optional<std::vector<CharTransition>> transitions(std::uint32_t state) const;
  // 0 not accepting, 1 accepting, 2 unknown state. The root is never
  // accepting.
  std::uint8_t accepting_now(std::uint32_t state) const;
  // {terminal} or {} by accepting_now; null when it cannot tell. The sets
  // live as long as the runtime.
  const base::BitSet* finalizers(std::uint32_t state) const;
  std::optional<std::span<const std::uint32_t>> finalizer_list(std::uint32_t state) const;
  // {terminal} when the state may still accept after one more byte, {} when
  // it cannot; null for an unknown state.
  const base::BitSet* futures(std::uint32_t state) const;
  // The exact verdict by a budgeted search: 0 no, 1 yes, 2 unknown state.
  // A spent budget raises CompilationResourceLimit naming
  // QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES or _MAX_TRANSITIONS: a
  // saved or compiled expression may ask for any amount of work.
  Expected<std::uint8_t, std::string> exact_has_future(std::uint32_t state) const;

  // ---- Bounded-code queries (each locks the store).
  bool has_bounded_code_liveness_oracle() const;
  // The state's exact coordinate: its own in the coordinate modes, its
  // residual's agreed one in residual mode.
  std::optional<BoundedCodeOracleCoordinate> oracle_coordinate(std::uint32_t state) const;
  // How many body codes the caller's automaton, from `start`, can take as
  // single atoms from a word boundary of this state: max - completed when
  // the automaton reads exactly one body word per atom and cannot start the
  // suffix; none otherwise.
  std::optional<std::uint32_t> safe_atom_length_upper_bound(std::uint32_t state, std::uint32_t start,
                                                            const VocabPartitionDfa& atom) const;
  // The vocabulary's repeat horizon over the oracle's body language.
  std::optional<std::uint64_t> vocabulary_repeat_boundary_horizon(RepeatHorizonTokens tokens,
                                                                  VocabularyRepeatHorizonCache& cache) const;
  // Installs a boundary liveness table (one set per completed count) that
  // oracle liveness asks before the relation powers.
  void set_body_boundary_future_table(std::shared_ptr<const std::vector<base::BitSet>> table) const;
  // Whether the oracle's body language is finite; none without an oracle.
  std::optional<bool> oracle_language_finite() const;

  // ---- Direct coordinates (each locks the store). Keys are
  // (runtime_index, layout position).
  // The state's coordinate; none outside direct-coordinate mode.
  std::optional<VirtualResidualDirectCoordinate> direct_coordinate_for_state(std::uint32_t state) const;
  // The coordinate's state, created on first use; none for another
  // runtime's coordinate or outside direct-coordinate mode.
  std::optional<std::uint32_t> state_for_direct_coordinate(const VirtualResidualDirectCoordinate& d) const;
  // 0 or 1 from the oracle (boundary table first), 2 for another runtime's
  // coordinate or without an oracle; not memoised.
  std::uint8_t direct_coordinate_has_future(const VirtualResidualDirectCoordinate& d) const;
  // The position under the wide window for tokens of up to `horizon` bytes.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> direct_coordinate_finite_mask_dense_key(
      const VirtualResidualDirectCoordinate& d, std::uint64_t horizon) const;
  // The position under a window sized by how many words the coordinate's
  // (pattern, body) pair may still need before the suffix, so far-apart
  // counts with one future share a key.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> direct_coordinate_mask_result_dense_key(
      const VirtualResidualDirectCoordinate& d, std::uint64_t horizon) const;

  // ---- Slice proofs for the dense walk (each locks the store). The slice is
  // a vocabulary slice as a class automaton; only one byte per (slice class,
  // oracle class) pair is tried, and `budget` bounds the steps.
  // 1 when every live slice path keeps the state's terminal alive, 0 on a
  // path that kills it, 2 when undecided (shape, budget, no oracle,
  // another runtime's state).
  std::uint8_t parser_transparent_byte_dfa(std::uint32_t state, const SliceAtomAutomaton& slice,
                                           bool slice_language_finite, std::size_t budget) const;
  std::uint8_t direct_coordinate_parser_transparent_byte_dfa(const VirtualResidualDirectCoordinate& d,
                                                             const SliceAtomAutomaton& slice,
                                                             bool slice_language_finite, std::size_t budget) const;
  // (found, r): the slice can be taken r times in a row (counted in entered
  // accepting slice states), r <= max_repeat, before the terminal can die.
  // May install the boundary table. QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES
  // prints which proof answered.
  std::pair<bool, std::uint32_t> parser_transparent_byte_dfa_repeat_radius(std::uint32_t state,
                                                                          const SliceAtomAutomaton& slice,
                                                                          std::uint32_t max_repeat,
                                                                          std::size_t budget) const;

  // Fills the caches a dense walk over `slice` will ask: the boundary
  // future table (when the oracle yields one) and, for a slice reading
  // exactly one body word, the pattern-target images from the first word
  // boundary and from one step past it. Nothing for a malformed slice, an
  // accepting start, a cap of 0 or a runtime without an oracle.
  // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES prints the table build.
  void prepare_master_slice_artifacts(const SliceAtomAutomaton& slice, std::uint32_t cap) const;
  // What the slice caches hold: (boundary table present, body-exact
  // answers, pattern-target images).
  std::tuple<bool, std::size_t, std::size_t> slice_cache_sizes() const;
  // The stored form of those caches (master_slice_artifact.h): none without
  // an oracle, without a boundary table of the oracle's shape, or when a DFA
  // has no compact form.
  std::optional<VirtualResidualMasterSliceArtifact> master_slice_artifact() const;
  // Installs a stored form checked against the oracle; else the error text,
  // the caches unchanged.
  std::optional<std::string> restore_master_slice_artifact(VirtualResidualMasterSliceArtifact artifact) const;
  // The oracle a record describes, without relations (one absent completion
  // entry per body state, empty power tables) and with empty caches; none
  // when the record is inconsistent (state counts, flag and row counts,
  // bounds, empty literals, compact automata that give no DFA). Reads no
  // runtime state.
  static std::optional<BoundedCodeIntersectionOracle> compact_liveness_oracle_from_master_slice_artifact(
      const VirtualResidualMasterSliceArtifact& artifact);

  // Runs `f` on the oracle (null without one) under the store lock; for the
  // builders that read the oracle and fill its caches.
  template <typename F>
  auto with_oracle_locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(store_.oracle ? &*store_.oracle : nullptr);
  }

  // Residuals interned so far, and states this runtime created.
  std::uint32_t arena_size() const;
  std::size_t created_state_count() const;

  // Use create.
  VirtualResidualRuntime(ResidualArena arena, std::uint32_t root, std::uint32_t runtime_index, std::uint32_t terminal,
                         std::uint32_t terminal_count, std::uint32_t physical_state_count, std::uint32_t root_state,
                         bool root_has_future, std::shared_ptr<VirtualStateAllocator> allocator,
                         std::shared_ptr<VirtualRuntimeStateOwners> owners,
                         std::optional<BoundedCodeIntersectionOracle> oracle, bool preserve_oracle_coordinate,
                         bool coordinate_runtime, std::optional<DirectCoordinateStepper> stepper);

 private:
  using Coordinate = BoundedCodeOracleCoordinate;
  // What every path to a residual agrees on: nothing yet, one coordinate,
  // or disagreement.
  struct Slot {
    enum Kind : std::uint8_t { kUnknown, kExact, kAmbiguous } kind = kUnknown;
    Coordinate coordinate;
  };
  struct Store {
    ResidualArena arena;
    std::uint32_t root;
    // Residual id -> its state, NO_STATE until a step reaches it. The root
    // state is not listed: it stands for the empty path only.
    std::vector<std::uint32_t> state_by_residual;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> residual_by_state;
    absl::flat_hash_map<Coordinate, std::uint32_t> state_by_oracle_coordinate;
    absl::flat_hash_map<std::pair<std::uint32_t, Coordinate>, std::uint32_t> state_by_residual_coordinate;
    absl::flat_hash_map<std::uint32_t, Coordinate> coordinate_by_state;  // the root included
    absl::flat_hash_map<std::uint32_t, bool> oracle_future_by_state;
    std::optional<BoundedCodeIntersectionOracle> oracle;
    std::optional<bool> oracle_language_finite;
    std::vector<Slot> slots;                   // per residual
    std::vector<std::uint8_t> oracle_futures;  // per residual: 0, 1, 2 undecided
    absl::flat_hash_map<std::uint64_t, bool> slice_atom_body_exact_cache;
    absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<base::BitSet>> slice_atom_pattern_targets_cache;
    std::optional<std::array<std::uint8_t, 256>> oracle_byte_to_class;  // filled on first use
    std::shared_ptr<const std::vector<base::BitSet>> boundary_table;
  };

  static std::shared_ptr<VirtualResidualRuntime> create_impl(const Expr& expr, std::uint32_t runtime_index,
                                                             std::uint32_t terminal, std::uint32_t terminal_count,
                                                             std::uint32_t physical_state_count,
                                                             std::uint32_t root_state,
                                                             std::shared_ptr<VirtualStateAllocator> allocator,
                                                             std::shared_ptr<VirtualRuntimeStateOwners> owners,
                                                             ResidualRuntimeOptions options,
                                                             const ResidualSettings& settings, bool profile);
  std::optional<std::uint32_t> residual_locked(std::uint32_t state) const;
  std::optional<std::uint32_t> step_residual_locked(std::uint32_t state, std::uint32_t residual,
                                                    std::uint8_t byte) const;
  std::optional<std::uint32_t> intern_locked(std::uint32_t residual, const std::optional<Coordinate>& coordinate) const;
  std::uint32_t intern_coordinate_locked(const Coordinate& coordinate) const;
  std::uint32_t fresh_state_locked() const;
  std::optional<Coordinate> coordinate_locked(std::uint32_t state) const;
  std::uint8_t coordinate_future_locked(std::uint32_t state, const Coordinate& coordinate) const;
  std::uint8_t certified_oracle_future_locked(std::uint32_t state, std::uint32_t residual) const;
  std::uint8_t oracle_verdict_locked(const Coordinate& coordinate) const;
  std::uint8_t transparent_from_locked(const Coordinate& coordinate, const SliceAtomAutomaton& slice,
                                       bool slice_language_finite, std::size_t budget) const;

  const std::uint32_t runtime_index_;
  const std::uint32_t terminal_;
  const std::uint32_t physical_state_count_;
  const std::uint32_t root_state_;
  const bool root_has_future_;
  const bool preserve_oracle_coordinate_;
  const bool coordinate_runtime_;
  const std::optional<DirectCoordinateStepper> stepper_;
  const std::shared_ptr<VirtualStateAllocator> allocator_;
  const std::shared_ptr<VirtualRuntimeStateOwners> owners_;
  const base::BitSet accepting_;
  const base::BitSet live_;
  const base::BitSet dead_;
  const std::vector<std::uint32_t> accepting_list_;
  // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES as read where the runtime was built.
  bool profile_proof_phases_ = false;
  // The exact liveness search's budget as read where the runtime was built.
  std::uint64_t liveness_max_states_ = kResidualLivenessMaxStates;
  std::uint64_t liveness_max_transitions_ = kResidualLivenessMaxTransitions;

  mutable fork_safe::Mutex mutex_;
  mutable Store store_;
};

}  // namespace quenlor::lexer
