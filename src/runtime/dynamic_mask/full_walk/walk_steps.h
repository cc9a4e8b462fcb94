// Step kernels of the vocabulary walk: longest-match guards, finalizer
// forks, same-parser merges and the multi-branch byte step.
//
// A byte step advances every live branch: its pending guards first (a guard
// whose shadow matches its terminal again kills the branch, since the lexer
// would have taken the longer lexeme), then its lexer state. Where a
// terminal ends, the branch forks: per matched terminal, in the table's
// order, the parser takes it and the lexer restarts (reset branches, which
// carry a new guard when the terminal could still grow), and last the
// branch goes on lexing (the continuation). Successors keep that fixed
// order and are inserted duplicate-free, so equal inputs give equal sets.
// Guard-free branches on one parser node may collapse into one branch on the
// union of their lexer states when the table can name it; unions of two and
// three states are memoised per walk, refusals included.
//
// Every operation is generic over the transition table (flat or
// configuration) and the constraint; the walk owns all state touched here.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/dynamic_mask/full_walk/first_match_lane.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/full_walk/walk_branches.h"
#include "runtime/dynamic_mask/walk_table.h"

namespace quenlor::runtime::dynamic_mask {

// ---- Longest-match guards.

// The guards a root inherits from the committed text, or the table's
// root-state failure.
template <typename Table>
Expected<std::optional<FullWalkPruneGuard>, std::string> full_walk_prune_guard_from_initial(
    Table& table, const std::optional<InitialPruneGuard>& initial) {
  if (!initial.has_value() || initial->triples == nullptr || initial->triples->empty()) {
    return std::optional<FullWalkPruneGuard>();
  }
  FullWalkPruneGuard guard;
  for (const InitialPruneGuard::Triple& triple : *initial->triples) {
    Expected<std::uint32_t, std::string> state = table.root_state(triple.raw_state);
    if (!state) return Unexpected(std::move(state).error());
    std::optional<FullWalkDirectCoordinates> coordinates = table.direct_prune_coordinates(*state, triple.terminal);
    if (!coordinates.has_value()) {
      guard.push_back(FullWalkPruneMemory{FullWalkPruneMemory::Lexer{*state, triple.terminal}});
      continue;
    }
    for (const VirtualResidualDirectCoordinate& c : *coordinates) {
      FullWalkPruneMemory memory{FullWalkPruneMemory::VirtualResidual{c, triple.terminal}};
      if (std::find(guard.begin(), guard.end(), memory) == guard.end()) guard.push_back(std::move(memory));
    }
  }
  if (guard.empty()) return std::optional<FullWalkPruneGuard>();
  return std::optional<FullWalkPruneGuard>(std::move(guard));
}

// `guard` extended by the guard for `terminal` ending in `state`, when the
// terminal could still grow from there; the input is not changed.
template <typename Table>
std::optional<FullWalkPruneGuard> full_walk_remember_terminal_match(const std::optional<FullWalkPruneGuard>& guard,
                                                                    Table& table, std::uint32_t state,
                                                                    std::uint32_t terminal) {
  std::optional<FullWalkDirectCoordinates> coordinates = table.direct_prune_coordinates(state, terminal);
  if (coordinates.has_value()) {
    if (coordinates->empty()) return guard;
    FullWalkPruneGuard out = guard.value_or(FullWalkPruneGuard());
    for (const VirtualResidualDirectCoordinate& c : *coordinates) {
      FullWalkPruneMemory memory{FullWalkPruneMemory::VirtualResidual{c, terminal}};
      if (std::find(out.begin(), out.end(), memory) == out.end()) out.push_back(std::move(memory));
    }
    return out;
  }
  if (!table.future_contains(state, terminal)) return guard;
  FullWalkPruneGuard out = guard.value_or(FullWalkPruneGuard());
  FullWalkPruneMemory memory{FullWalkPruneMemory::Lexer{state, terminal}};
  if (std::find(out.begin(), out.end(), memory) == out.end()) out.push_back(std::move(memory));
  return out;
}

// Steps every guard of a branch by `byte`. False when a guard fires (the
// branch dies); otherwise `out` holds the surviving guards (absent when all
// resolved).
template <typename Table>
bool full_walk_step_guards(Table& table, const std::optional<FullWalkPruneGuard>& guards, std::uint8_t byte,
                           std::optional<FullWalkPruneGuard>& out) {
  out.reset();
  if (!guards.has_value()) return true;
  FullWalkPruneGuard next;
  const auto add = [&next](FullWalkPruneMemory memory) {
    if (std::find(next.begin(), next.end(), memory) == next.end()) next.push_back(std::move(memory));
  };
  for (const FullWalkPruneMemory& memory : *guards) {
    const auto* shadow = std::get_if<FullWalkPruneMemory::Lexer>(&memory.memory);
    if (shadow == nullptr) {
      // Residual shadows step through the tokenizer's coordinates; a table
      // without a tokenizer cannot, and they resolve at their first byte.
      if constexpr (requires { table.tokenizer(); }) {
        FullWalkPruneMemory stepped = memory;
        ResidualGuardStep outcome = ResidualGuardStep::kResolved;
        if (auto* v = std::get_if<FullWalkPruneMemory::VirtualResidual>(&stepped.memory)) {
          outcome = step_virtual_residual_guard(table.tokenizer(), v->coordinate, byte);
        } else if (auto* t = std::get_if<FullWalkPruneMemory::TerminalResidual>(&stepped.memory)) {
          outcome = step_terminal_residual_guard(table.tokenizer(), t->coordinate, byte);
        }
        if (outcome == ResidualGuardStep::kFired) return false;
        if (outcome == ResidualGuardStep::kKept) add(std::move(stepped));
      }
      continue;
    }
    const FullWalkCell cell = table.cell(shadow->state, byte);
    if (cell.none()) continue;
    if (cell.finalizing && full_walk_state_matches(table, cell.target, shadow->terminal)) return false;
    std::optional<FullWalkDirectCoordinates> coordinates = table.direct_prune_coordinates(cell.target, shadow->terminal);
    if (coordinates.has_value()) {
      for (const VirtualResidualDirectCoordinate& c : *coordinates) {
        add(FullWalkPruneMemory{FullWalkPruneMemory::VirtualResidual{c, shadow->terminal}});
      }
    } else if (table.future_contains(cell.target, shadow->terminal)) {
      add(FullWalkPruneMemory{FullWalkPruneMemory::Lexer{cell.target, shadow->terminal}});
    }
  }
  if (!next.empty()) out = std::move(next);
  return true;
}

// ---- Unions of lexer states on one parser node.

struct FullWalkUnionMemos {
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> pairs;
  absl::flat_hash_map<std::array<std::uint32_t, 3>, std::optional<std::uint32_t>> triples;
};

template <typename Table>
std::optional<std::uint32_t> full_walk_projection_union_two(Table& table, FullWalkUnionMemos& memos, std::uint32_t a,
                                                            std::uint32_t b) {
  const std::pair<std::uint32_t, std::uint32_t> key{std::min(a, b), std::max(a, b)};
  if (auto it = memos.pairs.find(key); it != memos.pairs.end()) return it->second;
  const std::uint32_t states[2] = {key.first, key.second};
  const std::optional<std::uint32_t> merged = table.merge_states(states);
  memos.pairs.emplace(key, merged);
  return merged;
}

template <typename Table>
std::optional<std::uint32_t> full_walk_projection_union_three(Table& table, FullWalkUnionMemos& memos,
                                                              std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  const std::array<std::uint32_t, 3> key{a, b, c};
  if (auto it = memos.triples.find(key); it != memos.triples.end()) return it->second;
  const std::optional<std::uint32_t> merged = table.merge_states(key);
  memos.triples.emplace(key, merged);
  return merged;
}

struct FullWalkLexerParser {
  std::uint32_t lexer = 0;
  std::uint32_t parser = 0;
  bool operator==(const FullWalkLexerParser&) const = default;
};

template <typename Table>
std::optional<FullWalkLexerParser> full_walk_merge_two_same_parser(Table& table, FullWalkUnionMemos& memos,
                                                                   std::uint32_t lexer_a, std::uint32_t parser_a,
                                                                   std::uint32_t lexer_b, std::uint32_t parser_b) {
  if (parser_a != parser_b) return std::nullopt;
  std::optional<std::uint32_t> u = full_walk_projection_union_two(table, memos, lexer_a, lexer_b);
  if (!u.has_value()) return std::nullopt;
  return FullWalkLexerParser{*u, parser_a};
}

// One branch standing for the whole vector, when every branch is guard-free,
// all share one parser node and the table names the union of their states.
template <typename Table>
std::optional<FullWalkLexerParser> full_walk_merge_branches_same_parser(Table& table, FullWalkUnionMemos& memos,
                                                                        const FullWalkBranches& branches) {
  if (branches.size() < 2 || !branches[0].guard_free()) return std::nullopt;
  const std::uint32_t parser = branches[0].parser;
  for (std::size_t i = 1; i < branches.size(); ++i) {
    if (!branches[i].guard_free() || branches[i].parser != parser) return std::nullopt;
  }
  std::optional<std::uint32_t> u;
  if (branches.size() == 2) {
    u = full_walk_projection_union_two(table, memos, branches[0].lexer, branches[1].lexer);
  } else if (branches.size() == 3) {
    u = full_walk_projection_union_three(table, memos, branches[0].lexer, branches[1].lexer,
                                         branches[2].lexer);
  } else {
    absl::InlinedVector<std::uint32_t, 4> states;
    for (const FullWalkBranch& b : branches) states.push_back(b.lexer);
    u = table.merge_states(std::span<const std::uint32_t>(states.data(), states.size()));
  }
  if (!u.has_value()) return std::nullopt;
  return FullWalkLexerParser{*u, parser};
}

// ---- Finalizer forks.

using FullWalkResetBranches = absl::InlinedVector<FullWalkLexerParser, 4>;

// A table with scopes (a recursive composition's): a terminal's end
// restarts the lexers its own resets name, one per leaf the parser moves
// into, and the table decides token boundaries itself.
template <typename Table, typename C>
concept ScopedWalkTable = requires(Table& table, FullWalkParserCache<C>& cache, const C& constraint, std::uint32_t x) {
  table.scoped_reset_branches(cache, constraint, x, x);
  { table.token_boundary_allowed(cache, constraint, x, x) } -> std::same_as<bool>;
};

// The restart after `terminal` ends on parser node `parser`: the child node
// with the node's initial lexer state, or nothing when the parser refuses.
template <typename Table, FullWalkConstraint C>
FullWalkResetBranches full_walk_terminal_reset_branches(Table& table, std::uint32_t terminal, std::uint32_t parser,
                                                        std::uint32_t reset_state, FullWalkParserCache<C>& cache,
                                                        const C& constraint) {
  FullWalkResetBranches out;
  std::optional<std::uint32_t> child = cache.advance(constraint, parser, terminal);
  if (child.has_value()) out.push_back({cache.initial_lexer(constraint, table, reset_state, *child), *child});
  return out;
}

struct FullWalkFinalizerBranches {
  struct One {
    FullWalkBranch branch;
  };
  struct Two {
    FullWalkBranch first;
    FullWalkBranch second;
  };
  struct Many {
    FullWalkBranches branches;
  };
  std::variant<One, Two, Many> value;
};

inline FullWalkFinalizerBranches full_walk_classify_finalizer_branches(FullWalkBranches branches) {
  switch (branches.size()) {
    case 0:
      fail_internal_invariant(
          "internal error: entered unreachable code: finalizer classification requires a continuation branch");
    case 1:
      return {FullWalkFinalizerBranches::One{std::move(branches[0])}};
    case 2:
      return {FullWalkFinalizerBranches::Two{std::move(branches[0]), std::move(branches[1])}};
    default:
      return {FullWalkFinalizerBranches::Many{std::move(branches)}};
  }
}

// Adds the forks of one branch whose lexer reached `next`, a state where at
// least one terminal ends: the reset branches per terminal, then (unless
// the caller adds it) the continuation.
template <typename Table, FullWalkConstraint C>
void full_walk_push_finalizer_forks(Table& table, std::uint32_t next, std::uint32_t parser,
                                    const std::optional<FullWalkPruneGuard>& guards, bool single_uses_continues,
                                    std::uint32_t reset_state, FullWalkParserCache<C>& cache, const C& constraint,
                                    FullWalkBranches& out) {
  const std::uint32_t code = table.finalizer_code(next);
  if (code == kNoFinalizerCode) return;
  FullWalkTerminals terminals;
  if (code == kManyFinalizerCode) {
    terminals = table.matched_terminals(next);
  } else {
    terminals.push_back(code);
  }
  for (const std::uint32_t terminal : terminals) {
    if constexpr (ScopedWalkTable<Table, C>) {
      const auto resets = table.scoped_reset_branches(cache, constraint, parser, terminal);
      if (resets.empty()) continue;
      const std::optional<FullWalkPruneGuard> guard =
          code != kManyFinalizerCode && single_uses_continues && !table.single_finalizer_continues(next)
              ? guards
              : full_walk_remember_terminal_match(guards, table, next, terminal);
      for (const auto& [lexer, node] : resets) full_walk_push_unique(out, FullWalkBranch{lexer, node, guard});
      continue;
    }
    // A terminal the parser refuses forks nothing, so its guard is never
    // built; the guard queries are pure, so asking the parser first changes
    // no answer.
    const std::optional<std::uint32_t> child = cache.advance(constraint, parser, terminal);
    if (!child.has_value()) continue;
    const std::uint32_t lexer = cache.initial_lexer(constraint, table, reset_state, *child);
    if (code != kManyFinalizerCode && single_uses_continues && !table.single_finalizer_continues(next)) {
      full_walk_push_unique(out, FullWalkBranch{lexer, *child, guards});
    } else {
      full_walk_push_unique(out, FullWalkBranch{lexer, *child,
                                                full_walk_remember_terminal_match(guards, table, next, terminal)});
    }
  }
}

// All successors of one guard-free branch that stepped onto `next`, a state
// where some terminal ends.
template <typename Table, FullWalkConstraint C>
FullWalkFinalizerBranches full_walk_scalar_finalizer(Table& table, std::uint32_t next, std::uint32_t parser,
                                                     std::uint32_t reset_state, FullWalkParserCache<C>& cache,
                                                     const C& constraint) {
  FullWalkBranches out;
  full_walk_push_finalizer_forks(table, next, parser, std::nullopt, true, reset_state, cache, constraint, out);
  full_walk_push_unique(out, FullWalkBranch{next, parser, std::nullopt});
  return full_walk_classify_finalizer_branches(std::move(out));
}

struct FullWalkStepTwoResult {
  struct Dead {};
  struct Scalar {
    FullWalkLexerParser branch;
  };
  struct Pair {
    FullWalkLexerParser first;
    FullWalkLexerParser second;
  };
  struct Many {
    FullWalkBranches branches;
  };
  std::variant<Dead, Scalar, Pair, Many> value;
};

// One byte of the compact two-branch state when at least one side ends a
// terminal; `cell1` and `cell2` are the two sides' cells for the byte.
template <typename Table, FullWalkConstraint C>
FullWalkStepTwoResult full_walk_step_two_finalizing(FullWalkLexerParser first, FullWalkLexerParser second,
                                                    FullWalkCell cell1, FullWalkCell cell2, std::uint32_t reset_state,
                                                    Table& table, FullWalkParserCache<C>& cache, const C& constraint) {
  FullWalkBranches out;
  const auto side = [&](FullWalkCell cell, std::uint32_t parser) {
    if (cell.none()) return;
    if (!cell.finalizing) {
      full_walk_push_unique(out, FullWalkBranch{cell.target, parser, std::nullopt});
      return;
    }
    full_walk_push_finalizer_forks(table, cell.target, parser, std::nullopt, true, reset_state, cache, constraint, out);
    full_walk_push_unique(out, FullWalkBranch{cell.target, parser, std::nullopt});
  };
  side(cell1, first.parser);
  side(cell2, second.parser);
  switch (out.size()) {
    case 0:
      return {FullWalkStepTwoResult::Dead{}};
    case 1:
      if (out[0].guard_free()) return {FullWalkStepTwoResult::Scalar{{out[0].lexer, out[0].parser}}};
      break;
    case 2:
      if (out[0].guard_free() && out[1].guard_free()) {
        return {FullWalkStepTwoResult::Pair{{out[0].lexer, out[0].parser},
                                            {out[1].lexer, out[1].parser}}};
      }
      break;
    default:
      break;
  }
  return {FullWalkStepTwoResult::Many{std::move(out)}};
}

// ---- The multi-branch byte step.

template <typename Table, FullWalkConstraint C>
FullWalkBranches full_walk_step_many(const FullWalkBranches& branches, std::uint8_t byte, std::uint32_t reset_state,
                                     Table& table, FullWalkParserCache<C>& cache, const C& constraint) {
  FullWalkBranches out;
  std::optional<FullWalkPruneGuard> guards;
  for (const FullWalkBranch& branch : branches) {
    if (!full_walk_step_guards(table, branch.guard, byte, guards)) continue;
    const FullWalkCell cell = table.cell(branch.lexer, byte);
    if (cell.none()) continue;
    full_walk_push_finalizer_forks(table, cell.target, branch.parser, guards, false, reset_state, cache,
                                   constraint, out);
    full_walk_push_unique(out, FullWalkBranch{cell.target, branch.parser, std::move(guards)});
  }
  return out;
}

template <typename Table, FullWalkConstraint C>
FullWalkManyState full_walk_step_many_state(const FullWalkManyState& state, std::uint8_t byte,
                                            std::uint32_t reset_state, Table& table, FullWalkParserCache<C>& cache,
                                            const C& constraint) {
  if (state.is_three()) {
    const FullWalkManyState::Three& three = state.three();
    FullWalkCell cells[3];
    bool plain = true;
    for (int i = 0; i < 3; ++i) {
      cells[i] = table.cell(three.lexer[i], byte);
      plain = plain && !cells[i].none() && !cells[i].finalizing;
    }
    if (plain && cells[0].target != cells[1].target && cells[0].target != cells[2].target &&
        cells[1].target != cells[2].target) {
      return FullWalkManyState{FullWalkManyState::Three{{cells[0].target, cells[1].target, cells[2].target},
                                                        three.parser}};
    }
    return full_walk_many_state_from_branches(
        full_walk_step_many(full_walk_branches_of(state), byte, reset_state, table, cache, constraint));
  }
  return full_walk_many_state_from_branches(
      full_walk_step_many(state.branches(), byte, reset_state, table, cache, constraint));
}

}  // namespace quenlor::runtime::dynamic_mask
