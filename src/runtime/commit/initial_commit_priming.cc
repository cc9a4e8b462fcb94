#include "runtime/commit/initial_commit_priming.h"

#include "runtime/commit/commit.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/commit/initial_stacks.h"
#include "runtime/position/parser_state_map.h"

namespace quenlor::runtime::commit {

std::optional<std::vector<std::uint32_t>> initial_commit_prime_token_ids(std::span<const std::uint32_t> mask) {
  std::vector<std::uint32_t> ids;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    for (std::uint32_t bits = mask[w]; bits != 0; bits &= bits - 1) {
      if (ids.size() == 16) return std::nullopt;
      ids.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(__builtin_ctz(bits))));
    }
  }
  return ids;
}

std::vector<std::uint32_t> initial_commit_prime_tokens(std::span<const std::uint32_t> mask, bool template_parser) {
  if (!template_parser) return initial_commit_prime_token_ids(mask).value_or(std::vector<std::uint32_t>{});
  std::vector<std::uint32_t> ids;
  for (std::size_t w = 0; w < mask.size() && ids.size() < 16; ++w) {
    for (std::uint32_t bits = mask[w]; bits != 0 && ids.size() < 16; bits &= bits - 1) {
      ids.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(__builtin_ctz(bits))));
    }
  }
  return ids;
}

std::vector<std::uint32_t> prime_initial_commit_hot_path(const Constraint& constraint,
                                                         std::span<const std::uint32_t> initial_mask) {
  const std::vector<std::uint32_t> tokens = initial_commit_prime_tokens(initial_mask, constraint.template_parser != nullptr);
  if (tokens.empty()) return tokens;
  ParserStateMap map;
  for (auto& [state, stacks] : initial_state_map(constraint).take_entries()) {
    (void)stacks.reserve_single_segment_capacity(64);
    map.push_back_unordered(state, std::move(stacks));
  }
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(256);
  commit::prime_initial_commits(constraint, map, buffers, tokens);
  return tokens;
}

}  // namespace quenlor::runtime::commit
