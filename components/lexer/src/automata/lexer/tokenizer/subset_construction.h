// Shared pieces of the tokenizer subset constructions (full and horizon
// determinization): closure lookup, subset metadata and the source state
// that represents each subset.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer::subset_construction {

using Subset = std::vector<std::uint32_t>;

// The singleton epsilon closure of a state; an internal invariant failure
// when the table has no entry for it.
std::span<const std::uint32_t> closure_of(const SingletonEpsilonClosures& closures, std::uint32_t state);

// The union of the members' finalizers and futures, cut to the terminal count.
std::pair<base::BitSet, base::BitSet> subset_metadata(const Tokenizer& source, std::span<const std::uint32_t> subset);

// Per subset, the first source state (state 0 first, then ascending ids)
// whose closure is exactly that subset, else NO_TRANSITION. subsets[0] is
// the root closure.
std::vector<std::uint32_t> representative_source_states(const std::vector<Subset>& subsets,
                                                        const SingletonEpsilonClosures& closures);

}  // namespace quenlor::lexer::subset_construction
