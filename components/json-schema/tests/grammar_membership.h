// Membership of a text in a lowered grammar, by brute force: every terminal
// is compiled to its own DFA and matched on every span of the text, then the
// spans each nonterminal derives are grown to a fixed point. Lexing is not
// modelled (any split of the text into terminal matches counts), which
// agrees with the real lexer on the fixed JSON layout these grammars write.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::json_schema::testing {

// The DFA of `expr`, intersections and exclusions compiled first.
inline lexer::DFA compile_expr(const lexer::Expr& expr) {
  lexer::NestedGroupOpCache cache;
  return lexer::compile_single_expr_dfa(lexer::materialize_nested_group_ops(expr, cache));
}

// Whether `dfa` matches all of `text`.
inline bool dfa_matches(const lexer::DFA& dfa, std::string_view text) {
  std::uint32_t state = 0;
  for (char c : text) {
    auto next = dfa.step(state, static_cast<std::uint8_t>(c));
    if (!next) return false;
    state = *next;
  }
  return dfa.states()[state].finalizers.contains(0);
}

// Whether `expr` matches all of `text`.
inline bool expr_matches(const lexer::Expr& expr, std::string_view text) { return dfa_matches(compile_expr(expr), text); }

inline lexer::Expr terminal_expr(const grammar::Terminal& t) {
  if (const auto* l = t.as<grammar::Terminal::Literal>()) return lexer::Expr::u8seq(l->bytes);
  if (const auto* p = t.as<grammar::Terminal::Pattern>()) return lexer::parse_regex(p->pattern, p->utf8);
  if (const auto* e = t.as<grammar::Terminal::Expr>()) return e->expr;
  return lexer::Expr::choice({});
}

class Membership {
 public:
  explicit Membership(const grammar::GrammarDef& def) : def_(def) {
    for (const grammar::Terminal& t : def.terminals) dfas_[t.id()] = compile_expr(terminal_expr(t));
  }

  bool accepts(std::string_view text) const {
    const std::size_t n = text.size();
    // term_ends[t][i]: ends of matches of terminal t starting at i.
    std::map<std::uint32_t, std::vector<std::set<std::size_t>>> term_ends;
    for (const auto& [id, dfa] : dfas_) {
      auto& ends = term_ends[id];
      ends.resize(n + 1);
      for (std::size_t i = 0; i <= n; ++i) {
        std::uint32_t state = 0;
        if (dfa.states()[state].finalizers.contains(0)) ends[i].insert(i);
        for (std::size_t j = i; j < n; ++j) {
          auto next = dfa.step(state, static_cast<std::uint8_t>(text[j]));
          if (!next) break;
          state = *next;
          if (dfa.states()[state].finalizers.contains(0)) ends[i].insert(j + 1);
        }
      }
    }
    std::map<std::uint32_t, std::vector<std::set<std::size_t>>> nt_ends;
    auto ends_of = [&](const grammar::Symbol& s, std::size_t i) -> const std::set<std::size_t>& {
      static const std::set<std::size_t> none;
      auto& table = s.is_terminal() ? term_ends : nt_ends;
      auto it = table.find(s.id);
      return it == table.end() ? none : it->second[i];
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (const grammar::Rule& rule : def_.rules) {
        auto& row = nt_ends[rule.lhs];
        row.resize(n + 1);
        for (std::size_t i = 0; i <= n; ++i) {
          std::set<std::size_t> at{i};
          for (const grammar::Symbol& s : rule.rhs) {
            std::set<std::size_t> next;
            for (std::size_t p : at) {
              const auto& e = ends_of(s, p);
              next.insert(e.begin(), e.end());
            }
            at = std::move(next);
            if (at.empty()) break;
          }
          for (std::size_t j : at) changed |= nt_ends[rule.lhs][i].insert(j).second;
        }
      }
    }
    auto it = nt_ends.find(def_.start);
    return it != nt_ends.end() && it->second[0].contains(n);
  }

 private:
  const grammar::GrammarDef& def_;
  std::map<std::uint32_t, lexer::DFA> dfas_;
};

// One row of a language table: a schema, texts its grammar accepts and texts
// it refuses.
struct LanguageCase {
  std::string schema;
  std::vector<std::string> accepted, refused;
};

// Lowers `g` and checks that it accepts every text of `accepted` and none of
// `refused`; `schema` names the case in failures.
inline void expect_membership(const grammar::NamedGrammar& g, const std::string& schema,
                              const std::vector<std::string>& accepted, const std::vector<std::string>& refused) {
  auto def = grammar::lower(g);
  ASSERT_TRUE(def.has_value()) << schema << ": " << def.error().message();
  const Membership m(*def);
  for (const std::string& text : accepted) EXPECT_TRUE(m.accepts(text)) << schema << " should accept " << text;
  for (const std::string& text : refused) EXPECT_FALSE(m.accepts(text)) << schema << " should refuse " << text;
}

}  // namespace quenlor::json_schema::testing
