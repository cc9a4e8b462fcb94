// The static compile driver: a flat grammar and a vocabulary become a
// `Constraint` for the static engine (parser DWA over terminal-DWA families,
// reconciled with the possible matches into one id space).
//
// None of the entries returns an error value: every failure is an exception
// with a fixed message; callers that need an `Error` wrap the call in
// `catch_internal_invariant`.
#pragma once

#include <utility>

#include "compiler/switches.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {

// Prepares the grammar (transforms only) and compiles it.
runtime::Constraint compile_owned_with_table_construction(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                          glr::GlrTableConstruction construction);

std::pair<runtime::Constraint, CompilePhaseProfile> compile_owned_profiled_with_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction);

// For a grammar that has already been through the grammar transforms.
std::pair<runtime::Constraint, CompilePhaseProfile> compile_prepared_with_profile_and_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction);

}  // namespace quenlor::compiler
