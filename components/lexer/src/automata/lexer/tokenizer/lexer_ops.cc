// The Lexer operations: one byte step, closed-set steps, epsilon closures,
// per-state finalizers and futures, rows, self-loop bytes.
//
// A state id resolves against its owner: a residual or repeat-intersection
// runtime when its shared owner table names one (it answers, creating states
// on demand under its own lock), the unit repeat for its root and counter
// states, else the physical storage: the packed transitions covering the
// state (a binary search in its flat row), a compressed segment covering it
// (a class lookup and a binary search in its class row), else the state's
// byte-sorted DFA row; metadata comes from packed metadata before the DFA. Ids beyond the DFA have no transitions. Nothing here
// changes the tokenizer; physical lookups take no lock and allocate nothing
// except the set results.
#include <algorithm>
#include <array>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"

namespace quenlor::lexer {

std::optional<std::uint32_t> Tokenizer::step(std::uint32_t state, std::uint8_t byte) const {
  if (dfa_only()) return state < dfa_.num_states() ? dfa_.step(state, byte) : std::nullopt;
  if (const VirtualResidualRuntime* runtime = residual_owner(state)) return runtime->step(state, byte);
  if (const auto* runtime = repeat_intersection_owner(state)) return runtime->step(state, byte);
  if (const auto* runtime = unit_repeat_owner(state)) return runtime->step(state, byte);
  if (packed_runtime_transitions_ != nullptr && state < packed_runtime_transitions_->state_count()) {
    return packed_runtime_transitions_->step(state, byte);
  }
  if (const PackedCompressedTransitionSegment* segment = packed_compressed_segment_for_state(state)) {
    return segment->transition(state, byte);
  }
  if (state >= dfa_.num_states()) return std::nullopt;
  if (const CompressedTransitionSegment* segment = compressed_segment_for_state(state)) {
    std::optional<std::uint32_t> local = segment->local_transition(state - segment->state_offset, byte);
    if (!local) return std::nullopt;
    return segment->state_offset + *local;
  }
  return dfa_.step(state, byte);
}

std::optional<CharTransition> TokenizerTransitionsIter::next_packed_compressed() {
  while (remaining_ > 0 && byte_ < 256) {
    const auto byte = static_cast<std::uint8_t>(byte_++);
    if (std::optional<std::uint32_t> target = packed_segment_->transition(local_, byte)) {
      --remaining_;
      return CharTransition{byte, *target};
    }
  }
  return std::nullopt;
}

std::uint32_t Tokenizer::get_transition(std::uint32_t state, std::uint8_t byte) const {
  return step(state, byte).value_or(NO_TRANSITION);
}

bool Tokenizer::state_has_epsilon_transitions(std::uint32_t state) const {
  // Runtime roots are DFA states without epsilon edges, so the DFA answers
  // for them too.
  return !physical_epsilon_targets(state).empty();
}

std::span<const std::uint32_t> Tokenizer::physical_epsilon_targets(std::uint32_t state) const {
  if (packed_runtime_metadata_ != nullptr && state < packed_runtime_metadata_->state_count) {
    return packed_runtime_metadata_->epsilon_targets_of(state);
  }
  if (state >= dfa_.num_states()) return {};
  return dfa_.states()[state].epsilon_targets;
}

bool Tokenizer::has_epsilon_transitions() const {
  if (packed_runtime_metadata_ != nullptr && !packed_runtime_metadata_->epsilon_targets.empty()) return true;
  return dfa_.has_epsilon_transitions();
}

StateList Tokenizer::epsilon_closure_states(std::span<const std::uint32_t> states) const {
  const bool all_dfa = std::all_of(states.begin(), states.end(),
                                   [&](std::uint32_t s) { return s < dfa_.num_states(); });
  if (is_plain_dfa() && all_dfa) return dfa_.epsilon_closure(states);
  StateList out(states.begin(), states.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (std::none_of(states.begin(), states.end(), [&](std::uint32_t s) { return state_has_epsilon_transitions(s); })) {
    return out;
  }
  // Depth-first over epsilon edges with an explicit stack.
  StateList result;
  absl::InlinedVector<std::uint32_t, 8> stack(states.begin(), states.end());
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (std::find(result.begin(), result.end(), s) != result.end()) continue;
    result.push_back(s);
    for (std::uint32_t t : physical_epsilon_targets(s)) stack.push_back(t);
  }
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<std::uint32_t> Tokenizer::singleton_epsilon_closure(std::uint32_t state) const {
  const std::uint32_t one[1] = {state};
  StateList closure = epsilon_closure_states(one);
  return std::vector<std::uint32_t>(closure.begin(), closure.end());
}

StateList Tokenizer::step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const {
  if (is_plain_dfa()) return dfa_.step_all(states, byte);
  if (states.size() == 1 && !state_has_epsilon_transitions(states[0])) {
    std::optional<std::uint32_t> target = step(states[0], byte);
    if (!target) return {};
    if (!state_has_epsilon_transitions(*target)) return StateList{*target};
  }
  StateList closed = epsilon_closure_states(states);
  StateList targets;
  for (std::uint32_t s : closed) {
    if (std::optional<std::uint32_t> t = step(s, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return targets;
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return epsilon_closure_states(targets);
}

namespace {

// The two per-state terminal sets: which member each source answers with.
template <bool kFinalizers>
struct TerminalRow {
  static constexpr const char* kPackedGap = kFinalizers ? "packed tokenizer finalizer row must cover every state"
                                                        : "packed tokenizer future row must cover every state";
  template <typename Source>
  static const base::BitSet* of(const Source& source, std::uint32_t state) {
    if constexpr (kFinalizers) {
      return source.finalizers(state);
    } else {
      return source.futures(state);
    }
  }
  static const base::BitSet& of(const DFAState& s) { return kFinalizers ? s.finalizers : s.possible_future_group_ids; }
};
using FinalizerRow = TerminalRow<true>;
using FutureRow = TerminalRow<false>;

}  // namespace

// A virtual runtime answering for the state comes first, then the packed
// metadata, then the DFA's own row. Inlined into both queries, which the mask
// walks call per state.
template <typename Row>
[[gnu::always_inline]] inline const base::BitSet& Tokenizer::state_terminal_row(std::uint32_t state) const {
  if (!dfa_only()) {
    if (const VirtualResidualRuntime* runtime = residual_owner(state)) {
      if (const base::BitSet* set = Row::of(*runtime, state)) return *set;
    }
    if (const auto* runtime = repeat_intersection_owner(state)) {
      if (const base::BitSet* set = Row::of(*runtime, state)) return *set;
    }
    if (const auto* runtime = unit_repeat_owner(state)) {
      if (const base::BitSet* set = Row::of(*runtime, state)) return *set;
    }
  }
  if (packed_runtime_metadata_ != nullptr && state < packed_runtime_metadata_->state_count) {
    const base::BitSet* set = Row::of(*packed_runtime_metadata_, state);
    QUENLOR_INVARIANT(set != nullptr, Row::kPackedGap);
    return *set;
  }
  QUENLOR_INVARIANT(state < dfa_.num_states(), "index out of bounds: tokenizer state " + std::to_string(state) +
                                                   " beyond " + std::to_string(dfa_.num_states()) + " states");
  return Row::of(dfa_.states()[state]);
}

const base::BitSet& Tokenizer::state_finalizers(std::uint32_t state) const {
  return state_terminal_row<FinalizerRow>(state);
}

const base::BitSet& Tokenizer::state_futures(std::uint32_t state) const { return state_terminal_row<FutureRow>(state); }

std::vector<std::uint32_t> Tokenizer::possible_future_terminals_iter(std::uint32_t state) const {
  std::vector<std::uint32_t> out;
  for (std::uint64_t t : state_futures(state).iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

std::set<std::uint32_t> Tokenizer::matched_terminals(std::uint32_t state) const {
  std::set<std::uint32_t> out;
  const std::uint32_t one[1] = {state};
  for (std::uint32_t s : epsilon_closure_states(one)) {
    if (!contains_runtime_state(s)) continue;
    for (std::uint64_t t : state_finalizers(s).iter()) out.insert(static_cast<std::uint32_t>(t));
  }
  return out;
}

TokenizerTransitionsIter Tokenizer::transitions_from(std::uint32_t state) const {
  if (dfa_only()) return state < dfa_.num_states() ? TokenizerTransitionsIter(dfa_.transitions(state)) : TokenizerTransitionsIter();
  if (const VirtualResidualRuntime* runtime = residual_owner(state)) {
    if (std::optional<std::vector<CharTransition>> list = runtime->transitions(state)) {
      return TokenizerTransitionsIter(std::move(*list));
    }
  }
  if (const auto* runtime = repeat_intersection_owner(state)) {
    if (std::optional<std::vector<CharTransition>> list = runtime->transitions(state)) {
      return TokenizerTransitionsIter(std::move(*list));
    }
  }
  if (const auto* runtime = unit_repeat_owner(state)) return TokenizerTransitionsIter(runtime->transitions(state));
  if (packed_runtime_transitions_ != nullptr && state < packed_runtime_transitions_->state_count()) {
    const PackedRuntimeTransitions::Row row = packed_runtime_transitions_->row(state);
    return TokenizerTransitionsIter(row.bytes, row.targets, row.width, row.count);
  }
  if (const PackedCompressedTransitionSegment* segment = packed_compressed_segment_for_state(state)) {
    std::array<std::uint32_t, 256> row;
    segment->fill_transition_row(state, row);
    const auto count = static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](std::uint32_t t) {
      return t != NO_TRANSITION;
    }));
    return TokenizerTransitionsIter(*segment, state, count);
  }
  if (state >= dfa_.num_states()) return {};
  if (const CompressedTransitionSegment* segment = compressed_segment_for_state(state)) {
    return TokenizerTransitionsIter(*segment, state);
  }
  return TokenizerTransitionsIter(dfa_.transitions(state));
}

void Tokenizer::fill_transition_row(std::uint32_t state, std::span<std::uint32_t, 256> row) const {
  if (const CompressedTransitionSegment* segment = compressed_segment_for_state(state)) {
    segment->fill_transition_row(state, row);
    return;
  }
  if (const PackedCompressedTransitionSegment* segment = packed_compressed_segment_for_state(state)) {
    // Entries leading outside the segment are no transitions, as in step.
    segment->fill_transition_row(state, row);
    for (std::uint32_t& t : row) {
      if (t != NO_TRANSITION && !segment->covers(t)) t = NO_TRANSITION;
    }
    return;
  }
  std::fill(row.begin(), row.end(), NO_TRANSITION);
  visit_byte_transitions(*this, direct_rows_apply(*this), state,
                         [&](std::uint8_t byte, std::uint32_t target) { row[byte] = target; });
}

std::array<std::uint32_t, 256> Tokenizer::transition_row(std::uint32_t state) const {
  std::array<std::uint32_t, 256> row;
  fill_transition_row(state, row);
  return row;
}

base::U8Set Tokenizer::self_loop_bytes(std::uint32_t state) const {
  if (const CompressedTransitionSegment* segment = compressed_segment_for_state(state)) {
    return segment->self_loop_bytes(state);
  }
  if (const PackedCompressedTransitionSegment* segment = packed_compressed_segment_for_state(state)) {
    return segment->self_loop_bytes(state);
  }
  base::U8Set bytes;
  TokenizerTransitionsIter it = transitions_from(state);
  while (std::optional<CharTransition> t = it.next()) {
    if (t->target == state) bytes.insert(t->byte);
  }
  return bytes;
}

std::optional<std::uint64_t> Tokenizer::dynamic_direct_transition_count(std::uint32_t state) const {
  if (residual_owner(state) != nullptr || repeat_intersection_owner(state) != nullptr ||
      unit_repeat_owner(state) != nullptr) {
    return std::nullopt;
  }
  if (packed_runtime_transitions_ != nullptr && state < packed_runtime_transitions_->state_count()) {
    return packed_runtime_transitions_->row(state).count;
  }
  if (state >= dfa_.num_states() || has_compressed_transition_state(state)) return std::nullopt;
  return dfa_.transitions(state).size();
}

Expected<bool, std::string> Tokenizer::exact_dynamic_state_has_future(std::uint32_t state) const {
  if (const VirtualResidualRuntime* runtime = residual_owner(state)) {
    Expected<std::uint8_t, std::string> live = runtime->exact_has_future(state);
    if (!live) return Unexpected(std::move(live.error()));
    if (*live == 2) return Unexpected(std::string("residual runtime owner index lost state ownership"));
    return *live == 1;
  }
  return !state_futures(state).is_empty();
}

std::optional<std::span<const std::uint32_t>> Tokenizer::deterministic_dispatch_roots() const {
  if (num_states() == 0) return std::nullopt;
  std::span<const std::uint32_t> targets = physical_epsilon_targets(0);
  if (targets.size() < 2 || transitions_from(0).remaining() != 0) return std::nullopt;
  for (std::uint32_t t : targets) {
    if (state_has_epsilon_transitions(t)) return std::nullopt;
  }
  return targets;
}

}  // namespace quenlor::lexer
