// Whether a leaf of a recursive composition can still consume anything from
// a parser cursor, asked by the vocabulary walk before it resets the leaf's
// tokenizer with an empty cursor. Every dimension is bounded so that the
// walk never stalls here: a bound that is hit answers none (unknown), and
// the caller takes its general road.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/parser/step_support.h"

namespace quenlor::runtime {
struct Constraint;
}  // namespace quenlor::runtime

namespace quenlor::runtime::boundary_reset_support {

inline constexpr std::size_t kMaxStackDepth = 256;
inline constexpr std::size_t kMaxStacks = 16;
inline constexpr std::size_t kMaxWaitingStacks = 15;
inline constexpr std::size_t kMaxControlSymbols = 8;
inline constexpr std::size_t kMaxStepsPerSymbol = 64;
// Provider lookups of one same-leaf question.
inline constexpr std::uint64_t kSameLeafLookupBudget = 128;
inline constexpr std::uint32_t kMaxLeafTerminals = 0x4000;
inline constexpr std::size_t kMaxLeaves = 8;
inline constexpr std::size_t kMaxLinks = 8;
inline constexpr std::size_t kMaxPathLength = 16;

using TopStates = absl::InlinedVector<std::uint32_t, 8>;

// Flat values, the pending top and the shared lower part's depth.
std::size_t cursor_depth(const glr::ParserVStack& cursor);

namespace detail {

// A stack as far as it can be seen: its values bottom first, over `hidden`
// values of a lower part that cannot be walked flat.
struct SeenStack {
  std::vector<std::uint32_t> values;
  std::size_t hidden = 0;
  std::size_t depth() const { return values.size() + hidden; }
};
SeenStack seen_stack(const glr::ParserVStack& cursor);

// Why an effect gave no stack: it adds nothing, or it needs what is out of
// sight or out of bounds (the whole answer is then none).
enum class Effect { Done, Unknown };

// Pops n: false (with `unknown` set when the pop reaches the hidden part)
// when the stack cannot lose n values.
inline bool pop(SeenStack& stack, std::size_t n, bool& unknown) {
  if (n <= stack.values.size()) {
    stack.values.resize(stack.values.size() - n);
    return true;
  }
  unknown = stack.hidden > 0;
  return false;
}

inline void place(SeenStack& stack, std::uint32_t state, bool replace) {
  if (replace && !stack.values.empty()) stack.values.back() = state;
  else stack.values.push_back(state);
}

// The stacks one control symbol's action makes of `stack`, as the step
// engine applies it: shifts push, reductions pop and take their goto, then
// look the symbol up again on the new top (at most kMaxStepsPerSymbol
// reductions per symbol). Each goto and each repeated lookup costs one unit of `budget`.
template <typename P>
Effect apply_control_action(const P& provider, const SeenStack& stack, const typename P::Symbol& symbol,
                            const glr::ProvidedAction& first, std::uint64_t& budget, std::vector<SeenStack>& out) {
  struct Work {
    SeenStack stack;
    glr::ProvidedAction action;
  };
  std::vector<Work> work;
  work.push_back({stack, first});
  std::size_t steps = 0;
  while (!work.empty()) {
    Work item = std::move(work.back());
    work.pop_back();
    bool unknown = false;
    for (const glr::StackShift& shift : item.action.control_shifts) {
      SeenStack next = item.stack;
      if (!pop(next, shift.pop, unknown)) {
        if (unknown) return Effect::Unknown;
        continue;
      }
      for (std::uint32_t value : shift.pushes) next.values.push_back(value);
      out.push_back(std::move(next));
    }
    if (std::holds_alternative<glr::provided::Skip>(item.action.kind)) continue;
    if (const auto* entry = std::get_if<glr::provided::Entry>(&item.action.kind)) {
      SeenStack next = std::move(item.stack);
      if (entry->replace && !pop(next, 1, unknown)) {
        if (unknown) return Effect::Unknown;
        continue;
      }
      next.values.push_back(entry->return_state);
      next.values.push_back(entry->child_start);
      out.push_back(std::move(next));
      continue;
    }
    if (const auto* finish = std::get_if<glr::provided::Finish>(&item.action.kind)) {
      SeenStack next = std::move(item.stack);
      if (!pop(next, finish->pop, unknown)) {
        if (unknown) return Effect::Unknown;
        continue;
      }
      out.push_back(std::move(next));
      continue;
    }
    const auto& table = std::get<glr::provided::Table>(item.action.kind);
    const glr::Action& action = *table.action;
    std::optional<glr::ShiftTarget> shift;
    absl::InlinedVector<glr::ReducePair, 2> reduces;
    if (const auto* plain = action.as<glr::action::Shift>()) {
      shift = glr::ShiftTarget{plain->target, plain->replace};
    } else if (const auto* reduce = action.as<glr::action::Reduce>()) {
      reduces.push_back({reduce->lhs_nt, reduce->pop_len});
    } else if (const auto* split = action.as<glr::action::Split>()) {
      shift = split->shift;
      reduces.assign(split->reduces.begin(), split->reduces.end());
    } else if (action.kind() != glr::Action::kAccept && action.kind() != glr::Action::kSkip) {
      // Stack-shift forms are not followed here.
      return Effect::Unknown;
    }
    if (shift) {
      if (const std::optional<std::uint32_t> target = provider.scope_state(table.component, shift->target)) {
        SeenStack next = item.stack;
        place(next, *target, shift->replace);
        out.push_back(std::move(next));
      }
    }
    for (const glr::ReducePair& reduce : reduces) {
      if (steps++ == kMaxStepsPerSymbol) return Effect::Unknown;
      SeenStack next = item.stack;
      // The reduction must leave a state exposed.
      if (!pop(next, reduce.pop_len, unknown) || next.values.empty()) {
        if (unknown || (next.values.empty() && next.hidden > 0)) return Effect::Unknown;
        continue;
      }
      if (budget == 0) return Effect::Unknown;
      --budget;
      const std::optional<glr::GotoTarget> go = provider.goto_target(table.component, next.values.back(), reduce.lhs_nt);
      if (!go) continue;
      place(next, go->target, go->replace);
      if (budget == 0) return Effect::Unknown;
      --budget;
      std::optional<glr::ProvidedAction> again = provider.action(next.values.back(), symbol);
      if (!again) continue;
      work.push_back({std::move(next), std::move(*again)});
    }
  }
  return Effect::Done;
}

}  // namespace detail

// The distinct states (in first-seen order) that can be on top of the
// cursor's stack after any sequence of control actions; none when a bound
// is hit. `budget` counts provider lookups.
template <typename P>
std::optional<TopStates> bounded_control_top_states(const P& provider, const glr::ParserVStack& cursor,
                                                    std::uint64_t budget) {
  if (cursor_depth(cursor) > kMaxStackDepth) return std::nullopt;
  absl::InlinedVector<detail::SeenStack, 4> work;
  work.push_back(detail::seen_stack(cursor));
  TopStates tops;
  std::size_t taken = 0;
  std::vector<detail::SeenStack> made;
  while (!work.empty()) {
    detail::SeenStack stack = std::move(work.back());
    work.pop_back();
    if (taken == kMaxStacks) return std::nullopt;
    ++taken;
    if (stack.depth() > kMaxStackDepth || stack.values.empty()) return std::nullopt;
    const std::uint32_t top = stack.values.back();
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    if (budget == 0) return std::nullopt;
    glr::ControlSymbols<typename P::Symbol> symbols;
    provider.control_symbols(top, symbols);
    if (symbols.size() > kMaxControlSymbols) return std::nullopt;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      if (std::find(symbols.begin(), symbols.begin() + k, symbols[k]) != symbols.begin() + k) continue;
      if (budget == 0) return std::nullopt;
      --budget;
      const std::optional<glr::ProvidedAction> action = provider.action(top, symbols[k]);
      if (!action) continue;
      made.clear();
      if (detail::apply_control_action(provider, stack, symbols[k], *action, budget, made) ==
          detail::Effect::Unknown) {
        return std::nullopt;
      }
      for (detail::SeenStack& next : made) {
        if (work.size() + 1 > kMaxWaitingStacks) return std::nullopt;
        work.push_back(std::move(next));
      }
    }
  }
  return tops;
}

// True when nothing of the leaf can be consumed or skipped from the cursor
// (the walk may then reset it empty), false when something can, none when
// the question is out of bounds: a root with a template parser, a leaf
// without an LR table or with more than kMaxLeafTerminals terminals, more
// than kMaxLeaves leaves or kMaxLinks links, a leaf path longer than
// kMaxPathLength or broken, a leaf table with control terminals, a cursor
// deeper than kMaxStackDepth, top states outside every leaf or none in this
// leaf.
std::optional<bool> bounded_mask_same_leaf_support_empty_cursor(const Constraint& constraint,
                                                                const glr::ParserVStack& cursor, std::size_t leaf);

}  // namespace quenlor::runtime::boundary_reset_support
