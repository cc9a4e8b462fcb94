// The start of every sequence (initial_stacks.h).
#include "runtime/commit/initial_stacks.h"

#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/parser_backend/composition.h"

namespace quenlor::runtime {

ParserStateMap initial_state_map(const Constraint& constraint) {
  ParserGss stacks = ParserGss::from_single_stack({0}, glr::DisallowAlternatives());
  if (const auto& parser = constraint.template_parser) {
    if (parser->composition) {
      stacks = glr::close_provider_control_stacks(
          parser_backend::TemplateCompositionProvider{*parser, *parser->composition}, stacks);
    }
    if (uses_scoped_state_coordinate(constraint)) return recursive_initial_entries(constraint, stacks);
    ParserStateMap map;
    map.insert(0, std::move(stacks));
    return map;
  }
  const glr::GLRTable& table = commit::lr_table(constraint);
  if (!table.control_terminals.empty()) stacks = glr::close_control_stacks(table, stacks);
  ParserStateMap map;
  map.insert(0, std::move(stacks));
  return map;
}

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
