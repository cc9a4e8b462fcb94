// Flat byte-transition rows of a tokenizer for the hot loops of mask walks.
//
// One row of 256 cells per tokenizer state, cell (state * 256 + byte), in one
// contiguous array: a walk steps one byte with one load. `Flat16` rows hold
// u16 cells (0xFFFF = no transition, low 15 bits the target, bit 15 set when
// the target completes a terminal) and exist only below 32,768 states, so no
// flagged target can read 0xFFFF. `Flat32` rows hold u32 cells (0xFFFFFFFF =
// no transition, bit 31 the same flag). Both carry the per-state finalizer
// metadata the walks consult. Tables never change after construction and are
// shared by every copy (the arrays are `Table`s).
//
// The builders are templates over the tokenizer: anything that satisfies
// `FullWalkTokenizer` (state count, transitions per state, matched and
// possible future terminals, and whether it has virtual runtimes or epsilon
// moves) can be turned into rows.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/storage.h"

namespace quenlor::runtime {

template <typename T>
concept FullWalkTokenizer = requires(const T& tokenizer, std::uint32_t state) {
  { tokenizer.num_states() } -> std::convertible_to<std::uint32_t>;
  // A unit-repeat, repeat-intersection or residual runtime is present.
  { tokenizer.has_virtual_runtime() } -> std::convertible_to<bool>;
  { tokenizer.has_epsilon_transitions() } -> std::convertible_to<bool>;
  // The state's byte transitions as (byte, target) pairs.
  tokenizer.transitions_from(state);
  // Terminals that end in the state, ascending.
  { tokenizer.matched_terminals_slice(state) } -> std::convertible_to<std::span<const std::uint32_t>>;
  { tokenizer.possible_future_terminals(state).contains(state) } -> std::convertible_to<bool>;
};

// Finalizer code of a state: kNoFinalizer when it completes no terminal,
// kManyFinalizers for two or more, else the one terminal it completes.
inline constexpr std::int32_t kNoFinalizer = -1;
inline constexpr std::int32_t kManyFinalizers = -2;

struct FullWalkFinalizerMetadata {
  Table<std::int32_t> finalizer_code;
  // 1 when the state's single finalizer can still grow (it is among the
  // state's possible future terminals), else 0.
  Table<std::uint8_t> single_finalizer_continues;
};

struct FastTokenizerTransitions {
  struct Flat16 {
    static constexpr std::uint16_t kNone = 0xFFFF;
    static constexpr std::uint16_t kFinalizerFlag = 0x8000;
    Table<std::uint16_t> transitions;
    Table<std::int32_t> finalizer_code;
    Table<std::uint8_t> single_finalizer_continues;
  };
  struct Flat32 {
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    static constexpr std::uint32_t kFinalizerFlag = 0x80000000;
    Table<std::uint32_t> transitions;
    Table<std::int32_t> finalizer_code;
    Table<std::uint8_t> single_finalizer_continues;
  };
  std::variant<Flat16, Flat32> form;
};

namespace fast_transitions_detail {

// Work over states runs on the data-parallel pool from 1,024 states, one
// state per task, when the pool has more than one thread; each state writes
// only its own slots, so the result does not depend on scheduling.
template <typename F>
void for_each_state(std::uint32_t n, F&& body) {
  if (n >= 1024 && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t state) { body(state); });
  } else {
    for (std::uint32_t state = 0; state < n; ++state) body(state);
  }
}

template <typename Cell, FullWalkTokenizer T, typename Encode>
Table<Cell> fill_rows(const T& tokenizer, std::uint32_t n, Cell none, Encode encode) {
  std::vector<Cell> cells(std::size_t{n} * 256, none);
  for_each_state(n, [&](std::uint32_t state) {
    Cell* row = cells.data() + std::size_t{state} * 256;
    for (const auto& [byte, target] : tokenizer.transitions_from(state)) {
      const auto to = static_cast<std::uint32_t>(target);
      QUENLOR_INVARIANT(to < n, "tokenizer transition target " + std::to_string(to) + " outside " +
                                    std::to_string(n) + " states");
      row[static_cast<std::uint8_t>(byte)] = encode(to);
    }
  });
  return Table<Cell>(std::move(cells));
}

}  // namespace fast_transitions_detail

template <FullWalkTokenizer T>
FullWalkFinalizerMetadata full_walk_finalizer_metadata(const T& tokenizer) {
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::int32_t> codes(n);
  std::vector<std::uint8_t> continues(n);
  fast_transitions_detail::for_each_state(n, [&](std::uint32_t state) {
    const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(state);
    if (matched.empty()) {
      codes[state] = kNoFinalizer;
      continues[state] = 0;
    } else if (matched.size() == 1) {
      codes[state] = static_cast<std::int32_t>(matched[0]);
      continues[state] = tokenizer.possible_future_terminals(state).contains(matched[0]) ? 1 : 0;
    } else {
      codes[state] = kManyFinalizers;
      continues[state] = 0;
    }
  });
  return {Table<std::int32_t>(std::move(codes)), Table<std::uint8_t>(std::move(continues))};
}

// Rows with 16-bit cells; nothing from 32,768 states on.
template <FullWalkTokenizer T>
std::optional<FastTokenizerTransitions> flat16_for(const T& tokenizer) {
  using Flat16 = FastTokenizerTransitions::Flat16;
  const std::uint32_t n = tokenizer.num_states();
  if (n >= 32768) return std::nullopt;
  FullWalkFinalizerMetadata metadata = full_walk_finalizer_metadata(tokenizer);
  const std::span<const std::int32_t> codes = metadata.finalizer_code.span();
  Table<std::uint16_t> cells =
      fast_transitions_detail::fill_rows<std::uint16_t>(tokenizer, n, Flat16::kNone, [&](std::uint32_t target) {
        if (target > 0x7FFF) fail_internal_invariant("flat16 tokenizer target exceeds 15-bit state coordinate");
        const std::uint16_t flag = codes[target] != kNoFinalizer ? Flat16::kFinalizerFlag : 0;
        return static_cast<std::uint16_t>(target | flag);
      });
  return FastTokenizerTransitions{
      Flat16{std::move(cells), std::move(metadata.finalizer_code), std::move(metadata.single_finalizer_continues)}};
}

// Rows with 32-bit cells; nothing when the state count needs more than 31
// bits.
template <FullWalkTokenizer T>
std::optional<FastTokenizerTransitions> flat32_for(const T& tokenizer) {
  using Flat32 = FastTokenizerTransitions::Flat32;
  const std::uint32_t n = tokenizer.num_states();
  if (n > Flat32::kFinalizerFlag) return std::nullopt;
  FullWalkFinalizerMetadata metadata = full_walk_finalizer_metadata(tokenizer);
  const std::span<const std::int32_t> codes = metadata.finalizer_code.span();
  Table<std::uint32_t> cells =
      fast_transitions_detail::fill_rows<std::uint32_t>(tokenizer, n, Flat32::kNone, [&](std::uint32_t target) {
        return target | (codes[target] != kNoFinalizer ? Flat32::kFinalizerFlag : 0);
      });
  return FastTokenizerTransitions{
      Flat32{std::move(cells), std::move(metadata.finalizer_code), std::move(metadata.single_finalizer_continues)}};
}

}  // namespace quenlor::runtime
