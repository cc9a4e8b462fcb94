// The parse result of one QLOR scope: the whole text, or the body of one
// `subgrammar` block.
//
// The parser fills these records and checks no names; scope flattening and
// the lowering to the named grammar read them. A scope owns the scopes of its
// subgrammar blocks. The maps are ordered (bytewise) so that every walk over
// them is reproducible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::qlor {

struct ParsedQlorScope;

// `extern token NAME;`; the entry points fill `token_ids` when they bind it.
struct ParsedExternalTerminal {
  std::string name;
  std::vector<std::uint32_t> token_ids;
};

// A `subgrammar NAME = { ... };` block (scope present) or an
// `extern grammar NAME;` declaration (scope absent).
struct ParsedSubgrammar {
  std::string name;
  std::optional<Box<ParsedQlorScope>> scope;

  bool is_external() const { return !scope.has_value(); }
};

struct ParsedQlorScope {
  std::vector<NamedRule> rules;  // source order
  std::vector<ParsedExternalTerminal> external_terminals;
  std::vector<ParsedSubgrammar> subgrammars;  // blocks and extern grammars, source order
  std::string start;
  std::optional<std::string> ignore;
  std::map<std::string, std::string> terminal_lexer_groups;  // terminal name -> group
  std::map<std::string, std::string> literal_lexer_groups;   // literal bytes -> group
  std::optional<std::string> catch_all_lexer_group;          // the group listing `*`
  std::optional<std::string> literals_lexer_group;           // the group listing `@literals`
};

}  // namespace quenlor::grammar::qlor
