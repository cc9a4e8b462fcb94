// Loading one bench grammar (bench/grammars/{name}.lark) into its analyzed
// form, for the benchmarks that build GLR tables; printing the reason when
// it cannot be loaded.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "bench_support.h"

namespace quenlor::bench {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parsed, lowered and normalized; nothing (after a "grammar={name} ..." line)
// when parsing or lowering fails.
inline std::optional<glr::AnalyzedGrammar> load_analyzed_grammar(const std::string& dir, const char* name) {
  auto named = grammar::parse_lark_to_named(read_file(dir + "/" + name + ".lark"));
  if (!named) {
    std::printf("grammar=%s parse_error\n", name);
    return std::nullopt;
  }
  auto lowered = grammar::lower(*named);
  if (!lowered) {
    std::printf("grammar=%s lower_error\n", name);
    return std::nullopt;
  }
  grammar::GrammarDef def = *lowered;
  glr::normalize_dynamic_glr_grammar(def.rules, def.start);
  return glr::AnalyzedGrammar::from_grammar_def(def);
}

// The three table constructions, by the names QUENLOR_GLR_TABLE_CONSTRUCTION takes.
struct TableConstruction {
  const char* name;
  glr::GlrTableConstruction value;
};
inline constexpr TableConstruction kTableConstructions[] = {
    {"legacy", glr::GlrTableConstruction::LegacyRowBisim},
    {"lalr", glr::GlrTableConstruction::Lalr},
    {"core-lac", glr::GlrTableConstruction::ExperimentalCoreMerged}};

// The table of one construction, built with the construction switch set.
inline glr::GLRTable build_bench_table(const glr::AnalyzedGrammar& analyzed, const TableConstruction& c) {
  setenv("QUENLOR_GLR_TABLE_CONSTRUCTION", c.name, 1);
  glr::GLRTable table = glr::build_table_with_direct_regular_policy(analyzed, c.value, false);
  unsetenv("QUENLOR_GLR_TABLE_CONSTRUCTION");
  return table;
}

}  // namespace quenlor::bench
