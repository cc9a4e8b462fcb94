// The symbol table of one QLOR scope and the name helpers of flattening.
//
// Definitions are scope-local: a body sees only the names declared in its
// own scope. The table records each declared name's kind and refuses the
// inconsistent declarations (one name with two kinds, an external terminal
// inside a terminal body, a start that is undefined or internal).
#include "quenlor/grammar/expr_walk.h"
#include "grammar/qlor/lowering.h"

namespace quenlor::grammar::qlor {

SymbolTable scope_symbol_kinds(const ParsedQlorScope& scope, const std::string& label) {
  SymbolTable table;
  for (const NamedRule& rule : scope.rules) {
    const ScopedSymbolKind kind = !rule.is_terminal ? ScopedSymbolKind::Nonterminal
                                  : rule.is_internal ? ScopedSymbolKind::InternalTerminal
                                                     : ScopedSymbolKind::EmittingTerminal;
    auto [it, inserted] = table.emplace(rule.name, kind);
    if (!inserted && it->second != kind) fail("definition '" + rule.name + "' has conflicting kinds in " + label);
  }
  for (const ParsedExternalTerminal& external : scope.external_terminals) {
    if (!table.emplace(external.name, ScopedSymbolKind::ExternalTerminal).second) {
      fail("duplicate definition '" + external.name + "' in " + label);
    }
  }
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (!table.emplace(sub.name, ScopedSymbolKind::Subgrammar).second) {
      fail("subgrammar '" + sub.name + "' conflicts with another definition in " + label);
    }
  }
  for (const NamedRule& rule : scope.rules) {
    if (!rule.is_terminal) continue;
    for (const ParsedExternalTerminal& external : scope.external_terminals) {
      if (grammar_expr_contains_ref(rule.expr, external.name)) {
        fail("external terminal '" + external.name + "' cannot be referenced from terminal body '" + rule.name +
             "' in " + label);
      }
    }
  }
  auto start = table.find(scope.start);
  if (start == table.end()) fail("start '" + scope.start + "' is not defined in " + label + "; definitions are scope-local");
  if (start->second == ScopedSymbolKind::InternalTerminal) {
    fail("start '" + scope.start + "' in " + label + " is an internal terminal");
  }
  return table;
}

std::string fresh_local_name(NameSet& used, const std::string& base) {
  if (used.insert(base).second) return base;
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (used.insert(candidate).second) return candidate;
  }
}

bool grammar_expr_contains_ref(const GrammarExpr& expr, const std::string& name) {
  return any_ref_name(expr, [&](const std::string& ref) { return ref == name; });
}

}  // namespace quenlor::grammar::qlor
