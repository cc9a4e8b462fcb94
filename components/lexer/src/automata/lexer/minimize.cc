// Minimization entry points: removal of unreachable states, refinement of the
// finalizer partition, and the rebuild of a DFA from blocks with its
// old-to-new state map.
//
// Every result keeps the start state at 0 (the block holding old state 0 is
// moved to the front), represents each block by its first state, keeps the
// group byte sets, and carries futures recomputed for the merged automaton.
// DFAs with epsilon edges are returned unmerged: merging is defined for byte
// transitions only. State maps hold REMOVED_STATE for unreachable states.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "automata/lexer/minimize.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

StateMap identity_map(std::size_t n) {
  StateMap map(n);
  for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<std::uint32_t>(i);
  return map;
}

// Drops empty blocks and moves the first block holding state 0 to the front.
void normalize_blocks(StateBlocks& blocks) {
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.empty(); }), blocks.end());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (std::find(blocks[i].begin(), blocks[i].end(), 0u) != blocks[i].end()) {
      std::swap(blocks[0], blocks[i]);
      break;
    }
  }
}

// The finalizer partition, taken as final by the pre-partition when that
// separates every state and the DFA has no byte self-loop, else refined by
// Hopcroft. A DFA with a self-loop skips the pre-partition (it could only
// come out discrete and be declined); `singletons_final` then keeps an
// already discrete finalizer partition without refinement.
StateBlocks chosen_blocks(const DFA& dfa, bool singletons_final) {
  StatePartition by_finalizers = partition_by_finalizers(dfa);
  if (!dfa.derived_stats().has_self_loop) {
    if (auto final_blocks = topology_final_blocks(dfa, by_finalizers.state_to_block)) return std::move(*final_blocks);
  } else if (singletons_final && by_finalizers.blocks.size() == dfa.num_states()) {
    return std::move(by_finalizers.blocks);
  }
  return hopcroft_refine_partition(dfa, std::move(by_finalizers));
}

// Liveness of a single-group DFA: an accepting state is reachable, the state
// itself included; a backward search over the predecessor index.
std::vector<bool> single_group_liveness(std::span<const DFAState> states, const InverseTransitions& inverse) {
  std::vector<bool> live(states.size(), false);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (!states[s].finalizers.is_empty()) {
      live[s] = true;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  }
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    inverse.for_each_predecessor(t, [&](std::uint8_t, std::uint32_t p) {
      if (!live[p]) {
        live[p] = true;
        queue.push_back(p);
      }
    });
  }
  return live;
}

}  // namespace

void clear_possible_futures_for_minimization(DFA& dfa) {
  dfa.structural_hash_cell_.reset();
  const std::size_t mask_words = (dfa.num_groups() + 63) / 64;
  for (DFAState& state : dfa.states_) {
    base::BitSet& futures = state.possible_future_group_ids;
    if (futures.word_count() <= mask_words) {
      futures.clear_all();
      continue;
    }
    for (std::uint32_t id : futures.to_u32_vec()) {
      if (id / 64 < mask_words) futures.clear(id);
    }
  }
}

StateMap compose_mappings(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second) {
  StateMap result;
  result.reserve(first.size());
  for (std::uint32_t x : first) result.push_back(x == REMOVED_STATE ? REMOVED_STATE : second[x]);
  return result;
}

StateMap DFA::remove_unreachable_states_with_roots_with_mapping(std::span<const std::uint32_t> roots) {
  const std::size_t n = states_.size();
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t r : roots) {
    if (r < n && !seen[r]) {
      seen[r] = true;
      stack.push_back(r);
    }
  }
  std::size_t reached = stack.size();
  while (!stack.empty()) {
    std::uint32_t s = stack.back();
    stack.pop_back();
    for (const CharTransition& t : states_[s].transitions) {
      if (!seen[t.target]) {
        seen[t.target] = true;
        ++reached;
        stack.push_back(t.target);
      }
    }
  }
  if (reached == n) return identity_map(n);

  StateMap map(n, REMOVED_STATE);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (seen[s]) map[s] = next++;
  }
  std::vector<DFAState> kept;
  kept.reserve(next);
  for (std::size_t s = 0; s < n; ++s) {
    if (!seen[s]) continue;
    DFAState state = std::move(states_[s]);
    for (CharTransition& t : state.transitions.entries_mut()) t.target = map[t.target];
    auto& eps = state.epsilon_targets;
    std::vector<std::uint32_t> mapped;
    for (std::uint32_t e : eps) {
      if (e < n && map[e] != REMOVED_STATE) mapped.push_back(map[e]);
    }
    eps = std::move(mapped);
    kept.push_back(std::move(state));
  }
  states_ = std::move(kept);
  forget_all();
  return map;
}

std::pair<DFA, StateMap> DFA::rebuild_from_blocks_with_mapping(StateBlocks blocks) const {
  const std::size_t n = states_.size();
  StateMap map(n, 0);
  normalize_blocks(blocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::uint32_t s : blocks[i]) map[s] = static_cast<std::uint32_t>(i);
  }
  DFA result(0);
  result.ensure_group_capacity(static_cast<std::uint32_t>(num_groups()));
  result.group_id_to_u8set_ = group_id_to_u8set_;
  result.states_.reserve(blocks.size());
  for (const auto& block : blocks) {
    const DFAState& representative = states_[block.front()];
    DFAState state;
    state.finalizers = representative.finalizers;
    state.possible_future_group_ids = base::BitSet(num_groups());
    state.transitions = representative.transitions;
    for (CharTransition& t : state.transitions.entries_mut()) t.target = map[t.target];
    state.epsilon_targets.reserve(representative.epsilon_targets.size());
    for (std::uint32_t e : representative.epsilon_targets) state.epsilon_targets.push_back(map[e]);
    result.states_.push_back(std::move(state));
  }
  result.forget_all();
  result.recompute_possible_futures();
  return {std::move(result), std::move(map)};
}

std::pair<DFA, StateMap> DFA::rebuild_owned_from_blocks_with_mapping_impl(
    StateBlocks blocks, std::optional<std::span<const bool>> live) && {
  const std::size_t n = states_.size();
  normalize_blocks(blocks);
  StateMap map(n, 0);
  std::vector<std::uint32_t> slot_of(n, REMOVED_STATE);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    slot_of[blocks[i].front()] = static_cast<std::uint32_t>(i);
    for (std::uint32_t s : blocks[i]) map[s] = static_cast<std::uint32_t>(i);
  }
  forget_all();
  std::vector<DFAState> old = std::move(states_);
  states_.clear();
  std::vector<std::optional<DFAState>> slots(blocks.size());
  for (std::size_t s = 0; s < n; ++s) {
    if (slot_of[s] == REMOVED_STATE) continue;
    DFAState state = std::move(old[s]);
    if (live) {
      base::BitSet future(1);
      for (const CharTransition& t : state.transitions) {
        if ((*live)[t.target]) {
          future.set(0);
          break;
        }
      }
      state.possible_future_group_ids = std::move(future);
    }
    for (CharTransition& t : state.transitions.entries_mut()) t.target = map[t.target];
    for (std::uint32_t& e : state.epsilon_targets) e = map[e];
    slots[slot_of[s]] = std::move(state);
  }
  states_.reserve(slots.size());
  for (auto& slot : slots) {
    QUENLOR_INVARIANT(slot.has_value(), "partition representative missing");
    states_.push_back(std::move(*slot));
  }
  if (!live) recompute_possible_futures();
  return {std::move(*this), std::move(map)};
}

std::pair<DFA, StateMap> DFA::minimize_impl() const {
  if (states_.empty()) return {*this, StateMap{}};
  DFA copy = *this;
  const std::uint32_t root = 0;
  StateMap reachable = copy.remove_unreachable_states_with_roots_with_mapping(std::span<const std::uint32_t>(&root, 1));
  clear_possible_futures_for_minimization(copy);
  if (copy.num_states() < 2) {
    copy.recompute_possible_futures();
    return {std::move(copy), std::move(reachable)};
  }
  StateBlocks blocks = chosen_blocks(copy, true);
  auto [result, merged] = copy.rebuild_from_blocks_with_mapping(std::move(blocks));
  return {std::move(result), compose_mappings(reachable, merged)};
}

DFA DFA::minimize() const {
  if (derived_stats().epsilon_transition_count != 0) return *this;
  return minimize_impl().first;
}

std::pair<DFA, StateMap> DFA::minimize_with_state_mapping() const {
  if (derived_stats().epsilon_transition_count != 0) return {*this, identity_map(states_.size())};
  return minimize_impl();
}

bool DFA::is_straight_chain() const {
  const std::size_t n = states_.size();
  if (n < 2) return false;
  for (std::size_t s = 0; s + 1 < n; ++s) {
    const DFAState& state = states_[s];
    if (state.transitions.empty() || !state.epsilon_targets.empty()) return false;
    for (const CharTransition& t : state.transitions) {
      if (t.target != s + 1) return false;
    }
  }
  return states_.back().transitions.empty() && states_.back().epsilon_targets.empty();
}

DFA DFA::minimize_owned(const AutomatonSettings& settings) && {
  if (derived_stats().epsilon_transition_count != 0 || states_.empty()) return std::move(*this);
  if (!settings.chain_minimize_disabled && is_straight_chain()) {
    // Every state of a chain is reachable and its own class, so the general
    // road keeps them all in depth-first post-order (last state first) and
    // then swaps state 0's block to the front: state 0 and the last state
    // keep their numbers and the states between come in reverse. Futures
    // follow the states; in chain order their search settles in one sweep.
    forget_all();
    recompute_possible_futures();
    const auto last = static_cast<std::uint32_t>(states_.size() - 1);
    std::reverse(states_.begin() + 1, states_.begin() + last);
    for (DFAState& state : states_) {
      for (CharTransition& t : state.transitions.entries_mut()) t.target = t.target == last ? last : last - t.target;
    }
    forget_all();
    return std::move(*this);
  }
  const std::uint32_t root = 0;
  remove_unreachable_states_with_roots_with_mapping(std::span<const std::uint32_t>(&root, 1));
  clear_possible_futures_for_minimization(*this);
  if (num_states() < 2) {
    recompute_possible_futures();
    return std::move(*this);
  }
  StateBlocks blocks = chosen_blocks(*this, true);
  return rebuild_from_blocks_with_mapping(std::move(blocks)).first;
}

DFA DFA::minimize_owned_reachable() && {
  if (derived_stats().epsilon_transition_count != 0 || states_.size() < 2) {
    recompute_possible_futures();
    return std::move(*this);
  }
  clear_possible_futures_for_minimization(*this);
  StateBlocks blocks = chosen_blocks(*this, false);
  return std::move(*this).rebuild_owned_from_blocks_with_mapping_impl(std::move(blocks), std::nullopt).first;
}

std::pair<DFA, StateMap> DFA::rebuild_owned_from_flat_acyclic_partition(AcyclicSingleGroupPartition partition) && {
  forget_all();
  const std::vector<std::uint32_t>& class_of = partition.state_to_block;
  std::vector<DFAState> old = std::move(states_);
  states_.clear();
  states_.reserve(partition.representatives.size());
  std::size_t cursor = 0;
  for (std::size_t s = 0; s < old.size() && cursor < partition.representatives.size(); ++s) {
    if (partition.representatives[cursor] != s) continue;
    ++cursor;
    DFAState state = std::move(old[s]);
    base::BitSet future(1);
    for (const CharTransition& t : state.transitions) {
      if (partition.live[t.target]) {
        future.set(0);
        break;
      }
    }
    state.possible_future_group_ids = std::move(future);
    for (CharTransition& t : state.transitions.entries_mut()) t.target = class_of[t.target];
    states_.push_back(std::move(state));
  }
  return {std::move(*this), std::move(partition.state_to_block)};
}

std::pair<DFA, StateMap> DFA::minimize_with_state_mapping_preserve_unreachable(
    const AutomatonSettings& settings) && {
  using Clock = std::chrono::steady_clock;
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point start = Clock::now();
  const std::size_t n = states_.size();
  const DfaDerivedStats stats = derived_stats();
  if (stats.epsilon_transition_count != 0) return {std::move(*this), identity_map(n)};
  if (n == 0) return {std::move(*this), StateMap{}};
  clear_possible_futures_for_minimization(*this);
  if (n == 1) {
    recompute_possible_futures();
    return {std::move(*this), StateMap{0}};
  }

  Clock::time_point stage = Clock::now();
  if (!settings.finite_mask_acyclic_minimize_disabled && num_groups() == 1 && !stats.has_self_loop) {
    if (auto partition = acyclic_single_group_partition(*this)) {
      const double partition_ms = ms_since(stage);
      auto result = std::move(*this).rebuild_owned_from_flat_acyclic_partition(std::move(*partition));
      if (profile) {
        diag::line("[quenlor/profile][lexer_minimize_preserve_acyclic] states=%zu partition_ms=%.3f total_ms=%.3f", n,
                   partition_ms, ms_since(start));
      }
      return result;
    }
    stage = Clock::now();
  }

  StatePartition by_finalizers = partition_by_finalizers(*this);
  const double partition_ms = ms_since(stage);
  stage = Clock::now();
  const InverseTransitions inverse = InverseTransitions::build(*this);
  StateBlocks blocks = hopcroft_refine_partition_by_positions_for_state_count(
      n, std::move(by_finalizers.state_to_block), std::move(by_finalizers.blocks), inverse);
  const double hopcroft_ms = ms_since(stage);
  stage = Clock::now();
  canonicalize_partition_blocks(blocks);
  const double canonicalize_ms = ms_since(stage);
  stage = Clock::now();
  std::unique_ptr<bool[]> live_flags;
  std::optional<std::span<const bool>> live_span;
  if (num_groups() == 1) {
    const std::vector<bool> live = single_group_liveness(states_, inverse);
    live_flags = std::make_unique<bool[]>(n);
    for (std::size_t s = 0; s < n; ++s) live_flags[s] = live[s];
    live_span = std::span<const bool>(live_flags.get(), n);
  }
  const double future_ms = ms_since(stage);
  stage = Clock::now();
  auto result = std::move(*this).rebuild_owned_from_blocks_with_mapping_impl(std::move(blocks), live_span);
  const double rebuild_ms = ms_since(stage);
  if (profile) {
    diag::line("[quenlor/profile][lexer_minimize_preserve] states=%zu partition_ms=%.3f hopcroft_ms=%.3f "
               "canonicalize_ms=%.3f future_ms=%.3f rebuild_ms=%.3f total_ms=%.3f",
               n, partition_ms, hopcroft_ms, canonicalize_ms, future_ms, rebuild_ms, ms_since(start));
  }
  return result;
}

}  // namespace quenlor::lexer
