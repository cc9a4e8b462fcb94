// DFA: the grouped byte automaton of the lexer.
//
// State 0 is the start state. Each state holds its byte transitions (at most
// one per byte), the groups it accepts (`finalizers`), the groups that can
// still be accepted after at least one more byte (`possible_future_group_ids`)
// and its epsilon targets; each group (a terminal, in a tokenizer) has a byte
// set. Missing transitions stand for the dead state.
//
// Ownership: a DFA has one owner while it is built or changed; afterwards it
// is shared through std::shared_ptr<const DFA> and read from any thread.
// Queries never change content; they only fill the three lazily computed
// cells (derived statistics, shortest match, structural hash). Every mutator
// needs exclusive access and empties, before anything else, the cells its
// change can alter. Copies are deep and take over the filled cells.
//
// This header also declares the operations that build DFAs from DFAs:
// component append, group decisions and projection, possible-future sets and
// the minimization entry points. The partition machinery behind minimization
// is private to the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quenlor/base/bitset.h"
#include "quenlor/base/heap.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/base/u8set.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// Reserved state id: no real byte transition may lead to it; the stored form
// uses it to mark its epsilon metadata states.
inline constexpr std::uint32_t DEAD_TRANSITION_TARGET = 0xFFFFFFFF;
// State-map entry of a state that minimization removed as unreachable.
inline constexpr std::uint32_t REMOVED_STATE = 0xFFFFFFFF;

// Ascending, duplicate-free state ids; one id stays inline.
// One id stays inline; longer lists live on the private heap
// (quenlor/base/heap.h), since the subset builders make them by the thousand.
using StateList = absl::InlinedVector<std::uint32_t, 1, base::heap::Allocator<std::uint32_t>>;
// One entry per input state: its id in the result, or REMOVED_STATE.
using StateMap = std::vector<std::uint32_t>;
// Blocks of a state partition; block i becomes result state i on rebuild.
using StateBlocks = std::vector<std::vector<std::uint32_t>>;
// Group id -> group ids, both visited in ascending order. For exclusions the
// key is excluded by its members; for intersections the key needs them all.
using GroupRelation = std::map<std::uint32_t, std::set<std::uint32_t>>;

struct DFAState {
  CharTransitions transitions;
  base::BitSet finalizers;
  base::BitSet possible_future_group_ids;
  std::vector<std::uint32_t> epsilon_targets;  // insertion order, no duplicates

  bool operator==(const DFAState&) const = default;
};

struct DfaDerivedStats {
  std::size_t transition_count = 0;
  std::size_t epsilon_transition_count = 0;
  bool has_self_loop = false;  // a byte transition back to its own state
  bool operator==(const DfaDerivedStats&) const = default;
};

// The epsilon closure of every single state (the state itself included,
// ascending). `Sparse` stores closures only for states with epsilon targets
// and serves the others as one-element slices of `identity`; `Full` is used
// when the epsilon edges have a cycle.
class SingletonEpsilonClosures {
 public:
  struct Sparse {
    std::vector<std::uint32_t> identity;
    std::vector<std::optional<std::vector<std::uint32_t>>> closures;
  };
  struct Full {
    std::vector<std::vector<std::uint32_t>> closures;
  };

  explicit SingletonEpsilonClosures(std::variant<Sparse, Full> form) : form_(std::move(form)) {}

  const std::variant<Sparse, Full>& form() const { return form_; }
  bool is_sparse() const { return form_.index() == 0; }
  std::size_t size() const;
  // None at or beyond the state count. The slice borrows from this object.
  std::optional<std::span<const std::uint32_t>> get(std::size_t state) const;
  // Raises InternalInvariantViolation "singleton epsilon closure state out of
  // range" at or beyond the state count.
  std::span<const std::uint32_t> index(std::size_t state) const;
  std::span<const std::uint32_t> operator[](std::size_t state) const { return index(state); }

 private:
  std::variant<Sparse, Full> form_;
};

struct AcyclicSingleGroupPartition;

class DFA {
 public:
  // `new`: n states with empty lists and empty sets of domain length 0, no
  // groups, all cells empty.
  explicit DFA(std::uint32_t n = 0) : states_(n) {}
  DFA(const DFA&) = default;
  DFA& operator=(const DFA&) = default;
  DFA(DFA&&) noexcept = default;
  DFA& operator=(DFA&&) noexcept = default;
  // Takes the states and group byte sets as given, all cells empty (readers
  // of the stored form check them first).
  static DFA from_parts(std::vector<DFAState> states, std::vector<base::U8Set> groups) {
    DFA dfa;
    dfa.states_ = std::move(states);
    dfa.group_id_to_u8set_ = std::move(groups);
    return dfa;
  }

  // ---- Constructors from the flat tables of stored artifacts. They copy
  // and compute nothing: futures come from the input, every cell starts
  // empty. From 16384 states the states are built on the data-parallel pool
  // with the same result as the serial build.

  // Per-state metadata of a multi-group tokenizer DFA as compressed sparse
  // rows (state i's list at offsets[i]..offsets[i+1]); N is the length of
  // `epsilon_offsets` less one. No byte transitions. Group ids at or beyond
  // the group count are dropped; epsilon lists are copied as stored. Rows
  // outside their arrays raise InternalInvariantViolation.
  static DFA new_from_sparse_metadata(std::vector<base::U8Set> group_id_to_u8set,
                                      std::span<const std::uint32_t> epsilon_offsets,
                                      std::span<const std::uint32_t> epsilon_targets,
                                      std::span<const std::uint32_t> finalizer_offsets,
                                      std::span<const std::uint32_t> finalizers,
                                      std::span<const std::uint32_t> future_offsets,
                                      std::span<const std::uint32_t> futures);
  // One group; state i accepts when final_flags[i] and can still accept when
  // future_flags[i]. No byte transitions. Unequal lengths raise
  // InternalInvariantViolation.
  static DFA new_with_single_group_metadata(std::span<const bool> final_flags, std::span<const bool> future_flags,
                                            base::U8Set u8set);
  // A complete one-group DFA from a compact row table (16-bit targets, bit
  // words of flags, bit i%64 of word i/64); none for any inconsistency, and
  // for state counts outside 1..65535.
  static std::optional<DFA> new_from_compact_single_group(std::size_t state_count,
                                                          std::span<const std::uint32_t> row_offsets,
                                                          std::span<const std::uint8_t> row_bytes,
                                                          std::span<const std::uint16_t> row_targets,
                                                          std::span<const std::uint64_t> final_words,
                                                          std::span<const std::uint64_t> future_words, base::U8Set u8set);

  // ---- Mutators. Ids that name no state or group are ignored (values passed
  // in are dropped) unless said otherwise.

  // Appends a state whose sets span the current group count; returns its id.
  std::uint32_t add_state();
  // Appends a deep copy of state `src`, which must exist.
  std::uint32_t clone_state(std::uint32_t src);
  // Inserts the pair in byte order or replaces the byte's target.
  void add_transition(std::uint32_t state, std::uint8_t byte, std::uint32_t target);
  // Takes the entries as given: ascending, distinct bytes.
  void set_transitions_from_sorted_entries(std::uint32_t state, std::vector<CharTransition> entries);
  // Appends the target unless the source already has it.
  void add_epsilon_transition(std::uint32_t source, std::uint32_t target);
  // Raw access to the state list; empties every cell.
  std::vector<DFAState>& states_mut();
  void overwrite_state_metadata(std::uint32_t state, base::BitSet finalizers, base::BitSet futures);
  // Returns the old set; an empty set of domain length 0 for a missing state.
  base::BitSet clear_finalizers_for_state(std::uint32_t state);
  void set_possible_future_group_ids(std::uint32_t state, base::BitSet futures);
  void set_group_u8set(std::uint32_t group, base::U8Set set);
  // Appends empty byte sets up to n groups; state sets narrower than n are
  // widened to n with their members kept. Nothing shrinks.
  void ensure_group_capacity(std::uint32_t n);

  // ---- Queries, from any thread.

  std::span<const DFAState> states() const { return states_; }
  std::size_t num_states() const { return states_.size(); }
  std::span<const base::U8Set> group_id_to_u8set() const { return group_id_to_u8set_; }
  std::size_t num_groups() const { return group_id_to_u8set_.size(); }
  // The state must exist.
  std::span<const CharTransition> transitions(std::uint32_t state) const;
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  // Ids that are not states are dropped.
  StateList epsilon_closure(std::span<const std::uint32_t> states) const;
  // Epsilon closure, one byte, epsilon closure again.
  StateList step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const;
  // Per state, whether state 0 reaches it over byte transitions that each
  // enter a state passing `enter` (state 0 itself always, when there is
  // one). Transitions to ids that are not states are passed over.
  std::vector<bool> reachable_from_start(absl::FunctionRef<bool(std::uint32_t)> enter) const;
  // Whether the states reachable from state 0 through states that pass
  // `live` form no cycle; true without states or when state 0 fails it.
  // With `live` the states that can still accept, whether the language is
  // finite.
  bool live_part_is_acyclic(absl::FunctionRef<bool(const DFAState&)> live) const;
  // Computed afresh on every call; callers keep it if they need it often.
  SingletonEpsilonClosures all_singleton_epsilon_closures() const;
  const DfaDerivedStats& derived_stats() const;
  std::size_t transition_count() const { return derived_stats().transition_count; }
  bool has_epsilon_transitions() const { return derived_stats().epsilon_transition_count != 0; }
  // Fewest bytes of an accepted input from state 0; none when no accepting
  // state is reachable.
  std::optional<std::size_t> min_match_byte_len() const;
  // Multiply-rotate hash over the whole content, for in-memory maps.
  std::uint64_t structural_hash() const;

  // Content equality; cells play no part.
  bool operator==(const DFA& other) const {
    return states_ == other.states_ && group_id_to_u8set_ == other.group_id_to_u8set_;
  }
  template <typename H>
  friend H AbslHashValue(H h, const DFA& dfa) {
    return H::combine(std::move(h), dfa.structural_hash());
  }
  std::string debug_string() const { return "DFA { .. }"; }
  friend std::ostream& operator<<(std::ostream& os, const DFA& dfa) { return os << dfa.debug_string(); }

  // ---- Component append. The component's states go after the target's,
  // shifted by the returned offset (the target's state count); local group i
  // becomes global group table[i], whose byte set it overwrites. Futures are
  // remapped, not recomputed. The target's existing states are untouched.
  // Violations raise InternalInvariantViolation and may leave the target
  // part-way. Components of 4096 states or more are rebased on the
  // data-parallel pool (unless QUENLOR_SERIAL_APPEND_REBASE is set) with the
  // same result as the serial loop.

  // Room for `states` states in all, for a caller about to append several
  // components whose sizes it knows: each append reserves exactly its own
  // size, so a run of appends without this moves the earlier states once per
  // component.
  void reserve_states(std::size_t states) { states_.reserve(states); }
  // Consumes the component and moves its states in.
  std::uint32_t append_rebased_component(DFA component, std::span<const std::uint64_t> global_group_ids);
  // Reads the component and appends rebased copies.
  std::uint32_t append_rebased_component_ref(const DFA& component, std::span<const std::uint64_t> global_group_ids);

  // Appends borrowed single-group components, each under its own global
  // group id, rebuilding them on the data-parallel pool (one task per
  // component); returns each component's offset in input order. Absent for a
  // component without exactly one group, a group id not below the group
  // count or a state-id overflow: the target's states are then unchanged,
  // but its cells are emptied and earlier byte sets already written.
  std::optional<std::vector<std::uint32_t>> append_rebased_single_group_component_refs_batch(
      std::span<const std::pair<const DFA*, std::uint64_t>> components);

  // ---- Group decisions and projection. Both decisions change finalizers
  // only and return whether a bit was cleared; futures are left for the
  // caller to recompute.

  // A key stops accepting wherever one of its members also accepts.
  bool apply_group_exclusions(const GroupRelation& exclusions);
  // A key stops accepting wherever one of its members does not accept.
  bool apply_group_intersections(const GroupRelation& intersections);
  // A new DFA cut to the first n groups; n must not exceed the group count.
  DFA project_groups(std::uint32_t n) const;
  // Cuts this DFA to its first n groups. Raises InternalInvariantViolation
  // when n exceeds the group count.
  void project_groups_in_place(std::uint32_t n);

  // ---- Possible futures: every state's set becomes the union of the
  // finalizers of all states reachable from it by one or more bytes.
  void recompute_possible_futures();

  // ---- Minimization. Defined for DFAs without epsilon edges; a DFA with
  // epsilon edges comes back unmerged (identity maps). Results keep state 0
  // as the start, keep the group byte sets and carry recomputed futures.

  // Minimized copy; unreachable states removed.
  DFA minimize() const;
  // Minimized copy and the old-to-new state map.
  std::pair<DFA, StateMap> minimize_with_state_mapping() const;
  // The worker of the two above for DFAs without epsilon edges.
  std::pair<DFA, StateMap> minimize_impl() const;
  // minimize() on a consumed DFA, without the copy. A straight chain (state
  // i's bytes all lead to i + 1, the last state has none) takes a linear
  // renumbering that gives the general road's result (unless
  // QUENLOR_DISABLE_LEXER_CHAIN_MINIMIZE is set).
  DFA minimize_owned(const AutomatonSettings& settings) &&;
  // Consumes the DFA; every state takes part, reachable or not.
  DFA minimize_owned_reachable() &&;
  // Consumes the DFA; unreachable states are merged like all others, never
  // dropped. Single-group DFAs without cycles take an exact one-pass
  // classification (unless QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE is
  // set); result state i is the class whose smallest member is the i-th
  // smallest, represented by that member.
  std::pair<DFA, StateMap> minimize_with_state_mapping_preserve_unreachable(
      const AutomatonSettings& settings) &&;
  // Keeps the states reachable from the roots over byte transitions,
  // renumbered in ascending order; epsilon targets to removed states are
  // dropped. Leaves a fully reachable DFA untouched (identity map).
  StateMap remove_unreachable_states_with_roots_with_mapping(std::span<const std::uint32_t> roots);
  // Block i (after dropping empty blocks and moving the block of state 0 to
  // the front) becomes state i, represented by its first state.
  std::pair<DFA, StateMap> rebuild_from_blocks_with_mapping(StateBlocks blocks) const;
  // As above on a consumed DFA, reusing the representatives' records. With
  // `live` (one flag per state, single-group DFAs) futures are set from
  // liveness instead of being recomputed.
  std::pair<DFA, StateMap> rebuild_owned_from_blocks_with_mapping_impl(
      StateBlocks blocks, std::optional<std::span<const bool>> live) &&;

  // Keeps the partition's representatives (class i the i-th), futures set
  // from its liveness; the map is its state_to_block.
  std::pair<DFA, StateMap> rebuild_owned_from_flat_acyclic_partition(AcyclicSingleGroupPartition partition) &&;

  // Empties every future set in place and the hash cell.
  friend void clear_possible_futures_for_minimization(DFA& dfa);

 private:
  void forget_all() {
    derived_stats_cell_.reset();
    min_match_byte_len_cell_.reset();
    structural_hash_cell_.reset();
  }
  void forget_finalizer_dependents() {
    min_match_byte_len_cell_.reset();
    structural_hash_cell_.reset();
  }
  // Whether the states form a straight chain as minimize_owned() reads it.
  bool is_straight_chain() const;
  template <bool kOwned>
  std::uint32_t append_rebased(const DFA* borrowed, DFA* owned, std::span<const std::uint64_t> table);

  std::vector<DFAState> states_;
  std::vector<base::U8Set> group_id_to_u8set_;
  fork_safe::OnceValue<DfaDerivedStats> derived_stats_cell_;
  fork_safe::OnceValue<std::optional<std::size_t>> min_match_byte_len_cell_;
  fork_safe::OnceValue<std::uint64_t> structural_hash_cell_;
};

// The set's members below n, over a domain of length n (narrowing or
// widening); the source's own domain length plays no part.
base::BitSet project_bitset(const base::BitSet& set, std::uint64_t n);
base::BitSet resized_bitset(const base::BitSet& set, std::uint64_t n);

void clear_possible_futures_for_minimization(DFA& dfa);
// first then second; REMOVED_STATE stays removed.
StateMap compose_mappings(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second);

}  // namespace quenlor::lexer
