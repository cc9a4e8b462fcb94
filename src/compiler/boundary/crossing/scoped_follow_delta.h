// The scoped follow relation (compiler/boundary/crossing/scoped_follow.h) without padding the
// grammar again.
//
// The unpadded analysis (nullable set, FIRST and FOLLOW) stays; only what
// the padding adds is computed: per nonterminal, the ignore terminals it
// may begin with (ignore FIRST) and those that may follow it (ignore
// FOLLOW), each a bit matrix over the ignore terminals closed by a worklist
// fixed point. A right-to-left walk over every rule then removes from each
// terminal's candidates everything that may follow it; the followers of an
// ignore terminal e of component c are what may follow any ignore run of c.
//
// The tables are flat u64 word matrices; inputs whose tables would pass
// their word or edge limits are declined, and the caller takes the
// reference instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/boundary/crossing/scoped_follow.h"

namespace quenlor::compiler::boundary_scoped_follow {

// Limits of the delta method: terminals and nonterminals each, words of one
// table, and edges added in one fixed-point phase.
inline constexpr std::uint64_t kDeltaMaxSymbols = 1'000'000;
inline constexpr std::uint64_t kDeltaMaxWords = 4'194'304;
inline constexpr std::uint64_t kDeltaMaxEdges = 4'194'304;

// Closes `rows` (R rows of `width` words, flat) so that row s includes row
// r for every edge r -> s of `edges` (R successor lists): a FIFO worklist
// seeded with the nonempty rows in ascending order, a row queued again only
// when a word of it changed.
void propagate(std::vector<std::uint64_t>& rows, std::size_t width,
               const std::vector<std::vector<std::uint32_t>>& edges);

// The relation of padded_scoped_follow_relation, equal to it on every input
// this accepts. Nothing: malformed input (as the reference), more than
// 1,000,000 terminals or nonterminals, FIRST or FOLLOW with fewer than V
// rows, a table over 4,194,304 words (V x ignore words, T x terminal words,
// K x terminal words) or a phase over 4,194,304 edges.
std::optional<ScopedFollowRelation> scoped_ignore_follow_relation(
    const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
    std::span<const std::vector<std::uint32_t>> scoped_ignores);

}  // namespace quenlor::compiler::boundary_scoped_follow
