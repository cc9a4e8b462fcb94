// Flat stacks and the fixed workspace of the in-place commits.
//
// Many commits touch a handful of parser stacks that are each one path. The
// in-place commits follow those as flat arrays of parser states and write
// their result back into pooled stack graphs instead of building new ones.
// Everything here is an accelerator: a question the flat form cannot decide
// exactly answers `Unknown` (or false), the caller declines and the general
// commit runs; no limit here ever grows a buffer.
//
// The scratch belongs to one state's `CommitBuffers` and is built on the
// first in-place attempt; nothing in it is shared with another state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/in_place.h"
#include "quenlor/glr/parser/step.h"

namespace quenlor::runtime {

using ParserGss = glr::ParserGss;

// The states of one stack, bottom first; never more than kFlatStackStates.
inline constexpr std::size_t kFlatStackStates = 64;
using FlatStack = absl::InlinedVector<std::uint32_t, kFlatStackStates>;

enum class FlatOutcome : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

// The two work lists of one terminal application; a push into a full list
// fails, an equal stack already there is not added again.
struct FlatActionScratch {
  static constexpr std::size_t kStacks = 16;
  absl::InlinedVector<FlatStack, kStacks> pending_stacks;   // still to see the terminal
  absl::InlinedVector<FlatStack, kStacks> complete_stacks;  // consumed it

  bool push_pending(FlatStack stack) { return push(pending_stacks, std::move(stack)); }
  bool push_complete(FlatStack stack) { return push(complete_stacks, std::move(stack)); }

 private:
  static bool push(absl::InlinedVector<FlatStack, kStacks>& list, FlatStack stack);
};

// One entry of the flat frontier: a stack standing at a byte offset in a
// tokenizer state. The stack's capacity is fixed when the scratch is built.
struct FlatBranch {
  static constexpr std::uint64_t kRemoved = ~std::uint64_t{0};
  std::vector<std::uint32_t> stack;
  glr::DisallowAlternatives acc;
  std::uint64_t position = 0;
  std::uint32_t tokenizer_state = 0;
  bool processed = false;
  bool acc_advanced = false;
};

// Whether the branches at (position, tokenizer_state) may take a terminal
// the lexer can still complete from `next_tokenizer_state`.
struct ContinuationDecision {
  std::uint64_t position = 0;
  std::uint32_t tokenizer_state = 0;
  std::uint32_t next_tokenizer_state = 0;
  bool may_advance = false;
};

struct FlatFrontierScratch {
  static constexpr std::size_t kPool = 256;
  static constexpr std::size_t kBranches = 128;
  static constexpr std::size_t kDecisions = 128;

  FlatActionScratch actions;
  // Graphs ready to be rewritten in place, and graphs that left the map and
  // become spares once no other holder keeps them; each at most kPool.
  std::vector<ParserGss> spare_gss;
  std::vector<ParserGss> retired_gss;
  std::vector<FlatBranch> branches;  // kBranches entries
  std::size_t branch_count = 0;
  std::array<ContinuationDecision, kDecisions> continuation_decisions{};
  std::size_t decision_count = 0;

  // `spare_count` spares (each the stack [0]), branch stacks of
  // `branch_stack_capacity` states.
  static FlatFrontierScratch with_reservation_policy(std::size_t spare_count, std::size_t branch_stack_capacity);

  // Moves retired graphs that became recyclable to the spares (up to kPool).
  void reclaim_retired_gss();
  // Graphs a map has just given up: recyclable ones to the spares, the
  // others to the retired list; a graph several entries shared is kept
  // once (its other handles would keep it from ever being recyclable).
  // Callers keep both within kPool.
  template <typename Entries>
  void recycle_old_entries(Entries&& old_entries) {
    reclaim_retired_gss();
    // Last first: a graph's later handles are dropped before its first one
    // is judged.
    for (std::size_t i = old_entries.size(); i-- > 0;) {
      bool repeated = false;
      for (std::size_t j = 0; j < i && !repeated; ++j) {
        repeated = old_entries[j].second.top() == old_entries[i].second.top();
      }
      if (repeated) {
        old_entries[i].second = ParserGss();
      } else {
        recycle(std::move(old_entries[i].second));
      }
    }
  }
  void recycle(ParserGss graph);

  // A branch for (position, state, stack, acc), or the acc joined into an
  // equal branch's; false when the table or the branch's capacity is full.
  bool enqueue(std::uint64_t position, std::uint32_t tokenizer_state, std::span<const std::uint32_t> stack,
               glr::DisallowAlternatives acc);
  // Remembered while fewer than kDecisions are stored.
  void cache_continuation_decision(std::uint64_t position, std::uint32_t tokenizer_state,
                                   std::uint32_t next_tokenizer_state, bool may_advance);
  const ContinuationDecision* find_continuation_decision(std::uint64_t position, std::uint32_t tokenizer_state,
                                                         std::uint32_t next_tokenizer_state) const;
  void reset_frontier();
};

// A graph that is one stack over an end node, its root held by nobody else
// and over a segment: the shape the graph's in-place rewrite takes.
bool is_recyclable_gss(const ParserGss& graph);

}  // namespace quenlor::runtime
