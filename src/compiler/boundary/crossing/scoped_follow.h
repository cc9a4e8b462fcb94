// Scoped follow relation of a composition's link grammar.
//
// Every component of a composed grammar has its own ignore terminals (a
// child's whitespace, say): they may stand between any two symbols of that
// component's rules and nowhere else. The relation says, for every pair in
// which an ignore terminal takes part, which terminal can never directly
// follow which: per terminal t, the candidates (every terminal when t is an
// ignore terminal, the ignore terminals otherwise) minus the terminals that
// can follow t in the grammar padded with each component's ignore runs.
// The template-boundary installation hands it to the boundary shard walks
// as their scoped adjacency.
//
// Two methods give the same relation: the padded-grammar reference, which
// pads every rule and analyses the result again, and the ignore delta
// (compiler/boundary/crossing/scoped_follow_delta.h), which reuses the unpadded analysis and
// is tried first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/switches.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/base/bitset.h"

namespace quenlor::compiler::boundary_scoped_follow {

// Per terminal id, the terminals (a set over the grammar's terminal count)
// that may never directly follow it; only nonempty sets appear. Ascending
// by terminal, the shape of the disallowed follows the walks read.
using ScopedFollowRelation = std::map<std::uint32_t, base::BitSet>;

// Name of the ignore-run nonterminal added for component `c`.
std::string ignore_star_name(std::size_t component);

// The relation by padding: every rule of a component with ignores becomes
// A -> S(c) s1 S(c) ... sn S(c) with S(c) -> (empty) | e S(c) per ignore e.
// Nothing when the inputs do not describe the grammar: the lists differ in
// length, the component blocks do not sum to the nonterminal count, there
// are no rules, an ignore terminal or a rule's left side or nonterminal is
// out of range, or S(c) does not fit 32 bits.
//
// `component_nonterminals`: per component, the size of its block of
// nonterminal ids (blocks consecutive, in component order).
// `scoped_ignores`: per component, its ignore terminal ids.
std::optional<ScopedFollowRelation> padded_scoped_follow_relation(
    const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
    std::span<const std::vector<std::uint32_t>> scoped_ignores);

// The installation's entry: the ignore delta unless the settings'
// `scoped_follow_delta` is off, the reference when the delta is off or
// declines. With `scoped_follow_delta.validate` a delta result is checked
// against the reference; a difference raises InternalInvariantViolation
// showing both. Nothing: the relation is not available for these inputs.
std::optional<ScopedFollowRelation> optimized_scoped_follow_relation(
    const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
    std::span<const std::vector<std::uint32_t>> scoped_ignores, const BoundarySettings& settings);

// "{t: [u, ...], ...}", for messages.
std::string relation_debug_text(const std::optional<ScopedFollowRelation>& relation);

}  // namespace quenlor::compiler::boundary_scoped_follow
