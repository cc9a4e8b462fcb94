// Grammar sources into dynamic constraints: the front-end adapters, the
// end-token start rule, the split into start alternatives and the dynamic
// import roads.
//
// Each road parses the source with one front end, factors the named grammar,
// splits it into start alternatives where a regular region allows it, adds
// the end-token choice to every alternative, lowers each to a flat
// `GrammarDef` and compiles it with the dynamic driver; the compiled
// alternatives join into one `DynamicConstraint` in order. Everything here
// runs on the calling thread and keeps no state; the compile pipeline fans
// out to its own pools. Failures come back as `Error`s: front-end and
// lowering failures of kind GrammarParse, compile failures as the pipeline
// gives them (broken invariants caught into InternalInvariant errors).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/dynamic_constraint.h"

namespace quenlor::json_schema {
struct ImportError;
}  // namespace quenlor::json_schema

namespace quenlor::compiler {

// A JSON Schema import error as the compile entry's error: a Compilation
// error stays one, anything else is a GrammarParse error.
Error from_import_error(json_schema::ImportError error);

using ParseFunction = Result<grammar::NamedGrammar> (*)(std::string_view source);
// Changes the factored grammar in place; an error ends the import.
using TransformFunction = std::optional<Error> (*)(grammar::NamedGrammar& grammar);

// The front-end adapters: the front end's grammar error becomes a
// GrammarParse error with the same message.
Result<grammar::NamedGrammar> parse_ebnf_to_named(std::string_view source);
Result<grammar::NamedGrammar> parse_lark_to_named(std::string_view source);
Result<grammar::NamedGrammar> parse_qlor_to_named(std::string_view source);
// JSON Schema text lowered for the dynamic roads; a schema the front end
// refuses is a GrammarParse error, a keyword family whose lowering is not
// built yet a Compilation error.
Result<grammar::NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view source);
// The preparation of an imported JSON Schema grammar, run after factoring.
std::optional<Error> prepare_json_schema_named(grammar::NamedGrammar& grammar);

// Appends the rule `__quenlor_start_with_end_token` (or the first free
// `..._N`, N from 2): the old start followed by the end token, or a choice of
// the distinct end tokens in ascending order; the grammar then starts there.
// No end tokens: nothing changes.
void append_end_token_choice(grammar::NamedGrammar& grammar, std::span<const std::uint32_t> end_tokens);

using NamedAlternatives = std::vector<grammar::NamedGrammar>;

Result<NamedAlternatives> dynamic_named_alternatives(std::string_view source, ParseFunction parse,
                                                     TransformFunction transform,
                                                     std::span<const std::uint32_t> end_tokens);
Result<NamedAlternatives> dynamic_named_alternatives_from_named(grammar::NamedGrammar grammar,
                                                                TransformFunction transform,
                                                                std::span<const std::uint32_t> end_tokens);

// Every alternative lowered and compiled with runtime finalization on and
// the backend of `ordinary_dynamic`.
Result<runtime::DynamicConstraint> compile_dynamic_from_source(std::string_view source, const vocab::Vocab& vocab,
                                                               glr::GlrTableConstruction construction,
                                                               ParseFunction parse, TransformFunction transform,
                                                               std::span<const std::uint32_t> end_tokens);

// A grammar source compiled straight into its saved transfer artifact, with
// the call's compile time (source parse to the last alternative compiled and
// prepared) and serialize time (join and encoding), both saturating
// nanoseconds.
struct SerializedCompile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t compile_ns = 0;
  std::uint64_t serialize_ns = 0;
};

// Every alternative lowered and compiled without the run-time rebuild (the
// loader rebuilds), on the partition road when `vocab_partition`; then the
// parts the artifact carries are prepared (terminal observation classes)
// and the union is saved. Switches, each read at this call:
// QUENLOR_PROFILE_COMPILE_SUMMARY or QUENLOR_PROFILE_COMPILE_TOP prints the
// "[quenlor/profile][dynamic_serialized_source]" line; master provers are
// prepared unless QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS is off and
// QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS is not on, and
// QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS reports them;
// QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES (case-sensitive off words)
// decides the observation classes.
Result<SerializedCompile> compile_dynamic_serialized_from_source_profiled(
    std::string_view source, const vocab::Vocab& vocab, glr::GlrTableConstruction construction, ParseFunction parse,
    TransformFunction transform, std::span<const std::uint32_t> end_tokens, bool vocab_partition);

// A QLOR text's grammar with no external subgrammar or token takes the
// compression every text front end applies; one with any is left as read.
void compress_unbound_qlor(grammar::QlorWithExternalSubgrammars& parsed,
                           const std::vector<grammar::ExternalTerminalBinding>& token_bindings);

// The placeholders of the external subgrammars named in `without_sentence`
// (bound to grammars with no sentence) match nothing in the lowering, and
// their slots go with the rules that reached them. Every other placeholder
// of an external subgrammar, and each of `open_tokens` (the placeholders of
// unbound external tokens), keeps its terminal even when no sentence reaches
// it, so each declared open slot stays one to bind.
void mark_slots(grammar::QlorWithExternalSubgrammars& parsed,
                const std::set<std::string, std::less<>>& without_sentence,
                const std::set<std::uint32_t>& open_tokens);

// The first id a placeholder of an external subgrammar may take: the largest
// vocabulary id + 1 (0 for an empty vocabulary), or the smallest free id
// when the largest is 0xFFFFFFFF.
Result<std::uint32_t> first_external_placeholder_token_id(const vocab::Vocab& vocab);

// A QLOR source whose `extern grammar` slots stay open: each gets a
// placeholder token id, the grammar compiles for the dynamic engine and
// every constraint records a late-grammar slot per placeholder it carries.
// `extern token` declarations are bound by `token_bindings`. `backend` is
// the parser backend of the compile (a parent that compiled children join
// needs the template one). The slots named in `without_sentence` match
// nothing: the rules reaching them are dropped, but every other slot keeps
// its terminal (see `mark_slots`).
Result<runtime::DynamicConstraint> compile_dynamic_qlor_with_open_subgrammars(
    const vocab::Vocab& vocab, std::string_view source,
    const std::vector<grammar::ExternalTerminalBinding>& token_bindings, runtime::DynamicParserBackend backend,
    const std::set<std::string, std::less<>>& without_sentence = {});

}  // namespace quenlor::compiler
