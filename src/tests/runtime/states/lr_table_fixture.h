// A static constraint run by its LR table, for the mask roads of LR-table
// constraints: the static compile's record (whose parser DWA is labelled by
// the table's states, which its template parser keeps) with the template
// parser swapped for the table the dynamic compile builds for the same
// source by the same construction. Tests check its masks by trial.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compiler/import/source_import.h"
#include "compiler/import/static_import.h"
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

}  // namespace quenlor::runtime::test_fixtures
