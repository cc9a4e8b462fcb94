// Template programs for a grammar kept as a direct-regular automaton: the
// parser stack holds one item (0 the start states, s + 1 automaton state
// s); each terminal's program replaces the top item by the items the
// terminal leads to, and the completion accepts an accepting item on top.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::runtime::parser_backend {

struct SparseRegularTemplates {
  std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> programs;  // per terminal
  parser_dwa::templates::CommitTemplateDfas completion;
  std::uint32_t label_count = 0;  // states + 1
};

// Errors (compilation): "regular stack alphabet too large", "invalid sparse
// regular automaton coordinate", "regular template did not satisfy the split
// phase contract", "regular completion template failed phase contract".
Expected<SparseRegularTemplates, Error> sparse_regular_templates(const grammar::DirectRegularAutomaton& automaton,
                                                                 std::uint32_t terminal_count);

}  // namespace quenlor::runtime::parser_backend
