// Priming a constraint's first commits: after a rebuild of its static
// tables, each of a state's first tokens is committed once on a copy of the
// initial stacks, so the lazy caches the first real commits read are filled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::commit {

// The token ids of a mask (word w, bit b is id 32 w + b), ascending; none
// past 16 ids.
std::optional<std::vector<std::uint32_t>> initial_commit_prime_token_ids(std::span<const std::uint32_t> mask);
// The tokens priming commits from an initial mask: with a template parser
// its first 16 ids, else all of them when there are at most 16.
std::vector<std::uint32_t> initial_commit_prime_tokens(std::span<const std::uint32_t> mask, bool template_parser);
// Commits each chosen token once on a copy of the initial stacks, so the
// first real commits find the constraint's lazy caches filled; every outcome
// is dropped. Answers the tokens primed.
std::vector<std::uint32_t> prime_initial_commit_hot_path(const Constraint& constraint,
                                                         std::span<const std::uint32_t> initial_mask);

}  // namespace quenlor::runtime::commit
