// Possible matches and lexer facts of a composition's leaves. A composed
// constraint runs one lexer, the disjoint union of its leaves' tokenizers
// (leaf state s at its state offset + s, leaf terminal t at its terminal
// offset + t, union state 0 the shared start), and needs possible matches
// for it. When every leaf carries complete possible matches in a form that
// can be re-addressed, they are re-addressed into the union's coordinates
// and merged instead of being computed again for the union lexer; the
// union's state classes are the leaves' TSID groups side by side (class 0 is
// union state 0 alone) and its tokens the leaves' common token coordinates.
// Otherwise the answer is not-prepared and the caller takes its slower road.
// The leaves are only read; everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler::constraint_compose {

using LeafPossibleMatches = artifact::MappedArtifact<std::map<std::uint32_t, weight::Weight>>;

// The union's possible matches, compacted, keyed by composed terminal; none
// (not prepared) when some leaf has incomplete possible matches, virtual
// runtimes, a TSID offsets table or a state map of another length, or is a
// one-terminal language without an ignore terminal (whose possible matches
// may be its terminal automaton's, another relation). Errors:
// "prepared PM leaf coordinate count disagrees", "prepared PM tokenizer state
// overflow", "prepared PM state lies outside lexical union", "prepared PM
// leaf state coordinates overlap", "prepared PM initial class is invalid" and
// those of the token coordinates. `profile` (the boundary settings'
// `profile_boundary`) prints one profile line.
Expected<std::optional<LeafPossibleMatches>, std::string> prepared_leaf_possible_matches(
    std::span<const runtime::Constraint* const> leaves, std::span<const std::uint32_t> state_offsets,
    std::span<const std::uint32_t> terminal_offsets, std::uint32_t union_state_count, const vocab::Vocab& vocab,
    bool profile = false);

// One expression per composed terminal, copied from the leaves' retained
// expressions; none unless the leaves fill every slot exactly once.
std::optional<std::vector<lexer::Expr>> merged_retained_terminal_exprs(std::span<const runtime::Constraint* const> leaves,
                                                                       std::span<const std::uint32_t> terminal_offsets,
                                                                       std::uint32_t terminal_count);

// Whether the leaves' ignored-terminal handling may be dropped from the
// composed lexer: no leaf parser skips terminals, and either no leaf has an
// ignore terminal or all have one with structurally equal expressions.
bool leaf_ignores_are_globally_erasable(std::span<const runtime::Constraint* const> leaves);


}  // namespace quenlor::compiler::constraint_compose
