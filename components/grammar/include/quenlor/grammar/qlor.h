// QLOR grammar text to the named grammar: the entry points of the QLOR
// front end.
//
// QLOR text comes in two dialects (legacy, and the `qlor 1;` dialect) and may
// nest scopes (`subgrammar NAME = { ... };`) and declare open slots:
// `extern token NAME;` (v1 only; bound here to one or more model token ids)
// and `extern grammar NAME;` (replaced by a caller's named grammar, or given a
// placeholder token id that a later composition fills). Names that callers
// pass in or receive are qualified by their enclosing blocks: `outer::name`.
//
// Every operation is a pure function of its arguments; the caller's named
// grammars are only read (copied). A failure is the component's
// `Error::GrammarParse` with the front end's fixed message. Broken internal
// invariants and resource limits raise their exceptions
// (InternalInvariantViolation, CompilationResourceLimit).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar {

// Binds `extern token NAME;` (qualified name) to model token ids.
struct ExternalTerminalBinding {
  std::string name;
  std::vector<std::uint32_t> token_ids;
};

// Replaces `extern grammar NAME;` (qualified name) by a named grammar.
struct NamedSubgrammarBinding {
  std::string name;
  NamedGrammar grammar;
};

struct QlorExternalDeclarations {
  std::vector<std::string> terminal_names;    // every `extern token`, qualified
  std::vector<std::string> subgrammar_names;  // every `extern grammar`, qualified
};

// One `extern grammar` occurrence and the token id that stands for it.
struct ExternalSubgrammarPlaceholder {
  std::string name;  // qualified, e.g. "json::value"
  std::uint32_t token_id = 0;

  bool operator==(const ExternalSubgrammarPlaceholder&) const = default;
};

struct QlorWithExternalSubgrammars {
  NamedGrammar grammar;
  std::vector<ExternalSubgrammarPlaceholder> placeholders;  // flattening order
};

// A plain QLOR grammar. `extern grammar` anywhere is refused; an
// `extern token` fails for want of a binding.
Expected<NamedGrammar, Error> from_qlor(std::string_view text);

// The same with `extern token` declarations bound. Every declared external
// terminal needs exactly one binding, and every binding a declaration.
Expected<NamedGrammar, Error> from_qlor_with_external_terminals(std::string_view text,
                                                                const std::vector<ExternalTerminalBinding>& terminals);

// Every `extern grammar` is replaced by the bound named grammar; every
// binding must be used.
Expected<NamedGrammar, Error> from_qlor_with_named_subgrammars_and_external_terminals(
    std::string_view text, const std::vector<NamedSubgrammarBinding>& subgrammars,
    const std::vector<ExternalTerminalBinding>& terminals);

// Every `extern grammar` gets a fresh placeholder token id: ascending in
// declaration order, starting at `first_candidate`, never in `ids_in_use`
// nor a special token of the grammar.
Expected<QlorWithExternalSubgrammars, Error> from_qlor_with_bindings_and_external_subgrammars(
    std::string_view text, std::uint32_t first_candidate, std::span<const std::uint32_t> ids_in_use,
    const std::vector<ExternalTerminalBinding>& terminals);

// The qualified names of all open slots, after checking every scope's
// declarations.
Expected<QlorExternalDeclarations, Error> external_declarations(std::string_view text);

// Every `@token(N)` id of the text, strictly ascending.
Expected<std::vector<std::uint32_t>, Error> special_token_ids(std::string_view text);

}  // namespace quenlor::grammar
