#include "runtime/constraint/composition/scoped_admission_support.h"

#include <limits>
#include <utility>

#include "quenlor/glr/parser/provider_traversal.h"
#include "runtime/constraint/composition/boundary_reset_support.h"
#include "runtime/parser_backend/composition.h"

namespace quenlor::runtime::scoped_admission_support {

std::size_t ScopedAdmissionSupport::retained_count(const base::BitSet& scoped) const {
  std::size_t count = 0;
  for (const std::uint32_t t : admitted.to_u32_vec()) {
    if (scoped.contains(std::uint64_t{terminal_base} + t)) ++count;
  }
  return count;
}

std::optional<ScopedAdmissionSupport> prepare_scoped_admission_support(const Constraint& constraint,
                                                                       const glr::ParserVStack& cursor,
                                                                       std::size_t leaf) {
  if (boundary_reset_support::cursor_depth(cursor) > kMaxStackDepth) return std::nullopt;
  const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref();
  if (!layout || leaf >= layout->leaves.size()) return std::nullopt;
  const Constraint* own = constraint.recursive_leaf_constraint(leaf);
  if (own == nullptr || (!own->template_parser && !own->table.table)) return std::nullopt;
  const std::uint32_t terminals =
      own->template_parser ? own->template_parser->terminal_count : own->table.table->num_terminals;
  if (terminals > kMaxLeafTerminals || leaf >= layout->leaf_terminal_offsets.size()) return std::nullopt;
  const std::uint64_t base = std::uint64_t{layout->outer_terminal_count} + layout->leaf_terminal_offsets[leaf];
  if (base + terminals > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  const glr::ParserGss open = glr::ParserVStack(cursor).into_gss();
  glr::ParserGss closed;
  if (const auto& parser = constraint.template_parser; parser && parser->composition) {
    closed = glr::close_provider_control_stacks_budgeted(
        parser_backend::TemplateCompositionProvider{*parser, *parser->composition}, open, kClosureBudget);
  } else {
    const RecursiveSegmentedParserTables tables{&constraint, layout};
    const auto provider = glr::DisjointComponentActionProvider<RecursiveSegmentedParserTables>::with_state_offsets(
        tables, layout->links, layout->leaf_state_offsets);
    if (!provider) return std::nullopt;
    closed = glr::close_provider_control_stacks_budgeted(*provider, open, kClosureBudget);
  }
  if (closed.max_depth() > kMaxStackDepth) return std::nullopt;

  std::vector<std::uint32_t> tops;
  closed.for_each_top_value([&](std::uint32_t top) { tops.push_back(top); });
  if (tops.size() > kMaxTopStates) return std::nullopt;
  base::BitSet admitted(terminals);
  std::size_t budget = kInsertionBudget;
  for (const std::uint32_t top : tops) {
    const std::optional<std::pair<std::size_t, std::uint32_t>> found = constraint.recursive_parser_leaf_state(top);
    if (!found) return std::nullopt;
    if (found->first != leaf) continue;
    const base::BitSet* row = own->parser_advance_row(found->second);
    if (row == nullptr) return std::nullopt;
    for (const std::uint32_t t : row->to_u32_vec()) {
      if (t >= terminals) break;
      if (budget == 0) return std::nullopt;
      --budget;
      admitted.set(t);
    }
    if (own->ignore_terminal && *own->ignore_terminal < terminals) admitted.set(*own->ignore_terminal);
    for (const std::uint32_t t : own->parser_skip_terminals()) {
      if (t < terminals) admitted.set(t);
    }
  }
  return ScopedAdmissionSupport{&constraint, layout, std::move(closed), std::move(admitted),
                                static_cast<std::uint32_t>(leaf), static_cast<std::uint32_t>(base)};
}

}  // namespace quenlor::runtime::scoped_admission_support
