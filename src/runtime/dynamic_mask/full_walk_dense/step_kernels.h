// The dense walk's byte steps: what one trie byte does to the live branches
// of a depth, in each frontier shape.
//
// The general step (`full_walk_step_many`) moves every branch's guard pairs
// and lexer state through the table, lets each terminal the new state
// matches end a token under the branch's parser node (successor at the
// table's root state with the node's child), keeps the unfinished branch
// while a token boundary is still reachable, and drops duplicates. Every
// narrower step computes the same successor set, only cheaper: the triple
// step, the guarded pair step, the scalar finalizer and the two-branch
// finalizing step fall back to the general step or to its pieces whenever
// their shortcut cannot decide. Branches that end up under one parser node
// without guards are merged into one branch over the union of their lexer
// states when the table (or the mask projection) has such a state.
//
// The steps keep nothing between calls: what they learn goes into the
// walk's parser cache, the union memos and the guarded-pair certificate,
// all lent by the kernel for one call on its thread. Successor order is
// fixed (input order, then matched-terminal order, then the continuing
// branch), so results never depend on hashing.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/prune_guard.h"
#include "runtime/dynamic_mask/walk_table.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// ---- The general step.

namespace step_detail {

// The guard memory after `byte`, or none when a guarded terminal completed
// its longer match and the branch must die. Pairs whose state has no
// transition, or can no longer produce the terminal, are dropped; a memory
// left without pairs becomes absent.
template <DenseWalkTable T>
std::optional<std::optional<FullWalkPruneGuard>> step_guard(const std::optional<FullWalkPruneGuard>& memory,
                                                            std::uint8_t byte, T& table) {
  if (!memory) return std::optional<FullWalkPruneGuard>{};
  FullWalkPruneGuard next;
  for (const FullWalkGuardPair& pair : *memory) {
    const std::uint32_t cell = table.cell(pair.state, byte);
    if (cell == kNoCell) continue;
    const std::uint32_t to = cell_target(cell);
    if (dynamic_mask::full_walk_state_matches(table, to, pair.terminal)) return std::nullopt;
    if (!table.future_contains(to, pair.terminal)) continue;
    const FullWalkGuardPair moved{to, pair.terminal};
    if (std::find(next.begin(), next.end(), moved) == next.end()) next.push_back(moved);
  }
  if (next.empty()) return std::optional<FullWalkPruneGuard>{};
  return std::optional<FullWalkPruneGuard>{std::move(next)};
}

// The successor of a token that ended with `terminal` in `state` under node
// `parser`, when the node takes the terminal. The ignore terminal keeps the
// node and the memory as they are.
template <DenseWalkTable T, DenseWalkConstraint C>
void end_token(FullWalkBranchVec& out, const std::optional<FullWalkPruneGuard>& memory, std::uint32_t state,
               std::uint32_t parser, std::uint32_t terminal, std::uint32_t root, T& table,
               FullWalkParserCache<C>& cache, const C& constraint) {
  const std::uint32_t child = cache.advance(constraint, parser, terminal);
  if (child == kNoChild) return;
  full_walk_push_unique(
      out, FullWalkBranch{root, child, full_walk_remember_terminal_match(memory, table, state, terminal)});
}

// Every token end of `state` under `parser`, in matched order.
template <DenseWalkTable T, DenseWalkConstraint C>
void end_tokens(FullWalkBranchVec& out, const std::optional<FullWalkPruneGuard>& memory, std::uint32_t state,
                std::uint32_t parser, std::uint32_t root, T& table, FullWalkParserCache<C>& cache,
                const C& constraint) {
  const std::uint32_t code = table.finalizer_code(state);
  if (code == kNoFinalizer) return;
  if (code != kManyFinalizers) {
    end_token(out, memory, state, parser, code, root, table, cache, constraint);
    return;
  }
  for (std::uint32_t t : table.matched_terminals(state)) {
    end_token(out, memory, state, parser, t, root, table, cache, constraint);
  }
}

}  // namespace step_detail

// The branches after `byte`; empty when every branch died. Per input branch,
// in input order: its token-end successors in matched order, then its
// continuing branch; duplicates of earlier successors are dropped.
template <DenseWalkTable T, DenseWalkConstraint C>
FullWalkBranchVec full_walk_step_many(const FullWalkBranchVec& branches, std::uint8_t byte, std::uint32_t root,
                                      T& table, FullWalkParserCache<C>& cache, const C& constraint) {
  FullWalkBranchVec out;
  for (const FullWalkBranch& branch : branches) {
    std::optional<std::optional<FullWalkPruneGuard>> memory = step_detail::step_guard(branch.guard, byte, table);
    if (!memory) continue;
    const std::uint32_t cell = table.cell(branch.lexer, byte);
    if (cell == kNoCell) continue;
    const std::uint32_t to = cell_target(cell);
    step_detail::end_tokens(out, *memory, to, branch.parser, root, table, cache, constraint);
    if (cache.boundary_allowed(constraint, table, branch.parser, to)) {
      full_walk_push_unique(out, FullWalkBranch{to, branch.parser, std::move(*memory)});
    }
  }
  return out;
}

// ---- Many-state step.

// `state` after `byte`. A triple whose three cells are plain (no terminal
// matched), lead to three different states and stay boundary-allowed in
// order remains a triple without the general step; anything else goes
// through it.
template <DenseWalkTable T, DenseWalkConstraint C>
FullWalkManyState full_walk_step_many_state(const FullWalkManyState& state, std::uint8_t byte, std::uint32_t root,
                                            T& table, FullWalkParserCache<C>& cache, const C& constraint) {
  if (const auto* branches = std::get_if<FullWalkBranchVec>(&state)) {
    return full_walk_many_state_from_branches(full_walk_step_many(*branches, byte, root, table, cache, constraint));
  }
  const auto& triple = std::get<FullWalkTriple>(state);
  std::array<std::uint32_t, 3> cells{};
  for (int k = 0; k < 3; ++k) cells[k] = table.cell(triple.lexer[k], byte);
  // kNoCell carries the accepting bit too, so one test covers both.
  if (((cells[0] | cells[1] | cells[2]) & kAcceptingBit) == 0 && cells[0] != cells[1] && cells[0] != cells[2] &&
      cells[1] != cells[2] && cache.boundary_allowed(constraint, table, triple.parser, cells[0]) &&
      cache.boundary_allowed(constraint, table, triple.parser, cells[1]) &&
      cache.boundary_allowed(constraint, table, triple.parser, cells[2])) {
    return FullWalkTriple{cells, triple.parser};
  }
  return full_walk_many_state_from_branches(
      full_walk_step_many(full_walk_many_state_branches(state), byte, root, table, cache, constraint));
}

// ---- Same-parser merges.

// The mask projection's state for the union of some table states, if it has
// one. `FullWalkNoMaskProjection` is the production answer: the dynamic
// vocabulary keeps no union-closed projection, so every merged state comes
// from the table's own `intern_states`.
template <typename P>
concept FullWalkMaskProjection = requires(P& p, std::span<const std::uint32_t> states) {
  { p(states) } -> std::same_as<std::optional<std::uint32_t>>;
};

struct FullWalkNoMaskProjection {
  std::optional<std::uint32_t> operator()(std::span<const std::uint32_t>) const { return std::nullopt; }
};

// Projection answers of one kernel call, absent ones included, keyed by
// the sorted states.
using FullWalkUnionPairMemo = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>>;
using FullWalkUnionTripleMemo = absl::flat_hash_map<std::array<std::uint32_t, 3>, std::optional<std::uint32_t>>;

struct FullWalkUnionMemos {
  FullWalkUnionPairMemo pairs;
  FullWalkUnionTripleMemo triples;
};

template <FullWalkMaskProjection P>
std::optional<std::uint32_t> full_walk_projection_union_two(P& projection, FullWalkUnionPairMemo& memo,
                                                            std::uint32_t a, std::uint32_t b) {
  const std::pair<std::uint32_t, std::uint32_t> key{std::min(a, b), std::max(a, b)};
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const std::array<std::uint32_t, 2> states{key.first, key.second};
  const std::optional<std::uint32_t> answer = projection(std::span<const std::uint32_t>(states));
  memo.emplace(key, answer);
  return answer;
}

template <FullWalkMaskProjection P>
std::optional<std::uint32_t> full_walk_projection_union_three(P& projection, FullWalkUnionTripleMemo& memo,
                                                              std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::array<std::uint32_t, 3> key{a, b, c};
  std::sort(key.begin(), key.end());
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const std::optional<std::uint32_t> answer = projection(std::span<const std::uint32_t>(key));
  memo.emplace(key, answer);
  return answer;
}

// One branch over the union of two guard-free branches' lexer states under
// a common parser node: the table's interned union first (never memoised),
// else the projection's.
template <DenseWalkTable T, FullWalkMaskProjection P>
std::optional<FullWalkSingle> full_walk_merge_two_same_parser(T& table, P& projection, FullWalkUnionPairMemo& memo,
                                                              FullWalkSingle a, FullWalkSingle b) {
  if (a.parser != b.parser) return std::nullopt;
  const std::array<std::uint32_t, 2> states{a.lexer, b.lexer};
  if (const std::optional<std::uint32_t> u = table.intern_states(std::span<const std::uint32_t>(states))) {
    return FullWalkSingle{*u, a.parser};
  }
  if (const std::optional<std::uint32_t> u = full_walk_projection_union_two(projection, memo, a.lexer, b.lexer)) {
    return FullWalkSingle{*u, a.parser};
  }
  return std::nullopt;
}

// The same for a whole vector: two or more branches, all guard-free, all
// under the first one's parser node. Four or more states ask the
// projection unmemoised.
template <DenseWalkTable T, FullWalkMaskProjection P>
std::optional<FullWalkSingle> full_walk_merge_branches_same_parser(T& table, P& projection, FullWalkUnionMemos& memos,
                                                                   const FullWalkBranchVec& branches) {
  if (branches.size() < 2 || branches[0].guard) return std::nullopt;
  const std::uint32_t parser = branches[0].parser;
  absl::InlinedVector<std::uint32_t, 4> states;
  for (const FullWalkBranch& b : branches) {
    if (b.guard || b.parser != parser) return std::nullopt;
    states.push_back(b.lexer);
  }
  const std::span<const std::uint32_t> view(states);
  std::optional<std::uint32_t> u = table.intern_states(view);
  if (!u) {
    if (states.size() == 2) {
      u = full_walk_projection_union_two(projection, memos.pairs, states[0], states[1]);
    } else if (states.size() == 3) {
      u = full_walk_projection_union_three(projection, memos.triples, states[0], states[1], states[2]);
    } else {
      u = projection(view);
    }
  }
  if (!u) return std::nullopt;
  return FullWalkSingle{*u, parser};
}

// ---- Scalar finalizer.

// A guard-free branch whose byte led to a matching state: the branch
// itself (`FullWalkBranch`), token end then continuing branch
// (`FullWalkBranchPair`), or a deduplicated vector.
struct FullWalkBranchPair {
  FullWalkBranch token_end;
  FullWalkBranch continuing;
  bool operator==(const FullWalkBranchPair&) const = default;
};
using FullWalkFinalizerOutcome = std::variant<FullWalkBranch, FullWalkBranchPair, FullWalkBranchVec>;

namespace step_detail {

inline FullWalkBranch take_only(FullWalkBranchVec& branches, const char* lost) {
  QUENLOR_INVARIANT(!branches.empty(), lost);
  FullWalkBranch b = std::move(branches.back());
  branches.pop_back();
  return b;
}

}  // namespace step_detail

// The successors of the guard-free branch (`state`, `parser`) at a state
// that matches some terminal. A single terminal never builds a vector; its
// guard comes from the table's continue flag.
template <DenseWalkTable T, DenseWalkConstraint C>
FullWalkFinalizerOutcome full_walk_scalar_finalizer(std::uint32_t state, std::uint32_t parser, std::uint32_t root,
                                                    T& table, FullWalkParserCache<C>& cache, const C& constraint) {
  const FullWalkBranch input{state, parser, std::nullopt};
  const std::uint32_t code = table.finalizer_code(state);
  if (code == kNoFinalizer) return input;
  if (code != kManyFinalizers) {
    const std::uint32_t child = cache.advance(constraint, parser, code);
    if (child == kNoChild) return input;
    std::optional<FullWalkPruneGuard> memory;
    if (table.single_finalizer_continues(state)) {
      memory.emplace();
      memory->push_back({state, code});
    }
    if (!memory && root == state && child == parser) return input;
    return FullWalkBranchPair{FullWalkBranch{root, child, std::move(memory)}, input};
  }
  FullWalkBranchVec out;
  step_detail::end_tokens(out, std::optional<FullWalkPruneGuard>{}, state, parser, root, table, cache, constraint);
  if (out.empty()) return input;
  full_walk_push_unique(out, input);
  if (out.size() == 1 && !out[0].guard) return step_detail::take_only(out, "one full-walk branch disappeared");
  return out;
}

// ---- Two-branch finalizing step.

using FullWalkLaneOutcome = std::variant<FullWalkDead, FullWalkSingle, FullWalkTwo, FullWalkBranchVec>;

// The two-branch lane's successors when at least one of its cells (`cell0`
// for `lanes.first`, `cell1` for `lanes.second`) is empty or matching; only
// the lanes' parser nodes are read, the states come from the cells.
template <DenseWalkTable T, DenseWalkConstraint C>
FullWalkLaneOutcome full_walk_step_two_finalizing(const FullWalkTwo& lanes, std::uint32_t cell0, std::uint32_t cell1,
                                                  std::uint32_t root, T& table, FullWalkParserCache<C>& cache,
                                                  const C& constraint) {
  FullWalkBranchVec out;
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 2> steps{{{lanes.first.parser, cell0},
                                                                      {lanes.second.parser, cell1}}};
  for (const auto& [parser, cell] : steps) {
    if (cell == kNoCell) continue;
    const std::uint32_t to = cell_target(cell);
    if (!cell_accepting(cell)) {
      if (cache.boundary_allowed(constraint, table, parser, to)) {
        full_walk_push_unique(out, FullWalkBranch{to, parser, std::nullopt});
      }
      continue;
    }
    FullWalkFinalizerOutcome f = full_walk_scalar_finalizer(to, parser, root, table, cache, constraint);
    if (auto* one = std::get_if<FullWalkBranch>(&f)) {
      full_walk_push_unique(out, std::move(*one));
    } else if (auto* two = std::get_if<FullWalkBranchPair>(&f)) {
      full_walk_push_unique(out, std::move(two->token_end));
      full_walk_push_unique(out, std::move(two->continuing));
    } else {
      for (FullWalkBranch& b : std::get<FullWalkBranchVec>(f)) full_walk_push_unique(out, std::move(b));
    }
  }
  if (out.empty()) return FullWalkDead{};
  if (out.size() == 1 && !out[0].guard) {
    const FullWalkBranch b = step_detail::take_only(out, "one full-walk branch disappeared");
    return FullWalkSingle{b.lexer, b.parser};
  }
  if (out.size() == 2 && !out[0].guard && !out[1].guard) {
    const FullWalkBranch second = step_detail::take_only(out, "second full-walk branch disappeared");
    const FullWalkBranch first = step_detail::take_only(out, "first full-walk branch disappeared");
    return FullWalkTwo{{first.lexer, first.parser}, {second.lexer, second.parser}};
  }
  return out;
}

// ---- Guarded pair step.

// A guard-free branch (`lexer`, `parser`) and the branch that ended the same
// token as `terminal`: (guard [(lexer, terminal)], root state,
// `pending_parser`).
struct FullWalkGuardedPair {
  std::uint32_t lexer = 0;
  std::uint32_t parser = 0;
  std::uint32_t pending_parser = 0;
  std::uint32_t terminal = 0;
  bool operator==(const FullWalkGuardedPair&) const = default;
};

// The walk's record of bytes proven to map one guarded pair to itself.
// Certifying another pair starts the byte set afresh.
struct FullWalkCertified {
  std::optional<FullWalkGuardedPair> certified_pair;
  artifact::DynamicMaskByteSet certified_bytes;
};

using FullWalkGuardedPairStep =
    std::variant<FullWalkDead, FullWalkSingle, FullWalkTwo, FullWalkGuardedPair, FullWalkManyState>;

// The general step of the pair's two branches.
template <DenseWalkTable T, DenseWalkConstraint C>
FullWalkBranchVec full_walk_step_guarded_pair_fallback(const FullWalkGuardedPair& pair, std::uint8_t byte,
                                                       std::uint32_t root, T& table, FullWalkParserCache<C>& cache,
                                                       const C& constraint) {
  FullWalkPruneGuard guard;
  guard.push_back({pair.lexer, pair.terminal});
  const FullWalkBranchVec branches{FullWalkBranch{pair.lexer, pair.parser, std::nullopt},
                                   FullWalkBranch{root, pair.pending_parser, std::move(guard)}};
  return full_walk_step_many(branches, byte, root, table, cache, constraint);
}

// The pair after `byte`. `guarded_continuation` (the kernel's once-read
// switch) lets a general step that yields the guarded shape again stay a
// pair; a pair the general step maps to itself records `byte` in
// `certified`, and such a byte is answered from there next time.
template <DenseWalkTable T, DenseWalkConstraint C, FullWalkMaskProjection P>
FullWalkGuardedPairStep full_walk_step_guarded_pair_bound(const FullWalkGuardedPair& pair, std::uint8_t byte,
                                                          std::uint32_t root, T& table, FullWalkParserCache<C>& cache,
                                                          const C& constraint, P& projection,
                                                          FullWalkUnionMemos& memos, FullWalkCertified& certified,
                                                          bool guarded_continuation) {
  if (certified.certified_pair == pair && certified.certified_bytes.contains(byte)) return pair;
  // The passed branch ends x again where x can still grow: the old pending
  // branch dies on its guard and the new one takes its place.
  const std::uint32_t cell = table.cell(pair.lexer, byte);
  if (cell != kNoCell && cell_accepting(cell)) {
    const std::uint32_t to = cell_target(cell);
    if (table.finalizer_code(to) == pair.terminal && table.single_finalizer_continues(to)) {
      return FullWalkGuardedPair{to, pair.parser, pair.pending_parser, pair.terminal};
    }
  }
  FullWalkBranchVec r = full_walk_step_guarded_pair_fallback(pair, byte, root, table, cache, constraint);
  if (r.empty()) return FullWalkDead{};
  if (r.size() == 1 && !r[0].guard) return FullWalkSingle{r[0].lexer, r[0].parser};
  if (r.size() == 2 && !r[0].guard && !r[1].guard) {
    const FullWalkSingle a{r[0].lexer, r[0].parser};
    const FullWalkSingle b{r[1].lexer, r[1].parser};
    if (a.parser == b.parser) {
      if (const std::optional<FullWalkSingle> u = full_walk_merge_two_same_parser(table, projection, memos.pairs, a, b)) {
        return *u;
      }
    }
    return FullWalkTwo{a, b};
  }
  if (guarded_continuation && r.size() == 2 && (!r[0].guard) != (!r[1].guard)) {
    const FullWalkBranch& v = r[0].guard ? r[1] : r[0];
    const FullWalkBranch& w = r[0].guard ? r[0] : r[1];
    if (w.guard->size() == 1 && w.lexer == root && (*w.guard)[0].state == v.lexer) {
      const FullWalkGuardedPair next{v.lexer, v.parser, w.parser, (*w.guard)[0].terminal};
      if (next == pair) {
        if (certified.certified_pair != pair) {
          certified.certified_pair = pair;
          certified.certified_bytes = {};
        }
        certified.certified_bytes.insert(byte);
      }
      return next;
    }
  }
  if (const std::optional<FullWalkSingle> u = full_walk_merge_branches_same_parser(table, projection, memos, r)) {
    return *u;
  }
  return full_walk_many_state_from_branches(std::move(r));
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
