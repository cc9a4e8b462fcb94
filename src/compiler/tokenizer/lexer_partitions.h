// Lexer partition assignment and terminal labels.
//
// The partitioned tokenizer build compiles groups of terminals (lexer
// partitions) separately and joins them under one start state. Which
// terminals share a partition follows from a text key per terminal; ids are
// dense and numbered by first appearance of the key while walking terminals
// in id order, so partition 0 is terminal 0's. Pure functions of the grammar
// and their arguments, except that the hybrid form reads its minimum literal
// group size from the environment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/compile/partition/partitioned.h"

namespace quenlor::compiler {

using lexer::ResidualIsolationClasses;

// Per terminal id, the grammar's residual isolation class or none.
ResidualIsolationClasses lexer_residual_isolation_classes(const grammar::GrammarDef& grammar);

// Keys "terminal:{i}" (singletons), else "residual-isolation:{class}", else
// "named:{partition}", else "default". `classes` needs one entry per
// terminal; another length raises "one residual-isolation entry is required
// per terminal".
std::vector<std::uint32_t> lexer_partition_ids_with_residual_classes(const grammar::GrammarDef& grammar,
                                                                     bool singletons,
                                                                     const ResidualIsolationClasses& classes);

// Literal group sizes of the hybrid form: per lexer partition name (none for
// unnamed), the literals without a residual class.
using LiteralGroupSizes = std::map<std::optional<std::string>, std::uint64_t>;

// Hybrid keys: residual class first, every non-literal alone, literals of a
// counted group smaller than `min_group` alone, other literals by name.
// `group_sizes` absent means not counted (no literal is small).
std::vector<std::uint32_t> lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(
    const grammar::GrammarDef& grammar, const ResidualIsolationClasses& classes, std::uint64_t min_group,
    const std::optional<LiteralGroupSizes>& group_sizes);

// The dynamic lane's assignment: literal groups of `literal_group_min_size`
// (the tokenizer settings' value; below 2 counts as 1); without
// `nonliteral_singletons` the plain residual-class assignment.
std::vector<std::uint32_t> lexer_partition_ids_dynamic_hybrid(const grammar::GrammarDef& grammar,
                                                              const ResidualIsolationClasses& classes,
                                                              bool nonliteral_singletons,
                                                              std::uint64_t literal_group_min_size);

// `GrammarDef::terminal_display_name` of every terminal, in terminal order.
std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar);
// "{id}:{display name}" per id, in list order.
std::vector<std::string> terminal_id_labels(const grammar::GrammarDef& grammar,
                                            const std::vector<std::uint32_t>& ids);
// The ids' labels joined by ",".
std::string joined_terminal_id_labels(const grammar::GrammarDef& grammar, const std::vector<std::uint32_t>& ids);

}  // namespace quenlor::compiler
