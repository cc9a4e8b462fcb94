// Parser step benchmark: nanoseconds per terminal for a deterministic JSON
// document and for an ambiguous sum grammar (E -> E + E | a, 11, 101 and 201
// operands: the live stacks grow with the text), each parsed
// terminal by terminal from the start state with `advance_stacks_owned`,
// followed by the end-of-input test. The JSON text is tokenized by a small
// lexer here (whitespace skipped), so only the parser step is timed. Prints
// one line per grammar and table construction with the median over the
// repetitions and the number of paths of the final graph, and a line with
// the steps each road of the step delivered in one parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/parser/step.h"

namespace {

using quenlor::glr::GLRTable;
using quenlor::glr::ParserGss;
using quenlor::grammar::GrammarDef;
using quenlor::grammar::Rule;
using quenlor::grammar::Symbol;

// Rules written with names: a name listed as a terminal is one, any other a
// nonterminal; the first rule's left side is the start.
class GrammarBuilder {
 public:
  explicit GrammarBuilder(const std::vector<std::string>& terminals) {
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
  GrammarDef finish() {
    def_.start = 0;
    return def_;
  }
  std::uint32_t terminal(const std::string& name) const { return terminal_ids_.at(name); }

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

GrammarBuilder json_builder() {
  GrammarBuilder b({"{", "}", "[", "]", ":", ",", "STRING", "NUMBER", "true", "false", "null"});
  b.rule("json", {"value"});
  for (const char* scalar : {"STRING", "NUMBER", "true", "false", "null"}) b.rule("value", {scalar});
  b.rule("value", {"object"}).rule("value", {"array"});
  b.rule("object", {"{", "}"}).rule("object", {"{", "members", "}"});
  b.rule("members", {"member"}).rule("members", {"members", ",", "member"});
  b.rule("member", {"STRING", ":", "value"});
  b.rule("array", {"[", "]"}).rule("array", {"[", "elements", "]"});
  b.rule("elements", {"value"}).rule("elements", {"elements", ",", "value"});
  return b;
}

// A document of nested objects and arrays with every kind of scalar.
std::string json_document(int records) {
  std::string out = "[";
  for (int i = 0; i < records; ++i) {
    if (i) out += ",\n ";
    out += "{\"id\": " + std::to_string(i) + ", \"name\": \"item " + std::to_string(i) +
           "\", \"tags\": [\"a\", \"b\", null], \"ok\": true, \"nested\": {\"x\": -1.5e3, \"y\": [[], {}, false]}}";
  }
  return out + "]";
}

std::vector<std::uint32_t> lex_json(const GrammarBuilder& b, const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      out.push_back(b.terminal("STRING"));
      i = j + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < text.size() && std::string("0123456789.eE+-").find(text[j]) != std::string::npos) ++j;
      out.push_back(b.terminal("NUMBER"));
      i = j;
    } else if (c >= 'a' && c <= 'z') {
      std::size_t j = i;
      while (j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
      out.push_back(b.terminal(text.substr(i, j - i)));
      i = j;
    } else {
      out.push_back(b.terminal(std::string(1, c)));
      ++i;
    }
  }
  return out;
}

GLRTable build(GrammarDef grammar, const char* construction) {
  quenlor::glr::normalize_dynamic_glr_grammar(grammar.rules, grammar.start);
  setenv("QUENLOR_GLR_TABLE_CONSTRUCTION", construction, 1);
  GLRTable table = GLRTable::build_executable_with_default_construction(
      grammar, quenlor::glr::GlrTableConstruction::ExperimentalCoreMerged);
  unsetenv("QUENLOR_GLR_TABLE_CONSTRUCTION");
  return table;
}

// Paths of the final graph are counted up to this cap (time outside the
// measurement); a count far above the number of stacks means the unions
// kept repeated routes.
constexpr std::size_t kPathCap = 1'000'000;

// Median nanoseconds per terminal over the repetitions; aborts the line
// (prints "rejected") when the text does not parse.
void measure(const char* name, const GLRTable& table, const std::vector<std::uint32_t>& terminals, int repetitions,
             const char* construction) {
  std::vector<double> ns;
  const auto hits_before = quenlor::glr::parser_road_hits();
  bool accepted = true;
  std::size_t paths = 0;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    ParserGss stacks = ParserGss::from_single_stack({0}, {});
    for (std::uint32_t t : terminals) stacks = quenlor::glr::advance_stacks_owned(table, std::move(stacks), t);
    accepted &= quenlor::glr::stacks_finished(table, stacks);
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    paths = stacks.path_count_at_most(kPathCap);
    ns.push_back(elapsed / static_cast<double>(terminals.size()));
  }
  std::sort(ns.begin(), ns.end());
  std::printf(
      "input=%s construction=%s states=%u terminals=%zu %s median_ns_per_terminal=%.1f min_ns_per_terminal=%.1f "
      "final_paths=%s%zu\n",
      name, construction, table.num_states, terminals.size(), accepted ? "accepted" : "rejected", ns[ns.size() / 2],
      ns.front(), paths >= kPathCap ? ">=" : "", paths);
  const auto hits_after = quenlor::glr::parser_road_hits();
  std::printf("  roads per parse:");
  for (std::size_t road = 0; road < hits_after.size(); ++road) {
    const std::uint64_t hits = (hits_after[road] - hits_before[road]) / static_cast<std::uint64_t>(repetitions);
    if (hits != 0) std::printf(" %s=%llu", quenlor::glr::advance_road_name(static_cast<quenlor::glr::AdvanceRoad>(road)),
                               static_cast<unsigned long long>(hits));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const GrammarBuilder json = json_builder();
  const std::vector<std::uint32_t> json_terminals = lex_json(json, json_document(2000));

  GrammarBuilder sum({"+", "a"});
  sum.rule("e", {"e", "+", "e"}).rule("e", {"a"});
  auto sum_text = [&](int operands) {
    std::vector<std::uint32_t> out{sum.terminal("a")};
    for (int i = 1; i < operands; ++i) out.insert(out.end(), {sum.terminal("+"), sum.terminal("a")});
    return out;
  };

  for (const char* construction : {"legacy", "lalr", "core-lac"}) {
    GrammarBuilder json_copy = json;
    measure("json_deterministic", build(json_copy.finish(), construction), json_terminals, repetitions, construction);
    const GLRTable sum_table = build(sum.finish(), construction);
    measure("ambiguous_sum_11_operands", sum_table, sum_text(11), repetitions, construction);
    measure("ambiguous_sum_101_operands", sum_table, sum_text(101), repetitions, construction);
    measure("ambiguous_sum_201_operands", sum_table, sum_text(201), repetitions, construction);
  }
  return 0;
}
