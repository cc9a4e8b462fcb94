// Grammar sources into static constraints: the static import road.
//
// A source is parsed with its front end, factored, given the end-token choice
// and lowered to a flat `GrammarDef` (`lower_factored_named_grammar`); the
// static compile driver turns that into one `Constraint`, and its broken
// invariants and exhausted limits come back as errors (InternalInvariant,
// and Compilation "resource limit exceeded: ..."). JSON Schema sources take
// the front end's static lowering and, when asked, run whole inside the
// certification pool; a QLOR source's external subgrammars get placeholder
// tokens and stay open as late-grammar slots. Everything runs on the calling
// thread and keeps no state; only the compile fans out to its pools. The
// result is new and owned by the caller.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/error.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {

// The static road from source text. `label` names the source kind on the
// compile summary line, printed (with the import time) when
// QUENLOR_PROFILE_COMPILE_SUMMARY or QUENLOR_PROFILE_COMPILE_TOP is on; the
// former also frames the whole road as the import phase
// "compile_from_source".
Result<runtime::Constraint> compile_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                std::string_view label, glr::GlrTableConstruction construction,
                                                ParseFunction parse, TransformFunction transform,
                                                std::span<const std::uint32_t> end_tokens);
// The same from a parsed grammar, without import phase lines.
Result<runtime::Constraint> compile_from_named_grammar(grammar::NamedGrammar grammar, const vocab::Vocab& vocab,
                                                       std::string_view label,
                                                       glr::GlrTableConstruction construction,
                                                       std::span<const std::uint32_t> end_tokens);

// JSON Schema text lowered for the static road, with the import phases
// "parse_json" and "schema_to_named_grammar" (the latter ends even when the
// lowering fails); under QUENLOR_PROFILE_DYNAMIC_TOP also the
// "[quenlor/profile][json_parse_top]" line of both timings.
Result<grammar::NamedGrammar> parse_json_schema_to_named(std::string_view source);

// The static road of a JSON Schema source: its static lowering, preparation
// and LegacyRowBisim tables. With QUENLOR_TI_PARALLEL_WHOLE_COMPILE on and a
// certification pool present, the whole road runs as one job of that pool
// while the caller waits.
Result<runtime::Constraint> compile_json_schema_static(std::string_view source, const vocab::Vocab& vocab,
                                                       std::span<const std::uint32_t> end_tokens);

// A QLOR source compiled statically with its `extern token` bindings; every
// `extern grammar` gets a placeholder token id (none of `end_tokens`) and
// stays open as a late-grammar slot of the result, in declaration order.
// The slots named in `without_sentence` match nothing: the rules reaching
// them are dropped. Every other slot, and each token binding of `open_tokens`
// (placeholders of unbound external tokens), keeps its terminal even when
// no sentence reaches it.
Result<runtime::Constraint> compile_static_qlor_with_open_subgrammars(
    const vocab::Vocab& vocab, std::string_view source, std::span<const std::uint32_t> end_tokens,
    const std::vector<grammar::ExternalTerminalBinding>& token_bindings,
    const std::set<std::string, std::less<>>& without_sentence = {},
    const std::set<std::uint32_t>& open_tokens = {});

}  // namespace quenlor::compiler
