// The trial-commit mask: the slow, obviously faithful answer the mask
// engines are compared with.
#include <algorithm>

#include "runtime/commit/commit.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {

void reference_fill_mask(const ConstraintState& state, std::span<std::uint32_t> mask) {
  if (state.is_rejected() || state.terminated()) return;
  const Constraint& constraint = state.constraint();
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(32);
  const auto is_end = [&](std::uint32_t id) {
    for (std::size_t i = 0; i < constraint.end_tokens.size(); ++i) {
      if (constraint.end_tokens[i] == id) return true;
    }
    return false;
  };
  const auto trial = [&](std::uint32_t id) {
    if (id / 32 >= mask.size() || is_end(id)) return;
    ParserStateMap map = state.parser_states();
    if (commit::commit_token_impl(constraint, map, buffers, id)) mask[id / 32] |= std::uint32_t{1} << (id % 32);
  };
  for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view) { trial(id); });
  for (const SpecialTokenTerminal& special : constraint.special_token_terminals) {
    if (!commit::token_bytes_for_id(constraint, special.token_id).has_value()) trial(special.token_id);
  }
}

}  // namespace quenlor::runtime
