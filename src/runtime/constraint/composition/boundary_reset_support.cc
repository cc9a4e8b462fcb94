#include "runtime/constraint/composition/boundary_reset_support.h"

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::boundary_reset_support {

std::size_t cursor_depth(const glr::ParserVStack& cursor) {
  return cursor.values().size() + (cursor.pending_top() ? 1 : 0) + cursor.below()->depth;
}

namespace detail {

SeenStack seen_stack(const glr::ParserVStack& cursor) {
  SeenStack stack;
  const std::size_t depth = cursor_depth(cursor);
  for (std::size_t i = 0; i < depth; ++i) {
    const std::optional<std::uint32_t> value = cursor.value_at_depth(i);
    if (!value) break;
    stack.values.push_back(*value);
  }
  std::reverse(stack.values.begin(), stack.values.end());
  stack.hidden = depth - stack.values.size();
  return stack;
}

}  // namespace detail

std::optional<bool> bounded_mask_same_leaf_support_empty_cursor(const Constraint& constraint,
                                                                const glr::ParserVStack& cursor, std::size_t leaf) {
  if (constraint.template_parser) return std::nullopt;
  const Constraint* own = constraint.recursive_leaf_constraint(leaf);
  if (own == nullptr || !own->table.table) return std::nullopt;
  const glr::GLRTable& table = *own->table.table;
  if (table.num_terminals > kMaxLeafTerminals) return std::nullopt;
  if (cursor_depth(cursor) > kMaxStackDepth) return std::nullopt;
  const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref();
  if (!layout || layout->leaves.size() > kMaxLeaves || layout->links.size() > kMaxLinks) return std::nullopt;
  for (std::size_t i = 0; i < layout->leaves.size(); ++i) {
    if (layout->leaves[i].component_path.size() > kMaxPathLength) return std::nullopt;
    const Constraint* other = constraint.recursive_leaf_constraint(i);
    if (other == nullptr || !other->table.table || !other->table.table->control_terminals.empty()) {
      return std::nullopt;
    }
  }
  const RecursiveSegmentedParserTables tables{&constraint, layout};
  const auto provider = glr::DisjointComponentActionProvider<RecursiveSegmentedParserTables>::with_state_offsets(
      tables, layout->links, layout->leaf_state_offsets);
  if (!provider) return std::nullopt;
  const std::optional<TopStates> tops = bounded_control_top_states(*provider, cursor, kSameLeafLookupBudget);
  if (!tops) return std::nullopt;
  bool in_leaf = false;
  for (std::uint32_t top : *tops) {
    const std::optional<std::pair<std::size_t, std::uint32_t>> found = constraint.recursive_parser_leaf_state(top);
    if (!found) return std::nullopt;
    if (found->first != leaf) continue;
    in_leaf = true;
    if (table.advance.size() != table.num_states || found->second >= table.advance.size()) return std::nullopt;
    for (const std::uint32_t terminal : table.advance[found->second].to_u32_vec()) {
      if (terminal < table.num_terminals) return false;
    }
  }
  if (!in_leaf) return std::nullopt;
  if (own->ignore_terminal) return false;
  return table.skip_terminals.empty();
}

}  // namespace quenlor::runtime::boundary_reset_support
