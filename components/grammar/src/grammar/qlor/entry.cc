// The QLOR entry points: text to named grammar, with the open slots bound.
//
// Each entry lexes and parses the text, binds what belongs to no single
// scope (external terminals to token ids; external grammars to the caller's
// named grammars or to fresh placeholder token ids), then lowers the root
// scope. Names exchanged with callers are qualified by their enclosing
// blocks (`outer::inner::name`); the binding checks report the
// alphabetically first offending name so that messages do not depend on the
// order of the caller's lists beyond what each check states.
#include <algorithm>
#include <set>

#include "quenlor/grammar/expr_walk.h"
#include "grammar/qlor/lowering.h"
#include "import/front_end_text.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/grammar/right_linear.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar {
namespace qlor {
namespace {

constexpr std::size_t kMaxInlineSubgrammarDepth = 64;

std::string quoted(const std::string& name) { return debug_quote(name); }

std::string qualify(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "::" + name;
}

ParsedQlorScope parse_root(std::string_view text) {
  auto root = parse_qlor_scope(text);
  if (!root) fail(std::move(root.error()));
  return std::move(*root);
}

template <typename F>
auto run(F&& body) -> Expected<decltype(body()), Error> {
  try {
    return body();
  } catch (QlorFailure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
}

bool contains_external_subgrammar(const ParsedSubgrammar& sub) {
  if (sub.is_external()) return true;
  for (const ParsedSubgrammar& inner : (*sub.scope)->subgrammars) {
    if (contains_external_subgrammar(inner)) return true;
  }
  return false;
}

void collect_external_terminal_names(const ParsedQlorScope& scope, const std::string& prefix,
                                     std::vector<std::string>& out) {
  for (const ParsedExternalTerminal& external : scope.external_terminals) out.push_back(qualify(prefix, external.name));
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (!sub.is_external()) collect_external_terminal_names(**sub.scope, qualify(prefix, sub.name), out);
  }
}

void collect_external_subgrammar_names(const ParsedQlorScope& scope, const std::string& prefix,
                                       std::vector<std::string>& out) {
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (sub.is_external()) {
      out.push_back(qualify(prefix, sub.name));
    } else {
      collect_external_subgrammar_names(**sub.scope, qualify(prefix, sub.name), out);
    }
  }
}

void assign_external_terminals(ParsedQlorScope& scope, const std::string& prefix,
                               const std::map<std::string, std::vector<std::uint32_t>>& bound) {
  for (ParsedExternalTerminal& external : scope.external_terminals) {
    external.token_ids = bound.at(qualify(prefix, external.name));
  }
  for (ParsedSubgrammar& sub : scope.subgrammars) {
    if (!sub.is_external()) assign_external_terminals(**sub.scope, qualify(prefix, sub.name), bound);
  }
}

void bind_external_terminals(ParsedQlorScope& root, const std::vector<ExternalTerminalBinding>& bindings) {
  std::vector<std::string> declared_list;
  collect_external_terminal_names(root, "", declared_list);
  std::set<std::string> declared;
  for (const std::string& name : declared_list) {
    if (!declared.insert(name).second) fail("external terminal " + quoted(name) + " is declared more than once");
  }

  std::map<std::string, std::vector<std::uint32_t>> bound;
  for (const ExternalTerminalBinding& binding : bindings) {
    if (bound.contains(binding.name)) {
      fail("external terminal binding " + quoted(binding.name) + " was supplied more than once");
    }
    if (binding.token_ids.empty()) {
      fail("external terminal binding " + quoted(binding.name) + " must contain at least one token ID");
    }
    std::vector<std::uint32_t> ids = binding.token_ids;
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
      fail("external terminal binding " + quoted(binding.name) + " contains a duplicate token ID");
    }
    bound.emplace(binding.name, std::move(ids));
  }
  for (const auto& [name, ids] : bound) {
    if (!declared.contains(name)) fail("exact-token binding was supplied for unknown external terminal " + quoted(name));
  }
  for (const std::string& name : declared) {
    if (!bound.contains(name)) {
      fail("QLOR declares external terminal " + quoted(name) + ", but no exact-token binding was supplied");
    }
  }
  assign_external_terminals(root, "", bound);
}

ParsedQlorScope inline_replacement_scope(const NamedGrammar& grammar) {
  ParsedQlorScope scope;
  for (const NamedRule& rule : grammar.rules) {
    // Caller grammars feed the same recursive walks as parsed text.
    if (std::string problem = text::rule_depth_problem(rule.name, rule.expr); !problem.empty()) fail(std::move(problem));
  }
  scope.rules = grammar.rules;
  scope.start = grammar.start;
  scope.ignore = grammar.ignore;
  scope.catch_all_lexer_group = grammar.catch_all_lexer_partition;
  scope.terminal_lexer_groups = grammar.terminal_lexer_partitions;
  scope.literal_lexer_groups = grammar.literal_lexer_partitions;
  return scope;
}

void bind_inline_subgrammars(ParsedQlorScope& scope, const std::string& prefix,
                             const std::map<std::string, const NamedGrammar*>& lookup, std::set<std::string>& used,
                             std::size_t depth) {
  if (depth > kMaxInlineSubgrammarDepth) fail("inline subgrammar nesting exceeded the maximum supported depth");
  for (ParsedSubgrammar& sub : scope.subgrammars) {
    const std::string q = qualify(prefix, sub.name);
    if (sub.is_external()) {
      auto it = lookup.find(q);
      if (it == lookup.end()) fail("external subgrammar " + quoted(q) + " has no inline binding");
      ParsedQlorScope replacement = inline_replacement_scope(*it->second);
      used.insert(q);
      bind_inline_subgrammars(replacement, q, lookup, used, depth + 1);
      sub.scope = Box<ParsedQlorScope>(std::move(replacement));
    } else {
      bind_inline_subgrammars(**sub.scope, q, lookup, used, depth + 1);
    }
  }
}

void collect_expr_special_token_ids(const GrammarExpr& expr, std::set<std::uint32_t>& ids) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (const auto* special = e->as<GrammarExpr::SpecialToken>()) {
      ids.insert(special->token_ids.begin(), special->token_ids.end());
    }
    for_each_child(*e, true, [&](const GrammarExpr& child) { stack.push_back(&child); });
  }
}

void collect_scope_special_token_ids(const ParsedQlorScope& scope, std::set<std::uint32_t>& ids) {
  for (const NamedRule& rule : scope.rules) collect_expr_special_token_ids(rule.expr, ids);
  for (const ParsedExternalTerminal& external : scope.external_terminals) {
    ids.insert(external.token_ids.begin(), external.token_ids.end());
  }
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (!sub.is_external()) collect_scope_special_token_ids(**sub.scope, ids);
  }
}

// The smallest id at or above `start` that is not in `used`.
std::uint32_t next_free_token_id(const std::set<std::uint32_t>& used, std::uint32_t start) {
  std::uint32_t i = start;
  for (auto it = used.lower_bound(start); it != used.end() && *it == i; ++it) {
    if (i == UINT32_MAX) fail("no token ID is available for an external subgrammar placeholder");
    ++i;
  }
  return i;
}

void validate_scope_for_v1_format(const ParsedQlorScope& scope, const std::string& label) {
  scope_symbol_kinds(scope, label);
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (!sub.is_external()) validate_scope_for_v1_format(**sub.scope, label + "::" + sub.name);
  }
}

NamedGrammar from_qlor_bound(std::string_view text, const std::vector<ExternalTerminalBinding>& terminals) {
  ParsedQlorScope root = parse_root(text);
  for (const ParsedSubgrammar& sub : root.subgrammars) {
    if (contains_external_subgrammar(sub)) {
      fail("external subgrammars require from_qlor_with_external_subgrammars and explicit bindings");
    }
  }
  bind_external_terminals(root, terminals);
  return lower_parsed_grammar(std::move(root), {}).grammar;
}

}  // namespace
}  // namespace qlor

Expected<NamedGrammar, Error> from_qlor(std::string_view text) {
  using namespace qlor;
  return run([&] {
    NamedGrammar grammar = from_qlor_bound(text, {});
    compress_front_end_grammar(grammar);
    return grammar;
  });
}

Expected<NamedGrammar, Error> from_qlor_with_external_terminals(std::string_view text,
                                                                const std::vector<ExternalTerminalBinding>& terminals) {
  using namespace qlor;
  return run([&] { return from_qlor_bound(text, terminals); });
}

Expected<NamedGrammar, Error> from_qlor_with_named_subgrammars_and_external_terminals(
    std::string_view text, const std::vector<NamedSubgrammarBinding>& subgrammars,
    const std::vector<ExternalTerminalBinding>& terminals) {
  using namespace qlor;
  return run([&] {
    std::map<std::string, const NamedGrammar*> lookup;
    for (const NamedSubgrammarBinding& binding : subgrammars) {
      if (!lookup.emplace(binding.name, &binding.grammar).second) {
        qlor::fail("inline subgrammar binding " + quoted(binding.name) + " was supplied more than once");
      }
    }
    ParsedQlorScope root = parse_root(text);
    std::set<std::string> used;
    bind_inline_subgrammars(root, "", lookup, used, 0);
    for (const auto& [name, grammar] : lookup) {
      if (!used.contains(name)) {
        qlor::fail("inline subgrammar binding " + quoted(name) + " did not match any external grammar occurrence");
      }
    }
    bind_external_terminals(root, terminals);
    QlorWithExternalSubgrammars lowered = lower_parsed_grammar(std::move(root), {});
    if (!lowered.placeholders.empty()) qlor::fail("typed inline replacement left an unbound external placeholder");
    return std::move(lowered.grammar);
  });
}

Expected<QlorWithExternalSubgrammars, Error> from_qlor_with_bindings_and_external_subgrammars(
    std::string_view text, std::uint32_t first_candidate, std::span<const std::uint32_t> ids_in_use,
    const std::vector<ExternalTerminalBinding>& terminals) {
  using namespace qlor;
  return run([&] {
    ParsedQlorScope root = parse_root(text);
    bind_external_terminals(root, terminals);
    std::set<std::uint32_t> used(ids_in_use.begin(), ids_in_use.end());
    collect_scope_special_token_ids(root, used);
    std::vector<std::string> names;
    collect_external_subgrammar_names(root, "", names);
    PlaceholderTokens placeholders;
    std::uint32_t candidate = first_candidate;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::uint32_t id = next_free_token_id(used, candidate);
      used.insert(id);
      placeholders[names[i]] = id;
      if (i + 1 < names.size()) {
        if (id == UINT32_MAX) qlor::fail("no token ID is available for another external subgrammar placeholder");
        candidate = id + 1;
      }
    }
    return lower_parsed_grammar(std::move(root), placeholders);
  });
}

Expected<QlorExternalDeclarations, Error> external_declarations(std::string_view text) {
  using namespace qlor;
  return run([&] {
    ParsedQlorScope root = parse_root(text);
    validate_scope_for_v1_format(root, "grammar");
    QlorExternalDeclarations declarations;
    collect_external_terminal_names(root, "", declarations.terminal_names);
    collect_external_subgrammar_names(root, "", declarations.subgrammar_names);
    return declarations;
  });
}

Expected<std::vector<std::uint32_t>, Error> special_token_ids(std::string_view text) {
  using namespace qlor;
  return run([&] {
    ParsedQlorScope root = parse_root(text);
    std::set<std::uint32_t> ids;
    collect_scope_special_token_ids(root, ids);
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
  });
}

}  // namespace quenlor::grammar
