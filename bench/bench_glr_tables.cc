// Parse-table construction benchmark: builds the tables of a JSON grammar and
// of a C-like expression grammar (both written out as flat grammars here)
// under each construction policy, with unit-reduction inlining on and off,
// and prints one line per build with the median time over the repetitions
// and the resulting state count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/table/build.h"

namespace {

using quenlor::grammar::GrammarDef;
using quenlor::grammar::Rule;
using quenlor::grammar::Symbol;

// Builds a flat grammar from rules written with names: a name that is a
// terminal literal is a terminal, any other is a nonterminal.
class GrammarBuilder {
 public:
  explicit GrammarBuilder(std::vector<std::string> terminals) {
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      terminal_ids_[terminals[i]] = static_cast<std::uint32_t>(i);
      def_.terminals.push_back(quenlor::grammar::Terminal::literal(static_cast<std::uint32_t>(i), terminals[i]));
    }
  }
  GrammarBuilder& rule(const std::string& lhs, const std::vector<std::string>& rhs) {
    Rule r{nonterminal(lhs), {}};
    for (const std::string& name : rhs) {
      auto t = terminal_ids_.find(name);
      r.rhs.push_back(t != terminal_ids_.end() ? Symbol::terminal(t->second) : Symbol::nonterminal(nonterminal(name)));
    }
    def_.rules.push_back(std::move(r));
    return *this;
  }
  GrammarDef finish(const std::string& start) {
    def_.start = nonterminal(start);
    return def_;
  }

 private:
  std::uint32_t nonterminal(const std::string& name) {
    auto [it, inserted] = nonterminal_ids_.try_emplace(name, static_cast<std::uint32_t>(nonterminal_ids_.size()));
    if (inserted) def_.nonterminal_names[it->second] = name;
    return it->second;
  }
  GrammarDef def_;
  std::map<std::string, std::uint32_t> terminal_ids_;
  std::map<std::string, std::uint32_t> nonterminal_ids_;
};

GrammarDef json_grammar() {
  GrammarBuilder b({"{", "}", "[", "]", ":", ",", "STRING", "NUMBER", "true", "false", "null", "WS"});
  b.rule("json", {"ws", "value", "ws"});
  b.rule("ws", {}).rule("ws", {"ws", "WS"});
  for (const char* scalar : {"STRING", "NUMBER", "true", "false", "null"}) b.rule("value", {scalar});
  b.rule("value", {"object"}).rule("value", {"array"});
  b.rule("object", {"{", "ws", "}"}).rule("object", {"{", "members", "}"});
  b.rule("members", {"member"}).rule("members", {"members", ",", "member"});
  b.rule("member", {"ws", "STRING", "ws", ":", "ws", "value", "ws"});
  b.rule("array", {"[", "ws", "]"}).rule("array", {"[", "elements", "]"});
  b.rule("elements", {"element"}).rule("elements", {"elements", ",", "element"});
  b.rule("element", {"ws", "value", "ws"});
  return b.finish("json");
}

GrammarDef c_expression_grammar() {
  GrammarBuilder b({"ID", "NUM", "STR", "(", ")", "[", "]", ".", "->", "++", "--", "!", "~", "*", "/", "%", "+",
                    "-", "<<", ">>", "<", ">", "<=", ">=", "==", "!=", "&", "^", "|", "&&", "||", "?", ":", "=",
                    "+=", "-=", "*=", "/=", ",", "sizeof", "&addr"});
  b.rule("expr", {"assign"}).rule("expr", {"expr", ",", "assign"});
  b.rule("assign", {"cond"});
  for (const char* op : {"=", "+=", "-=", "*=", "/="}) b.rule("assign", {"unary", op, "assign"});
  b.rule("cond", {"lor"}).rule("cond", {"lor", "?", "expr", ":", "cond"});
  const std::vector<std::pair<std::string, std::vector<std::string>>> levels = {
      {"lor", {"||"}},  {"land", {"&&"}},       {"bor", {"|"}},           {"bxor", {"^"}},      {"band", {"&"}},
      {"eq", {"==", "!="}}, {"rel", {"<", ">", "<=", ">="}}, {"shift", {"<<", ">>"}}, {"add", {"+", "-"}},
      {"mul", {"*", "/", "%"}}};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string& level = levels[i].first;
    const std::string next = i + 1 < levels.size() ? levels[i + 1].first : "cast";
    b.rule(level, {next});
    for (const std::string& op : levels[i].second) b.rule(level, {level, op, next});
  }
  b.rule("cast", {"unary"}).rule("cast", {"(", "ID", ")", "cast"});
  b.rule("unary", {"postfix"});
  for (const char* op : {"++", "--"}) b.rule("unary", {op, "unary"});
  for (const char* op : {"&addr", "*", "+", "-", "~", "!"}) b.rule("unary", {op, "cast"});
  b.rule("unary", {"sizeof", "unary"}).rule("unary", {"sizeof", "(", "ID", ")"});
  b.rule("postfix", {"primary"});
  b.rule("postfix", {"postfix", "[", "expr", "]"});
  b.rule("postfix", {"postfix", "(", ")"}).rule("postfix", {"postfix", "(", "args", ")"});
  b.rule("postfix", {"postfix", ".", "ID"}).rule("postfix", {"postfix", "->", "ID"});
  b.rule("postfix", {"postfix", "++"}).rule("postfix", {"postfix", "--"});
  b.rule("args", {"assign"}).rule("args", {"args", ",", "assign"});
  for (const char* atom : {"ID", "NUM", "STR"}) b.rule("primary", {atom});
  b.rule("primary", {"(", "expr", ")"});
  return b.finish("expr");
}

struct Policy {
  const char* name;
  const char* override_value;
  quenlor::glr::GlrTableConstruction construction;
};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::vector<std::pair<const char*, GrammarDef>> grammars = {{"json", json_grammar()},
                                                                    {"c_expression", c_expression_grammar()}};
  const std::vector<Policy> policies = {
      {"LegacyRowBisim", "legacy", quenlor::glr::GlrTableConstruction::LegacyRowBisim},
      {"Lalr", "lalr", quenlor::glr::GlrTableConstruction::Lalr},
      {"ExperimentalCoreMerged", "core-lac", quenlor::glr::GlrTableConstruction::ExperimentalCoreMerged}};
  for (const auto& [name, source] : grammars) {
    GrammarDef grammar = source;
    quenlor::glr::normalize_dynamic_glr_grammar(grammar.rules, grammar.start);
    const auto analyzed = quenlor::glr::AnalyzedGrammar::from_grammar_def(grammar);
    for (const Policy& policy : policies) {
      for (const bool inlining : {true, false}) {
        setenv("QUENLOR_GLR_TABLE_CONSTRUCTION", policy.override_value, 1);
        if (inlining) {
          unsetenv("QUENLOR_DISABLE_UNIT_REDUCTION_INLINING");
        } else {
          setenv("QUENLOR_DISABLE_UNIT_REDUCTION_INLINING", "1", 1);
        }
        std::vector<double> ms;
        std::uint32_t states = 0;
        for (int i = 0; i < repetitions; ++i) {
          const auto start = std::chrono::steady_clock::now();
          const quenlor::glr::GLRTable table =
              quenlor::glr::build_table_with_direct_regular_policy(analyzed, policy.construction, false);
          ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          states = table.num_states;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("grammar=%s rules=%zu terminals=%u policy=%s inlining=%s states=%u median_ms=%.3f min_ms=%.3f\n",
                    name, grammar.rules.size(), analyzed.num_terminals, policy.name, inlining ? "on" : "off", states,
                    ms[ms.size() / 2], ms.front());
      }
    }
    unsetenv("QUENLOR_DISABLE_UNIT_REDUCTION_INLINING");
    unsetenv("QUENLOR_GLR_TABLE_CONSTRUCTION");
  }
  return 0;
}
