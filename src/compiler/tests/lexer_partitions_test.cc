// Lexer partition ids (ordinary and dynamic hybrid) and terminal labels.
#include "compiler/tokenizer/lexer_partitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/switches.h"
#include "compiler/tests/grammar_names.h"
#include "quenlor/error.h"

namespace quenlor::compiler {
namespace {

using namespace testing;
using Ids = std::vector<std::uint32_t>;

GrammarDef literal_grammar(std::size_t count) {
  GrammarDef g;
  for (std::size_t i = 0; i < count; ++i) g.terminals.push_back(Terminal::literal(i, "t" + std::to_string(i)));
  return g;
}

TEST(LexerPartitionIds, ResidualClassAssignment) {
  GrammarDef g = literal_grammar(4);
  g.lexer_partitions = {{0, "a"}, {2, "a"}, {3, "b"}};
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, false, lexer_residual_isolation_classes(g)),
            (Ids{0, 1, 0, 2}));
  // A class wins over the name; equal classes share whatever their names.
  g.residual_isolation_classes = {{0, 9}, {3, 9}};
  const auto classes = lexer_residual_isolation_classes(g);
  EXPECT_EQ(classes, (ResidualIsolationClasses{9, std::nullopt, std::nullopt, 9}));
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, false, classes), (Ids{0, 1, 2, 0}));
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, true, classes), (Ids{0, 1, 2, 3}));
  EXPECT_TRUE(lexer_partition_ids_with_residual_classes(GrammarDef{}, false, {}).empty());

  const auto wrong = catch_internal_invariant(
      [&]() -> Result<Ids> { return lexer_partition_ids_with_residual_classes(g, false, ResidualIsolationClasses(2)); });
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message().rfind("one residual-isolation entry is required per terminal", 0), 0u);
}

TEST(LexerPartitionIds, DynamicHybrid) {
  ScopedEnv min_size("QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", std::nullopt);
  // 63 or 64 literals named n, an unnamed pattern and an unnamed literal.
  for (const std::size_t group : {63u, 64u}) {
    GrammarDef g = literal_grammar(group);
    for (std::uint32_t i = 0; i < group; ++i) g.lexer_partitions[i] = "n";
    g.terminals.push_back(Terminal::pattern(group, "[0-9]+", false));
    g.terminals.push_back(Terminal::literal(group + 1, "x"));
    const Ids ids = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true,
        TokenizerSettings::read().literal_group_min_size);
    std::set<std::uint32_t> distinct(ids.begin(), ids.end());
    // Small group: every literal alone; the pattern alone; the lone unnamed
    // literal is a small group of its own.
    EXPECT_EQ(distinct.size(), group == 63 ? group + 2 : 3u) << group;
    EXPECT_EQ(ids.front(), 0u);

    const Ids plain = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), false,
        TokenizerSettings::read().literal_group_min_size);
    EXPECT_EQ(plain, lexer_partition_ids_with_residual_classes(g, false, lexer_residual_isolation_classes(g)));
  }
  {
    ScopedEnv one("QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", " 1 ");
    GrammarDef g = literal_grammar(3);
    g.terminals.push_back(Terminal::pattern(3, "a+", false));
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true,
        TokenizerSettings::read().literal_group_min_size), (Ids{0, 0, 0, 1}));
  }
  {
    GrammarDef g = literal_grammar(2);
    g.residual_isolation_classes = {{1, 5}};
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(
                  g, lexer_residual_isolation_classes(g), 64, LiteralGroupSizes{{std::nullopt, 70}}),
              (Ids{0, 1}));
  }
}

TEST(TerminalLabels, IdLabels) {
  GrammarDef g = literal_grammar(3);
  g.terminal_names = {{2, "NUMBER"}};
  EXPECT_EQ(terminal_labels(g), (std::vector<std::string>{"t0", "t1", "NUMBER"}));
  EXPECT_EQ(joined_terminal_id_labels(g, {2, 0}), "2:NUMBER,0:t0");
}

}  // namespace
}  // namespace quenlor::compiler
