// DFAs rebuilt from the flat tables that tokenizer, product and residual
// artifacts keep: sparse per-state metadata, per-state flags of one group,
// and compact single-group row tables.
//
// Each state is built from its own index alone and written to its own slot,
// so the parallel build of large DFAs equals the serial one. Only the
// compact table is checked: it comes from a residual runtime's own encoding
// and an inconsistent one is refused without a message.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kParallelFlatStates = 16384;
constexpr std::size_t kMaxCompactStates = 65535;

// Row i of a compressed sparse row list; a row outside its array raises.
std::span<const std::uint32_t> row(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> values,
                                   std::size_t i) {
  QUENLOR_INVARIANT(i + 1 < offsets.size(), "sparse metadata offsets are shorter than the state count");
  const std::uint32_t first = offsets[i], last = offsets[i + 1];
  QUENLOR_INVARIANT(first <= last && last <= values.size(), "sparse metadata row is out of range");
  return values.subspan(first, last - first);
}

base::BitSet flag_set(bool on) {
  base::BitSet set(1);
  if (on) set.set(0);
  return set;
}

bool word_bit(std::span<const std::uint64_t> words, std::size_t i) { return (words[i / 64] >> (i % 64)) & 1u; }

// Calls build(i) for every i < n, on the pool when `parallel`.
template <typename F>
void for_each_index(std::size_t n, bool parallel, F&& build) {
  if (parallel) {
    fork_safe::parallel_for(std::size_t{0}, n, [&](std::size_t i) { build(i); });
  } else {
    for (std::size_t i = 0; i < n; ++i) build(i);
  }
}

}  // namespace

DFA DFA::new_from_sparse_metadata(std::vector<base::U8Set> group_id_to_u8set, std::span<const std::uint32_t> epsilon_offsets,
                                  std::span<const std::uint32_t> epsilon_targets,
                                  std::span<const std::uint32_t> finalizer_offsets,
                                  std::span<const std::uint32_t> finalizers,
                                  std::span<const std::uint32_t> future_offsets,
                                  std::span<const std::uint32_t> futures) {
  const std::size_t n = epsilon_offsets.empty() ? 0 : epsilon_offsets.size() - 1;
  const std::uint64_t groups = group_id_to_u8set.size();
  std::vector<DFAState> states(n);
  const bool parallel = n >= kParallelFlatStates && fork_safe::max_concurrency() >= 2;
  for_each_index(n, parallel, [&](std::size_t i) {
    DFAState& state = states[i];
    state.finalizers = base::BitSet::from_sparse_u32(groups, row(finalizer_offsets, finalizers, i));
    state.possible_future_group_ids = base::BitSet::from_sparse_u32(groups, row(future_offsets, futures, i));
    const auto eps = row(epsilon_offsets, epsilon_targets, i);
    state.epsilon_targets.reserve(eps.size());
    state.epsilon_targets.assign(eps.begin(), eps.end());
  });
  return from_parts(std::move(states), std::move(group_id_to_u8set));
}

DFA DFA::new_with_single_group_metadata(std::span<const bool> final_flags, std::span<const bool> future_flags,
                                        base::U8Set u8set) {
  QUENLOR_INVARIANT(final_flags.size() == future_flags.size(), "one future flag is required per final flag");
  const std::size_t n = final_flags.size();
  std::vector<DFAState> states(n);
  for_each_index(n, n >= kParallelFlatStates, [&](std::size_t i) {
    states[i].finalizers = flag_set(final_flags[i]);
    states[i].possible_future_group_ids = flag_set(future_flags[i]);
  });
  return from_parts(std::move(states), std::vector<base::U8Set>{std::move(u8set)});
}

std::optional<DFA> DFA::new_from_compact_single_group(std::size_t state_count,
                                                      std::span<const std::uint32_t> row_offsets,
                                                      std::span<const std::uint8_t> row_bytes,
                                                      std::span<const std::uint16_t> row_targets,
                                                      std::span<const std::uint64_t> final_words,
                                                      std::span<const std::uint64_t> future_words, base::U8Set u8set) {
  if (row_offsets.empty()) return std::nullopt;
  if (state_count == 0 || state_count > kMaxCompactStates) return std::nullopt;
  if (row_offsets.size() != state_count + 1 || row_offsets[0] != 0) return std::nullopt;
  if (row_bytes.size() != row_targets.size() || row_offsets.back() != row_bytes.size()) return std::nullopt;
  if (final_words.size() != (state_count + 63) / 64 || future_words.size() != final_words.size()) return std::nullopt;

  std::vector<DFAState> states;
  states.reserve(state_count);
  for (std::size_t i = 0; i < state_count; ++i) {
    const std::uint32_t p = row_offsets[i], q = row_offsets[i + 1];
    if (q < p || q > row_bytes.size()) return std::nullopt;
    std::vector<CharTransition> entries;
    entries.reserve(q - p);
    for (std::uint32_t j = p; j < q; ++j) {
      if (row_targets[j] >= state_count) return std::nullopt;
      if (j > p && row_bytes[j] <= row_bytes[j - 1]) return std::nullopt;
      entries.push_back({row_bytes[j], row_targets[j]});
    }
    DFAState state;
    state.transitions = CharTransitions(std::move(entries));
    state.finalizers = flag_set(word_bit(final_words, i));
    state.possible_future_group_ids = flag_set(word_bit(future_words, i));
    states.push_back(std::move(state));
  }
  return from_parts(std::move(states), std::vector<base::U8Set>{std::move(u8set)});
}

}  // namespace quenlor::lexer
