#include "quenlor/invariant/invariant.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {

ParserStateMap recursive_initial_entries(const Constraint& constraint, const ParserGss& closed) {
  std::optional<RecursiveLeafGraphs> parts = constraint.partition_recursive_parser_gss_by_active_leaf(closed);
  if (!parts) fail_internal_invariant("recursive initial parser state must partition by active leaf");
  ParserStateMap map;
  for (auto& [leaf, stacks] : *parts) {
    const std::optional<std::uint32_t> reset = constraint.recursive_tokenizer_reset_state(leaf);
    if (!reset) fail_internal_invariant("recursive initial active leaf must expose a tokenizer reset");
    map.merge_insert(*reset, std::move(stacks));
  }
  return map;
}

}  // namespace quenlor::runtime
