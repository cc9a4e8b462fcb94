// A static constraint run by its LR table, for the mask roads of LR-table
// constraints: the static compile's record (whose parser DWA is labelled by
// the table's states, which its template parser keeps) with the template
// parser swapped for the table the dynamic compile builds for the same
// source by the same construction. Tests check its masks by trial. And a
// hand LR table for tests that need a few states only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compiler/import/source_import.h"
#include "compiler/import/static_import.h"
#include "quenlor/glr/table/glr_table.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::test_fixtures {

inline std::optional<Constraint> lr_table_constraint(const std::string& source, const vocab::Vocab& vocab) {
  Result<Constraint> fixed =
      compiler::compile_from_source(source, vocab, "lark", glr::GlrTableConstruction::ExperimentalCoreMerged,
                                    compiler::parse_lark_to_named, nullptr, {});
  auto dynamic = compiler::compile_dynamic_from_source(source, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                       compiler::parse_lark_to_named, nullptr, {});
  if (!fixed || !dynamic) {
    ADD_FAILURE() << source << ": " << (fixed ? dynamic.error() : fixed.error()).display();
    return std::nullopt;
  }
  Constraint c = std::move(*fixed);
  c.table = dynamic->primary().table;
  c.template_parser = nullptr;
  c.template_dfas_by_terminal.clear();
  c.fast_template_dfas_by_terminal.clear();
  c.template_link_grammar = nullptr;
  return c;
}

// A hand LR table over `terminals` terminals: state s takes `rows[s]`, and
// state 0 goes to state 2 on nonterminal 0, the one goto such a table needs.
inline glr::GLRTable hand_lr_table(std::uint32_t terminals,
                                   const std::vector<std::vector<glr::ActionRow::Sparse::Entry>>& rows) {
  glr::GLRTable table;
  table.num_states = static_cast<std::uint32_t>(rows.size());
  table.num_terminals = terminals;
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    table.action.push_back(glr::ActionRow::from_pairs(rows[s]));
    std::vector<glr::GotoRow::Entry> gotos;
    if (s == 0) gotos.emplace_back(0, glr::GotoTarget{2, false});
    table.goto_.push_back(glr::GotoRow::from_iter(gotos));
  }
  table.rebuild_advance_rows_from_actions();
  table.rebuild_unconditional_advance_rows();
  table.rebuild_guarded_shift_index();
  return table;
}

}  // namespace quenlor::runtime::test_fixtures
