// The walk of a constraint whose parser is an installed template parser:
// children through the terminals' commit templates, admission through the
// parser, rows from its `possible` and `unconditional` rows.
#include "runtime/commit/commit.h"
#include "runtime/commit/template_advance.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/parser_backend/template_parser.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

GlrWalkConstraint GlrWalkConstraint::for_template_parser(const Constraint& constraint, std::uint64_t generation) {
  QUENLOR_INVARIANT(constraint.template_parser != nullptr, "template walk needs an installed template parser");
  const parser_backend::TemplateParser& parser = *constraint.template_parser;
  GlrWalkConstraint c;
  c.template_ = &constraint;
  c.ignore_terminal_ = constraint.ignore_terminal;
  c.generation_ = generation;
  c.exact_tokenizer_ = constraint.tokenizer.get();
  c.all_terminals_ = base::BitSet::all(parser.terminal_count);
  c.has_controls_ = constraint.parser_has_controls();
  c.validate_templates_ = template_advance::TemplateLiteralSwitches::once().validate;
  // A composed parser has no rows; skip terminals move the top without a
  // row's say.
  if (!parser.composition && parser.skip_terminals.empty()) {
    c.possible_ = &parser.possible;
    c.certain_ = &parser.unconditional;
    c.row_states_ = parser.possible.size();
    c.row_terminals_ = parser.terminal_count;
    c.row_tests_ = !c.has_controls_;
  }
  return c;
}

std::optional<GlrWalkConstraint::Stack> GlrWalkConstraint::template_child(const Stack& stacks,
                                                                          std::uint32_t terminal) const {
  const Constraint& constraint = *template_;
  if (constraint.template_parser->composition) return commit::advance_parser_stacks_if_possible(constraint, stacks, terminal);
  // A terminal without a commit template takes nothing.
  std::optional<Stack> next = template_advance::advance_stacks_template_dfa(
      constraint.template_dfas_by_terminal, constraint.fast_template_dfas_by_terminal, stacks, terminal,
      validate_templates_);
  if (!next || next->is_empty()) return std::nullopt;
  return next;
}

base::BitSet GlrWalkConstraint::template_admission(const Stack& stacks) const {
  return commit::exact_admitted_terminals_for_candidates(*template_, stacks, all_terminals_);
}

bool GlrWalkConstraint::template_admits_any(const Stack& stacks, const base::BitSet& terminals) const {
  return commit::parser_may_advance_on_any(*template_, stacks, terminals);
}

}  // namespace quenlor::runtime::dynamic_mask
