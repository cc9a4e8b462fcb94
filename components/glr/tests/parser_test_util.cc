// Table building and the Earley reference of the parser tests.
#include "parser_test_util.h"

#include <cstdlib>

#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr::testing {

GLRTable build_table(const grammar::GrammarDef& def, const char* construction) {
  grammar::GrammarDef normalized = def;
  normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
  GLRTable table = [&] {
    const test_support::ScopedEnv chosen("QUENLOR_GLR_TABLE_CONSTRUCTION", construction);
    return GLRTable::build_executable_with_default_construction(normalized, GlrTableConstruction::ExperimentalCoreMerged);
  }();
  table.validate_structure("test");
  return table;
}

std::set<std::uint32_t> earley_next(const grammar::GrammarDef& def, std::uint32_t terminals,
                                    const std::vector<std::uint32_t>& prefix) {
  struct Item {
    std::size_t rule, dot, origin;
    auto operator<=>(const Item&) const = default;
  };
  std::vector<grammar::Rule> rules = def.rules;
  rules.push_back({0xFFFFFFF0u, {N(def.start)}});
  const std::size_t start_rule = rules.size() - 1;
  std::vector<std::set<Item>> sets(prefix.size() + 1);
  sets[0].insert({start_rule, 0, 0});
  for (std::size_t i = 0; i <= prefix.size(); ++i) {
    for (bool changed = true; changed;) {
      changed = false;
      for (const Item& item : std::vector<Item>(sets[i].begin(), sets[i].end())) {
        const grammar::Rule& rule = rules[item.rule];
        if (item.dot == rule.rhs.size()) {
          for (const Item& parent : std::vector<Item>(sets[item.origin].begin(), sets[item.origin].end())) {
            const grammar::Rule& pr = rules[parent.rule];
            if (parent.dot < pr.rhs.size() && pr.rhs[parent.dot] == N(rule.lhs)) {
              changed |= sets[i].insert({parent.rule, parent.dot + 1, parent.origin}).second;
            }
          }
        } else if (rule.rhs[item.dot].is_nonterminal()) {
          for (std::size_t r = 0; r < rules.size(); ++r) {
            if (rules[r].lhs == rule.rhs[item.dot].id) changed |= sets[i].insert({r, 0, i}).second;
          }
        } else if (i < prefix.size() && rule.rhs[item.dot].id == prefix[i]) {
          sets[i + 1].insert({item.rule, item.dot + 1, item.origin});
        }
      }
    }
  }
  std::set<std::uint32_t> next;
  for (const Item& item : sets.back()) {
    const grammar::Rule& rule = rules[item.rule];
    if (item.dot < rule.rhs.size() && rule.rhs[item.dot].is_terminal()) next.insert(rule.rhs[item.dot].id);
  }
  if (sets.back().count({start_rule, 1, 0})) next.insert(terminals);
  return next;
}

}  // namespace quenlor::glr::testing
