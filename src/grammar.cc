// Grammar descriptions: binding and the source resolution of the dynamic
// road.
#include "quenlor/grammar.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/grammar/right_linear.h"

namespace quenlor {
namespace {

const char* kind_word(const GrammarValue& value) {
  return std::holds_alternative<std::shared_ptr<const Grammar>>(value) ? "grammar" : "token";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<Grammar> Grammar::bind(std::string_view name, Grammar value) const {
  return bind_value(name, std::make_shared<const Grammar>(std::move(value)));
}
Result<Grammar> Grammar::bind(std::string_view name, ExactToken value) const {
  return bind_value(name, std::move(value));
}
Result<Grammar> Grammar::bind(std::string_view name, ExactTokens value) const {
  return bind_value(name, std::move(value));
}

Result<Grammar> Grammar::bind_value(std::string_view name, GrammarValue value) const {
  if (kind_ != GrammarSourceKind::Qlor) {
    return Unexpected(Error::compilation("external bindings require a QLOR parent grammar"));
  }
  auto declarations = grammar::external_declarations(source_);
  if (!declarations) return Unexpected(Error::grammar_parse(declarations.error().message()));
  const bool grammar_value = std::holds_alternative<std::shared_ptr<const Grammar>>(value);
  const std::vector<std::string>& expected_names =
      grammar_value ? declarations->subgrammar_names : declarations->terminal_names;
  const std::vector<std::string>& other_names =
      grammar_value ? declarations->terminal_names : declarations->subgrammar_names;
  const std::string expected = kind_word(value);
  const std::string other = grammar_value ? "token" : "grammar";
  if (!contains(expected_names, name)) {
    if (contains(other_names, name)) {
      return Unexpected(
          Error::compilation("external " + debug_quote(name) + " has kind " + other + ", not " + expected));
    }
    return Unexpected(Error::compilation("no external " + expected + " named " + debug_quote(name) + " is declared"));
  }
  if (bindings_.contains(std::string(name))) {
    return Unexpected(Error::compilation("external " + debug_quote(name) + " was bound more than once"));
  }
  Grammar bound = *this;
  bound.bindings_.emplace(std::string(name), std::move(value));
  return bound;
}

Result<grammar::NamedGrammar> Grammar::resolve_dynamic_source(const Vocab& vocab, bool nested) const {
  switch (kind_) {
    case GrammarSourceKind::Ebnf:
      return compiler::parse_ebnf_to_named(source_);
    case GrammarSourceKind::Lark:
      return compiler::parse_lark_to_named(source_);
    case GrammarSourceKind::JsonSchema: {
      Result<grammar::NamedGrammar> named = compiler::parse_json_schema_to_named_dynamic(source_);
      if (!named || !nested) return named;
      // A nested grammar is inlined into its parent as it is, so it arrives
      // factored and prepared; at the top level the dynamic road does both.
      grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(*named));
      if (std::optional<Error> failure = compiler::prepare_json_schema_named(factored)) {
        return Unexpected(std::move(*failure));
      }
      return factored;
    }
    case GrammarSourceKind::Qlor:
      break;
  }
  std::vector<grammar::NamedSubgrammarBinding> subgrammars;
  std::vector<grammar::ExternalTerminalBinding> terminals;
  for (const auto& [name, value] : bindings_) {
    if (const auto* nested_grammar = std::get_if<std::shared_ptr<const Grammar>>(&value)) {
      Result<grammar::NamedGrammar> resolved = (*nested_grammar)->resolve_dynamic_source(vocab, true);
      if (!resolved) return Unexpected(std::move(resolved.error()));
      subgrammars.push_back({name, std::move(*resolved)});
    } else if (const auto* token = std::get_if<ExactToken>(&value)) {
      if (!token->targets(vocab)) {
        return Unexpected(
            Error::compilation("external token " + debug_quote(name) + " was built for an incompatible vocabulary"));
      }
      terminals.push_back({name, {token->id()}});
    } else {
      const auto& tokens = std::get<ExactTokens>(value);
      if (!tokens.targets(vocab)) {
        return Unexpected(
            Error::compilation("external token " + debug_quote(name) + " was built for an incompatible vocabulary"));
      }
      terminals.push_back({name, tokens.ids()});
    }
  }
  auto named = grammar::from_qlor_with_named_subgrammars_and_external_terminals(source_, subgrammars, terminals);
  if (!named) return Unexpected(Error::grammar_parse(named.error().message()));
  // Bound values arrive as the compiles of their own fronts left them.
  if (bindings_.empty()) grammar::compress_front_end_grammar(*named);
  return std::move(*named);
}

}  // namespace quenlor
