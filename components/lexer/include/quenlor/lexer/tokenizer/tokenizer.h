// Tokenizer: the one byte-level lexer automaton over all terminals.
//
// Every later stage (commit, masks, the terminal and parser automaton
// builders, stored constraints) sees the lexer through this record. It is an
// automaton with epsilon edges over bytes whose group ids are terminal ids: a
// state's finalizers are the terminals whose text can end there, its futures
// the terminals still completable by at least one more byte. State 0 is the
// start (reset) state; physical states run up to `num_states`, ids from there
// up to 0x80000000 belong to virtual runtimes, and 0xFFFFFFFF in a transition
// row means "no transition".
//
// Storage. The states live in a grouped DFA; compressed segments may hold the
// transitions of ranges of its states by byte class (the DFA rows of those
// states are then ignored). Residual, repeat-intersection and unit-repeat
// runtimes can be installed (one kind per tokenizer); every query about a
// state one of them owns goes to that runtime first, every other id to the
// physical storage. Packed transitions and packed metadata (packed_tables.h),
// installed by the wire readers and compaction, answer for the states they
// cover before the DFA does.
//
// Ownership and threads. A tokenizer owns its DFA; every other table is held
// through shared, immutable references, so copies share them. It is built and
// changed by one owner; each change is followed by invalidate_derived_caches.
// Afterwards it is shared read-only between threads: every query takes it by
// const reference, and the derived caches (closures, matched-terminal lists,
// first-byte frontiers, self-loop bytes, counts, dispatch analyses, per-state
// first bytes) fill once per cell on first use, concurrent first readers
// waiting for the one that computes. Filled values are handed out by sharing.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/base/u8set.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/deferred_exprs.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// Transition-row entry and `get_transition` result for "no transition".
inline constexpr std::uint32_t NO_TRANSITION = 0xFFFFFFFF;
// Virtual runtime states lie below this id; bit 31 tags dynamic-NFA ids.
inline constexpr std::uint32_t VIRTUAL_STATE_ID_LIMIT = 0x80000000;

// Storage kinds installed by later stages (packed tables, compressed
// segments, virtual runtimes). Only their slots exist here.
struct PackedRuntimeTransitions;
struct PackedTokenizerMetadata;
struct PackedCompressedTransitionSegment;
class VirtualZeroMinUnitRepeatRuntime;
class VirtualBinaryRepeatIntersectionRuntime;
class VirtualResidualRuntime;
class BoundedCodeIntersectionOracle;
struct PreparedVirtualResidualComponent;
struct VirtualBinaryRepeatIntersectionDescriptor;
struct TerminalResidualCoordinates;
struct TerminalExclusionContinuation;
struct FullTokenizerDeterminization;
struct VirtualResidualMaskProjection;
struct VirtualResidualMaskProjectionArtifact;
struct VirtualResidualMasterSliceArtifact;
// (terminal, "BCO2" oracle bytes) of one residual runtime, as stored with a
// dynamic constraint.
using ResidualRuntimeOracles = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

struct PackedRuntimeTransitionSegment {
  std::uint32_t state_offset = 0;
  std::shared_ptr<const PackedRuntimeTransitions> transitions;
};
struct PackedTokenizerMetadataSegment {
  std::uint32_t state_offset = 0;
  std::shared_ptr<const PackedTokenizerMetadata> metadata;
};

// Finalizer lists of all physical states: the terminals of state s are
// entries[offsets[s] .. offsets[s+1]), increasing; offsets[0] = 0.
struct MatchedTerminalLists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> entries;
};

enum class VirtualTokenizerRuntimeKind : std::uint32_t {
  ZeroMinUnitRepeat = 0,
  BinaryRepeatIntersection = 1,
  Residual = 2,
};
// One installed virtual runtime, as stored with constraints.
struct VirtualTokenizerRuntimeMetadata {
  VirtualTokenizerRuntimeKind kind;
  std::uint32_t terminal;
  std::uint32_t root_state;
  bool operator==(const VirtualTokenizerRuntimeMetadata&) const = default;
};

// One terminal's longest match of a run: `width` bytes consumed, ending in
// `end_state`, a state in which the terminal is a finalizer.
struct TokenizerMatch {
  std::uint32_t id;
  std::uint64_t width;
  std::uint32_t end_state;
  bool operator==(const TokenizerMatch&) const = default;
};

// `matches` holds, per terminal that matched, one entry per end state at its
// longest width; sorted by terminal, then end state. `end_states` is the set
// after the last byte, empty when the run died.
struct TokenizerExecResult {
  std::vector<TokenizerMatch> matches;
  StateList end_states;
};

// The end set and, per terminal, its longest width, sorted by terminal.
struct TokenizerExecSummary {
  StateList end_states;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint64_t>, 4> terminal_widths;
};

// The (byte, target) transitions of one state in increasing byte order.
// A physical row or compressed segment is borrowed from the tokenizer (valid
// while the tokenizer is not changed); a virtual runtime's list is owned by
// the iterator.
class TokenizerTransitionsIter {
 public:
  TokenizerTransitionsIter() = default;
  explicit TokenizerTransitionsIter(std::span<const CharTransition> row) : row_(row) {}
  // A state of a compressed segment: bytes in increasing order, each looked
  // up by class.
  TokenizerTransitionsIter(const CompressedTransitionSegment& segment, std::uint32_t state)
      : segment_(&segment), local_(state - segment.state_offset), remaining_(segment.transition_count(state)) {}
  explicit TokenizerTransitionsIter(std::vector<CharTransition> owned) : owned_(std::move(owned)), is_owned_(true) {}
  // A state of a packed compressed segment: bytes in increasing order, each
  // looked up by class (the segment outlives the iterator).
  TokenizerTransitionsIter(const PackedCompressedTransitionSegment& segment, std::uint32_t state,
                           std::size_t count)
      : packed_segment_(&segment), local_(state), remaining_(count) {}
  // A packed row: `count` ascending bytes and their targets, little-endian
  // at `width` bytes (the table outlives the iterator like a DFA row).
  TokenizerTransitionsIter(const std::uint8_t* bytes, const std::uint8_t* targets, unsigned width, std::uint32_t count)
      : packed_bytes_(bytes), packed_targets_(targets), packed_width_(width), remaining_(count) {}

  std::optional<CharTransition> next() {
    if (segment_ != nullptr) return next_compressed();
    if (packed_segment_ != nullptr) return next_packed_compressed();
    if (packed_bytes_ != nullptr) return next_packed();
    const std::span<const CharTransition> r = row();
    if (pos_ >= r.size()) return std::nullopt;
    return r[pos_++];
  }
  // visit(byte, target) for every transition not yet yielded, in next()'s
  // order, and none left after. Hot scans over every state call it: no
  // optional is built and read back per transition.
  template <typename F>
  void for_each_remaining(F&& visit) {
    if (segment_ != nullptr || packed_segment_ != nullptr) {
      while (std::optional<CharTransition> t = next()) visit(t->byte, t->target);
      return;
    }
    if (packed_bytes_ != nullptr) {
      for (; remaining_ > 0; --remaining_, ++pos_) visit(packed_bytes_[pos_], packed_target(pos_));
      return;
    }
    const std::span<const CharTransition> r = row();
    for (; pos_ < r.size(); ++pos_) visit(r[pos_].byte, r[pos_].target);
  }
  // Transitions not yet yielded.
  std::size_t remaining() const {
    return segment_ != nullptr || packed_bytes_ != nullptr || packed_segment_ != nullptr ? remaining_
                                                                                          : row().size() - pos_;
  }

 private:
  std::span<const CharTransition> row() const { return is_owned_ ? std::span<const CharTransition>(owned_) : row_; }
  std::optional<CharTransition> next_compressed() {
    const std::size_t bytes = std::min<std::size_t>(segment_->byte_to_class.size(), 256);
    while (remaining_ > 0 && byte_ < bytes) {
      const auto byte = static_cast<std::uint8_t>(byte_++);
      if (std::optional<std::uint32_t> local = segment_->local_transition(local_, byte)) {
        --remaining_;
        return CharTransition{byte, segment_->state_offset + *local};
      }
    }
    return std::nullopt;
  }

  // Defined in lexer_ops.cc beside the other packed lookups.
  std::optional<CharTransition> next_packed_compressed();

  std::optional<CharTransition> next_packed() {
    if (remaining_ == 0) return std::nullopt;
    --remaining_;
    const std::size_t i = pos_++;
    return CharTransition{packed_bytes_[i], packed_target(i)};
  }
  std::uint32_t packed_target(std::size_t i) const {
    std::uint32_t target;
    if (packed_width_ == 2) {
      std::uint16_t narrow;
      std::memcpy(&narrow, packed_targets_ + 2 * i, 2);
      target = narrow;
    } else {
      std::memcpy(&target, packed_targets_ + 4 * i, 4);
    }
    return target;
  }

  std::span<const CharTransition> row_;
  std::vector<CharTransition> owned_;
  const std::uint8_t* packed_bytes_ = nullptr;
  const std::uint8_t* packed_targets_ = nullptr;
  unsigned packed_width_ = 4;
  bool is_owned_ = false;
  std::size_t pos_ = 0;
  const CompressedTransitionSegment* segment_ = nullptr;
  const PackedCompressedTransitionSegment* packed_segment_ = nullptr;
  std::uint32_t local_ = 0;
  std::uint32_t byte_ = 0;
  std::size_t remaining_ = 0;
};

// A number no other tokenizer holds during the process: fresh at
// construction and copy; a move hands it over and leaves the source a fresh
// one. Per-process caches key tokenizers by it, never by address.
class TokenizerIdentity {
 public:
  TokenizerIdentity() noexcept : value_(next()) {}
  TokenizerIdentity(const TokenizerIdentity&) noexcept : value_(next()) {}
  TokenizerIdentity(TokenizerIdentity&& other) noexcept : value_(other.value_) { other.value_ = next(); }
  TokenizerIdentity& operator=(const TokenizerIdentity&) noexcept {
    value_ = next();
    return *this;
  }
  TokenizerIdentity& operator=(TokenizerIdentity&& other) noexcept {
    if (this != &other) {
      value_ = other.value_;
      other.value_ = next();
    }
    return *this;
  }
  std::uint64_t value() const noexcept { return value_; }

 private:
  static std::uint64_t next() noexcept;
  std::uint64_t value_;
};

class Tokenizer {
 public:
  // An empty DFA and no terminals.
  Tokenizer() = default;
  // Defined once, in tokenizer.cc (inline, every user compiled its own).
  Tokenizer(const Tokenizer&);
  Tokenizer& operator=(const Tokenizer&);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // A tokenizer made of the DFA only (group id = terminal id, state 0 the
  // start); `exprs`, when given, holds the expression of every terminal.
  // Nothing is validated; every other slot is empty, every cache unfilled.
  static Tokenizer from_parts(DFA dfa, std::uint32_t num_terminals,
                              std::shared_ptr<const std::vector<Expr>> exprs);
  // The same, the states of each segment taking their transitions from it
  // (their DFA rows are ignored). Segments must ascend by state_offset,
  // not overlap and lie within the DFA's states; nothing is validated.
  static Tokenizer from_parts_with_compressed_transitions(DFA dfa, std::uint32_t num_terminals,
                                                          std::shared_ptr<const std::vector<Expr>> exprs,
                                                          std::vector<CompressedTransitionSegment> segments);

  // ---- The record.
  const DFA& dfa() const { return dfa_; }
  // Mutable access for builders holding the tokenizer exclusively; empties
  // the derived caches first. Query nothing until the change is done.
  DFA& dfa_mut();
  // Hands the DFA over; the tokenizer is left with an empty one.
  DFA take_dfa() &&;
  std::uint32_t num_terminals() const { return num_terminals_; }
  // The terminals' expressions, one per terminal, or null. A loaded
  // tokenizer may hold them as a stored record instead, decoded on the first
  // call (null when it does not decode); see deferred_exprs.h.
  const std::shared_ptr<const std::vector<Expr>>& exprs() const {
    return exprs_ != nullptr || deferred_exprs_ == nullptr ? exprs_ : deferred_exprs_->get();
  }
  void set_exprs(std::shared_ptr<const std::vector<Expr>> exprs) {
    exprs_ = std::move(exprs);
    deferred_exprs_ = nullptr;
  }
  // The stored record the expressions come from, while they are deferred;
  // null once a list replaced them or when they never were.
  const std::shared_ptr<const DeferredTerminalExprs>& deferred_exprs() const { return deferred_exprs_; }

  // This tokenizer's process-unique identity; renewed by every change that
  // empties the derived caches.
  std::uint64_t identity() const noexcept { return identity_.value(); }

  // Physical state count (the DFA's, as long as no packed metadata exists).
  std::uint32_t num_states() const;
  // Physical, or owned by an installed virtual runtime.
  bool contains_runtime_state(std::uint32_t state) const;
  // Owned by a virtual runtime (a unit repeat's physical root does not count).
  bool state_is_virtual_runtime(std::uint32_t state) const;
  // The state lies in a compressed or packed compressed segment.
  bool has_compressed_transition_state(std::uint32_t state) const;
  // The compressed segment that covers the state, or null.
  const CompressedTransitionSegment* compressed_segment_for_state(std::uint32_t state) const;
  // The installed compressed segments, ascending by state_offset.
  std::span<const CompressedTransitionSegment> compressed_transition_segments() const;
  // The packed compressed segment that covers the state, or null.
  const PackedCompressedTransitionSegment* packed_compressed_segment_for_state(std::uint32_t state) const;
  // The installed packed compressed segments, ascending by state_offset.
  std::span<const PackedCompressedTransitionSegment> packed_compressed_transition_segments() const;
  // Replace a segment list (ascending, non-overlapping ranges; nothing is
  // validated). Need exclusive access and empty the caches.
  void set_compressed_transition_segments(std::vector<CompressedTransitionSegment> segments);
  void set_packed_compressed_transition_segments(std::vector<PackedCompressedTransitionSegment> segments);
  // Records a transition count known in advance (a stored header).
  void preset_transition_count(std::uint64_t count);
  // A unit-repeat, repeat-intersection or residual runtime is installed.
  bool has_virtual_runtime() const;
  // Packed run-time transitions (whole or in segments) are installed.
  bool has_packed_runtime_transitions() const;
  // The flat packed transitions of the lowest states and the packed metadata
  // (packed_tables.h); null when absent.
  const std::shared_ptr<const PackedRuntimeTransitions>& packed_runtime_transitions() const {
    return packed_runtime_transitions_;
  }
  const std::shared_ptr<const PackedTokenizerMetadata>& packed_runtime_metadata() const {
    return packed_runtime_metadata_;
  }
  // Install packed tables; need exclusive access and empty the caches.
  void set_packed_runtime_transitions(std::shared_ptr<const PackedRuntimeTransitions> transitions);
  void set_packed_runtime_metadata(std::shared_ptr<const PackedTokenizerMetadata> metadata);
  // Segments ascend by state_offset and do not overlap; not validated.
  void set_packed_runtime_metadata_segments(std::shared_ptr<const std::vector<PackedTokenizerMetadataSegment>> segments);
  // Copies the packed metadata (own table and segments) into the DFA, which
  // grows to the own table's state count, and drops it, so that later edits
  // of the DFA's metadata take effect; transitions are not touched. Needs
  // exclusive access; a table row missing for a state is an invariant
  // violation.
  void materialize_runtime_metadata_for_structural_mutation();
  // Records a scalar-dispatch answer proven elsewhere (a stored flag).
  void preset_scalar_deterministic_dispatch(bool value);
  // The scalar-dispatch answer if already computed or preset; never computes.
  std::optional<bool> cached_scalar_deterministic_dispatch() const {
    if (!scalar_deterministic_dispatch_cache_.is_filled()) return std::nullopt;
    return scalar_deterministic_dispatch_cache_.get_or_init([] { return false; });
  }
  // The epsilon targets of a physical state, in stored order.
  std::span<const std::uint32_t> physical_epsilon_targets(std::uint32_t state) const;
  // The terminal's byte alphabet; none at or above num_terminals.
  std::optional<base::U8Set> terminal_byte_support(std::uint32_t terminal) const;
  // Joins the expression lists of tokenizers into one terminal-id space: the
  // expressions of each (tokenizer, offset) go to slots offset.. . Null when a
  // tokenizer has no (or a mis-sized) list, two claim a slot, a slot is out of
  // range or one stays empty. Reads the tokenizers only.
  static std::shared_ptr<const std::vector<Expr>> merged_terminal_exprs(
      std::span<const std::pair<const Tokenizer*, std::uint32_t>> parts, std::uint32_t terminal_count);
  // Empties every derived cache; needs exclusive access.
  void invalidate_derived_caches();

  // ---- Lexer operations. Read-only, from any thread.
  std::uint32_t get_transition(std::uint32_t state, std::uint8_t byte) const;
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  // One byte from an epsilon-closed set; the result is epsilon-closed.
  StateList step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const;
  // Total byte transitions of the physical states (cached).
  std::uint64_t transition_count() const;
  bool has_epsilon_transitions() const;
  // The state's future set is empty.
  bool is_end(std::uint32_t state) const { return state_futures(state).is_empty(); }
  std::array<std::uint32_t, 256> transition_row(std::uint32_t state) const;
  // Overwrites all 256 entries: target on the byte, or NO_TRANSITION.
  void fill_transition_row(std::uint32_t state, std::span<std::uint32_t, 256> row) const;
  TokenizerTransitionsIter transitions_from(std::uint32_t state) const;
  base::U8Set self_loop_bytes(std::uint32_t state) const;

  // Runs from a state. The start set is the epsilon closure of [state],
  // except that a nonempty run from state 0 starts at the dispatch roots when
  // there are any. Matches of width 0 are never reported.
  TokenizerExecResult execute_from_state(std::span<const std::uint8_t> bytes, std::uint32_t state) const;
  TokenizerExecResult execute_from_state(std::string_view bytes, std::uint32_t state) const;
  StateList execute_from_state_end_only(std::span<const std::uint8_t> bytes, std::uint32_t state) const;
  StateList execute_from_state_end_only(std::string_view bytes, std::uint32_t state) const;
  TokenizerExecSummary execute_summary_from_state(std::span<const std::uint8_t> bytes, std::uint32_t state) const;
  // For each first byte, the closed set reached from state 0 (cached).
  std::shared_ptr<const std::vector<StateList>> initial_byte_frontiers() const;

  // Finalizer and future sets over terminals. The state must satisfy
  // contains_runtime_state (else InternalInvariantViolation).
  const base::BitSet& state_finalizers(std::uint32_t state) const;
  const base::BitSet& state_futures(std::uint32_t state) const;
  base::BitSet matched_terminal_bitset(std::uint32_t state) const { return state_finalizers(state); }
  base::BitSet possible_future_terminals(std::uint32_t state) const { return state_futures(state); }
  base::BitSet tokens_accessible_from_state(std::uint32_t state) const { return state_futures(state); }
  std::vector<std::uint32_t> possible_future_terminals_iter(std::uint32_t state) const;
  // The state's finalizers, increasing; empty for an id with no entry. The
  // slice borrows from the cached lists, which live as long as the tokenizer
  // is not changed.
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t state) const;
  std::span<const std::uint32_t> matched_terminals_iter(std::uint32_t state) const {
    return matched_terminals_slice(state);
  }
  // Terminals accepted anywhere in the epsilon closure of the state.
  std::set<std::uint32_t> matched_terminals(std::uint32_t state) const;
  bool state_has_epsilon_transitions(std::uint32_t state) const;
  // Sorted, duplicate-free closure of the given states.
  StateList epsilon_closure_states(std::span<const std::uint32_t> states) const;
  std::vector<std::uint32_t> singleton_epsilon_closure(std::uint32_t state) const;
  std::shared_ptr<const SingletonEpsilonClosures> all_singleton_epsilon_closures() const;
  // The closures if already computed; never computes.
  std::shared_ptr<const SingletonEpsilonClosures> cached_singleton_epsilon_closures() const;
  std::shared_ptr<const std::vector<base::U8Set>> all_self_loop_bytes() const;
  // Bytes with a transition out of a physical state; empty for other ids.
  base::U8Set state_first_bytes(std::uint32_t state) const;
  // The state's row length when it is stored as a plain or packed row.
  std::optional<std::uint64_t> dynamic_direct_transition_count(std::uint32_t state) const;
  // Whether the state has a future, asking its residual runtime when one owns
  // it (whose errors pass through).
  Expected<bool, std::string> exact_dynamic_state_has_future(std::uint32_t state) const;

  // ---- Dispatch analysis of the start state.
  // The epsilon targets of state 0 in stored order, when state 0 reads no
  // byte, has two or more targets and none of them has epsilon edges. The
  // slice borrows from the tokenizer.
  std::optional<std::span<const std::uint32_t>> deterministic_dispatch_roots() const;
  // The roots, or [0] without them.
  StateList deterministic_reset_states() const;
  // The roots sorted and deduplicated (cached); null without roots.
  std::shared_ptr<const std::vector<std::uint32_t>> sorted_deterministic_dispatch_roots() const;
  // One sorted state list per root when the roots' DFA components are
  // pairwise disjoint (and avoid state 0); else none.
  std::optional<std::vector<std::vector<std::uint32_t>>> disjoint_dispatch_components() const;
  // The same lists, found once per tokenizer and shared (every partition of a
  // compile asks): never null, empty when there are none.
  std::shared_ptr<const std::optional<std::vector<std::vector<std::uint32_t>>>> shared_disjoint_dispatch_components()
      const;
  // The one start (root, or state 0 without epsilon edges) from which the
  // terminal can be matched; none when ambiguous or nullable at the start.
  std::optional<std::uint32_t> terminal_dispatch_root_candidate(std::uint32_t terminal) const;
  // The candidate when its component is scalar (physical, epsilon-free).
  std::optional<std::uint32_t> terminal_scalar_dispatch_root(std::uint32_t terminal) const;
  std::optional<std::uint32_t> terminal_scalar_dispatch_root(std::uint32_t terminal,
                                                             const TokenizerSettings& settings) const;
  // States reachable from the root by bytes, sorted, when all are scalar.
  std::optional<std::vector<std::uint32_t>> scalar_physical_component_states(std::uint32_t root) const;
  // As above, none beyond `max_states` states or `max_transitions` examined
  // transitions (and for max_states 0).
  std::optional<std::vector<std::uint32_t>> scalar_physical_component_states_bounded(
      std::uint32_t root, std::uint64_t max_states, std::uint64_t max_transitions) const;
  // The roots exist and everything reachable from them is epsilon-free
  // (cached).
  bool has_scalar_deterministic_dispatch() const;

  // ---- Materialization. Virtual runtime states are not materialized.
  // The physical states as a plain DFA (fresh derived cells), except that
  // states of compressed segments keep the DFA's own rows.
  DFA materialized_noncompressed_dfa() const;
  // The DFA whose rows and metadata that copy has when no packed table is
  // installed (the tokenizer's own, read in place); null otherwise.
  const DFA* unpacked_physical_dfa() const {
    return packed_runtime_transitions_ == nullptr && packed_runtime_metadata_ == nullptr ? &dfa_ : nullptr;
  }
  // The same with the rows of compressed segments expanded to bytes.
  DFA materialized_dfa() const;

  // ---- Start-state isolation. Needs exclusive access; changes the DFA.
  // Gives the closure of state 0 private copies, routes every other entry
  // into those states to the copies, clears the closure states' finalizers
  // and returns the terminals they accepted. Nothing changes when no
  // terminal matches the empty input and no byte leads back into the
  // closure.
  std::set<std::uint32_t> isolate_start_state_and_drain_nullable_terminals();

  // ---- Full determinization (subset construction from state 0).
  // The epsilon-free tokenizer of the subsets reachable from the closure of
  // state 0, in discovery order (successors in ascending byte order). None
  // when a limit is 0, the tokenizer has no epsilon edges or owns a virtual
  // runtime, more than `max_states` states would arise or more than
  // `max_work` successor subsets would be formed. May fill this tokenizer's
  // closure cache; reads nothing else but the arguments.
  std::optional<FullTokenizerDeterminization> try_full_determinization(std::size_t max_states,
                                                                       std::size_t max_work) const;
  // Appends this tokenizer's DFA (and compressed segments) after the
  // determinized states of `result`, which must come from this tokenizer, so
  // that source state s stays reachable as source_fallback_root + s. Leaves
  // this tokenizer with a zero-state DFA.
  FullTokenizerDeterminization finish_full_determinization_with_source_fallback(FullTokenizerDeterminization result);

  // ---- Horizon determinization (subset construction from every state,
  // exact for inputs of up to `horizon` bytes). The start-state map sends
  // each physical state to the determinized state of its epsilon closure.
  // Same refusals and limits as full determinization; states first reached
  // `horizon` bytes from the nearest start keep no transitions. Reads this
  // tokenizer only (may fill its closure cache).
  std::optional<std::pair<FullTokenizerDeterminization, std::vector<std::uint32_t>>>
  try_horizon_determinization_all_starts(std::size_t horizon, std::size_t max_states, std::size_t max_work) const;
  // The same, keeping the physical states as determinized states 0..N-1
  // (state j stands for closure(j); the start-state map is the identity):
  // only states with a larger closure and the subsets they reach are
  // determinized. None also when `max_states` is below the physical count.
  std::optional<std::pair<FullTokenizerDeterminization, std::vector<std::uint32_t>>>
  try_reusing_horizon_determinization_all_starts(std::size_t horizon, std::size_t max_states,
                                                 std::size_t max_work) const;

  // ---- Terminal residual coordinates (quenlor/lexer/tokenizer/residual_coordinates.h).
  // Installs the table as one shared value, replacing any earlier one; the
  // derived caches are not touched.
  void set_terminal_residual_coordinates(TerminalResidualCoordinates coordinates);
  const std::shared_ptr<const TerminalResidualCoordinates>& terminal_residual_coordinates() const {
    return terminal_residual_coordinates_;
  }
  // The left operand of the terminal's exclusion certificate, if it has one.
  const DFA* terminal_exclusion_left_dfa(std::uint32_t terminal) const;
  // The certificate entry at the terminal's coordinate in this state.
  std::optional<TerminalExclusionContinuation> terminal_exclusion_continuation(std::uint32_t state,
                                                                               std::uint32_t terminal) const;
  // Whether every byte of the set leads from this physical state to one where
  // the terminal accepts or lives: 0 no, 1 yes, 2 not answerable here
  // (virtual, epsilon or dead state, unknown terminal).
  std::uint8_t physical_terminal_residual_covers_first_bytes(std::uint32_t state, std::uint32_t terminal,
                                                             const base::U8Set& bytes) const;
  // States classed by the terminal's live coordinate (class c + 1), 0 where
  // it is dead, a class of its own above the DFA's states where it lives
  // without a coordinate; with the class count and whether a coordinate
  // served two states. None without a table or for an unknown terminal.
  struct ResidualObservationPartition {
    std::vector<std::uint32_t> classes;
    std::uint64_t class_count = 0;
    bool shared = false;
  };
  std::optional<ResidualObservationPartition> terminal_residual_coordinate_observation_partition(
      std::uint32_t terminal) const;

  // ---- Virtual runtimes.
  // One entry per installed runtime, sorted by (terminal, root state).
  std::vector<VirtualTokenizerRuntimeMetadata> virtual_runtime_metadata() const;
  // The terminal of the residual runtime owning the state.
  std::optional<std::uint32_t> virtual_residual_terminal_for_state(std::uint32_t state) const;
  // The residual runtimes in runtime-index order (shared with every copy).
  const std::vector<std::shared_ptr<const VirtualResidualRuntime>>& virtual_residuals() const {
    return virtual_residuals_;
  }
  // Serves each (expression, terminal) by a residual runtime: with P DFA
  // states and n components, component i gets root state P + i (a new DFA
  // state reached from state 0 by an epsilon edge) and states created later
  // take ids from P + n up. All or nothing: false, with the tokenizer
  // unchanged, when it already carries a virtual runtime, the list is
  // empty, a terminal is out of range or repeated, P + n does not stay below
  // 0x80000000 or a runtime cannot be built. Needs exclusive access.
  bool install_virtual_residual_components(std::vector<std::pair<Expr, std::uint32_t>> components,
                                           bool preserve_oracle_coordinates = false);
  // The same with every runtime keeping its bounded-code coordinates (states
  // are residual and coordinate pairs); refused when a component has no
  // bounded-code oracle.
  bool install_virtual_residual_components_preserving_oracle_coordinates(
      std::vector<std::pair<Expr, std::uint32_t>> components) {
    return install_virtual_residual_components(std::move(components), true);
  }
  // The second stage of the two-stage form: the oracles were built before
  // the tokenizer (prepare_virtual_residual_components, residual_runtime.h)
  // and the runtimes, built in list order, run on direct coordinates.
  bool install_prepared_virtual_residual_components(std::vector<PreparedVirtualResidualComponent> prepared);
  // Repeat runtimes (repeat_runtimes.h). Each installer needs exclusive
  // access and answers false, with the tokenizer unchanged, on refusal.
  const std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime>& virtual_unit_repeat() const {
    return virtual_unit_repeat_;
  }
  const std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>>& virtual_repeat_intersections()
      const {
    return virtual_repeat_intersections_;
  }
  // The only terminal of a one-state shell (no edges) as body{min,max}
  // counted from state 0; replaces an earlier unit repeat.
  bool install_virtual_unit_repeat(base::U8Set body, std::uint64_t min, std::uint64_t max);
  // A unit-repeat component beside the other terminals: a new root state P
  // (reached from state 0 by an epsilon edge), counter states from P + 1.
  bool install_virtual_unit_repeat_component(base::U8Set body, std::uint64_t min, std::uint64_t max,
                                             std::uint32_t terminal);
  // One repeat-intersection runtime per component, roots P + i, lazily
  // created states from P + n up; all or nothing.
  bool install_virtual_binary_repeat_intersection_components(
      std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> components);
  bool install_virtual_binary_repeat_intersection_component(VirtualBinaryRepeatIntersectionDescriptor descriptor,
                                                            std::uint32_t terminal);

  // ---- Restoring a loaded tokenizer's runtimes (restore_runtimes.cc). Each
  // needs exclusive access and answers none on success, else the error text
  // the loader wraps into its serialization error; after a failure the
  // tokenizer holds no virtual runtime and is to be discarded.
  // Replaces `exprs` by the list (or none); fails, changing nothing, when
  // the list's length is not num_terminals.
  std::optional<std::string> restore_terminal_exprs_arc_only(std::shared_ptr<const std::vector<Expr>> exprs);
  std::optional<std::string> restore_terminal_exprs_arc_without_virtual_runtime(
      std::shared_ptr<const std::vector<Expr>> exprs) {
    return restore_terminal_exprs_arc_only(std::move(exprs));
  }
  std::optional<std::string> restore_terminal_exprs_without_virtual_runtime(std::optional<std::vector<Expr>> exprs) {
    return restore_terminal_exprs_arc_only(
        exprs ? std::make_shared<const std::vector<Expr>>(std::move(*exprs)) : nullptr);
  }
  // Re-attaches the list, checks the stored records against it and the
  // physical tables (giant terminals owned, owners unique, every root a
  // physical proxy root) and rebuilds the one runtime family they name, with
  // their indices, terminals and roots. Residual runtimes run on direct
  // coordinates, or, in the second form, keep their oracle coordinates.
  std::optional<std::string> restore_terminal_exprs_with_virtual_runtime_metadata(
      std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata);
  std::optional<std::string> restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
      std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata);
  // The same with coordinates preserved, each residual runtime on the stored
  // oracle of its static projection artifact (matched by terminal) instead
  // of one built from its expression; the artifacts certify their terminals.
  std::optional<std::string> restore_terminal_exprs_with_precompiled_static_residual_oracles(
      std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
      std::span<const VirtualResidualMaskProjectionArtifact> static_oracles);
  // The full restore fed by a dynamic constraint's stored runtime oracles:
  // a listed terminal's runtime takes its stored oracle (on direct
  // coordinates unless `preserve_residual_coordinates`), the others build
  // theirs from the expression. Stored oracles are checked against their
  // expressions (residual_runtime.h); QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES
  // builds every oracle again and compares all of it.
  std::optional<std::string> restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
      std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
      const ResidualRuntimeOracles& runtime_oracles, bool preserve_residual_coordinates);
  // Without stored records: re-attaches the list and installs the unit-repeat
  // or repeat-intersection runtimes whose terminal has exactly one proxy
  // state (a placeholder reached from state 0 whose only future it is).
  // An installed family is kept; residual runtimes are never found here.
  std::optional<std::string> restore_terminal_exprs(std::shared_ptr<const std::vector<Expr>> exprs);
  // Whether `restore_terminal_exprs` could install a runtime from some list:
  // only where a terminal has a proxy state (or the tokenizer is the one
  // state of its one terminal). When it cannot, the list may stay deferred.
  bool terminal_exprs_may_restore_runtimes() const;
  // Keeps `deferred` as the expressions, undecoded (see exprs()); the
  // caller has checked terminal_exprs_may_restore_runtimes.
  void defer_terminal_exprs(std::shared_ptr<const DeferredTerminalExprs> deferred);
  // A tokenizer whose runtimes are all residual, rebuilt from the stored
  // projection artifacts of a compiled static constraint: each artifact (one
  // per record, matched by terminal) brings its terminal's expression record
  // and oracle bytes, so no oracle is built again. The runtimes keep their
  // oracle coordinates; `exprs` stays empty.
  std::optional<std::string> restore_compiled_static_residual_runtimes(
      std::span<const VirtualTokenizerRuntimeMetadata> metadata,
      std::span<const VirtualResidualMaskProjectionArtifact> artifacts);
  // A dynamic constraint's residual-only runtimes from what its artifact
  // stores: each on its stored oracle bytes, or, without them, on the oracle
  // its master slice describes (relations seeded from the checked automata),
  // or on one built from expression t; a master slice for the same terminal
  // and root then restores its caches. The runtimes run on direct
  // coordinates, as the compiled constraint's did; `exprs` stays empty.
  std::optional<std::string> restore_compiled_dynamic_residual_runtimes(
      std::span<const Expr> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
      const ResidualRuntimeOracles& runtime_oracles, std::vector<VirtualResidualMasterSliceArtifact> master_slices);
  // The projections of this tokenizer's residual runtimes onto `mask` (a
  // finite tokenizer holding them back to back), one artifact per runtime in
  // runtime order, each with its compiled window (residual_mask_projection.h).
  Expected<std::vector<VirtualResidualMaskProjection>, std::string> restore_compiled_virtual_residual_mask_projections(
      const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts) const;
  // The same for projections built for a byte horizon: each map must have
  // the length of the wide or the compact window for `horizon`.
  Expected<std::vector<VirtualResidualMaskProjection>, std::string> restore_virtual_residual_mask_projections(
      std::uint64_t horizon, const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts) const;

 private:
  // The body of the installing forms; `oracles`, when not empty, holds one
  // prebuilt oracle per component.
  bool install_residual_runtimes(std::vector<std::pair<Expr, std::uint32_t>> components, bool preserve_oracle_coordinates,
                                 std::vector<std::optional<BoundedCodeIntersectionOracle>> oracles);

  // The restores' shared body and its family rebuilds; `oracles` holds the
  // bounded-code oracles the classification built for metadata terminals.
  // `static_oracles` or `runtime_oracles`, when given, certify the terminals
  // they list and feed those runtimes their stored oracles.
  std::optional<std::string> restore_terminal_exprs_with_virtual_runtime_metadata_impl(
      std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
      bool preserve_residual_coordinates,
      std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> static_oracles = std::nullopt,
      const ResidualRuntimeOracles* runtime_oracles = nullptr);
  std::optional<std::string> rebuild_unit_repeat_runtime(std::span<const VirtualTokenizerRuntimeMetadata> metadata);
  std::optional<std::string> rebuild_repeat_intersection_runtimes(
      std::span<const VirtualTokenizerRuntimeMetadata> metadata);
  struct StoredResidualOracles;
  std::optional<std::string> rebuild_residual_runtimes(std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                                       bool preserve_residual_coordinates,
                                                       std::map<std::uint32_t, BoundedCodeIntersectionOracle>& oracles,
                                                       const StoredResidualOracles& stored);
  // A physical placeholder that a runtime can take over: below num_states,
  // in the (sorted) closure of state 0, without epsilon edges, byte edges
  // or finalizers. State 0 is not excluded here.
  bool is_physical_proxy_root(std::uint32_t state, std::span<const std::uint32_t> start_closure) const;
  // Why a rebuilt runtime disagrees with the stored futures, `road` opening
  // the message: the root's futures must be {terminal} when it has a future,
  // else empty; then state 0 must list the terminal whenever the root has a
  // future. None when both hold.
  std::optional<std::string> futures_refusal(std::string_view road, std::uint32_t terminal, std::uint32_t root,
                                             bool root_has_future) const;

  // Drops every virtual runtime (and the derived caches built over them),
  // and with `with_exprs` the terminal expressions.
  void release_virtual_runtimes(bool with_exprs = false);
  // The two projection restores' shared checks and pairing.
  template <typename RestoreOne>
  Expected<std::vector<VirtualResidualMaskProjection>, std::string> restore_mask_projections(
      const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts, bool compiled,
      RestoreOne&& restore_one) const;

  // The storage kinds installed by later stages are all absent.
  bool is_plain_dfa() const;
  // The residual runtime owning the state, by the owner table all residual
  // runtimes share; null when none does.
  const VirtualResidualRuntime* residual_owner(std::uint32_t state) const;
  // The repeat runtime answering for the state (the unit repeat for its root
  // and counter states); null when none does.
  const VirtualBinaryRepeatIntersectionRuntime* repeat_intersection_owner(std::uint32_t state) const;
  const VirtualZeroMinUnitRepeatRuntime* unit_repeat_owner(std::uint32_t state) const;
  // state_finalizers and state_futures: `Row` names the set each source answers with.
  template <typename Row>
  const base::BitSet& state_terminal_row(std::uint32_t state) const;
  // Every state lives in the plain DFA: no runtime and no segment to route
  // to, so the per-state queries skip the owner lookups.
  bool dfa_only() const {
    return virtual_residuals_.empty() && virtual_repeat_intersections_.empty() && virtual_unit_repeat_ == nullptr &&
           compressed_transition_segments_ == nullptr && packed_runtime_transitions_ == nullptr &&
           packed_runtime_metadata_ == nullptr && packed_compressed_transition_segments_ == nullptr;
  }
  const MatchedTerminalLists& matched_terminal_lists() const;
  StateList start_set(bool nonempty_input, std::uint32_t state) const;

  DFA dfa_;
  std::uint32_t num_terminals_ = 0;
  std::shared_ptr<const PackedRuntimeTransitions> packed_runtime_transitions_;
  std::shared_ptr<const std::vector<PackedRuntimeTransitionSegment>> packed_runtime_transition_segments_;
  std::shared_ptr<const std::vector<CompressedTransitionSegment>> compressed_transition_segments_;
  std::shared_ptr<const PackedTokenizerMetadata> packed_runtime_metadata_;
  std::shared_ptr<const std::vector<PackedTokenizerMetadataSegment>> packed_runtime_metadata_segments_;
  std::shared_ptr<const std::vector<PackedCompressedTransitionSegment>> packed_compressed_transition_segments_;
  std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> virtual_unit_repeat_;
  std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>> virtual_repeat_intersections_;
  std::vector<std::shared_ptr<const VirtualResidualRuntime>> virtual_residuals_;
  std::shared_ptr<const std::vector<Expr>> exprs_;
  std::shared_ptr<const DeferredTerminalExprs> deferred_exprs_;
  std::shared_ptr<const TerminalResidualCoordinates> terminal_residual_coordinates_;

  fork_safe::OnceValue<std::shared_ptr<const SingletonEpsilonClosures>> singleton_epsilon_closures_;
  fork_safe::OnceValue<std::shared_ptr<const MatchedTerminalLists>> matched_terminals_cache_;
  fork_safe::OnceValue<std::shared_ptr<const std::vector<StateList>>> initial_byte_frontiers_;
  fork_safe::OnceValue<std::shared_ptr<const std::vector<base::U8Set>>> all_self_loop_bytes_cache_;
  fork_safe::OnceValue<std::uint64_t> transition_count_cache_;
  fork_safe::OnceValue<bool> scalar_deterministic_dispatch_cache_;
  fork_safe::OnceValue<std::shared_ptr<const std::vector<std::uint32_t>>> sorted_dispatch_roots_cache_;
  fork_safe::OnceValue<std::shared_ptr<const std::optional<std::vector<std::vector<std::uint32_t>>>>> dispatch_components_cache_;
  fork_safe::OnceValue<std::shared_ptr<const std::vector<fork_safe::OnceValue<base::U8Set>>>> state_first_bytes_cache_;
  TokenizerIdentity identity_;
};

// A full determinization: state i of `tokenizer` stands for the source
// states source_subsets[i] (ascending, epsilon-closed); source_states[i] is
// the lowest-numbered source state whose closure is exactly that subset (0 for
// the root), or NO_TRANSITION when there is none. source_fallback_root is
// NO_TRANSITION until the source fallback is appended.
struct FullTokenizerDeterminization {
  Tokenizer tokenizer;
  std::vector<std::vector<std::uint32_t>> source_subsets;
  std::vector<std::uint32_t> source_states;
  std::uint32_t source_fallback_root = NO_TRANSITION;
};

// The interface through which other stages run bytes through a lexer; code
// generic over it is instantiated, never dispatched through a table.
template <typename L>
concept Lexer = requires(const L& lexer, std::uint32_t state, std::uint8_t byte, std::span<const std::uint32_t> set,
                         std::span<const std::uint8_t> bytes, std::span<std::uint32_t, 256> row) {
  { lexer.num_states() } -> std::same_as<std::uint32_t>;
  { lexer.get_transition(state, byte) } -> std::same_as<std::uint32_t>;
  { lexer.step(state, byte) } -> std::same_as<std::optional<std::uint32_t>>;
  { lexer.step_all(set, byte) } -> std::same_as<StateList>;
  { lexer.transition_count() } -> std::same_as<std::uint64_t>;
  { lexer.has_epsilon_transitions() } -> std::same_as<bool>;
  { lexer.is_end(state) } -> std::same_as<bool>;
  { lexer.transition_row(state) } -> std::same_as<std::array<std::uint32_t, 256>>;
  lexer.fill_transition_row(state, row);
  { lexer.transitions_from(state) } -> std::same_as<TokenizerTransitionsIter>;
  { lexer.self_loop_bytes(state) } -> std::same_as<base::U8Set>;
  { lexer.execute_from_state(bytes, state) } -> std::same_as<TokenizerExecResult>;
  { lexer.execute_from_state_end_only(bytes, state) } -> std::same_as<StateList>;
  { lexer.matched_terminals_iter(state) } -> std::same_as<std::span<const std::uint32_t>>;
  { lexer.matched_terminal_bitset(state) } -> std::same_as<base::BitSet>;
  { lexer.possible_future_terminals(state) } -> std::same_as<base::BitSet>;
  { lexer.tokens_accessible_from_state(state) } -> std::same_as<base::BitSet>;
  { lexer.possible_future_terminals_iter(state) } -> std::same_as<std::vector<std::uint32_t>>;
};

static_assert(Lexer<Tokenizer>);

}  // namespace quenlor::lexer
