// Read-optimised byte-transition tables of a tokenizer.
//
// Given a tokenizer state and a byte, a table yields the next state without
// the tokenizer's layered state resolution. Six forms: `Dense` (one owned
// 256-cell u32 row per state), `Flat` (one shared u32 array, 256 cells per
// state), `Flat16` and `Flat32` (shared flat rows with finalizer flags and
// per-state finalizer metadata, or transitions only), `Fallback` (no cells)
// and `Hybrid` (dense rows for some states, the tokenizer for the rest).
// Cell (state, byte) of a flat form sits at state * 256 + byte. `Flat16`
// cells are u16 (0xFFFF = no transition, low 15 bits the target, bit 15 set
// when the target completes a terminal) and exist only below 32,768 states,
// so no flagged target can read 0xFFFF. `Flat32` cells are u32 (0xFFFFFFFF =
// no transition, bit 31 the same flag).
//
// A table never holds the tokenizer: `transition` takes it as an argument and
// asks it for every state the table has no cell for, so every form answers
// exactly like the tokenizer. Tables never change after construction; the
// flat arrays are `Table`s shared by every copy, `Dense` rows and the
// `Hybrid` vectors are copied with the table.
//
// The builders are templates over the tokenizer: anything that satisfies
// `FullWalkTokenizer` (state count, transitions per state, matched and
// possible future terminals, and whether it has virtual runtimes or epsilon
// moves) can be turned into rows.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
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

// std::allocator whose value-initialisation leaves the element as it is:
// every dense row is written in full by its builder, so zeroing a row first
// would only walk its kilobyte twice (tens of megabytes on a large tokenizer).
template <typename T>
struct UnzeroedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <typename U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct FastTokenizerTransitions {
  static constexpr std::uint32_t kNoRow = 0xFFFFFFFF;
  using Row = std::array<std::uint32_t, 256>;
  // Sized rows start unwritten; their builder fills every cell.
  using Rows = std::vector<Row, UnzeroedAllocator<Row>>;
  // One row per state, in state order; 0xFFFFFFFF = no transition.
  struct Dense {
    Rows rows;
  };
  // 256 u32 cells per state, returned unchanged.
  struct Flat {
    Table<std::uint32_t> transitions;
  };
  // Cells of one width: all ones is no transition, the top bit flags a
  // finalizer.
  template <typename Cell>
  struct FlatFinalized {
    static constexpr Cell kNone = static_cast<Cell>(~Cell{0});
    static constexpr Cell kFinalizerFlag = static_cast<Cell>(Cell{1} << (8 * sizeof(Cell) - 1));
    Table<Cell> transitions;
    Table<std::int32_t> finalizer_code;
    Table<std::uint8_t> single_finalizer_continues;
  };
  using Flat16 = FlatFinalized<std::uint16_t>;
  using Flat32 = FlatFinalized<std::uint32_t>;
  // No cells: every lookup asks the tokenizer.
  struct Fallback {
    std::size_t num_states = 0;
  };
  // `state_to_dense_row[s]` indexes `dense_rows`, or is kNoRow: the state is
  // answered by the tokenizer.
  struct Hybrid {
    std::vector<std::uint32_t> state_to_dense_row;
    Rows dense_rows;
  };
  std::variant<Dense, Flat, Flat16, Flat32, Fallback, Hybrid> form;
};

// The next state of `state` on `byte`, -1 for no transition; cells the table
// lacks are answered by `tokenizer.get_transition` (0xFFFFFFFF = none). The
// answer equals the tokenizer's for every state and byte, whichever form.
template <typename T>
std::int32_t transition(const FastTokenizerTransitions& table, const T& tokenizer, std::uint32_t state,
                        std::uint8_t byte) {
  using F = FastTokenizerTransitions;
  const std::uint64_t index = (std::uint64_t{state} << 8) | byte;
  const auto ask = [&] { return static_cast<std::int32_t>(tokenizer.get_transition(state, byte)); };
  switch (table.form.index()) {
    case 0: {
      const auto& rows = std::get<F::Dense>(table.form).rows;
      return state < rows.size() ? static_cast<std::int32_t>(rows[state][byte]) : ask();
    }
    case 1: {
      const auto& cells = std::get<F::Flat>(table.form).transitions;
      return index < cells.size() ? static_cast<std::int32_t>(cells[index]) : ask();
    }
    case 2: {
      const auto& cells = std::get<F::Flat16>(table.form).transitions;
      if (index >= cells.size()) return ask();
      const std::uint16_t cell = cells[index];
      return cell == F::Flat16::kNone ? -1 : static_cast<std::int32_t>(cell & 0x7FFF);
    }
    case 3: {
      const auto& cells = std::get<F::Flat32>(table.form).transitions;
      if (index >= cells.size()) return ask();
      const std::uint32_t cell = cells[index];
      return cell == F::Flat32::kNone ? -1 : static_cast<std::int32_t>(cell & 0x7FFFFFFF);
    }
    case 5: {
      const auto& hybrid = std::get<F::Hybrid>(table.form);
      if (state >= hybrid.state_to_dense_row.size() || hybrid.state_to_dense_row[state] == F::kNoRow) return ask();
      return static_cast<std::int32_t>(hybrid.dense_rows.at(hybrid.state_to_dense_row[state])[byte]);
    }
    default:
      return ask();
  }
}

// Debug rendering: the form's name with its fields.
std::string fast_tokenizer_transitions_debug(const FastTokenizerTransitions& table);

namespace fast_transitions_detail {

// Work over states runs on the data-parallel pool from 1,024 states, one
// state per task, when the pool has more than one thread; each state writes
// only its own slots, so the result does not depend on scheduling.
template <typename F>
void for_each_state(std::uint32_t n, F&& body) {
  if (n >= 1024 && fork_safe::max_concurrency() > 1) {
    // Uncancelled: the tables outlive the call, and a loop a failing
    // sibling task cancelled would leave states without their cells.
    fork_safe::uncancelled(
        [&] { fork_safe::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t state) { body(state); }); });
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

// Rows with 16-bit cells and no flags; both metadata tables empty. Nothing
// from 32,768 states on.
template <FullWalkTokenizer T>
std::optional<FastTokenizerTransitions> flat16_transitions_only_for(const T& tokenizer) {
  using Flat16 = FastTokenizerTransitions::Flat16;
  const std::uint32_t n = tokenizer.num_states();
  if (n >= 32768) return std::nullopt;
  Table<std::uint16_t> cells =
      fast_transitions_detail::fill_rows<std::uint16_t>(tokenizer, n, Flat16::kNone, [](std::uint32_t target) {
        if (target > 0x7FFF) fail_internal_invariant("flat16 tokenizer target exceeds 15-bit state coordinate");
        return static_cast<std::uint16_t>(target);
      });
  return FastTokenizerTransitions{Flat16{std::move(cells), Table<std::int32_t>(std::vector<std::int32_t>{}),
                                         Table<std::uint8_t>(std::vector<std::uint8_t>{})}};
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
