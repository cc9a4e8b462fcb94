// The dynamic compile driver: one flat grammar (one alternative of a dynamic
// grammar) and a vocabulary become a `DynamicConstraint` for the dynamic
// engine.
//
// The regular road prepares the grammar on the calling thread (the dynamic
// transform chain), then runs the dynamic core: three lanes, the tokenizer,
// the GLR table and the mask vocabulary, joined two at a time by macro joins
// and assembled into one constraint whose run-time caches are then rebuilt.
// Tiny grammars whose terminals are estimated to synthesize few states run
// on the one-worker pool with sequential lanes; all others on the compile
// pool with overlapping lanes. Grammars of more than 64 rules whose terminals
// are cheap enough (and without a direct-regular automaton) take the early-
// overlap road instead: the tokenizer is built from the terminals both sides
// share while the parser side is still transformed and tabled
// (QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP keeps them on the regular road).
// Results never depend on which road ran.
//
// The grammar is consumed; the vocabulary is read and shared with the
// result (its token bytes are not copied).
#pragma once

#include <memory>

#include "compiler/dynamic_compile/table_handover.h"
#include "quenlor/error.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::compiler {

// The only error value comes from the tokenizer lane. A grammar that breaks
// the table builder's normal form raises "[quenlor] grammar precondition
// violations:\n..." (callers wrap the call in `catch_internal_invariant`).
// The template-DFA backend installs the template parser after the run-time
// rebuild; without finalisation it leaves the LR table (or, for a grammar
// with a direct-regular automaton, a table shell) for the caller to finalise
// and convert.
// `dynamic_normal_form` picks the grammar's normal form: the dynamic-GLR one,
// or the ordinary one for a template parser that has no LR road to fall back
// on (BALANCED): the dynamic-GLR form keeps the reflexive unit rules that
// re-expanded nullable terminals give under a repeat, and the template
// characterization refuses them as reduction cycles.
// `kept_lexer_dfas`: the tokenizer lane may use the lexer's kept
// single-expression DFAs; FAST_BUILD's road asks for it, where one process
// compiles many small grammars that share their terminals.
// `composition_summary`: the table's analysis also gives the composition
// grammar's summary, left in the result for
// `take_composition_grammar_summary` (the bounded road stores it).
// `handed_table`: an earlier attempt's table (table_handover.h), copied
// instead of a build when it serves this compile's analysis, construction
// and settings; released by the table lane either way.
Result<runtime::DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar,
                                                              const vocab::Vocab& vocab,
                                                              glr::GlrTableConstruction construction,
                                                              bool finalize_runtime,
                                                              runtime::DynamicParserBackend backend,
                                                              bool dynamic_normal_form = true,
                                                              bool kept_lexer_dfas = false,
                                                              bool composition_summary = false,
                                                              std::shared_ptr<const HandedGlrTable> handed_table = nullptr);

// The grammar's special-token terminals as (terminal, token) pairs, sorted by
// token, then terminal.
std::vector<runtime::SpecialTokenTerminal> sorted_special_token_terminals(const grammar::GrammarDef& grammar);

// The state-volume estimate of an expression (terminal_dwa/synthetic_plan.h).
using terminal_dwa::estimated_synthesis_state_volume;

}  // namespace quenlor::compiler
